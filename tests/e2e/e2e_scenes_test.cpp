// The demo scenes end to end at resolution 256 (the fire's checks at 64): each frame steps without a
// fault and leaves only finite values; the plume rises, stays near-symmetric
// about its vertical axis and its smoke grows while the emitter runs and
// decays after it stops; the fire makes flame and heat that burn out after
// the fuel stops and pushes gas outward; the renders have alpha where the
// smoke is and none around it, the fire brighter than the smoke; device
// memory goes back to where it was once a run is destroyed.
#include "nmb_cuda.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "core/sim_solver.h"
#include "demo_scenes/demo_scene.h"
#include "nmb/testing.h"

#if defined(NMB_BACKEND_CPU)

namespace {

constexpr int32_t kWidth = 240, kHeight = 135;  // the 960 x 540 frame at a quarter per axis

// `breakUp` off for the checks of an axially symmetric flow.
DemoSettings sceneSettings(DemoScene scene, int32_t emitFrames, bool breakUp = true, int32_t resolution = 256) {
  DemoSettings s;
  s.scene = scene;
  s.breakUp = breakUp;
  s.resolution = resolution;
  s.emitFrames = emitFrames;
  s.width = kWidth;
  s.height = kHeight;
  return s;
}

// One frame's figures and, when asked for, its render.
struct Frame {
  FieldMoments m;
  int32_t substeps = 0;
  std::vector<float> image;  // premultiplied ARGB
};

double meanLuminance(const std::vector<float>& argb) {
  double sum = 0.0;
  for (size_t i = 0; i < argb.size(); i += 4) sum += 0.2126 * argb[i + 1] + 0.7152 * argb[i + 2] + 0.0722 * argb[i + 3];
  return sum / static_cast<double>(argb.size() / 4);
}

class E2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nmb::testing::resetHooks();
    // The page pool's shared zero page and the renderer's process-wide
    // tables stay from their first use on: a tiny run of the fire, in a
    // single-tile domain, makes them before the baseline is taken.
    DemoSettings warm = sceneSettings(DemoScene::kFire, 1);
    warm.resolution = 32;
    warm.width = 16;
    warm.height = 9;
    {
      DemoRun run(warm);
      ASSERT_TRUE(run.ready());
      ASSERT_TRUE(run.step(0));
      float* image = nullptr;
      ASSERT_EQ(run.render(&image), RenderResult::kRendered);
    }
    bytes0_ = nmb::testing::deviceBytesInUse();
  }
  void TearDown() override {
    run_.reset();
    checkCudaError(nullptr);
    EXPECT_EQ(nmb::testing::deviceBytesInUse(), bytes0_) << "device memory left behind";
    nmb::testing::resetHooks();
  }

  // Steps `frames` frames; renders the frames listed in `renderAt`.
  std::vector<Frame> runScene(DemoScene scene, int32_t emitFrames, int32_t frames, std::vector<int32_t> renderAt,
                                bool breakUp = true, int32_t resolution = 256) {
    run_ = std::make_unique<DemoRun>(sceneSettings(scene, emitFrames, breakUp, resolution));
    EXPECT_TRUE(run_->ready());
    std::vector<Frame> out;
    if (!run_->ready()) return out;
    for (int32_t f = 0; f < frames; ++f) {
      Frame fr;
      EXPECT_TRUE(run_->step(f)) << "frame " << f;
      EXPECT_EQ(run_->entry().faultKind, kSimFaultNone) << "frame " << f;
      fr.m = run_->moments();
      EXPECT_EQ(fr.m.nonFinite, 0) << "frame " << f;
      // The soft speed limit keeps every voxel under 4 voxels a substep at
      // the frame's substep count: a faster field means the count fell behind
      // the flow, where back-traces overrun the tile aprons.
      fr.substeps = run_->solver()->substeps;
      const double ceiling = 4.0 * fr.substeps / run_->settings().secondsPerFrame;
      EXPECT_LE(fr.m.maxSpeed, 1.01 * ceiling) << "frame " << f << ", " << fr.substeps << " substeps";
      if (std::find(renderAt.begin(), renderAt.end(), f) != renderAt.end()) {
        float* image = nullptr;
        EXPECT_EQ(run_->render(&image), RenderResult::kRendered) << "frame " << f;
        if (image) fr.image.assign(image, image + static_cast<size_t>(kWidth) * kHeight * 4);
        for (float v : fr.image) EXPECT_TRUE(std::isfinite(v)) << "frame " << f;
      }
      out.push_back(std::move(fr));
    }
    return out;
  }

  std::unique_ptr<DemoRun> run_;
  size_t bytes0_ = 0;
};

TEST_F(E2eTest, PlumeRisesStaysSymmetricGrowsWhileEmittingAndDecaysAfter) {
  constexpr int32_t kEmit = 4, kFrames = 6;
  const std::vector<Frame> fr = runScene(DemoScene::kPlume, kEmit, kFrames, {kFrames - 1}, false);
  ASSERT_EQ(static_cast<int32_t>(fr.size()), kFrames);
  for (int32_t f = 1; f < kFrames; ++f) {
    const FieldMoments &a = fr[f - 1].m, &b = fr[f].m;
    if (f >= 3) EXPECT_GT(b.centroid[1], a.centroid[1]) << "the plume rises, frame " << f;
    if (f < kEmit) EXPECT_GT(b.density, a.density) << "smoke grows while the emitter runs, frame " << f;
    if (f > kEmit) EXPECT_LT(b.density, a.density) << "smoke decays once it stopped, frame " << f;
    // Near-symmetric about the emitter's vertical axis: the smoke's mean
    // offset from the axis is small against its mean distance from it.
    EXPECT_LT(std::fabs(b.mirrorX), 0.1 * b.spreadX + 0.5) << "frame " << f;
    EXPECT_LT(std::fabs(b.mirrorZ), 0.1 * b.spreadZ + 0.5) << "frame " << f;
  }
  EXPECT_GT(fr.back().m.centroid[1], fr[0].m.centroid[1] + 4.0) << "the smoke left the emitter upward";

  // Alpha where the smoke is, none around the domain.
  const std::vector<float>& img = fr.back().image;
  ASSERT_FALSE(img.empty());
  float peak = 0.0f;
  for (int32_t y = 0; y < kHeight; ++y)
    for (int32_t x = 0; x < kWidth; ++x) {
      const float a = img[(static_cast<size_t>(y) * kWidth + x) * 4];
      if (x < kWidth / 5 || x >= kWidth - kWidth / 5) EXPECT_EQ(a, 0.0f) << "pixel " << x << "," << y;
      peak = std::max(peak, a);
    }
  EXPECT_GT(peak, 0.5f) << "the smoke is seen";
  // Alpha over the emitter, none high above it.
  EXPECT_GT(img[(static_cast<size_t>(kHeight * 4 / 5) * kWidth + kWidth / 2) * 4], 0.5f);
  EXPECT_EQ(img[(static_cast<size_t>(kHeight / 5) * kWidth + kWidth / 2) * 4], 0.0f);
}

// Half a second of a steady plume: the smoke stays on the emitter's vertical
// axis and keeps rising, its velocity stays divergence-free, and its top speed
// grows smoothly instead of running away towards the speed limit.
TEST_F(E2eTest, PlumeStaysOnItsAxisAndItsSpeedBoundedThroughHalfASecond) {
  constexpr int32_t kFrames = 12;
  const std::vector<Frame> fr = runScene(DemoScene::kPlume, kFrames, kFrames, {}, false);
  ASSERT_EQ(static_cast<int32_t>(fr.size()), kFrames);
  float centre[3];
  demoEmitterCentre(run_->settings(), centre);
  for (int32_t f = 0; f < kFrames; ++f) {
    const FieldMoments& m = fr[f].m;
    EXPECT_NEAR(m.centroid[0], centre[0], 1.0) << "frame " << f;
    EXPECT_NEAR(m.centroid[2], centre[2], 1.0) << "frame " << f;
    if (f >= 3) EXPECT_GT(m.centroid[1], fr[f - 1].m.centroid[1]) << "the plume rises, frame " << f;
    // Buoyancy speeds the plume up by some ten voxels a second per frame.
    if (f >= 1) EXPECT_LT(m.maxSpeed, 1.25 * fr[f - 1].m.maxSpeed + 30.0) << "frame " << f;
    // Without expansion the projection removes the bulk of the divergence
    // from the first frame on (the few multigrid cycles leave a residual at
    // the tile faces)...
    EXPECT_LT(m.absDivergence, 0.15 * m.absFaceGradient) << "frame " << f;
  }
  // ...and once the warm-started pressure has caught up, what is left is the
  // rounding of the velocity to half precision.
  EXPECT_LT(fr.back().m.absDivergence, 2.0 * fr.back().m.divergenceRounding);
}

// At resolution 64: two frames of fuel burn out some five frames after the
// emitter stops (the flame heats and lifts the gas, whose flame then goes
// within a few frames), so the run goes on four frames past that: the
// flame at zero and the heat cooling away. Without the break-up, whose curl
// noise was 40 % of the run: burning, expansion and burn-out do not depend on
// it (the force tests cover the noise, the look test the fire with it).
TEST_F(E2eTest, FireBurnsOutAfterTheFuelStopsAndExpansionPushesOutward) {
  constexpr int32_t kEmit = 2, kFrames = 11;
  const std::vector<Frame> fr = runScene(DemoScene::kFire, kEmit, kFrames, {}, false, 64);
  ASSERT_EQ(static_cast<int32_t>(fr.size()), kFrames);
  double peakFlame = 0.0, peakHeat = 0.0, peakOutward = -1e30;
  for (int32_t f = 0; f < kEmit; ++f) {
    peakFlame = std::max(peakFlame, fr[f].m.flame);
    peakHeat = std::max(peakHeat, fr[f].m.temperature);
    peakOutward = std::max(peakOutward, fr[f].m.outwardSpeed);
  }
  EXPECT_GT(peakFlame, 0.0) << "the fuel burns";
  EXPECT_GT(peakOutward, 0.5) << "expansion pushes the hot gas away from the axis (voxels/s)";
  const FieldMoments& last = fr.back().m;
  EXPECT_LT(last.flame, 0.05 * peakFlame) << "the flame burns out";
  for (int32_t f = kEmit + 1; f < kFrames; ++f) EXPECT_LE(fr[f].m.flame, fr[f - 1].m.flame) << "frame " << f;
  // Once the flame is gone the heat cools away.
  EXPECT_LT(last.temperature, fr[kFrames - 2].m.temperature) << "the heat fades";
  EXPECT_LT(last.fuel, 1.0) << "the fuel is used up";
}

// At resolution 64, two frames of each: the comparison holds from the first
// frames on (by tens of times at the second).
TEST_F(E2eTest, FireRendersBrighterThanSmoke) {
  constexpr int32_t kFrames = 2, kResolution = 64;
  const std::vector<Frame> plume = runScene(DemoScene::kPlume, kFrames, kFrames, {kFrames - 1}, true, kResolution);
  run_.reset();
  const std::vector<Frame> fire = runScene(DemoScene::kFire, kFrames, kFrames, {kFrames - 1}, true, kResolution);
  ASSERT_FALSE(plume.back().image.empty());
  ASSERT_FALSE(fire.back().image.empty());
  EXPECT_GT(meanLuminance(fire.back().image), 1.2 * meanLuminance(plume.back().image));
}

}  // namespace

#endif
