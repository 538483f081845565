// A ".vdb" frame rewritten in place, at its size, its modification time set
// back, on a file system that keeps whole-second times and no status change
// time of its own (this program links whole_second_times.cpp): its size,
// times, inode and device all look as they did when it was loaded, and the
// load came before the file was settled (it is dated ahead of the clock, as
// a file written within the file system's two-second step is, but whatever
// the machine's speed). The next load reads the new bytes, walked:
// a damaged chunk length is refused with the walk's reason (the library
// would read the bytes after it into a leaf's values), a whole frame is read
// with its new values. Nothing that read the first version holds on to it: a
// frame load of the path, the copy a resolution read hands to the load, the
// resolution kept for the path.
#include "render_effect/frame/meta_resolution_cache.h"
#include "volume_io/vdb_adapter.h"
#include "volume_io/volume_reader.h"

#include "tests/loading/loader_fixture.h"
#include "tests/loading/vdb_layout.h"
#include "tests/loading/vdb_test_files.h"
#include "tests/loading/whole_second_times.h"

#include <openvdb/io/File.h>
#include <openvdb/openvdb.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint32_t kZip = openvdb::io::COMPRESS_ZIP | openvdb::io::COMPRESS_ACTIVE_MASK;
constexpr uint32_t kMaskOnly = openvdb::io::COMPRESS_ACTIVE_MASK;

float densityAt(int32_t x, int32_t y, int32_t z, float scale) {
  return scale * (0.5f + 0.01f * x + 0.001f * y + 0.0001f * z);
}

// A density of one leaf and, after it, a temperature of about a megabyte of
// values that do not compress: a chunk length of the density's leaf that
// claims the bytes after it would have the library read them into the
// leaf's 2 KB of values. With a resolution, the metadata grid after them.
std::string frameBytes(const std::string& path, float scale, uint32_t compression, float resolution = 0.0f) {
  auto density = openvdb::FloatGrid::create(0.0f);
  density->setName("density");
  density->setTransform(openvdb::math::Transform::createLinearTransform(0.2));
  for (int32_t x = 0; x < 8; ++x)
    for (int32_t y = 0; y < 7; ++y)
      for (int32_t z = 0; z < 6; ++z) density->tree().setValue(openvdb::Coord(x, y, z), densityAt(x, y, z, scale));
  auto temperature = openvdb::FloatGrid::create(0.0f);
  temperature->setName("temperature");
  temperature->setTransform(openvdb::math::Transform::createLinearTransform(0.2));
  uint32_t noise = 12345;
  for (int32_t x = 0; x < 64; ++x)
    for (int32_t y = 0; y < 64; ++y)
      for (int32_t z = 0; z < 64; ++z) {
        noise = noise * 1664525u + 1013904223u;
        temperature->tree().setValue(openvdb::Coord(x, y, z), scale * (1.0f + static_cast<float>(noise >> 8)));
      }
  openvdb::GridPtrVec grids{density, temperature};
  if (resolution > 0.0f) grids.push_back(vdbtest::makeVoxelGrid("_nimbra_meta", 1.0, 0, 0, 0, resolution));
  openvdb::io::File file(path);
  file.setCompression(compression);
  file.write(grids);
  file.close();
  return vdbtest::readBytes(path);
}

// The density's leaf chunk length made to claim, raw, every byte after it.
std::string withLeafChunkPastItsEnd(std::string b) {
  const vdbtest::VdbFields fields(b);
  const vdbtest::VdbFields::Grid& density = fields.grids.at(0);
  const uint32_t compression = vdbtest::get<uint32_t>(b, static_cast<size_t>(density.gridPos));
  const vdbtest::VdbTreeFields tree(b, density, compression, false);
  const size_t chunk = tree.leafChunk;
  EXPECT_GT(b.size() - chunk, size_t{1000000});
  vdbtest::put<int64_t>(b, chunk, -static_cast<int64_t>(b.size() - chunk - 8));
  return b;
}

// Truncated and written on the same file, as `cp` does.
void writeInPlace(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

bool sameStatus(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_ino == b.st_ino && a.st_dev == b.st_dev &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

class WholeSecondTimes : public LoaderFolderTest {
 protected:
  WholeSecondTimes() : LoaderFolderTest("coarse") {}

  // Writes first at p, dated ahead of the clock (so that no read of it is
  // settled, however long `use` takes), has `use` read it, and rewrites it
  // in place with next, its modification time set back to the first's: its
  // status is as it was.
  bool rewriteAfter(const std::string& p, const std::string& first, const std::string& next,
                    const std::function<void()>& use) {
    vdbtest::writeBytes(p, first);
    EXPECT_TRUE(vdbtest::dateFile(p, 3600));
    struct stat before {}, after {};
    EXPECT_EQ(::stat(p.c_str(), &before), 0);
    EXPECT_TRUE(fileTimesAreWholeSeconds(p.c_str()));
    use();
    writeInPlace(p, next);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    EXPECT_EQ(::stat(p.c_str(), &after), 0);
    EXPECT_TRUE(sameStatus(before, after)) << "the rewrite shows in the file's status";
    return sameStatus(before, after);
  }
  // Writes first, loads it, rewrites it in place with next so that its
  // status is as it was, and reads it again into grids_ (error_ on failure).
  bool rewriteALoadedFrame(const std::string& first, const std::string& next) {
    const std::string p = path("frame.0001.vdb");
    const bool rewritten = rewriteAfter(p, first, next, [&] {
      resetNvdbState(state_);
      EXPECT_TRUE(load(p)) << message_;
    });
    if (!rewritten) return false;
    walks_ = vdbFileCounts().walks;
    error_[0] = 0;
    return readVolumeFile(p.c_str(), &grids_, error_, sizeof(error_), &frameLoadGridFilter());
  }
  uint64_t walksSince() const { return vdbFileCounts().walks - walks_; }

  VolumeGridList grids_;
  char error_[600] = {0};
  uint64_t walks_ = 0;
};

TEST_F(WholeSecondTimes, ASameSizeRewriteWithADamagedChunkLengthIsRefused) {
  const std::string good = frameBytes(path("zip.vdb"), 1.0f, kZip);
  const std::string damaged = withLeafChunkPastItsEnd(good);
  ASSERT_EQ(damaged.size(), good.size());
  EXPECT_FALSE(rewriteALoadedFrame(good, damaged));
  EXPECT_NE(std::string(error_).find("damaged .vdb file: grid 1 of 2 (\"density\") leaf 1 of 1 raw chunk of "),
            std::string::npos)
      << error_;
  EXPECT_EQ(walksSince(), 1u);

  // And through the frame load, into a state that held the frame before.
  resetNvdbState(state_);
  EXPECT_FALSE(load(path("frame.0001.vdb")));
  EXPECT_NE(std::string(message_).find("damaged .vdb file"), std::string::npos) << message_;
}

TEST_F(WholeSecondTimes, ASameSizeRewriteWithOtherValuesIsReadWithThem) {
  const std::string once = frameBytes(path("once.vdb"), 1.0f, kMaskOnly);
  const std::string twice = frameBytes(path("twice.vdb"), 2.0f, kMaskOnly);
  ASSERT_EQ(once.size(), twice.size());
  ASSERT_NE(once, twice);
  ASSERT_TRUE(rewriteALoadedFrame(once, twice)) << error_;
  ASSERT_EQ(grids_.size(), 2u);
  ASSERT_EQ(grids_[0].name(), "density");
  VolumeSampler s(&grids_[0]);
  EXPECT_EQ(s.value(7, 6, 5), densityAt(7, 6, 5, 2.0f));
  EXPECT_EQ(s.value(1, 2, 3), densityAt(1, 2, 3, 2.0f));
  EXPECT_EQ(walksSince(), 1u);
}

// What read the first version of a file (a frame load into a state that
// keeps it, a resolution read whose copy waits for the load, the resolution
// kept for the path) and what asks for the path next: after a rewrite that
// leaves its status as it was, the next ask gets the new file, or its
// refusal, never what was read of the old one.
TEST_F(WholeSecondTimes, NothingReadOfTheFirstVersionStandsForTheRewrite) {
  const std::string once = frameBytes(path("once.vdb"), 1.0f, kMaskOnly, 96.0f);
  const std::string twice = frameBytes(path("twice.vdb"), 2.0f, kMaskOnly, 128.0f);
  const std::string zipped = frameBytes(path("zipped.vdb"), 1.0f, kZip, 96.0f);
  const std::string damaged = withLeafChunkPastItsEnd(zipped);
  ASSERT_EQ(once.size(), twice.size());
  ASSERT_EQ(zipped.size(), damaged.size());
  auto loadIt = [this](const std::string& p) { return load(p, 1, 1, false); };
  auto loadHolds = [&](const std::string& p, int32_t resolution) {
    EXPECT_TRUE(loadIt(p)) << message_;
    EXPECT_EQ(std::string(message_).rfind("loaded ", 0), 0u) << message_;
    EXPECT_EQ(state_->metaResolution, resolution);
  };
  struct Case {
    const char* what;
    const std::string* first;
    const std::string* next;
    std::function<void(const std::string&)> use;
    std::function<void(const std::string&)> ask;
  };
  const Case cases[] = {
      {"a frame load, the same load again", &once, &twice, [&](const std::string& p) { loadHolds(p, 96); },
       [&](const std::string& p) { loadHolds(p, 128); }},
      {"a frame load, the same load again of a damaged rewrite", &zipped, &damaged,
       [&](const std::string& p) { loadHolds(p, 96); },
       [&](const std::string& p) {
         EXPECT_FALSE(loadIt(p));
         EXPECT_NE(std::string(message_).find("damaged .vdb file"), std::string::npos) << message_;
         EXPECT_TRUE(state_->loadedPath.empty());
       }},
      {"a resolution read, then a frame load", &once, &twice,
       [](const std::string& p) { EXPECT_EQ(metaResolutionCached(p.c_str()), 96); },
       [&](const std::string& p) { loadHolds(p, 128); }},
      {"a resolution read, then the resolution", &once, &twice,
       [](const std::string& p) { EXPECT_EQ(metaResolutionCached(p.c_str()), 96); },
       [](const std::string& p) { EXPECT_EQ(metaResolutionCached(p.c_str()), 128); }},
      {"a frame load, then the resolution", &once, &twice, [&](const std::string& p) {
         loadHolds(p, 96);
         rememberLoadedMetaResolution(*state_);
       },
       [](const std::string& p) { EXPECT_EQ(metaResolutionCached(p.c_str()), 128); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string p = path("single" + std::to_string(++n) + ".vdb");
    resetNvdbState(state_);
    ASSERT_TRUE(rewriteAfter(p, *c.first, *c.next, [&] { c.use(p); }));
    c.ask(p);
  }
}

}  // namespace
