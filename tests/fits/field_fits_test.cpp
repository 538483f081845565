// Slices and range fits read back from a simulation: channel table and its
// conditions, slices across tile borders and outside every tile, the
// reference ranges' percentile and replacement rule, the control range's
// raw and fitted forms, and bad arguments (missing channels on a solver
// without colour or fire).
#include "nmb_cuda.h"

#include "fit_helpers.h"

#include "step/field_fits.h"
#include "core/sim_solver.h"

#include <cmath>
#include <limits>

namespace transport_test {
namespace {

class FieldFitsTest : public TransportTest {
 protected:
  static float ramp(int32_t x, int32_t y, int32_t z) {
    return 0.01f * static_cast<float>(x) + 0.1f * static_cast<float>(y % 5) + static_cast<float>(z % 3);
  }
};

// A slice across two tiles and past their edge equals what was written
// (0 outside the active tiles); unlisted channel numbers read density.
TEST_F(FieldFitsTest, SliceAcrossTileBordersEqualsTheField) {
  activate({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}});
  setHalf(sim_->density, ramp);
  setHalf(sim_->temperature, [](int32_t x, int32_t, int32_t) { return 100.0f + x; });
  const HostField d = readHalf(sim_->density);
  const int32_t x0 = 20, y0 = 10, w = 60, h = 40, z = 7;
  for (int32_t channel : {0, 42, -3}) {
    std::vector<float> out(w * h, -1.0f);
    ASSERT_TRUE(readSliceXY(sim_, channel, z, x0, y0, w, h, out.data()));
    for (int32_t j = 0; j < h; ++j)
      for (int32_t i = 0; i < w; ++i) {
        const int32_t x = x0 + i, y = y0 + j;
        const float expected = d.contains(x, y, z) ? d.at(x, y, z) : 0.0f;
        ASSERT_EQ(out[j * w + i], expected) << "channel " << channel << " at " << x << "," << y;
      }
  }
  std::vector<float> t(w * h);
  ASSERT_TRUE(readSliceXY(sim_, 1, z, x0, y0, w, h, t.data()));
  EXPECT_EQ(t[0], 120.0f);

  // Entirely outside every tile: zeros and true.
  std::vector<float> far(16 * 16, -1.0f);
  ASSERT_TRUE(readSliceXY(sim_, 0, 500, -300, 900, 16, 16, far.data()));
  for (float v : far) EXPECT_EQ(v, 0.0f);
}

// Channels with conditions, null and negative arguments fail and leave
// nothing behind; a launch the device refuses fails and leaves zeros; an
// empty slice succeeds.
TEST_F(FieldFitsTest, SliceRefusesMissingChannelsAndBadSizes) {
  activate({{0, 0, 0}});
  std::vector<float> out(64, 5.0f);
  EXPECT_FALSE(readSliceXY(sim_, 0, 0, 0, 0, -8, 8, out.data()));
  EXPECT_FALSE(readSliceXY(sim_, 0, 0, 0, 0, 8, -1, out.data()));
  EXPECT_FALSE(readSliceXY(sim_, 0, 0, 0, 0, 8, 8, nullptr));
  EXPECT_FALSE(readSliceXY(nullptr, 0, 0, 0, 0, 8, 8, out.data()));
  EXPECT_TRUE(readSliceXY(sim_, 0, 0, 0, 0, 0, 8, out.data()));
  nmb::testing::setComputeCapability(7, 0);  // below the kernels' build: every launch is refused
  EXPECT_FALSE(readSliceXY(sim_, 0, 0, 0, 0, 8, 8, out.data()));
  nmb::testing::resetHooks();
  EXPECT_EQ(cudaGetLastError(), cudaErrorNoKernelImageForDevice);  // the refusal, taken
  for (float v : out) ASSERT_EQ(v, 0.0f);

  SimSolver* plain = nullptr;
  ASSERT_TRUE(createSimSolver(&plain, 64, 4, false, false));
  // Plain pools are always live; a page-backed solver starts with its fire
  // channels on the zero page, not live, until a fire is seen.
  plain->flameLive = plain->fuelLive = plain->crackleLive = false;
  EXPECT_FALSE(readSliceXY(plain, 5, 0, 0, 0, 8, 8, out.data()));   // no colour
  EXPECT_FALSE(readSliceXY(plain, 9, 0, 0, 0, 8, 8, out.data()));   // no fire channels yet
  EXPECT_FALSE(readSliceXY(plain, 10, 0, 0, 0, 8, 8, out.data()));  // no crackle
  float lo = 1.0f, hi = 1.0f;
  EXPECT_FALSE(fitFlameReferenceRange(plain, &lo, &hi));
  EXPECT_EQ(lo, 0.0f);
  EXPECT_EQ(hi, 0.0f);
  EXPECT_FALSE(fitControlRange(plain, 2, 0, 95.0f, &lo, &hi, 5.0f));  // flame without fire channels
  EXPECT_FALSE(fitControlRange(plain, 0, 4, 95.0f, &lo, &hi, 5.0f));  // gated on a missing flame
  EXPECT_TRUE(readSliceXY(plain, 0, 0, 0, 0, 8, 8, out.data()));
  plain->flameLive = plain->fuelLive = true;
  EXPECT_TRUE(readSliceXY(plain, 9, 0, 0, 0, 8, 8, out.data()));
  EXPECT_FALSE(readSliceXY(plain, 10, 0, 0, 0, 8, 8, out.data()));  // flame live, crackle not
  destroySimSolver(plain);
}

// The 99.5th value-weighted percentile within one bin of the exact one;
// temperature is taken above 1.0 and the flame pair stays (0, 1).
TEST_F(FieldFitsTest, ReferenceRangesTakeTheWeightedPercentile) {
  activate({{0, 0, 0}, {0, 0, 1}});
  setHalf(sim_->density, bulkWithOutliers);
  setHalf(sim_->temperature, [](int32_t x, int32_t, int32_t z) { return x < 16 ? 0.5f : 2.0f + 0.1f * (z % 40); });
  ReferenceRanges r;
  ASSERT_TRUE(fitReferenceRanges(sim_, 0.0001f, &r));
  const HostField d = readHalf(sim_->density);
  const double bin = binRatio(d.min(), d.max());
  const float exact = weightedPercentile(d, 0.0001f, 99.5);
  EXPECT_EQ(r.densityMin, d.min());
  EXPECT_GE(r.densityMax, exact / bin * 0.9999);
  EXPECT_LE(r.densityMax, exact * bin * bin * 1.0001);
  EXPECT_LT(r.densityMax, 2.0f);
  EXPECT_FLOAT_EQ(r.temperatureMin, 2.0f);
  EXPECT_GT(r.temperatureMax, 5.0f);
  EXPECT_LE(r.temperatureMax, 2.0f + 0.1f * 39 + 0.01f);
  EXPECT_EQ(r.flameMin, 0.0f);
  EXPECT_EQ(r.flameMax, 1.0f);
}

// The edge cases of the reference ranges: a fitted edge not clearly above the
// minimum keeps the raw maximum; density under its floor gives (0, 0) beside a
// fitted temperature; nothing above either floor fails with zeros.
TEST_F(FieldFitsTest, ReferenceRangeReplacementRule) {
  activate({{0, 0, 0}});
  // Almost all voxels at 2, one at 2.12: the 99.5th percentile sits at 2,
  // whose bin edge (about 2.0001) is not above 1.05 x 2 + 0.000001 (a
  // minimum above 1, so the factor on the minimum shows).
  setHalf(sim_->density, [](int32_t x, int32_t y, int32_t z) { return x + y + z == 0 ? 2.12f : 2.0f; });
  ReferenceRanges r;
  ASSERT_TRUE(fitReferenceRanges(sim_, 0.0001f, &r));
  EXPECT_EQ(r.densityMin, 2.0f);
  EXPECT_EQ(r.densityMax, halfRound(2.12f));

  setHalf(sim_->density, [](int32_t, int32_t, int32_t) { return 0.00005f; });
  setHalf(sim_->temperature, [](int32_t, int32_t, int32_t) { return 3.0f; });
  ASSERT_TRUE(fitReferenceRanges(sim_, 0.0001f, &r));
  EXPECT_EQ(r.densityMin, 0.0f);
  EXPECT_EQ(r.densityMax, 0.0f);
  EXPECT_EQ(r.temperatureMax, 3.0f);

  setHalf(sim_->temperature, [](int32_t, int32_t, int32_t) { return 0.0f; });
  r.densityMax = 9.0f;
  EXPECT_FALSE(fitReferenceRanges(sim_, 0.0001f, &r));
  EXPECT_EQ(r.densityMax, 0.0f);
  EXPECT_EQ(r.flameMax, 1.0f);
}

// Raw min and max with 100 and 0 or a constant field; a fitted high edge
// below the maximum and a low edge above the minimum with 95 and 5; bad
// kinds and a missing flame fail with zeros; every call starts a new
// generation, so a loan taken before is stale.
TEST_F(FieldFitsTest, ControlRangeRawAndFitted) {
  activate({{0, 0, 0}, {1, 0, 0}});
  setHalf(sim_->density, [](int32_t x, int32_t y, int32_t z) {
    return 0.001f + 0.002f * static_cast<float>((x * 7 + y * 3 + z) % 1000);
  });
  const HostField d = readHalf(sim_->density);
  float lo = -1.0f, hi = -1.0f;
  ASSERT_TRUE(fitControlRange(sim_, 0, 0, 100.0f, &lo, &hi, 0.0f));
  EXPECT_EQ(lo, d.min());
  EXPECT_EQ(hi, d.max());

  ScratchLoan loan;
  ASSERT_TRUE(fillScratchLoan(sim_, &loan));
  ASSERT_TRUE(fitControlRange(sim_, 0, 0, 95.0f, &lo, &hi, 5.0f));
  EXPECT_NE(loan.generation, *loan.generationAddress);
  EXPECT_GT(lo, d.min());
  EXPECT_LT(hi, d.max());
  EXPECT_GT(hi, lo);
  const double bin = binRatio(std::max(d.min(), d.max() * 0.0001f), d.max());
  const float exact = weightedPercentile(d, 0.0001f, 95.0);
  EXPECT_GE(hi, exact / bin * 0.9999);
  EXPECT_LE(hi, exact * bin * bin * 1.0001);

  setHalf(sim_->density, [](int32_t, int32_t, int32_t) { return 0.25f; });
  ASSERT_TRUE(fitControlRange(sim_, 0, 0, 95.0f, &lo, &hi, 5.0f));
  EXPECT_EQ(lo, 0.25f);
  EXPECT_EQ(hi, 0.25f);

  for (int32_t kind : {-1, 4}) {
    lo = hi = 7.0f;
    EXPECT_FALSE(fitControlRange(sim_, kind, 0, 95.0f, &lo, &hi, 5.0f)) << kind;
    EXPECT_EQ(lo, 0.0f);
    EXPECT_EQ(hi, 0.0f);
  }
}

// The flame's reference range comes from the flame, the second field of the
// pair the range kernel reads (density is the first): its minimum above the
// flame floor and its weighted percentile. The density around it reaches
// lower and stays below the flame's percentile, so a range taken from the
// wrong member of the pair shows at either end.
TEST_F(FieldFitsTest, FlameReferenceRangeReadsTheFlame) {
  sim_->flameLive = true;
  activate({{0, 0, 0}, {0, 1, 0}});
  setHalf(sim_->density, [](int32_t x, int32_t y, int32_t z) { return 0.001f + 0.001f * ((x + 2 * y + 3 * z) % 97); });
  setHalf(sim_->flame, [](int32_t x, int32_t y, int32_t z) { return x < 8 ? 0.0f : 0.25f * bulkWithOutliers(x, y, z); });
  const HostField flame = readHalf(sim_->flame);
  float flameMin = std::numeric_limits<float>::max();
  flame.forEach([&](int32_t, int32_t, int32_t, float v) {
    if (v > 0.0001f) flameMin = std::min(flameMin, v);
  });
  float lo = -1.0f, hi = -1.0f;
  ASSERT_TRUE(fitFlameReferenceRange(sim_, &lo, &hi));
  EXPECT_EQ(lo, flameMin);
  const double bin = binRatio(flameMin, flame.max());
  const float exact = weightedPercentile(flame, 0.0001f, 99.5);
  EXPECT_GE(hi, exact / bin * 0.9999);
  EXPECT_LE(hi, exact * bin * bin * 1.0001);
  EXPECT_LT(hi, 1.0f);  // the two outliers at 25 hold under 0.5 % of the mass
}

// The control range of each kind reads its own channel: density, temperature,
// flame, speed. The three scalar channels hold ranges apart from each other,
// the velocity a uniform flow with every component different.
TEST_F(FieldFitsTest, ControlRangeOfEachKindReadsItsChannel) {
  sim_->flameLive = true;
  activate({{0, 0, 0}, {0, 1, 0}});
  setHalf(sim_->density, [](int32_t x, int32_t y, int32_t z) { return 0.25f + 0.01f * ((x + y + z) % 50); });
  setHalf(sim_->temperature, [](int32_t x, int32_t y, int32_t) { return 2.0f + 0.05f * ((x + 3 * y) % 40); });
  setHalf(sim_->flame, [](int32_t x, int32_t, int32_t z) { return 0.0625f + 0.002f * ((2 * x + z) % 30); });
  setUniformVelocity(0.75f, -0.5f, 0.25f);
  const HostField d = readHalf(sim_->density), t = readHalf(sim_->temperature), f = readHalf(sim_->flame);
  const float speed = std::sqrt(0.75f * 0.75f + 0.5f * 0.5f + 0.25f * 0.25f);
  struct Case {
    int32_t kind;
    float min, max;
  };
  const Case cases[] = {{0, d.min(), d.max()}, {1, t.min(), t.max()}, {2, f.min(), f.max()}, {3, speed, speed}};
  for (const Case& c : cases) {
    float lo = -1.0f, hi = -1.0f;
    ASSERT_TRUE(fitControlRange(sim_, c.kind, 0, 100.0f, &lo, &hi, 0.0f)) << "kind " << c.kind;
    EXPECT_NEAR(lo, c.min, 1e-3f * c.min) << "kind " << c.kind;
    EXPECT_NEAR(hi, c.max, 1e-3f * c.max) << "kind " << c.kind;
  }
}

// The Fit buttons' maximum: kinds 0, 1 and 3 only, never below the
// auto-fit's reference of the kind.
TEST_F(FieldFitsTest, ControlRangeMinMaxKeepsTheAutoFitReference) {
  activate({{0, 0, 0}});
  setHalf(sim_->density, [](int32_t, int32_t, int32_t) { return 0.5f; });
  EXPECT_EQ(fitControlRangeMinMax(sim_, 2), 0.0f);
  EXPECT_EQ(fitControlRangeMinMax(sim_, 7), 0.0f);
  EXPECT_EQ(fitControlRangeMinMax(nullptr, 0), 0.0f);
  EXPECT_FLOAT_EQ(fitControlRangeMinMax(sim_, 0), 0.5f);
  sim_->ctrlFitRefs[0] = 3.0f;
  EXPECT_FLOAT_EQ(fitControlRangeMinMax(sim_, 0), 3.0f);
}

}  // namespace
}  // namespace transport_test
