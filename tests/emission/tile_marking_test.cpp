// Tile marking of the emitters: a sphere claims exactly the tiles its radius
// reaches, a known tile keeps its slot but is flagged, a pool at its
// allocation floor claims nothing and counts every refusal, and a layer plane
// claims through its coverage image at either of its two poses, a tilted
// plane through the window of each tile's corners.
#include "nmb_cuda.h"

#include "emission_fixture.h"

#include "core/tile_box.h"
#include "core/tile_grid.h"
#include "sources/emitter_marking.h"
#include "sources/services.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <tuple>

namespace emission_test {
namespace {

using TileSet = std::set<std::tuple<int32_t, int32_t, int32_t>>;

class TileMarkingTest : public EmissionTest {
 protected:
  // Tiles of the range that the hash holds with a slot.
  TileSet claimedIn(const TileBox& box) {
    TileSet out;
    for (int32_t z = box.first[2]; z < box.first[2] + box.count[2]; ++z)
      for (int32_t y = box.first[1]; y < box.first[1] + box.count[1]; ++y)
        for (int32_t x = box.first[0]; x < box.first[0] + box.count[0]; ++x)
          if (lookup({x, y, z}) >= 0) out.insert({x, y, z});
    return out;
  }
  int32_t seedFlag(const Coord& c) {
    const int32_t slot = lookup(c);
    if (slot < 0) return -1;
    int32_t flag = 0;
    EXPECT_EQ(cudaMemcpy(&flag, sim_->slotMarks.as<int32_t>() + slot, 4, cudaMemcpyDeviceToHost), cudaSuccess);
    return flag;
  }
  int32_t shortfall() {
    int32_t n = 0;
    EXPECT_EQ(cudaMemcpy(&n, sim_->claimOverflow.data, 4, cudaMemcpyDeviceToHost), cudaSuccess);
    return n;
  }
  void markSphere(const float c[3], float r) {
    float lo[3], hi[3];
    for (int a = 0; a < 3; ++a) {
      lo[a] = c[a] - r;
      hi[a] = c[a] + r;
    }
    launchMarkEmitterTiles(sim_, tileBoxOfVoxels(lo, hi), c, r);
    syncCudaStream(&sim_->stream);
    ASSERT_TRUE(checkCudaError(nullptr));
  }
};

TEST_F(TileMarkingTest, SphereClaimsExactlyTheTilesItReaches) {
  const float c[3] = {100.0f, 70.0f, 45.0f};
  const float r = 30.0f;
  markSphere(c, r);
  const TileBox wide{{0, -1, -2}, {6, 6, 6}};
  TileSet expected;
  for (int32_t z = -2; z < 4; ++z)
    for (int32_t y = -1; y < 5; ++y)
      for (int32_t x = 0; x < 6; ++x) {
        double d2 = 0.0;
        const int32_t t[3] = {x, y, z};
        for (int a = 0; a < 3; ++a) {
          const double p = std::clamp<double>(c[a], 32.0 * t[a], 32.0 * t[a] + 32.0);
          d2 += (p - c[a]) * (p - c[a]);
        }
        if (d2 <= double(r) * r) expected.insert({x, y, z});
      }
  const TileSet got = claimedIn(wide);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(activeCount(), static_cast<int32_t>(expected.size()));
  for (const auto& [x, y, z] : expected) EXPECT_EQ(seedFlag({x, y, z}), 1);
  EXPECT_EQ(shortfall(), 0);
}

// A range whose tile counts differ per axis: exactly the tiles of the range
// within the radius are claimed, none beyond it on any side.
TEST_F(TileMarkingTest, UnevenRangeClaimsItsOwnTilesOnly) {
  struct Case {
    TileBox box;
    float centre[3];
    float radius;
  };
  const Case cases[] = {
      {{{1, 2, 0}, {4, 2, 3}}, {70.0f, 90.0f, 60.0f}, 1e6f},
      {{{0, 1, 1}, {2, 4, 3}}, {40.0f, 100.0f, 70.0f}, 1e6f},
      {{{1, 0, 2}, {3, 1, 2}}, {60.0f, 20.0f, 90.0f}, 1e6f},
      {{{0, 0, 0}, {5, 3, 2}}, {20.0f, 30.0f, 10.0f}, 75.0f},
  };
  for (const Case& c : cases) {
    if (sim_) destroySimSolver(sim_);
    sim_ = nullptr;
    createSolver(256);
    launchMarkEmitterTiles(sim_, c.box, c.centre, c.radius);
    syncCudaStream(&sim_->stream);
    ASSERT_TRUE(checkCudaError(nullptr));
    TileSet expected;
    for (int32_t z = c.box.first[2]; z < c.box.first[2] + c.box.count[2]; ++z)
      for (int32_t y = c.box.first[1]; y < c.box.first[1] + c.box.count[1]; ++y)
        for (int32_t x = c.box.first[0]; x < c.box.first[0] + c.box.count[0]; ++x) {
          double d2 = 0.0;
          const int32_t t[3] = {x, y, z};
          for (int a = 0; a < 3; ++a) {
            const double p = std::clamp<double>(c.centre[a], 32.0 * t[a], 32.0 * t[a] + 32.0);
            d2 += (p - c.centre[a]) * (p - c.centre[a]);
          }
          if (d2 <= double(c.radius) * c.radius) expected.insert({x, y, z});
        }
    const TileBox wide{{-1, -1, -1}, {8, 8, 8}};
    EXPECT_EQ(claimedIn(wide), expected) << c.box.count[0] << "x" << c.box.count[1] << "x" << c.box.count[2];
    EXPECT_EQ(activeCount(), static_cast<int32_t>(expected.size()));
  }
}

TEST_F(TileMarkingTest, CornerTouchClaimsAndOneVoxelFartherDoesNot) {
  // Nearest point of tile (1, 1, 1) to the centre is its corner (32, 32, 32):
  // at distance 7 (2, 3, 6) with radius 7 it is claimed, at sqrt(53) it is not.
  const float touching[3] = {30.0f, 29.0f, 26.0f};
  markSphere(touching, 7.0f);
  EXPECT_GE(lookup({1, 1, 1}), 0);
  EXPECT_GE(lookup({0, 0, 0}), 0);

  destroySimSolver(sim_);
  sim_ = nullptr;
  createSolver(256);
  const float farther[3] = {30.0f, 29.0f, 25.0f};
  markSphere(farther, 7.0f);
  EXPECT_LT(lookup({1, 1, 1}), 0);
  EXPECT_GE(lookup({0, 0, 0}), 0);
}

TEST_F(TileMarkingTest, KnownTileKeepsItsSlotAndIsFlagged) {
  const std::vector<int32_t> slots = prepareTiles({{3, 3, 3}});
  zeroDeviceArray32(&sim_->slotMarks, &sim_->stream);
  const float c[3] = {112.0f, 112.0f, 112.0f};
  markSphere(c, 4.0f);
  EXPECT_EQ(lookup({3, 3, 3}), slots[0]);
  EXPECT_EQ(activeCount(), 1);
  EXPECT_EQ(seedFlag({3, 3, 3}), 1);
}

TEST_F(TileMarkingTest, PoolAtTheFloorClaimsNothingAndCountsEveryRefusal) {
  int32_t freeBefore = 0;
  ASSERT_EQ(cudaMemcpy(&freeBefore, sim_->freeCount.data, 4, cudaMemcpyDeviceToHost), cudaSuccess);
  ASSERT_TRUE(uploadAllocFloor(freeBefore));
  const float c[3] = {64.0f, 64.0f, 64.0f};
  markSphere(c, 20.0f);  // reaches 8 tiles
  int32_t freeAfter = 0;
  ASSERT_EQ(cudaMemcpy(&freeAfter, sim_->freeCount.data, 4, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(freeAfter, freeBefore);
  EXPECT_EQ(activeCount(), 0);
  EXPECT_EQ(shortfall(), 8);
}

TEST_F(TileMarkingTest, RangesThatMarkNothing) {
  const float c[3] = {0.0f, 0.0f, 0.0f};
  launchMarkEmitterTiles(sim_, TileBox{{0, 0, 0}, {0, 4, 4}}, c, 1e6f);
  launchMarkEmitterTiles(sim_, TileBox{{0, 0, 0}, {128, 128, 128}}, c, 1e6f);  // above 1,048,576 tiles
  BoxMarkRequest r{};
  r.box = TileBox{{0, 0, 0}, {-1, 2, 2}};
  launchMarkBoxTiles(sim_, r);
  syncCudaStream(&sim_->stream);
  EXPECT_EQ(activeCount(), 0);
  EXPECT_EQ(shortfall(), 0);
}

// A layer of 64 x 32 voxels in the plane z = 40 (normal +z), centred at (70, 42, 40).
EmitterSlabPose layerPose(float z, float rightLength) {
  EmitterSlabPose p{};
  p.origin[0] = 70.0f;
  p.origin[1] = 42.0f;
  p.origin[2] = z;
  p.right[0] = rightLength;
  p.up[1] = 16.0f;
  p.normal[2] = 1.0f;
  return p;
}

class LayerMarkingTest : public TileMarkingTest {
 protected:
  void markLayer(const EmitterSlabPose& current, const EmitterSlabPose& previous, const std::vector<float>& coverage) {
    DeviceArray cov;
    ASSERT_TRUE(allocDeviceArray32(&cov, kCoverageCells * kCoverageCells));
    ASSERT_EQ(cudaMemcpy(cov.data, coverage.data(), coverage.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
    BoxMarkRequest r{};
    r.box = TileBox{{0, 0, 0}, {5, 5, 5}};
    r.current = current;
    r.previous = previous;
    r.coverage = cov.as<float>();
    r.reach = 2.5f;
    launchMarkBoxTiles(sim_, r);
    syncCudaStream(&sim_->stream);
    ASSERT_TRUE(checkCudaError(nullptr));
    freeDeviceArray(&cov);
  }
};

TEST_F(LayerMarkingTest, CoveredPlaneClaimsTheTilesItCrosses) {
  std::vector<float> coverage(kCoverageCells * kCoverageCells, 1.0f);
  markLayer(layerPose(40.0f, 32.0f), layerPose(40.0f, 32.0f), coverage);
  // x 38..102 and y 26..58 at z = 40 (tile z 1), with the coverage margin of 1.5 cells.
  TileSet expected;
  for (int32_t y : {0, 1})
    for (int32_t x : {1, 2, 3}) expected.insert({x, y, 1});
  const TileSet got = claimedIn(TileBox{{0, 0, 0}, {5, 5, 5}});
  for (const auto& t : expected) EXPECT_TRUE(got.count(t)) << std::get<0>(t) << "," << std::get<1>(t);
  // Nothing beyond the margin: y within 25.25 .. 58.75, x within 36.5 .. 103.5.
  for (const auto& [x, y, z] : got) {
    EXPECT_EQ(z, 1);
    EXPECT_TRUE(y == 0 || y == 1) << x << "," << y;
    EXPECT_TRUE(x >= 1 && x <= 3) << x << "," << y;
  }
}

TEST_F(LayerMarkingTest, EmptyCoverageAndADegeneratePoseClaimNothing) {
  std::vector<float> faint(kCoverageCells * kCoverageCells, 0.001f);
  markLayer(layerPose(40.0f, 32.0f), layerPose(40.0f, 32.0f), faint);
  EXPECT_EQ(activeCount(), 0);
  std::vector<float> full(kCoverageCells * kCoverageCells, 1.0f);
  markLayer(layerPose(40.0f, 0.0f), layerPose(40.0f, 0.0f), full);
  EXPECT_EQ(activeCount(), 0);
}

TEST_F(LayerMarkingTest, PreviousPoseAloneStillClaims) {
  std::vector<float> coverage(kCoverageCells * kCoverageCells, 1.0f);
  markLayer(layerPose(140.0f, 32.0f), layerPose(40.0f, 32.0f), coverage);
  const TileSet got = claimedIn(TileBox{{0, 0, 0}, {5, 5, 5}});
  EXPECT_TRUE(got.count({1, 1, 1}));  // only the previous pose crosses z = 40
  EXPECT_TRUE(got.count({1, 1, 4}));  // the current one crosses z = 140
  EXPECT_FALSE(got.count({1, 1, 2}));
}

TEST_F(LayerMarkingTest, OnlyCoveredCellsClaim) {
  // Coverage only in the image's left quarter (u < 0.25): x from 38 to 54.
  std::vector<float> coverage(kCoverageCells * kCoverageCells, 0.0f);
  for (int j = 0; j < kCoverageCells; ++j)
    for (int i = 0; i < 16; ++i) coverage[j * kCoverageCells + i] = 0.5f;
  markLayer(layerPose(40.0f, 32.0f), layerPose(40.0f, 32.0f), coverage);
  const TileSet got = claimedIn(TileBox{{0, 0, 0}, {5, 5, 5}});
  EXPECT_TRUE(got.count({1, 1, 1}));
  EXPECT_FALSE(got.count({2, 1, 1}));
}

TEST_F(LayerMarkingTest, OnlyCoveredRowsClaim) {
  // Coverage only in the image's top quarter (v > 0.75): y from 50 to 58,
  // never the tiles below y = 32.
  std::vector<float> coverage(kCoverageCells * kCoverageCells, 0.0f);
  for (int j = 48; j < kCoverageCells; ++j)
    for (int i = 0; i < kCoverageCells; ++i) coverage[j * kCoverageCells + i] = 0.5f;
  markLayer(layerPose(40.0f, 32.0f), layerPose(40.0f, 32.0f), coverage);
  const TileSet got = claimedIn(TileBox{{0, 0, 0}, {5, 5, 5}});
  EXPECT_TRUE(got.count({1, 1, 1}));
  for (const auto& [x, y, z] : got) EXPECT_EQ(y, 1) << x << "," << y << "," << z;
}

// A tilted plane (right, up and normal on no axis, the origin off the tile
// grid) reaches a tile when its slab of half width `band` crosses the tile's
// box and the box's window on the coverage image, the bounds of its eight
// corners' image positions widened by 1.5 cells, holds a covered cell. Each
// coverage covers the cells beyond one edge of the image, so every bound of
// the window decides some tile; the tile sets were worked out from the
// corners' image positions.
TEST(PlanePoseReach, TiltedPoseReachesTheTilesWhoseWindowHoldsCoverage) {
  const NmbPlanePose pose = {{53.0f, 53.75f, 74.25f},
                             {-17.08f, 9.52f, 4.18f},
                             {-5.76f, -6.816f, -8.016f},
                             {-0.199f, -0.671f, 0.714f}};
  struct Case {
    const char* name;
    int32_t i0, i1, j0, j1;  // covered cells [i0, i1) x [j0, j1)
    TileSet reached;
  };
  const Case cases[] = {
      {"top rows",
       0, 64, 47, 64,
       {{0, 1, 1}, {0, 1, 2}, {0, 2, 2}, {1, 1, 1}, {1, 1, 2}, {1, 2, 2}, {2, 0, 2}, {2, 1, 1}, {2, 1, 2}}},
      {"right columns",
       47, 64, 0, 64,
       {{0, 1, 1}, {0, 1, 2}, {0, 2, 2}, {1, 1, 1}, {1, 1, 2}, {1, 2, 2}, {1, 2, 3}, {2, 2, 2}}},
      {"bottom rows",
       0, 64, 0, 17,
       {{0, 1, 2}, {0, 2, 2}, {1, 1, 2}, {1, 2, 2}, {1, 2, 3}, {2, 0, 2}, {2, 1, 1}, {2, 1, 2}, {2, 1, 3}, {2, 2, 2}}},
      {"left columns",
       0, 17, 0, 64,
       {{1, 1, 1}, {1, 1, 2}, {2, 0, 2}, {2, 1, 1}, {2, 1, 2}, {2, 1, 3}, {2, 2, 2}}},
  };
  for (const Case& c : cases) {
    std::vector<float> coverage(kCoverageCells * kCoverageCells, 0.0f);
    for (int32_t j = c.j0; j < c.j1; ++j)
      for (int32_t i = c.i0; i < c.i1; ++i) coverage[j * kCoverageCells + i] = 0.5f;
    TileSet got;
    for (int32_t z = -1; z <= 5; ++z)
      for (int32_t y = -1; y <= 5; ++y)
        for (int32_t x = -1; x <= 5; ++x)
          if (planePoseReachesTile(pose, coverage.data(), x, y, z, 2.5f)) got.insert({x, y, z});
    EXPECT_EQ(got, c.reached) << c.name;
  }
}

}  // namespace
}  // namespace emission_test
