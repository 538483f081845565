// Comp lights captured from a scene light the volume where the scene puts
// them: a red point light left of a ball of smoke reddens its left half.
#include "nmb_cuda.h"

#include "effect_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "capture_scenes.h"
#include "renderer_fixture.h"
#include "sim_effect/capture/comp_space.h"
#include "sim_effect/capture/lights.h"
#include "sim_effect/record/frame_record.h"
#include "test_volume.h"

namespace {

// A ball of smoke of radius 11.5 voxels centred on voxel (15.5, 15.5, 15.5).
TestVolume ballVolume() {
  return TestVolume({{0, 0, 0, 0.0f}}, {}, 0, [](int32_t x, int32_t y, int32_t z) {
    const float d = std::sqrt((x - 15.5f) * (x - 15.5f) + (y - 15.5f) * (y - 15.5f) + (z - 15.5f) * (z - 15.5f));
    return std::clamp(11.5f - d, 0.0f, 1.0f);
  });
}

// Mean of red minus green over the covered pixels of each half.
void halfRedness(const std::vector<float>& img, int32_t size, float* left, float* right) {
  double sum[2] = {0, 0};
  int count[2] = {0, 0};
  for (int32_t y = 0; y < size; ++y)
    for (int32_t x = 0; x < size; ++x) {
      const float* p = px(img, size, x, y);
      if (p[0] < 0.2f || x == size / 2) continue;
      const int side = x < size / 2 ? 0 : 1;
      sum[side] += p[1] - p[2];
      ++count[side];
    }
  *left = count[0] ? float(sum[0] / count[0]) : 0.0f;
  *right = count[1] ? float(sum[1] / count[1]) : 0.0f;
}

}  // namespace

using CompLightsRender = RendererTest;

TEST_F(CompLightsRender, RedPointLightOnTheLeftReddensTheLeftHalf) {
  // 64 x 64 comp at Voxel Scale 1: comp (x, y, z) lies at voxel
  // ((x - 32) 4 + 128, (32 - y) 4 + 128, 4 z + 128). The light stands at voxel
  // (-30, 15.5, 15.5), left of the ball and level with its centre.
  const nlohmann::json red = capture_test::light(
      10, "point", {{"color", {1, 0, 0}}, {"intensity", 150}, {"casts_shadows", 1}}, {{"position", {-7.5, 60.125, -28.125}}});
  EffectHost h(effectComp(nullptr, 64, 64, nlohmann::json::array({red})));
  PF_InData in = h.inData();
  auto r = std::make_unique<FrameRecord>();
  r->voxelScale = 1;
  r->useCompLights = 1;
  captureCompCamera(&in, *r, in.current_time);
  captureLights(&in, *r);
  ASSERT_EQ(r->lights.count, 1);
  EXPECT_NEAR(r->lights.posX[0], -30.0f, 1e-3f);
  EXPECT_NEAR(r->lights.posY[0], 15.5f, 1e-3f);

  const TestVolume ball = ballVolume();
  const int32_t size = 40;
  RenderFrameInput f = ball.frame(size, size);
  f.smokeDensity = 0.6f;
  f.smokeColour[0] = f.smokeColour[1] = f.smokeColour[2] = 1.0f;
  f.smokeValues.colourSource = 1;
  f.smokeValues.shadowDensity = 1.0f;
  f.ambientColour[0] = f.ambientColour[1] = f.ambientColour[2] = 0.05f;  // grey everywhere, the key light off
  f.shadowSteps = 48;
  f.shadowStepScale = 1.0f;
  f.marchStepsFinal = f.marchSteps;
  f.lights = r->lights;
  const std::vector<float> img = render(f);
  ASSERT_FALSE(img.empty());
  float left = 0.0f, right = 0.0f;
  halfRedness(img, size, &left, &right);
  EXPECT_GT(left, 0.02f);
  EXPECT_GT(left, 2.0f * std::max(right, 0.0f));
}
