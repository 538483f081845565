// The step's built-in tuning rules and small utility routines.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "core/sim_params.h"
#include "core/tuning.h"

TEST(TuningRules, SubstepCaps) {
  struct Case {
    int32_t resolution, cap, hard;
  } cases[] = {{256, 8, 32}, {512, 16, 64}, {1024, 32, 128}, {32, 2, 8}, {48, 2, 8}, {384, 12, 48}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resolution);
    EXPECT_EQ(substepCap(c.resolution), c.cap);
    EXPECT_EQ(hardSubstepCap(c.resolution), c.hard);
  }
  EXPECT_EQ(idleGraceChecks(0), 8);
  EXPECT_EQ(idleGraceChecks(3), 24);
}

TEST(TuningRules, SubstepDecrement) {
  struct Case {
    int32_t a, cap, resolution, expected;
  } cases[] = {
      {64, 8, 256, 8},     // above the cap: an eighth
      {8, 8, 256, 1},      // at the cap: the floor step
      {16, 8, 1024, 2},    // an eighth equal to the floor: the floor
      {40, 8, 1024, 5},
      {200, 32, 1536, 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a);
    EXPECT_EQ(substepDecrement(c.a, c.cap, c.resolution), c.expected);
  }
}

TEST(TuningRules, ScalarRoutines) {
  EXPECT_EQ(modeIndex(0, 2), 1);
  EXPECT_EQ(modeIndex(3, 2), 2);
  EXPECT_EQ(modeIndex(1, 3), 0);
  EXPECT_EQ(modeIndex(4, 3), 2);
  EXPECT_EQ(safeReciprocal(0.001f), 0.0f);
  EXPECT_FLOAT_EQ(safeReciprocal(0.002f), 500.0f);
  EXPECT_EQ(safeReciprocal(-4.0f), 0.0f);
  EXPECT_EQ(speedOverKnee(20.0f), 0.0f);
  EXPECT_FLOAT_EQ(speedOverKnee(50.0f), 2.5f);
  EXPECT_EQ(operationKind(1), 0);
  EXPECT_EQ(operationKind(2), 2);
  EXPECT_EQ(operationKind(3), 1);
  EXPECT_EQ(operationKind(0), 1);
  EXPECT_EQ(rateToFraction(0.0f, 1.0f), -1.0f);
  EXPECT_FLOAT_EQ(rateToFraction(2.0f, 0.5f), 1.0f - std::exp(-1.0f));
  EXPECT_EQ(falloffExp50(0.0f), 1.0f);
  EXPECT_FLOAT_EQ(falloffExp50(0.02f), std::exp(-1.0f));
  EXPECT_EQ(knobHalfWeight(), 0.5f);
  EXPECT_EQ(fuelRefValue(), 20.0f);
  EXPECT_EQ(speedCapFactor(), 4.0f);
  EXPECT_EQ(speedCapFactorFor(0.05f), 4.0f);
  EXPECT_EQ(speedCapFactorFor(2.0f), 2.0f);
  EXPECT_EQ(courantLimitFor(), 2.5f);
  EXPECT_TRUE(flagAnd(true, 0.5f));
  EXPECT_FALSE(flagAnd(true, 0.0f));
  EXPECT_FALSE(flagAnd(false, 1.0f));
}

TEST(TuningRules, FarFieldWeightIsClamped) {
  auto p = std::make_unique<SimParams>();
  clearSimParams(*p);
  EXPECT_FLOAT_EQ(farFieldWeight(*p), 0.99f);
  p->farFieldAlpha = 0.37f;  // inside the range: kept
  EXPECT_FLOAT_EQ(farFieldWeight(*p), 0.37f);
  p->farFieldAlpha = 2.0f;
  EXPECT_FLOAT_EQ(farFieldWeight(*p), 0.99f);
  p->farFieldAlpha = -1.0f;
  EXPECT_EQ(farFieldWeight(*p), 0.0f);
}

TEST(TuningRules, PolylineAndPath) {
  // No point at the origin and every component different, so a dropped or
  // swapped term shows.
  const float pts[3][3] = {{1, -2, 3}, {10, 0, 2}, {10, 10, 4}};
  float out[3];
  EXPECT_FLOAT_EQ(lerpPolyline(pts, 3, 0.25f, out), 2.5f);
  EXPECT_FLOAT_EQ(out[0], 5.5f);
  EXPECT_FLOAT_EQ(out[1], -1.0f);
  EXPECT_FLOAT_EQ(lerpPolyline(pts, 3, 1.0f, out), 4.0f);  // last segment at u = 1
  EXPECT_FLOAT_EQ(out[1], 10.0f);
  // Outside [0, 1] the end segments extrapolate; nothing reads past the array.
  lerpPolyline(pts, 3, 2.0f, out);
  EXPECT_FLOAT_EQ(out[1], 30.0f);
  lerpPolyline(pts, 3, std::numeric_limits<float>::quiet_NaN(), out);

  const float prev[3] = {1, -2, 3}, cur[3] = {4, 8, -5};
  EmitterPathSamples few{pts, 1, prev, cur};
  emitterPathPosition(few, 0.5f, out);
  EXPECT_FLOAT_EQ(out[0], 2.5f);
  EXPECT_FLOAT_EQ(out[1], 3.0f);
  EXPECT_FLOAT_EQ(out[2], -1.0f);
  EmitterPathSamples many{pts, 3, prev, cur};
  emitterPathPosition(many, 0.75f, out);
  EXPECT_FLOAT_EQ(out[0], 10.0f);
  EXPECT_FLOAT_EQ(out[1], 5.0f);
}

TEST(TuningRules, ClampVectorLength) {
  // Length 13, every component different and non-zero.
  float v[3] = {3, 4, -12};
  clampVectorLength(6.5f, v);
  EXPECT_FLOAT_EQ(v[0], 1.5f);
  EXPECT_FLOAT_EQ(v[1], 2.0f);
  EXPECT_FLOAT_EQ(v[2], -6.0f);
  float w[3] = {3, 4, -12};
  clampVectorLength(13.5f, w);
  EXPECT_EQ(w[0], 3.0f);
  EXPECT_EQ(w[1], 4.0f);
  EXPECT_EQ(w[2], -12.0f);
  float tiny[3] = {1e-7f, 0, 0};
  clampVectorLength(0.0f, tiny);
  EXPECT_EQ(tiny[0], 1e-7f);
}

TEST(TuningRules, HashRandomIsDeterministicAndInRange) {
  // Reference value worked by hand from the hash rule.
  uint32_t h = 2u * 668265263u + 1500u * 374761393u - 3u * 2048144777u;
  h ^= h >> 13;
  h *= 1274126177u;
  const float expected = static_cast<float>((h ^ (h >> 16)) & 0xFFFFFFu) / 16777216.0f;
  EXPECT_EQ(hashRandom(1.5f, 2, 3), expected);
  for (int i = 0; i < 1000; ++i) {
    const float r = hashRandom(i * 0.37f, i, -i);
    EXPECT_GE(r, 0.0f);
    EXPECT_LT(r, 1.0f);
  }
  // Huge or non-finite times still give a number in range.
  for (float x : {1e30f, -1e30f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
    const float r = hashRandom(x, 1, 1);
    EXPECT_GE(r, 0.0f);
    EXPECT_LT(r, 1.0f);
  }
}

TEST(TuningRules, PoolHalfPointer) {
  alignas(8) static unsigned char pool[4];
  EXPECT_EQ(poolHalfPointer(pool, 186624 * 4, false), pool);
  EXPECT_EQ(static_cast<unsigned char*>(poolHalfPointer(pool, 186624 * 4, true)) - pool, 2 * 186624);
  // Only whole float tiles count.
  EXPECT_EQ(static_cast<unsigned char*>(poolHalfPointer(pool, 186624 * 3 + 100, true)) - pool, 3 * 93312);
  EXPECT_EQ(poolHalfPointer(nullptr, 186624 * 4, true), nullptr);
}

TEST(TuningRules, CurveEmitters) {
  auto p = std::make_unique<SimParams>();
  clearSimParams(*p);
  EXPECT_FALSE(hasCurveEmitter(*p));
  EXPECT_EQ(curveEmitterSpeed(*p), 0.0f);

  p->emitShape = 5;
  p->curves[0].nodeCount = 1;  // one node is no curve
  p->curves[0].swirlSpeed = 100.0f;
  EXPECT_FALSE(hasCurveEmitter(*p));
  p->curves[0].nodeCount = 2;
  p->curves[0].flowSpeed = -20.0f;
  EXPECT_TRUE(hasCurveEmitter(*p));
  EXPECT_FLOAT_EQ(curveEmitterSpeed(*p), 120.0f);

  // Stacked emitter 2 uses curve record 3, and only while it is active.
  p->emitShape = 1;
  p->stacked[2].shape = 5;
  p->curves[3].nodeCount = 4;
  p->curves[3].swirlSpeed = -300.0f;
  p->stackedCount = 2;
  EXPECT_FALSE(hasCurveEmitter(*p));
  p->stackedCount = 3;
  EXPECT_TRUE(hasCurveEmitter(*p));
  EXPECT_FLOAT_EQ(curveEmitterSpeed(*p), 300.0f);
  p->stacked[2].points = 1;
  EXPECT_FALSE(hasCurveEmitter(*p));
  p->stacked[2].points = 0;
  p->stacked[2].layer = 1;
  EXPECT_FALSE(hasCurveEmitter(*p));
  // A count beyond the table reads no further than 7 stacked emitters.
  p->stacked[2].layer = 0;
  p->stackedCount = 1000;
  EXPECT_TRUE(hasCurveEmitter(*p));
}
