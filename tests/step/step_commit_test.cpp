// The pool commit of an activation under memory pressure: the first page the
// commit needs cannot be had (the device layer's allocation hook). The step
// releases the multigrid hierarchy, asks the low-VRAM callback for the bytes
// it wants, and then rolls the activation back or clips the domain.
#include "nmb_cuda.h"

#include "step_fixture.h"

#include <algorithm>
#include <vector>

#if defined(NMB_BACKEND_CPU)

namespace step_test {
namespace {

// A row of tiles along x that fills one 2 MiB page of a half channel (22
// slots): its ring of face neighbours (90 tiles) needs the pages beyond the
// first and is more than the commit's spare minimum of 64 slots.
// A 2 x 2 x 2 block: its ring of 24 takes the 32 slots past the first page
// too, for a third of the row's tiles to step and clear.
struct Seed {
  std::vector<Coord> tiles;
  int32_t ring;
  Coord inside[2];   // seeded tiles
  Coord outside[2];  // tiles of the ring
};
Seed row() {
  Seed s{{}, 22 * 4 + 2, {{0, 0, 0}, {21, 0, 0}}, {{-1, 0, 0}, {5, 1, 0}}};
  for (int32_t i = 0; i < 22; ++i) s.tiles.push_back({i, 0, 0});
  return s;
}
Seed block() {
  Seed s{{}, 6 * 4, {{0, 0, 0}, {1, 1, 1}}, {{-1, 0, 0}, {1, 1, 2}}};
  for (int32_t i = 0; i < 8; ++i) s.tiles.push_back({i & 1, (i >> 1) & 1, i >> 2});
  return s;
}

struct CallbackLog {
  std::vector<uint64_t> bytes;
  SimSolver* asking = nullptr;
  uint64_t answer = 0;
};
CallbackLog g_callbackLog;
uint64_t recordingCallback(SimSolver* sim, uint64_t bytesWanted) {
  g_callbackLog.asking = sim;
  g_callbackLog.bytes.push_back(bytesWanted);
  return g_callbackLog.answer;
}

struct FakeHierarchy : MgHierarchy {
  int32_t* destroyed = nullptr;
};
void destroyFake(MgHierarchy* h) {
  auto* f = static_cast<FakeHierarchy*>(h);
  ++*f->destroyed;
  delete f;
}

class CommitTest : public StepTest {
 protected:
  void SetUp() override {
    StepTest::SetUp();
    g_callbackLog = CallbackLog{};
    createSolver(128);
  }
  void seed(const Seed& s) {
    seed_ = s;
    seedTiles(s.tiles, 1.0f);
    ASSERT_EQ(sim_->committedSlots, seeded());
  }
  int32_t seeded() const { return static_cast<int32_t>(seed_.tiles.size()); }
  // One substep: the dilation ring of the row needs pages beyond the first.
  bool stepWithFailingPage() {
    nmb::testing::failNthAllocation(1);
    const bool ok = stepSimulation(sim_, quietFrame(1, 0.02f));
    nmb::testing::failNthAllocation(0);
    return ok;
  }
  void expectRolledBack() {
    EXPECT_EQ(activeCount(), seeded());
    EXPECT_EQ(usedSlots(), seeded()) << "the ring's slots went back to the free list";
    for (const Coord& c : seed_.inside) EXPECT_GE(lookup(c), 0) << c.x << "," << c.y << "," << c.z;
    for (const Coord& c : seed_.outside) EXPECT_EQ(lookup(c), -1) << c.x << "," << c.y << "," << c.z;
  }
  Seed seed_;
};

TEST_F(CommitTest, WithoutCallbackOrClipTheActivationIsRolledBackAndTheStepFails) {
  seed(row());
  EXPECT_FALSE(stepWithFailingPage());
  EXPECT_TRUE(simStepFailedOutOfVram(sim_));
  expectRolledBack();
}

TEST_F(CommitTest, CallbackIsAskedForTheBytesWantedBeforeTheRollback) {
  seed(row());
  setLowVramCallback(recordingCallback);
  EXPECT_FALSE(stepWithFailingPage());
  ASSERT_EQ(g_callbackLog.bytes.size(), 1u);
  EXPECT_EQ(g_callbackLog.asking, sim_);
  // Eleven half channels per slot for the slots beyond those committed (more
  // than the spare minimum).
  EXPECT_EQ(g_callbackLog.bytes[0], uint64_t{11} * 93312 * seed_.ring);
  EXPECT_TRUE(simStepFailedOutOfVram(sim_));
  expectRolledBack();
}

TEST_F(CommitTest, MemoryReleasedByTheCallbackLetsTheCommitSucceed) {
  seed(block());
  g_callbackLog.answer = 1u << 30;
  setLowVramCallback(recordingCallback);
  EXPECT_TRUE(stepWithFailingPage());
  EXPECT_EQ(g_callbackLog.bytes.size(), 1u);
  EXPECT_FALSE(simStepFailedOutOfVram(sim_));
  EXPECT_EQ(activeCount(), seeded() + seed_.ring);
  expectActiveChannelsFinite();
}

TEST_F(CommitTest, MultigridHierarchyIsReleasedBeforeAnyoneIsAsked) {
  seed(block());
  setLowVramCallback(recordingCallback);
  int32_t destroyed = 0;
  auto* h = new FakeHierarchy;
  h->destroy = destroyFake;
  h->destroyed = &destroyed;
  sim_->mgHierarchy = h;
  EXPECT_TRUE(stepWithFailingPage());
  EXPECT_EQ(destroyed, 1);
  // The step's own pressure solve may build a fresh hierarchy afterwards.
  EXPECT_TRUE(sim_->mgHierarchy == nullptr || sim_->mgHierarchy->destroy != destroyFake);
  EXPECT_TRUE(g_callbackLog.bytes.empty());
  EXPECT_EQ(activeCount(), seeded() + seed_.ring);
}

TEST_F(CommitTest, ClipKeepsTheOldDomainAndHoldsItAtTheCeiling) {
  seed(block());
  setSimClipAllowed(sim_, true);
  EXPECT_TRUE(stepWithFailingPage());
  EXPECT_FALSE(simStepFailedOutOfVram(sim_));
  EXPECT_EQ(sim_->tileCeiling, seeded());
  EXPECT_EQ(simTileShortfall(sim_), seed_.ring);
  expectRolledBack();
  // The next frame may not grow past the ceiling: its claims are refused and reported.
  EXPECT_TRUE(stepSimulation(sim_, quietFrame(1, 0.02f)));
  EXPECT_EQ(activeCount(), seeded());
  EXPECT_EQ(sim_->tileCeiling, seeded());
  EXPECT_GT(simTileShortfall(sim_), 0);
  // Once the device has a step's worth more room than at the clip, the domain grows again.
  sim_->freeVramAtClip = 0;
  EXPECT_TRUE(stepSimulation(sim_, quietFrame(1, 0.02f)));
  EXPECT_EQ(sim_->tileCeiling, 0);
  EXPECT_EQ(activeCount(), seeded() + seed_.ring);
  EXPECT_EQ(simTileShortfall(sim_), 0);
}

TEST_F(CommitTest, ShortBudgetAsksForRoomThenLimitsTheClaims) {
  seed(row());
  setLowVramCallback(recordingCallback);
  // Other processes leave the device one MiB above the reserve the commit keeps.
  uint64_t freeBytes = 0, totalBytes = 0;
  queryVramFreeTotal(&freeBytes, &totalBytes);
  const uint64_t mib = 1ull << 20;
  const uint64_t keep = std::max<uint64_t>(totalBytes / 32, 512 * mib) + 18 * getVmmPageSize() + mib;
  ASSERT_GT(freeBytes, keep);
  nmb::testing::setExternalUsage(freeBytes - keep);
  const uint64_t slotBytes = uint64_t{11} * 93312;
  const uint64_t want = 64 * slotBytes;  // max(active / 8, 64) slots
  EXPECT_TRUE(stepSimulation(sim_, quietFrame(1, 0.02f)));
  ASSERT_FALSE(g_callbackLog.bytes.empty());
  EXPECT_GT(g_callbackLog.bytes[0], want - 2 * mib);
  EXPECT_LE(g_callbackLog.bytes[0], want);
  // The allocation floor let at most the budget's slots in; the rest are reported.
  EXPECT_LE(activeCount(), seeded() + 1);
  EXPECT_GE(simTileShortfall(sim_), seed_.ring - 1);
  nmb::testing::setExternalUsage(0);
}

}  // namespace
}  // namespace step_test

#endif  // NMB_BACKEND_CPU
