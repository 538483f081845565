// Emitter motion within the frame: sample times in their strata, poses from
// a path or between the previous and current pose, the corner travel and the
// inherited motion of the main emitter, the stacked emitters' direction of travel.
#include "sources/emitter_motion.h"

#include "core/sim_params.h"
#include "core/stacked_emitter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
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
  // From (20, 106, 91) to (100, 96, 104); half-sizes 4, 2 and 6.
  const float from[3] = {20.0f, 106.0f, 91.0f}, to[3] = {100.0f, 96.0f, 104.0f}, half[3] = {4.0f, 2.0f, 6.0f};
  for (int a = 0; a < 3; ++a) {
    p.emitPos[a] = to[a];
    p.emitPrev[a] = from[a];
    p.emitHalf[a] = half[a];
    p.emitScaleRatio[a] = 1.0f;
  }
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
  const float quarter[3] = {40.0f, 103.5f, 94.25f};
  for (int a = 0; a < 3; ++a) {
    EXPECT_FLOAT_EQ(f.centre[a], quarter[a]) << a;
    EXPECT_FLOAT_EQ(f.half[a], p.emitHalf[a]) << a;
  }
  EXPECT_FLOAT_EQ(f.axisZ[2], 1.0f);
  // A two-sample path interpolates linearly over the whole frame; t = 1 is its last sample.
  p.pathCount = 2;
  const float pos0[3] = {3.0f, -5.0f, 11.0f}, pos1[3] = {67.0f, 27.0f, 47.0f};
  const float half0[3] = {2.0f, 3.0f, 5.0f}, half1[3] = {6.0f, 4.0f, 9.0f};
  for (int a = 0; a < 3; ++a) {
    p.pathPos[0][a] = pos0[a];
    p.pathPos[1][a] = pos1[a];
    p.pathHalf[0][a] = half0[a];
    p.pathHalf[1][a] = half1[a];
  }
  p.pathAxisX[0][0] = p.pathAxisX[1][0] = 2.0f;  // normalised by the sampler
  p.pathAxisY[0][1] = p.pathAxisY[1][1] = 1.0f;
  f = sampleEmitterFrameAt(p, 0.5f);
  const float midCentre[3] = {35.0f, 11.0f, 29.0f}, midHalf[3] = {4.0f, 3.5f, 7.0f};
  for (int a = 0; a < 3; ++a) {
    EXPECT_FLOAT_EQ(f.centre[a], midCentre[a]) << a;
    EXPECT_FLOAT_EQ(f.half[a], midHalf[a]) << a;
  }
  EXPECT_FLOAT_EQ(f.axisX[0], 1.0f);
  f = sampleEmitterFrameAt(p, 1.0f);
  for (int a = 0; a < 3; ++a) EXPECT_FLOAT_EQ(f.centre[a], pos1[a]) << a;
}

// Each pose member moves from its own previous value to its own current one:
// previous and current centre, both axes, the half-sizes (the previous ones
// through their own scale ratio per axis), the layer plane's origin, right
// and up, and a stacked emitter's members, all different from each other on
// every component. Expected at t = 0.25 from the rule: a linear blend, axes
// normalised, the third axis the normalised cross product (the layer's right
// and up kept as blended).
TEST(EmitterPoses, EveryMemberBlendsFromItsOwnPreviousValue) {
  constexpr float t = 0.25f;
  const auto lerp = [](const float* a, const float* b, int i) { return a[i] + t * (b[i] - a[i]); };
  const auto normalised = [](float v[3]) {
    const float l = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    for (int i = 0; i < 3; ++i) v[i] /= l;
  };
  const auto cross = [](const float* a, const float* b, float* out) {
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
  };
  const float prevPos[3] = {20.0f, 106.0f, 91.0f}, pos[3] = {100.0f, 96.0f, 104.0f};
  const float prevX[3] = {0.8f, 0.6f, 0.0f}, x[3] = {0.0f, 0.6f, -0.8f};
  const float prevY[3] = {-0.36f, 0.48f, 0.8f}, y[3] = {0.28f, 0.96f, 0.0f};
  const float half[3] = {4.0f, 2.0f, 6.0f}, ratio[3] = {0.5f, 3.0f, 1.25f};
  const float plane[3][3] = {{7.0f, 9.0f, 13.0f}, {3.0f, -1.0f, 0.5f}, {-0.5f, 2.0f, 1.5f}};
  const float layerPos[3] = {47.0f, 29.0f, 5.0f}, layerRight[3] = {1.0f, 0.25f, -2.0f}, layerUp[3] = {0.5f, 4.0f, 1.0f};

  SimParams p;
  clearSimParams(p);
  for (int a = 0; a < 3; ++a) {
    p.emitPrev[a] = prevPos[a];
    p.emitPos[a] = pos[a];
    p.emitPrevAxisX[a] = prevX[a];
    p.emitAxisX[a] = x[a];
    p.emitPrevAxisY[a] = prevY[a];
    p.emitAxisY[a] = y[a];
    p.emitHalf[a] = half[a];
    p.emitScaleRatio[a] = ratio[a];
    for (int r = 0; r < 3; ++r) p.layerPrevPlane[r][a] = plane[r][a];
    p.layerPos[a] = layerPos[a];
    p.layerRight[a] = layerRight[a];
    p.layerUp[a] = layerUp[a];
  }
  float wantX[3], wantY[3], wantZ[3], prevHalf[3];
  for (int a = 0; a < 3; ++a) {
    wantX[a] = lerp(prevX, x, a);
    wantY[a] = lerp(prevY, y, a);
    prevHalf[a] = ratio[a] * half[a];
  }
  normalised(wantX);
  normalised(wantY);
  cross(wantX, wantY, wantZ);
  normalised(wantZ);
  const EmitterFrame f = sampleEmitterFrameAt(p, t);
  for (int a = 0; a < 3; ++a) {
    EXPECT_NEAR(f.centre[a], lerp(prevPos, pos, a), 1e-4f) << "centre " << a;
    EXPECT_NEAR(f.axisX[a], wantX[a], 1e-5f) << "axis x " << a;
    EXPECT_NEAR(f.axisY[a], wantY[a], 1e-5f) << "axis y " << a;
    EXPECT_NEAR(f.axisZ[a], wantZ[a], 1e-5f) << "axis z " << a;
    EXPECT_NEAR(f.half[a], lerp(prevHalf, half, a), 1e-5f) << "half " << a;
  }

  float wantNormal[3], right[3], up[3];
  for (int a = 0; a < 3; ++a) {
    right[a] = lerp(plane[1], layerRight, a);
    up[a] = lerp(plane[2], layerUp, a);
  }
  cross(right, up, wantNormal);
  normalised(wantNormal);
  const EmitterPlaneFrame lf = sampleEmitterAxesAt(p, t);
  for (int a = 0; a < 3; ++a) {
    EXPECT_NEAR(lf.origin[a], lerp(plane[0], layerPos, a), 1e-4f) << "layer origin " << a;
    EXPECT_NEAR(lf.right[a], right[a], 1e-5f) << "layer right " << a;
    EXPECT_NEAR(lf.up[a], up[a], 1e-5f) << "layer up " << a;
    EXPECT_NEAR(lf.normal[a], wantNormal[a], 1e-5f) << "layer normal " << a;
  }

  // A stacked emitter keeps its axes as blended and blends its own previous
  // half-sizes.
  StackedEmitter e;
  std::memset(&e, 0, sizeof e);
  const float stackedPrevHalf[3] = {9.0f, 1.5f, 3.5f};
  for (int a = 0; a < 3; ++a) {
    e.prevPos[a] = prevPos[a];
    e.pos[a] = pos[a];
    e.prevAxisX[a] = 2.0f * prevX[a];
    e.axisX[a] = 2.0f * x[a];
    e.prevAxisY[a] = prevY[a];
    e.axisY[a] = 3.0f * y[a];
    e.prevHalf[a] = stackedPrevHalf[a];
    e.half[a] = half[a];
  }
  float sx[3], sy[3], sz[3];
  for (int a = 0; a < 3; ++a) {
    sx[a] = 2.0f * lerp(prevX, x, a);
    sy[a] = prevY[a] + t * (3.0f * y[a] - prevY[a]);
  }
  cross(sx, sy, sz);
  normalised(sz);
  const EmitterFrame sf = sampleStackedEmitterFrameAt(e, t);
  for (int a = 0; a < 3; ++a) {
    EXPECT_NEAR(sf.centre[a], lerp(prevPos, pos, a), 1e-4f) << "stacked centre " << a;
    EXPECT_NEAR(sf.axisX[a], sx[a], 1e-5f) << "stacked axis x " << a;
    EXPECT_NEAR(sf.axisY[a], sy[a], 1e-5f) << "stacked axis y " << a;
    EXPECT_NEAR(sf.axisZ[a], sz[a], 1e-5f) << "stacked axis z " << a;
    EXPECT_NEAR(sf.half[a], lerp(stackedPrevHalf, half, a), 1e-5f) << "stacked half " << a;
  }
}

// A layer plane and a stacked emitter with a path of two samples (the fewest
// a path has) follow the path, not their previous poses: each member blended
// between the samples.
TEST(EmitterPoses, PathsOfTwoSamplesAreFollowed) {
  SimParams p;
  clearSimParams(p);
  p.pathCount = 2;
  const float pos[2][3] = {{3.0f, -5.0f, 11.0f}, {67.0f, 27.0f, 47.0f}};
  const float right[2][3] = {{2.0f, 0.5f, 0.0f}, {1.0f, 1.5f, -1.0f}};
  const float up[2][3] = {{0.0f, 3.0f, 1.0f}, {-1.0f, 2.0f, 2.0f}};
  for (int a = 0; a < 3; ++a)
    for (int k = 0; k < 2; ++k) {
      p.pathPos[k][a] = pos[k][a];
      p.pathAxisX[k][a] = right[k][a];
      p.pathAxisY[k][a] = up[k][a];
      p.layerPrevPlane[0][a] = -100.0f;  // a previous plane far from the path
      p.layerPrevPlane[1][a] = 7.0f;
      p.layerPrevPlane[2][a] = -7.0f;
    }
  const EmitterPlaneFrame f = sampleEmitterAxesAt(p, 0.25f);
  for (int a = 0; a < 3; ++a) {
    EXPECT_NEAR(f.origin[a], pos[0][a] + 0.25f * (pos[1][a] - pos[0][a]), 1e-4f) << a;
    EXPECT_NEAR(f.right[a], right[0][a] + 0.25f * (right[1][a] - right[0][a]), 1e-5f) << a;
    EXPECT_NEAR(f.up[a], up[0][a] + 0.25f * (up[1][a] - up[0][a]), 1e-5f) << a;
  }

  // A stacked emitter with a path of two samples likewise.
  StackedEmitter e;
  std::memset(&e, 0, sizeof e);
  e.pathCount = 2;
  const float scale[2][3] = {{2.0f, 3.0f, 5.0f}, {6.0f, 4.0f, 9.0f}};
  for (int a = 0; a < 3; ++a) {
    for (int k = 0; k < 2; ++k) {
      e.samplePosition[k][a] = pos[k][a];
      e.sampleAxisA[k][a] = right[k][a];
      e.sampleAxisB[k][a] = up[k][a];
      e.sampleScale[k][a] = scale[k][a];
    }
    e.prevPos[a] = e.pos[a] = -100.0f;  // poses far from the path
    e.prevHalf[a] = e.half[a] = 50.0f;
  }
  const EmitterFrame sf = sampleStackedEmitterFrameAt(e, 0.25f);
  for (int a = 0; a < 3; ++a) {
    EXPECT_NEAR(sf.centre[a], pos[0][a] + 0.25f * (pos[1][a] - pos[0][a]), 1e-4f) << "stacked " << a;
    EXPECT_NEAR(sf.axisX[a], right[0][a] + 0.25f * (right[1][a] - right[0][a]), 1e-5f) << "stacked " << a;
    EXPECT_NEAR(sf.half[a], scale[0][a] + 0.25f * (scale[1][a] - scale[0][a]), 1e-5f) << "stacked " << a;
  }
}

// The corner that travels farthest sets the travel: the centre moves by
// (80, -10, 13) while the half-sizes grow from (2, 3, 4.5) to (4, 2, 6), so
// the corner at (+, +, +) moves by (82, -11, 14.5).
TEST(EmitterMotion, CornerTravelAndMeasuredMotion) {
  SimParams p = movingEmitter();
  EXPECT_NEAR(emitterCornerTravel(p), std::sqrt(80.0f * 80.0f + 10.0f * 10.0f + 13.0f * 13.0f), 1e-4f);
  const float ratio[3] = {0.5f, 1.5f, 0.75f};
  for (int a = 0; a < 3; ++a) p.emitScaleRatio[a] = ratio[a];
  EXPECT_NEAR(emitterCornerTravel(p), std::sqrt(82.0f * 82.0f + 11.0f * 11.0f + 14.5f * 14.5f), 1e-4f);
  p.emitMotionScale = 1.0f;
  const EmitterInheritedMotion m = inheritedEmitterMotion(p, 0.5f, 1.0f, 1e9f);
  // (80, -10, 13) voxels over a frame of 4 x 0.01 s.
  const float speed[3] = {2000.0f, -250.0f, 325.0f};
  // The half-size a moment before (t = 0.48) over the one now (t = 0.5).
  const float halfRatio[3] = {2.96f / 3.0f, 2.52f / 2.5f, 5.22f / 5.25f};
  for (int a = 0; a < 3; ++a) {
    EXPECT_NEAR(m.motion[a], speed[a], 1e-2f) << a;
    EXPECT_NEAR(m.halfRatio[a], halfRatio[a], 1e-5f) << a;
  }
  // The speed cap shortens it, keeping its direction.
  const EmitterInheritedMotion capped = inheritedEmitterMotion(p, 0.5f, 1.0f, 500.0f);
  const float length = std::sqrt(2000.0f * 2000.0f + 250.0f * 250.0f + 325.0f * 325.0f);
  for (int a = 0; a < 3; ++a) EXPECT_NEAR(capped.motion[a], speed[a] * 500.0f / length, 1e-2f) << a;
  p.emitInterp = 0;
  EXPECT_EQ(emitterCornerTravel(p), 0.0f);
}

// The measured motion is the centre's travel over the frame times the motion
// scale, on each axis; the rotation factor carries the same scale.
TEST(EmitterMotion, MeasuredMotionCarriesTheMotionScale) {
  const float scales[] = {0.5f, 2.0f, -1.5f, 3.25f};
  for (float scale : scales) {
    SimParams p = movingEmitter();
    const float travel[3] = {8.0f, -6.0f, 3.0f};  // voxels over 4 x 0.01 s
    for (int a = 0; a < 3; ++a) p.emitPrev[a] = p.emitPos[a] - travel[a];
    p.emitMotionScale = scale;
    const EmitterInheritedMotion m = inheritedEmitterMotion(p, 0.5f, 0.75f, 1e9f);
    for (int a = 0; a < 3; ++a)
      EXPECT_NEAR(m.motion[a], travel[a] * scale / 0.04f, 1e-4f * std::fabs(travel[a] * scale / 0.04f)) << "scale " << scale << " axis " << a;
    // Rotation over 0.02 of the frame in 4 substeps.
    EXPECT_NEAR(m.rotationFactor, 0.75f * scale / (4.0f * 0.02f), 1e-3f) << "scale " << scale;
  }
}

TEST(EmitterMotion, StillEmitterHasOneWholeSamplePerSubstep) {
  SimParams p = movingEmitter();
  for (int a = 0; a < 3; ++a) p.emitPrev[a] = p.emitPos[a];
  const float d = emitterCornerTravel(p);
  EXPECT_EQ(d, 0.0f);
  const EmitterSamplePlan plan = planEmitterSubstepSamples(p, 2, d, 4.0f, true, 1, 1, 1);
  EXPECT_EQ(plan.count, 1);
  EXPECT_EQ(plan.weight, 1.0f);
}

TEST(EmitterMotion, StackedEmitterMovesAlongItsPathAtItsMeanSpeed) {
  StackedEmitter e{};
  e.interp = 1;
  e.motion[0] = 18.0f;  // |M| = 30
  e.motion[1] = -24.0f;
  e.pathCount = 3;
  const float pts[3][3] = {{0, 0, 0}, {10, 0, 0}, {10, 10, 0}};
  for (int i = 0; i < 3; ++i)
    for (int a = 0; a < 3; ++a) e.samplePosition[i][a] = pts[i][a];
  float m[3];
  stackedEmitterMotionAt(e, 0.25f, 1e9f, m);
  // Straight distance 14.14 travelled over 20 voxels of path: faster than |M| locally.
  EXPECT_GT(m[0], 30.0f);
  EXPECT_NEAR(m[1], 0.0f, 1e-4f);
  EXPECT_NEAR(m[2], 0.0f, 1e-4f);
  stackedEmitterMotionAt(e, 0.75f, 1e9f, m);
  EXPECT_NEAR(m[0], 0.0f, 1e-4f);
  EXPECT_GT(m[1], 30.0f);
  EXPECT_NEAR(m[2], 0.0f, 1e-4f);
  // Without interpolation the motion is M itself.
  e.interp = 0;
  stackedEmitterMotionAt(e, 0.75f, 1e9f, m);
  EXPECT_EQ(m[0], 18.0f);
  EXPECT_EQ(m[1], -24.0f);
  EXPECT_EQ(m[2], 0.0f);
}

}  // namespace
