// Values a half-float tile cannot hold, in library-written files of every
// codec: NaN is staged as 0, an infinity or a finite value beyond 65,504 as
// +/-65,504 (never half infinity), before the up-res filter and the reduction
// average see them, and the load warns with the grid's name and the count.
// The reference is the twin file in which those values were already written
// as the load is to stage them: the two load to the same halves, and the twin
// loads without a warning.
#include "nmb_cuda.h"

#include "render_effect/loading/load_frame.h"
#include "render_effect/loading/tile_writers.h"
#include "volume_io/half_float.h"

#include "core/tile_grid.h"

#include "tests/loading/loader_fixture.h"
#include "tests/loading/vdb_test_files.h"

#include "nmb_os/debug_output.h"

#include <openvdb/openvdb.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct Planted {
  const char* grid;
  int32_t x, y, z;
  float value;   // as written in the damaged file
  float staged;  // as the twin holds it
};

// A NaN, both infinities and finite values beyond the half range in three
// grids; the colour's NaN is in one component only.
const Planted kPlanted[] = {
    {"density", 3, 4, 5, kNaN, 0.0f},          {"density", 7, 1, 2, kInf, 65504.0f},
    {"density", 1, 6, 3, -kInf, -65504.0f},    {"temperature", 2, 2, 2, 70000.0f, 65504.0f},
    {"temperature", 8, 7, 6, -1.0e6f, -65504.0f}, {"temperature", 5, 5, 5, 65519.0f, 65504.0f},
    {"Cd.y", 4, 4, 4, kNaN, 0.0f},
};

float plain(const std::string& grid, int32_t x, int32_t y, int32_t z) {
  if (grid == "density") return 0.25f + 0.01f * float(x) + 0.02f * float(y) + 0.03f * float(z);
  if (grid == "temperature") return 300.0f + 7.0f * float(x) - 3.0f * float(y) + 2.0f * float(z);
  return 0.1f * float(x + 2 * y + 3 * z) + (grid == "Cd.x" ? 0.0f : grid == "Cd.y" ? 0.5f : 1.0f);
}

// Every voxel of [0, 9] x [0, 8] x [0, 7] active in every grid, the planted
// values as the file is to hold them (damaged) or as they are to be staged.
openvdb::GridPtrVec frameGrids(bool damaged) {
  openvdb::GridPtrVec grids;
  for (const char* name : {"density", "temperature", "Cd.x", "Cd.y", "Cd.z"}) {
    auto g = openvdb::FloatGrid::create(0.0f);
    g->setName(name);
    g->setTransform(openvdb::math::Transform::createLinearTransform(0.5));
    for (int32_t z = 0; z <= 7; ++z)
      for (int32_t y = 0; y <= 8; ++y)
        for (int32_t x = 0; x <= 9; ++x) g->tree().setValueOn(openvdb::Coord(x, y, z), plain(name, x, y, z));
    for (const Planted& p : kPlanted)
      if (p.grid == std::string(name)) g->tree().setValueOn(openvdb::Coord(p.x, p.y, p.z), damaged ? p.value : p.staged);
    grids.push_back(g);
  }
  return grids;
}

void writeVdbWith(const std::string& path, const openvdb::GridPtrVec& grids, uint32_t compression) {
  openvdb::io::File file(path);
  file.setCompression(compression);
  file.write(grids);
  file.close();
}

struct Codec {
  const char* name;
  bool nano;
  uint32_t compression;  // .vdb
  bool blosc;            // .nvdb
};

class StagedValues : public LoaderFolderTest {
 protected:
  StagedValues() : LoaderFolderTest("staged_values") {}

  void write(const Codec& c, const std::string& file, bool damaged) {
    if (c.nano) {
      vdbtest::writeNvdb(path(file), frameGrids(damaged), false, c.blosc);
    } else {
      writeVdbWith(path(file), frameGrids(damaged), c.compression);
    }
  }
  // The staged halves of every present field, by tile key.
  std::map<uint64_t, std::vector<uint16_t>> staged() const {
    std::map<uint64_t, std::vector<uint16_t>> out;
    const NvdbState& s = *state_;
    std::vector<uint64_t> keys(static_cast<size_t>(s.tileCount));
    cudaMemcpy(keys.data(), s.slotToKey.data, keys.size() * 8, cudaMemcpyDeviceToHost);
    const DeviceArray* pools[] = {&s.density, &s.temperature, &s.colourX, &s.colourY, &s.colourZ};
    for (const DeviceArray* pool : pools) {
      std::vector<uint16_t> halves(keys.size() * kNvdbTileValues);
      cudaMemcpy(halves.data(), pool->data, halves.size() * 2, cudaMemcpyDeviceToHost);
      for (size_t i = 0; i < keys.size(); ++i)
        out[keys[i]].insert(out[keys[i]].end(), halves.begin() + static_cast<int64_t>(i * kNvdbTileValues),
                            halves.begin() + static_cast<int64_t>((i + 1) * kNvdbTileValues));
    }
    return out;
  }
  // Warnings of the last load that name the file.
  std::vector<std::string> warnings(const std::string& file) const {
    std::vector<std::string> out;
    for (const std::string& line : nmbos::debugOutput())
      if (line.find(path(file)) != std::string::npos && line.find("replaced values") != std::string::npos)
        out.push_back(line);
    return out;
  }
};

bool holdsUnstageable(const std::map<uint64_t, std::vector<uint16_t>>& tiles) {
  for (const auto& kv : tiles)
    for (uint16_t h : kv.second)
      if ((h & 0x7C00u) == 0x7C00u) return true;  // half infinity or NaN
  return false;
}

TEST_F(StagedValues, NaNAndInfinityAreReplacedAndNamedForEveryCodec) {
  const Codec codecs[] = {
      {"raw.vdb", false, openvdb::io::COMPRESS_NONE, false},
      {"blosc.vdb", false, openvdb::io::COMPRESS_BLOSC | openvdb::io::COMPRESS_ACTIVE_MASK, false},
      {"zip.vdb", false, openvdb::io::COMPRESS_ZIP, false},
      {"raw.nvdb", true, 0, false},
      {"blosc.nvdb", true, 0, true},
  };
  for (const Codec& c : codecs) {
    SCOPED_TRACE(c.name);
    const std::string damaged = std::string("damaged_") + c.name, twin = std::string("twin_") + c.name;
    write(c, damaged, true);
    write(c, twin, false);
    nmbos::clearDebugOutput();
    ASSERT_TRUE(load(path(twin))) << message_;
    const auto want = staged();
    EXPECT_TRUE(warnings(twin).empty()) << warnings(twin).front();
    ASSERT_TRUE(load(path(damaged))) << message_;
    const auto got = staged();
    EXPECT_FALSE(holdsUnstageable(got));
    EXPECT_TRUE(got == want) << "the damaged file stages other halves than its twin";
    // The density at the planted voxels, as staged.
    const uint64_t key = makeTileKey(0, 0, 0);
    ASSERT_EQ(got.count(key), 1u);
    EXPECT_EQ(halfBitsToFloat(got.at(key)[static_cast<size_t>(nvdbTileIndex(0, 7, 1, 2))]), 65504.0f);
    EXPECT_EQ(halfBitsToFloat(got.at(key)[static_cast<size_t>(nvdbTileIndex(0, 1, 6, 3))]), -65504.0f);
    EXPECT_EQ(got.at(key)[static_cast<size_t>(nvdbTileIndex(0, 3, 4, 5))], 0u);  // +0, not NaN
    // One warning per grid, with its name and its counts of the voxels replaced.
    const std::vector<std::string> w = warnings(damaged);
    ASSERT_EQ(w.size(), 3u);
    const std::string all = w[0] + w[1] + w[2];
    EXPECT_NE(all.find("grid \"density\" in " + path(damaged) +
                       ": 1 voxel held NaN (rendered as 0) and 2 held an infinity or a value beyond +/-65504, "
                       "the largest the renderer holds (rendered as +/-65504)"),
              std::string::npos)
        << all;
    EXPECT_NE(all.find("grid \"temperature\" in " + path(damaged) +
                       ": 3 voxels held an infinity or a value beyond +/-65504"),
              std::string::npos)
        << all;
    EXPECT_NE(all.find("grid \"Cd.y\" in " + path(damaged) + ": 1 voxel held NaN (rendered as 0)"),
              std::string::npos)
        << all;
  }
}

// Under up-res the filter reads the replaced values, so one NaN does not
// blank the 4^3 output voxels around it; under reduction the average does.
TEST_F(StagedValues, UpresAndReductionFilterTheReplacedValues) {
  const Codec raw = {"raw.vdb", false, openvdb::io::COMPRESS_NONE, false};
  write(raw, "damaged.vdb", true);
  write(raw, "twin.vdb", false);
  struct Factors {
    int32_t upres, reduction;
  };
  for (const Factors f : {Factors{2, 1}, Factors{3, 1}, Factors{1, 2}}) {
    SCOPED_TRACE(std::to_string(f.upres) + " " + std::to_string(f.reduction));
    nmbos::clearDebugOutput();
    ASSERT_TRUE(load(path("twin.vdb"), f.upres, f.reduction)) << message_;
    const auto want = staged();
    EXPECT_TRUE(warnings("twin.vdb").empty());
    ASSERT_TRUE(load(path("damaged.vdb"), f.upres, f.reduction)) << message_;
    const auto got = staged();
    EXPECT_FALSE(holdsUnstageable(got));
    EXPECT_TRUE(got == want) << "the damaged file stages other halves than its twin";
    const std::vector<std::string> w = warnings("damaged.vdb");
    ASSERT_EQ(w.size(), 3u);
    EXPECT_NE((w[0] + w[1] + w[2]).find("grid \"density\""), std::string::npos);
  }
}

}  // namespace
