// The control range auto-fit: which specs it scales and by what, references
// that only grow and return to 0 with the grid, the bulk-speed reference of
// the disturbance, and the 99th weighted percentile against the exact one.
#include "nmb_cuda.h"

#include "fit_helpers.h"

#include "step/control_autofit.h"
#include "core/sim_params.h"
#include "core/sim_solver.h"

#include <cmath>

namespace transport_test {
namespace {

class ControlAutoFitTest : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    for (NmbCtrlSpec* s : specs()) *s = NmbCtrlSpec{-1, 0.25f, 0.75f, 0, {}};
  }
  std::vector<NmbCtrlSpec*> specs() {
    return {&params_.dissipationControl, &params_.turbControl, &params_.heatTurbControl, &params_.disturbControl,
            &params_.shredControl};
  }
  void density(float v) {
    setHalf(sim_->density, [v](int32_t, int32_t, int32_t) { return v; });
  }
  // One frame's fit on a fresh copy of the user's fractions.
  SimParams fitted() {
    SimParams p = params_;
    autoFitControlSpecs(sim_, p);
    return p;
  }
};

// Flame and unset sources are never fitted: nothing is created, launched or
// scaled when no spec uses density, temperature or speed; a flame spec keeps
// its range beside scaled ones, and two specs on one source share it.
TEST_F(ControlAutoFitTest, ScalesOnlyDensityTemperatureAndSpeedSpecs) {
  activate({{0, 0, 0}, {1, 0, 0}});
  density(2.0f);
  params_.turbControl.source = 2;
  SimParams p = fitted();
  EXPECT_EQ(sim_->ctrlFitMinMax.data, nullptr);
  EXPECT_EQ(p.turbControl.rangeMin, 0.25f);
  EXPECT_EQ(p.dissipationControl.rangeMax, 0.75f);

  params_.dissipationControl.source = 0;
  params_.shredControl.source = 0;
  p = fitted();
  EXPECT_FLOAT_EQ(sim_->ctrlFitRefs[0], 2.0f);  // min = max: the value itself, no histogram
  for (const NmbCtrlSpec* s : {&p.dissipationControl, &p.shredControl}) {
    EXPECT_FLOAT_EQ(s->rangeMin, 0.5f);
    EXPECT_FLOAT_EQ(s->rangeMax, 1.5f);
  }
  EXPECT_EQ(p.turbControl.rangeMin, 0.25f);
  EXPECT_EQ(p.turbControl.rangeMax, 0.75f);
  EXPECT_EQ(p.heatTurbControl.rangeMin, 0.25f);  // source -1
}

// Before any tile is active every reference is 0 and the specs get a range of
// 0; density at or below 0.0001 fits to 0 and keeps the earlier reference; a
// peak of 5 still scales the next frame's lower field by 5; a grid reset
// brings the references back to 0.
TEST_F(ControlAutoFitTest, ReferencesOnlyGrowUntilTheGridIsReset) {
  params_.dissipationControl.source = 0;
  params_.turbControl.source = 1;
  SimParams p = fitted();
  EXPECT_EQ(p.dissipationControl.rangeMin, 0.0f);
  EXPECT_EQ(p.dissipationControl.rangeMax, 0.0f);
  EXPECT_EQ(p.turbControl.rangeMax, 0.0f);

  activate({{0, 0, 0}});
  density(5.0f);
  p = fitted();
  EXPECT_FLOAT_EQ(p.dissipationControl.rangeMax, 3.75f);
  density(2.0f);
  p = fitted();
  EXPECT_FLOAT_EQ(sim_->ctrlFitRefs[0], 5.0f);
  EXPECT_FLOAT_EQ(p.dissipationControl.rangeMax, 3.75f);
  density(0.0001f);
  p = fitted();
  EXPECT_FLOAT_EQ(sim_->ctrlFitRefs[0], 5.0f);
  // Temperature gated by density: none counted while density is under the gate.
  EXPECT_EQ(sim_->ctrlFitRefs[1], 0.0f);

  resetSparseGrid(sim_);
  for (float r : sim_->ctrlFitRefs) EXPECT_EQ(r, 0.0f);
}

// Each fitted source is fitted when it is the only one in use: a spec on
// density, on temperature or on speed alone takes its own reference, and the
// references of the sources nobody uses stay 0. Constant fields (min = max)
// fit to the value itself.
TEST_F(ControlAutoFitTest, EachSourceAloneIsFitted) {
  struct Case {
    int32_t source;
    NmbCtrlSpec SimParams::*spec;
    float reference;
  };
  const float speed = std::sqrt(0.75f * 0.75f + 0.5f * 0.5f + 0.25f * 0.25f);
  const Case cases[] = {{0, &SimParams::shredControl, 2.0f},
                        {1, &SimParams::heatTurbControl, 3.5f},
                        {3, &SimParams::turbControl, speed}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "source " << c.source);
    resetSparseGrid(sim_);
    for (NmbCtrlSpec* s : specs()) s->source = -1;
    (params_.*c.spec).source = c.source;
    activate({{0, 0, 0}, {0, 0, 1}});
    density(2.0f);
    setHalf(sim_->temperature, [](int32_t, int32_t, int32_t) { return 3.5f; });
    setUniformVelocity(0.75f, -0.5f, 0.25f);
    const SimParams p = fitted();
    for (int32_t k : {0, 1, 3}) {
      if (k == c.source) {
        EXPECT_NEAR(sim_->ctrlFitRefs[k], c.reference, 1e-3f * c.reference);
      } else {
        EXPECT_EQ(sim_->ctrlFitRefs[k], 0.0f) << "reference " << k;
      }
    }
    EXPECT_NEAR((p.*c.spec).rangeMin, 0.25f * c.reference, 1e-3f * c.reference);
    EXPECT_NEAR((p.*c.spec).rangeMax, 0.75f * c.reference, 1e-3f * c.reference);
  }
}

// The disturbance on speed is scaled by the bulk-speed reference (entry 4),
// other speed specs by the speed reference (entry 3); the bulk speed is
// computed into the divergence pool. A grid reset clears both, so the same
// flow at half the speed then fits to half of each.
TEST_F(ControlAutoFitTest, DisturbanceOnSpeedUsesTheBulkSpeedReference) {
  params_.turbControl.source = 3;
  params_.disturbControl.source = 3;
  float first[2] = {};
  for (const float scale : {1.0f, 0.5f}) {
    activate({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}});
    density(1.0f);
    setVelocity([scale](int32_t x, int32_t, int32_t) { return scale * 0.02f * static_cast<float>(x); },
                [scale](int32_t, int32_t y, int32_t) { return scale * (0.5f + 0.01f * static_cast<float>(y)); },
                [scale](int32_t, int32_t, int32_t z) { return scale * -0.03f * static_cast<float>(z % 7); });
    const SimParams p = fitted();
    const float speed = sim_->ctrlFitRefs[3], bulk = sim_->ctrlFitRefs[kBulkSpeedRef];
    ASSERT_GT(speed, 0.0f);
    ASSERT_GT(bulk, 0.0f);
    EXPECT_NE(speed, bulk);
    EXPECT_FLOAT_EQ(p.turbControl.rangeMax, 0.75f * speed);
    EXPECT_FLOAT_EQ(p.disturbControl.rangeMax, 0.75f * bulk);
    EXPECT_FLOAT_EQ(p.disturbControl.rangeMin, 0.25f * bulk);
    if (scale == 1.0f) {
      first[0] = speed;
      first[1] = bulk;
      resetSparseGrid(sim_);
    } else {
      EXPECT_NEAR(speed, 0.5f * first[0], 1e-3f * first[0]);
      EXPECT_NEAR(bulk, 0.5f * first[1], 1e-3f * first[1]);
    }
  }
}

// On a field of known values the fit lands within one bin of the exact 99th
// value-weighted percentile and never above the maximum.
TEST_F(ControlAutoFitTest, FitIsTheNinetyNinthWeightedPercentileWithinOneBin) {
  activate({{0, 0, 0}, {1, 0, 0}});
  setHalf(sim_->density, bulkWithOutliers);
  const HostField d = readHalf(sim_->density);
  const float exact = weightedPercentile(d, 0.0001f, 99.0);
  const float fit = fitControlMaximum(sim_, activeCount(), 0, nullptr);
  const double bin = binRatio(std::max({d.min(), d.max() * 0.0001f, 0.000001f}), d.max());
  EXPECT_LE(fit, d.max());
  EXPECT_LT(fit, 2.0f);  // the histogram did narrow it
  EXPECT_GE(fit, exact / bin * 0.9999);
  EXPECT_LE(fit, exact * bin * bin * 1.0001);
}

}  // namespace
}  // namespace transport_test
