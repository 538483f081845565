// Packing of emitter records: the layer image sampling tables against bad
// weights, the bilinear sample, the interpolated layer state and emitter
// frame, and the over-life and trail tables of the point slots.
#include "sources/emitter_packing.h"

#include "sources/emitter_motion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// The row table has one more entry than there are rows and carries the total so far: 0.75 after
// row 0, still 0.75 after the unusable row 1, then 3.75. The running sums restart on each row
// instead: entry 8, the last pixel, is 2 + 0 + 1 = 3, not 3.75.
TEST(LayerEmitCdf, RowTablesCountOnlyUsableWeights) {
  // Added even once, either of these would turn every later sum in the table into NaN or infinity.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> w = {0.5f, 1e6f, 0.25f,  // 1e6 or more counts as 0
                          -1.0f, nan, inf,     // negative, not a number, infinite: 0
                          2.0f, 0.0f, 1.0f};
  LayerEmitImage image;
  image.weights = w.data();
  image.width = 3;
  image.height = 3;
  buildLayerEmitCdf(&image);
  ASSERT_EQ(image.rowTable.size(), 4u);
  EXPECT_DOUBLE_EQ(image.rowTable[1], 0.75);
  EXPECT_DOUBLE_EQ(image.rowTable[2], 0.75);
  EXPECT_DOUBLE_EQ(image.rowTable[3], 3.75);
  EXPECT_DOUBLE_EQ(image.totalWeight, 3.75);
  EXPECT_FLOAT_EQ(image.runningSums[1], 0.5f);
  EXPECT_FLOAT_EQ(image.runningSums[8], 3.0f);
  destroyLayerEmitImage(&image);
  EXPECT_TRUE(image.rowTable.empty());
  EXPECT_EQ(image.totalWeight, 0.0);
}

// One image is built three times with no destroy between, so each build has to replace what the
// previous one left. Null weights still give a table of height + 1 entries, while a negative width
// leaves no running sums.
TEST(LayerEmitCdf, EmptyOrZeroImagesHaveNoWeight) {
  std::vector<float> zeros(12, 0.0f);
  LayerEmitImage image;
  image.weights = zeros.data();
  image.width = 4;
  image.height = 3;
  buildLayerEmitCdf(&image);
  EXPECT_EQ(image.totalWeight, 0.0);
  image.weights = nullptr;
  buildLayerEmitCdf(&image);
  EXPECT_EQ(image.totalWeight, 0.0);
  EXPECT_EQ(image.rowTable.size(), 4u);
  image.weights = zeros.data();
  image.width = -2;
  buildLayerEmitCdf(&image);
  EXPECT_TRUE(image.runningSums.empty());
  EXPECT_EQ(image.totalWeight, 0.0);
}

TEST(LayerEmitImages, BilinearSampleClampsToTheImage) {
  // 3 wide and 2 high, the value at column i and row j being i + 3 j: a
  // bilinear sample at (x, y) inside is x + 3 y.
  const float v[] = {0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f};
  struct Case {
    float x, y, want;
  };
  // For example, (9, 0.5) clamps to column 2 and gives 2 + 3 x 0.5 = 3.5. A NaN coordinate reads
  // as 0.
  const Case cases[] = {{0.5f, 0.5f, 2.0f},  {1.0f, 0.25f, 1.75f}, {1.5f, 0.75f, 3.75f},
                        {-5.0f, -5.0f, 0.0f}, {9.0f, 9.0f, 5.0f},   {9.0f, 0.5f, 3.5f},
                        {0.25f, 9.0f, 3.25f}, {std::nanf(""), 0.0f, 0.0f}};
  for (const Case& c : cases) EXPECT_FLOAT_EQ(sampleImageBilinear(v, 3, 2, c.x, c.y), c.want) << c.x << "," << c.y;
}

TEST(LayerEmitImages, InterpolatedStateAndFrameKeepUnitVectors) {
  LayerEmitState a{}, b{};
  a.normal[2] = 1.0f;
  b.normal[0] = 1.0f;
  b.origin[1] = 10.0f;
  // Halfway, the plain blend of the normals is (0.5, 0, 0.5), of length 0.707; scaling it back to
  // unit length gives 0.707 on both axes.
  const LayerEmitState s = lerpEmitterState(a, b, 0.5f);
  EXPECT_FLOAT_EQ(s.origin[1], 5.0f);
  EXPECT_NEAR(s.normal[0], std::sqrt(0.5f), 1e-6f);
  EXPECT_NEAR(s.normal[2], std::sqrt(0.5f), 1e-6f);

  // The second frame is the first turned a quarter about z. Neither sets axisZ, so the 1 expected
  // there can only come from the cross product of the blended x and y axes.
  SpawnEmitterFrame f0{}, f1{};
  f0.axisX[0] = f1.axisY[0] = 1.0f;
  f0.axisY[1] = 1.0f;
  f1.axisX[1] = -1.0f;
  f1.half[0] = 4.0f;
  const SpawnEmitterFrame f = lerpEmitterFrame(f0, f1, 0.5f);
  EXPECT_FLOAT_EQ(f.half[0], 2.0f);
  EXPECT_NEAR(f.axisX[0], std::sqrt(0.5f), 1e-6f);
  EXPECT_NEAR(f.axisZ[2], 1.0f, 1e-6f);
}

TEST(PointSlotTables, OverLifeSlotOnlyWhenACurveIsNotAllOnes) {
  SimParams p;
  clearSimParams(p);
  float curves[kOverLifeCurves][kCurveSamples];
  for (auto& c : curves)
    for (float& v : c) v = 1.0f;
  EXPECT_EQ(packOverLifeCurves(p, 2, curves), 0);
  EXPECT_EQ(p.pointSlotUsed[2], 0);
  curves[4][31] = 1.5f;  // clamped to 1: still all ones
  EXPECT_EQ(packOverLifeCurves(p, 2, curves), 0);
  curves[1][3] = -0.5f;
  // The result is the slot number plus one, which leaves 0 to mean that no slot is used.
  EXPECT_EQ(packOverLifeCurves(p, 2, curves), 3);
  EXPECT_EQ(p.pointSlotUsed[2], 1);
  EXPECT_EQ(p.pointOverLife[2][1][3], 0.0f);
  EXPECT_EQ(packOverLifeCurves(p, 8, curves), 0);  // no such slot
}

TrailControls trailControls() {
  TrailControls t{};
  t.enabled = true;
  t.copies = 4.0f;
  t.length = 10.0f;
  t.taperMode = 2;
  t.jitterAlong = 50.0f;
  t.jitterAcross = 2.0f;
  t.jitterTaperMix = 150.0f;
  t.jitterEvolution = -1.0f;
  t.trailSeed = 7.4f;
  for (int i = 0; i < kCurveSamples; ++i) t.taper[i] = 0.5f;
  return t;
}

// Some words of the float record hold the bits of an integer. Copying the bytes recovers it, where
// a float conversion would not.
int32_t wordInt(const float* w) {
  int32_t v;
  std::memcpy(&v, w, sizeof(v));
  return v;
}

TEST(PointSlotTables, TrailRecordAndFlag) {
  SimParams p;
  clearSimParams(p);
  TrailControls t = trailControls();
  EXPECT_EQ(packTrailSettings(p, 1, t), 2);
  const float* w = p.trailSettings[1];
  EXPECT_EQ(wordInt(w + 0), 4);
  EXPECT_EQ(wordInt(w + 2), 1);
  EXPECT_FLOAT_EQ(w[4], 0.5f);
  EXPECT_FLOAT_EQ(w[6], 1.0f);  // 150 percent, capped
  EXPECT_FLOAT_EQ(w[7], 0.0f);
  EXPECT_EQ(wordInt(w + 8), 7);
  EXPECT_EQ(p.trailSlotUsed[1], 1);
  // The record feeds the taper mean over the copies.
  float a = 0.0f, b = 0.0f;
  curveMeanOverSubsteps(reinterpret_cast<const uint32_t*>(w), &a, &b);
  EXPECT_FLOAT_EQ(a, 2.5f);
  t.jitterTaperMix = 40.0f;  // percent
  // Packing again overwrites the same slot, so w, which points into p, sees the new value.
  packTrailSettings(p, 1, t);
  EXPECT_FLOAT_EQ(w[6], 0.4f);

  struct Case {
    float copies, length;
    bool blur, on;
    int32_t stored;
  };
  // Copies are cut to a whole number, 16.6 to 16, and negatives to 0. The slot is on with copies
  // and a length, or with blur alone. The count is stored even when the slot is off, as in the
  // second case, which also shows that packing clears a flag set by the case before.
  const Case cases[] = {{16.6f, 10.0f, false, true, 16}, {4.0f, 0.0f, false, false, 4}, {0.0f, 5.0f, true, true, 0},
                        {0.0f, 5.0f, false, false, 0}, {-3.0f, 5.0f, false, false, 0}};
  for (const Case& c : cases) {
    t.copies = c.copies;
    t.length = c.length;
    t.velocityBlur = c.blur;
    packTrailSettings(p, 1, t);
    EXPECT_EQ(p.trailSlotUsed[1], c.on ? 1 : 0) << c.copies << " " << c.length;
    EXPECT_EQ(wordInt(p.trailSettings[1]), c.stored);
  }
  // These copies and this length would turn the slot on by themselves, so the disabled switch has
  // to override them.
  t.enabled = false;
  t.copies = 4.0f;
  t.length = 5.0f;
  packTrailSettings(p, 1, t);
  EXPECT_EQ(p.trailSlotUsed[1], 0);
}

}  // namespace
