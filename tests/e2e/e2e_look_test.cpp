// What the demo scenes' frames show, measured on the renders of the same
// renderer the plug-in uses, at a small resolution. The fire: after its
// start-up the region the fire dominates reaches well above the emitter,
// its outline is broken into tongues, it changes from frame to frame, and
// its colour runs from white-yellow where it is brightest to red at its faint
// edges. The plume: its lit side is brighter than its far side and
// its core is not opaque, so its self-shadowing shows.
#include "nmb_cuda.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "demo_scenes/demo_scene.h"
#include "frame_look.h"
#include "nmb/testing.h"

#if defined(NMB_BACKEND_CPU)

namespace {

constexpr int32_t kResolution = 64;
constexpr int32_t kWidth = 160, kHeight = 90;

DemoSettings lookSettings(DemoScene scene, int32_t emitFrames) {
  DemoSettings s;
  s.scene = scene;
  s.resolution = kResolution;
  s.emitFrames = emitFrames;
  s.width = kWidth;
  s.height = kHeight;
  return s;
}

std::vector<float> renderPass(DemoRun& run, int32_t pass) {
  float* image = nullptr;
  EXPECT_EQ(run.render(&image, pass), RenderResult::kRendered);
  if (!image) return {};
  return std::vector<float>(image, image + static_cast<size_t>(kWidth) * kHeight * 4);
}

// Frames are written to this folder when the environment names one.
void keep(const std::vector<float>& argb, const char* name, int32_t frame) {
  const char* dir = std::getenv("VORTAN_LOOK_DIR");
  if (!dir || argb.empty()) return;
  char path[512];
  std::snprintf(path, sizeof path, "%s/%s.%04d.png", dir, name, frame);
  writeLookPng({argb.data(), kWidth, kHeight}, 3, path);
}

class LookTest : public ::testing::Test {
 protected:
  void SetUp() override { nmb::testing::resetHooks(); }
  void TearDown() override { nmb::testing::resetHooks(); }
};

TEST_F(LookTest, FireRisesInChangingTonguesFromWhiteYellowToRed) {
  constexpr int32_t kStartUp = 10, kFrames = 14;
  constexpr float kShare = 0.5f;
  // How high the flame reaches, in burner half widths above it. The burner
  // is a thin box (3.5 voxels tall here) with the fire comp's soft edge
  // (Softness 1), which takes a third of its flame away against the default
  // 0.5 (about 1,950 fire pixels in frames 10 to 13 against 3,300), so the
  // tips stand 0.6 to 0.9 half widths above it.
  constexpr float kReach = 0.6f;
  constexpr double kTongues = 2.0;   // the flame's outline over a same-area disc's
  DemoRun run(lookSettings(DemoScene::kFire, kFrames));
  ASSERT_TRUE(run.ready());
  const RenderFrameInput in = run.renderInput();
  float centre[3], half[3];
  demoEmitterCentre(run.settings(), centre);
  demoEmitterHalfSizes(run.settings(), half);
  // Rows of the burner's top and of kReach burner half widths above it.
  const float top[3] = {centre[0], centre[1] + half[1], centre[2]};
  const float high[3] = {centre[0], top[1] + kReach * half[0], centre[2]};
  const float topRow = projectedRow(in.camera.position, in.camera.imagePlaneDistance, kHeight, top);
  const float highRow = projectedRow(in.camera.position, in.camera.imagePlaneDistance, kHeight, high);
  ASSERT_GT(highRow, 0.0f) << "the camera frames the height the flame must reach";

  std::vector<uint8_t> previous;
  int32_t reached = 0, changed = 0, measured = 0, tongued = 0;
  for (int32_t f = 0; f < kFrames; ++f) {
    ASSERT_TRUE(run.step(f)) << "frame " << f;
    if (f < kStartUp) continue;
    const std::vector<float> combined = renderPass(run, kPassCombined);
    const std::vector<float> fire = renderPass(run, kPassFire);
    ASSERT_FALSE(combined.empty());
    ASSERT_FALSE(fire.empty());
    keep(combined, "fire", f);
    const ImageView c{combined.data(), kWidth, kHeight}, p{fire.data(), kWidth, kHeight};
    const std::vector<uint8_t> mask = fireMask(c, p, kShare);
    const RegionShape shape = regionShape(mask, kWidth, kHeight);
    const FireHue hue = fireHue(c, p, mask, 0.1f);
    const double change = previous.empty() ? 0.0 : maskChange(previous, mask);
    std::printf("frame %2d: fire pixels %5d  top row %3d (burner top %.1f, reach %.1f)  "
                "perimeter %.1f (circle %.1f, ratio %.2f)  change %.2f  hottest %.2f %.2f %.2f  "
                "faintest %.2f %.2f %.2f\n",
                f, shape.pixels, shape.topRow, topRow, highRow, shape.perimeter, shape.circlePerimeter,
                shape.perimeter / shape.circlePerimeter, change, hue.hottest[0], hue.hottest[1], hue.hottest[2],
                hue.faintest[0], hue.faintest[1], hue.faintest[2]);
    ++measured;
    ASSERT_GT(shape.pixels, 0) << "frame " << f << ": the fire shows";
    reached += shape.topRow >= 0 && shape.topRow <= highRow ? 1 : 0;
    // Separate tongues: the outline runs up and down each one, at least
    // twice as long as a disc's of the same area (a single column or a
    // solid sheet of flame stays well under that).
    tongued += shape.perimeter >= kTongues * shape.circlePerimeter ? 1 : 0;
    if (!previous.empty()) changed += change >= 0.1 ? 1 : 0;
    // Blackbody colour as shown, from 1500 K to 5500 K: near white-yellow
    // at the brightest pixels (green up with red, blue at half of red or
    // more), red-orange at the faint edge (little green, less blue).
    EXPECT_GT(hue.hottest[1], 0.8f * hue.hottest[0]) << "frame " << f;
    EXPECT_GT(hue.hottest[2], 0.4f * hue.hottest[0]) << "frame " << f;
    EXPECT_LT(hue.faintest[1], 0.6f * hue.faintest[0]) << "frame " << f;
    EXPECT_LT(hue.faintest[2], 0.2f * hue.faintest[0]) << "frame " << f;
    previous = mask;
  }
  EXPECT_EQ(tongued, measured) << "frames whose flame rises in separate tongues";
  // Most frames after the start-up, not every one: a tongue breaks off and
  // the next one rises.
  EXPECT_GE(reached, measured * 3 / 4) << "frames whose flame reaches the height above the burner";
  EXPECT_GE(changed, (measured - 1) * 3 / 4) << "frames whose flame region changed from the last";
}

TEST_F(LookTest, PlumeShowsItsLitSideAndItsSelfShadowing) {
  constexpr int32_t kFrames = 8;
  DemoRun run(lookSettings(DemoScene::kPlume, kFrames));
  ASSERT_TRUE(run.ready());
  for (int32_t f = 0; f < kFrames; ++f) ASSERT_TRUE(run.step(f)) << "frame " << f;
  const std::vector<float> image = renderPass(run, kPassCombined);
  ASSERT_FALSE(image.empty());
  keep(image, "plume", kFrames - 1);
  const SideLight s = sideLight({image.data(), kWidth, kHeight}, 0.1f);
  std::printf("plume: %d pixels, lit side %.3f, far side %.3f, saturated alpha %.2f\n", s.pixels, s.left, s.right,
              s.saturatedShare);
  ASSERT_GT(s.pixels, 50) << "the plume is seen";
  // The key light comes from the upper left: the left side is the lit one.
  EXPECT_GT(s.left, 1.1 * s.right) << "the lit side is brighter than the far side";
  EXPECT_LT(s.saturatedShare, 0.25) << "the plume's core is not opaque";
}

}  // namespace

#endif
