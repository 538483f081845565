// The sources' helpers the step and the frame assembly use: collider motion
// within the frame, the emitter sample plan, the trail taper mean, the shell
// split, the curve record, the emitter span and the swept tile box.
#include "core/sim_params.h"
#include "sources/collider_motion.h"
#include "sources/emitter_motion.h"
#include "sources/emitter_packing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

NMB_Collider boxCollider() {
  NMB_Collider c;
  std::memset(&c, 0, sizeof(c));
  c.kind = kColliderBox;
  for (int a = 0; a < 3; ++a) c.half[a] = 4.0f;
  c.axisX[0] = c.axisY[1] = c.axisZ[2] = 1.0f;
  return c;
}

float dot3(const float* a, const float* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

TEST(ColliderAtSubstep, WithoutPreviousPoseIsStillAndHasNoMotion) {
  NMB_Collider c = boxCollider();
  c.centre[0] = 10.0f;
  c.prevCentre[0] = 99.0f;  // no previous axes: not a pose
  const NMB_Collider s = colliderAtSubstep(c, 0.5f, 0.25f);
  EXPECT_EQ(s.centre[0], 10.0f);
  EXPECT_EQ(s.prevCentre[0], 0.0f);
  EXPECT_EQ(s.prevAxisX[0], 0.0f);
  EXPECT_EQ(s.axisX[0], 1.0f);
}

TEST(ColliderAtSubstep, InterpolatesCentreAndRotation) {
  NMB_Collider c = boxCollider();
  c.centre[0] = 10.0f;
  // Previous pose: at the origin, turned 90 degrees about z.
  c.prevAxisX[1] = 1.0f;
  c.prevAxisY[0] = -1.0f;
  c.prevAxisZ[2] = 1.0f;
  const NMB_Collider s = colliderAtSubstep(c, 0.5f, 0.0f);
  EXPECT_NEAR(s.centre[0], 5.0f, 1e-5f);
  EXPECT_NEAR(s.prevCentre[0], 0.0f, 1e-5f);
  // Half way: 45 degrees.
  EXPECT_NEAR(s.axisX[0], std::sqrt(0.5f), 1e-5f);
  EXPECT_NEAR(s.axisX[1], std::sqrt(0.5f), 1e-5f);
  EXPECT_NEAR(s.prevAxisX[1], 1.0f, 1e-5f);
  EXPECT_NEAR(dot3(s.axisX, s.axisY), 0.0f, 1e-5f);
  // The end of the frame is the current pose.
  const NMB_Collider e = colliderAtSubstep(c, 1.0f, 0.5f);
  EXPECT_NEAR(e.axisX[0], 1.0f, 1e-5f);
  EXPECT_NEAR(e.centre[0], 10.0f, 1e-5f);
}

// Each centre component moves linearly between the poses; the sizes and the
// rest of the record are the current pose's.
TEST(ColliderAtSubstep, CentreMovesPerAxisAndTheSizesStay) {
  NMB_Collider c = boxCollider();
  const float centre[3] = {10.0f, -3.0f, 7.0f}, prev[3] = {2.0f, 1.0f, -1.0f}, half[3] = {4.0f, 5.0f, 6.0f};
  for (int a = 0; a < 3; ++a) {
    c.centre[a] = centre[a];
    c.prevCentre[a] = prev[a];
    c.half[a] = half[a];
  }
  c.prevAxisX[0] = c.prevAxisY[1] = c.prevAxisZ[2] = 1.0f;
  c.bounce = 0.3f;
  const float times[][2] = {{0.5f, 0.25f}, {0.75f, 0.0f}, {1.0f, 0.5f}};
  for (const auto& t : times) {
    const NMB_Collider s = colliderAtSubstep(c, t[0], t[1]);
    for (int a = 0; a < 3; ++a) {
      EXPECT_NEAR(s.centre[a], prev[a] + t[0] * (centre[a] - prev[a]), 1e-5f) << a;
      EXPECT_NEAR(s.prevCentre[a], prev[a] + t[1] * (centre[a] - prev[a]), 1e-5f) << a;
      EXPECT_EQ(s.half[a], half[a]) << a;
    }
    EXPECT_NEAR(s.prevAxisX[0], 1.0f, 1e-5f);
    EXPECT_EQ(s.bounce, 0.3f);
  }
}

TEST(ColliderAtSubstep, MirroredPlacementStaysMirrored) {
  NMB_Collider c = boxCollider();
  c.axisY[1] = -1.0f;  // determinant -1
  c.prevAxisX[0] = 1.0f;
  c.prevAxisY[1] = -1.0f;
  c.prevAxisZ[2] = 1.0f;
  const NMB_Collider s = colliderAtSubstep(c, 0.5f, 0.0f);
  EXPECT_NEAR(s.axisY[1], -1.0f, 1e-5f);
  EXPECT_NEAR(s.axisX[0], 1.0f, 1e-5f);
  EXPECT_NEAR(s.prevAxisY[1], -1.0f, 1e-5f);
}

TEST(Quaternions, RoundTripAndSlerpEnds) {
  const float m[9] = {0, -1, 0, 1, 0, 0, 0, 0, 1};  // 90 degrees about z
  float q[4], back[9];
  matrixToQuaternion(m, q);
  quaternionToMatrix(q, back);
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(back[i], m[i], 1e-6f) << i;
  const float id[4] = {0, 0, 0, 1};
  float s[4];
  quaternionSlerp(id, q, 1.0f, s);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(std::fabs(s[i]), std::fabs(q[i]), 1e-6f);
  // The shorter arc: -q is the same rotation.
  const float neg[4] = {-q[0], -q[1], -q[2], -q[3]};
  float h1[4], h2[4];
  quaternionSlerp(id, q, 0.5f, h1);
  quaternionSlerp(id, neg, 0.5f, h2);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(h1[i], h2[i], 1e-6f);
}

// A matrix to a quaternion along each of its four branches: a small turn
// (positive trace) and half turns or near half turns about axes led by x, by y
// and by z (each the largest diagonal entry). Each axis has three different
// components, so a wrong entry in any branch shows in the quaternion and in the
// matrix made back from it.
TEST(Quaternions, EveryBranchOfTheMatrixToQuaternionTurn) {
  struct TurnCase {
    float axis[3];
    float angle;
  };
  const TurnCase cases[] = {{{0.3f, -0.5f, 0.8f}, 0.7f},  // trace > 0
                            {{0.9f, 0.3f, -0.2f}, 3.0f},  // led by x
                            {{-0.25f, 0.85f, 0.4f}, 2.9f},  // led by y
                            {{0.35f, -0.15f, 0.9f}, 3.1f},  // led by z
                            {{-0.8f, -0.45f, 0.3f}, 3.14159265f}};
  for (const TurnCase& tc : cases) {
    const float l = std::sqrt(dot3(tc.axis, tc.axis));
    const float k[3] = {tc.axis[0] / l, tc.axis[1] / l, tc.axis[2] / l};
    const float c = std::cos(tc.angle), s = std::sin(tc.angle);
    // Rodrigues: R = c I + s [k]x + (1 - c) k k^T, row-major.
    const float cross[9] = {0, -k[2], k[1], k[2], 0, -k[0], -k[1], k[0], 0};
    float m[9];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) m[i * 3 + j] = (i == j ? c : 0.0f) + s * cross[i * 3 + j] + (1.0f - c) * k[i] * k[j];
    SCOPED_TRACE(::testing::Message() << "axis " << k[0] << "," << k[1] << "," << k[2] << " angle " << tc.angle
                                      << " diagonal " << m[0] << "," << m[4] << "," << m[8]);
    float q[4], back[9];
    matrixToQuaternion(m, q);
    const float half = 0.5f * tc.angle, expect[4] = {k[0] * std::sin(half), k[1] * std::sin(half),
                                                      k[2] * std::sin(half), std::cos(half)};
    const float sign = q[0] * expect[0] + q[1] * expect[1] + q[2] * expect[2] + q[3] * expect[3] < 0.0f ? -1.0f : 1.0f;
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(sign * q[i], expect[i], 2e-4f) << i;
    quaternionToMatrix(q, back);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(back[i], m[i], 2e-4f) << i;
  }
}

SimParams paramsWith(int32_t substeps, int32_t maxSubsteps) {
  static SimParams p;
  clearSimParams(p);
  p.substeps = substeps;
  p.maxSubsteps = maxSubsteps;
  return p;
}

TEST(PlanEmitterSamples, StillEmitterGetsOneSampleAtTheSubstep) {
  const SimParams& p = paramsWith(4, 8);
  const EmitterSamplePlan plan = planEmitterSubstepSamples(p, 1, 0.0f, 5.0f, true, 2.0f, 3.0f, 4.0f);
  EXPECT_EQ(plan.count, 1);
  EXPECT_FLOAT_EQ(plan.weight, 1.0f);
  EXPECT_FLOAT_EQ(plan.start, 0.25f);
  EXPECT_FLOAT_EQ(plan.end, 0.5f);
  EXPECT_FLOAT_EQ(plan.planDensity, 2.0f);
  EXPECT_FLOAT_EQ(plan.planTemperature, 3.0f);
}

TEST(PlanEmitterSamples, FastSmallEmitterGetsTheCapOfSamplesEachWholeWeight) {
  const SimParams& p = paramsWith(2, 8);
  // 100 voxels per substep, radius 1: spacing 12.5 > 2 r.
  const EmitterSamplePlan plan = planEmitterSubstepSamples(p, 0, 200.0f, 1.0f, true, 1, 1, 1);
  EXPECT_EQ(plan.count, 8);
  EXPECT_FLOAT_EQ(plan.weight, 1.0f);
}

TEST(PlanEmitterSamples, OverlappingSamplesShareOneAmount) {
  const SimParams& p = paramsWith(1, 8);
  // 4 voxels of travel: 4 samples one voxel apart, radius 10: they overlap fully.
  const EmitterSamplePlan plan = planEmitterSubstepSamples(p, 0, 4.0f, 10.0f, false, 1, 1, 1);
  EXPECT_EQ(plan.count, 4);
  EXPECT_FLOAT_EQ(plan.w, 4.0f);
  EXPECT_FLOAT_EQ(plan.weight, 0.25f);
  // Without interpolation every sample lies at the end of the frame.
  EXPECT_FLOAT_EQ(plan.start, 1.0f);
  EXPECT_FLOAT_EQ(plan.end, 1.0f);
}

TEST(PlanEmitterSamples, BadInputsGiveOneSample) {
  const SimParams& p = paramsWith(0, 0);
  for (float d : {-5.0f, std::nanf(""), 1e30f}) {
    const EmitterSamplePlan plan = planEmitterSubstepSamples(p, 0, d, 1.0f, true, 1, 1, 1);
    EXPECT_EQ(plan.count, 1);
    EXPECT_FLOAT_EQ(plan.start, 1.0f);
  }
}

std::vector<uint32_t> trailRecord(int32_t copies, bool blur, float taper) {
  std::vector<uint32_t> w(kTrailSettingWords, 0);
  w[0] = static_cast<uint32_t>(copies);
  w[3] = blur ? 1u : 0u;
  for (int i = 0; i < 32; ++i) std::memcpy(&w[9 + i], &taper, 4);
  return w;
}

TEST(CurveMeanOverSubsteps, ConstantTaperSumsTheCopies) {
  float a = 0, b = 0;
  const std::vector<uint32_t> t = trailRecord(4, false, 0.5f);
  EXPECT_FLOAT_EQ(curveMeanOverSubsteps(t.data(), &a, &b), 2.5f);  // 5 copies x 0.5
  EXPECT_FLOAT_EQ(b, 5.0f);
  // With velocity blur the end copies weigh half.
  const std::vector<uint32_t> blur = trailRecord(4, true, 0.5f);
  curveMeanOverSubsteps(blur.data(), &a, &b);
  EXPECT_FLOAT_EQ(b, 4.0f);
  EXPECT_FLOAT_EQ(a, 2.0f);
}

TEST(CurveMeanOverSubsteps, ZeroTaperAndNoCopies) {
  float a = 0, b = 0;
  const std::vector<uint32_t> zero = trailRecord(3, false, 0.0f);
  EXPECT_FLOAT_EQ(curveMeanOverSubsteps(zero.data(), &a, &b), -1.0f);
  const std::vector<uint32_t> none = trailRecord(0, false, 0.75f);
  EXPECT_FLOAT_EQ(curveMeanOverSubsteps(none.data(), &a, &b), 0.75f);
  EXPECT_FLOAT_EQ(b, 1.0f);
  // More than 16 copies count as 16.
  const std::vector<uint32_t> many = trailRecord(40, false, 1.0f);
  curveMeanOverSubsteps(many.data(), &a, &b);
  EXPECT_FLOAT_EQ(b, 17.0f);
}

TEST(EmitterPacking, ShellOfASurfaceOnlyEmitter) {
  float centre = -1, half = -1;
  // Width 20 px at 1 vox/px: half width 10; thickness 4 x 1 -> shell half 2, centred at 8.
  EXPECT_FLOAT_EQ(emitterHalfSizeAndShell(20.0f, 4.0f, true, 1.0f, 1.0f, &centre, &half), 10.0f);
  EXPECT_FLOAT_EQ(half, 2.0f);
  EXPECT_FLOAT_EQ(centre, 8.0f);
  // Thicker than the half width: half of the half width, centred at its half.
  emitterHalfSizeAndShell(20.0f, 40.0f, true, 1.0f, 1.0f, &centre, &half);
  EXPECT_FLOAT_EQ(half, 5.0f);
  EXPECT_FLOAT_EQ(centre, 5.0f);
  // Not surface only: the whole shape; tiny widths keep half a voxel.
  EXPECT_FLOAT_EQ(emitterHalfSizeAndShell(0.1f, 4.0f, false, 1.0f, 1.0f, &centre, &half), 0.5f);
  EXPECT_FLOAT_EQ(centre, 0.0f);
  EXPECT_FLOAT_EQ(half, 0.5f);
}

TEST(EmitterPacking, CurveRecordAndReach) {
  const float nodes[6] = {0, 0, 0, 10, 0, 0};
  StackedEmitterPack pack{};
  const EmitterScaleContext scale{2.0f, 0.5f, 3.0f};
  const float reach = packStackedEmitter(scale, &pack, nodes, nullptr, 2, 0, 10.0f, 2.0f, false, 10, 90, 5, 20,
                                         4.0f, 3.0f, 5.0f, 30.0f, 50.0f, 1.0f);
  EXPECT_EQ(pack.nodes, nodes);
  EXPECT_EQ(pack.nodeCount, 2);
  EXPECT_FLOAT_EQ(pack.windowStart, 0.1f);
  EXPECT_FLOAT_EQ(pack.windowEnd, 0.9f);
  EXPECT_FLOAT_EQ(pack.windowOffset, 0.05f);
  EXPECT_FLOAT_EQ(pack.windowFeather, 0.2f);
  EXPECT_FLOAT_EQ(pack.swirlSpeed, 12.0f);
  EXPECT_FLOAT_EQ(pack.swirlRadius, 6.0f);
  EXPECT_FLOAT_EQ(pack.flowSpeed, 15.0f);
  EXPECT_FLOAT_EQ(pack.flowWidth, 60.0f);
  EXPECT_FLOAT_EQ(pack.hold, 0.5f);
  // max(1 x 2, half width 10, swirl radius 6, flow width / 2 = 30)
  EXPECT_FLOAT_EQ(reach, 30.0f);
  EXPECT_FLOAT_EQ(pack.reach, 30.0f);
}

TEST(EmitterPacking, SpanOfAxes) {
  // Twice the longer axis, whichever of the two it is.
  struct Case {
    float a[3], b[3];
    float span;
  };
  const Case cases[] = {
      {{3, 4, 0}, {0, 0, 2}, 10.0f},
      {{0, 0, 2}, {2, 3, 6}, 14.0f},
      {{1, -2, 2}, {-4, 0, 3}, 10.0f},
  };
  for (const Case& c : cases) EXPECT_FLOAT_EQ(emitterSpanFromAxes(c.a, c.b), c.span);
}

// A box centred at (x, 42, -18) whose three axes lean off the grid axes, of
// lengths about half, 2 half and 3 half, with components of both signs on
// every grid axis: it reaches 2.5 + half voxels from its centre on x, 10.5 on
// y and 15 on z when half is 4, and any two of its corner signs taken as one
// would reach less on some axis.
EmitterBoxPlacement placementAt(float x, float half) {
  EmitterBoxPlacement p{};
  p.centre[0] = x;
  p.centre[1] = 42.0f;
  p.centre[2] = -18.0f;
  const float axisX[3] = {half, -1.5f, 2.0f}, axisY[3] = {1.0f, 2.0f * half, -1.0f},
              axisZ[3] = {-1.5f, 1.0f, 3.0f * half};
  for (int a = 0; a < 3; ++a) {
    p.axisX[a] = axisX[a];
    p.axisY[a] = axisY[a];
    p.axisZ[a] = axisZ[a];
  }
  return p;
}

TEST(SweptBounds, CoversBothPlacements) {
  struct Case {
    float x0, x1;  // centre x of the two placements
    int32_t first[3], count[3];
  };
  const Case cases[] = {
      // x 9.5 .. 106.5, y 31.5 .. 52.5, z -33 .. -3.
      {16.0f, 100.0f, {0, 0, -2}, {4, 2, 2}},
      // A negative corner on x lies in tile -1: x -5.5 .. 7.5.
      {1.0f, 1.0f, {-1, 0, -2}, {2, 2, 2}},
  };
  for (const Case& c : cases) {
    TileBox box;
    ASSERT_TRUE(colliderSweptBounds(placementAt(c.x0, 4.0f), placementAt(c.x1, 4.0f), &box));
    for (int a = 0; a < 3; ++a) {
      EXPECT_EQ(box.first[a], c.first[a]) << c.x0 << " axis " << a;
      EXPECT_EQ(box.count[a], c.count[a]) << c.x0 << " axis " << a;
    }
  }
}

TEST(SweptBounds, HugeOrBrokenBoxesMarkNothing) {
  TileBox box;
  EXPECT_FALSE(colliderSweptBounds(placementAt(0.0f, 1.0e5f), placementAt(0.0f, 1.0e5f), &box));
  EXPECT_FALSE(colliderSweptBounds(placementAt(std::nanf(""), 4.0f), placementAt(0.0f, 4.0f), &box));
  EXPECT_FALSE(colliderSweptBounds(placementAt(0.0f, 4.0f), placementAt(std::numeric_limits<float>::infinity(), 4.0f), &box));
}

TEST(SweptBounds, StackedLayerPlacements) {
  StackedEmitter e;
  std::memset(&e, 0, sizeof(e));
  e.pos[0] = 50.0f;
  e.imageHalfAxisX[0] = 10.0f;
  e.imageHalfAxisY[1] = 10.0f;
  e.imageNormal[2] = 1.0f;
  e.imageHalfThickness = 2.0f;
  EmitterBoxPlacement now, before;
  stackedEmitterPlacements(e, &now, &before);
  EXPECT_FLOAT_EQ(now.axisZ[2], 2.0f);
  EXPECT_FLOAT_EQ(before.centre[0], 50.0f) << "no interpolation: the current pose twice";
  e.interp = 1;
  e.prevPos[0] = -50.0f;
  e.placement[0] = 10.0f;
  e.placement[4] = 10.0f;
  e.placement[8] = 1.0f;
  stackedEmitterPlacements(e, &now, &before);
  EXPECT_FLOAT_EQ(before.centre[0], -50.0f);
  TileBox box;
  ASSERT_TRUE(colliderSweptBounds(now, before, &box));
  EXPECT_EQ(box.first[0], -2);  // voxel -60
  EXPECT_EQ(box.count[0], 4);   // to voxel 60: tile 1
}

}  // namespace
