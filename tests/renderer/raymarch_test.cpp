// The ray march as image properties: the opacity of a uniform slab follows
// Beer-Lambert, alpha stays in [0, 1] and grows with density, a smoke sphere
// lit from the left is brighter on its left half whatever the light, the
// depth passes give the distance of a slab through both cameras, the
// variant choice follows the frame, and colour planes colour the smoke only
// when all three are there and switched on. A few renders are written to /tmp as PNG.
#include "nmb_cuda.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "headless_host/image_io.h"
#include "nmb/testing.h"
#include "renderer/raymarch_args.h"
#include "renderer/render_frame.h"
#include "renderer_fixture.h"
#include "test_volume.h"

namespace {

class March : public RendererTest {};

// Writes a premultiplied ARGB render as a straight-colour PNG over black.
void savePng(const std::vector<float>& img, int32_t w, int32_t h, const std::string& name) {
  vhost::ImageRGBA out;
  out.width = w;
  out.height = h;
  out.pixels.resize(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) {
    out.pixels[4 * i] = img[4 * i + 1];
    out.pixels[4 * i + 1] = img[4 * i + 2];
    out.pixels[4 * i + 2] = img[4 * i + 3];
    out.pixels[4 * i + 3] = 1.0f;
  }
  std::string error;
  vhost::writePng("/tmp/" + name + ".png", out, 8, error);
}

// A smoke ball of radius 11 in the middle of one tile, with a soft one-voxel edge.
TestVolume sphereVolume() {
  return TestVolume({{0, 0, 0, 0.0f}}, {}, 0, [](int32_t x, int32_t y, int32_t z) {
    const float d = std::sqrt((x - 15.5f) * (x - 15.5f) + (y - 15.5f) * (y - 15.5f) + (z - 15.5f) * (z - 15.5f));
    return std::clamp(11.5f - d, 0.0f, 1.0f);
  });
}

RenderFrameInput litFrame(const TestVolume& v, int32_t size) {
  RenderFrameInput in = v.frame(size, size);
  in.smokeDensity = 0.6f;
  in.smokeColour[0] = in.smokeColour[1] = in.smokeColour[2] = 1.0f;
  in.smokeValues.colourSource = 1;
  in.smokeValues.shadowDensity = 1.0f;
  in.lightColour[0] = in.lightColour[1] = in.lightColour[2] = 1.0f;
  in.ambientColour[0] = in.ambientColour[1] = in.ambientColour[2] = 0.05f;
  in.lightDir[0] = -1.0f;  // the light is on the left
  in.lightDir[1] = 0.0f;
  in.shadowSteps = 48;
  in.shadowStepScale = 1.0f;
  in.marchStepsFinal = in.marchSteps;
  in.skipEmptyLightTiles = 1;
  in.shadowSkipEmptyTiles = 1;
  return in;
}

// Mean luminance of the covered pixels of the left and right image halves.
void halfBrightness(const std::vector<float>& img, int32_t size, float* left, float* right) {
  double sum[2] = {0, 0};
  int count[2] = {0, 0};
  for (int32_t y = 0; y < size; ++y)
    for (int32_t x = 0; x < size; ++x) {
      const float* p = px(img, size, x, y);
      if (p[0] < 0.2f || x == size / 2) continue;
      const int side = x < size / 2 ? 0 : 1;
      sum[side] += (p[1] + p[2] + p[3]) / 3.0f;
      ++count[side];
    }
  *left = count[0] ? static_cast<float>(sum[0] / count[0]) : 0.0f;
  *right = count[1] ? static_cast<float>(sum[1] / count[1]) : 0.0f;
}

TEST_F(March, UniformSlabFollowsBeerLambert) {
  struct Case {
    float rho, sigma;
  };
  const Case cases[] = {{0.02f, 1.0f}, {0.05f, 1.0f}, {0.2f, 0.25f}, {1.0f, 0.05f}, {0.5f, 0.5f}};
  for (const Case& c : cases) {
    TestVolume slab({{0, 0, 0, c.rho}});
    RenderFrameInput in = slab.frame(8, 8);
    in.outputPass = kPassSmoke;
    in.smokeDensity = c.sigma;
    in.marchSteps = 640;  // step 0.1 voxels
    const std::vector<float> img = render(in);
    // Head-on through the 31 voxels between the bounds at z = 31 and z = 0.
    const float want = 1.0f - std::exp(-c.sigma * c.rho * 31.0f);
    for (int32_t y = 3; y <= 4; ++y)
      for (int32_t x = 3; x <= 4; ++x)
        EXPECT_NEAR(px(img, 8, x, y)[0], want, 0.01f) << "rho " << c.rho << " sigma " << c.sigma;
  }
}

TEST_F(March, AlphaStaysInRangeAndGrowsWithDensity) {
  const float densities[] = {0.0005f, 0.004f, 0.01f, 0.05f, 0.2f, 1.0f, 4.0f, 40.0f};
  for (int32_t quality : {kQualityFast, kQualityStandard, kQualityFinal}) {
    std::vector<float> previous;
    for (float rho : densities) {
      TestVolume vol({{0, 0, 0, rho}, {1, 0, 0, rho * 0.5f}});
      RenderFrameInput in = litFrame(vol, 12);
      in.quality = quality;
      in.boundsMax[0] = 63;
      in.aoIntensity = 0.5f;
      in.aoRadius = 2.0f;
      in.aoSamples = 14;
      in.scatterFill = 0.5f;
      in.scatterSpread = 2.0f;
      in.scatterSamples = quality == kQualityFinal ? 3 : 0;
      in.scatterAnisotropy = 0.3f;
      in.backScatter = 0.5f;
      const std::vector<float> img = render(in);
      for (size_t i = 0; i < img.size(); i += 4) {
        ASSERT_TRUE(img[i] >= 0.0f && img[i] <= 1.0f) << "alpha " << img[i] << " rho " << rho;
        for (int k = 1; k < 4; ++k) ASSERT_TRUE(std::isfinite(img[i + k]) && img[i + k] >= 0.0f);
        if (!previous.empty()) ASSERT_GE(img[i] + 1e-6f, previous[i]) << "rho " << rho << " quality " << quality;
      }
      if (rho == densities[0])
        for (size_t i = 0; i < img.size(); i += 4) ASSERT_EQ(img[i], 0.0f) << "below the soft floor";
      previous = img;
    }
  }
}

TEST_F(March, SphereLitFromTheLeftIsBrighterOnTheLeft) {
  const TestVolume ball = sphereVolume();
  struct Light {
    const char* name;
    int32_t kind;  // -1: the key light
    float pos[3];
    float dir[3];
    int32_t falloff;
  };
  const Light lights[] = {
      {"key", -1, {0, 0, 0}, {0, 0, 0}, 0},
      {"directional", kLightDirectional, {0, 0, 0}, {1, 0, 0}, 0},
      {"point", kLightPoint, {-30, 15.5f, 15.5f}, {0, 0, 0}, 2},
      {"spot", kLightSpot, {-30, 15.5f, 15.5f}, {1, 0, 0}, 1},
  };
  const int32_t size = 40;
  for (const Light& l : lights) {
    RenderFrameInput in = litFrame(ball, size);
    if (l.kind >= 0) {
      in.lights.count = 1;
      in.lights.kind[0] = l.kind;
      in.lights.posX[0] = l.pos[0];
      in.lights.posY[0] = l.pos[1];
      in.lights.posZ[0] = l.pos[2];
      in.lights.dirX[0] = l.dir[0];
      in.lights.colR[0] = in.lights.colG[0] = in.lights.colB[0] = l.kind == kLightPoint ? 40.0f : 1.5f;
      in.lights.spotCosHalfAngle[0] = 0.5f;
      in.lights.spotFeather[0] = 0.2f;
      in.lights.falloffKind[0] = l.falloff;
      in.lights.falloffStart[0] = 20.0f;
      in.lights.falloffLength[0] = 200.0f;
      in.lights.castsShadows[0] = 1;
      in.lights.shadowStrength[0] = 1.0f;
    }
    const std::vector<float> img = render(in);
    float left = 0, right = 0;
    halfBrightness(img, size, &left, &right);
    EXPECT_GT(left, 1.5f * right) << l.name;
    EXPECT_GT(left, 0.05f) << l.name;
    savePng(img, size, size, std::string("renderer_sphere_") + l.name);
  }
}

// A point light on the x axis of a small ball, once near and once far:
// with no shadow, every term of the lit colour scales with the falloff, so
// the two renders' colour sums stand in the ratio of the falloff at the two
// distances (the light's direction, and so the phase, is the same). Inverse
// square from a start radius, the start radius inside the near distance,
// a start radius below 1 (inverse square from 1), linear from a start over a
// length, and none. Each case's light is scaled by 1 / its falloff at 30, so
// its near render also matches the near render without falloff.
TEST_F(March, PointLightFalloffByValueAtTwoDistances) {
  const TestVolume ball({{0, 0, 0, 0.0f}}, {}, 0, [](int32_t x, int32_t y, int32_t z) {
    const float d = std::sqrt((x - 15.5f) * (x - 15.5f) + (y - 15.5f) * (y - 15.5f) + (z - 15.5f) * (z - 15.5f));
    return std::clamp(2.5f - d, 0.0f, 1.0f);
  });
  struct Case {
    const char* name;
    int32_t kind;
    float start, length;
    float nearFalloff;  // the falloff at 30 voxels (scales the light so its near colour stays below 1)
    float ratio;        // falloff at 30 over falloff at 75
  };
  const Case cases[] = {
      {"inverse square from 6", 2, 6.0f, 0.0f, 0.04f, (75.0f / 30.0f) * (75.0f / 30.0f)},
      {"inverse square from 40", 2, 40.0f, 0.0f, 1.0f, (75.0f / 40.0f) * (75.0f / 40.0f)},
      {"inverse square from 0.4", 2, 0.4f, 0.0f, 1.0f / 900.0f, (75.0f / 30.0f) * (75.0f / 30.0f)},
      {"linear from 10 over 100", 1, 10.0f, 100.0f, 0.8f, 0.8f / 0.35f},
      {"none", 0, 10.0f, 100.0f, 1.0f, 1.0f},
  };
  double nearSums[std::size(cases)][3] = {};
  for (const Case& c : cases) {
    double sums[2][3] = {};
    for (int far = 0; far < 2; ++far) {
      RenderFrameInput in = ball.frame(28, 22);
      in.smokeDensity = 0.3f;
      in.smokeColour[0] = 0.9f;
      in.smokeColour[1] = 0.7f;
      in.smokeColour[2] = 0.5f;
      in.smokeValues.colourSource = 1;
      in.smokeValues.shadowDensity = 1.0f;
      in.lights.count = 1;
      in.lights.kind[0] = kLightPoint;
      in.lights.posX[0] = 15.5f - (far ? 75.0f : 30.0f);
      in.lights.posY[0] = 15.5f;
      in.lights.posZ[0] = 15.5f;
      const float gain = 0.6f / c.nearFalloff;
      in.lights.colR[0] = 1.0f * gain;
      in.lights.colG[0] = 0.8f * gain;
      in.lights.colB[0] = 0.55f * gain;
      in.lights.falloffKind[0] = c.kind;
      in.lights.falloffStart[0] = c.start;
      in.lights.falloffLength[0] = c.length;
      in.lights.castsShadows[0] = 0;
      in.lights.shadowStrength[0] = 1.0f;
      const std::vector<float> img = render(in);
      for (size_t i = 0; i < img.size(); i += 4)
        for (int k = 0; k < 3; ++k) sums[far][k] += img[i + 1 + k];
    }
    ASSERT_GT(sums[1][0], 0.0) << c.name;
    for (int k = 0; k < 3; ++k)
      EXPECT_NEAR(sums[0][k] / sums[1][k], c.ratio, 0.01 * c.ratio) << c.name << " channel " << k;
    std::copy(sums[0], sums[0] + 3, nearSums[&c - cases]);
  }
  const double* none = nearSums[std::size(cases) - 1];
  for (const Case& c : cases)
    for (int k = 0; k < 3; ++k)
      EXPECT_NEAR(nearSums[&c - cases][k] / none[k], 1.0, 0.01) << c.name << " channel " << k;
}

TEST_F(March, ShadowStrengthZeroLightsEvenly) {
  const TestVolume ball = sphereVolume();
  RenderFrameInput in = litFrame(ball, 24);
  in.lights.count = 1;
  in.lights.kind[0] = kLightDirectional;
  in.lights.dirX[0] = 1.0f;
  in.lights.colR[0] = in.lights.colG[0] = in.lights.colB[0] = 1.0f;
  in.lights.castsShadows[0] = 1;
  in.lights.shadowStrength[0] = 0.0f;
  in.ambientColour[0] = in.ambientColour[1] = in.ambientColour[2] = 0.0f;
  const std::vector<float> img = render(in);
  float left = 0, right = 0;
  halfBrightness(img, 24, &left, &right);
  EXPECT_NEAR(left, right, 0.03f * left);
}

TEST_F(March, DepthPassesGiveTheDistanceOfASlab) {
  TestVolume slab({{0, 0, 0, 5.0f}});
  struct Case {
    const char* name;
    bool perspective;
    int32_t pass;
    float want;
  };
  // The slab's front face is at z = 31: 1 voxel from the orthographic origin
  // at z = 32, 49 from the camera at z = 80 looking down -z.
  const Case cases[] = {
      {"ortho raw", false, kPassDepthRaw, 1.0f},
      {"persp raw", true, kPassDepthRaw, 49.0f},
      {"persp depth", true, kPassDepth, (100.0f - 49.0f) / 100.0f},
      {"ortho depth", false, kPassDepth, (100.0f - 1.0f) / 100.0f},
  };
  for (const Case& c : cases) {
    for (int32_t quality : {kQualityStandard, kQualityFinal}) {
      RenderFrameInput in = slab.frame(16, 16);
      in.quality = quality;
      in.outputPass = c.pass;
      in.smokeDensity = 10.0f;
      in.marchSteps = 640;
      in.depthNear = 0.0f;
      in.depthFar = 100.0f;
      if (c.perspective) {
        in.camera.valid = 1;
        in.camera.position[0] = in.camera.position[1] = 15.5f;
        in.camera.position[2] = 80.0f;
        in.camera.rotation[0][0] = 1.0f;
        in.camera.rotation[1][1] = 1.0f;
        in.camera.rotation[2][2] = -1.0f;
        in.camera.imagePlaneDistance = 1.0f;
        in.camera.compWidth = in.camera.compHeight = 0.5f;
      }
      const std::vector<float> img = render(in);
      const float tol = c.pass == kPassDepth ? 0.0012f : 0.12f;
      int covered = 0;
      for (int32_t y = 0; y < 16; ++y)
        for (int32_t x = 0; x < 16; ++x) {
          const float* p = px(img, 16, x, y);
          EXPECT_EQ(p[0], 1.0f);
          // Orthographic pixels beyond the bounds see no smoke: max(near, far) or black.
          if (!c.perspective && (x < 2 || x > 13 || y < 2 || y > 13)) continue;
          ++covered;
          EXPECT_NEAR(p[1], c.want + (c.pass == kPassDepth ? -0.0006f : 0.06f), tol) << c.name << " " << x << "," << y;
          EXPECT_EQ(p[1], p[2]);
          EXPECT_EQ(p[2], p[3]);
        }
      EXPECT_GT(covered, 100) << c.name;
    }
  }
}

TEST_F(March, NormalsFaceTheCameraOnTheSphere) {
  const TestVolume ball = sphereVolume();
  RenderFrameInput in = ball.frame(24, 24);
  in.outputPass = kPassNormals;
  in.smokeDensity = 4.0f;
  const std::vector<float> img = render(in);
  // The centre of the ball faces the orthographic camera: n = (0, 0, 1) -> (0.5, 0.5, 1).
  const float* c = px(img, 24, 12, 12);
  EXPECT_NEAR(c[1], 0.5f, 0.1f);
  EXPECT_NEAR(c[2], 0.5f, 0.1f);
  EXPECT_GT(c[3], 0.9f);
  // Left of centre the normal turns to -x (red drops); above it to +y, and
  // green, which follows image rows running down, drops too.
  EXPECT_LT(px(img, 24, 5, 12)[1], 0.35f);
  EXPECT_LT(px(img, 24, 12, 5)[2], 0.35f);
  EXPECT_GT(px(img, 24, 12, 18)[2], 0.65f);
  EXPECT_EQ(px(img, 24, 0, 0)[1], 0.0f) << "no smoke";
}

// Three tiles of an L in a 2 x 2 box (the fourth, x and y 32 .. 63, is
// missing): dense by the 0.6 rule. A dense volume's walk goes on through the
// missing tile, so the pixel footprint filter (a far perspective camera) and
// the detail's displaced read points (detail everywhere) carry smoke into it
// next to its present neighbours; a sparse volume skips the missing tile.
TEST_F(March, DenseVolumesFilterAndDisplaceIntoTheirMissingTiles) {
  TestVolume vol({{0, 0, 0, 0.5f}, {1, 0, 0, 0.5f}, {0, 1, 0, 0.5f}});
  const int32_t size = 32;
  struct Case {
    const char* name;
    bool perspective;
  };
  for (const Case c : {Case{"footprint filter", true}, Case{"detail everywhere", false}}) {
    RenderFrameInput in = vol.frame(size, size);
    in.boundsMax[0] = in.boundsMax[1] = 63;
    in.outputPass = kPassSmoke;
    in.smokeDensity = 2.0f;
    in.marchSteps = 128;
    // Where pixel (x, y)'s ray crosses the plane z: its (x, y).
    std::function<void(int32_t, int32_t, float, float*, float*)> rayAt;
    if (c.perspective) {
      in.camera.valid = 1;
      in.camera.position[0] = in.camera.position[1] = 32.0f;
      in.camera.position[2] = 120.0f;
      in.camera.rotation[0][0] = 1.0f;
      in.camera.rotation[1][1] = 1.0f;
      in.camera.rotation[2][2] = -1.0f;
      in.camera.imagePlaneDistance = 1.0f;
      in.camera.compWidth = in.camera.compHeight = 0.64f;  // footprint 0.04 voxels per voxel of distance: 3.5 to 4.8
      rayAt = [size](int32_t x, int32_t y, float z, float* wx, float* wy) {
        const float u = (x + 0.5f) / size - 0.5f, v = (y + 0.5f) / size - 0.5f;
        *wx = 32.0f + 0.64f * u * (120.0f - z);
        *wy = 32.0f - 0.64f * v * (120.0f - z);
      };
    } else {
      in.curlDisplace = 3.0f;
      in.breakupScale = 4.0f;
      in.breakupOctaves = 2;
      in.detailEverywhere = 1;
      const float r = 1.1f * 63.0f / 2.0f;
      rayAt = [r, size](int32_t x, int32_t y, float, float* wx, float* wy) {
        *wx = 31.5f + r * (2.0f * (x + 0.5f) - size) / size;
        *wy = 31.5f + r * (size - 2.0f * (y + 0.5f)) / size;
      };
    }
    // Pixels whose ray stays in the missing tile: near its faces (within
    // 1.5 voxels of x = 32 or y = 32), and, for the footprint filter, deep
    // inside (4 voxels or more from every present tile).
    std::vector<int32_t> near, deep;
    for (int32_t y = 0; y < size; ++y)
      for (int32_t x = 0; x < size; ++x) {
        float x0, y0, x1, y1;
        rayAt(x, y, 0.0f, &x0, &y0);
        rayAt(x, y, 31.0f, &x1, &y1);
        const float lo = std::min(std::min(x0, x1) - 32.0f, std::min(y0, y1) - 32.0f);
        if (std::max(x0, x1) >= 63.0f || std::max(y0, y1) >= 63.0f || lo <= 0.0f) continue;
        if (lo < 1.5f) near.push_back(y * size + x);
        if (lo >= 4.0f && c.perspective) deep.push_back(y * size + x);
      }
    ASSERT_GE(near.size(), 2u) << c.name;
    if (c.perspective) ASSERT_GE(deep.size(), 4u);
    in.sparseTiles = 0;
    const std::vector<float> dense = render(in);
    savePng(dense, size, size, std::string("renderer_dense_") + (c.perspective ? "footprint" : "detail"));
    int32_t lit = 0;
    for (int32_t i : near) lit += dense[4 * i] > 0.02f ? 1 : 0;
    EXPECT_GT(lit, static_cast<int32_t>(near.size()) / 2) << c.name << ": nothing reached into the missing tile";
    for (int32_t i : deep) EXPECT_EQ(dense[4 * i], 0.0f) << c.name << " pixel " << i;
    in.sparseTiles = 1;
    const std::vector<float> sparse = render(in);
    for (int32_t i : near) EXPECT_EQ(sparse[4 * i], 0.0f) << c.name << ": a sparse volume skips the missing tile";
  }
}

TEST_F(March, VariantFollowsTheFrame) {
  TestVolume vol({{0, 0, 0, 1.0f}});
  struct Case {
    const char* name;
    int32_t quality, pass, lights, scatterSamples, colour;
    RaymarchVariant want;
  };
  const Case cases[] = {
      {"fast plain", kQualityFast, kPassCombined, 0, 0, 0, {0, false, false, false, true}},
      {"fast with a light", kQualityFast, kPassCombined, 1, 0, 0, {0, false, false, false, false}},
      {"fast with colour", kQualityFast, kPassCombined, 0, 0, 1, {0, false, false, false, false}},
      {"fast with scatter samples", kQualityFast, kPassCombined, 0, 4, 0, {1, false, false, false, true}},
      {"final depth", kQualityFinal, kPassDepth, 0, 0, 0, {0, false, false, true, false}},
      {"standard normals", kQualityStandard, kPassNormals, 2, 0, 0, {0, false, false, true, false}},
      {"light count past ten", kQualityFinal, kPassCombined, 99, 0, 0, {2, false, false, false, false}},
  };
  for (const Case& c : cases) {
    RenderFrameInput in = vol.frame(4, 4);
    in.quality = c.quality;
    in.outputPass = c.pass;
    in.lights.count = c.lights;
    in.scatterSamples = c.scatterSamples;
    in.hasColour = c.colour;
    const RaymarchVariant v = chooseRaymarchVariant(*ctx, in);
    EXPECT_EQ(v.mode, c.want.mode) << c.name;
    EXPECT_EQ(v.geometry, c.want.geometry) << c.name;
    EXPECT_EQ(v.lean, c.want.lean) << c.name;
    EXPECT_GE(raymarchVariantIndex(v), 0) << c.name;
    RaymarchArgs a;
    fillRaymarchArgs(*ctx, in, 0, 1, 0, 1, 0, 4, &a);
    EXPECT_GE(a.lights.count, 0);
    EXPECT_LE(a.lights.count, kMaxSceneLights) << c.name;
  }
  // Nothing outside the compiled table is launched.
  EXPECT_EQ(raymarchVariantIndex({2, false, false, true, false}), -1);
}

TEST_F(March, OutOfRangeCountsRenderLikeTheirClampedValue) {
  const TestVolume ball = sphereVolume();
  RenderFrameInput in = litFrame(ball, 12);
  in.lights.count = 10;
  for (int i = 0; i < 10; ++i) {
    in.lights.kind[i] = kLightAmbient;
    in.lights.colR[i] = in.lights.colG[i] = in.lights.colB[i] = 0.1f;
  }
  in.smokeRampOn = 1;
  in.smokeValues.colourSource = 2;
  // All 32 stops: a count past them reads the same 32.
  in.smokeRamp.count = kRampStops;
  for (int k = 0; k < kRampStops; ++k) {
    in.smokeRamp.position[k] = static_cast<float>(k) / (kRampStops - 1);
    in.smokeRamp.red[k] = static_cast<float>(k % 3) * 0.5f;
    in.smokeRamp.green[k] = 1.0f;
    in.smokeRamp.blend[k] = kRampBlendLinear;
  }
  const std::vector<float> clamped = render(in);
  in.lights.count = 1000;
  in.cutters.count = -5;
  in.smokeRamp.count = 1 << 20;
  const std::vector<float> wild = render(in);
  ASSERT_EQ(clamped.size(), wild.size());
  for (size_t i = 0; i < clamped.size(); ++i) EXPECT_FLOAT_EQ(wild[i], clamped[i]);
}

// The colour planes replace the smoke's colour only when the frame switches
// them on and all three are there; otherwise the smoke keeps the colour its
// ramp gives (a frame without planes). An ambient light keeps the full
// march, which reads the planes.
TEST_F(March, ColourPlanesColourTheSmokeOnlyWhenAllThreeAreOn) {
  TestVolume ball = sphereVolume();
  const void* plane[3] = {ball.channel([](int32_t, int32_t, int32_t) { return 0.9f; }),
                          ball.channel([](int32_t, int32_t, int32_t) { return 0.15f; }),
                          ball.channel([](int32_t, int32_t, int32_t) { return 0.5f; })};
  RenderFrameInput in = litFrame(ball, 12);
  in.lights.count = 1;
  in.lights.kind[0] = kLightAmbient;
  in.lights.colR[0] = in.lights.colG[0] = in.lights.colB[0] = 0.3f;
  in.smokeValues.colourSource = 2;
  in.smokeRampOn = 1;
  in.smokeRamp.count = 2;
  in.smokeRamp.position[1] = 1.0f;
  in.smokeRamp.red[0] = 0.2f, in.smokeRamp.green[0] = 0.8f, in.smokeRamp.blue[0] = 0.3f;
  in.smokeRamp.red[1] = 0.6f, in.smokeRamp.green[1] = 0.4f, in.smokeRamp.blue[1] = 1.0f;
  in.smokeRamp.blend[0] = in.smokeRamp.blend[1] = kRampBlendLinear;
  const std::vector<float> plain = render(in);
  struct Case {
    const char* name;
    int32_t on;
    bool red, green, blue;  // which planes the frame carries
    bool coloured;
  };
  const Case cases[] = {
      {"all three, on", 1, true, true, true, true},       {"all three, off", 0, true, true, true, false},
      {"no red plane", 1, false, true, true, false},      {"no green plane", 1, true, false, true, false},
      {"no blue plane", 1, true, true, false, false},
  };
  for (const Case& c : cases) {
    RenderFrameInput f = in;
    f.hasColour = c.on;
    f.colourR = c.red ? plane[0] : nullptr;
    f.colourG = c.green ? plane[1] : nullptr;
    f.colourB = c.blue ? plane[2] : nullptr;
    const std::vector<float> img = render(f);
    ASSERT_EQ(img.size(), plain.size());
    double differ = 0.0;
    for (size_t i = 0; i < img.size(); ++i) {
      differ = std::max(differ, static_cast<double>(std::fabs(img[i] - plain[i])));
      if (!c.coloured) ASSERT_EQ(img[i], plain[i]) << c.name << " value " << i;
    }
    if (c.coloured) EXPECT_GT(differ, 0.05) << c.name;
  }
  // The coloured smoke's channels keep the planes' proportions where the
  // light is white: the ambient-lit pixels of the ball's right side. Planes
  // with no red at all still colour the smoke (it is their largest channel
  // that must be above 0.001), and the smoke then has no red.
  RenderFrameInput f = in;
  f.lights.count = 1;
  f.lightColour[0] = f.lightColour[1] = f.lightColour[2] = 0.0f;
  f.hasColour = 1;
  f.colourR = plane[0], f.colourG = plane[1], f.colourB = plane[2];
  const std::vector<float> img = render(f);
  const float* p = px(img, 12, 6, 6);
  ASSERT_GT(p[1], 0.01f);
  EXPECT_NEAR(p[2] / p[1], 0.15f / 0.9f, 0.01f);
  EXPECT_NEAR(p[3] / p[1], 0.5f / 0.9f, 0.01f);
  f.colourR = ball.channel([](int32_t, int32_t, int32_t) { return 0.0f; });
  f.colourG = ball.channel([](int32_t, int32_t, int32_t) { return 0.35f; });
  const std::vector<float> noRed = render(f);
  const float* q = px(noRed, 12, 6, 6);
  ASSERT_GT(q[2], 0.01f);
  EXPECT_EQ(q[1], 0.0f) << "no red in the planes, none in the smoke";
  EXPECT_NEAR(q[3] / q[2], 0.5f / 0.35f, 0.01f);
}

}  // namespace
