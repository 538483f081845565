// Up-res on import finds and fills its output tiles from the source's active
// voxels: the loads below are pinned to the digests of what the loader staged
// when it still scanned a dense occupancy of the whole box (tile order,
// bounds and every staged half of every field), and two small balls far
// apart refine under a hard cap on single allocations, where a box-sized
// occupancy could never be had.
#include "nmb_cuda.h"

#include "render_effect/loading/load_frame.h"
#include "render_effect/loading/tile_writers.h"

#include "core/tile_grid.h"

#include "tests/loading/capped_new.h"
#include "tests/loading/loader_fixture.h"
#include "tests/loading/vdb_test_files.h"

#include <openvdb/openvdb.h>

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace {

using vdbtest::makeFloatGrid;

class UpresSparse : public LoaderFolderTest {
 protected:
  UpresSparse() : LoaderFolderTest("upres_sparse") {}

  // FNV-1a over what the load left in the state: counts, bounds, flags, the
  // slot keys in slot order and the staged halves of every present field.
  uint64_t digest() const {
    uint64_t h = 0xcbf29ce484222325ull;
    auto mix = [&h](const void* p, size_t n) {
      const auto* b = static_cast<const unsigned char*>(p);
      for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 0x100000001b3ull;
    };
    const NvdbState& s = *state_;
    const int32_t words[] = {s.tileCount,     s.boundsMin[0], s.boundsMin[1],  s.boundsMin[2],     s.boundsMax[0],
                             s.boundsMax[1],  s.boundsMax[2], s.longestExtent, s.hasTemperature,   s.hasFlame,
                             s.hasColour,     s.hasVelocity,  s.upresLoaded};
    mix(words, sizeof words);
    std::vector<uint64_t> keys(static_cast<size_t>(s.tileCount));
    cudaMemcpy(keys.data(), s.slotToKey.data, keys.size() * 8, cudaMemcpyDeviceToHost);
    mix(keys.data(), keys.size() * 8);
    const DeviceArray* pools[kLoadFieldCount] = {&s.density, &s.temperature, &s.flame,     &s.colourX,  &s.colourY,
                                                 &s.colourZ, &s.velocityX,   &s.velocityY, &s.velocityZ};
    const bool present[kLoadFieldCount] = {true,        s.hasTemperature, s.hasFlame,      s.hasColour,    s.hasColour,
                                           s.hasColour, s.hasVelocity,    s.hasVelocity,   s.hasVelocity};
    std::vector<uint16_t> halves(static_cast<size_t>(s.tileCount) * kNvdbTileValues);
    for (int f = 0; f < kLoadFieldCount; ++f) {
      if (!present[f]) continue;
      cudaMemcpy(halves.data(), pools[f]->data, halves.size() * 2, cudaMemcpyDeviceToHost);
      mix(halves.data(), halves.size() * 2);
    }
    return h;
  }
};

// Voxels scattered over several tiles in every octant, so the discovery order
// of the tiles (their first occupied output voxel in a z, y, x scan) shows.
openvdb::FloatGrid::Ptr scatteredDensity() {
  auto g = openvdb::FloatGrid::create(0.0f);
  g->setName("density");
  const int32_t points[][3] = {{-37, 5, 70}, {41, -66, 3}, {2, 29, -45}, {-70, -21, -9}, {17, 60, 33}, {-5, -3, 1}};
  float v = 0.75f;
  for (const auto& p : points) {
    g->tree().setValue(openvdb::Coord(p[0], p[1], p[2]), v);
    v += 0.625f;
  }
  return g;
}

struct Case {
  const char* name;
  int32_t upres;
  bool velocity;
  uint64_t digest;
  int32_t tiles;
};

TEST_F(UpresSparse, StagesWhatTheDenseScanStaged) {
  // A smoke frame of every field, off the origin differently on each axis.
  auto frame = vdbtest::makeSmokeFrame(14, 0.5);
  for (auto& base : frame) {
    auto g = openvdb::gridPtrCast<openvdb::FloatGrid>(base);
    openvdb::FloatGrid::Ptr moved = openvdb::FloatGrid::create(g->background());
    moved->setName(g->getName());
    moved->setTransform(g->transform().copy());
    for (auto it = g->cbeginValueOn(); it; ++it) {
      const openvdb::Coord c = it.getCoord() + openvdb::Coord(-19, 7, 30);
      moved->tree().setValue(c, *it);
    }
    base = moved;
  }
  vdbtest::writeVdb(path("smoke.vdb"), frame);
  vdbtest::writeNvdb(path("smoke_fp16.nvdb"), frame, true, false);

  // Temperature and flame outside the density (aligned) widen the occupancy;
  // a flame below the threshold and a temperature on another grid do not.
  auto density = makeFloatGrid("density", 0.25, 3, 9, [](int32_t x, int32_t y, int32_t z) {
    return (x + 2 * y + 3 * z) % 5 == 0 ? 0.0f : 0.1f * float(x) + 0.03f * float(y) - 0.02f * float(z) + 0.5f;
  });
  auto temperature = makeFloatGrid("temperature", 0.25, -6, 20, [](int32_t x, int32_t y, int32_t z) {
    return x == 18 && y == -4 && z == 11 ? 900.0f : (x == 4 && y == 5 ? 350.0f + float(z) : 0.0f);
  });
  auto flame = makeFloatGrid("flame", 0.25, -12, 30, [](int32_t x, int32_t y, int32_t z) {
    if (x == -11 && y == 27 && z == 2) return 0.8f;
    if (x == 29 && y == 29 && z == 29) return 0.00005f;  // below the threshold: not occupied
    return 0.0f;
  });
  vdbtest::writeVdb(path("extras.vdb"), {density, temperature, flame});

  // A fog box stored as tiles of the internal nodes, three different sides.
  auto fog = openvdb::FloatGrid::create(0.0f);
  fog->setName("density");
  fog->tree().fill(openvdb::CoordBBox(openvdb::Coord(-24, 8, -16), openvdb::Coord(39, 31, 7)), 0.875f, true);
  vdbtest::writeVdb(path("tiles.vdb"), {fog});

  vdbtest::writeVdb(path("scattered.vdb"), {scatteredDensity()});
  vdbtest::writeVdb(path("one.vdb"), {vdbtest::makeVoxelGrid("density", 1.0, 0, 0, 0, 1.0f)});

  // Digests of the dense scan of the box, captured before it was replaced.
  const Case cases[] = {
      {"one.vdb", 2, false, 0x8286e9058e22ef88ull, 8},
      {"scattered.vdb", 2, false, 0xbf9d1bbb01cfa2c6ull, 11},
      {"scattered.vdb", 3, false, 0xb05e4171599972e9ull, 15},
      {"scattered.vdb", 4, false, 0x98425670d0f739f1ull, 15},
      {"smoke.vdb", 2, true, 0xdae23a6792b1e64full, 8},
      {"smoke.vdb", 3, true, 0x1b38f63bac07bb3aull, 18},
      {"smoke_fp16.nvdb", 2, false, 0xeb4970dea697d17full, 8},
      {"extras.vdb", 2, false, 0x63c327728002fae4ull, 5},
      {"extras.vdb", 3, false, 0xa34ac94795cf8e3cull, 14},
      {"tiles.vdb", 2, false, 0x8530056aaa4e6e89ull, 45},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " x" + std::to_string(c.upres));
    ASSERT_TRUE(load(path(c.name), c.upres, 1, c.velocity)) << message_;
    const uint64_t d = digest();
    EXPECT_EQ(state_->tileCount, c.tiles);
    EXPECT_EQ(d, c.digest);
  }
}

// A small fog ball of radius 4 about c, its value falling off from the
// centre differently for each ball.
void addBall(openvdb::FloatGrid& g, const int32_t c[3], float peak) {
  for (int32_t z = -4; z <= 4; ++z)
    for (int32_t y = -4; y <= 4; ++y)
      for (int32_t x = -4; x <= 4; ++x) {
        const float r = std::sqrt(float(x * x + y * y + z * z));
        if (r <= 4.0f) g.tree().setValue(openvdb::Coord(c[0] + x, c[1] + y, c[2] + z), peak * (1.25f - r / 4.0f));
      }
}

openvdb::FloatGrid::Ptr balls(const std::vector<const int32_t*>& centres, const std::vector<float>& peaks) {
  auto g = openvdb::FloatGrid::create(0.0f);
  g->setName("density");
  g->setTransform(openvdb::math::Transform::createLinearTransform(0.125));
  for (size_t i = 0; i < centres.size(); ++i) addBall(*g, centres[i], peaks[i]);
  return g;
}

// Two balls 1,600 voxels apart on x (and apart on y and z too): a dense
// occupancy of their box would be gigabytes, so the load succeeds under the
// cap on single allocations only when it costs by the voxels. Each ball is
// staged exactly as when it is loaded alone.
TEST_F(UpresSparse, TwoSmallBallsFarApartRefineByTheirVoxels) {
  const int32_t a[3] = {-803, 11, -250}, b[3] = {797, 1290, 905};
  vdbtest::writeVdb(path("apart.vdb"), {balls({a, b}, {1.5f, 0.625f})});
  vdbtest::writeVdb(path("a.vdb"), {balls({a}, {1.5f})});
  vdbtest::writeVdb(path("b.vdb"), {balls({b}, {0.625f})});
  auto tiles = [&](std::map<uint64_t, std::vector<uint16_t>>* out) {
    std::vector<uint64_t> keys(static_cast<size_t>(state_->tileCount));
    cudaMemcpy(keys.data(), state_->slotToKey.data, keys.size() * 8, cudaMemcpyDeviceToHost);
    std::vector<uint16_t> halves(keys.size() * kNvdbTileValues);
    cudaMemcpy(halves.data(), state_->density.data, halves.size() * 2, cudaMemcpyDeviceToHost);
    for (size_t i = 0; i < keys.size(); ++i)
      (*out)[keys[i]].assign(halves.begin() + static_cast<int64_t>(i * kNvdbTileValues),
                             halves.begin() + static_cast<int64_t>((i + 1) * kNvdbTileValues));
  };
  std::map<uint64_t, std::vector<uint16_t>> alone;
  for (const char* name : {"a.vdb", "b.vdb"}) {
    ASSERT_TRUE(load(path(name), 2)) << message_;
    tiles(&alone);
  }
  cappednew::reset();
  ASSERT_TRUE(load(path("apart.vdb"), 2)) << message_;
  EXPECT_LT(cappednew::largestRequest(), std::size_t(16) << 20);
  EXPECT_EQ(state_->boundsMin[0], (a[0] - 4 - 2) * 2);
  EXPECT_EQ(state_->boundsMax[2], (b[2] + 4 + 3) * 2 - 1);
  std::map<uint64_t, std::vector<uint16_t>> together;
  tiles(&together);
  ASSERT_EQ(together.size(), alone.size());
  for (const auto& [key, halves] : alone) {
    const auto it = together.find(key);
    ASSERT_NE(it, together.end()) << tileKeyX(key) << "," << tileKeyY(key) << "," << tileKeyZ(key);
    // The aprons face only tiles of the same ball, so whole blocks match.
    EXPECT_TRUE(it->second == halves) << tileKeyX(key) << "," << tileKeyY(key) << "," << tileKeyZ(key);
  }
}

}  // namespace
