// The emitters stage over whole substeps: a fast emitter with motion samples
// leaves a continuous streak where a single sample per substep leaves
// separate blobs, emission is the same for the same seed and changes with
// it, stacked emitters are stamped after the main one, and a moving layer
// takes a pose sample per voxel of travel.
#include "nmb_cuda.h"

#include "emission_fixture.h"

#include "core/step_frame.h"
#include "step/step_stages.h"
#include "sources/emission_stages.h"
#include "sources/layer_emit.h"
#include "core/tile_box.h"
#include "core/tile_grid.h"
#include "core/device_array.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace emission_test {
namespace {

class EmissionStageTest : public EmissionTest {
 protected:
  void SetUp() override {
    EmissionTest::SetUp();
    prepareTileBox({1, 2, 2}, {6, 3, 3});  // x 32 .. 223, y and z 64 .. 127
  }
  void TearDown() override {
    if (sim_) sim_->stepFrame = nullptr;
    EmissionTest::TearDown();
  }

  // A sphere of radius 4 that moves in one frame from (40, 78, 112) to
  // (200, 102, 92): slanted, rising in y while falling in z.
  static constexpr float kFrom[3] = {40.0f, 78.0f, 112.0f}, kTo[3] = {200.0f, 102.0f, 92.0f};
  SimParams movingSphere(int32_t maxSamples) {
    SimParams p = step_test::quietFrame(4, 0.01f);
    p.pointsOnly = 0;
    p.emitShape = 1;
    p.emitInterp = 1;
    p.maxSubsteps = maxSamples;
    for (int a = 0; a < 3; ++a) {
      p.emitPos[a] = kTo[a];
      p.emitPrev[a] = kFrom[a];
      p.emitHalf[a] = 4.0f;
      p.emitScaleRatio[a] = 1.0f;
    }
    p.emitRadius = 4.0f;
    p.emitAxisX[0] = p.emitPrevAxisX[0] = 1.0f;
    p.emitAxisY[1] = p.emitPrevAxisY[1] = 1.0f;
    p.emitAxisZ[2] = p.emitPrevAxisZ[2] = 1.0f;
    p.emitSoftness = 0.2f;
    p.emitDensity = 10.0f;
    p.emitDensOp = 1;
    p.emitTempOp = 1;
    p.emitFlameOp = 1;
    return p;
  }
  // The voxel nearest the path's centre line where it crosses x.
  static int32_t pathY(int32_t x) { return std::lround(kFrom[1] + (kTo[1] - kFrom[1]) * (x - kFrom[0]) / (kTo[0] - kFrom[0])); }
  static int32_t pathZ(int32_t x) { return std::lround(kFrom[2] + (kTo[2] - kFrom[2]) * (x - kFrom[0]) / (kTo[0] - kFrom[0])); }

  // Runs the emitters stage over every substep of the frame.
  void runFrame(const SimParams& p) {
    StepFrameValues frame;
    frame.activeCount = activeCount();
    frame.speedCap = 1e9f;
    for (int a = 0; a < 3; ++a) frame.noiseOffset[a] = static_cast<float>(p.forceSeed % 97) * (a + 1);
    sim_->stepFrame = &frame;
    for (int32_t s = 0; s < p.substeps; ++s) {
      runEmitStage(sim_, p, s);
      runEmittersStage(sim_, p, s);
    }
    syncCudaStream(&sim_->stream);
    sim_->stepFrame = nullptr;
    ASSERT_TRUE(checkCudaError(nullptr));
  }

  // Voxels with density on the path's centre line from x = 44 to 196.
  int32_t filledOnPath() {
    const std::vector<uint16_t> d = halfChannel(sim_->density);
    int32_t filled = 0;
    for (int32_t x = 44; x <= 196; ++x) filled += voxel(d, x, pathY(x), pathZ(x)) > 0.0f;
    return filled;
  }
};

TEST_F(EmissionStageTest, MotionSamplesLeaveAContinuousStreak) {
  runFrame(movingSphere(16));
  EXPECT_EQ(filledOnPath(), 196 - 44 + 1);
  // Nothing beyond the path's ends and radius, nor where the path would
  // run with its y and z exchanged.
  const std::vector<uint16_t> d = halfChannel(sim_->density);
  EXPECT_EQ(voxel(d, 120, pathY(120) + 8, pathZ(120)), 0.0f);
  EXPECT_EQ(voxel(d, 120, pathY(120), pathZ(120) - 8), 0.0f);
  EXPECT_EQ(voxel(d, 210, pathY(210), pathZ(210)), 0.0f);
  EXPECT_EQ(voxel(d, 60, pathZ(60), pathY(60)), 0.0f);
}

TEST_F(EmissionStageTest, OneSamplePerSubstepLeavesSeparateBlobs) {
  runFrame(movingSphere(1));
  const int32_t filled = filledOnPath();
  EXPECT_GT(filled, 0);
  EXPECT_LT(filled, (196 - 44 + 1) / 2);
}

TEST_F(EmissionStageTest, SameSeedSameEmissionOtherSeedOther) {
  SimParams p = movingSphere(8);
  p.breakupScale = 6.0f;
  p.breakupAmtDens = 0.8f;
  p.breakupOctaves = 3;
  p.breakupSpeed = 0.5f;
  p.emitVel[1] = 30.0f;
  p.emitVelNoise = 50.0f;
  p.emitNoiseInvScale = 0.1f;
  p.forceSeed = 11;
  runFrame(p);
  const std::vector<uint16_t> first = halfChannel(sim_->density);
  const std::vector<uint16_t> firstVel = halfChannel(sim_->velocityY);
  EXPECT_GT(filledOnPath(), 0);

  fillHalf(sim_->density, 0.0f);
  fillHalf(sim_->velocityY, 0.0f);
  runFrame(p);
  EXPECT_EQ(halfChannel(sim_->density), first);
  EXPECT_EQ(halfChannel(sim_->velocityY), firstVel);

  fillHalf(sim_->density, 0.0f);
  p.forceSeed = 12;
  runFrame(p);
  EXPECT_NE(halfChannel(sim_->density), first);
}

TEST_F(EmissionStageTest, StackedEmitterStampsItsOwnShapeAndSkipsWhenEmpty) {
  SimParams p = movingSphere(4);
  p.pointsOnly = 1;  // the main emitter emits points: nothing of it here
  p.stackedCount = 2;
  // Boxes of half-sizes 3, 2.5 and 4.
  const float half[3] = {3.0f, 2.5f, 4.0f};
  for (StackedEmitter* e : {&p.stacked[0], &p.stacked[1]}) {
    e->shape = 2;
    for (int a = 0; a < 3; ++a) e->half[a] = e->prevHalf[a] = half[a];
    e->axisX[0] = e->axisY[1] = e->axisZ[2] = 1.0f;
    e->prevAxisX[0] = e->prevAxisY[1] = e->prevAxisZ[2] = 1.0f;
    e->pos[0] = 150.0f;
    e->pos[1] = 84.0f;
    e->pos[2] = 106.0f;
  }
  // Either slot may be the one that emits; the other (all amounts 0, at x = 100) is skipped.
  for (int32_t emitting : {0, 1}) {
    SCOPED_TRACE(emitting);
    fillHalf(sim_->density, 0.0f);
    SimParams q = p;
    q.stacked[emitting].density = 5.0f;
    // It moves from (150, 70, 88) to (150, 122, 104) in the frame: its
    // motion samples leave an unbroken streak.
    StackedEmitter& moving = q.stacked[emitting];
    moving.interp = 1;
    moving.prevPos[0] = 150.0f;
    moving.prevPos[1] = 70.0f;
    moving.prevPos[2] = 88.0f;
    moving.pos[1] = 122.0f;
    moving.pos[2] = 104.0f;
    q.stacked[1 - emitting].pos[0] = 100.0f;
    runFrame(q);
    const std::vector<uint16_t> d = halfChannel(sim_->density);
    for (int32_t y = 74; y <= 118; ++y) {
      const int32_t z = std::lround(88.0f + 16.0f * (y - 70) / 52.0f);
      EXPECT_GT(voxel(d, 150, y, z), 0.0f) << y;
      EXPECT_EQ(voxel(d, 150, y, z + 6), 0.0f) << y;  // beyond the box's z half-size
    }
    EXPECT_EQ(voxel(d, 150, 92, 83), 0.0f);  // on the streak with y and z exchanged
    EXPECT_EQ(voxel(d, 100, 84, 106), 0.0f);
    EXPECT_EQ(voxel(d, 60, pathY(60), pathZ(60)), 0.0f);
  }
}

}  // namespace
}  // namespace emission_test

namespace emission_test {
namespace {

// The main layer and a stacked layer share the one image slot: in every
// substep each stamps its own image with its own sides, so the main layer
// (a 10 x 6 image of ones) adds its amount in both substeps, and the stacked
// one (a 7 x 9 image set on its left three columns) adds its own on its left
// part only, even though each image was loaded in between.
class LayerStageTest : public EmissionTest {
 protected:
  void SetUp() override {
    EmissionTest::SetUp();
    prepareTileBox({1, 1, 1}, {2, 2, 2});
  }
  void TearDown() override {
    if (sim_) sim_->stepFrame = nullptr;
    EmissionTest::TearDown();
  }
  // A frame of `substeps` substeps of dt whose main emitter is a layer of the
  // 8 x 8 image `pixels` (a device image of 64 values allocated).
  SimParams layerFrame(int32_t substeps, float dt, const float* pixels) {
    EXPECT_TRUE(allocDeviceArray32(&sim_->layerImage, 64));
    sim_->layerImageCapacity = 64;
    SimParams p = step_test::quietFrame(substeps, dt);
    p.pointsOnly = 0;
    p.emitShape = 4;
    p.layerTex = pixels;
    p.layerDims[0] = p.layerDims[1] = 8;
    return p;
  }
  // The main layer as a slab 3 voxels thick facing +z at kCentre, its
  // half-width along x and half-height along y, adding 0.1 a substep in one
  // substep a frame.
  static constexpr int32_t kCentre[3] = {61, 67, 70};
  static void flatLayer(SimParams& p, float halfRight, float halfUp) {
    for (int a = 0; a < 3; ++a) p.layerPos[a] = static_cast<float>(kCentre[a]);
    p.layerRight[0] = halfRight;
    p.layerUp[1] = halfUp;
    p.layerNormal[2] = 1.0f;
    p.layerHalfThick = 3.0f;
    p.emitSoftness = 0.0f;
    p.emitDensity = 2.0f;  // 0.1 a substep
    p.emitDensOp = 1;      // Add
    p.maxSubsteps = 1;
  }
  // Runs the emitters of substeps [0, substeps) with the layer usable over
  // the tile box, and returns the density.
  std::vector<uint16_t> emitLayerFrame(const SimParams& p, int32_t substeps) {
    StepFrameValues frame;
    frame.activeCount = activeCount();
    frame.speedCap = 1e9f;
    frame.layerUsable = true;
    frame.layerBox = TileBox{{1, 1, 1}, {2, 2, 2}};
    sim_->stepFrame = &frame;
    for (int32_t s = 0; s < substeps; ++s) runEmittersStage(sim_, p, s);
    syncCudaStream(&sim_->stream);
    sim_->stepFrame = nullptr;
    return halfChannel(sim_->density);
  }
};

TEST_F(LayerStageTest, MainAndStackedLayersEachStampTheirOwnImage) {
  const std::vector<float> ones(60, 1.0f);
  std::vector<float> left(63, 0.0f);
  for (int32_t row = 0; row < 9; ++row)
    for (int32_t col = 0; col < 3; ++col) left[static_cast<size_t>(row) * 7 + col] = 1.0f;
  SimParams p = layerFrame(2, 0.05f, ones.data());
  p.layerDims[0] = 10;
  p.layerDims[1] = 6;
  flatLayer(p, 12.0f, 9.0f);
  p.stackedCount = 1;
  StackedEmitter& e = p.stacked[0];
  e.layer = 1;
  e.shape = 4;
  e.layerPixels = left.data();
  e.layerDims[0] = 7;
  e.layerDims[1] = 9;
  e.density = 2.0f;
  for (int a = 0; a < 3; ++a) e.pos[a] = static_cast<float>(kCentre[a]);
  e.imageHalfAxisX[0] = 12.0f;
  e.imageHalfAxisY[1] = 9.0f;
  e.imageNormal[2] = 1.0f;
  e.imageHalfThickness = 3.0f;
  p.stackedDensOp[0] = 1;

  const std::vector<uint16_t> d = emitLayerFrame(p, p.substeps);
  const int32_t x = kCentre[0], y = kCentre[1], z = kCentre[2];
  // Columns 0..2 of 7 cover the layer's right axis from -12 to -1.7 voxels.
  EXPECT_NEAR(voxel(d, x - 8, y, z), 0.4f, 2e-3f);
  EXPECT_NEAR(voxel(d, x - 7, y - 7, z + 1), 0.4f, 2e-3f);
  EXPECT_NEAR(voxel(d, x + 1, y + 4, z), 0.2f, 1e-3f);
  EXPECT_NEAR(voxel(d, x + 6, y - 7, z + 1), 0.2f, 1e-3f);
  EXPECT_EQ(voxel(d, x, y, z + 6), 0.0f);   // outside the slab
  EXPECT_EQ(voxel(d, x, y - 11, z), 0.0f);  // beyond the half-height
  EXPECT_EQ(sim_->layerUploads, 4);       // main, stacked, main, stacked
}

// A layer image wider than it is tall keeps its columns along the layer's
// right and its rows along its up: a 16 x 4 mask set in its left half stamps
// the left half of the layer, top and bottom alike, and nothing on the right.
TEST_F(LayerStageTest, AWideLayerImageKeepsItsColumnsAlongRight) {
  std::vector<float> left(64, 0.0f);
  for (int32_t row = 0; row < 4; ++row)
    for (int32_t col = 0; col < 8; ++col) left[static_cast<size_t>(row) * 16 + col] = 1.0f;
  SimParams p = layerFrame(1, 0.05f, left.data());
  p.layerDims[0] = 16;
  p.layerDims[1] = 4;
  flatLayer(p, 16.0f, 8.0f);
  const std::vector<uint16_t> d = emitLayerFrame(p, 1);
  // Left half: 16 .. 0 voxels left of the centre; 8 voxels up to 8 down.
  const int32_t x = kCentre[0], z = kCentre[2];
  for (int32_t y : {kCentre[1] - 6, kCentre[1] + 5}) {
    EXPECT_NEAR(voxel(d, x - 11, y, z), 0.1f, 1e-3f) << y;
    EXPECT_EQ(voxel(d, x + 11, y, z), 0.0f) << y;
  }
  EXPECT_EQ(voxel(d, x - 11, kCentre[1] + 10, z), 0.0f);  // beyond the half-height
}

// A moving layer takes one pose sample per voxel its corners travel in the
// substep, rounded up (at least one), each on its path within the substep:
// counted as the pose records staged for the upload.
TEST_F(LayerStageTest, PoseSamplesOnePerVoxelOfTravelRoundedUp) {
  const std::vector<float> ones(64, 1.0f);
  SimParams p = layerFrame(1, 0.01f, ones.data());
  p.layerInterp = 1;
  p.layerHalfThick = 1.0f;
  p.emitDensity = 2.0f;
  p.emitDensOp = 1;  // Add
  p.maxSubsteps = 16;
  const float from[3] = {64.0f, 60.0f, 40.0f}, right[3] = {12.0f, 0.0f, 0.0f}, up[3] = {0.0f, 12.0f, 0.0f},
              normal[3] = {0.0f, 0.0f, 1.0f};
  StepFrameValues frame;
  frame.activeCount = activeCount();
  frame.speedCap = 1e9f;
  frame.layerUsable = true;
  frame.layerBox = TileBox{{1, 1, 1}, {2, 2, 2}};
  struct Case {
    float travel;
    int32_t samples;
  };
  for (const Case c : {Case{0.5f, 1}, Case{1.0f, 1}, Case{1.9f, 2}, Case{2.1f, 3}, Case{5.5f, 6}}) {
    for (int a = 0; a < 3; ++a) {
      p.layerPrevPlane[0][a] = from[a];
      p.layerPos[a] = from[a] + c.travel * normal[a];
      p.layerRight[a] = p.layerPrevPlane[1][a] = right[a];
      p.layerUp[a] = p.layerPrevPlane[2][a] = up[a];
      p.layerNormal[a] = p.layerPrevPlane[3][a] = normal[a];
    }
    std::fill(std::begin(sim_->emitterUploadHost), std::end(sim_->emitterUploadHost), -1.0f);
    sim_->stepFrame = &frame;
    runEmittersStage(sim_, p, 0);
    syncCudaStream(&sim_->stream);
    sim_->stepFrame = nullptr;
    ASSERT_TRUE(checkCudaError(nullptr));
    int32_t staged = 0;
    for (int32_t i = 0; i < 16; ++i) {
      const float* pose = sim_->emitterUploadHost + i * kLayerPoseFloats;
      if (pose[0] == -1.0f) continue;
      ++staged;
      EXPECT_EQ(pose[0], from[0]);
      EXPECT_EQ(pose[1], from[1]);
      EXPECT_GE(pose[2], from[2]) << "travel " << c.travel;
      EXPECT_LE(pose[2], from[2] + c.travel) << "travel " << c.travel;
    }
    EXPECT_EQ(staged, c.samples) << "travel " << c.travel;
  }
}

}  // namespace
}  // namespace emission_test
