/*
 * Checks the steps that turn grid values into staged half-float tiles: rounding to half bits,
 * replacing values outside the half range, numbering tiles by key, filling each tile's apron from
 * its neighbours, and cubic B-spline sampling. The B-spline test writes a small .nvdb file and
 * samples the grid read back from it, while the others build their input in memory. Expected
 * results are bit patterns or values worked out by hand.
 */
#include "render_effect/loading/tile_writers.h"

#include "volume_io/half_float.h"
#include "render_effect/loading/nvdb_state.h"
#include "volume_io/volume_reader.h"

#include "core/tile_grid.h"

#include "tests/loading/vdb_test_files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(HalfFloat, RoundingAndSpecialValues) {
  struct Case {
    float in;
    uint16_t out;
  };
  // Halves just below the top are 32 apart, so 65520 is halfway between 65504 and 65536 and rounds
  // to infinity, while 65519 falls back to 65504. A NaN of either sign gives the one pattern
  // 0x7FFF. Above 1 the step is 2^-10, which makes the last two cases exact ties.
  const Case cases[] = {
      {0.0f, 0x0000},
      {-0.0f, 0x8000},
      {1.0f, 0x3C00},
      {65504.0f, 0x7BFF},
      {65519.0f, 0x7BFF},
      {65520.0f, 0x7C00},
      {-65520.0f, 0xFC00},
      {std::numeric_limits<float>::infinity(), 0x7C00},
      {std::numeric_limits<float>::quiet_NaN(), 0x7FFF},
      {-std::numeric_limits<float>::quiet_NaN(), 0x7FFF},
      {std::ldexp(1.0f, -25), 0x0000},                // halfway to the smallest subnormal: ties to even
      {-std::ldexp(1.0f, -25), 0x8000},
      {std::ldexp(1.0f, -25) * 1.0001f, 0x0001},
      {std::ldexp(1.0f, -24), 0x0001},
      {1.0f + std::ldexp(1.0f, -11), 0x3C00},         // tie, even stays
      {1.0f + 3 * std::ldexp(1.0f, -11), 0x3C02},     // tie, odd rounds up
  };
  for (const Case& c : cases) EXPECT_EQ(floatToHalfBits(c.in), c.out) << c.in;
  EXPECT_EQ(halfBitsToFloat(0x3C00), 1.0f);
}

TEST(HalfRange, NumbersWithinTheRangeStayAndTheRestAreReplaced) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // This is 65504.00390625, which rounding to half would bring back to 65504 anyway. It still
  // counts as clamped, because the limit applies to the float before rounding.
  const float pastTop = std::nextafter(65504.0f, inf);  // one float step past each end
  const float pastBottom = std::nextafter(-65504.0f, -inf);
  struct Case {
    float in, out;
    uint32_t kinds;  // what stageableValue notes
  };
  const Case cases[] = {
      {65504.0f, 65504.0f, 0u},
      {-65504.0f, -65504.0f, 0u},
      {std::nextafter(65504.0f, 0.0f), std::nextafter(65504.0f, 0.0f), 0u},
      {std::nextafter(-65504.0f, 0.0f), std::nextafter(-65504.0f, 0.0f), 0u},
      {pastTop, 65504.0f, kReplacedClamped},
      {pastBottom, -65504.0f, kReplacedClamped},
      {inf, 65504.0f, kReplacedClamped},
      {-inf, -65504.0f, kReplacedClamped},
      {3.0e38f, 65504.0f, kReplacedClamped},
      {-3.0e38f, -65504.0f, kReplacedClamped},
      {nan, 0.0f, kReplacedNaN},
      {-nan, 0.0f, kReplacedNaN},
      {0.75f, 0.75f, 0u},
      {-1.0e-30f, -1.0e-30f, 0u},
      {0.0f, 0.0f, 0u},
      {-0.0f, -0.0f, 0u},
  };
  for (const Case& c : cases) {
    const float h = halfRangeValue(c.in);
    EXPECT_EQ(h, c.out) << c.in;
    // Equality takes -0 and +0 as the same, so the sign is compared apart: -0 must keep its sign
    // and a negative NaN must become +0.
    EXPECT_EQ(std::signbit(h), std::signbit(c.out)) << c.in;
    // Cleared for every case, so a kind noted for one value cannot pass for that of the next.
    uint32_t kinds = 0;
    const float s = stageableValue(c.in, &kinds);
    EXPECT_EQ(s, c.out) << c.in;
    EXPECT_EQ(std::signbit(s), std::signbit(c.out)) << c.in;
    EXPECT_EQ(kinds, c.kinds) << c.in;
  }
}

// Tiles are 32 voxels wide and the division rounds down: x = 40 and x = 33 fall in tile 1, and x =
// -1 in tile -1, not 0. A slot is the tile's place in the order of first insertion, and a repeated
// key adds none.
TEST(HostTileTableTest, SlotsInDiscoveryOrderAndKeysOfNegativeVoxels) {
  HostTileTable t;
  insertTileKey(&t, 40, 0, 0);
  insertTileKey(&t, -1, 0, 0);
  insertTileKey(&t, 33, 5, 7);  // same tile as the first
  ASSERT_EQ(t.keys.size(), 2u);
  EXPECT_EQ(t.find(makeTileKey(1, 0, 0)), 0);
  EXPECT_EQ(t.find(makeTileKey(-1, 0, 0)), 1);
  // The low 21 bits hold the tile's x plus 0x100000, so -1 is stored as 0xFFFFF and 0 as 0x100000.
  EXPECT_EQ(t.keys[1] & 0x1FFFFF, 0xFFFFFu);
  EXPECT_EQ(makeTileKey(0, 0, 0) & 0x1FFFFF, 0x100000u);
  EXPECT_EQ(t.find(makeTileKey(5, 5, 5)), -1);
}

TEST(TileApron, CopiesNeighbourCoresAndLeavesMissingNeighboursZero) {
  HostTileTable t;
  t.insert(makeTileKey(-1, 0, 0));
  t.insert(makeTileKey(0, 0, 0));
  t.insert(makeTileKey(5, 5, 5));  // isolated
  std::vector<uint16_t> stage(3 * kNvdbTileValues, 0);
  // The value is at least 1, so a zero in the apron can only mean that nothing was copied there,
  // and the slot term tells the tiles apart.
  auto value = [](int32_t slot, int32_t x, int32_t y, int32_t z) {
    return static_cast<uint16_t>(1 + slot * 7 + x + 3 * y + 5 * z);
  };
  for (int32_t s = 0; s < 3; ++s)
    for (int32_t z = 0; z < 32; ++z)
      for (int32_t y = 0; y < 32; ++y)
        for (int32_t x = 0; x < 32; ++x) stage[nvdbTileIndex(s, x, y, z)] = value(s, x, y, z);
  // The cores of all three tiles must be written before this call, since the aprons are copied
  // from them.
  fillTileApron(stage.data(), t, 0, 3);
  for (int32_t z = 0; z < 32; ++z)
    for (int32_t y = 0; y < 32; ++y) {
      // Slot 0 is tile x = -1 and slot 1 is tile x = 0, so index 32 of the first is index 0 of the
      // second, and index -1 of the second is index 31 of the first.
      ASSERT_EQ(stage[nvdbTileIndex(0, 32, y, z)], value(1, 0, y, z));
      ASSERT_EQ(stage[nvdbTileIndex(1, -1, y, z)], value(0, 31, y, z));
      ASSERT_EQ(stage[nvdbTileIndex(0, -1, y, z)], 0);
    }
  EXPECT_EQ(stage[nvdbTileIndex(1, -1, -1, 0)], 0);  // diagonal neighbour missing
  EXPECT_EQ(stage[nvdbTileIndex(1, 0, 0, 0)], value(1, 0, 0, 0));  // cores untouched
  for (int32_t z = -1; z <= 32; ++z)
    for (int32_t y = -1; y <= 32; ++y)
      for (int32_t x = -1; x <= 32; ++x) {
        const bool apron = x < 0 || y < 0 || z < 0 || x > 31 || y > 31 || z > 31;
        if (apron) ASSERT_EQ(stage[nvdbTileIndex(2, x, y, z)], 0) << x << " " << y << " " << z;
      }
}

class CubicBSpline : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = vdbtest::makeTempDir("bspline"); }
  void TearDown() override { vdbtest::removeDir(dir_); }
  VolumeGridHandle load(const openvdb::FloatGrid::Ptr& grid) {
    const std::string p = dir_ + "/g.nvdb";
    vdbtest::writeNvdb(p, {grid}, false, false);
    VolumeGridList list;
    // A fatal assertion cannot be used in a function that returns a value, so a failed read is
    // recorded here and an empty handle goes back.
    EXPECT_TRUE(readVolumeFile(p.c_str(), &list, nullptr, 0));
    return list.empty() ? VolumeGridHandle() : std::move(list[0]);
  }
  std::string dir_;
};

TEST_F(CubicBSpline, ReproducesConstantsAndSmoothsAtVoxelCentres) {
  VolumeGridHandle constant = load(vdbtest::makeFloatGrid("c", 1.0, -4, 12, [](int, int, int) { return 2.5f; }));
  // The sampler is given the handle's address, so the handle has to outlive it.
  VolumeSampler c(&constant);
  // The spline weights add up to 1, so a constant comes back at any position, on a voxel centre or
  // between two.
  for (float p : {3.0f, 3.25f, 4.5f, 7.75f}) EXPECT_NEAR(sampleCubicBSpline(c, p, 4.0f, 5.1f), 2.5f, 1e-5f) << p;

  // Along x only: v = x^2 at voxel centres gives (v[-1] + 4 v[0] + v[1]) / 6.
  VolumeGridHandle ramp =
      load(vdbtest::makeFloatGrid("r", 1.0, -4, 12, [](int x, int, int) { return static_cast<float>(x * x) + 1.0f; }));
  VolumeSampler r(&ramp);
  // The weights at a voxel centre are 1/6, 4/6 and 1/6, which gives (17 + 104 + 37) / 6 = 26.33
  // where the voxel itself holds 26: the filter smooths and does not interpolate. The field is
  // constant along y and z, so those axes change nothing.
  const float expected = ((16.0f + 1) + 4 * (25.0f + 1) + (36.0f + 1)) / 6.0f;
  EXPECT_NEAR(sampleCubicBSpline(r, 5.0f, 3.0f, 3.0f), expected, 1e-4f);
}

}  // namespace
