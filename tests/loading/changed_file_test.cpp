// One volume file (not a sequence) loaded again and again under its path
// with the same settings, as every frame of a comp that shows it does: the
// frame held is reused, without reading the file, while the file is at the
// version that was read; a file changed in between (rewritten in place,
// renamed over, cut, removed) is read again, and the load holds the new
// volume or refuses with the reader's reason and holds nothing.
#include "nmb_cuda.h"

#include "render_effect/loading/load_frame.h"
#include "volume_io/half_float.h"
#include "volume_io/vdb_adapter.h"

#include "tests/loading/loader_fixture.h"
#include "tests/loading/vdb_test_files.h"

#include <openvdb/openvdb.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>

namespace {

float densityAt(int32_t x, int32_t y, int32_t z, float scale) {
  return scale * (0.25f + 0.01f * x + 0.002f * y + 0.0005f * z);
}

// A frame of one tile: a density over 11 x 9 x 7 voxels, every value scaled
// by `scale`, and the metadata grid with a base resolution.
openvdb::GridPtrVec frame(float scale, float resolution) {
  auto density = vdbtest::makeFloatGrid("density", 0.2, 0, 10, [&](int32_t x, int32_t y, int32_t z) {
    return y < 9 && z < 7 ? densityAt(x, y, z, scale) : 0.0f;
  });
  return {density, vdbtest::makeVoxelGrid("_nimbra_meta", 1.0, 0, 0, 0, resolution)};
}

// Truncated and written on the same file, as `cp` does.
void writeInPlace(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

void renameOver(const std::string& path, const std::string& bytes) {
  vdbtest::writeBytes(path + ".next", bytes);
  ASSERT_EQ(std::rename((path + ".next").c_str(), path.c_str()), 0);
}

class ChangedFile : public LoaderFolderTest {
 protected:
  ChangedFile() : LoaderFolderTest("changed") {}
  void SetUp() override {
    LoaderFolderTest::SetUp();
    vdbtest::writeVdb(path("one.vdb"), frame(1.0f, 96.0f));
    vdbtest::writeVdb(path("two.vdb"), frame(2.0f, 128.0f));
    one_ = vdbtest::readBytes(path("one.vdb"));
    two_ = vdbtest::readBytes(path("two.vdb"));
  }
  // The scale of the density the state holds (1 or 2), checked at every
  // voxel of the frame's box and at none beside it; 0 for anything else.
  float heldScale() const {
    if (state_->tileCount != 1) return 0.0f;
    std::vector<uint16_t> tile(kNvdbTileValues);
    cudaMemcpy(tile.data(), state_->density.data, tile.size() * 2, cudaMemcpyDeviceToHost);
    auto at = [&](int32_t x, int32_t y, int32_t z) { return halfBitsToFloat(tile[nvdbTileIndex(0, x, y, z)]); };
    const float scale = at(0, 0, 0) / 0.25f;
    for (int32_t x = 0; x <= 11; ++x)
      for (int32_t y = 0; y <= 9; ++y)
        for (int32_t z = 0; z <= 7; ++z) {
          const float want = x < 11 && y < 9 && z < 7 ? halfBitsToFloat(floatToHalfBits(densityAt(x, y, z, scale))) : 0.0f;
          if (at(x, y, z) != want) return 0.0f;
        }
    return scale == 1.0f || scale == 2.0f ? scale : 0.0f;
  }
  // Loads the path with settings other than the defaults, as a render would
  // frame after frame.
  bool loadFrame(const std::string& p) { return load(p, 1, 1, false); }
  std::string one_, two_;
};

// Unchanged, the frame is held: neither a read of the file nor a message.
TEST_F(ChangedFile, AnUnchangedFileIsNotReadAgain) {
  const std::string p = path("frame.vdb");
  vdbtest::writeBytes(p, one_);
  ASSERT_TRUE(waitUntilSettled(p));
  ASSERT_TRUE(loadFrame(p)) << message_;
  EXPECT_EQ(heldScale(), 1.0f);
  const uint64_t copies = vdbFileCounts().copies;
  for (int frame = 1; frame < 4; ++frame) {
    std::strcpy(message_, "untouched");
    EXPECT_TRUE(loadNvdbFrame(state_, p.c_str(), message_, sizeof(message_)));
    EXPECT_STREQ(message_, "untouched");
  }
  EXPECT_EQ(vdbFileCounts().copies, copies);
  EXPECT_EQ(heldScale(), 1.0f);
}

// Between two loads of the path the file changes: the second load holds the
// new frame, or refuses the damaged one with its reason.
TEST_F(ChangedFile, AFileChangedBetweenTwoLoadsIsReadAgain) {
  const std::string cut = two_.substr(0, two_.size() * 2 / 3);
  struct Case {
    const char* what;
    std::function<void(const std::string&)> change;
    float scale;         // of the frame the second load holds; 0: refused
    const char* reason;  // in the refusal
  };
  const Case cases[] = {
      {"rewritten in place", [&](const std::string& p) { writeInPlace(p, two_); }, 2.0f, nullptr},
      {"renamed over", [&](const std::string& p) { renameOver(p, two_); }, 2.0f, nullptr},
      {"rewritten in place with a cut twin", [&](const std::string& p) { writeInPlace(p, cut); }, 0.0f,
       "damaged .vdb file: "},
      {"renamed over by a cut twin", [&](const std::string& p) { renameOver(p, cut); }, 0.0f, "damaged .vdb file: "},
      {"removed", [](const std::string& p) { ASSERT_EQ(std::remove(p.c_str()), 0); }, 0.0f,
       "could not open file "},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string p = path("frame" + std::to_string(++n) + ".vdb");
    vdbtest::writeBytes(p, one_);
    ASSERT_TRUE(waitUntilSettled(p));
    resetNvdbState(state_);
    ASSERT_TRUE(loadFrame(p)) << message_;
    ASSERT_EQ(heldScale(), 1.0f);
    ASSERT_EQ(state_->metaResolution, 96);
    c.change(p);
    const bool loaded = loadFrame(p);
    if (c.scale > 0.0f) {
      ASSERT_TRUE(loaded) << message_;
      EXPECT_EQ(std::string(message_).rfind("loaded " + p, 0), 0u) << message_;
      EXPECT_EQ(heldScale(), c.scale);
      EXPECT_EQ(state_->metaResolution, 128);
      EXPECT_EQ(state_->loadedPath, p);
    } else {
      EXPECT_FALSE(loaded);
      EXPECT_EQ(std::string(message_).rfind("load: ", 0), 0u) << message_;
      EXPECT_NE(std::string(message_).find(c.reason), std::string::npos) << message_;
      EXPECT_EQ(state_->tileCount, 0);
      EXPECT_EQ(state_->boundsValid, 0);
      EXPECT_TRUE(state_->loadedPath.empty());
      // Refused again while it stays so, never the frame held before.
      message_[0] = 0;
      EXPECT_FALSE(loadFrame(p));
      EXPECT_NE(std::string(message_).find(c.reason), std::string::npos) << message_;
    }
  }
}

// A load of a file written within the kernel's tick cannot tell a rewrite
// in that tick by the version: its frame is held for no later request, and
// the file is read again until a load comes a step after the write.
TEST_F(ChangedFile, AFrameReadTooSoonAfterItsWriteIsNotHeld) {
  const std::string p = path("fresh.vdb");
  for (int attempt = 0; attempt < 20; ++attempt) {
    vdbtest::writeBytes(p, one_);
    ASSERT_TRUE(loadFrame(p)) << message_;
    if (!volumeFileVersionBeforeRead(p.c_str()).known) break;  // still within the step
  }
  EXPECT_FALSE(state_->loadedVersion.known);
  std::strcpy(message_, "untouched");
  EXPECT_TRUE(loadNvdbFrame(state_, p.c_str(), message_, sizeof(message_)));
  EXPECT_EQ(std::string(message_).rfind("loaded " + p, 0), 0u) << message_;
  ASSERT_TRUE(waitUntilSettled(p));
  ASSERT_TRUE(loadFrame(p)) << message_;
  EXPECT_TRUE(state_->loadedVersion.known);
  std::strcpy(message_, "untouched");
  EXPECT_TRUE(loadNvdbFrame(state_, p.c_str(), message_, sizeof(message_)));
  EXPECT_STREQ(message_, "untouched");
}

}  // namespace
