// Fire in the ray march: the blackbody colour against its fits, emission
// colour and coverage of a flame slab, the intensity ramp's emission
// strength, the tone map's hue preservation, the Fire pass against Combined,
// glow carried by the fire irradiance into nearby smoke, the fire skip
// bounds, and a frame with scattering off that renders as the smoke march
// alone. A small fire is written to /tmp as PNG.
#include "nmb_cuda.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>
#include <vector>

#include "headless_host/image_io.h"
#include "nmb/testing.h"
#include "renderer/blackbody.h"
#include "renderer/launch_counts.h"
#include "renderer/render_frame.h"
#include "renderer/renderer_context.h"
#include "renderer_fixture.h"
#include "test_volume.h"

namespace {

class Fire : public RendererTest {};

float ball(float x, float y, float z, float cx, float cy, float cz, float r) {
  const float d = std::sqrt((x - cx) * (x - cx) + (y - cy) * (y - cy) + (z - cz) * (z - cz));
  return std::clamp(r - d, 0.0f, 1.0f);
}

// The fire look every test starts from: heat ramp, no tone map, no
// absorption; temperature 0..1 over the source range.
void fireLook(RenderFrameInput& in) {
  in.renderFire = 1;
  in.fireIntensity = 1.0f;
  in.fireFalloff = 1.0f;
  in.fireRangeMin = 0.0f;
  in.fireRangeMax = 1.0f;
  in.fireExposure = 1.0f;
  in.fireSoftClip = 1.0f;
  in.fireToneMapOff = 1;
  in.fireHue[0] = 1.0f;   // flame emission boost
  in.fireHue[1] = 0.0f;   // hue preservation
  in.fireHue[2] = 6.0f;   // white scale
  in.fireValues[kFireColourR] = in.fireValues[kFireColourG] = in.fireValues[kFireColourB] = 1.0f;
}

// ---- blackbody -----------------------------------------------------------------

TEST(Blackbody, MatchesTheFitsAtKeyTemperatures) {
  // Values of the locus fit (from 1900 K), the low curve (to 1700 K) and
  // their blend, worked out in double precision.
  struct Case {
    float kelvin;
    float rgb[3];
  };
  const Case cases[] = {
      {1000.0f, {1.0f, 0.028586f, 0.0f}},        {1800.0f, {1.0f, 0.213136f, 0.0f}},
      {3000.0f, {1.0f, 0.477339f, 0.152970f}},   {6500.0f, {1.0f, 0.941860f, 0.992291f}},
      {10000.0f, {0.609450f, 0.696632f, 1.0f}},  {20000.0f, {0.459080f, 0.580833f, 1.0f}},
  };
  for (const Case& c : cases) {
    float rgb[3];
    blackbodyColour(c.kelvin, rgb);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(rgb[k], c.rgb[k], 2e-4f) << c.kelvin << " K channel " << k;
  }
  float white[3], red[3];
  blackbodyColour(6500.0f, white);
  blackbodyColour(1800.0f, red);
  EXPECT_GT(std::min(white[0], std::min(white[1], white[2])), 0.9f) << "6500 K is near white";
  EXPECT_EQ(red[0], 1.0f);
  EXPECT_GT(red[1], 0.1f);
  EXPECT_LT(red[1], 0.35f) << "1800 K is red-orange";
  EXPECT_EQ(red[2], 0.0f);
}

TEST(Blackbody, IsContinuousAcrossTheBlendBand) {
  float previous[3];
  blackbodyColour(1600.0f, previous);
  for (float k = 1600.25f; k <= 2000.0f; k += 0.25f) {
    float rgb[3];
    blackbodyColour(k, rgb);
    for (int c = 0; c < 3; ++c) {
      ASSERT_TRUE(std::isfinite(rgb[c]));
      ASSERT_NEAR(rgb[c], previous[c], 0.003f) << k << " K channel " << c;
      previous[c] = rgb[c];
    }
  }
}

// ---- emission -----------------------------------------------------------------

// A slab of fire without smoke: its colour follows the colour set, its alpha
// the fire coverage of the path.
TEST_F(Fire, SlabColourFollowsTheColourSet) {
  TestVolume vol({{0, 0, 0, 0.0f}});
  const void* temperature = vol.channel([](int32_t, int32_t, int32_t) { return 1.0f; });
  struct Case {
    const char* name;
    float physicality, kelvin;
    int32_t rampOn, rampStops;
    float want[3];  // colour ratios, red first
  };
  const Case cases[] = {
      {"heat ramp at the top", 0.0f, 0.0f, 0, 0, {1.0f, 1.0f, 1.0f}},
      {"blackbody 3000 K", 1.0f, 3000.0f, 0, 0, {1.0f, 0.477339f, 0.152970f}},
      {"blackbody 1000 K has no blue", 1.0f, 1000.0f, 0, 0, {1.0f, 0.028586f, 0.0f}},
      {"ramp of one stop", 0.0f, 0.0f, 1, 1, {0.2f, 0.4f, 0.8f}},
      {"ramp without stops is black", 0.0f, 0.0f, 1, 0, {0.0f, 0.0f, 0.0f}},
  };
  for (const Case& c : cases) {
    RenderFrameInput in = vol.frame(8, 8);
    in.temperature = temperature;
    fireLook(in);
    in.fireIntensity = 0.05f;
    in.fireValues[kFirePhysicality] = c.physicality;
    in.fireValues[kFireKelvinLow] = in.fireValues[kFireKelvinHigh] = c.kelvin;
    in.fireRampOn = c.rampOn;
    in.fireRamp.count = c.rampStops;
    in.fireRamp.red[0] = 0.2f;
    in.fireRamp.green[0] = 0.4f;
    in.fireRamp.blue[0] = 0.8f;
    const std::vector<float> img = render(in);
    const float* p = px(img, 8, 4, 4);
    // 32 unit steps of eight sub-steps through the 31 voxels of the tile.
    const float coverage = 1.0f - std::exp(-0.05f * 0.3f * 31.0f);
    EXPECT_NEAR(p[0], coverage, 0.02f) << c.name;
    const float top = std::max(c.want[0], std::max(c.want[1], c.want[2]));
    for (int k = 0; k < 3; ++k) {
      if (top == 0.0f) {
        EXPECT_EQ(p[1 + k], 0.0f) << c.name;
      } else {
        EXPECT_NEAR(p[1 + k] / p[1], c.want[k] / c.want[0], 0.01f) << c.name << " channel " << k;
      }
    }
    if (top > 0.0f) EXPECT_NEAR(p[1], 0.05f * 0.3f * 31.0f * c.want[0], 0.05f) << c.name;
  }
}

// The intensity ramp reshapes how strongly the fire emits at each point of
// the source range: the emission strength (and with it the coverage of the
// path) follows the ramp's value there, the value of a grey ramp as it is and
// of a coloured one its Rec. 601 luminance, never above 1.
TEST_F(Fire, IntensityRampSetsTheEmissionStrength) {
  TestVolume vol({{0, 0, 0, 0.0f}});
  const void* temperature = vol.channel([](int32_t, int32_t, int32_t) { return 0.5f; });
  struct Stop {
    float position, rgb[3];
  };
  struct Case {
    const char* name;
    int32_t rampOn;
    std::vector<Stop> stops;
    float strength;  // the emission strength at the middle of the range
  };
  const Case cases[] = {
      {"ramp off", 0, {{0.3f, {0.9f, 0.9f, 0.9f}}}, 0.5f},
      {"grey ramp falling", 1, {{0.3f, {0.9f, 0.9f, 0.9f}}, {0.9f, {0.3f, 0.3f, 0.3f}}}, 0.7f},
      {"coloured ramp", 1, {{0.3f, {0.2f, 0.4f, 0.8f}}}, 0.299f * 0.2f + 0.587f * 0.4f + 0.114f * 0.8f},
      {"grey ramp above one", 1, {{0.3f, {1.6f, 1.6f, 1.6f}}}, 1.0f},
  };
  for (const Case& c : cases) {
    RenderFrameInput in = vol.frame(8, 8);
    in.temperature = temperature;
    fireLook(in);
    in.fireIntensity = 0.2f;
    in.fireIntensityRampOn = c.rampOn;
    in.fireIntensityRamp.count = static_cast<int32_t>(c.stops.size());
    for (size_t i = 0; i < c.stops.size(); ++i) {
      in.fireIntensityRamp.position[i] = c.stops[i].position;
      in.fireIntensityRamp.red[i] = c.stops[i].rgb[0];
      in.fireIntensityRamp.green[i] = c.stops[i].rgb[1];
      in.fireIntensityRamp.blue[i] = c.stops[i].rgb[2];
      in.fireIntensityRamp.blend[i] = kRampBlendLinear;
    }
    const std::vector<float> img = render(in);
    ASSERT_FALSE(img.empty()) << c.name;
    // 32 unit steps of eight sub-steps through the 31 voxels of the tile.
    const float want = 1.0f - std::exp(-0.2f * 0.3f * 31.0f * c.strength);
    for (int32_t y = 3; y < 5; ++y)
      for (int32_t x = 3; x < 5; ++x) EXPECT_NEAR(px(img, 8, x, y)[0], want, 0.02f) << c.name;
  }
}

// A flame emits by its flame value whatever the temperature there: the
// temperature gives the colour, never how much of a step is integrated. A
// flame over cold air (the roots of a fire whose heat comes from its flame)
// or over air that is hot and cold from voxel to voxel takes the coverage it
// takes over hot air, as much as its depth gives, evenly from pixel to pixel
// (each pixel's ray jitter puts its steps elsewhere, so sub-steps left out
// by the temperature show as per-pixel speckle).
TEST_F(Fire, FlameEmitsEvenlyWhateverTheTemperature) {
  struct Case {
    const char* name;
    TestField temperature;
  };
  const Case cases[] = {
      {"hot air", [](int32_t, int32_t, int32_t) { return 0.9f; }},
      {"cold air", [](int32_t, int32_t, int32_t) { return 0.0f; }},
      {"air hot and cold by turns", [](int32_t x, int32_t y, int32_t z) { return (x + y + z) % 2 ? 0.9f : 0.0f; }},
  };
  TestVolume vol({{0, 0, 0, 0.0f}});
  // Flame 1 over z = 9 .. 21, fading to 0 one voxel beyond each face.
  const void* flame = vol.channel([](int32_t, int32_t, int32_t z) { return z >= 9 && z <= 21 ? 1.0f : 0.0f; });
  const float least = 1.0f - std::exp(-0.05f * 0.3f * 12.0f), most = 1.0f - std::exp(-0.05f * 0.3f * 14.0f);
  float hotMean = 0.0f;
  for (const Case& c : cases) {
    RenderFrameInput in = vol.frame(16, 16);
    in.temperature = vol.channel(c.temperature);
    fireLook(in);
    in.fireIntensity = 0.05f;
    in.fireRangeMin = 0.4f;  // 0 lies far below the range, 0.9 inside it
    in.flame = flame;
    in.hasFlame = 1;
    in.flameRangeMin = 0.2f;
    in.flameRangeMax = 0.6f;
    const std::vector<float> img = render(in);
    float lo = 1.0f, hi = 0.0f, mean = 0.0f;
    for (int32_t y = 4; y < 12; ++y)
      for (int32_t x = 4; x < 12; ++x) {
        const float a = px(img, 16, x, y)[0];
        lo = std::min(lo, a);
        hi = std::max(hi, a);
        mean += a / 64.0f;
      }
    if (hotMean == 0.0f) hotMean = mean;
    EXPECT_GT(mean, least) << c.name;
    EXPECT_LT(mean, most) << c.name;
    EXPECT_NEAR(mean, hotMean, 0.01f * hotMean) << c.name;
    EXPECT_LT(hi - lo, 0.05f * mean) << c.name << ": alpha " << lo << " to " << hi;
  }
}

// With hue preservation the tone map keeps the colour's ratios while the
// brightest channel is compressed below 1; without it each channel is
// compressed on its own and the colour washes toward white.
TEST_F(Fire, ToneMapPreservesHue) {
  TestVolume vol({{0, 0, 0, 0.0f}});
  RenderFrameInput in = vol.frame(8, 8);
  in.temperature = vol.channel([](int32_t, int32_t, int32_t) { return 1.0f; });
  fireLook(in);
  in.fireValues[kFirePhysicality] = 1.0f;
  in.fireValues[kFireKelvinLow] = in.fireValues[kFireKelvinHigh] = 3000.0f;
  in.fireToneMapOff = 0;
  in.fireExposure = 4.0f;
  in.fireHue[1] = 1.0f;
  std::vector<float> img = render(in);
  const float* kept = px(img, 8, 4, 4);
  EXPECT_LE(kept[1], 1.0f);
  EXPECT_GT(kept[1], 0.9f);
  EXPECT_NEAR(kept[2] / kept[1], 0.477339f, 0.01f);
  EXPECT_NEAR(kept[3] / kept[1], 0.152970f, 0.01f);
  in.fireHue[1] = 0.0f;
  img = render(in);
  const float* washed = px(img, 8, 4, 4);
  EXPECT_GT(washed[2] / washed[1], 0.477339f + 0.1f);
  EXPECT_LE(washed[1], 1.0f);
  // Below the clip the brightest channel takes the same tone curve with or
  // without hue preservation; the others follow it in proportion.
  in.fireExposure = 0.05f;
  const std::vector<float> own = render(in);
  in.fireHue[1] = 1.0f;
  const std::vector<float> held = render(in);
  const float* o = px(own, 8, 4, 4);
  const float* h = px(held, 8, 4, 4);
  EXPECT_GT(o[1], 0.1f);
  EXPECT_LT(o[1], 0.8f);
  EXPECT_NEAR(h[1], o[1], 1e-4f);
  EXPECT_NEAR(h[2] / h[1], 0.477339f, 0.01f);
  EXPECT_NEAR(h[3] / h[1], 0.152970f, 0.01f);
}

// A fire ball inside a smoke ball, seen through smoke of rising density:
// the Fire pass shows the fire dimmed by the smoke in front, never with more
// alpha than Combined, and with less colour and alpha the denser the smoke.
TEST_F(Fire, FirePassAlphaNeverExceedsCombined) {
  TestVolume vol({{0, 0, 0, 0.0f}}, {}, 0, [](int32_t x, int32_t y, int32_t z) {
    return ball(x, y, z, 15.5f, 15.5f, 15.5f, 13.0f);
  });
  const void* temperature = vol.channel([](int32_t x, int32_t y, int32_t z) {
    return ball(x, y, z, 15.5f, 15.5f, 12.0f, 6.0f);
  });
  float previousAlpha = 2.0f, previousRed = 1e9f;
  for (float smoke : {0.0f, 0.05f, 0.15f, 0.4f}) {
    RenderFrameInput in = vol.frame(24, 24);
    in.temperature = temperature;
    fireLook(in);
    in.fireIntensity = 0.5f;
    in.fireOpacity = 0.5f;
    in.smokeDensity = smoke;
    in.smokeColour[0] = in.smokeColour[1] = in.smokeColour[2] = 0.5f;
    in.smokeValues.colourSource = 1;
    in.ambientColour[0] = in.ambientColour[1] = in.ambientColour[2] = 0.2f;
    in.outputPass = kPassCombined;
    const std::vector<float> combined = render(in);
    in.outputPass = kPassFire;
    const std::vector<float> fire = render(in);
    for (size_t i = 0; i < combined.size(); i += 4) {
      ASSERT_LE(fire[i], combined[i] + 1e-6f) << "smoke " << smoke << " pixel " << i / 4;
      ASSERT_GE(fire[i], 0.0f);
    }
    const float* centre = px(fire, 24, 12, 12);
    EXPECT_GT(centre[0], 0.0f) << "smoke " << smoke;
    EXPECT_LT(centre[0], previousAlpha) << "smoke " << smoke;
    EXPECT_LT(centre[1], previousRed) << "smoke " << smoke;
    previousAlpha = centre[0];
    previousRed = centre[1];
  }
}

// ---- glow and irradiance ----------------------------------------------------------

// Fire without smoke in one tile, smoke without heat in the next: the fire
// irradiance (the stand-in when no scatter field is published) lights the
// smoke with fire light, which stays dark without it.
TEST_F(Fire, FlameOnlyVolumeLightsNearbySmokeThroughIrradiance) {
  TestVolume vol({{0, 0, 0, 0.0f}, {1, 0, 0, 0.0f}}, {}, 0, [](int32_t x, int32_t, int32_t) {
    return x >= 36 && x <= 56 ? 0.4f : 0.0f;
  });
  const void* temperature = vol.channel([](int32_t x, int32_t y, int32_t z) {
    return ball(x, y, z, 24.0f, 15.5f, 15.5f, 8.0f);
  });
  // The scatter field's pools (three planes of 39,304 cells a tile below a
  // reach of 3) cannot be had, so the irradiance carries the light.
  nmb::testing::failAllocationsAbove(400000);
  auto smokeBrightness = [&](float radius, std::vector<float>* out) {
    RenderFrameInput in = vol.frame(64, 36);
    in.boundsMax[0] = 63;
    in.temperature = temperature;
    fireLook(in);
    in.smokeDensity = 0.5f;
    in.smokeColour[0] = in.smokeColour[1] = in.smokeColour[2] = 1.0f;
    in.smokeValues.colourSource = 1;
    in.scatterOn = 1;
    in.scatterRadius = radius;
    in.scatterBlurSteps = 3;
    in.scatterFalloff = 0.7f;
    in.scatterTone[2] = in.scatterTone[3] = 1.0f;  // gamma, gain
    in.fireSkipGate = 4.0f;                        // glow gain
    in.scatterSourceMin = in.scatterSourceMax = -1.0f;
    *out = render(in);
    // The smoke's columns and rows (x 36..56, y 0..31 through the orthographic view).
    double sum = 0.0;
    for (int32_t y = 11; y <= 24; ++y)
      for (int32_t x = 35; x <= 43; ++x) sum += px(*out, 64, x, y)[1];
    return sum / (14.0 * 9.0);
  };
  std::vector<float> lit, dark;
  const double with = smokeBrightness(2.5f, &lit);
  EXPECT_EQ(ctx->fireIrrValid, 1);
  EXPECT_EQ(ctx->scatModel, 0);
  const double without = smokeBrightness(0.0f, &dark);
  EXPECT_EQ(ctx->fireIrrValid, 0);
  EXPECT_GT(with, 0.003);
  EXPECT_GT(with, 5.0 * without + 1e-4);
  savePng(lit, 64, 36, "renderer_fire_irradiance");
}

// ---- fire skip ------------------------------------------------------------------

TEST_F(Fire, SkipBoundsFollowTheNeighbourhood) {
  // Tile 0 and 1 are cold; tile 5 is hot beside tile 6, which has a slot in
  // the hash but is not in the active list.
  TestVolume vol({{0, 0, 0, 0.0f}, {1, 0, 0, 0.0f}, {5, 0, 0, 0.0f}, {6, 0, 0, 0.0f}});
  RenderFrameInput in = vol.frame(16, 16);
  in.temperature = vol.channel([](int32_t x, int32_t, int32_t) { return x >= 160 ? 0.9f : 0.05f; });
  in.activeCount = 3;
  in.boundsMax[0] = 191;
  fireLook(in);
  in.fireRangeMin = 0.2f;
  render(in);
  ASSERT_NE(ctx->fireSkipTable, nullptr);
  EXPECT_EQ(ctx->fireSkipScale, 0.2f);
  std::vector<float> bounds(3);
  cudaMemcpy(bounds.data(), ctx->fireSkipBounds.data, 3 * sizeof(float), cudaMemcpyDeviceToHost);
  EXPECT_NEAR(bounds[0], 0.05f, 1e-3f);
  EXPECT_NEAR(bounds[1], 0.05f, 1e-3f);
  EXPECT_TRUE(std::isnan(bounds[2])) << "an inactive neighbour never lets the tile be skipped";
  // A sharp unclamped cubic lookup can overshoot its taps: the bound covers
  // the overshoot, so it stays above the neighbourhood's largest value.
  in.cubicFilter = 1;
  in.renderSharpness = 0.5f;
  render(in);
  ASSERT_NE(ctx->fireSkipTable, nullptr);
  cudaMemcpy(bounds.data(), ctx->fireSkipBounds.data, 3 * sizeof(float), cudaMemcpyDeviceToHost);
  EXPECT_GT(bounds[0], 0.05f);
  EXPECT_GT(bounds[1], 0.05f);
  in.cubicFilter = 0;
  // A reference minimum of 0 gives no bounds.
  in.fireRangeMin = 0.0f;
  render(in);
  EXPECT_EQ(ctx->fireSkipTable, nullptr);
}

// Each tile's bound is the largest value of its own 3 x 3 x 3 block of
// tiles, read along all three axes: tiles one apart in y only, in z only and
// diagonally in y and z count, tiles two apart do not. Values sit inside the
// tiles (a zero rim, so no apron carries a neighbour's value), each tile its
// own. A tile holding only negative values still has a magnitude: a small
// bound on its own, and with a sharp unclamped cubic lookup (bound = the
// lookup's gain x the largest magnitude) bounds in the ratio of the
// neighbourhoods' magnitudes.
TEST_F(Fire, SkipBoundsReadTheNeighbourhoodAlongEveryAxis) {
  struct Case {
    TestTile tile;
    float value;
    float bound;      // largest value around it (plain lookups)
    float magnitude;  // largest magnitude around it
  };
  const Case cases[] = {
      {{0, 0, 0, 0.0f}, 0.05f, 0.45f, 0.45f},   // y and z neighbours
      {{0, 1, 0, 0.0f}, 0.30f, 0.60f, 0.60f},   // (0, 2, 0) above, (0, 0, 1) diagonal
      {{0, 0, 1, 0.0f}, 0.45f, 0.75f, 0.75f},   // (0, 0, 2) beyond, (0, 1, 0) diagonal
      {{0, 2, 0, 0.0f}, 0.60f, 0.60f, 0.60f},   // two from (0, 0, 0) and (0, 0, 1)
      {{0, 0, 2, 0.0f}, 0.75f, 0.75f, 0.75f},   // two from (0, 0, 0) and (0, 1, 0)
      {{2, 2, 2, 0.0f}, -0.85f, 0.0f, 0.85f},   // alone, below 0
  };
  std::vector<TestTile> tiles;
  for (const Case& c : cases) tiles.push_back(c.tile);
  TestVolume vol(tiles);
  RenderFrameInput in = vol.frame(24, 16);
  in.temperature = vol.channel([&cases](int32_t x, int32_t y, int32_t z) {
    const int32_t t[3] = {x >> 5, y >> 5, z >> 5}, l[3] = {x & 31, y & 31, z & 31};
    for (int32_t k = 0; k < 3; ++k)
      if (l[k] < 4 || l[k] >= 28) return 0.0f;
    for (const Case& c : cases)
      if (c.tile.x == t[0] && c.tile.y == t[1] && c.tile.z == t[2]) return c.value;
    return 0.0f;
  });
  in.boundsMax[0] = in.boundsMax[1] = in.boundsMax[2] = 95;
  fireLook(in);
  in.fireRangeMin = 0.02f;
  const int n = static_cast<int>(std::size(cases));
  std::vector<float> bounds(n);
  // Plain lookups: the largest value plus 1e-4 of the largest magnitude.
  render(in);
  ASSERT_NE(ctx->fireSkipTable, nullptr);
  cudaMemcpy(bounds.data(), ctx->fireSkipBounds.data, n * sizeof(float), cudaMemcpyDeviceToHost);
  for (int i = 0; i < n; ++i)
  {
    const float want = cases[i].bound + 1e-4f * cases[i].magnitude;
    EXPECT_NEAR(bounds[i], want, 2e-3f * want) << "tile " << i;
  }
  // Sharp unclamped cubic lookups: one gain times the largest magnitude.
  in.cubicFilter = 1;
  in.renderSharpness = 0.5f;
  render(in);
  ASSERT_NE(ctx->fireSkipTable, nullptr);
  cudaMemcpy(bounds.data(), ctx->fireSkipBounds.data, n * sizeof(float), cudaMemcpyDeviceToHost);
  const float gain = bounds[0] / cases[0].magnitude;
  EXPECT_GT(gain, 1.0f);
  for (int i = 0; i < n; ++i) EXPECT_NEAR(bounds[i], gain * cases[i].magnitude, 2e-3f * gain) << "tile " << i;
}

// The bounds only leave out work that emits nothing: the image is the same
// with them and without them (a 27-neighbour table switches them off).
TEST_F(Fire, SkippingLeavesTheImageUnchanged) {
  TestVolume vol({{0, 0, 0, 0.0f}, {1, 0, 0, 0.0f}, {2, 0, 0, 0.0f}}, {}, 0, [](int32_t x, int32_t y, int32_t z) {
    return 0.3f * ball(x, y, z, 48.0f, 15.5f, 15.5f, 40.0f);
  });
  RenderFrameInput in = vol.frame(48, 16);
  in.temperature = vol.channel([](int32_t x, int32_t y, int32_t z) { return ball(x, y, z, 80.0f, 15.5f, 15.5f, 9.0f); });
  in.boundsMax[0] = 95;
  in.smokeValues.colourSource = 1;
  in.smokeColour[0] = in.smokeColour[1] = in.smokeColour[2] = 0.7f;
  in.ambientColour[0] = in.ambientColour[1] = in.ambientColour[2] = 0.3f;
  fireLook(in);
  in.fireRangeMin = 0.1f;
  in.fireOpacity = 0.3f;
  in.smokeFireInteraction = 0.5f;
  const std::vector<float> skipped = render(in);
  ASSERT_NE(ctx->fireSkipTable, nullptr);
  DeviceArray table;
  ASSERT_TRUE(allocDeviceArray32(&table, 27));
  cudaMemset(table.data, 0, 27 * sizeof(int32_t));
  in.nbr27 = table.as<const int32_t>();
  const std::vector<float> full = render(in);
  EXPECT_EQ(ctx->fireSkipTable, nullptr);
  freeDeviceArray(&table);
  ASSERT_EQ(skipped.size(), full.size());
  for (size_t i = 0; i < full.size(); ++i) ASSERT_EQ(skipped[i], full[i]) << i;
}

// ---- scattering off --------------------------------------------------------------

// With scattering off and no fire the frame is the smoke march alone: the
// scatter settings, a temperature channel and fire settings at zero
// intensity change nothing, and no scatter or fire bake runs.
TEST_F(Fire, ScatteringOffLeavesTheImageAsTheSmokeMarch) {
  TestVolume vol({{0, 0, 0, 0.0f}}, {}, 0, [](int32_t x, int32_t y, int32_t z) {
    return ball(x, y, z, 15.5f, 15.5f, 15.5f, 11.5f);
  });
  RenderFrameInput in = vol.frame(24, 24);
  in.smokeDensity = 0.6f;
  in.smokeColour[0] = in.smokeColour[1] = in.smokeColour[2] = 1.0f;
  in.smokeValues.colourSource = 1;
  in.smokeValues.shadowDensity = 1.0f;
  in.lightColour[0] = in.lightColour[1] = in.lightColour[2] = 1.0f;
  in.ambientColour[0] = in.ambientColour[1] = in.ambientColour[2] = 0.05f;
  in.lightDir[0] = -1.0f;
  in.lightDir[1] = 0.0f;
  in.shadowSteps = 32;
  const std::vector<float> plain = render(in);

  const uint64_t scatterBakes = renderLaunchCount(kLaunchScatterBake);
  const uint64_t fireBakes = renderLaunchCount(kLaunchFireBake);
  in.temperature = vol.channel([](int32_t x, int32_t y, int32_t z) { return ball(x, y, z, 15.5f, 15.5f, 15.5f, 6.0f); });
  in.scatterRadius = 5.0f;
  in.scatterBlurSteps = 3;
  in.scatterFalloff = 0.5f;
  in.scatterOwnColour = 1;
  in.scatterTone[0] = 2.0f;
  fireLook(in);
  in.fireIntensity = 0.0f;
  const std::vector<float> withSettings = render(in);
  EXPECT_EQ(renderLaunchCount(kLaunchScatterBake), scatterBakes);
  EXPECT_EQ(renderLaunchCount(kLaunchFireBake), fireBakes);
  EXPECT_EQ(ctx->scatModel, 0);
  ASSERT_EQ(plain.size(), withSettings.size());
  for (size_t i = 0; i < plain.size(); ++i) ASSERT_EQ(plain[i], withSettings[i]) << i;
}

// ---- a small fire -------------------------------------------------------------------

// A flame in smoke with blackbody colour, glow through the scatter field and
// the tone map: every pass stays finite and in range; the image is saved.
TEST_F(Fire, SmallFireRendersEveryPass) {
  TestVolume vol({{0, 0, 0, 0.0f}, {0, 1, 0, 0.0f}}, {}, 0, [](int32_t x, int32_t y, int32_t z) {
    const float plume = ball(x, y * 0.6f, z, 15.5f, 16.0f, 15.5f, 12.0f);
    return 0.5f * plume;
  });
  const void* temperature = vol.channel([](int32_t x, int32_t y, int32_t z) {
    // A teardrop flame: wide at the bottom, thin at the top.
    const float r = 7.0f - 0.12f * std::max(y - 8.0f, 0.0f);
    const float d = std::sqrt((x - 15.5f) * (x - 15.5f) + (z - 15.5f) * (z - 15.5f) + 0.3f * (y - 18.0f) * (y - 18.0f));
    return std::clamp((r - d) / 3.0f, 0.0f, 1.0f);
  });
  for (int32_t pass : {kPassCombined, kPassSmoke, kPassScatter, kPassScatterMask, kPassFire, kPassDepth}) {
    RenderFrameInput in = vol.frame(36, 64);
    in.boundsMax[1] = 63;
    in.temperature = temperature;
    in.outputPass = pass;
    in.quality = kQualityFinal;
    in.smokeDensity = 0.4f;
    in.smokeColour[0] = in.smokeColour[1] = in.smokeColour[2] = 0.6f;
    in.smokeValues.colourSource = 1;
    in.smokeValues.shadowDensity = 1.0f;
    in.lightColour[0] = in.lightColour[1] = in.lightColour[2] = 0.6f;
    in.ambientColour[0] = in.ambientColour[1] = in.ambientColour[2] = 0.05f;
    in.lightDir[0] = -1.0f;
    in.shadowSteps = 32;
    in.shadowsOn = 1;
    fireLook(in);
    in.fireIntensity = 0.6f;
    in.fireRangeMin = 0.05f;
    in.fireOpacity = 0.3f;
    in.smokeFireInteraction = 0.6f;
    in.fireValues[kFirePhysicality] = 1.0f;
    in.fireValues[kFireKelvinLow] = 1200.0f;
    in.fireValues[kFireKelvinHigh] = 3200.0f;
    in.fireToneMapOff = 0;
    in.fireExposure = 1.5f;
    in.fireHue[1] = 0.8f;
    in.scatterOn = 1;
    in.scatterRadius = 4.0f;
    in.scatterBlurSteps = 2;
    in.scatterFalloff = 0.5f;
    in.scatterSourceMin = in.scatterSourceMax = -1.0f;
    in.scatterTone[0] = 0.5f;
    in.scatterTone[2] = in.scatterTone[3] = 1.0f;
    in.fireSkipGate = 1.5f;
    in.depthNear = 0.0f;
    in.depthFar = 64.0f;
    const std::vector<float> img = render(in);
    float alpha = 0.0f;
    for (size_t i = 0; i < img.size(); i += 4) {
      for (int k = 0; k < 4; ++k) ASSERT_TRUE(std::isfinite(img[i + k])) << "pass " << pass;
      ASSERT_GE(img[i], 0.0f);
      ASSERT_LE(img[i], 1.0f + 1e-6f);
      alpha = std::max(alpha, img[i]);
    }
    EXPECT_GT(alpha, 0.05f) << "pass " << pass;
    if (pass == kPassCombined) {
      EXPECT_EQ(ctx->scatModel, 1);
      const float* core = px(img, 36, 18, 40);
      EXPECT_GT(core[1], core[3]) << "the flame is warm";
      savePng(img, 36, 64, "renderer_small_fire");
    }
    if (pass == kPassScatter) savePng(img, 36, 64, "renderer_small_fire_scatter");
  }
}

}  // namespace
