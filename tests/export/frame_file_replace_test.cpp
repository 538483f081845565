// Frame files under a disk that fills up mid-frame: the writers of both
// formats leave every frame written before whole, never leave a short file
// under a frame's name, and leave the file a failed frame would have replaced
// as it was. "Out of space" is a file size limit (see vdbtest::FileSizeLimit).
#include "volume_io/vdb_adapter_write.h"
#include "volume_io/volume_reader.h"

#include "tests/loading/vdb_test_files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

std::string bytesOf(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// One density grid of frame f: a cube of side n whose values change from
// voxel to voxel (so that compression cannot shrink a large frame much).
std::vector<VolumeGridHandle> frameGrids(int32_t f, int32_t n) {
  VolumeBuildGrid density("density", VolumeGridClass::FogVolume);
  density.setTransform(0.1, 0.0, 0.0, 0.0);
  uint32_t h = 2166136261u + static_cast<uint32_t>(f);
  for (int32_t x = 0; x < n; ++x)
    for (int32_t y = 0; y < n; ++y)
      for (int32_t z = 0; z < n; ++z) {
        h = (h ^ static_cast<uint32_t>(x * 73856093 ^ y * 19349663 ^ z * 83492791)) * 16777619u;
        density.setValue(x, y, z, 0.01f + static_cast<float>(h % 1000) / 500.0f);
      }
  std::vector<VolumeGridHandle> grids(1);
  std::string why;
  EXPECT_TRUE(convertBuildGrid(density, VolumeStoreType::Fp16, &grids[0], &why)) << why;
  return grids;
}

bool writeFrame(const std::string& path, std::vector<VolumeGridHandle>& grids, std::string* why) {
  return isOpenVdbPath(path.c_str()) ? writeOpenVdbGrids(path.c_str(), grids, why)
                                     : writeNanoVdbFile(path.c_str(), grids, why);
}

class FrameFileReplace : public ::testing::Test {
 protected:
  void SetUp() override {
    vdbInitialize();
    dir_ = fs::temp_directory_path() / ("vortan_replace_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "scratch");
    fs::create_directories(dir_ / "shot");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(FrameFileReplace, AFullDiskMidFrameLeavesEveryFrameWholeAndTheOldFileInPlace) {
  constexpr int32_t kSmall = 6, kLarge = 48;
  constexpr uint64_t kRoom = 64 * 1024;
  for (const char* ext : {"vdb", "nvdb"}) {
    SCOPED_TRACE(ext);
    const fs::path shot = dir_ / "shot";
    auto frame = [&](int f) { return (shot / ("shot.000" + std::to_string(f) + "." + ext)).string(); };
    std::string why;
    // The large frame does not fit in the room the disk has left.
    std::vector<VolumeGridHandle> large = frameGrids(9, kLarge);
    const fs::path probe = dir_ / "scratch" / (std::string("large.") + ext);
    ASSERT_TRUE(writeFrame(probe.string(), large, &why)) << why;
    ASSERT_GT(fs::file_size(probe), kRoom);

    std::map<std::string, std::string> before;
    for (int f = 1; f <= 3; ++f) {
      std::vector<VolumeGridHandle> g = frameGrids(f, kSmall);
      ASSERT_TRUE(writeFrame(frame(f), g, &why)) << why;
      ASSERT_LT(fs::file_size(frame(f)), kRoom);
      before[frame(f)] = bytesOf(frame(f));
    }
    {
      vdbtest::FileSizeLimit full(kRoom);
      ASSERT_TRUE(full.ok());
      // Over an existing frame (overwrite answered yes), then a new frame.
      for (int f : {2, 4}) {
        why.clear();
        EXPECT_FALSE(writeFrame(frame(f), large, &why)) << frame(f);
        EXPECT_FALSE(why.empty());
      }
    }
    for (const auto& [path, bytes] : before) EXPECT_TRUE(bytesOf(path) == bytes) << path << " changed";
    EXPECT_FALSE(fs::exists(frame(4)));
    // Nothing else is left in the folder: no temporary file survives a failure.
    const std::set<std::string> expected = {fs::path(frame(1)).filename().string(),
                                            fs::path(frame(2)).filename().string(),
                                            fs::path(frame(3)).filename().string()};
    EXPECT_EQ(namesIn(shot), expected);

    // With room again the same frame replaces the old one whole (a ".vdb"
    // file differs from the probe only in its random UUID).
    ASSERT_TRUE(writeFrame(frame(2), large, &why)) << why;
    EXPECT_EQ(fs::file_size(frame(2)), fs::file_size(probe));
    VolumeGridList back;
    char error[256] = {0};
    EXPECT_TRUE(readVolumeFile(frame(2).c_str(), &back, error, sizeof(error))) << error;
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].name(), "density");
    EXPECT_EQ(namesIn(shot), expected);
    fs::remove_all(shot);
    fs::create_directories(shot);
  }
}

// A frame name that is a link has its target replaced (the link stays), and
// one that is a device is written in place: a device is never renamed over.
TEST_F(FrameFileReplace, LinksAndDevicesAreWrittenThroughNotReplaced) {
  const fs::path shot = dir_ / "shot";
  const fs::path elsewhere = dir_ / "scratch" / "kept.vdb";
  std::vector<VolumeGridHandle> first = frameGrids(1, 4), second = frameGrids(2, 12);
  std::string why;
  ASSERT_TRUE(writeFrame(elsewhere.string(), first, &why)) << why;
  const fs::path link = shot / "shot.0001.vdb";
  fs::create_symlink(elsewhere, link);
  ASSERT_TRUE(writeFrame(link.string(), second, &why)) << why;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), elsewhere);
  VolumeGridList back;
  char error[256] = {0};
  ASSERT_TRUE(readVolumeFile(elsewhere.string().c_str(), &back, error, sizeof(error))) << error;
  int32_t lo[3], hi[3];
  ASSERT_TRUE(back[0].indexBounds(lo, hi));
  EXPECT_EQ(hi[0], 11);  // the second frame's grid

  // A device of its own (the full device's numbers) under a frame's name.
  const fs::path device = shot / "shot.0002.nvdb";
  ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);
  EXPECT_FALSE(writeFrame(device.string(), second, &why));
  EXPECT_TRUE(fs::is_character_file(device));
  EXPECT_EQ(namesIn(shot), (std::set<std::string>{"shot.0001.vdb", "shot.0002.nvdb"}));
}

}  // namespace
