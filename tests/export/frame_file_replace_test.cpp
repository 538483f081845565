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

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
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
        EXPECT_NE(why.find(": File too large"), std::string::npos) << "the system's reason: " << why;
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

// Sets or clears attribute flags (chattr) of a file or folder for the life
// of the mark; ok() false where the system does not allow it.
class AttributeMark {
 public:
  AttributeMark(const fs::path& path, int flags) : path_(path), flags_(flags) { ok_ = set(true); }
  ~AttributeMark() {
    if (ok_) set(false);
  }
  bool ok() const { return ok_; }

 private:
  bool set(bool on) {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int flags = 0;
    bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | flags_ : flags & ~flags_;
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (fd >= 0) ::close(fd);
    return done;
  }
  fs::path path_;
  int flags_;
  bool ok_ = false;
};

// frameReplaceProblem as the user `uid` sees it, asked in a child process
// that has given up root's rights.
std::string replaceProblemAs(uid_t uid, const fs::path& path) {
  int pipeEnds[2];
  if (::pipe(pipeEnds) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeEnds[0]);
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(1);
    const std::string why = frameReplaceProblem(path.c_str());
    ::_exit(::write(pipeEnds[1], why.data(), why.size()) == ssize_t(why.size()) ? 0 : 1);
  }
  ::close(pipeEnds[1]);
  std::string why;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;) why.append(buffer, size_t(n));
  ::close(pipeEnds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? why : "the child failed";
}

// A frame file is known to be replaceable, or why not, before anything is
// written: a file (or the file a link leads to) marked immutable or
// append-only, or in a folder so marked, cannot be replaced even by root;
// another user's file in a sticky folder only by its owner, the folder's
// owner or root. A name with nothing there, a plain file, and a device
// (written in place) raise nothing. Nothing on the disk changes.
TEST_F(FrameFileReplace, AFileThatCannotBeReplacedIsKnownBeforeAnyWrite) {
  const fs::path shot = dir_ / "shot", kept = dir_ / "scratch" / "kept.vdb";
  for (const char* name : {"shot.0001.vdb", "shot.0002.vdb"}) std::ofstream(shot / name) << "earlier";
  std::ofstream(kept) << "earlier";
  fs::create_symlink(kept, shot / "shot.0003.vdb");
  ASSERT_EQ(::mknod((shot / "shot.0004.vdb").c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);
  auto problem = [](const fs::path& p) { return frameReplaceProblem(p.c_str()); };
  EXPECT_EQ(problem(shot / "shot.0000.vdb"), "") << "nothing there";
  EXPECT_EQ(problem(shot / "shot.0001.vdb"), "");
  EXPECT_EQ(problem(shot / "shot.0003.vdb"), "") << "a link to a plain file";
  EXPECT_EQ(problem(shot / "shot.0004.vdb"), "") << "a device is written in place";
  if (::geteuid() != 0) GTEST_SKIP() << "the attributes and a second user need root";

  const struct {
    fs::path marked;
    int flag;
    fs::path asked;
    std::string why;
  } cases[] = {
      {shot / "shot.0001.vdb", FS_IMMUTABLE_FL, shot / "shot.0001.vdb",
       "it is marked immutable (chattr), so no one may replace it"},
      {shot / "shot.0001.vdb", FS_APPEND_FL, shot / "shot.0001.vdb",
       "it is marked append-only (chattr), so no one may replace it"},
      {kept, FS_IMMUTABLE_FL, shot / "shot.0003.vdb",
       "the file " + kept.string() + " it links to is marked immutable (chattr), so no one may replace it"},
      {shot, FS_APPEND_FL, shot / "shot.0002.vdb",
       "the folder " + shot.string() + " is marked append-only (chattr), so no file in it may be replaced"},
  };
  for (const auto& c : cases) {
    AttributeMark mark(c.marked, c.flag);
    if (!mark.ok()) GTEST_SKIP() << "this file system keeps no attributes";
    EXPECT_EQ(problem(c.asked), c.why) << c.asked;
    EXPECT_EQ(problem(shot / "shot.0000.vdb"), "") << "nothing there: nothing is replaced";
  }
  EXPECT_EQ(problem(shot / "shot.0001.vdb"), "") << "the marks are gone";

  // Root's files in a sticky folder of root's: nobody may not replace them,
  // but may replace a file of its own, and root may replace any.
  ::chmod(shot.c_str(), 01777);
  ::chown((shot / "shot.0002.vdb").c_str(), 65534, 65534);
  EXPECT_EQ(replaceProblemAs(65534, shot / "shot.0001.vdb"),
            "it belongs to another user (uid 0), and the folder " + shot.string() +
                " is sticky: only a file's owner, the folder's owner or root may replace a file in it");
  EXPECT_EQ(replaceProblemAs(65534, shot / "shot.0002.vdb"), "");
  EXPECT_EQ(problem(shot / "shot.0001.vdb"), "");
  // Without the sticky bit, a folder nobody may write to takes no change.
  ::chmod(shot.c_str(), 0755);
  EXPECT_EQ(replaceProblemAs(65534, shot / "shot.0002.vdb"),
            "the folder " + shot.string() + " cannot be written: Permission denied");
  ::chmod(shot.c_str(), 0777);
  EXPECT_EQ(replaceProblemAs(65534, shot / "shot.0001.vdb"), "") << "a folder that is not sticky";
  EXPECT_EQ(bytesOf(shot / "shot.0001.vdb"), "earlier");
}

}  // namespace
