// The trees inside ".vdb" grids, damaged one field at a time: the walk of
// each grid's topology and values refuses every lie in a count, a mask, a
// compression byte or a chunk's length before the library reads it (the
// library reads a chunk's claimed length into a buffer sized from the masks),
// with the field in the message and no large allocation; the same files
// undamaged load as the library reads them. A grid the library fails on is a
// failed load, and the library reads the bytes that were walked even when
// the name is given another file or the file is rewritten in place.
//
// This program caps every operator new at 64 MiB (capped_new.cpp) and keeps
// the largest request.
#include "capped_new.h"

#include "render_effect/loading/load_frame.h"
#include "volume_io/volume_reader.h"

#include "tests/loading/loader_fixture.h"
#include "tests/loading/vdb_layout.h"
#include "tests/loading/vdb_test_files.h"

#include <openvdb/io/File.h>
#include <openvdb/openvdb.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using vdbtest::get;
using vdbtest::put;
using vdbtest::VdbFields;
using vdbtest::VdbTreeFields;

namespace {

class DamagedTrees : public LoaderFolderTest {
 protected:
  DamagedTrees() : LoaderFolderTest("trees") {}
  void TearDown() override {
    setVdbCheckedHook(nullptr);
    LoaderFolderTest::TearDown();
  }
  bool load(const std::string& p) {
    resetNvdbState(state_);
    return LoaderFolderTest::load(p);
  }
  // Writes the grids with the library under one compression.
  void write(const std::string& name, const openvdb::GridPtrVec& grids, uint32_t compression) {
    openvdb::io::File file(path(name));
    file.setCompression(compression);
    file.write(grids);
    file.close();
  }
};

// 512 different values with nothing for a compressor to take.
float leafValue(int32_t x, int32_t y, int32_t z) {
  uint32_t h = static_cast<uint32_t>(x * 73856093) ^ static_cast<uint32_t>(y * 19349663) ^
               static_cast<uint32_t>(z * 83492791);
  h = (h ^ (h >> 13)) * 0x5bd1e995u;
  return 0.25f + static_cast<float>(h >> 8) / static_cast<float>(1u << 24);
}

// A density of one whole leaf at the origin and one active tile beside it
// (in the lower node), with a temperature that could stand in for it.
openvdb::GridPtrVec treeFrame(bool half) {
  auto density = openvdb::FloatGrid::create(0.0f);
  density->setName("density");
  density->setTransform(openvdb::math::Transform::createLinearTransform(0.1));
  for (int32_t x = 0; x < 8; ++x)
    for (int32_t y = 0; y < 8; ++y)
      for (int32_t z = 0; z < 8; ++z) density->tree().setValue(openvdb::Coord(x, y, z), leafValue(x, y, z));
  density->tree().fill(openvdb::CoordBBox(openvdb::Coord(8, 0, 0), openvdb::Coord(15, 7, 7)), 0.5f, true);
  density->setSaveFloatAsHalf(half);
  openvdb::FloatGrid::Ptr temperature = vdbtest::makeVoxelGrid("temperature", 0.1, 2, 3, 4, 1.0f);
  return {density, temperature};
}

struct Layout {
  const char* name;
  uint32_t compression;
  bool half;
};
constexpr uint32_t kZip = openvdb::io::COMPRESS_ZIP, kMask = openvdb::io::COMPRESS_ACTIVE_MASK,
                   kBlosc = openvdb::io::COMPRESS_BLOSC;
const Layout kLayouts[] = {
    {"zip", kZip | kMask, false},  {"blosc", kBlosc | kMask, false}, {"mask", kMask, false},
    {"none", 0, false},            {"zip_half", kZip | kMask, true}, {"blosc_half", kBlosc, true},
};

// One lie in one field of a written file, and the words that must refuse it
// (empty: any refusal of a damaged file).
struct Lie {
  const char* what;
  // Whether the field can lie in this layout: chunk lengths are stored
  // under Zip or Blosc, and a value mask sizes a node's chunk only where the
  // node stores its active values alone.
  std::function<bool(uint32_t compression, const std::string& good, const VdbTreeFields&)> applies;
  std::function<void(std::string&, const VdbFields::Grid&, const VdbTreeFields&)> damage;
  std::function<std::string(const std::string& good, const VdbTreeFields&)> reason;
};

std::string said(const char* text) {
  return text;
}

bool always(uint32_t, const std::string&, const VdbTreeFields&) { return true; }
bool chunkLengths(uint32_t compression, const std::string&, const VdbTreeFields&) {
  return (compression & (kZip | kBlosc)) != 0;
}
// Blosc's header leads a leaf chunk it packed: the unpacked size at byte 4,
// the packed size at byte 12.
bool bloscPacked(uint32_t compression, const std::string& good, const VdbTreeFields& t) {
  return (compression & kBlosc) && get<int64_t>(good, t.leafChunk) > 0;
}
size_t bloscHeader(const VdbTreeFields& t) { return t.leafChunk + 8; }
bool lowerStoresActiveAlone(uint32_t compression, const std::string& good, const VdbTreeFields& t) {
  return (compression & kMask) && good[t.lowerFlag] != 6;
}

// The byte of a grid's "is_saved_as_half_float" entry: after its name, its
// type name "bool" and its size, each behind a 4-byte length.
size_t halfFlagAt(const std::string& b, const VdbFields::Grid& g) {
  static const std::string kName = "is_saved_as_half_float";
  const size_t at = b.find(kName, static_cast<size_t>(g.gridPos));
  EXPECT_LT(at, static_cast<size_t>(g.blockPos));
  EXPECT_EQ(b.substr(at + kName.size(), 8), std::string("\x04\0\0\0bool", 8));
  return at + kName.size() + 8 + 4;
}

// A chunk's stored length made longer or shorter by `by` (raw or compressed).
void stretchChunk(std::string& b, size_t at, int64_t by) {
  const int64_t n = get<int64_t>(b, at);
  put<int64_t>(b, at, n < 0 ? n - by : n + by);
}
std::string stretchedReason(const std::string& good, size_t at, int64_t by) {
  const int64_t n = get<int64_t>(good, at);
  if (n < 0) {
    return "raw chunk of " + std::to_string(-n + by) + " bytes where its masks give " + std::to_string(-n);
  }
  return by > 0 ? "compressed chunk of " + std::to_string(n + by) + " bytes past its grid's end" : "";
}

const std::vector<Lie>& lies() {
  static const std::vector<Lie> kLies = {
      {"leaf chunk length longer", chunkLengths,
       [](std::string& b, const VdbFields::Grid&, const VdbTreeFields& t) { stretchChunk(b, t.leafChunk, 20000); },
       [](const std::string& g, const VdbTreeFields& t) { return stretchedReason(g, t.leafChunk, 20000); }},
      {"leaf chunk length shorter", chunkLengths,
       [](std::string& b, const VdbFields::Grid&, const VdbTreeFields& t) { stretchChunk(b, t.leafChunk, -3); },
       [](const std::string& g, const VdbTreeFields& t) { return stretchedReason(g, t.leafChunk, -3); }},
      {"lower node chunk length", chunkLengths,
       [](std::string& b, const VdbFields::Grid&, const VdbTreeFields& t) { stretchChunk(b, t.lowerChunk, 20000); },
       [](const std::string& g, const VdbTreeFields& t) { return stretchedReason(g, t.lowerChunk, 20000); }},
      {"leaf Blosc header's packed size", bloscPacked,
       [](std::string& b, const VdbFields::Grid&, const VdbTreeFields& t) {
         put<uint32_t>(b, bloscHeader(t) + 12, get<uint32_t>(b, bloscHeader(t) + 12) + 7);
       },
       [](const std::string& g, const VdbTreeFields& t) {
         const int64_t n = get<int64_t>(g, t.leafChunk);
         return "leaf 1 of 1 Blosc chunk of " + std::to_string(n) + " bytes whose header says " + std::to_string(n + 7);
       }},
      {"leaf Blosc header's unpacked size", bloscPacked,
       [](std::string& b, const VdbFields::Grid&, const VdbTreeFields& t) {
         put<uint32_t>(b, bloscHeader(t) + 4, get<uint32_t>(b, bloscHeader(t) + 4) + 4);
       },
       [](const std::string& g, const VdbTreeFields& t) {
         const uint32_t unpacked = get<uint32_t>(g, bloscHeader(t) + 4);
         return "leaf 1 of 1 Blosc chunk of " + std::to_string(unpacked + 4) + " bytes unpacked where its masks give " +
                std::to_string(unpacked);
       }},
      {"upper child mask all on", always,
       [](std::string& b, const VdbFields::Grid&, const VdbTreeFields& t) {
         for (size_t i = 0; i < 4096; ++i) b[t.upperChildMask + i] = '\xff';
       },
       [](const std::string&, const VdbTreeFields&) { return said("child mask of 32768 children past its grid's end"); }},
      {"lower value mask all on", lowerStoresActiveAlone,
       [](std::string& b, const VdbFields::Grid&, const VdbTreeFields& t) {
         for (size_t i = 0; i < 512; ++i) b[t.lowerValueMask + i] = '\xff';
       },
       [](const std::string&, const VdbTreeFields&) { return said(""); }},
      {"leaf mask before its values", always,
       [](std::string& b, const VdbFields::Grid&, const VdbTreeFields& t) { b[t.leafMask + 5] ^= 0x10; },
       [](const std::string&, const VdbTreeFields&) { return said("leaf 1 of 1 value mask differs from its topology's"); }},
      {"leaf mask in the topology", always,
       [](std::string& b, const VdbFields::Grid&, const VdbTreeFields& t) { b[t.leafTopologyMask] = 0; },
       [](const std::string&, const VdbTreeFields&) { return said("leaf 1 of 1 value mask differs from its topology's"); }},
      {"root tiles", always,
       [](std::string& b, const VdbFields::Grid&, const VdbTreeFields& t) { put<uint32_t>(b, t.tiles, 0xffffffffu); },
       [](const std::string&, const VdbTreeFields&) { return said("root of 4294967295 tiles"); }},
      {"root children", always,
       [](std::string& b, const VdbFields::Grid&, const VdbTreeFields& t) { put<uint32_t>(b, t.children, 0xffffffffu); },
       [](const std::string&, const VdbTreeFields&) { return said("root of 4294967295 children"); }},
      {"leaf compression byte", always,
       [](std::string& b, const VdbFields::Grid&, const VdbTreeFields& t) { b[t.leafFlag] = 7; },
       [](const std::string&, const VdbTreeFields&) { return said("leaf 1 of 1 compression byte of 7"); }},
      {"upper node compression byte", always,
       [](std::string& b, const VdbFields::Grid&, const VdbTreeFields& t) { b[t.upperFlag] = '\xfe'; },
       [](const std::string&, const VdbTreeFields&) { return said("upper node 1 compression byte of 254"); }},
      // The grid's offsets, each moved alone and still in order: where its
      // values start, and where it ends.
      {"grid's values said to start a word late", always,
       [](std::string& b, const VdbFields::Grid& g, const VdbTreeFields&) {
         put<int64_t>(b, g.offsets + 8, g.blockPos + 8);
       },
       [](const std::string&, const VdbTreeFields& t) {
         return "topology ends at byte " + std::to_string(t.leafMask) + ", not where its values start (" +
                std::to_string(t.leafMask + 8) + ")";
       }},
      {"grid's end said a byte late", always,
       [](std::string& b, const VdbFields::Grid& g, const VdbTreeFields&) {
         put<int64_t>(b, g.offsets + 16, g.endPos + 1);
       },
       [](const std::string&, const VdbTreeFields& t) {
         return "values end at byte " + std::to_string(t.end) + ", not at the grid's end (" +
                std::to_string(t.end + 1) + ")";
       }},
      // The root's child moved off the root's grid along y alone.
      {"root child's origin off the grid", always,
       [](std::string& b, const VdbFields::Grid&, const VdbTreeFields& t) {
         put<int32_t>(b, t.children + 8, get<int32_t>(b, t.children + 8) + 8);
       },
       [](const std::string&, const VdbTreeFields&) { return said("root child at an origin off the root's grid"); }},
      // The "is_saved_as_half_float" entry against the tree's type name:
      // flipped, or a byte that is no bool.
      {"half-float flag flipped", always,
       [](std::string& b, const VdbFields::Grid& g, const VdbTreeFields&) { b[halfFlagAt(b, g)] ^= 1; },
       [](const std::string&, const VdbTreeFields&) { return said("half-float flag disagrees with its type name"); }},
      {"half-float flag of 2", always,
       [](std::string& b, const VdbFields::Grid& g, const VdbTreeFields&) { b[halfFlagAt(b, g)] = 2; },
       [](const std::string&, const VdbTreeFields&) { return said("half-float flag disagrees with its type name"); }},
      {"grid compression flags", always,
       [](std::string& b, const VdbFields::Grid& g, const VdbTreeFields&) {
         put<uint32_t>(b, static_cast<size_t>(g.gridPos), 0x10u);
       },
       [](const std::string&, const VdbTreeFields&) { return said("compression flags 16"); }},
  };
  return kLies;
}

TEST_F(DamagedTrees, EachLieInATreeIsRefusedWithItsField) {
  for (const Layout& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    const std::string file = std::string(layout.name) + ".vdb";
    write(file, treeFrame(layout.half), layout.compression);
    const std::string good = vdbtest::readBytes(path(file));
    const VdbFields fields(good);
    ASSERT_EQ(fields.grids.size(), 2u);
    const VdbFields::Grid& density = fields.grids[0];
    const VdbTreeFields tree(good, density, layout.compression, layout.half);
    // The reference walk of the test lands where the library put the grid's values and its end.
    ASSERT_EQ(static_cast<int64_t>(tree.leafMask), density.blockPos);
    ASSERT_EQ(static_cast<int64_t>(tree.end), density.endPos);
    ASSERT_EQ(get<uint32_t>(good, tree.tiles), 0u);
    ASSERT_EQ(get<uint32_t>(good, tree.children), 1u);
    for (const Lie& lie : lies()) {
      if (!lie.applies(layout.compression, good, tree)) continue;
      SCOPED_TRACE(lie.what);
      std::string bad = good;
      lie.damage(bad, density, tree);
      ASSERT_NE(bad, good);
      // Bytes beyond the file's end for a chunk that claims them.
      bad += std::string(30000, '\x5a');
      const std::string reason = lie.reason(good, tree);
      std::string why;
      cappednew::reset();
      EXPECT_FALSE(vdbCheckBytes(reinterpret_cast<const uint8_t*>(bad.data()), bad.size(), &why));
      EXPECT_NE(why.find("damaged .vdb file: grid 1 of 2"), std::string::npos) << why;
      EXPECT_NE(why.find(reason), std::string::npos) << why;
      // Through the loader: refused with the same words, nothing large asked for.
      vdbtest::writeBytes(path("bad.vdb"), bad);
      EXPECT_FALSE(load(path("bad.vdb")));
      EXPECT_NE(std::string(message_).find(why), std::string::npos) << message_;
      EXPECT_LE(cappednew::largestRequest(), cappednew::kCap);
    }
  }
}

TEST_F(DamagedTrees, TheSameFilesUndamagedLoadAsTheLibraryReadsThem) {
  for (const Layout& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    const std::string file = std::string(layout.name) + ".vdb";
    write(file, treeFrame(layout.half), layout.compression);
    openvdb::io::File library(path(file));
    library.open();
    auto expected = openvdb::gridPtrCast<openvdb::FloatGrid>(library.readGrid("density"));
    library.close();
    ASSERT_TRUE(expected);
    VolumeGridList grids;
    char error[512] = {0};
    ASSERT_TRUE(readVolumeFile(path(file).c_str(), &grids, error, sizeof(error), &frameLoadGridFilter())) << error;
    ASSERT_EQ(grids.size(), 2u);
    const VolumeGridHandle* density = grids[0].name() == "density" ? &grids[0] : &grids[1];
    VolumeSampler sampler(density);
    auto acc = expected->getConstAccessor();
    int differ = 0;
    for (int32_t x = -1; x < 17; ++x)
      for (int32_t y = -1; y < 9; ++y)
        for (int32_t z = -1; z < 9; ++z) {
          const openvdb::Coord c(x, y, z);
          differ += sampler.value(x, y, z) != acc.getValue(c) || sampler.isActive(x, y, z) != acc.isValueOn(c);
        }
    EXPECT_EQ(differ, 0);
    EXPECT_EQ(sampler.value(8, 1, 2), 0.5f);
    EXPECT_TRUE(load(path(file))) << message_;
  }
}

// Whatever the library throws on a grid the load reads ends the load with
// its words: the temperature does not become the density.
TEST_F(DamagedTrees, ADensityTheLibraryCannotReadFailsTheLoad) {
  auto density = vdbtest::makeFloatGrid("density", 0.1, 0, 15, [](int32_t x, int32_t, int32_t) {
    return 0.1f * static_cast<float>(x % 4 + 1);
  });
  openvdb::FloatGrid::Ptr temperature = vdbtest::makeVoxelGrid("temperature", 0.1, 2, 3, 4, 1.0f);
  write("zip.vdb", {density, temperature}, kZip | kMask);
  std::string bad = vdbtest::readBytes(path("zip.vdb"));
  const VdbFields fields(bad);
  const VdbFields::Grid& g = fields.grids[0];
  // The first leaf's values compress: garble the middle of its zip stream,
  // which the walk inflates and refuses by the stream's own check.
  const size_t leafFlag = static_cast<size_t>(g.blockPos) + 64;
  const size_t chunk = leafFlag + 1;
  const int64_t n = get<int64_t>(bad, chunk);
  ASSERT_EQ(bad[leafFlag], 0);
  ASSERT_GT(n, 16);
  for (int64_t i = 4; i < n - 4; ++i) bad[chunk + 8 + static_cast<size_t>(i)] = static_cast<char>(0x3c ^ i);
  vdbtest::writeBytes(path("garbled.vdb"), bad);
  std::string why;
  EXPECT_FALSE(vdbCheckBytes(reinterpret_cast<const uint8_t*>(bad.data()), bad.size(), &why));
  EXPECT_NE(why.find("grid 1 of 2 (\"density\") leaf 1 of "), std::string::npos) << why;
  EXPECT_NE(why.find(" Zip chunk "), std::string::npos) << why;
  EXPECT_FALSE(load(path("garbled.vdb")));
  EXPECT_NE(std::string(message_).find("load: read failed (.vdb): damaged .vdb file: grid 1 of 2 (\"density\")"),
            std::string::npos)
      << message_;
  EXPECT_EQ(std::string(message_).find("/proc/self/fd"), std::string::npos) << message_;
}

TEST_F(DamagedTrees, AFileOfANewerLibraryIsRefusedForItsVersion) {
  write("frame.vdb", treeFrame(false), kZip | kMask);
  std::string bytes = vdbtest::readBytes(path("frame.vdb"));
  put<uint32_t>(bytes, 8, 225u);
  vdbtest::writeBytes(path("newer.vdb"), bytes);
  EXPECT_FALSE(load(path("newer.vdb")));
  EXPECT_EQ(std::string(message_),
            "load: read failed (.vdb): file version 225 is newer than the 224 the OpenVDB library here reads (written "
            "by a newer library)");
}

// A grid whose tree the walk cannot follow (a mask of bools here) is listed
// but never handed to the library: it is left unread, by name, and the grids
// beside it load.
TEST_F(DamagedTrees, AGridTheWalkCannotFollowIsLeftUnread) {
  auto mask = openvdb::BoolGrid::create(false);
  mask->setName("density");
  mask->tree().setValue(openvdb::Coord(3, 1, 2), true);
  openvdb::FloatGrid::Ptr temperature = vdbtest::makeVoxelGrid("temperature", 0.1, 2, 3, 4, 1.0f);
  write("mask.vdb", {mask, temperature}, kZip | kMask);
  VdbWalkedGrids walked;
  std::string why;
  ASSERT_TRUE(vdbCheckFile(path("mask.vdb").c_str(), &why, &walked)) << why;
  ASSERT_TRUE(walked.listed);
  EXPECT_EQ(walked.unchecked, std::vector<std::string>{"density"});
  VolumeGridList grids;
  std::vector<std::string> unread;
  char error[512] = {0};
  ASSERT_TRUE(readVolumeFile(path("mask.vdb").c_str(), &grids, error, sizeof(error), &frameLoadGridFilter(), &unread))
      << error;
  ASSERT_EQ(grids.size(), 1u);
  EXPECT_EQ(grids[0].name(), "temperature");
  EXPECT_EQ(unread, std::vector<std::string>{"density"});
}

// The name handed another file after the walk: the library reads the bytes
// that were walked.
std::string g_swapFrom, g_swapTo;
void swapAfterWalk(const char* path) {
  if (g_swapTo.empty() || g_swapTo != path) return;
  std::rename(g_swapFrom.c_str(), g_swapTo.c_str());
  g_swapTo.clear();
}

TEST_F(DamagedTrees, TheLibraryReadsTheBytesThatWereWalked) {
  write("frame.vdb", treeFrame(false), kZip | kMask);
  // Another frame, of other values, ready to take the name.
  openvdb::GridPtrVec other = treeFrame(false);
  openvdb::gridPtrCast<openvdb::FloatGrid>(other[0])->tree().setValue(openvdb::Coord(1, 2, 3), 7.0f);
  write("other.vdb", other, kZip | kMask);
  g_swapFrom = path("other.vdb");
  g_swapTo = path("frame.vdb");
  setVdbCheckedHook(swapAfterWalk);
  VdbFileReader reader(path("frame.vdb").c_str());
  VolumeGridHandle density;
  std::string why;
  ASSERT_EQ(reader.readGridAsNano("density", false, &density, &why), VdbReadStatus::Ok) << why;
  EXPECT_TRUE(g_swapTo.empty());  // swapped between the walk and the library's opening
  VolumeSampler sampler(&density);
  EXPECT_EQ(sampler.value(1, 2, 3), leafValue(1, 2, 3));
}

// Rewritten in place at the same size with its modification time set back:
// the walk is not skipped, and the damage is refused.
TEST_F(DamagedTrees, ARewriteInPlaceWithItsTimeSetBackIsWalkedAgain) {
  write("frame.vdb", treeFrame(false), kZip | kMask);
  const std::string good = vdbtest::readBytes(path("frame.vdb"));
  std::string why;
  ASSERT_TRUE(vdbCheckFile(path("frame.vdb").c_str(), &why)) << why;
  struct stat before {};
  ASSERT_EQ(::stat(path("frame.vdb").c_str(), &before), 0);
  // Past a tick of the file system's clock, so that the rewrite's status
  // change falls on a later time than the write's.
  ::usleep(20000);
  std::string bad = good;
  const VdbFields fields(good);
  const VdbTreeFields tree(good, fields.grids[0], kZip | kMask, false);
  put<uint32_t>(bad, tree.children, 0xffffffffu);
  {
    const int fd = ::open(path("frame.vdb").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bad.data(), bad.size(), 0), static_cast<ssize_t>(bad.size()));
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
  }
  struct stat after {};
  ASSERT_EQ(::stat(path("frame.vdb").c_str(), &after), 0);
  ASSERT_EQ(after.st_size, before.st_size);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  ASSERT_EQ(after.st_ino, before.st_ino);
  EXPECT_FALSE(vdbCheckFile(path("frame.vdb").c_str(), &why));
  EXPECT_NE(why.find("root of 4294967295 children"), std::string::npos) << why;
}

}  // namespace
