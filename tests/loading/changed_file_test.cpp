// One volume file (not a sequence) loaded again and again under its path
// with the same settings, as every frame of a comp that shows it does: the
// frame held is reused, without reading the file, while the file is at the
// version that was read; a file changed in between (rewritten in place,
// renamed over, cut, removed) is read again, and the load holds the new
// volume or refuses with the reader's reason and holds nothing. A file too
// new for its version to be trusted is read again for every request.
#include "nmb_cuda.h"

#include "render_effect/loading/load_frame.h"
#include "volume_io/half_float.h"
#include "volume_io/vdb_adapter.h"

#include "tests/loading/loader_fixture.h"
#include "tests/loading/vdb_test_files.h"

#include "nmb_os/debug_output.h"

#include <openvdb/openvdb.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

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
  ASSERT_TRUE(vdbtest::waitUntilSettled(p));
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
    ASSERT_TRUE(vdbtest::waitUntilSettled(p));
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

// A load of a file too new for its version to stand for the bytes read
// holds its frame for no later request: the next request reads the file
// again, and one that finds the file removed says it could not be opened,
// never drawing what was read. Not being settled does not hang on the
// machine's speed: the file is dated ahead of the clock (as a file server
// whose clock runs ahead stamps it), which no load, however quick, comes a
// step after; a file written within the file system's time step of its read
// is the same case (file_version_test holds that step). Once its time lies a
// step behind the clock, the frame is held.
TEST_F(ChangedFile, AFrameOfAFileNotYetSettledIsNotHeld) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> change;  // between the two requests
    std::string reason;                              // of the second request's refusal; empty: it loads
  };
  const Case cases[] = {
      {"asked for again", [](const std::string&) {}, ""},
      {"removed", [](const std::string& p) { ASSERT_EQ(std::remove(p.c_str()), 0); }, "could not open file "},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string p = path("ahead" + std::to_string(++n) + ".vdb");
    vdbtest::writeBytes(p, one_);
    ASSERT_TRUE(vdbtest::dateFile(p, 3600));
    resetNvdbState(state_);
    ASSERT_TRUE(loadFrame(p)) << message_;
    ASSERT_EQ(heldScale(), 1.0f);
    EXPECT_FALSE(state_->loadedVersion.known);
    c.change(p);
    const bool loaded = loadFrame(p);
    if (c.reason.empty()) {
      ASSERT_TRUE(loaded) << message_;
      EXPECT_EQ(std::string(message_).rfind("loaded " + p, 0), 0u) << message_;
      EXPECT_EQ(heldScale(), 1.0f);
    } else {
      EXPECT_FALSE(loaded);
      EXPECT_EQ(std::string(message_).rfind("load: ", 0), 0u) << message_;
      EXPECT_NE(std::string(message_).find(c.reason + p), std::string::npos) << message_;
      EXPECT_EQ(state_->tileCount, 0);
      EXPECT_TRUE(state_->loadedPath.empty());
    }
  }
  // Dated a minute back: settled a step later, and then held.
  const std::string p = path("ahead1.vdb");
  ASSERT_TRUE(vdbtest::dateFile(p, -60));
  ASSERT_TRUE(vdbtest::waitUntilSettled(p));
  ASSERT_TRUE(loadFrame(p)) << message_;
  EXPECT_TRUE(state_->loadedVersion.known);
  std::strcpy(message_, "untouched");
  EXPECT_TRUE(loadNvdbFrame(state_, p.c_str(), message_, sizeof(message_)));
  EXPECT_STREQ(message_, "untouched");
  EXPECT_EQ(heldScale(), 1.0f);
}

// "2 h 5 min", "1 min 30 s", "45 s": how far ahead a file is dated, as the
// warning says it.
std::string spanText(int64_t seconds) {
  const int64_t h = seconds / 3600, min = seconds % 3600 / 60, sec = seconds % 60;
  if (seconds >= 3600) return std::to_string(h) + " h " + std::to_string(min) + " min";
  if (seconds >= 60) return std::to_string(min) + " min " + std::to_string(sec) + " s";
  return std::to_string(sec) + " s";
}

int64_t wallNs() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// A file dated ahead of this computer's clock is read again for every frame
// that shows it: said once for each version of the file, with its time (UTC)
// and how far ahead of the clock it lay at the first load of that version,
// in whole seconds rounded up; not said again while the file stays at that
// version, though the span shrinks meanwhile. A file dated behind the clock
// is not warned of.
TEST_F(ChangedFile, AFileDatedAheadOfTheClockIsSaidOncePerVersion) {
  const std::string p = path("server.vdb");
  auto warnings = [&] {
    std::vector<std::string> out;
    for (const std::string& line : nmbos::debugOutput())
      if (line.find("NimbraRender: the file " + p + " is dated ") != std::string::npos) out.push_back(line);
    return out;
  };
  struct Case {
    int64_t ahead;  // seconds from now
    const std::string* bytes;
  };
  const Case cases[] = {{90, &one_}, {2 * 3600 + 5 * 60, &two_}, {45, &one_}, {-90, &two_}};
  size_t warned = 0;
  vdbtest::writeBytes(p, one_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ahead);
    writeInPlace(p, *c.bytes);
    ASSERT_TRUE(vdbtest::dateFile(p, c.ahead));
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    const int64_t dated = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    const int64_t before = wallNs();
    ASSERT_TRUE(loadFrame(p)) << message_;
    const int64_t after = wallNs();
    ASSERT_TRUE(loadFrame(p)) << message_;
    // A second later the span reads otherwise: still said once.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_TRUE(loadFrame(p)) << message_;
    EXPECT_EQ(heldScale(), c.bytes == &one_ ? 1.0f : 2.0f);
    const std::vector<std::string> said = warnings();
    if (c.ahead < 0) {
      EXPECT_EQ(said.size(), warned) << ::testing::PrintToString(said);
      continue;
    }
    ASSERT_EQ(said.size(), ++warned) << ::testing::PrintToString(said);
    char when[40];
    struct tm utc {};
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", gmtime_r(&st.st_mtim.tv_sec, &utc));
    const std::string head = "NimbraRender: the file " + p + " is dated " + when + ", ";
    const std::string tail = " ahead of this computer's clock: it is read again for every frame that shows it until "
                             "the clock passes that time";
    bool matched = false;
    for (int64_t s = (dated - after + 999999999) / 1000000000; s <= (dated - before + 999999999) / 1000000000; ++s)
      matched = matched || said.back().find(head + spanText(s) + tail) != std::string::npos;
    EXPECT_TRUE(matched) << said.back();
  }
}

}  // namespace
