// The blackbody colour through the ray march: the source range maps the
// cold end of the temperature to the low kelvin and the hot end to the high
// kelvin, so a hotter slab of fire renders brighter and bluer than a colder
// one, and the glow of hotter smoke bluer, whether its colour comes from the
// fire's colour set, the glow's own set or the multiple-scattering field; the
// glow's colour from its own ramp, or from the fire's ramp with the fire's
// colour at 0.4 where that ramp is black.
#include "nmb_cuda.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <initializer_list>
#include <string>
#include <vector>

#include "nmb/testing.h"
#include "renderer/blackbody.h"
#include "renderer/render_frame.h"
#include "renderer_fixture.h"
#include "test_volume.h"

namespace {

class FireKelvin : public RendererTest {
 protected:
  // A slab of fire without smoke at one temperature, fully blackbody
  // coloured (white tint) over the kelvin range lo..hi, tone map off: the
  // centre pixel's red, green and blue.
  std::vector<float> slabColour(TestVolume& vol, float temperature, float lo, float hi);
  // Smoke at one temperature lit by its glow alone (no fire, no lights),
  // blackbody coloured over lo..hi from the fire's colour set or the glow's
  // own, through the scatter field when the radius is above 0: the centre
  // pixel's red, green and blue.
  std::vector<float> glowColour(TestVolume& vol, float temperature, float lo, float hi, bool ownSet, float radius);
  // The frame glowColour renders.
  RenderFrameInput glowFrame(TestVolume& vol, float temperature, float lo, float hi, bool ownSet, float radius);
  // The centre pixel's red, green and blue (empty when nothing rendered).
  std::vector<float> centre(const RenderFrameInput& in) {
    const std::vector<float> img = render(in);
    if (img.empty()) return {};
    const float* p = px(img, 8, 4, 4);
    return {p[1], p[2], p[3]};
  }
};

std::vector<float> FireKelvin::slabColour(TestVolume& vol, float temperature, float lo, float hi) {
  const void* heat = vol.channel([temperature](int32_t, int32_t, int32_t) { return temperature; });
  RenderFrameInput in = vol.frame(8, 8);
  in.temperature = heat;
  in.renderSmoke = 0;
  in.renderFire = 1;
  in.fireIntensity = 0.05f;
  in.fireFalloff = 1.0f;
  in.fireRangeMin = 0.0f;
  in.fireRangeMax = 1.0f;
  in.fireExposure = 1.0f;
  in.fireSoftClip = 1.0f;
  in.fireToneMapOff = 1;
  in.fireHue[0] = 1.0f;
  in.fireHue[2] = 6.0f;
  in.fireValues[kFirePhysicality] = 1.0f;
  in.fireValues[kFireColourR] = in.fireValues[kFireColourG] = in.fireValues[kFireColourB] = 1.0f;
  in.fireValues[kFireKelvinLow] = lo;
  in.fireValues[kFireKelvinHigh] = hi;
  const std::vector<float> img = render(in);
  if (img.empty()) return {};
  const float* p = px(img, 8, 4, 4);
  return {p[1], p[2], p[3]};
}

std::vector<float> FireKelvin::glowColour(TestVolume& vol, float temperature, float lo, float hi, bool ownSet,
                                          float radius) {
  return centre(glowFrame(vol, temperature, lo, hi, ownSet, radius));
}

RenderFrameInput FireKelvin::glowFrame(TestVolume& vol, float temperature, float lo, float hi, bool ownSet,
                                       float radius) {
  const void* heat = vol.channel([temperature](int32_t, int32_t, int32_t) { return temperature; });
  RenderFrameInput in = vol.frame(8, 8);
  in.temperature = heat;
  in.smokeDensity = 0.3f;
  in.smokeColour[0] = in.smokeColour[1] = in.smokeColour[2] = 1.0f;
  in.renderFire = 0;
  in.fireExposure = 1.0f;
  in.fireToneMapOff = 1;
  in.fireRangeMin = 0.0f;
  in.fireRangeMax = 1.0f;
  in.fireValues[kFireColourR] = in.fireValues[kFireColourG] = in.fireValues[kFireColourB] = 1.0f;
  const float set[6] = {1.0f, lo, hi, 1.0f, 1.0f, 1.0f};  // physicality, kelvin low, high, white tint
  if (ownSet) {
    in.scatterOwnColour = 1;
    for (int k = 0; k < 6; ++k) in.scatterColourSet[k] = set[k];
  } else {
    in.fireValues[kFirePhysicality] = 1.0f;
    in.fireValues[kFireKelvinLow] = lo;
    in.fireValues[kFireKelvinHigh] = hi;
  }
  in.scatterOn = 1;
  in.scatterSource = 1;
  in.scatterSourceMin = 0.0f;
  in.scatterSourceMax = 1.0f;
  in.scatterRadius = radius;
  in.scatterTone[2] = in.scatterTone[3] = 1.0f;  // gamma, gain
  in.fireSkipGate = 4.0f;                        // glow gain
  return in;
}

TEST_F(FireKelvin, HotterIsBrighterAndBluerAlongTheKelvinRange) {
  TestVolume vol({{0, 0, 0, 0.0f}});
  const float lo = 1500.0f, hi = 6500.0f;
  // Temperatures near the cold end, in the middle and at the hot end of the
  // source range 0..1: kelvin lo + (hi - lo) x temperature.
  const float temperatures[] = {0.1f, 0.5f, 1.0f};
  float lastLuminance = 0.0f, lastBlueOverRed = -1.0f;
  for (float t : temperatures) {
    SCOPED_TRACE(t);
    const std::vector<float> rgb = slabColour(vol, t, lo, hi);
    ASSERT_EQ(rgb.size(), 3u);
    ASSERT_GT(rgb[0], 0.0f);
    float bb[3];
    blackbodyColour(lo + (hi - lo) * t, bb);
    for (int c = 1; c < 3; ++c) EXPECT_NEAR(rgb[c] / rgb[0], bb[c] / bb[0], 0.01f) << "channel " << c;
    const float luminance = 0.2126f * rgb[0] + 0.7152f * rgb[1] + 0.0722f * rgb[2];
    const float blueOverRed = rgb[2] / rgb[0];
    EXPECT_GT(luminance, lastLuminance);
    EXPECT_GT(blueOverRed, lastBlueOverRed);
    lastLuminance = luminance;
    lastBlueOverRed = blueOverRed;
  }
}

TEST_F(FireKelvin, HotterSmokeGlowsBluerAlongTheKelvinRange) {
  TestVolume vol({{0, 0, 0, 1.0f}});
  const float lo = 1500.0f, hi = 6500.0f;
  struct Case {
    const char* name;
    bool ownSet, scatterField;
  };
  // The local cases first: without room for the scatter field's pools (not
  // yet grown by a render) the glow takes its colour from the temperature
  // where it is.
  const Case cases[] = {{"fire colour set, local glow", false, false},
                        {"own colour set, local glow", true, false},
                        {"fire colour set, scatter field", false, true},
                        {"own colour set, scatter field", true, true}};
  for (const Case& c : cases) {
    nmb::testing::failAllocationsAbove(c.scatterField ? 0 : 200000);
    float lastBlueOverRed = -1.0f;
    for (float t : {0.15f, 0.5f, 1.0f}) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(t));
      const std::vector<float> rgb = glowColour(vol, t, lo, hi, c.ownSet, c.scatterField ? 2.5f : 0.0f);
      ASSERT_EQ(rgb.size(), 3u);
      EXPECT_EQ(ctx->scatModel != 0, c.scatterField);
      ASSERT_GT(rgb[0], 0.0f);
      float bb[3];
      blackbodyColour(lo + (hi - lo) * t, bb);
      // The scatter field's cells at the volume's faces take in some of the
      // empty space beyond, a little colder: a wider margin there.
      const float margin = c.scatterField ? 0.03f : 0.01f;
      for (int k = 1; k < 3; ++k) EXPECT_NEAR(rgb[k] / rgb[0], bb[k] / bb[0], margin) << "channel " << k;
      EXPECT_GT(rgb[2] / rgb[0], lastBlueOverRed);
      lastBlueOverRed = rgb[2] / rgb[0];
    }
  }
}

// A linear ramp through the given stops.
NMB_RampGpu rampOf(std::initializer_list<std::array<float, 4>> stops) {
  NMB_RampGpu r{};
  for (const std::array<float, 4>& s : stops) {
    r.position[r.count] = s[0];
    r.red[r.count] = s[1];
    r.green[r.count] = s[2];
    r.blue[r.count] = s[3];
    r.blend[r.count] = kRampBlendLinear;
    ++r.count;
  }
  return r;
}

// The local glow's colour (normalised, as the ratios show) comes from the
// glow's own ramp when it has its own colour set; with the fire's colour set
// it comes from the fire's ramp at the temperature's position, and where
// that is black, from the fire's colour at 0.4, normalised (so the image
// does not change when that colour is scaled).
TEST_F(FireKelvin, GlowColourFollowsItsRampAndFallsBackToTheFireAtPointFour) {
  TestVolume vol({{0, 0, 0, 1.0f}});
  nmb::testing::failAllocationsAbove(200000);  // no scatter field: the local glow
  const float t = 0.1f;                          // the temperature, and the ramp position
  const NMB_RampGpu own = rampOf({{0.0f, 0.2f, 1.0f, 0.4f}, {1.0f, 1.0f, 0.3f, 0.1f}});
  // Black up to 0.15; green, then amber at 0.4, then blue.
  const auto fire = [](float amber) {
    return rampOf({{0.0f, 0.0f, 0.0f, 0.0f},
                   {0.15f, 0.0f, 0.0f, 0.0f},
                   {0.3f, 0.0f, 1.0f, 0.0f},
                   {0.4f, amber, 0.5f * amber, 0.25f * amber},
                   {0.5f, 0.25f, 0.5f, 1.0f}});
  };
  struct Case {
    const char* name;
    bool ownSet;
    NMB_RampGpu ramp;
    float want[3];
  };
  const Case cases[] = {
      {"own ramp", true, own, {0.2f + 0.8f * t, 1.0f - 0.7f * t, 0.4f - 0.3f * t}},
      {"fire ramp black here", false, fire(1.0f), {1.0f, 0.5f, 0.25f}},
      {"fire colour at 0.4 scaled", false, fire(0.5f), {1.0f, 0.5f, 0.25f}},
  };
  std::vector<float> firstFallback;
  for (const Case& c : cases) {
    RenderFrameInput in = glowFrame(vol, t, 1500.0f, 6500.0f, c.ownSet, 0.0f);
    in.fireValues[kFirePhysicality] = 0.0f;
    in.scatterColourSet[0] = 0.0f;
    if (c.ownSet) {
      in.scatterRampOn = 1;
      in.scatterRamp = c.ramp;
      in.fireRampOn = 1;
      in.fireRamp = fire(1.0f);  // never read: the glow has its own colour
    } else {
      in.fireRampOn = 1;
      in.fireRamp = c.ramp;
    }
    const std::vector<float> rgb = centre(in);
    ASSERT_EQ(rgb.size(), 3u);
    EXPECT_EQ(ctx->scatModel, 0) << c.name;
    ASSERT_GT(rgb[0], 1e-4f) << c.name;
    for (int k = 1; k < 3; ++k)
      EXPECT_NEAR(rgb[k] / rgb[0], c.want[k] / c.want[0], 0.01f) << c.name << " channel " << k;
    if (c.ownSet) continue;
    if (firstFallback.empty()) {
      firstFallback = rgb;
    } else {
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(rgb[k], firstFallback[k], 1e-5f) << c.name << " channel " << k;
    }
  }
}

}  // namespace
