// Coarse levels of the multigrid: sizes for several active boxes and level
// settings, reuse without a rebuild, the rebuild on a new level setting, the
// "[mg-vram]" line only for a new peak and with the debug log on, and an
// allocation failure leaving an empty record that the next call builds again.
#include "nmb_cuda.h"

#include "transport_fixture.h"

#include "core/debug_log.h"
#include "solver/mg_hierarchy.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace transport_test {
namespace {

class MgHierarchyTest : public TransportTest {
 protected:
  SparseMgHierarchy* ensure(int32_t knob) {
    SparseMgHierarchy* h = nullptr;
    EXPECT_TRUE(ensureMgHierarchy(sim_, activeCount(), knob, sim_->stream.stream, &h));
    return h;
  }
};

struct SizeCase {
  const char* name;
  std::vector<Coord> tiles;
  int32_t knob;
  int32_t levelCount;
  std::vector<std::array<int32_t, 3>> dims;  // L1 virtual, then the dense levels
};

TEST_F(MgHierarchyTest, LevelSizesFollowTheActiveBox) {
  const SizeCase cases[] = {
      {"8x8x8 tiles", {{0, 0, 0}, {7, 7, 7}}, 3, 3, {{128, 128, 128}, {64, 64, 64}, {32, 32, 32}}},
      {"8x8x8 tiles, up to 10 levels", {{0, 0, 0}, {7, 7, 7}}, 10, 3, {{128, 128, 128}, {64, 64, 64}, {32, 32, 32}}},
      {"2x2x2 tiles", {{0, 0, 0}, {1, 1, 1}}, 3, 1, {{32, 32, 32}}},
      {"one level asked", {{0, 0, 0}, {7, 7, 7}}, 1, 1, {{128, 128, 128}}},
      {"long box rounds up", {{0, 0, 0}, {16, 0, 0}}, 4, 4, {{272, 16, 16}, {136, 8, 8}, {68, 4, 4}, {34, 2, 2}}},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    activate(c.tiles);
    SparseMgHierarchy* h = ensure(c.knob);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(h->built);
    EXPECT_EQ(h->levelCount, c.levelCount);
    ASSERT_EQ(static_cast<int32_t>(c.dims.size()), c.levelCount);
    for (int32_t i = 0; i < c.levelCount; ++i) {
      EXPECT_EQ(h->levels[i].nx, c.dims[i][0]) << "level " << i;
      EXPECT_EQ(h->levels[i].ny, c.dims[i][1]) << "level " << i;
      EXPECT_EQ(h->levels[i].nz, c.dims[i][2]) << "level " << i;
      if (i > 0) EXPECT_TRUE(h->levels[i].x && h->levels[i].b && h->levels[i].mask);
    }
    EXPECT_EQ(h->levels[0].x, nullptr);
    EXPECT_GE(h->l1Capacity, static_cast<uint64_t>(mgFineSlots(sim_)) * 4096);
    EXPECT_EQ(h->boxOrigin[0], 0);
    EXPECT_EQ(h->slotsAtBuild, static_cast<int64_t>(mgFineSlots(sim_)) * 46656);
  }
}

TEST_F(MgHierarchyTest, KeptUntilTheLevelSettingChanges) {
  activate({{0, 0, 0}, {7, 7, 7}});
  SparseMgHierarchy* h = ensure(3);
  ASSERT_NE(h, nullptr);
  const float* l1 = h->l1Solution;
  const float* l2 = h->levels[1].x;
  EXPECT_EQ(ensure(3), h);
  EXPECT_EQ(h->l1Solution, l1);
  EXPECT_EQ(h->levels[1].x, l2);
  SparseMgHierarchy* again = ensure(2);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->levelCount, 2);
  EXPECT_EQ(again->levelsAtBuild, 2);
  EXPECT_EQ(again->levels[1].x, l2) << "a rebuild reuses buffers that are large enough";
}

// Sets the debug log's level for the rest of the process through its level
// file, as the plug-ins read it at global setup (in a folder of the test's
// own when the log has not placed itself yet); the file goes again.
void setLogLevel(char level) {
  char folder[] = "/tmp/vortan_mg_log_XXXXXX";
  if (mkdtemp(folder)) ::setenv("APPDATA", folder, 1);
  std::ofstream(logLevelFilePath()) << level;
  readLogLevelFile();
  std::remove(logLevelFilePath());
}

TEST_F(MgHierarchyTest, PeakLineOnlyForALargerTotalWithTheLogOn) {
  // A box wider than any other of this program: a new peak, but a
  // developer's line, which the debug log being off keeps to itself.
  activate({{0, 0, 0}, {40, 40, 0}});
  setLogLevel('0');
  ::testing::internal::CaptureStdout();
  ASSERT_NE(ensure(10), nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // Built again for another level setting with the log on: the peak is said.
  setLogLevel('1');
  ::testing::internal::CaptureStdout();
  ASSERT_NE(ensure(9), nullptr);
  const std::string first = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(first.find("  [mg-vram] new peak "), std::string::npos) << first;
  EXPECT_NE(first.find("(sparse L1, virtual 656x656x16, 6 levels)"), std::string::npos) << first;
  // The same hierarchy again, and a smaller one for another box: no line.
  ::testing::internal::CaptureStdout();
  ASSERT_NE(ensure(9), nullptr);
  ASSERT_NE(ensure(3), nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  setLogLevel('0');
}

TEST_F(MgHierarchyTest, AllocationFailureLeavesAnEmptyRecordBuiltAgainLater) {
  activate({{0, 0, 0}, {7, 7, 7}});
  for (uint64_t nth : {1u, 2u, 3u, 5u}) {
    SCOPED_TRACE(nth);
    releaseMgHierarchy(sim_);
    nmb::testing::failNthAllocation(nth);
    SparseMgHierarchy* h = nullptr;
    EXPECT_FALSE(ensureMgHierarchy(sim_, activeCount(), 3, sim_->stream.stream, &h));
    nmb::testing::failNthAllocation(0);
    EXPECT_EQ(h, nullptr);
    auto* record = static_cast<SparseMgHierarchy*>(sim_->mgHierarchy);
    ASSERT_NE(record, nullptr);
    EXPECT_FALSE(record->built);
    EXPECT_EQ(record->l1Solution, nullptr);
    for (const MgLevel& level : record->levels) EXPECT_TRUE(!level.x && !level.b && !level.mask);
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess) << "the handled failure is not left for the step";
    h = ensure(3);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->levelCount, 3);
  }
}

}  // namespace
}  // namespace transport_test
