// How the driver turns a frame record into SimParams, without a device:
// timing, scales, a sample of the fill table, the camera cull planes, the
// three main-emitter cases, the layer image block and the stacked emitters
// with their pose memory; the curve lines of the parameter dump.
#include "sim_effect/simulation/step_sim_frame.h"

#include "core/sim_params_dump.h"
#include "sources/emitter_packing.h"
#include "frame_log.h"
#include "frame_record_defaults.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace frame_test {
namespace {

struct TimingCase {
  int32_t resolution;
  float timeScale, sceneSize;
  int32_t substeps, jacobi;
};

TEST(FrameTiming, SubstepsAndJacobiIterationsFollowScaleAndSceneSize) {
  const TimingCase cases[] = {
      {512, 1.0f, 1.0f, 3, 20},     // the reference grid
      {512, 1.0f, 0.5f, 6, 20},     // half scene: min(ceil(3 / 0.5), 24)
      {512, 0.0f, 1.0f, 3, 20},     // Time Scale 0 acts as 0.01
      {512, 4.0f, 1.0f, 12, 20},    // ceil(4 x 3)
      {512, 10.0f, 1.0f, 16, 20},   // capped at 16
      {256, 1.0f, 1.0f, 2, 10},     // at least 2
      {1024, 10.0f, 1.0f, 32, 40},  // cap round(16 x 2)
      {512, 1.0f, 0.05f, 24, 20},   // tiny scene: at most max(24, base)
      {128, 1.0f, 1.0f, 2, 8},      // Jacobi at least 8
  };
  for (const TimingCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.resolution << " " << c.timeScale << " " << c.sceneSize);
    auto r = defaultFrameRecord();
    r->timeScale = c.timeScale;
    r->sceneSize = c.sceneSize;
    const FrameScales s = frameScalesFor(c.resolution, 1.0f / 24.0f, *r);
    const FrameTiming t = frameTimingFor(s);
    EXPECT_EQ(t.substeps, c.substeps);
    EXPECT_EQ(t.jacobiIters, c.jacobi);
    EXPECT_FLOAT_EQ(t.dt, std::max(c.timeScale, 0.01f) / 24.0f / static_cast<float>(c.substeps));
  }
}

TEST(FrameScales, ForceScaleUsesTheSquareRootOfLargeScenes) {
  auto r = defaultFrameRecord();
  r->sceneSize = 4.0f;
  FrameScales s = frameScalesFor(1024, 1.0f / 30.0f, *r);
  EXPECT_FLOAT_EQ(s.vsScale, 2.0f);
  EXPECT_FLOAT_EQ(s.sizeScale, 0.5f);
  EXPECT_FLOAT_EQ(s.forceScale, 1.0f);
  EXPECT_FLOAT_EQ(s.pixelScale, 1.0f);
  r->sceneSize = 0.0f;  // at least 0.05
  r->camera.valid = 1;
  s = frameScalesFor(1024, 1.0f / 30.0f, *r);
  EXPECT_FLOAT_EQ(s.forceScale, 2.0f / 0.05f);
  EXPECT_FLOAT_EQ(s.pixelScale, 1024.0f / 1920.0f);
  EXPECT_FLOAT_EQ(s.noiseSize(3.0f), 4.0f);
  EXPECT_FLOAT_EQ(s.noiseSize(1000.0f), 1024.0f / 3.0f);
}

class FrameFillTest : public ::testing::Test {
 protected:
  SimParams fill(int32_t frame = 5, const float* pixels = nullptr) {
    const FrameScales s = frameScalesFor(512, 1.0f / 25.0f, *record_);
    SimParams p;
    fillFrameSimParams(entry_, *record_, frame, s, 2.5f, pixels, 16, 8, nullptr, nullptr, nullptr, p);
    return p;
  }
  std::unique_ptr<FrameRecord> record_ = defaultFrameRecord();
  SimEntry entry_;
};

TEST_F(FrameFillTest, DefaultControlsGiveTheReferenceRecord) {
  const SimParams p = fill();
  EXPECT_EQ(p.substeps, 3);
  EXPECT_FLOAT_EQ(p.velocityDissipation, 0.9f);
  EXPECT_FLOAT_EQ(p.coast, 0.63f);
  EXPECT_FLOAT_EQ(p.lift, 12.0f);
  EXPECT_FLOAT_EQ(p.turbScale, 512.0f * 24.0f / 300.0f);
  EXPECT_FLOAT_EQ(p.turbTime, 2.5f);
  EXPECT_FLOAT_EQ(p.burnRate, 0.4f);
  EXPECT_FLOAT_EQ(p.spreadSpeed, 0.4f * 512.0f);
  EXPECT_FLOAT_EQ(p.expansion, 0.12f);
  EXPECT_FLOAT_EQ(p.burnout, 0.4f);
  EXPECT_EQ(p.smoothPasses, 0);
  EXPECT_FLOAT_EQ(p.densLo, 0.02f);
  EXPECT_EQ(p.emitShape, 1);
  EXPECT_FLOAT_EQ(p.emitPos[0], 256.0f);
  EXPECT_FLOAT_EQ(p.emitHalf[2], 100.0f);
  EXPECT_FLOAT_EQ(p.emitRadius, 100.0f);
  EXPECT_FLOAT_EQ(p.emitScaleRatio[1], 1.0f);
  EXPECT_FLOAT_EQ(p.swirlCentre[0], 256.0f);
  EXPECT_FLOAT_EQ(p.swirlRadius, 100.0f);
  EXPECT_EQ(p.breakupOctaves, 3);
  EXPECT_EQ(p.dissipationControl.source, -1);
  EXPECT_FLOAT_EQ(p.dissipationControl.rangeMax, 1.0f) << "percent to fraction";
  EXPECT_EQ(p.dissipationControl.useGraph, 1);
  EXPECT_EQ(p.heatTurbControl.source, -1);
  EXPECT_EQ(p.cullPlaneCount, 0);
  EXPECT_FLOAT_EQ(p.cullMargin, 0.0f) << "the cull block is cleared without planes";
  EXPECT_EQ(p.burnLifespan, -1.0f) << "derived fields without a control stay automatic";
  EXPECT_EQ(p.pyroModel, 1);
  EXPECT_EQ(p.layerTex, nullptr);
  EXPECT_FLOAT_EQ(p.maxInputSpeed, 0.0f);
}

TEST_F(FrameFillTest, SpeedRangesAndSootAddFollowTheirSelectors) {
  record_->sceneSize = 4.0f;  // forceScale 0.5
  record_->turbField = 2;     // Speed
  record_->turbRangeMin = 2.0f;
  record_->turbRangeMax = 10.0f;
  record_->disturbanceField = 1;  // Density: unscaled
  record_->disturbanceRangeMax = 10.0f;
  record_->sootFlameRemap.selector = 2;  // Add
  record_->heatFromFlame = 1;
  const SimParams p = fill();
  EXPECT_FLOAT_EQ(p.turbRangeMin, 1.0f);
  EXPECT_FLOAT_EQ(p.turbRangeMax, 5.0f);
  EXPECT_FLOAT_EQ(p.disturbRangeMax, 10.0f);
  EXPECT_EQ(p.sootOperation, 0);
  EXPECT_FLOAT_EQ(p.sootRelease, 0.6f * 24.0f);
  EXPECT_FLOAT_EQ(p.smokeRelease, 0.6f * 2.0f);
  EXPECT_EQ(p.heatMode, 1);
}

// The force controls, each set to a value of its own (every strength, scale,
// speed and roughness different from the others and from its default), in a
// scene of size 2 where the force scale and the size scale are not 1: each
// reaches its own field by its own rule. Heat turbulence without a scale of
// its own takes the turbulence's speed into its strength.
TEST_F(FrameFillTest, ForceControlsEachReachTheirOwnField) {
  FrameRecord& r = *record_;
  r.sceneSize = 2.0f;
  r.airResistance = 0.27f;
  r.drag = 35.0f;
  r.tempBuoyancy = 1.7f;
  r.densityBuoyancy = 0.35f;
  r.vorticity = 4.5f;
  r.wind[0] = 3.0f, r.wind[1] = -7.0f, r.wind[2] = 11.0f;
  r.globalSeed = 4711;
  r.turbStrength = 1.3f, r.turbScale = 37.0f, r.turbSpeed = 2.2f, r.turbDetail = 4;
  r.windTurbStrength = 0.6f, r.windTurbScale = 53.0f, r.windTurbSpeed = 3.1f;
  r.turbRoughness = 0.15f, r.heatTurbRoughness = 0.35f, r.windTurbRoughness = 0.55f;
  r.coreDetail = 1.4f, r.edgeDetail = 0.45f, r.heatDetail = 2.6f;
  r.heatTurbStrength = 0.9f, r.heatTurbScale = 29.0f, r.heatTurbSpeed = 1.6f, r.heatTurbReach = 0.7f;
  r.turbulenceStretch = 2.5f;
  r.disturbance = 0.8f, r.disturbanceSize = 0.42f, r.actsOn = 2;
  r.shredding = 0.65f;
  r.swirlStrengthOld = 0.3f, r.lift = 0.45f, r.swirlRadiusOld = 70.0f;
  r.turbulenceRemap = FieldRemap{1, 20.0f, 80.0f, 0, {}};
  r.disturbanceRemap = FieldRemap{3, 5.0f, 65.0f, 0, {}};
  for (int i = 0; i < 32; ++i) {
    r.turbulenceRemap.samples[i] = 0.03f * float(i);
    r.disturbanceRemap.samples[i] = 1.0f - 0.02f * float(i);
  }
  const FrameScales sc = frameScalesFor(512, 1.0f / 25.0f, r);
  const float fs = sc.forceScale, Z = 2.0f;
  ASSERT_FLOAT_EQ(fs, 1.0f / std::sqrt(2.0f));
  ASSERT_FLOAT_EQ(sc.sizeScale, 0.5f);
  const SimParams p = fill();
  auto g = [](float speed) { return speed > 1.0f ? std::pow(speed, 0.3f) : 1.0f; };
  struct Field {
    const char* name;
    float got, want;
  };
  const Field fields[] = {
      {"velocityDissipation", p.velocityDissipation, 0.73f},
      {"coast", p.coast, 0.73f * 0.7f},
      {"dragCoeff", p.dragCoeff, 0.35f / fs},
      {"lift", p.lift, fs * 1.7f},
      {"densForce", p.densForce, 0.35f * 0.01f * 1200.0f * fs},
      {"vorticity", p.vorticity, fs * 4.5f},
      {"wind x", p.wind[0], 0.3f * fs},
      {"wind y", p.wind[1], -0.7f * fs},
      {"wind z", p.wind[2], 1.1f * fs},
      {"turbStr", p.turbStr, 1.3f * 0.8f * fs * g(2.2f)},
      {"turbScale", p.turbScale, sc.noiseSize(512.0f * 37.0f / 300.0f / Z)},
      {"turbSpeed", p.turbSpeed, 2.2f},
      {"windTurbStr", p.windTurbStr, 0.6f * 0.8f * fs * g(3.1f)},
      {"windTurbScale", p.windTurbScale, sc.noiseSize(512.0f * 53.0f / 300.0f / Z)},
      {"windTurbSpeed", p.windTurbSpeed, 3.1f},
      {"turbRoughness", p.turbRoughness, 0.15f},
      {"heatTurbRoughness", p.heatTurbRoughness, 0.35f},
      {"windTurbRoughness", p.windTurbRoughness, 0.55f},
      {"turbTime", p.turbTime, 2.5f},
      {"detailCore", p.detailCore, 1.4f},
      {"detailEdge", p.detailEdge, 0.45f},
      {"detailHeat", p.detailHeat, 2.6f},
      {"heatTurbStr", p.heatTurbStr, 2.0f * 0.9f * fs * g(1.6f)},
      {"heatTurbScale", p.heatTurbScale, sc.noiseSize(512.0f * 29.0f / 300.0f / Z)},
      {"heatTurbSpeed", p.heatTurbSpeed, 1.6f},
      {"heatTurbReach", p.heatTurbReach, 0.7f},
      {"anisoInvY", p.anisoInvY, 0.4f},
      {"disturbStr", p.disturbStr, 0.8f * 240.0f * fs},
      {"disturbInvScale", p.disturbInvScale, 1.0f / sc.noiseSize(10.0f * 0.5f)},
      {"disturbSize", p.disturbSize, 0.42f},
      {"shredStr", p.shredStr, 0.65f * 0.42f},
      {"shredInvScale", p.shredInvScale, 1.0f / sc.noiseSize(8.0f * 0.5f)},
      {"shredVelScale", p.shredVelScale, 30.0f * fs},
      {"swirlStr", p.swirlStr, fs * 0.3f},
      {"swirlLift", p.swirlLift, fs * 0.45f},
      {"swirlRadius", p.swirlRadius, sc.noiseSize(70.0f)},
      {"invSceneSize", p.invSceneSize, 0.5f},
      {"turbControl.rangeMin", p.turbControl.rangeMin, 0.2f},
      {"turbControl.rangeMax", p.turbControl.rangeMax, 0.8f},
      {"disturbControl.rangeMin", p.disturbControl.rangeMin, 0.05f},
      {"disturbControl.rangeMax", p.disturbControl.rangeMax, 0.65f},
      {"disturbControl.graph[7]", p.disturbControl.graph[7], 1.0f - 0.14f},
      {"turbControl.graph[9]", p.turbControl.graph[9], 0.27f},
  };
  for (const Field& f : fields) EXPECT_NEAR(f.got, f.want, 1e-5f * std::max(1.0f, std::fabs(f.want))) << f.name;
  EXPECT_EQ(p.forceSeed, 4711);
  EXPECT_EQ(p.turbOctaves, 4);
  EXPECT_EQ(p.disturbActsOn, 2);
  EXPECT_EQ(p.turbControl.source, 1);
  EXPECT_EQ(p.disturbControl.source, 3);
  EXPECT_EQ(p.turbControl.useGraph, 1);
  for (const NmbCtrlSpec* c : {&p.heatTurbControl, &p.shredControl}) {
    EXPECT_EQ(c->source, -1);
    EXPECT_EQ(c->rangeMin, 0.0f);
    EXPECT_EQ(c->rangeMax, 1.0f);
  }

  // No heat turbulence scale of its own: no scale, and the turbulence's speed.
  r.heatTurbScale = 0.001f;
  const SimParams q = fill();
  EXPECT_EQ(q.heatTurbScale, 0.0f);
  EXPECT_NEAR(q.heatTurbStr, 2.0f * 0.9f * fs * g(2.2f), 1e-5f);
  // A stretch of 1 or less leaves y unscaled.
  r.turbulenceStretch = 0.8f;
  EXPECT_EQ(fill().anisoInvY, 1.0f);
}

TEST_F(FrameFillTest, CameraCullPlanesMoveIntoVoxelsAndTooManyCullNothing) {
  record_->cameraCull = 1;
  record_->cameraCullData.planeCount = 2;
  // Plane 0's normal has three different components: its offset reads all three.
  frame_test::setCullPlane(record_->cameraCullData, 0, {0.48f, -0.6f, 0.64f, 0.25f});
  frame_test::setCullPlane(record_->cameraCullData, 1, {0.0f, -1.0f, 0.0f, -0.5f});
  SimParams p = fill();
  EXPECT_EQ(p.cullPlaneCount, 2);
  EXPECT_FLOAT_EQ(p.cullMargin, 32.0f);
  EXPECT_FLOAT_EQ(p.cullPlanes[0].distance, (0.48f - 0.6f + 0.64f) * 256.0f + 128.0f);
  EXPECT_FLOAT_EQ(p.cullPlanes[0].normal[0], 0.48f);
  EXPECT_FLOAT_EQ(p.cullPlanes[0].normal[1], -0.6f);
  EXPECT_FLOAT_EQ(p.cullPlanes[0].normal[2], 0.64f);
  EXPECT_FLOAT_EQ(p.cullPlanes[1].distance, -256.0f - 256.0f);
  EXPECT_FLOAT_EQ(p.cullPlanes[1].normal[1], -1.0f);

  record_->cameraCullData.planeCount = 17;
  p = fill();
  EXPECT_EQ(p.cullPlaneCount, 0) << "a camera volume of 17 planes culls nothing";
  record_->cameraCull = 0;
  record_->cameraCullData.planeCount = 2;
  EXPECT_EQ(fill().cullPlaneCount, 0) << "Camera Cull off";
}

TEST_F(FrameFillTest, EmitterLayerMovesWithItsPreviousPose) {
  // Origins, sizes and their changes differ on every axis.
  CapturedEmitterLayer& layer = record_->emitterLayer;
  layer.hasFrame = 1;
  const float origin[3] = {110.0f, 37.0f, -21.0f}, previous[3] = {100.0f, 41.0f, -26.0f};
  const float scale[3] = {1.5f, 2.0f, 0.0f}, previousSize[3] = {1.0f, 0.6f, 0.5f};
  for (int a = 0; a < 3; ++a) {
    layer.origin[a] = origin[a];
    layer.scale[a] = scale[a];
  }
  layer.axisX[0] = 1.0f;
  layer.axisY[1] = 1.0f;
  layer.axisZ[2] = 1.0f;
  record_->inheritMotion = 0.5f;
  record_->emitVelocity[1] = 4.0f;

  SimParams p = fill(5);
  EXPECT_EQ(p.emitInterp, 0) << "no previous pose";
  for (int a = 0; a < 3; ++a) {
    EXPECT_FLOAT_EQ(p.emitPos[a], origin[a]) << a;
    EXPECT_FLOAT_EQ(p.emitHalf[a], 100.0f * scale[a]) << a;
  }
  EXPECT_FLOAT_EQ(p.emitRadius, 200.0f) << "the largest half size, here along y";
  EXPECT_FLOAT_EQ(p.emitVel[1], -4.0f) << "y flips for a layer-driven emitter";

  entry_.previousEmitterLayerFrame.frame = 4;
  for (int a = 0; a < 3; ++a) {
    entry_.previousEmitterLayerFrame.origin[a] = previous[a];
    entry_.previousEmitterLayerFrame.sizes[a] = previousSize[a];
  }
  p = fill(5);
  EXPECT_EQ(p.emitInterp, 1);
  float motion = 0.0f;
  for (int a = 0; a < 3; ++a) {
    const float wake = (origin[a] - previous[a]) * 25.0f;
    EXPECT_FLOAT_EQ(p.emitWake[a], wake) << a;
    EXPECT_FLOAT_EQ(p.emitMotion[a], 0.5f * wake) << a;
    EXPECT_FLOAT_EQ(p.emitPrev[a], previous[a]) << a;
    motion += 0.25f * wake * wake;
  }
  EXPECT_FLOAT_EQ(p.emitMotionScale, 0.5f);
  EXPECT_FLOAT_EQ(p.emitScaleRatio[0], 1.0f / 1.5f);
  EXPECT_FLOAT_EQ(p.emitScaleRatio[1], 0.6f / 2.0f);
  EXPECT_FLOAT_EQ(p.emitScaleRatio[2], 1.0f) << "a size of 0 keeps the ratio at 1";
  EXPECT_FLOAT_EQ(p.maxInputSpeed, std::sqrt(motion));

  p = fill(7);
  EXPECT_EQ(p.emitInterp, 0) << "a pose two frames old is no reference";
}

TEST_F(FrameFillTest, CurveEmitterCentresOnItsNodesAndPacksEntryZero) {
  record_->emitShape = 5;
  record_->surfaceOnly = 1;
  EmitterPath& path = record_->emitterPath;
  path.pointCount = 2;
  path.points[0][0] = 100.0f;
  path.points[1][0] = 200.0f;
  path.points[1][1] = 50.0f;
  SimParams p = fill();
  EXPECT_FLOAT_EQ(p.emitPos[0], 150.0f);
  EXPECT_FLOAT_EQ(p.emitPos[1], 25.0f);
  EXPECT_FLOAT_EQ(p.emitHalf[0], 60.0f);
  EXPECT_EQ(p.emitSurfaceOnly, 0) << "a curve has no shell";
  EXPECT_EQ(p.curves[0].nodeCount, 2);
  EXPECT_EQ(p.curves[0].nodes, &path.points[0][0]);
  EXPECT_EQ(p.curves[0].prevNodes, nullptr);

  path.pointCount = 1;
  p = fill();
  EXPECT_FLOAT_EQ(p.emitPos[0], 256.0f) << "fewer than 2 nodes: the domain centre";
  EXPECT_EQ(p.curves[0].nodeCount, 0);

  path.pointCount = 100000;  // more than the outline holds
  p = fill();
  EXPECT_EQ(p.curves[0].nodeCount, kMaxEmitterPathPoints);
}

// The curve controls of the main emitter and of a stacked curve, each set to
// a value of its own, in a scene of size 2 seen by a camera (force scale
// 1/sqrt 2, pixel scale 512/1920): every one reaches its own field of the
// packed curve by its rule, the last frame's nodes and the closed flag with
// them. The main emitter centres on its three nodes, off the axes on all three.
TEST_F(FrameFillTest, CurveControlsEachReachTheirOwnPackedField) {
  FrameRecord& r = *record_;
  r.sceneSize = 2.0f;
  r.camera.valid = 1;
  r.emitShape = 5;
  r.surfaceOnly = 1;
  r.emitterThickness = 6.0f;
  r.curveWidth = 44.0f;
  r.emitStart = 12.0f, r.emitEnd = 81.0f, r.emitOffset = 7.0f, r.emitFeather = 23.0f;
  r.swirlSpeed = 31.0f, r.swirlRadius = 17.0f, r.flowSpeed = -9.0f, r.flowWidth = 26.0f, r.hold = 64.0f;
  r.curveReach = 90.0f;
  EmitterPath& path = r.emitterPath;
  path.pointCount = 3;
  path.closed = 1;
  path.hasPrevious = 1;
  const float nodes[3][3] = {{100.0f, 40.0f, -12.0f}, {160.0f, 95.0f, 30.0f}, {130.0f, 70.0f, 75.0f}};
  for (int i = 0; i < 3; ++i)
    for (int a = 0; a < 3; ++a) {
      path.points[i][a] = nodes[i][a];
      path.previousPoints[i][a] = nodes[i][a] - 2.0f - float(a);
    }
  entry_.stackedCount = 1;
  entry_.stackedEmitters[0].shape = 5;
  StackedCurveBlock& c = entry_.stackedCurves[0];
  c.nodeCount = 2;
  c.closed = 0;
  c.hasPrevious = 1;
  c.width = 18.0f, c.thickness = 3.0f, c.surfaceOnly = 0;
  c.windowStart = 5.0f, c.windowEnd = 55.0f, c.windowOffset = -15.0f, c.windowFeather = 9.0f;
  c.swirlSpeed = -13.0f, c.swirlRadius = 8.0f, c.flowSpeed = 27.0f, c.flowWidth = 14.0f, c.hold = 35.0f, c.reach = 5.0f;
  c.nodes = {10, 20, 30, 40, 35, 50};
  c.previousNodes = {9, 19, 29, 39, 34, 49};

  const FrameScales sc = frameScalesFor(512, 1.0f / 25.0f, r);
  const float fs = sc.forceScale, px = sc.pixelScale;
  ASSERT_FLOAT_EQ(fs, 1.0f / std::sqrt(2.0f));
  ASSERT_FLOAT_EQ(px, 512.0f / 1920.0f);
  // The main emitter's fill, then the stacked emitters', as the driver does.
  std::array<StackedMotionState, kMaxStackedEmitters> memory;
  auto fillBoth = [&] {
    SimParams both = fill();
    fillStackedEmitters(entry_, 5, sc, both, memory);
    return both;
  };
  const SimParams p = fillBoth();
  for (int a = 0; a < 3; ++a) {
    const float centre = (nodes[0][a] + nodes[1][a] + nodes[2][a]) / 3.0f;
    EXPECT_FLOAT_EQ(p.emitPos[a], centre) << a;
    EXPECT_FLOAT_EQ(p.emitPrev[a], centre) << a;
    EXPECT_FLOAT_EQ(p.emitHalf[a], 44.0f * 0.5f * px) << a;
  }
  struct Want {
    const StackedEmitterPack* pack;
    float width, thickness;
    bool surface;
    float start, end, offset, feather, swirlSpeed, swirlRadius, flowSpeed, flowWidth, hold, reach;
    int32_t nodes, closed;
    const float *points, *previous;
  };
  const Want wants[] = {
      {&p.curves[0], 44.0f, 6.0f, true, 12.0f, 81.0f, 7.0f, 23.0f, 31.0f, 17.0f, -9.0f, 26.0f, 64.0f, 90.0f, 3, 1,
       &path.points[0][0], &path.previousPoints[0][0]},
      {&p.curves[1], 18.0f, 3.0f, false, 5.0f, 55.0f, -15.0f, 9.0f, -13.0f, 8.0f, 27.0f, 14.0f, 35.0f, 5.0f, 2, 0,
       c.nodes.data(), c.previousNodes.data()},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.nodes);
    const StackedEmitterPack& k = *w.pack;
    EXPECT_EQ(k.nodeCount, w.nodes);
    EXPECT_EQ(k.closed, w.closed);
    EXPECT_EQ(k.nodes, w.points);
    EXPECT_EQ(k.prevNodes, w.previous);
    float centre = 0.0f, half = 0.0f;
    const float h = emitterHalfSizeAndShell(w.width, w.thickness, w.surface, px, sc.vsScale, &centre, &half);
    EXPECT_FLOAT_EQ(k.shellCentre, centre);
    EXPECT_FLOAT_EQ(k.shellHalf, half);
    EXPECT_FLOAT_EQ(k.windowStart, w.start * 0.01f);
    EXPECT_FLOAT_EQ(k.windowEnd, w.end * 0.01f);
    EXPECT_FLOAT_EQ(k.windowOffset, w.offset * 0.01f);
    EXPECT_FLOAT_EQ(k.windowFeather, w.feather * 0.01f);
    EXPECT_FLOAT_EQ(k.swirlSpeed, w.swirlSpeed * fs);
    EXPECT_FLOAT_EQ(k.swirlRadius, std::max(w.swirlRadius * px, 0.5f));
    EXPECT_FLOAT_EQ(k.flowSpeed, w.flowSpeed * fs);
    EXPECT_FLOAT_EQ(k.flowWidth, std::max(w.flowWidth * px, 0.5f));
    EXPECT_FLOAT_EQ(k.hold, w.hold * 0.01f);
    EXPECT_FLOAT_EQ(k.reach, std::max({w.reach * px, h, std::max(w.swirlRadius * px, 0.5f),
                                       std::max(w.flowWidth * px, 0.5f) * 0.5f}));
  }
  EXPECT_GT(p.curves[0].shellHalf, 0.0f);
  EXPECT_NE(p.curves[0].shellCentre, 0.0f) << "the main curve's surface-only shell";

  // A curve pinned to a moving, scaled 3D layer keeps none of the layer's
  // motion: no interpolation, motion, wake, path samples or scale ratio.
  r.emitterLayer.hasFrame = 1;
  const float scale[3] = {2.0f, 3.0f, 4.0f};
  for (int a = 0; a < 3; ++a) {
    r.emitterLayer.origin[a] = 50.0f + 10.0f * float(a);
    r.emitterLayer.scale[a] = scale[a];
    entry_.previousEmitterLayerFrame.origin[a] = 40.0f + 7.0f * float(a);
    entry_.previousEmitterLayerFrame.sizes[a] = 1.5f + float(a);
  }
  r.emitterLayer.axisX[0] = r.emitterLayer.axisY[1] = r.emitterLayer.axisZ[2] = 1.0f;
  r.emitterLayer.sampleCount = 8;
  entry_.previousEmitterLayerFrame.frame = 4;
  r.inheritMotion = 0.6f;
  const SimParams m = fillBoth();
  EXPECT_EQ(m.emitInterp, 0);
  EXPECT_EQ(m.emitMotionScale, 0.0f);
  EXPECT_EQ(m.pathCount, 0);
  for (int a = 0; a < 3; ++a) {
    EXPECT_EQ(m.emitScaleRatio[a], 1.0f) << a;
    EXPECT_EQ(m.emitMotion[a], 0.0f) << a;
    EXPECT_EQ(m.emitWake[a], 0.0f) << a;
    EXPECT_FLOAT_EQ(m.emitPos[a], (nodes[0][a] + nodes[1][a] + nodes[2][a]) / 3.0f) << a;
  }
  r.emitterLayer.hasFrame = 0;

  // Without last frame's nodes, neither curve interpolates.
  path.hasPrevious = 0;
  c.hasPrevious = 0;
  const SimParams q = fillBoth();
  EXPECT_EQ(q.curves[0].prevNodes, nullptr);
  EXPECT_EQ(q.curves[1].prevNodes, nullptr);
}

TEST_F(FrameFillTest, LayerImageNeedsPixelsAndMovesWithItsPreviousPlane) {
  // A centre and a move different on every axis.
  const float centre[3] = {70.0f, 55.0f, 40.0f}, previous[3] = {68.0f, 52.0f, 39.0f};
  record_->imagePlacement.hasImage = 1;
  for (int a = 0; a < 3; ++a) record_->imagePlacement.imageCentre[a] = centre[a];
  record_->inheritMotion = 1.0f;
  EXPECT_EQ(fill(3, nullptr).layerTex, nullptr);
  const float pixels[16 * 8] = {};
  SimParams p = fill(3, pixels);
  EXPECT_EQ(p.layerTex, pixels);
  EXPECT_EQ(p.layerDims[0], 16);
  for (int a = 0; a < 3; ++a) EXPECT_FLOAT_EQ(p.layerPos[a], centre[a]) << a;
  EXPECT_FLOAT_EQ(p.swirlCentre[0], 70.0f);
  EXPECT_FLOAT_EQ(p.swirlCentre[1], 40.0f) << "the swirl lies in the x-z plane";
  EXPECT_EQ(p.layerInterp, 0);
  entry_.previousEmitterImagePose.frame = 2;
  for (int a = 0; a < 3; ++a) entry_.previousEmitterImagePose.pose[a] = previous[a];
  p = fill(3, pixels);
  EXPECT_EQ(p.layerInterp, 1);
  float speed = 0.0f;
  for (int a = 0; a < 3; ++a) {
    const float motion = (centre[a] - previous[a]) * 25.0f;
    EXPECT_FLOAT_EQ(p.layerMotion[a], motion) << a;
    EXPECT_FLOAT_EQ(p.layerPrevPlane[0][a], previous[a]) << a;
    speed += motion * motion;
  }
  EXPECT_FLOAT_EQ(p.maxInputSpeed, std::sqrt(speed));
}

TEST_F(FrameFillTest, StackedEmittersScaleTheirValuesAndRememberTheirPose) {
  entry_.stackedCount = 2;
  StackedEmitter& a = entry_.stackedEmitters[0];
  a.shape = 2;
  a.stackIdx = 3;
  a.pos[0] = 50.0f;
  a.vel[1] = 2.0f;
  a.spread = 180.0f;
  a.inheritMotion = 1.0f;
  entry_.stackedSlots[0].surfaceOnly = 1;
  entry_.stackedSlots[0].densityOperation = 2;
  StackedEmitter& b = entry_.stackedEmitters[1];
  b.shape = 5;
  b.stackIdx = 4;
  StackedCurveBlock& curve = entry_.stackedCurves[1];
  curve.nodeCount = 3;
  curve.nodes = {0, 0, 0, 10, 0, 0, 20, 0, 0};
  curve.width = 10.0f;

  auto step = [&](int32_t frame) {
    const FrameScales s = frameScalesFor(1024, 1.0f / 25.0f, *record_);  // forceScale 2
    SimParams p;
    clearSimParams(p);
    std::array<StackedMotionState, kMaxStackedEmitters> memory;
    fillStackedEmitters(entry_, frame, s, p, memory);
    return std::make_pair(p, memory);
  };

  auto [p, memory] = step(10);
  EXPECT_EQ(p.stackedCount, 2);
  EXPECT_FLOAT_EQ(p.stacked[0].vel[1], 4.0f);
  EXPECT_NEAR(p.stacked[0].spread, 3.14159265f, 1e-5f);
  EXPECT_EQ(p.stacked[0].interp, 0);
  EXPECT_FLOAT_EQ(p.stacked[0].prevPos[0], 50.0f) << "without memory the previous pose is the current one";
  EXPECT_EQ(p.stackedSurfaceOnly[0], 1);
  EXPECT_EQ(p.stackedSurfaceOnly[1], 0) << "a curve has no shell";
  EXPECT_EQ(p.stackedDensOp[0], 2);
  EXPECT_EQ(p.stackedOpSwitch[0], 1);
  EXPECT_EQ(p.curves[1].nodeCount, 0) << "a box emitter has no curve";
  EXPECT_EQ(p.curves[2].nodeCount, 3);
  EXPECT_EQ(memory[0].lastFrame, 10);
  EXPECT_EQ(memory[0].stackIndex, 3);
  EXPECT_EQ(entry_.stackedMotionState[0].lastFrame, 0) << "the entry is untouched until the caller commits";

  entry_.stackedMotionState = memory;
  a.pos[0] = 52.0f;
  auto [q, next] = step(11);
  EXPECT_EQ(q.stacked[0].interp, 1);
  EXPECT_FLOAT_EQ(q.stacked[0].prevPos[0], 50.0f);
  EXPECT_FLOAT_EQ(q.stacked[0].motion[0], 2.0f * 25.0f);
  EXPECT_EQ(q.stacked[1].interp, 0) << "a curve emitter never interpolates its pose";

  entry_.stackedMotionState = next;
  a.stackIdx = 9;  // another instance took the slot
  auto [r, later] = step(12);
  EXPECT_EQ(r.stacked[0].interp, 0);
}

TEST(SimParamsDump, CurveLinesListEveryCurveWithTwoNodesOrMore) {
  SimParams p;
  clearSimParams(p);
  const float nodes[6] = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f};
  p.curves[0] = {nodes, nullptr, 2, 1, 3.5f, 1.25f, 0.1f, 0.9f, 0.05f, 0.2f, 12.0f, 6.0f, 8.0f, 4.0f, 0.5f, 20.0f};
  p.curves[3] = p.curves[0];
  p.curves[3].prevNodes = nodes;
  p.curves[3].closed = 0;
  p.curves[5] = p.curves[0];
  p.curves[5].nodeCount = 1;  // not a curve yet
  const size_t log0 = logLineCount();
  dumpSimParams(9, p, 512, 1.0f, 1.0f, 1.0f);
  const std::vector<std::string> lines = logLinesSince(log0);
  std::vector<std::string> curves;
  for (const std::string& l : lines)
    if (l.rfind("  curve[", 0) == 0) curves.push_back(l);
  ASSERT_EQ(curves.size(), 2u);
  EXPECT_EQ(curves[0],
            "  curve[0]: nodes=2 closed prev=0 first=(1.00,2.00,3.00) | shell 3.50+-1.25 vox | window 0.100..0.900 "
            "off 0.050 feather 0.200 | swirl 12.00 vox/s at 6.00 vox | flow 8.00 vox/s over 4.00 vox | hold 0.500 "
            "reach 20.00 vox");
  EXPECT_EQ(curves[1].rfind("  curve[3]: nodes=2 open prev=1 first=", 0), 0u) << curves[1];
  // The curve lines follow the emitter's shape line; no cull plane lines without planes.
  const auto shape = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("  emit: shape=", 0) == 0; });
  ASSERT_NE(shape, lines.end());
  EXPECT_EQ(*(shape + 1), curves[0]);
  EXPECT_EQ(lines.back(), "== end simParams DUMP f9 ==");
  EXPECT_EQ(*(lines.end() - 2), "  cull: planes=0 margin=32.0 (Camera Cull; 0 = off)");
}

}  // namespace
}  // namespace frame_test
