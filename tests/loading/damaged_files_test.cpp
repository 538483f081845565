// Damaged and hostile volume files end with a message, at a bounded cost:
// ".vdb" frames cut short (as a full disk leaves them, or at any byte) are
// refused before the VDB library reads their lengths and offsets, a zip grid
// whose record lies about its size is not inflated, a pipe is never waited
// on, and a density the renderer cannot place or read says why.
//
// This program caps every operator new at 64 MiB (capped_new.cpp) and keeps
// the largest request: a refusal that asked for more than the cap shows the
// file reached code that sizes buffers from its bytes.
#include "capped_new.h"

#include "render_effect/loading/load_frame.h"
#include "render_effect/loading/tile_writers.h"
#include "volume_io/load_limits.h"
#include "volume_io/volume_reader.h"

#include "tests/loading/loader_fixture.h"
#include "tests/loading/vdb_layout.h"
#include "tests/loading/vdb_test_files.h"

#include <openvdb/openvdb.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using vdbtest::put;
using vdbtest::VdbFields;

namespace {

class DamagedFiles : public LoaderFolderTest {
 protected:
  DamagedFiles() : LoaderFolderTest("damaged") {}
  bool load(const std::string& p) {
    resetNvdbState(state_);
    return LoaderFolderTest::load(p);
  }
};

// An exported frame's grids: density, temperature and the metadata grid.
openvdb::GridPtrVec exportedFrame() {
  openvdb::GridPtrVec grids = vdbtest::makeSmokeFrame(24, 0.1);
  grids.resize(2);
  grids.push_back(vdbtest::makeFloatGrid("_nimbra_meta", 1.0, 0, 12, [](int32_t x, int32_t y, int32_t z) {
    return y == 0 && z == 0 ? 1.0f + static_cast<float>(x) : 0.0f;
  }));
  return grids;
}

TEST_F(DamagedFiles, VdbFramesCutShortAreRefusedBeforeTheLibraryReadsThem) {
  vdbtest::writeVdb(path("whole.vdb"), exportedFrame());
  const std::string whole = vdbtest::readBytes(path("whole.vdb"));
  ASSERT_GT(whole.size(), 4096u);
  std::vector<std::string> files;
  // What an export leaves when the disk fills mid-frame: the grid being
  // written when it did has its offsets still unwritten.
  for (uint64_t room : {whole.size() / 3, whole.size() * 2 / 3, whole.size() - 100}) {
    const std::string name = path("full_" + std::to_string(room) + ".vdb");
    {
      vdbtest::FileSizeLimit full(room);
      ASSERT_TRUE(full.ok());
      try {
        vdbtest::writeVdb(name, exportedFrame());
      } catch (const std::exception&) {
      }
    }
    ASSERT_EQ(vdbtest::readBytes(name).size(), room);
    files.push_back(name);
  }
  // A whole frame cut at bytes of every part: header, descriptors, metadata,
  // grid data, the last byte.
  for (size_t cut : {size_t{6}, size_t{30}, size_t{70}, size_t{200}, whole.size() / 4, whole.size() / 2,
                     whole.size() * 3 / 4, whole.size() - 1}) {
    const std::string name = path("cut_" + std::to_string(cut) + ".vdb");
    vdbtest::writeBytes(name, whole.substr(0, cut));
    files.push_back(name);
  }
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    cappednew::reset();
    EXPECT_FALSE(load(f));
    const std::string said(message_);
    EXPECT_EQ(said.rfind("load: read failed (.vdb): ", 0), 0u) << said;
    EXPECT_TRUE(said.find("damaged .vdb file") != std::string::npos || said.find("not a VDB file") != std::string::npos)
        << said;
    VolumeWorldBounds bounds;
    EXPECT_FALSE(readDensityWorldBounds(f.c_str(), &bounds));
    EXPECT_EQ(readNimbraMetaResolution(f.c_str()), 0);
    EXPECT_LE(cappednew::largestRequest(), cappednew::kCap);
  }
  // The whole frame still loads.
  EXPECT_TRUE(load(path("whole.vdb"))) << message_;
  EXPECT_EQ(readNimbraMetaResolution(path("whole.vdb").c_str()), 1);
}


TEST_F(DamagedFiles, TheVdbCheckRefusesEachLieWithItsReason) {
  vdbtest::writeVdb(path("two.vdb"), exportedFrame());
  const std::string good = vdbtest::readBytes(path("two.vdb"));
  const VdbFields f(good);
  ASSERT_EQ(f.grids.size(), 3u);
  const VdbFields::Grid& g1 = f.grids[0];
  const VdbFields::Grid& g2 = f.grids[1];
  const size_t bbox = VdbFields::entrySizeOfType(good, g1, "vec3i");
  ASSERT_NE(bbox, std::string::npos);
  // The delayed-load record: its size, its leaf count, then its masks.
  const size_t delayed = VdbFields::entrySizeOfType(good, g1, "__delayedload");
  ASSERT_NE(delayed, std::string::npos);
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
    std::string reason;
  };
  const Case cases[] = {
      {"magic", [](std::string& b) { b[1] = 'X'; }, "IoError: not a VDB file"},
      {"UUID", [&](std::string& b) { b[f.uuid + 3] = 'z'; }, "file UUID"},
      {"file metadata count", [&](std::string& b) { put<uint32_t>(b, f.fileMetaCount, 0x10000000u); },
       "file metadata of 268435456 entries"},
      {"negative grid count", [&](std::string& b) { put<int32_t>(b, f.gridCount, -1); }, "grid count of -1"},
      {"huge grid count", [&](std::string& b) { put<int32_t>(b, f.gridCount, 1 << 24); }, "grid count of 16777216"},
      {"name length", [&](std::string& b) { put<uint32_t>(b, g1.nameLength, 0x56444220u); },
       "grid 1 of 3 name of 1447313952 bytes"},
      {"type length", [&](std::string& b) { put<uint32_t>(b, g1.typeLength, 5000u); }, "grid 1 of 3 type of 5000 bytes"},
      {"end past the file",
       [&](std::string& b) { put<int64_t>(b, g1.offsets + 16, static_cast<int64_t>(good.size()) + 1); },
       "grid 1 of 3 (\"density\") has offsets"},
      {"offsets never written",
       [&](std::string& b) {
         for (int k = 0; k < 3; ++k) put<int64_t>(b, g2.offsets + 8 * k, 0);
       },
       "grid 2 of 3 (\"temperature\") has offsets 0, 0, 0"},
      {"blocks before the grid", [&](std::string& b) { put<int64_t>(b, g1.offsets + 8, g1.gridPos - 1); },
       "out of order"},
      {"grid before its descriptor's end", [&](std::string& b) { put<int64_t>(b, g2.offsets, g2.gridPos - 8); },
       "grid 2 of 3 (\"temperature\") has offsets"},
      {"grid metadata count", [&](std::string& b) { put<uint32_t>(b, g1.metaCount, 0x01000000u); },
       "grid 1 of 3 metadata of 16777216 entries"},
      {"metadata value past its grid", [&](std::string& b) { put<uint32_t>(b, bbox, 0x7fffffffu); }, "past its end"},
      {"fixed-size metadata of another size", [&](std::string& b) { put<uint32_t>(b, bbox, 4u); }, "of a wrong size"},
      {"delayed-load leaf count", [&](std::string& b) { put<uint32_t>(b, delayed + 4, 0x7fffffffu); },
       "delayed-load metadata of 2147483647 leaves"},
      {"delayed-load record shorter than its masks", [&](std::string& b) { put<uint32_t>(b, delayed, 8u); },
       "delayed-load metadata past its end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bad = good;
    c.damage(bad);
    std::string why;
    EXPECT_FALSE(vdbCheckBytes(reinterpret_cast<const uint8_t*>(bad.data()), bad.size(), &why));
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    // Through the loader, the same reason reaches the user before the library runs.
    vdbtest::writeBytes(path("bad.vdb"), bad);
    cappednew::reset();
    EXPECT_FALSE(load(path("bad.vdb")));
    EXPECT_NE(std::string(message_).find(c.reason), std::string::npos) << message_;
    EXPECT_LE(cappednew::largestRequest(), cappednew::kCap);
  }
}

TEST_F(DamagedFiles, TheVdbCheckPassesWhatTheLibraryWrites) {
  openvdb::GridPtrVec frame = vdbtest::makeSmokeFrame(10, 0.5);
  // Instances (two grids over one tree), half floats, repeated and empty
  // names, file metadata, level sets, points and other value types.
  openvdb::GridBase::Ptr instance = frame[0]->copyGrid();
  instance->setName("density_copy");
  openvdb::FloatGrid::Ptr half = vdbtest::makeVoxelGrid("half", 0.5, 1, 2, 3, 0.25f);
  half->setSaveFloatAsHalf(true);
  openvdb::FloatGrid::Ptr again = vdbtest::makeVoxelGrid("density", 0.5, 4, 5, 6, 1.0f);
  openvdb::FloatGrid::Ptr unnamed = vdbtest::makeVoxelGrid("", 0.5, 0, 0, 0, 1.0f);
  openvdb::Vec3SGrid::Ptr vectors = openvdb::Vec3SGrid::create();
  vectors->setName("vel");
  vectors->tree().setValue(openvdb::Coord(1, 1, 1), openvdb::Vec3s(1, 2, 3));
  openvdb::DoubleGrid::Ptr doubles = openvdb::DoubleGrid::create();
  doubles->tree().setValue(openvdb::Coord(2, 2, 2), 3.0);
  openvdb::FloatGrid::Ptr frustumGrid = vdbtest::makeVoxelGrid("frustum", 1.0, 0, 0, 0, 1.0f);
  frustumGrid->setTransform(openvdb::math::Transform::createFrustumTransform(
      openvdb::BBoxd(openvdb::Vec3d(0), openvdb::Vec3d(10)), 0.5, 2.0, 0.1));
  // Each compression the library writes: its default (Blosc and the active
  // mask), Zip, the active mask alone and none; without compressed leaves the
  // delayed-load record marks its optional sizes block absent.
  constexpr uint32_t kLibraryDefault = ~0u;
  struct Case {
    const char* file;
    openvdb::GridPtrVec grids;
    bool fileMetadata;
    uint32_t compression;
  };
  const Case cases[] = {
      {"frame.vdb", frame, false, kLibraryDefault},
      {"mixed.vdb", {frame[0], instance, half, again, unnamed, vectors, doubles, frustumGrid}, true, kLibraryDefault},
      {"levelset.vdb", {vdbtest::makeLevelSetSphere(4.0f, 1.0f)}, false, kLibraryDefault},
      {"points.vdb", {vdbtest::makePointsGrid({{0, 0, 0}, {1, 1, 1}}, 0.5)}, false, kLibraryDefault},
      {"none.vdb", {}, true, kLibraryDefault},
      {"zip.vdb", frame, false, openvdb::io::COMPRESS_ZIP | openvdb::io::COMPRESS_ACTIVE_MASK},
      {"mask_only.vdb", frame, false, openvdb::io::COMPRESS_ACTIVE_MASK},
      {"uncompressed.vdb", frame, false, openvdb::io::COMPRESS_NONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    openvdb::io::File file(path(c.file));
    if (c.compression != kLibraryDefault) file.setCompression(c.compression);
    openvdb::MetaMap meta;
    if (c.fileMetadata) {
      meta.insertMeta("creator", openvdb::StringMetadata("a test"));
      meta.insertMeta("frame", openvdb::Int32Metadata(12));
      meta.insertMeta("origin", openvdb::Vec3DMetadata(openvdb::Vec3d(1, 2, 3)));
    }
    file.write(c.grids, meta);
    file.close();
    const std::string bytes = vdbtest::readBytes(path(c.file));
    std::string why;
    EXPECT_TRUE(vdbCheckBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &why)) << why;
    EXPECT_TRUE(vdbCheckFile(path(c.file).c_str(), &why)) << why;
  }
}

TEST_F(DamagedFiles, AZipGridIsCheckedByItsHeaderBeforeItIsInflated) {
  constexpr uint64_t kClaimed = uint64_t{256} << 20;
  openvdb::FloatGrid::Ptr density = vdbtest::makeFloatGrid("density", 0.5, 0, 7, [](int x, int, int) {
    return 0.1f * static_cast<float>(x + 1);
  });
  const std::string real = vdbtest::nanoGridBytes(*density);
  auto meta = vdbtest::makeFloatGrid("_nimbra_meta", 1.0, 0, 12, [](int32_t x, int32_t y, int32_t z) {
    return y == 0 && z == 0 ? (x == 0 ? 96.0f : 1.0f) : 0.0f;
  });
  vdbtest::writeNvdb(path("meta.nvdb"), {meta}, false, false);
  const std::string metaSegment = vdbtest::readBytes(path("meta.nvdb"));
  struct Case {
    const char* file;
    std::string bytes;
    std::string reason;
  };
  const Case cases[] = {
      // Zeros (32 MiB of them, short of the claim too): no grid header at all.
      {"zeros.nvdb", vdbtest::zipNvdbSegment("density", kClaimed, std::string(32u << 20, '\0')) + metaSegment,
       "NanoVDB grid 'density' is damaged (grid magic is not NanoVDB0"},
      // A real grid whose record claims far more than its header.
      {"liar.nvdb", vdbtest::zipNvdbSegment("density", kClaimed, real) + metaSegment,
       "NanoVDB grid 'density' is damaged (its header says " + std::to_string(real.size()) + " bytes, its record " +
           std::to_string(kClaimed)},
      // A header that says the record's size over data that ends short.
      {"short.nvdb", vdbtest::zipNvdbSegment("density", real.size() + 4096, [&] {
         std::string b = real;
         const uint64_t size = real.size() + 4096;
         std::memcpy(b.data() + 32, &size, sizeof(size));  // the header's own grid size
         return b;
       }()) + metaSegment,
       "NanoVDB grid 'density' is damaged (its nodes end at byte " + std::to_string(real.size()) +
           ", its header says " + std::to_string(real.size() + 4096)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    vdbtest::writeBytes(path(c.file), c.bytes);
    EXPECT_LT(c.bytes.size(), 2u << 20);
    VolumeGridList grids;
    char error[512] = {0};
    EXPECT_FALSE(readVolumeFile(path(c.file).c_str(), &grids, error, sizeof(error)));
    EXPECT_NE(std::string(error).find(c.reason), std::string::npos) << error;
    // Refused at the cost of its compressed bytes and at most the header's size.
    EXPECT_LE(nanoLastReadBytes(), c.bytes.size() + real.size() + 4096);
    // The metadata grid behind it is read without inflating the grid.
    EXPECT_EQ(readNimbraMetaResolution(path(c.file).c_str()), 96);
    EXPECT_LE(nanoLastReadBytes(), c.bytes.size());
  }
  // The same real grid, its record true, loads.
  vdbtest::writeBytes(path("true.nvdb"), vdbtest::zipNvdbSegment("density", real.size(), real));
  VolumeGridList grids;
  char error[512] = {0};
  ASSERT_TRUE(readVolumeFile(path("true.nvdb").c_str(), &grids, error, sizeof(error))) << error;
  ASSERT_EQ(grids.size(), 1u);
  VolumeSampler s(&grids[0]);
  EXPECT_FLOAT_EQ(s.value(6, 7, 0), 0.7f);
}

// A pipe named like a volume file: without a writer, opening it waits
// forever; with one (here, one that has put zeros in and never closes), a
// reader reads garbage and then waits. It is refused for what it is.
TEST_F(DamagedFiles, APipeIsNotReadAsAVolume) {
  for (const char* name : {"pipe.0001.nvdb", "pipe.0001.vdb"}) {
    SCOPED_TRACE(name);
    const std::string p = path(name);
    ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
    const int writer = ::open(p.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    // Enough for every reader that might open it, so that none waits.
    const std::string zeros(60000, '\0');
    ASSERT_EQ(::write(writer, zeros.data(), zeros.size()), static_cast<ssize_t>(zeros.size()));
    EXPECT_FALSE(load(p));
    EXPECT_NE(std::string(message_).find(p + " is not a regular file"), std::string::npos) << message_;
    VolumeWorldBounds bounds;
    EXPECT_FALSE(readDensityWorldBounds(p.c_str(), &bounds));
    NimbraMetaRanges ranges;
    EXPECT_FALSE(readNimbraMeta(p.c_str(), &ranges));
    ::close(writer);
  }
}

// A density the renderer cannot place (its voxel size along x is not a
// positive number) or does not read (doubles) is refused with the reason.
TEST_F(DamagedFiles, ADensityThatCannotBeDrawnSaysWhy) {
  auto ball = vdbtest::makeFloatGrid("density", 0.1, 0, 7, [](int, int, int) { return 1.0f; });
  struct Case {
    const char* file;
    double voxelSize;
    std::string said;
  };
  const Case cases[] = {
      {"zero.nvdb", 0.0, "has a voxel size of 0 along x"},
      {"negative.nvdb", -0.1, "has a voxel size of -0.1 along x"},
      {"nan.nvdb", std::nan(""), "has a voxel size of nan along x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    vdbtest::writeNvdbWithVoxelSize(path(c.file), *ball, c.voxelSize);
    EXPECT_FALSE(load(path(c.file)));
    EXPECT_NE(std::string(message_).find(c.said), std::string::npos) << message_;
  }
  vdbtest::writeNvdbWithVoxelSize(path("good.nvdb"), *ball, 0.1);
  EXPECT_TRUE(load(path("good.nvdb"))) << message_;

  openvdb::DoubleGrid::Ptr dbl = openvdb::DoubleGrid::create(0.0);
  dbl->setName("density");
  dbl->tree().setValue(openvdb::Coord(1, 2, 3), 1.0);
  vdbtest::writeVdb(path("double_density.vdb"), {dbl});
  vdbtest::writeDoubleNvdb(path("double_density.nvdb"), *dbl);
  for (const char* f : {"double_density.vdb", "double_density.nvdb"}) {
    EXPECT_FALSE(load(path(f)));
    EXPECT_EQ(std::string(message_), "load: no density grid in " + path(f) +
                                         ": the grid \"density\" holds doubles, which are not read (store it as float "
                                         "or half)");
  }
}

// Host staging that runs out of memory part way gives back what it had
// already taken, including the arrays of an earlier load into the same
// context. Under this program's cap, 500 tiles of halves fit (39 MB a field)
// but their reduction accumulators (79 MB) do not.
TEST(HostStaging, AnAllocationThatRunsOutKeepsNothing) {
  LoadContext ctx;
  ctx.reduction = 2;
  ctx.present[kFieldDensity] = ctx.present[kFieldVelocityZ] = true;
  ASSERT_TRUE(allocateStaging(&ctx, 4));
  EXPECT_EQ(ctx.staging[kFieldVelocityZ].size(), 4u * kNvdbTileValues);
  EXPECT_EQ(ctx.sampleCounts.size(), 4u * kNvdbTileValues);
  ASSERT_LE(500u * kNvdbTileValues * 2, cappednew::kCap);
  ASSERT_GT(500u * kNvdbTileValues * 4, cappednew::kCap);
  EXPECT_FALSE(allocateStaging(&ctx, 500));
  for (int f = 0; f < kLoadFieldCount; ++f) {
    EXPECT_EQ(ctx.staging[f].capacity(), 0u) << f;
    EXPECT_EQ(ctx.accumulators[f].capacity(), 0u) << f;
  }
  EXPECT_EQ(ctx.sampleCounts.capacity(), 0u);
}

}  // namespace
