// Captured lights and floor seen in the frames the effect draws in the host:
// a red point light left of the plume reddens its left half, and smoke
// emitted down onto a floor Null shows nothing below the floor's row from a
// camera level with it.
#include "sim_host.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "capture_scenes.h"

namespace {

using sim_host::SimHost;
using sim_host::simComp;

// The small comp of the simulation tests with `controls` at the fast render
// quality (and a smoke density of 4 unless `controls` sets one), seen
// through a comp camera level with comp row `eyeY`.
nlohmann::json framedComp(nlohmann::json controls, nlohmann::json layers, double eyeY = 18.0) {
  controls["Render Quality"] = 1;
  if (!controls.contains("Smoke Density")) controls["Smoke Density"] = 4;
  controls["Emit Density"] = 10;
  layers.push_back(sim_host::framingCamera(64, 36, eyeY));
  return simComp(controls, layers);
}

// Pixel (x, y) of a host image, RGBA.
const float* pixel(const vhost::ImageRGBA& img, int x, int y) {
  return img.pixels.data() + (size_t(y) * size_t(img.width) + size_t(x)) * 4;
}

// The largest alpha on the image's rows from `firstRow` down.
float alphaFromRow(const vhost::ImageRGBA& img, int firstRow) {
  float top = 0.0f;
  for (int y = std::max(firstRow, 0); y < img.height; ++y)
    for (int x = 0; x < img.width; ++x) top = std::max(top, pixel(img, x, y)[3]);
  return top;
}

// Mean of red minus green over the pixels of each half whose alpha is at
// least 0.05 (the centre column left out).
void halfRedness(const vhost::ImageRGBA& img, float* left, float* right) {
  double sum[2] = {0, 0};
  int count[2] = {0, 0};
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x) {
      const float* p = pixel(img, x, y);
      if (p[3] < 0.05f || x == img.width / 2) continue;
      const int side = x < img.width / 2 ? 0 : 1;
      sum[side] += p[0] - p[1];
      ++count[side];
    }
  ASSERT_GT(count[0], 0) << "smoke on the left half";
  ASSERT_GT(count[1], 0) << "smoke on the right half";
  *left = float(sum[0] / count[0]);
  *right = float(sum[1] / count[1]);
}

}  // namespace

// The floor Null stands at comp y = 18.5, half a comp unit (2 voxels) below
// the emitter's centre, and the camera level with it: the floor plane is
// seen edge-on across pixel row 18, smoke above it draws above that row's
// middle, and nothing may draw from row 19 down (pixel centres at least one
// unit, 4 voxels, below the floor, beyond its fade band). Without the floor
// the lower part of the emitter's smoke, sinking, draws there by frame 2;
// the dense look shows even its thin edge, so the floor must clear it all.
TEST(CaptureInTheHost, NoSmokeDrawsBelowTheFloorRow) {
  const nlohmann::json floorNull = nlohmann::json::array({capture_test::null(2, {{"position", {32, 18.5, 0}}})});
  // Emitted downwards and sinking.
  const nlohmann::json sinking = {
      {"Density Buoyancy", -200}, {"Temp Buoyancy", 0}, {"Size", 40}, {"Smoke Density", 40}};
  vhost::ImageRGBA without, with;
  {
    SimHost sim(framedComp(sinking, floorNull, 18.5));
    ASSERT_EQ(sim.host->renderFrame(2, without).err, PF_Err_NONE);
  }
  {
    nlohmann::json controls = sinking;
    controls["Floor Null"] = 2;
    SimHost sim(framedComp(controls, floorNull, 18.5));
    ASSERT_EQ(sim.host->renderFrame(2, with).err, PF_Err_NONE);
  }
  ASSERT_EQ(with.height, 36);
  EXPECT_GT(alphaFromRow(without, 19), 0.05f) << "without the floor the smoke sinks below the floor's row";
  EXPECT_GT(alphaFromRow(with, 0), 0.05f) << "smoke above the floor is drawn";
  EXPECT_LT(alphaFromRow(with, 19), 1e-3f) << "nothing draws below the floor's row";
}

// A red point light on the left of the plume, level with it, with the comp
// lights in use: the lit left half of the smoke is redder than the right.
TEST(CaptureInTheHost, RedPointLightOnTheLeftReddensTheLeftHalf) {
  const nlohmann::json red = nlohmann::json::array({capture_test::light(
      3, "point", {{"color", {1, 0, 0}}, {"intensity", 300}, {"casts_shadows", 1}}, {{"position", {4, 14, 0}}})});
  SimHost sim(framedComp({{"Use Comp Lights", 1}, {"Size", 40}}, red));
  vhost::ImageRGBA img;
  ASSERT_EQ(sim.host->renderFrame(2, img).err, PF_Err_NONE);
  float left = 0.0f, right = 0.0f;
  halfRedness(img, &left, &right);
  EXPECT_GT(left, right + 0.1f) << "left " << left << ", right " << right;
}
