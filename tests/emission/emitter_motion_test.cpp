// Emitter motion within the frame: sample times in their strata, poses from
// a path or between the previous and current pose, the corner travel and the
// inherited motion of the main emitter, the stacked emitters' direction of travel.
#include "sources/emitter_motion.h"

#include "core/sim_params.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace {

SimParams movingEmitter() {
  SimParams p;
  clearSimParams(p);
  p.substeps = 4;
  p.dt = 0.01f;
  p.turbTime = 2.5f;
  p.maxSubsteps = 8;
  p.emitInterp = 1;
  for (int a = 0; a < 3; ++a) {
    p.emitPos[a] = 100.0f;
    p.emitPrev[a] = 100.0f;
    p.emitHalf[a] = 4.0f;
    p.emitScaleRatio[a] = 1.0f;
  }
  p.emitPrev[0] = 20.0f;
  p.emitAxisX[0] = p.emitPrevAxisX[0] = 1.0f;
  p.emitAxisY[1] = p.emitPrevAxisY[1] = 1.0f;
  p.emitAxisZ[2] = p.emitPrevAxisZ[2] = 1.0f;
  return p;
}

TEST(EmitterSampleTimes, OneSampleInEachStratumOfTheSubstep) {
  const SimParams p = movingEmitter();
  for (int32_t s = 0; s < p.substeps; ++s) {
    const EmitterSamplePlan plan = planEmitterSubstepSamples(p, s, 80.0f, 4.0f, true, 1, 1, 1);
    ASSERT_EQ(plan.count, 8);
    for (int32_t i = 0; i < plan.count; ++i) {
      const float width = (plan.end - plan.start) / plan.count;
      for (int32_t stacked : {-1, 0, 3}) {
        const float t = emitterSampleTime(plan, p.turbTime, s, i, stacked);
        EXPECT_GE(t, plan.start + i * width - 1e-6f);
        EXPECT_LE(t, plan.start + (i + 1) * width + 1e-6f);
      }
    }
  }
  // The main emitter and stacked emitters draw different jitters.
  const EmitterSamplePlan plan = planEmitterSubstepSamples(p, 1, 80.0f, 4.0f, true, 1, 1, 1);
  std::set<float> times;
  for (int32_t stacked : {-1, 0, 1, 2}) times.insert(emitterSampleTime(plan, p.turbTime, 1, 0, stacked));
  EXPECT_EQ(times.size(), 4u);
}

TEST(EmitterSampleTimes, WithoutInterpolationEverySampleIsAtTheFrameEnd) {
  const SimParams p = movingEmitter();
  for (int32_t s = 0; s < p.substeps; ++s) {
    const EmitterSamplePlan plan = planEmitterSubstepSamples(p, s, 80.0f, 4.0f, false, 1, 1, 1);
    for (int32_t i = 0; i < plan.count; ++i) EXPECT_EQ(emitterSampleTime(plan, p.turbTime, s, i, -1), 1.0f);
  }
}

TEST(EmitterPoses, PreviousToCurrentAndPath) {
  SimParams p = movingEmitter();
  EmitterFrame f = sampleEmitterFrameAt(p, 0.25f);
  EXPECT_FLOAT_EQ(f.centre[0], 40.0f);
  EXPECT_FLOAT_EQ(f.axisZ[2], 1.0f);
  // A two-sample path interpolates linearly over the whole frame; t = 1 is its last sample.
  p.pathCount = 2;
  for (int a = 0; a < 3; ++a) {
    p.pathPos[0][a] = 0.0f;
    p.pathPos[1][a] = 64.0f;
    p.pathHalf[0][a] = 2.0f;
    p.pathHalf[1][a] = 6.0f;
  }
  p.pathAxisX[0][0] = p.pathAxisX[1][0] = 2.0f;  // normalised by the sampler
  p.pathAxisY[0][1] = p.pathAxisY[1][1] = 1.0f;
  f = sampleEmitterFrameAt(p, 0.5f);
  EXPECT_FLOAT_EQ(f.centre[1], 32.0f);
  EXPECT_FLOAT_EQ(f.half[2], 4.0f);
  EXPECT_FLOAT_EQ(f.axisX[0], 1.0f);
  f = sampleEmitterFrameAt(p, 1.0f);
  EXPECT_FLOAT_EQ(f.centre[2], 64.0f);
}

TEST(EmitterMotion, CornerTravelAndMeasuredMotion) {
  SimParams p = movingEmitter();
  EXPECT_FLOAT_EQ(emitterCornerTravel(p), 80.0f);
  p.emitMotionScale = 1.0f;
  const EmitterInheritedMotion m = inheritedEmitterMotion(p, 0.5f, 1.0f, 1e9f);
  // 80 voxels over a frame of 4 x 0.01 s.
  EXPECT_NEAR(m.motion[0], 2000.0f, 1e-2f);
  EXPECT_NEAR(m.motion[1], 0.0f, 1e-6f);
  EXPECT_FLOAT_EQ(m.halfRatio[0], 1.0f);
  // The speed cap shortens it.
  const EmitterInheritedMotion capped = inheritedEmitterMotion(p, 0.5f, 1.0f, 500.0f);
  EXPECT_NEAR(capped.motion[0], 500.0f, 1e-2f);
  p.emitInterp = 0;
  EXPECT_EQ(emitterCornerTravel(p), 0.0f);
}

// The measured motion is the centre's travel over the frame times the motion
// scale, on each axis; the rotation factor carries the same scale.
TEST(EmitterMotion, MeasuredMotionCarriesTheMotionScale) {
  const float scales[] = {0.5f, 2.0f, -1.5f, 3.25f};
  for (float scale : scales) {
    SimParams p = movingEmitter();
    p.emitPrev[0] = 92.0f;   // travel 8, -6, 3 voxels over 4 x 0.01 s
    p.emitPrev[1] = 106.0f;
    p.emitPrev[2] = 97.0f;
    p.emitMotionScale = scale;
    const EmitterInheritedMotion m = inheritedEmitterMotion(p, 0.5f, 0.75f, 1e9f);
    const float travel[3] = {8.0f, -6.0f, 3.0f};
    for (int a = 0; a < 3; ++a)
      EXPECT_NEAR(m.motion[a], travel[a] * scale / 0.04f, 1e-4f * std::fabs(travel[a] * scale / 0.04f)) << "scale " << scale << " axis " << a;
    // Rotation over 0.02 of the frame in 4 substeps.
    EXPECT_NEAR(m.rotationFactor, 0.75f * scale / (4.0f * 0.02f), 1e-3f) << "scale " << scale;
  }
}

TEST(EmitterMotion, StillEmitterHasOneWholeSamplePerSubstep) {
  SimParams p = movingEmitter();
  p.emitPrev[0] = 100.0f;
  const float d = emitterCornerTravel(p);
  EXPECT_EQ(d, 0.0f);
  const EmitterSamplePlan plan = planEmitterSubstepSamples(p, 2, d, 4.0f, true, 1, 1, 1);
  EXPECT_EQ(plan.count, 1);
  EXPECT_EQ(plan.weight, 1.0f);
}

TEST(EmitterMotion, StackedEmitterMovesAlongItsPathAtItsMeanSpeed) {
  StackedEmitter e{};
  e.interp = 1;
  e.motion[0] = 30.0f;
  e.pathCount = 3;
  const float pts[3][3] = {{0, 0, 0}, {10, 0, 0}, {10, 10, 0}};
  for (int i = 0; i < 3; ++i)
    for (int a = 0; a < 3; ++a) e.samplePosition[i][a] = pts[i][a];
  float m[3];
  stackedEmitterMotionAt(e, 0.25f, 1e9f, m);
  // Straight distance 14.14 travelled over 20 voxels of path: faster than |M| locally.
  EXPECT_GT(m[0], 30.0f);
  EXPECT_NEAR(m[1], 0.0f, 1e-4f);
  stackedEmitterMotionAt(e, 0.75f, 1e9f, m);
  EXPECT_NEAR(m[0], 0.0f, 1e-4f);
  EXPECT_GT(m[1], 30.0f);
  e.interp = 0;
  stackedEmitterMotionAt(e, 0.75f, 1e9f, m);
  EXPECT_EQ(m[0], 30.0f);
}

}  // namespace
