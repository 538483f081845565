// One version of a ".vdb" frame's file is walked once and its metadata grid
// read once, whoever asks: choosing the file, the resolution a render asks
// for before it starts and the frame load share what was read, and the
// load's conversion threads open the file once each, not once per grid. A
// file changed in any part of its version (size, modification time to the
// nanosecond, inode) is read again, and walked again when its bytes changed
// (a kept walk stands for the bytes it walked, whatever the times say); a
// damaged one is refused, with its reason, every time it is asked for; a
// resolution is kept under the version looked at before its read. The walk
// lists the grids as the library lists them.
#include "render_effect/frame/meta_resolution_cache.h"
#include "render_effect/loading/load_frame.h"
#include "volume_io/file_version.h"
#include "volume_io/vdb_adapter.h"
#include "volume_io/volume_reader.h"

#include "tests/loading/loader_fixture.h"
#include "tests/loading/vdb_test_files.h"

#include <openvdb/io/Stream.h>
#include <openvdb/openvdb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The loader's thread count is fixed at its first use: two, fewer than the
// ten grids a load of the frame below converts, so that a thread opening the
// file once per grid shows in the count.
const bool kTwoLoaderThreads = setenv("NMB_LOADER_THREADS", "2", 1) == 0;

// What the adapter paid since a point.
struct Paid {
  uint64_t walks;
  uint64_t opens;
};
Paid since(const VdbFileCounts& from) {
  const VdbFileCounts now = vdbFileCounts();
  return {now.walks - from.walks, now.libraryOpens - from.libraryOpens};
}

class FrameFileOnce : public LoaderFolderTest {
 protected:
  FrameFileOnce() : LoaderFolderTest("once") {}
  void SetUp() override {
    ASSERT_TRUE(kTwoLoaderThreads);
    ASSERT_EQ(vdbConversionThreadLimit(), 2);
    LoaderFolderTest::SetUp();
  }
  // An exported frame: the smoke fields (nine float grids) and the metadata
  // grid with the base resolution and the density and temperature ranges,
  // written a time step of the file system ago (a version read sooner is
  // not kept).
  std::string writeFrame(const std::string& name, float resolution) const {
    openvdb::GridPtrVec grids = vdbtest::makeSmokeFrame(16, 0.1);
    auto meta = openvdb::FloatGrid::create(0.0f);
    meta->setName("_nimbra_meta");
    const float voxels[][2] = {{0, resolution}, {7, 2.5f}, {8, 1500.0f}, {9, 0.1f}, {10, 300.0f}};
    for (const auto& v : voxels) meta->tree().setValue(openvdb::Coord(static_cast<int>(v[0]), 0, 0), v[1]);
    grids.push_back(meta);
    vdbtest::writeVdb(path(name), grids);
    EXPECT_TRUE(vdbtest::waitUntilSettled(path(name)));
    return path(name);
  }
  bool load(const std::string& p) {
    resetNvdbState(state_);
    return LoaderFolderTest::load(p);
  }
};

TEST_F(FrameFileOnce, ChoosingAFileThePreRenderAndTheLoadWalkItOnce) {
  const std::string p = writeFrame("frame.0001.vdb", 96.0f);
  const VdbFileCounts start = vdbFileCounts();

  // Choosing the file: one walk, one library open for the metadata grid.
  NimbraMetaRanges ranges{};
  uint32_t finite = 0;
  VdbFileCounts from = vdbFileCounts();
  ASSERT_TRUE(readNimbraMetaRemembering(p.c_str(), &ranges, &finite));
  EXPECT_FLOAT_EQ(ranges.densityMax, 2.5f);
  EXPECT_FLOAT_EQ(ranges.temperatureMin, 300.0f);
  EXPECT_EQ(since(from).walks, 1u);
  EXPECT_EQ(since(from).opens, 1u);

  // The resolution before a render: what choosing read.
  from = vdbFileCounts();
  EXPECT_EQ(metaResolutionCached(p.c_str()), 96);
  EXPECT_EQ(since(from).walks, 0u);
  EXPECT_EQ(since(from).opens, 0u);

  // The load: no walk, one open per conversion thread at most.
  from = vdbFileCounts();
  ASSERT_TRUE(load(p)) << message_;
  EXPECT_EQ(state_->metaResolution, 96);
  EXPECT_TRUE(state_->hasTemperature && state_->hasFlame && state_->hasColour);
  EXPECT_EQ(since(from).walks, 0u);
  EXPECT_GE(since(from).opens, 1u);
  EXPECT_LE(since(from).opens, 2u);

  EXPECT_EQ(since(start).walks, 1u);
}

TEST_F(FrameFileOnce, WhatALoadReadIsWhatThePreRenderGets) {
  const std::string p = writeFrame("frame.0002.vdb", 333.0f);
  VdbFileCounts from = vdbFileCounts();
  ASSERT_TRUE(load(p)) << message_;
  EXPECT_EQ(since(from).walks, 1u);
  EXPECT_LE(since(from).opens, 2u);
  rememberLoadedMetaResolution(*state_);

  from = vdbFileCounts();
  EXPECT_EQ(metaResolutionCached(p.c_str()), 333);
  EXPECT_EQ(since(from).walks, 0u);
  EXPECT_EQ(since(from).opens, 0u);
}

// The resolution a render reads before its frame load, and the load: the
// file is read into memory once, unless between the two another file was
// opened, the file was replaced (its version moved), or the load is not the
// first open after the resolution read.
TEST_F(FrameFileOnce, ARendersResolutionReadAndItsLoadCopyTheFileOnce) {
  const std::string other = writeFrame("other.vdb", 32.0f);
  struct Case {
    const char* what;
    std::function<void(const std::string&)> between;
    uint64_t copies;
  };
  const Case cases[] = {
      {"nothing", [](const std::string&) {}, 1},
      {"another file opened",
       [&](const std::string&) {
         std::string why;
         EXPECT_TRUE(vdbCheckFile(other.c_str(), &why)) << why;
       },
       3},  // the other file's own copy among them
      {"the file replaced by a rename with the same bytes",
       [](const std::string& p) {
         vdbtest::writeBytes(p + ".next", vdbtest::readBytes(p));
         ASSERT_EQ(std::rename((p + ".next").c_str(), p.c_str()), 0);
       },
       2},
      {"a load first", [&](const std::string& p) { EXPECT_TRUE(load(p)) << message_; }, 2},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++n;
    const std::string p = writeFrame("frame.000" + std::to_string(n) + ".vdb", 200.0f + n);
    const uint64_t from = vdbFileCounts().copies;
    EXPECT_EQ(metaResolutionCached(p.c_str()), 200 + n);
    c.between(p);
    ASSERT_TRUE(load(p)) << message_;
    EXPECT_EQ(state_->metaResolution, 200 + n);
    EXPECT_EQ(vdbFileCounts().copies - from, c.copies);
  }
}

// The folder a name is read through, swapped for another (a link renamed
// over) once the file read under it passed the walk: the name then stands
// for another file whose times are long settled, as a re-export within the
// file system's time step leaves a version that tells nothing.
std::string g_folderLink, g_otherFolder;
void swapFolderAfterWalk(const char*) {
  if (g_folderLink.empty()) return;
  const std::string next = g_folderLink + ".next";
  if (::symlink(g_otherFolder.c_str(), next.c_str()) == 0 && std::rename(next.c_str(), g_folderLink.c_str()) == 0)
    g_folderLink.clear();
}

// A resolution is kept under the version of the file looked at before it
// was read, by each reader that keeps one (the resolution before a render,
// choosing the file, a frame load): the file the name stands for changed
// while it was read, the next look sees the other file's version and reads
// its resolution, never the one read from the file before.
TEST_F(FrameFileOnce, AResolutionIsKeptUnderTheVersionLookedAtBeforeItsRead) {
  struct Reader {
    const char* what;
    std::function<void(const std::string&)> read;
  };
  const Reader readers[] = {
      {"the resolution before a render", [](const std::string& p) { EXPECT_EQ(metaResolutionCached(p.c_str()), 96); }},
      {"choosing the file",
       [](const std::string& p) {
         NimbraMetaRanges ranges{};
         uint32_t finite = 0;
         EXPECT_TRUE(readNimbraMetaRemembering(p.c_str(), &ranges, &finite));
       }},
      {"a frame load",
       [this](const std::string& p) {
         ASSERT_TRUE(load(p)) << message_;
         EXPECT_EQ(state_->metaResolution, 96);
         rememberLoadedMetaResolution(*state_);
       }},
  };
  int n = 0;
  for (const Reader& r : readers) {
    SCOPED_TRACE(r.what);
    const std::string tag = std::to_string(++n);
    ASSERT_EQ(::mkdir(path("a" + tag).c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(path("b" + tag).c_str(), 0755), 0);
    writeFrame("a" + tag + "/frame.vdb", 96.0f);
    writeFrame("b" + tag + "/frame.vdb", 200.0f);
    ASSERT_EQ(::symlink(path("a" + tag).c_str(), path("shown" + tag).c_str()), 0);
    const std::string p = path("shown" + tag + "/frame.vdb");
    g_folderLink = path("shown" + tag);
    g_otherFolder = path("b" + tag);
    setVdbCheckedHook(swapFolderAfterWalk);
    r.read(p);
    setVdbCheckedHook(nullptr);
    ASSERT_TRUE(g_folderLink.empty()) << "the folder was not swapped";
    EXPECT_EQ(metaResolutionCached(p.c_str()), 200);
    const VdbFileCounts from = vdbFileCounts();
    EXPECT_EQ(metaResolutionCached(p.c_str()), 200);
    EXPECT_EQ(since(from).opens, 0u) << "the other file's resolution is kept in its turn";
  }
}

int64_t nanoseconds(const struct timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

struct timespec later(struct timespec t, long ns) {
  t.tv_nsec += ns;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_nsec -= 1000000000L;
    ++t.tv_sec;
  }
  return t;
}

void setTimes(const std::string& p, const struct stat& st, long extraNs) {
  const struct timespec times[2] = {st.st_atim, later(st.st_mtim, extraNs)};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST_F(FrameFileOnce, AFileChangedInAnyPartOfItsVersionIsReadAgainAndWalkedWhenItsBytesChanged) {
  struct Case {
    const char* what;
    bool bytesChanged;
    std::function<void(const std::string&, const struct stat&)> change;
    // The change, and only it, as the file's status shows it.
    std::function<bool(const struct stat&, const struct stat&)> onlyThat;
  };
  const Case cases[] = {
      {"modified one nanosecond later", false,
       [](const std::string& p, const struct stat& st) { setTimes(p, st, 1); },
       [](const struct stat& a, const struct stat& b) {
         return nanoseconds(b.st_mtim) == nanoseconds(a.st_mtim) + 1 && b.st_size == a.st_size && b.st_ino == a.st_ino;
       }},
      {"one byte longer at the same time", true,
       [](const std::string& p, const struct stat& st) {
         std::ofstream(p, std::ios::binary | std::ios::app).put('\0');
         setTimes(p, st, 0);
       },
       [](const struct stat& a, const struct stat& b) {
         return b.st_size == a.st_size + 1 && nanoseconds(b.st_mtim) == nanoseconds(a.st_mtim) && b.st_ino == a.st_ino;
       }},
      {"replaced by a rename with the same bytes and time", false,
       [](const std::string& p, const struct stat& st) {
         const std::string next = p + ".next";
         vdbtest::writeBytes(next, vdbtest::readBytes(p));
         setTimes(next, st, 0);
         ASSERT_EQ(std::rename(next.c_str(), p.c_str()), 0);
       },
       [](const struct stat& a, const struct stat& b) {
         return b.st_ino != a.st_ino && b.st_size == a.st_size && nanoseconds(b.st_mtim) == nanoseconds(a.st_mtim);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string p = writeFrame("changed" + std::to_string(++n) + ".vdb", 128.0f);
    std::string why;
    EXPECT_EQ(metaResolutionCached(p.c_str()), 128);
    // Unchanged: neither walked nor read again.
    VdbFileCounts from = vdbFileCounts();
    EXPECT_TRUE(vdbCheckFile(p.c_str(), &why)) << why;
    EXPECT_EQ(metaResolutionCached(p.c_str()), 128);
    EXPECT_EQ(since(from).walks, 0u);
    EXPECT_EQ(since(from).opens, 0u);

    struct stat before {}, after {};
    ASSERT_EQ(::stat(p.c_str(), &before), 0);
    c.change(p, before);
    ASSERT_EQ(::stat(p.c_str(), &after), 0);
    ASSERT_TRUE(c.onlyThat(before, after));

    from = vdbFileCounts();
    VdbWalkedGrids walked;
    EXPECT_TRUE(vdbCheckFile(p.c_str(), &why, &walked)) << why;
    const uint64_t walks = c.bytesChanged ? 1u : 0u;
    EXPECT_EQ(since(from).walks, walks);
    EXPECT_EQ(walked.grids.size(), 10u);
    EXPECT_EQ(metaResolutionCached(p.c_str()), 128);
    EXPECT_EQ(since(from).walks, walks);
    EXPECT_EQ(since(from).opens, 1u);
  }
}

// Statuses that differ in one part of a version are two versions, each time
// to the nanosecond: a second later, and a second later but a nanosecond
// earlier, are other times than the first.
TEST(FileVersion, EveryPartOfTheStatusMakesAnotherVersion) {
  struct stat base {};
  base.st_size = 4096;
  base.st_mtim = {1700000000, 250};
  base.st_ctim = {1700000100, 500};
  base.st_ino = 77;
  base.st_dev = 9;
  auto moved = [](struct timespec* t, time_t seconds, long ns) {
    t->tv_sec += seconds;
    t->tv_nsec += ns;
  };
  struct Case {
    const char* what;
    std::function<void(struct stat*)> change;
  };
  const Case cases[] = {
      {"one byte longer", [](struct stat* s) { ++s->st_size; }},
      {"modified a nanosecond later", [&](struct stat* s) { moved(&s->st_mtim, 0, 1); }},
      {"modified a second later", [&](struct stat* s) { moved(&s->st_mtim, 1, 0); }},
      {"modified a second later, a nanosecond earlier", [&](struct stat* s) { moved(&s->st_mtim, 1, -1); }},
      {"changed a nanosecond later", [&](struct stat* s) { moved(&s->st_ctim, 0, 1); }},
      {"changed a second later", [&](struct stat* s) { moved(&s->st_ctim, 1, 0); }},
      {"changed a second later, a nanosecond earlier", [&](struct stat* s) { moved(&s->st_ctim, 1, -1); }},
      {"another inode", [](struct stat* s) { ++s->st_ino; }},
      {"another device", [](struct stat* s) { ++s->st_dev; }},
  };
  const VolumeFileVersion first = volumeFileVersionOf(base);
  EXPECT_TRUE(first.known);
  EXPECT_TRUE(volumeFileVersionOf(base) == first);
  for (const Case& c : cases) {
    struct stat other = base;
    c.change(&other);
    EXPECT_FALSE(volumeFileVersionOf(other) == first) << c.what;
  }
  EXPECT_FALSE(volumeFileVersion("/no/such/folder/frame.vdb").known);
}

// A version stands for a read only when its newer time (modification or
// status change) is older than the read's start by more than the file
// system's time step: two seconds for whole-second times (both of them),
// else the kernel's tick. Each bound is checked at the step and one
// nanosecond past it.
TEST(FileVersion, AVersionIsTrustedOnlyWhenOlderThanTheReadByMoreThanItsStep) {
  struct timespec res {};
  ASSERT_EQ(clock_getres(CLOCK_REALTIME_COARSE, &res), 0);
  const int64_t tick = std::max<int64_t>(int64_t{res.tv_sec} * 1000000000 + res.tv_nsec, 1000000);
  const int64_t whole = 2000000000;
  const int64_t second = int64_t{1700000000} * 1000000000;
  const int64_t fine = second + 123456789;
  struct Case {
    const char* what;
    int64_t modified, changed, start;
    bool settled;
  };
  const Case cases[] = {
      {"changed a tick before the read", fine, fine + 1000, fine + 1000 + tick, false},
      {"changed a tick and a nanosecond before", fine, fine + 1000, fine + 1000 + tick + 1, true},
      {"modified after its change, a tick before", fine + 5000, fine, fine + 5000 + tick, false},
      {"modified after its change, a tick and a nanosecond before", fine + 5000, fine, fine + 5000 + tick + 1, true},
      {"whole seconds, changed a tick and a nanosecond before", second, second + 1000000000,
       second + 1000000000 + tick + 1, false},
      {"whole seconds, changed two seconds before", second, second + 1000000000, second + 1000000000 + whole, false},
      {"whole seconds, changed two seconds and a nanosecond before", second, second + 1000000000,
       second + 1000000000 + whole + 1, true},
      {"a whole-second modification, a finer change", second, fine, fine + tick + 1, true},
      {"a finer modification, a whole-second change", fine - 1000000000, second, second + tick + 1, true},
  };
  for (const Case& c : cases) {
    VolumeFileVersion v;
    v.size = 4096;
    v.modifiedNs = c.modified;
    v.changedNs = c.changed;
    v.inode = 77;
    v.known = true;
    const VolumeFileVersion got = settledVersion(v, c.start);
    EXPECT_EQ(got.known, c.settled) << c.what;
    if (c.settled) EXPECT_TRUE(got == v) << c.what;
  }
  EXPECT_FALSE(settledVersion(VolumeFileVersion{}, fine).known);
}

// The read's start is taken from the wall clock to the nanosecond: the file
// clock's reading lies between two wall clock readings taken just before and
// just after it (the coarse clock, a tick behind, or whole seconds would lie
// before the first, nearly every time of the hundred), however long the
// machine takes between them. A version stamped two ticks and a millisecond
// before the first reading is settled against it; one stamped after the
// second is not.
TEST(FileVersion, TheFileClockReadsTheWallClockToTheNanosecond) {
  struct timespec res {};
  ASSERT_EQ(clock_getres(CLOCK_REALTIME_COARSE, &res), 0);
  const int64_t tick = std::max<int64_t>(int64_t{res.tv_sec} * 1000000000 + res.tv_nsec, 1000000);
  auto wallNs = [] {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
  };
  int within = 0;
  for (int reading = 0; reading < 100; ++reading) {
    const int64_t before = wallNs();
    const int64_t clock = fileClockNowNs();
    const int64_t after = wallNs();
    within += before <= clock && clock <= after;
    VolumeFileVersion v;
    v.known = true;
    v.size = 4096;
    v.modifiedNs = v.changedNs = (before - 2 * tick - 1000000) | 1;  // never whole seconds
    EXPECT_TRUE(settledVersion(v, clock).known);
    v.modifiedNs = v.changedNs = (after + 1) | 1;
    EXPECT_FALSE(settledVersion(v, clock).known);
  }
  EXPECT_EQ(within, 100);
}

TEST_F(FrameFileOnce, ADamagedFileIsRefusedWithItsReasonEveryTime) {
  const std::string p = writeFrame("frame.0003.vdb", 96.0f);
  std::string why;
  ASSERT_TRUE(vdbCheckFile(p.c_str(), &why)) << why;
  // Cut as a full disk leaves it, under the name that passed.
  const std::string whole = vdbtest::readBytes(p);
  vdbtest::writeBytes(p, whole.substr(0, whole.size() * 2 / 3));
  for (int call = 0; call < 3; ++call) {
    SCOPED_TRACE(call);
    const VdbFileCounts from = vdbFileCounts();
    why.clear();
    EXPECT_FALSE(vdbCheckFile(p.c_str(), &why));
    EXPECT_EQ(why.rfind("damaged .vdb file: ", 0), 0u) << why;
    EXPECT_FALSE(load(p));
    EXPECT_NE(std::string(message_).find(why), std::string::npos) << message_;
    EXPECT_EQ(since(from).walks, 2u);
    EXPECT_EQ(since(from).opens, 0u);
  }
}

TEST_F(FrameFileOnce, TheWalkListsTheGridsAsTheLibraryDoes) {
  // Names out of order and repeated, an unnamed grid, a level set, a grid
  // whose class is written loosely, half floats and every value type the
  // loader converts.
  auto vectors = openvdb::Vec3SGrid::create();
  vectors->setName("velocity");
  vectors->tree().setValue(openvdb::Coord(1, 2, 3), openvdb::Vec3s(1, 2, 3));
  auto doubles = openvdb::DoubleGrid::create();
  doubles->setName("heat");
  doubles->tree().setValue(openvdb::Coord(2), 3.0);
  auto ints = openvdb::Int32Grid::create();
  ints->setName("ids");
  ints->tree().setValue(openvdb::Coord(3), 7);
  auto surface = vdbtest::makeLevelSetSphere(3.0f, 1.0f);
  surface->setName("surface");
  auto loose = vdbtest::makeVoxelGrid("fog", 1.0, 0, 0, 0, 1.0f);
  loose->insertMeta(openvdb::GridBase::META_GRID_CLASS, openvdb::StringMetadata("  Level Set "));
  auto half = vdbtest::makeVoxelGrid("half", 1.0, 1, 1, 1, 0.5f);
  half->setSaveFloatAsHalf(true);
  const openvdb::GridPtrVec grids = {vectors,
                                     vdbtest::makeVoxelGrid("temperature", 1.0, 0, 0, 0, 300.0f),
                                     vdbtest::makeVoxelGrid("density", 1.0, 0, 0, 0, 1.0f),
                                     surface,
                                     doubles,
                                     vdbtest::makeVoxelGrid("density", 1.0, 4, 4, 4, 2.0f),
                                     ints,
                                     vdbtest::makeVoxelGrid("", 1.0, 5, 5, 5, 1.0f),
                                     loose,
                                     half};
  vdbtest::writeVdb(path("mixed.vdb"), grids);

  std::vector<VdbGridInfo> library;
  std::string why;
  ASSERT_TRUE(vdbListGrids(path("mixed.vdb").c_str(), &library, &why)) << why;
  VdbWalkedGrids walked;
  ASSERT_TRUE(vdbCheckFile(path("mixed.vdb").c_str(), &why, &walked)) << why;
  ASSERT_TRUE(walked.listed);
  ASSERT_EQ(walked.grids.size(), library.size());
  for (size_t i = 0; i < library.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(walked.grids[i].name, library[i].name);
    EXPECT_EQ(walked.grids[i].valueType, library[i].valueType);
    EXPECT_EQ(walked.grids[i].levelSet, library[i].levelSet);
  }
  // What the library says, in the words of the rule it follows.
  const std::vector<std::string> byName = {"", "density", "density", "fog", "half", "heat",
                                           "ids", "surface", "temperature", "velocity"};
  const std::vector<std::string> types = {"float", "float", "float", "float", "float", "double",
                                          "int32", "float", "float", "vec3s"};
  for (size_t i = 0; i < library.size() && i < byName.size(); ++i) {
    EXPECT_EQ(library[i].name, byName[i]);
    EXPECT_EQ(library[i].valueType, types[i]);
    EXPECT_EQ(library[i].levelSet, byName[i] == "surface" || byName[i] == "fog") << byName[i];
  }
}

// The walks kept are the ones last used: a file asked for again between
// every new one stays kept while more files than the walks kept are asked
// for, and the oldest of the others is walked again.
TEST_F(FrameFileOnce, TheWalkLastUsedIsKeptAndTheOldestGoes) {
  vdbtest::writeVdb(path("base.vdb"), {vdbtest::makeVoxelGrid("density", 1.0, 1, 2, 3, 0.5f)});
  const std::string bytes = vdbtest::readBytes(path("base.vdb"));
  constexpr int kFiles = 300;  // more than the walks kept
  std::vector<std::string> files;
  for (int i = 0; i < kFiles; ++i) {
    files.push_back(path("kept_" + std::to_string(i) + ".vdb"));
    vdbtest::writeBytes(files.back(), bytes);
  }
  std::string why;
  const VdbFileCounts start = vdbFileCounts();
  for (const std::string& f : files) {
    ASSERT_TRUE(vdbCheckFile(f.c_str(), &why, nullptr)) << why;
    ASSERT_TRUE(vdbCheckFile(files[0].c_str(), &why, nullptr)) << why;
  }
  EXPECT_EQ(since(start).walks, uint64_t{kFiles}) << "each file walked once";
  auto walksOf = [&](const std::string& f) {
    const VdbFileCounts before = vdbFileCounts();
    EXPECT_TRUE(vdbCheckFile(f.c_str(), &why, nullptr)) << why;
    return since(before).walks;
  };
  EXPECT_EQ(walksOf(files[0]), 0u) << "used last";
  EXPECT_EQ(walksOf(files[kFiles - 1]), 0u) << "walked last";
  EXPECT_EQ(walksOf(files[1]), 1u) << "the oldest";
}

TEST_F(FrameFileOnce, AFileWithoutGridOffsetsIsListedByTheLibrary) {
  // A stream holds no grid offsets: the grids follow their descriptors and
  // only the library can step over them.
  {
    std::ofstream out(path("streamed.vdb"), std::ios::binary);
    openvdb::io::Stream(out).write(
        openvdb::GridPtrVec{vdbtest::makeVoxelGrid("smoke", 1.0, 1, 2, 3, 0.75f), vdbtest::makeVoxelGrid("density", 1.0, 0, 0, 0, 1.0f)});
  }
  std::string why;
  VdbWalkedGrids walked;
  ASSERT_TRUE(vdbCheckFile(path("streamed.vdb").c_str(), &why, &walked)) << why;
  EXPECT_FALSE(walked.listed);
  EXPECT_TRUE(walked.grids.empty());
  VolumeGridList read;
  char error[512] = {0};
  ASSERT_TRUE(readVolumeFile(path("streamed.vdb").c_str(), &read, error, sizeof(error), &frameLoadGridFilter()))
      << error;
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].name(), "density");
}

}  // namespace

namespace {

// The keyed hash a kept walk's digest is made of, against the published
// vectors of SipHash-2-4 (key 00 01 .. 0f, messages 00 01 .. of each length):
// at no length, a byte short of a word, a word, and a byte short of two.
TEST(WalkDigest, SipHashGivesThePublishedVectors) {
  const uint64_t key[2] = {0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
  uint8_t message[16];
  for (uint8_t i = 0; i < 16; ++i) message[i] = i;
  const struct {
    uint64_t length, hash;
  } vectors[] = {{0, 0x726fdb47dd0e0e31ull}, {1, 0x74f839c593dc67fdull}, {7, 0xab0200f58b01d137ull},
                 {8, 0x93f5f5799a932462ull}, {15, 0xa129ca6149be45e5ull}};
  for (const auto& v : vectors) EXPECT_EQ(sipHash24(key, message, v.length), v.hash) << v.length << " bytes";
}

// A file's digest moves with any byte of it, in its first piece, its last
// piece or one between, and with a zero byte more at its end.
TEST(WalkDigest, EveryByteAndTheSizeMoveIt) {
  std::vector<uint8_t> bytes((3u << 20) + 5);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  const uint64_t digest = vdbBytesDigest(bytes.data(), bytes.size());
  EXPECT_EQ(vdbBytesDigest(bytes.data(), bytes.size()), digest);
  for (const size_t at : {size_t{0}, size_t{1} << 20, (size_t{3} << 20) - 1, bytes.size() - 1}) {
    std::vector<uint8_t> other = bytes;
    other[at] ^= 0x10;
    EXPECT_NE(vdbBytesDigest(other.data(), other.size()), digest) << "byte " << at;
  }
  bytes.push_back(0);
  EXPECT_NE(vdbBytesDigest(bytes.data(), bytes.size()), digest);
  EXPECT_NE(vdbBytesDigest(bytes.data(), bytes.size() - 1), vdbBytesDigest(bytes.data(), bytes.size() - 2));
}


// A file's digest reads its own bytes and none after them: bytes that end
// where unreadable memory starts, a piece and a few bytes long, hash as the
// same bytes elsewhere.
TEST(WalkDigest, NoByteAfterTheLastIsRead) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t size = (size_t{1} << 20) + 5;
  const size_t readable = (size + page - 1) / page * page;
  const size_t guard = size_t{4} << 20;  // more than a piece past the end
  void* region = ::mmap(nullptr, readable + guard, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  uint8_t* base = static_cast<uint8_t*>(region);
  ASSERT_EQ(::mprotect(base + readable, guard, PROT_NONE), 0);
  uint8_t* data = base + readable - size;
  std::vector<uint8_t> copy(size);
  for (size_t i = 0; i < size; ++i) copy[i] = data[i] = static_cast<uint8_t>(i * 7 + (i >> 11));
  EXPECT_EQ(vdbBytesDigest(data, size), vdbBytesDigest(copy.data(), size));
  EXPECT_EQ(vdbBytesDigest(data + size - 3, 3), vdbBytesDigest(copy.data() + size - 3, 3));
  ::munmap(region, readable + guard);
}
}  // namespace
