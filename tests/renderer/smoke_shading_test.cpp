// Smoke shading rules on a uniform tile seen straight down its z axis, where
// each rule's effect on a pixel can be worked out by hand. The light comes
// across the view (along x), so every step of one camera ray sees the same
// light path and the same visibility V; V itself is read off the ratio of a
// shadowed render to an unshadowed one. Pinned: coloured absorption
// (V^(1 + a (1 - colour)) per channel), the back-scatter lobe (b' = min(b, 1)
// / 2), internal glow (V^(1 - penetration)), the fast scatter fill
// (0.4 V^a + 0.16 V^(a^2)), the spot cone's feather and the colour range
// ramp that moves the smoke ramp's position.
#include "nmb_cuda.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "renderer_fixture.h"
#include "test_volume.h"

namespace {

constexpr int32_t kSize = 16;
constexpr float kRho = 0.04f;  // the camera ray keeps T above 0.05 through all 31 voxels

class SmokeShading : public RendererTest {
 protected:
  SmokeShading() : vol({{0, 0, 0, kRho}}) {}
  // One grey directional comp light shining along -x (from +x), no ambient,
  // white smoke of constant colour, Standard quality without scatter samples.
  RenderFrameInput frame() {
    RenderFrameInput in = vol.frame(kSize, kSize);
    in.outputPass = kPassSmoke;
    in.smokeDensity = 1.0f;
    in.smokeColour[0] = in.smokeColour[1] = in.smokeColour[2] = 1.0f;
    in.smokeValues.colourSource = 1;
    in.smokeValues.shadowDensity = 1.0f;
    in.shadowSteps = 48;
    in.shadowStepScale = 1.0f;
    in.lights.count = 1;
    in.lights.kind[0] = kLightDirectional;
    in.lights.dirX[0] = -1.0f;
    // Half-strength light: no pixel's smoke layer reaches 1, where it would be clamped.
    in.lights.colR[0] = in.lights.colG[0] = in.lights.colB[0] = 0.5f;
    in.lights.castsShadows[0] = 1;
    in.lights.shadowStrength[0] = 1.0f;
    return in;
  }
  // Pixels that see the tile well (unshadowed red above 0.03).
  std::vector<int32_t> covered(const std::vector<float>& unshadowed) {
    std::vector<int32_t> out;
    for (int32_t i = 0; i < kSize * kSize; ++i)
      if (unshadowed[4 * i + 1] > 0.03f) out.push_back(i);
    EXPECT_GT(out.size(), 60u);
    return out;
  }
  TestVolume vol;
};

// Channel c (0 red) of pixel i.
float ch(const std::vector<float>& img, int32_t i, int32_t c) { return img[4 * i + 1 + c]; }

// The unshadowed render C and the shadowed one A give V = A / C per pixel.
struct Visibility {
  std::vector<float> unshadowed, shadowed;
  float V(int32_t i) const { return ch(shadowed, i, 0) / ch(unshadowed, i, 0); }
};

TEST_F(SmokeShading, ColouredAbsorptionDarkensOtherChannelsByTheirPower) {
  RenderFrameInput in = frame();
  Visibility v;
  in.lights.castsShadows[0] = 0;
  v.unshadowed = render(in);
  in.lights.castsShadows[0] = 1;
  v.shadowed = render(in);  // absorption 0: grey shadows
  in.smokeValues.absorption = 1.0f;
  in.smokeValues.absorptionColour[0] = 1.0f;
  const std::vector<float> red = render(in);
  int32_t shaded = 0;
  for (int32_t i : covered(v.unshadowed)) {
    const float V = v.V(i);
    EXPECT_EQ(ch(v.shadowed, i, 1), ch(v.shadowed, i, 0));
    // Red shadows stay at V; green and blue go to V^2.
    EXPECT_NEAR(ch(red, i, 0), ch(v.shadowed, i, 0), 1e-5f) << i;
    EXPECT_NEAR(ch(red, i, 1), ch(v.unshadowed, i, 0) * V * V, 1e-4f) << i;
    EXPECT_EQ(ch(red, i, 2), ch(red, i, 1));
    shaded += V < 0.8f ? 1 : 0;
  }
  EXPECT_GT(shaded, 20);
}

// With shadows off every step sees V = 1, so a pixel is P(c) times the same
// sum; g = 0 and no back scatter give P = 1.
TEST_F(SmokeShading, BackScatterMixesInHalfItsAmountOfTheBackwardLobe) {
  auto phase = [](float c, float g, float b) {
    const float q = std::max(1.0f + g * g - 2.0f * g * c, 1e-4f);
    const float hg = (1.0f - g * g) / (q * std::sqrt(q));
    if (!(b > 0.0f)) return hg;
    const float bb = std::min(b, 1.0f) / 2.0f, qb = std::max(c + 1.25f, 1e-4f);
    return (1.0f - bb) * hg + bb * 0.75f / (qb * std::sqrt(qb));
  };
  RenderFrameInput in = frame();
  in.lights.castsShadows[0] = 0;
  // The view ray is -z; c = r . l = -l.z for l towards the light.
  struct Case {
    float lz;  // light direction's z towards the light
    float g, back;
  };
  const Case cases[] = {{0.6f, 0.6f, 0.0f}, {0.6f, 0.6f, 0.5f}, {0.6f, 0.6f, 2.0f},
                        {-0.6f, 0.6f, 2.0f}, {0.0f, 0.8f, 1.0f}, {0.6f, -0.3f, 0.7f}};
  for (const Case& c : cases) {
    in.lights.dirX[0] = -std::sqrt(1.0f - c.lz * c.lz);
    in.lights.dirZ[0] = -c.lz;
    in.scatterAnisotropy = 0.0f;
    in.backScatter = 0.0f;
    const std::vector<float> plain = render(in);
    in.scatterAnisotropy = c.g;
    in.backScatter = c.back;
    const std::vector<float> img = render(in);
    const float want = phase(-c.lz, c.g, c.back);
    for (int32_t i : covered(plain))
      ASSERT_NEAR(ch(img, i, 0) / ch(plain, i, 0), want, 1e-4f * want) << "g " << c.g << " back " << c.back;
  }
}

// Internal glow adds glow x V^(1 - penetration) of the light to the lit sum
// (penetration 1: the light's full colour, unshadowed).
TEST_F(SmokeShading, InternalGlowFollowsThePenetratedVisibility) {
  RenderFrameInput in = frame();
  Visibility v;
  in.lights.castsShadows[0] = 0;
  v.unshadowed = render(in);
  in.lights.castsShadows[0] = 1;
  v.shadowed = render(in);
  in.internalGlow = 0.5f;
  for (float penetration : {0.0f, 0.5f, 1.0f}) {
    in.lightPenetration = penetration;
    const std::vector<float> img = render(in);
    for (int32_t i : covered(v.unshadowed)) {
      const float want = ch(v.shadowed, i, 0) + 0.5f * std::pow(v.V(i), 1.0f - penetration) * ch(v.unshadowed, i, 0);
      ASSERT_NEAR(ch(img, i, 0), want, 2e-4f) << "penetration " << penetration << " pixel " << i;
    }
  }
}

// Without scatter samples the fill is the unshadowed light times
// fill x (0.4 V^a + 0.16 V^(a^2)). The light is coloured (red as in the
// other tests): on white smoke every term of the lit sum, the fill's
// unshadowed sum included, carries the light's own colour, so each channel
// stands to red as the light's channel does.
TEST_F(SmokeShading, FastScatterFillFollowsTheVisibilityBySpread) {
  RenderFrameInput in = frame();
  const float light[3] = {0.5f, 0.41f, 0.27f};
  in.lights.colG[0] = light[1];
  in.lights.colB[0] = light[2];
  Visibility v;
  in.lights.castsShadows[0] = 0;
  v.unshadowed = render(in);
  in.lights.castsShadows[0] = 1;
  v.shadowed = render(in);
  in.scatterFill = 0.8f;
  for (float spread : {0.5f, 2.0f, 3.0f}) {
    in.scatterSpread = spread;
    const std::vector<float> img = render(in);
    for (int32_t i : covered(v.unshadowed)) {
      const float V = v.V(i);
      const float fill = 0.8f * (0.4f * std::pow(V, spread) + 0.16f * std::pow(V, spread * spread));
      ASSERT_NEAR(ch(img, i, 0), ch(v.shadowed, i, 0) + fill * ch(v.unshadowed, i, 0), 2e-4f)
          << "spread " << spread << " pixel " << i;
      for (int32_t c = 1; c < 3; ++c)
        ASSERT_NEAR(ch(img, i, c) / ch(img, i, 0), light[c] / light[0], 1e-4f)
            << "spread " << spread << " pixel " << i << " channel " << c;
    }
  }
  // Without comp lights the effect's own light, of the same colour, lights
  // the smoke alone (no ambient) and its colour shows the same way.
  in.lights.count = 0;
  in.lightDir[0] = 1.0f;
  in.lightDir[1] = 0.0f;
  for (int32_t c = 0; c < 3; ++c) in.lightColour[c] = light[c];
  const std::vector<float> own = render(in);
  for (int32_t i : covered(v.unshadowed))
    for (int32_t c = 1; c < 3; ++c)
      ASSERT_NEAR(ch(own, i, c) / ch(own, i, 0), light[c] / light[0], 1e-4f) << "own light, pixel " << i;
}

// With scatter samples the fill is marched per light and weighted by the
// step's ambient occlusion: 1 - intensity x the mean of 1 - e^(-radius x
// density) over the six lookups a radius away. Inside the tile every lookup
// sees kRho; within the radius of a z face one of them falls outside and
// sees nothing. So for the middle pixels the fill's part of a render with
// occlusion over its part without lies between the inner value and that
// value plus one sixth of what it takes away; ambient occlusion weighs
// nothing else here (no ambient light), so the renders without fill agree.
TEST_F(SmokeShading, MarchedScatterFillIsWeightedByTheAmbientOcclusion) {
  RenderFrameInput in = frame();
  in.scatterSamples = 3;
  in.aoRadius = 6.0f;
  in.aoSamples = 6;
  auto renderWith = [&](float fill, float ao) {
    in.scatterFill = fill;
    in.aoIntensity = ao;
    return render(in);
  };
  const std::vector<float> both = renderWith(0.8f, 0.9f), occludedOnly = renderWith(0.0f, 0.9f);
  const std::vector<float> fillOnly = renderWith(0.8f, 0.0f), neither = renderWith(0.0f, 0.0f);
  const float inner = 1.0f - 0.9f * (1.0f - std::exp(-6.0f * kRho));
  for (int32_t y = 4; y < 12; ++y)
    for (int32_t x = 4; x < 12; ++x) {
      const int32_t i = y * kSize + x;
      EXPECT_NEAR(ch(occludedOnly, i, 0), ch(neither, i, 0), 1e-6f) << i;
      const float fill = ch(fillOnly, i, 0) - ch(neither, i, 0);
      ASSERT_GT(fill, 0.01f) << i;
      const float weight = (ch(both, i, 0) - ch(occludedOnly, i, 0)) / fill;
      EXPECT_GE(weight, inner - 1e-3f) << i;
      EXPECT_LE(weight, inner + (1.0f - inner) / 6.0f + 1e-3f) << i;
    }
}

// A spot light above the tile shining down: with feather 0 every pixel
// whose ray stays on one side of the cone is either fully lit or dark (a
// hard edge); with feather 0.6 the outer 0.6 of the cone (in 1 - cos) ramps
// by a smoothstep of the cosine, as a plain march of the ray's steps says.
TEST_F(SmokeShading, SpotFeatherZeroIsHardAndAFeatheredEdgeRamps) {
  // Cone radius 9 at the tile's middle depth; the feather band (1.6e-4 in
  // cos) is wider than the ramp's 1e-4 floor.
  const float lightZ = 400.0f, edge = 9.0f, feather = 0.6f;
  const float cosOuter = (lightZ - 16.0f) / std::sqrt(edge * edge + (lightZ - 16.0f) * (lightZ - 16.0f));
  RenderFrameInput in = frame();
  in.lights.kind[0] = kLightSpot;
  in.lights.posX[0] = in.lights.posY[0] = 15.5f;
  in.lights.posZ[0] = lightZ;
  in.lights.dirX[0] = 0.0f;
  in.lights.dirZ[0] = -1.0f;
  in.lights.castsShadows[0] = 0;
  in.lights.spotCosHalfAngle[0] = 0.5f;  // wide: every pixel fully lit
  const std::vector<float> wide = render(in);
  in.lights.spotCosHalfAngle[0] = cosOuter;
  // Radius of pixel i's ray from the cone axis (orthographic view of the bounds).
  const float r = 1.1f * 31.0f / 2.0f;
  auto radius = [&](int32_t i) {
    const float x = 15.5f + r * (2.0f * (i % kSize + 0.5f) - kSize) / kSize;
    const float y = 15.5f + r * (kSize - 2.0f * (i / kSize + 0.5f)) / kSize;
    return std::hypot(x - 15.5f, y - 15.5f);
  };
  // The feather's factor at radius rr along the ray, weighted as the steps
  // are (transmittance falls as e^(-rho (31 - z)) from the front).
  auto feathered = [&](float rr, float feather) {
    const float inner = cosOuter + (1.0f - cosOuter) * feather;
    double sum = 0.0, weight = 0.0;
    for (float z = 0.125f; z < 31.0f; z += 0.25f) {
      const float c = (lightZ - z) / std::sqrt(rr * rr + (lightZ - z) * (lightZ - z));
      float f = c < cosOuter ? 0.0f : 1.0f;
      if (f > 0.0f && feather > 0.001f && c < inner) {
        const float w = (c - cosOuter) / std::max(inner - cosOuter, 1e-4f);
        f = w * w * (3.0f - 2.0f * w);
      }
      const double k = std::exp(-kRho * (31.0f - z));
      sum += k * f;
      weight += k;
    }
    return static_cast<float>(sum / weight);
  };
  in.lights.spotFeather[0] = 0.0f;
  const std::vector<float> hard = render(in);
  int32_t lit = 0, dark = 0;
  for (int32_t i : covered(wide)) {
    const float ratio = ch(hard, i, 0) / ch(wide, i, 0);
    const float want = feathered(radius(i), 0.0f);
    if (want != 0.0f && want != 1.0f) continue;  // the edge crosses this ray within the tile
    EXPECT_NEAR(ratio, want, 1e-4f) << "pixel " << i << " radius " << radius(i);
    lit += want == 1.0f ? 1 : 0;
    dark += want == 0.0f ? 1 : 0;
  }
  EXPECT_GT(lit, 8);
  EXPECT_GT(dark, 8);
  in.lights.spotFeather[0] = feather;
  const std::vector<float> soft = render(in);
  int32_t ramped = 0;
  for (int32_t i : covered(wide)) {
    const float ratio = ch(soft, i, 0) / ch(wide, i, 0);
    const float want = feathered(radius(i), feather);
    EXPECT_NEAR(ratio, want, 0.02f) << "pixel " << i << " radius " << radius(i);
    ramped += (want > 0.05f && want < 0.95f) ? 1 : 0;
  }
  EXPECT_GE(ramped, 4);
}

// A linear ramp from colour `lo` at 0 to `hi` at 1.
NMB_RampGpu twoStopRamp(const float lo[3], const float hi[3]) {
  NMB_RampGpu r{};
  r.count = 2;
  r.position[1] = 1.0f;
  r.red[0] = lo[0], r.green[0] = lo[1], r.blue[0] = lo[2];
  r.red[1] = hi[0], r.green[1] = hi[1], r.blue[1] = hi[2];
  r.blend[0] = r.blend[1] = kRampBlendLinear;
  return r;
}

// The smoke ramp's position is the density within the colour range (0.25
// here); with the colour range ramp on, that position is first replaced by
// the range ramp's value there: its grey level, or the Rec. 601 luminance
// of a coloured stop. Shadows are off, so every channel of a pixel is the
// smoke ramp's colour times one light sum: the ratios give the colour.
TEST_F(SmokeShading, ColourRangeRampMovesTheSmokeRampPosition) {
  const float red[3] = {1.0f, 0.2f, 0.2f}, blue[3] = {0.2f, 0.3f, 1.0f};
  const float white[3] = {1.0f, 1.0f, 1.0f}, black[3] = {0.0f, 0.0f, 0.0f}, amber[3] = {1.0f, 0.5f, 0.0f};
  const float x = kRho / 0.16f;
  struct Case {
    const char* name;
    bool rangeRampOn;
    const float *lo, *hi;  // the colour range ramp
    float position;        // where the smoke ramp is read
  };
  const float amberAt = 0.299f * amber[0] * x + 0.587f * amber[1] * x + 0.114f * amber[2] * x;
  const Case cases[] = {
      {"range ramp off", false, white, black, x},
      {"grey range ramp reverses", true, white, black, 1.0f - x},
      {"coloured range ramp by luminance", true, black, amber, amberAt},
  };
  for (const Case& c : cases) {
    RenderFrameInput in = frame();
    in.lights.castsShadows[0] = 0;
    in.smokeValues.colourSource = 2;
    in.smokeValues.colourRangeMin = 0.0f;
    in.smokeValues.colourRangeMax = 0.16f;
    in.smokeRampOn = 1;
    in.smokeRamp = twoStopRamp(red, blue);
    in.colourRangeRampOn = c.rangeRampOn ? 1 : 0;
    in.colourRangeRamp = twoStopRamp(c.lo, c.hi);
    const std::vector<float> img = render(in);
    float want[3];
    for (int k = 0; k < 3; ++k) want[k] = red[k] + (blue[k] - red[k]) * c.position;
    int32_t seen = 0;
    for (int32_t i = 0; i < kSize * kSize; ++i) {
      if (ch(img, i, 0) < 0.01f) continue;
      for (int k = 1; k < 3; ++k)
        EXPECT_NEAR(ch(img, i, k) / ch(img, i, 0), want[k] / want[0], 2e-3f)
            << c.name << " pixel " << i << " channel " << k;
      ++seen;
    }
    EXPECT_GT(seen, 60) << c.name;
  }
}

}  // namespace
