// A ".vdb" frame rewritten in place (a copy over it truncating the same
// file, as a simulation exporting again into the name a playback reads)
// while it is loaded: the library reads the bytes the walk checked, so the
// load is either the frame as it was checked or a refusal, never a frame
// parsed half-new and never a crash.
#include "volume_io/vdb_adapter.h"
#include "volume_io/volume_reader.h"

#include "tests/loading/loader_fixture.h"
#include "tests/loading/vdb_test_files.h"

#include <openvdb/io/File.h>
#include <openvdb/openvdb.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

// A frame of one density leaf block and a temperature, every value scaled
// by `scale`, so that two frames differ everywhere.
openvdb::GridPtrVec frame(float scale) {
  auto density = openvdb::FloatGrid::create(0.0f);
  density->setName("density");
  density->setTransform(openvdb::math::Transform::createLinearTransform(0.2));
  for (int32_t x = 0; x < 12; ++x)
    for (int32_t y = 0; y < 10; ++y)
      for (int32_t z = 0; z < 9; ++z)
        density->tree().setValue(openvdb::Coord(x, y, z), scale * (0.5f + 0.01f * x + 0.001f * y + 0.0001f * z));
  auto temperature = vdbtest::makeVoxelGrid("temperature", 0.2, 3, 5, 2, 300.0f * scale);
  return {density, temperature};
}

void writeInPlace(const std::string& path, const std::string& bytes, bool pause) {
  // Truncated and written on the same file, as `cp` does, in two halves.
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  if (fd < 0) return;
  const size_t half = bytes.size() / 2;
  ssize_t ignored = ::write(fd, bytes.data(), half);
  if (pause) ::usleep(200);
  ignored = ::write(fd, bytes.data() + half, bytes.size() - half);
  (void)ignored;
  ::close(fd);
}

class RewriteInPlace : public LoaderFolderTest {
 protected:
  RewriteInPlace() : LoaderFolderTest("rewrite") {}
  void SetUp() override {
    LoaderFolderTest::SetUp();
    vdbtest::writeVdb(path("a.vdb"), frame(1.0f));
    vdbtest::writeVdb(path("b.vdb"), frame(2.0f));
    a_ = vdbtest::readBytes(path("a.vdb"));
    b_ = vdbtest::readBytes(path("b.vdb"));
    vdbtest::writeBytes(path("frame.vdb"), a_);
  }
  void TearDown() override {
    setVdbCheckedHook(nullptr);
    LoaderFolderTest::TearDown();
  }
  // The scale of the frame a load read (1 or 2), checked at every voxel: 0
  // for a mix of the two.
  static float scaleOf(const VolumeGridList& grids) {
    if (grids.size() != 2 || grids[0].name() != "density") return 0.0f;
    VolumeSampler s(&grids[0]);
    const float scale = s.value(0, 0, 0) / 0.5f;
    for (int32_t x = 0; x < 12; ++x)
      for (int32_t y = 0; y < 10; ++y)
        for (int32_t z = 0; z < 9; ++z)
          if (s.value(x, y, z) != scale * (0.5f + 0.01f * x + 0.001f * y + 0.0001f * z)) return 0.0f;
    VolumeSampler t(&grids[1]);
    return t.value(3, 5, 2) == 300.0f * scale ? scale : 0.0f;
  }
  std::string a_, b_;
};

std::string g_rewritePath, g_rewriteBytes;
void rewriteAfterWalk(const char* path) {
  if (g_rewritePath != path) return;
  writeInPlace(g_rewritePath, g_rewriteBytes, false);
  g_rewritePath.clear();
}

// Between the walk and the library's read, the frame is rewritten in place
// with another frame and with garbage: the load is the frame that was walked.
TEST_F(RewriteInPlace, ARewriteBetweenTheWalkAndTheReadIsNotRead) {
  const std::string garbage = a_.substr(0, 64) + std::string(a_.size(), '\x7f');
  for (const std::string* next : {static_cast<const std::string*>(&b_), &garbage}) {
    vdbtest::writeBytes(path("frame.vdb"), a_);
    g_rewritePath = path("frame.vdb");
    g_rewriteBytes = *next;
    setVdbCheckedHook(rewriteAfterWalk);
    VolumeGridList grids;
    char error[512] = {0};
    ASSERT_TRUE(readVolumeFile(path("frame.vdb").c_str(), &grids, error, sizeof(error), &frameLoadGridFilter()))
        << error;
    EXPECT_TRUE(g_rewritePath.empty());  // rewritten after the walk
    EXPECT_EQ(scaleOf(grids), 1.0f);
    setVdbCheckedHook(nullptr);
    // The next load sees the new file.
    const bool ok = readVolumeFile(path("frame.vdb").c_str(), &grids, error, sizeof(error), &frameLoadGridFilter());
    EXPECT_EQ(ok, next == &b_) << error;
    if (ok) EXPECT_EQ(scaleOf(grids), 2.0f);
  }
}

// A writer copies the two frames over the name in turn while loads run:
// every load is one whole frame or a refusal.
TEST_F(RewriteInPlace, ALoadBesideACopyLoopIsWholeOrRefused) {
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (uint32_t n = 0; !stop.load(); ++n) writeInPlace(path("frame.vdb"), n % 2 ? a_ : b_, true);
  });
  int whole = 0, refused = 0, mixed = 0;
  for (int i = 0; i < 200; ++i) {
    VolumeGridList grids;
    char error[512] = {0};
    if (readVolumeFile(path("frame.vdb").c_str(), &grids, error, sizeof(error), &frameLoadGridFilter())) {
      const float scale = scaleOf(grids);
      ++(scale == 1.0f || scale == 2.0f ? whole : mixed);
    } else {
      ++refused;
      EXPECT_NE(error[0], '\0');
    }
  }
  stop.store(true);
  writer.join();
  EXPECT_EQ(mixed, 0);
  EXPECT_EQ(whole + refused, 200);
  RecordProperty("whole", whole);
  RecordProperty("refused", refused);
}

}  // namespace
