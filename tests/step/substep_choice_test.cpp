// The substep count of a frame: Courant limits, cap and hard cap of the grid,
// the wind, the measured speed, the hysteresis and the kick ratio.
#include "step/substep_choice.h"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <string>

namespace {

SubstepInput input(int32_t resolution, int32_t n0, float dt0, float speed) {
  return SubstepInput{resolution, n0, dt0, speed, {0.0f, 0.0f, 0.0f}, 0.9f};
}

struct CountCase {
  const char* name;
  int32_t resolution;
  int32_t n0;
  float dt0;
  float speed;  // voxels per second
  int32_t want;
};

void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }

// Frames of 1/24 s from a fresh memory.
class SubstepCount : public ::testing::TestWithParam<CountCase> {};

TEST_P(SubstepCount, FreshFrame) {
  const CountCase& c = GetParam();
  SubstepMemory m;
  const SubstepChoice out = chooseSubsteps(m, input(c.resolution, c.n0, c.dt0, c.speed));
  EXPECT_EQ(out.substeps, c.want);
  EXPECT_FLOAT_EQ(out.dt, static_cast<float>(c.n0 * static_cast<double>(c.dt0) / c.want));
  EXPECT_EQ(m.substeps, c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Resolutions, SubstepCount,
    ::testing::Values(
        // Still: the driver's count.
        CountCase{"still_256", 256, 1, 1.0f / 24, 0.0f, 1},
        // Exactly 0.8 voxels per substep does not raise the count.
        CountCase{"courant_exact", 256, 1, 0.0625f, 12.8f, 1},
        // 60 vox/s over 1/24 s: ceil(2.5 / 0.8) = 4.
        CountCase{"courant_256", 256, 1, 1.0f / 24, 60.0f, 4},
        // Above the cap of 8 (256): relaxed to Courant 2, ceil(240 / 24 / 2) = 5 <= 8 gives the cap.
        CountCase{"cap_256", 256, 1, 1.0f / 24, 240.0f, 8},
        // Far above: ceil(2400 / 24 / 2) = 50, held at the hard cap 32.
        CountCase{"hard_cap_256", 256, 1, 1.0f / 24, 2400.0f, 32},
        // 512: cap 16, hard cap 64; 1190 vox/s -> ceil(49.6 / 2) = 25.
        CountCase{"relaxed_512", 512, 1, 1.0f / 24, 1190.0f, 25},
        CountCase{"hard_cap_512", 512, 2, 1.0f / 48, 9600.0f, 64},
        // 1024: cap 32; 470 vox/s -> ceil(19.6 / 0.8) = 25 below the cap.
        CountCase{"courant_1024", 1024, 1, 1.0f / 24, 470.0f, 25}),
    [](const ::testing::TestParamInfo<CountCase>& i) { return std::string(i.param.name); });

TEST(SubstepChoice, CountFallsBackOneDecrementPerFrame) {
  SubstepMemory m;
  chooseSubsteps(m, input(256, 1, 1.0f / 24, 2400.0f));
  ASSERT_EQ(m.substeps, 32);
  // 32 > cap 8 and 32 / 8 = 4 > decStep 1: down by 4, then by 3 (28 / 8), ...
  EXPECT_EQ(chooseSubsteps(m, input(256, 1, 1.0f / 24, 0.0f)).substeps, 28);
  EXPECT_EQ(chooseSubsteps(m, input(256, 1, 1.0f / 24, 0.0f)).substeps, 25);
  // Below the cap the step is decStep (1).
  SubstepMemory small;
  small.substeps = 8;
  EXPECT_EQ(chooseSubsteps(small, input(256, 1, 1.0f / 24, 0.0f)).substeps, 7);
  EXPECT_EQ(chooseSubsteps(small, input(256, 1, 1.0f / 24, 0.0f)).substeps, 6);
}

TEST(SubstepChoice, MeasuredSpeedHoldsAndRaisesTheCount) {
  SubstepMemory m;
  m.substeps = 6;
  m.lastRunSubsteps = 6;
  m.fastCellsAux = 600;
  // Held: the last run used the kept count with enough fast voxels.
  EXPECT_EQ(chooseSubsteps(m, input(256, 1, 1.0f / 24, 0.0f)).substeps, 6);
  // Measured speed of 480 vox/s over 1/24 s: ceil(20 / 2.5) = 8, within 2 x 6 and the cap 8.
  m.fastCells = 512;
  m.measuredMaxSpeed = 480.0f;
  EXPECT_EQ(chooseSubsteps(m, input(256, 1, 1.0f / 24, 0.0f)).substeps, 8);
  // Too few fast voxels: the measurement does not count.
  SubstepMemory few;
  few.fastCells = 511;
  few.measuredMaxSpeed = 480.0f;
  EXPECT_EQ(chooseSubsteps(few, input(256, 1, 1.0f / 24, 0.0f)).substeps, 1);
}

// The reference count runs the same hysteresis on the Courant proposal alone:
// a held count does not hold it, and the measured speed that raises the
// count leaves it on the input speed's proposal.
TEST(SubstepChoice, ReferenceCountFollowsTheCourantProposalAlone) {
  SubstepMemory m;
  m.substeps = 6;
  m.refSubsteps = 6;
  m.lastRunSubsteps = 6;
  m.fastCellsAux = 600;
  // The count is held at 6; the reference falls by one decrement.
  chooseSubsteps(m, input(256, 1, 1.0f / 24, 0.0f));
  EXPECT_EQ(m.substeps, 6);
  EXPECT_EQ(m.refSubsteps, 5);
  // The measured 480 vox/s raises the count to 8; the input's 60 vox/s
  // proposes 4, so the reference falls to max(4, 5 - 1).
  m.fastCells = 512;
  m.measuredMaxSpeed = 480.0f;
  chooseSubsteps(m, input(256, 1, 1.0f / 24, 60.0f));
  EXPECT_EQ(m.substeps, 8);
  EXPECT_EQ(m.refSubsteps, 4);
  // The input's 240 vox/s proposes the cap: up at once.
  chooseSubsteps(m, input(256, 1, 1.0f / 24, 240.0f));
  EXPECT_EQ(m.refSubsteps, 8);
}

TEST(SubstepChoice, WindDriftRaisesUpToTheCap) {
  SubstepMemory m;
  SubstepInput in = input(256, 1, 1.0f / 24, 0.0f);
  in.wind[0] = 10.0f;
  in.velocityDissipation = 0.5f;  // drift 10 / ln 2 = 14.4 vox/s: 0.6 vox per frame, no raise
  EXPECT_EQ(chooseSubsteps(m, in).substeps, 1);
  in.velocityDissipation = 0.99f;  // drift 995 vox/s: ceil(41.5 / 1.4) = 30, capped at 8
  SubstepMemory m2;
  EXPECT_EQ(chooseSubsteps(m2, in).substeps, 8);
  // Every component counts: |(30, -45, 60)| / -ln 0.9 = 766.7 vox/s at 1024,
  // ceil(31.9 / 1.4) = 23 under the cap of 32 (without any one component 16 to 22).
  SubstepInput all = input(1024, 1, 1.0f / 24, 0.0f);
  all.wind[0] = 30.0f;
  all.wind[1] = -45.0f;
  all.wind[2] = 60.0f;
  SubstepMemory m3;
  EXPECT_EQ(chooseSubsteps(m3, all).substeps, 23);
}

TEST(SubstepChoice, KickIsHeldAndDecays) {
  SubstepMemory m;
  // 2390 vox/s asks for ceil(99.6 / 0.8) = 125 substeps; 32 are run.
  const SubstepChoice first = chooseSubsteps(m, input(256, 1, 1.0f / 24, 2390.0f));
  EXPECT_FLOAT_EQ(m.clampRatio, 125.0f);
  EXPECT_FLOAT_EQ(first.kneeRef, 125.0f / 32.0f);
  // The speed measured in that frame keeps the held ratio: 0.875 x 125 = 109.4
  // is still above the count (28).
  m.measuredMaxSpeed = 2390.0f;
  const SubstepChoice second = chooseSubsteps(m, input(256, 1, 1.0f / 24, 0.0f));
  EXPECT_FLOAT_EQ(m.clampRatio, 0.875f * 125.0f);
  EXPECT_GT(second.kneeRef, 1.0f);
  // Without a measured speed the held ratio is gone.
  m.measuredMaxSpeed = 0.0f;
  EXPECT_FLOAT_EQ(chooseSubsteps(m, input(256, 1, 1.0f / 24, 0.0f)).kneeRef, 1.0f);
  // No kick when the count meets it.
  SubstepMemory slow;
  EXPECT_FLOAT_EQ(chooseSubsteps(slow, input(256, 1, 1.0f / 24, 60.0f)).kneeRef, 1.0f);
  EXPECT_FLOAT_EQ(slow.clampRatio, 0.0f);
}

TEST(SubstepChoice, FrameWithoutSubstepsIsLeftAlone) {
  SubstepMemory m;
  m.substeps = 5;
  const SubstepChoice out = chooseSubsteps(m, input(256, 0, 0.02f, 100.0f));
  EXPECT_EQ(out.substeps, 0);
  EXPECT_EQ(m.substeps, 5);
}

TEST(SubstepChoice, ImpossibleSpeedsStayWithinTheHardCap) {
  SubstepMemory m;
  for (float v : {1e30f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
    const SubstepChoice out = chooseSubsteps(m, input(256, 1, 1.0f / 24, v));
    EXPECT_GE(out.substeps, 1);
    EXPECT_LE(out.substeps, 32);
  }
}

}  // namespace
