// The shadow bake: when a frame bakes, how long its march is, that the
// baked shadow agrees with the per-sample light march, that an unchanged
// frame reuses the bake and a changed one bakes again, that block aprons
// take their neighbour's values, and that a zero-step bake holds zeros.
#include "nmb_cuda.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "nmb/testing.h"
#include "renderer/launch_counts.h"
#include "renderer/look_records.h"
#include "renderer/render_frame.h"
#include "renderer/shadow_bake.h"
#include "renderer_fixture.h"
#include "test_volume.h"

namespace {

class Bake : public RendererTest {
 protected:
  std::vector<float> shadowValues() {
    std::vector<__half> h(ctx->d_shadowVox.count);
    cudaMemcpy(h.data(), ctx->d_shadowVox.data, h.size() * 2, cudaMemcpyDeviceToHost);
    std::vector<float> f(h.size());
    for (size_t i = 0; i < h.size(); ++i) f[i] = __half2float(h[i]);
    return f;
  }
};

TestVolume ballVolume() {
  return TestVolume({{0, 0, 0, 0.0f}, {1, 0, 0, 0.0f}}, {}, 0, [](int32_t x, int32_t y, int32_t z) {
    const float d = std::sqrt((x - 31.5f) * (x - 31.5f) + (y - 15.5f) * (y - 15.5f) + (z - 15.5f) * (z - 15.5f));
    return std::clamp(12.5f - d, 0.0f, 1.0f);
  });
}

RenderFrameInput ballFrame(const TestVolume& v) {
  RenderFrameInput in = v.frame(32, 32);
  in.boundsMax[0] = 63;
  in.smokeDensity = 0.5f;
  in.smokeColour[0] = in.smokeColour[1] = in.smokeColour[2] = 1.0f;
  in.smokeValues.colourSource = 1;
  in.smokeValues.shadowDensity = 1.3f;  // the shadow's own density, apart from the smoke's
  in.lightColour[0] = in.lightColour[1] = in.lightColour[2] = 1.0f;
  in.lightDir[0] = -1.0f;  // not unit, every axis its own part
  in.lightDir[1] = 0.5f;
  in.lightDir[2] = -0.35f;
  in.shadowSteps = 64;
  in.shadowStepScale = 1.0f;
  in.marchStepsFinal = in.marchSteps;
  in.shadowSkipEmptyTiles = 1;
  in.skipEmptyLightTiles = 1;
  return in;
}

TEST(BakeDecision, FollowsShadowsLightsQualityAndTables) {
  TestVolume v({{0, 0, 0, 1.0f}});
  struct Case {
    const char* name;
    int32_t shadows, count, ownLight, quality, activeCount;
    bool want;
  };
  const Case cases[] = {
      {"empty light block", 1, 0, 0, kQualityStandard, 1, true},
      {"own light", 1, 2, 1, kQualityFinal, 1, true},
      {"comp lights only", 1, 2, 0, kQualityStandard, 1, false},
      {"negative count", 1, -1, 0, kQualityStandard, 1, false},
      {"shadows off", 0, 0, 0, kQualityStandard, 1, false},
      {"voxel points", 1, 0, 0, kQualityPoints, 1, false},
      {"preview", 1, 0, 0, kQualityPreview, 1, false},
      {"no active tiles", 1, 0, 0, kQualityFast, 0, false},
  };
  for (const Case& c : cases) {
    RenderFrameInput in = v.frame(4, 4);
    in.shadowsOn = c.shadows;
    in.lights.count = c.count;
    in.lights.ownLight[1] = c.ownLight;
    in.quality = c.quality;
    in.activeCount = c.activeCount;
    EXPECT_EQ(shadowBakeWanted(in), c.want) << c.name;
  }
}

TEST(BakeDecision, StepCountCoversTheBoundsDiagonal) {
  TestVolume v({{0, 0, 0, 1.0f}});
  RenderFrameInput in = v.frame(4, 4);
  in.shadowSteps = 10;
  in.marchLength = 150;
  in.marchSteps = 100;
  in.marchStepsFinal = 0;
  in.shadowStepScale = 0.0f;  // 1.5
  EXPECT_FLOAT_EQ(shadowBakeStep(in), 2.25f);
  in.marchStepsFinal = 150;
  EXPECT_FLOAT_EQ(shadowBakeStep(in), 1.5f);
  for (int k = 0; k < 3; ++k) in.boundsMax[k] = 199;
  EXPECT_EQ(shadowBakeSteps(in, 1.5f), 232);
  // Bounds of three different extents, 158, 88 and 200 voxels: a diagonal
  // of 269.64, 179 steps of 1.5 and two more.
  const float lo[3] = {-7, 3, 11}, hi[3] = {150, 90, 210};
  for (int k = 0; k < 3; ++k) {
    in.boundsMin[k] = lo[k];
    in.boundsMax[k] = hi[k];
  }
  EXPECT_EQ(shadowBakeSteps(in, 1.5f), 181);
  in.shadowSteps = 500;
  EXPECT_EQ(shadowBakeSteps(in, 1.5f), 500);
  in.boundsMax[0] = 1 << 20;
  EXPECT_EQ(shadowBakeSteps(in, 1.5f), kShadowMaxSteps);
  in.boundsValid = 0;
  EXPECT_EQ(shadowBakeSteps(in, 1.5f), 500);
}

TEST_F(Bake, BakedShadowAgreesWithTheMarchedShadow) {
  const TestVolume ball = ballVolume();
  RenderFrameInput in = ballFrame(ball);
  in.shadowsOn = 1;
  const uint64_t bakes = renderLaunchCount(kLaunchShadowBake);
  const std::vector<float> baked = render(in);
  EXPECT_GT(renderLaunchCount(kLaunchShadowBake), bakes);
  EXPECT_EQ(ctx->shadowValid, 1);
  in.shadowsOn = 0;
  const std::vector<float> marched = render(in);
  EXPECT_EQ(ctx->shadowValid, 0);
  in.shadowSteps = 0;
  const std::vector<float> unshadowed = render(in);
  double diff = 0, shadow = 0;
  float worst = 0;
  int n = 0;
  for (size_t i = 0; i < baked.size(); i += 4) {
    if (marched[i] < 0.2f) continue;
    ASSERT_NEAR(baked[i], marched[i], 1e-5f) << "the same opacity";
    const float d = std::fabs(baked[i + 1] - marched[i + 1]);
    diff += d;
    worst = std::max(worst, d);
    shadow += std::fabs(unshadowed[i + 1] - marched[i + 1]);
    ++n;
  }
  ASSERT_GT(n, 50);
  // On average within 5 % of the shadow's own depth; single pixels at the
  // ball's rim differ more, where the baked block interpolates between lit
  // empty cells and shadowed smoke.
  EXPECT_LT(diff / n, 0.05 * shadow / n);
  EXPECT_GT(shadow / n, 0.2) << "the ball shadows itself";
  EXPECT_LT(worst, 0.2f);
}

TEST_F(Bake, UnchangedFrameReusesTheBakeAndAChangeBakesAgain) {
  const TestVolume ball = ballVolume();
  RenderFrameInput in = ballFrame(ball);
  in.shadowsOn = 1;
  render(in);
  const uint64_t key = ctx->shadowKey;
  EXPECT_NE(key, 0u);
  EXPECT_EQ(key & 1, 1u);
  uint64_t bakes = renderLaunchCount(kLaunchShadowBake);
  render(in);
  EXPECT_EQ(renderLaunchCount(kLaunchShadowBake), bakes) << "reused";
  EXPECT_EQ(ctx->shadowValid, 1);
  EXPECT_EQ(ctx->shadowKey, key);
  in.lightDir[2] = 0.3f;
  render(in);
  EXPECT_GT(renderLaunchCount(kLaunchShadowBake), bakes) << "new light direction";
  EXPECT_NE(ctx->shadowKey, key);
  bakes = renderLaunchCount(kLaunchShadowBake);
  // The same settings over other contents bake again.
  const TestVolume other({{0, 0, 0, 0.3f}, {1, 0, 0, 0.0f}});
  RenderFrameInput changed = ballFrame(other);
  changed.shadowsOn = 1;
  changed.lightDir[2] = 0.3f;
  render(changed);
  EXPECT_GT(renderLaunchCount(kLaunchShadowBake), bakes) << "new density";
  // Comp lights without the effect's own light bake nothing.
  changed.lights.count = 1;
  changed.lights.kind[0] = kLightDirectional;
  changed.lights.dirX[0] = 1.0f;
  bakes = renderLaunchCount(kLaunchShadowBake);
  render(changed);
  EXPECT_EQ(renderLaunchCount(kLaunchShadowBake), bakes);
  EXPECT_EQ(ctx->shadowValid, 0);
}

// Every setting the bake reads changes its key, each edited alone; what it
// does not read (a density ramp switched off, cards while they shadow no
// smoke) leaves the key alone.
TEST_F(Bake, EverySettingTheBakeReadsChangesTheKey) {
  const TestVolume ball = ballVolume();
  RenderFrameInput base = ballFrame(ball);
  base.shadowsOn = 1;
  base.smokeValues.opacityMin = 0.05f;
  base.smokeValues.opacityMax = 0.9f;
  render(base);
  const uint64_t key = shadowBakeKey(*ctx, base);
  ASSERT_NE(key, 0u);
  struct Case {
    const char* name;
    void (*change)(RenderFrameInput&);
    bool changes;
  };
  const Case cases[] = {
      {"light x", [](RenderFrameInput& f) { f.lightDir[0] = -0.8f; }, true},
      {"light y", [](RenderFrameInput& f) { f.lightDir[1] = 0.6f; }, true},
      {"light z", [](RenderFrameInput& f) { f.lightDir[2] = -0.25f; }, true},
      {"smoke density", [](RenderFrameInput& f) { f.smokeDensity = 0.55f; }, true},
      {"shadow density", [](RenderFrameInput& f) { f.smokeValues.shadowDensity = 1.2f; }, true},
      {"march length", [](RenderFrameInput& f) { f.marchLength += 7; }, true},
      {"final march steps", [](RenderFrameInput& f) { f.marchStepsFinal += 5; }, true},
      {"march steps", [](RenderFrameInput& f) { f.marchSteps += 3; }, true},
      {"shadow step scale", [](RenderFrameInput& f) { f.shadowStepScale = 1.25f; }, true},
      {"shadow steps", [](RenderFrameInput& f) { f.shadowSteps = 71; }, true},
      {"bounds valid", [](RenderFrameInput& f) { f.boundsValid = 0; }, true},
      {"bounds min z", [](RenderFrameInput& f) { f.boundsMin[2] = 2; }, true},
      {"bounds max y", [](RenderFrameInput& f) { f.boundsMax[1] = 29; }, true},
      {"skip empty tiles", [](RenderFrameInput& f) { f.shadowSkipEmptyTiles = 0; }, true},
      {"opacity min", [](RenderFrameInput& f) { f.smokeValues.opacityMin = 0.07f; }, true},
      {"opacity max", [](RenderFrameInput& f) { f.smokeValues.opacityMax = 0.85f; }, true},
      {"density ramp on", [](RenderFrameInput& f) { f.densityRampOn = 1; }, true},
      {"density ramp while off", [](RenderFrameInput& f) { f.densityRamp.red[1] = 0.4f; }, false},
      {"a card while the cards shadow no smoke", [](RenderFrameInput& f) { f.otherCards[0].centre[1] = 2.0f; },
       false},
  };
  for (const Case& c : cases) {
    RenderFrameInput f = base;
    c.change(f);
    EXPECT_EQ(shadowBakeKey(*ctx, f) != key, c.changes) << c.name;
  }
  // A switched-on ramp is read stop by stop.
  RenderFrameInput ramped = base;
  ramped.densityRampOn = 1;
  ramped.densityRamp.count = 2;
  ramped.densityRamp.position[1] = 1.0f;
  ramped.densityRamp.red[1] = 1.0f;
  const uint64_t rampKey = shadowBakeKey(*ctx, ramped);
  ramped.densityRamp.red[1] = 0.6f;
  EXPECT_NE(shadowBakeKey(*ctx, ramped), rampKey) << "a stop of the ramp";
}

TEST_F(Bake, AproncellsTakeTheirNeighboursValues) {
  const TestVolume ball = ballVolume();
  RenderFrameInput in = ballFrame(ball);
  in.shadowsOn = 1;
  render(in);
  ASSERT_EQ(ctx->shadowValid, 1);
  const std::vector<float> s = shadowValues();
  const int32_t n = TestVolume::kStride, p = (n - 32) / 2, cells = n * n * n;
  auto at = [&](int32_t block, int32_t lx, int32_t ly, int32_t lz) {
    return s[static_cast<size_t>(block) * cells + ((lz + p) * n + (ly + p)) * n + (lx + p)];
  };
  float largest = 0;
  for (int32_t z = 0; z < 32; z += 3)
    for (int32_t y = 0; y < 32; y += 3) {
      EXPECT_EQ(at(0, 32, y, z), at(1, 0, y, z));   // tile 0's +x apron is tile 1's first plane
      EXPECT_EQ(at(1, -1, y, z), at(0, 31, y, z));  // and the other way round
      largest = std::max(largest, at(1, 0, y, z));
    }
  EXPECT_GT(largest, 0.5f) << "the ball shadows the voxels behind it";
  for (float v : s) ASSERT_TRUE(std::isfinite(v) && v >= 0.0f);
}

// One tile of uniform density 0.2: a cell's baked optical depth is density x
// smoke density (0.5) x shadow density (1.3) x the path from the cell to
// where the light's ray leaves the tile through a low face, along the light
// made unit from (-1, -0.5, -0.9); three cells whose ray leaves through x,
// y and z. A card of opacity 0.45 that shadows the smoke, lying across the
// light's path below the tile, adds -ln(1 - 0.45) to the cells whose light
// ray crosses it and nothing to the others.
TEST_F(Bake, UniformTileBakesThePathToItsEdge) {
  const TestVolume slab({{0, 0, 0, 0.2f}});
  RenderFrameInput in = slab.frame(20, 14);
  in.smokeDensity = 0.5f;
  in.smokeValues.shadowDensity = 1.3f;
  in.lightDir[0] = -1.0f;
  in.lightDir[1] = -0.5f;
  in.lightDir[2] = -0.9f;
  in.shadowsOn = 1;
  in.marchLength = 64;
  in.marchStepsFinal = 256;
  in.shadowStepScale = 1.0f;  // steps of 0.25 voxels
  in.shadowSteps = 64;
  render(in);
  ASSERT_EQ(ctx->shadowValid, 1);
  const std::vector<float> s = shadowValues();
  const int32_t n = TestVolume::kStride, p = (n - 32) / 2;
  const double len = std::sqrt(1.0 + 0.25 + 0.81), u[3] = {-1.0 / len, -0.5 / len, -0.9 / len};
  const int32_t cells[3][3] = {{9, 20, 25}, {25, 5, 27}, {22, 24, 6}};
  for (const auto& c : cells) {
    double path = 1e30;
    for (int k = 0; k < 3; ++k) path = std::min(path, -c[k] / u[k]);
    const double want = 0.2 * 0.5 * 1.3 * path;
    const float got = s[static_cast<size_t>(((c[2] + p) * n + (c[1] + p)) * n + (c[0] + p))];
    EXPECT_NEAR(got, want, 0.03 * want) << c[0] << "," << c[1] << "," << c[2] << " path " << path;
  }

  // The card spans x -30..0 and y -20..12 in the plane z = -3: the light
  // rays of the first two cells cross it there at (-22.1, 4.4) and (-8.3,
  // -11.7), more than 7 voxels inside its edges; the third's passes at (12.0,
  // 19.0), outside.
  NMB_CardGpu& card = in.otherCards[0];
  card.on = 1;
  card.occluderOpacity = 0.45f;
  card.centre[0] = -15.0f;
  card.centre[1] = -4.0f;
  card.centre[2] = -3.0f;
  card.halfU[0] = 15.0f;
  card.halfV[1] = 16.0f;
  card.normal[2] = 1.0f;
  in.cardShadowSmoke = 1.0f;
  in.cardShadowSoftness = 0.02f;
  render(in);
  ASSERT_EQ(ctx->shadowValid, 1);
  const std::vector<float> carded = shadowValues();
  const bool behind[3] = {true, true, false};
  for (int i = 0; i < 3; ++i) {
    const int32_t* c = cells[i];
    const size_t at = static_cast<size_t>(((c[2] + p) * n + (c[1] + p)) * n + (c[0] + p));
    const double depth = behind[i] ? -std::log(1.0 - 0.45) : 0.0;
    EXPECT_NEAR(carded[at], s[at] + depth, 0.01) << c[0] << "," << c[1] << "," << c[2];
  }
}

// A frame of one tile of uniform density 0.05 with the 17 looks of a Combine
// frame: record 0 is the frame's own look (smoke density 0.5 x shadow density
// 1.3), record k (1 to 16) shadows with (0.5 + 0.01 k) x (1.4 + 0.15 k), each
// its own value; record 5 renders no smoke. Source ids come from `idOf`
// (core voxel coordinates; the aprons take their neighbours' rule).
class PerSourceBake : public Bake {
 protected:
  static float shadowScale(int32_t record) {
    if (record == 0) return 0.5f * 1.3f;
    if (record == 5) return 0.0f;
    return (0.5f + 0.01f * record) * (1.4f + 0.15f * record);
  }
  RenderFrameInput frame(const float light[3], const std::function<uint8_t(int32_t, int32_t, int32_t)>& idOf) {
    RenderFrameInput in = tile.frame(20, 14);
    in.smokeDensity = 0.5f;
    in.smokeValues.shadowDensity = 1.3f;
    for (int k = 0; k < 3; ++k) in.lightDir[k] = light[k];
    in.shadowsOn = 1;
    in.marchLength = 64;
    in.marchStepsFinal = 256;
    in.shadowStepScale = 1.0f;  // steps of 0.25 voxels
    in.shadowSteps = 64;
    for (int32_t k = 0; k < kLookSlots; ++k) {
      packLookRecords(in, &looks[k], &ramps[k]);
      if (k == 0) continue;
      looks[k].smokeDensity = 0.5f + 0.01f * k;
      looks[k].smokeValues.shadowDensity = 1.4f + 0.15f * k;
    }
    looks[5].renderSmoke = 0;
    std::vector<uint8_t> ids(TestVolume::kValues);
    const int32_t n = TestVolume::kStride;
    for (int32_t v = 0; v < TestVolume::kValues; ++v) ids[v] = idOf(v % n - 1, (v / n) % n - 1, v / (n * n) - 1);
    if (!sourceIds) cudaMalloc(&sourceIds, ids.size());
    cudaMemcpy(sourceIds, ids.data(), ids.size(), cudaMemcpyHostToDevice);
    in.sourceId = static_cast<const uint8_t*>(sourceIds);
    in.sourceLooks = looks;
    in.sourceLookRamps = ramps;
    in.sourceLookCount = kLookSlots;
    return in;
  }
  float bakedAt(const std::vector<float>& s, int32_t x, int32_t y, int32_t z) {
    const int32_t n = TestVolume::kStride, p = (n - 32) / 2;
    return s[static_cast<size_t>(((z + p) * n + (y + p)) * n + (x + p))];
  }
  void TearDown() override {
    cudaFree(sourceIds);
    Bake::TearDown();
  }
  const TestVolume tile{{{0, 0, 0, 0.05f}}};
  LookRecord looks[kLookSlots];
  LookRampSet ramps[kLookSlots];
  void* sourceIds = nullptr;
};

// A source id of 1 to 17 shadows with record id - 1, any other id with record
// 0 (the frame's own look); a record that renders no smoke casts no shadow.
// One id over the whole tile: the path to the tile's edge times 0.05 times
// the record's smoke x shadow density.
TEST_F(PerSourceBake, EachSourceIdShadowsWithItsOwnRecord) {
  const float light[3] = {-1.0f, -0.5f, -0.9f};
  const double len = std::sqrt(1.0 + 0.25 + 0.81), u[3] = {-1.0 / len, -0.5 / len, -0.9 / len};
  const int32_t cells[3][3] = {{9, 20, 25}, {25, 5, 27}, {22, 24, 6}};
  const struct {
    uint8_t id;
    int32_t record;
  } cases[] = {{0, 0}, {1, 0}, {2, 1}, {6, 5}, {9, 8}, {16, 15}, {17, 16}, {18, 0}, {255, 0}};
  for (const auto& c : cases) {
    render(frame(light, [&c](int32_t, int32_t, int32_t) { return c.id; }));
    ASSERT_EQ(ctx->multiLook, 1);
    ASSERT_EQ(ctx->shadowValid, 1);
    const std::vector<float> s = shadowValues();
    for (const auto& cell : cells) {
      double path = 1e30;
      for (int k = 0; k < 3; ++k) path = std::min(path, -cell[k] / u[k]);
      const double want = 0.05 * shadowScale(c.record) * path;
      EXPECT_NEAR(bakedAt(s, cell[0], cell[1], cell[2]), want, 0.03 * want + 1e-4)
          << "id " << int(c.id) << " cell " << cell[0] << "," << cell[1] << "," << cell[2];
    }
  }
}

// Source ids that change across the tile (z >= 20: id 12; below it y >= 22:
// id 5; below that x >= 12: id 2, else id 17): each sample of the light's path
// shadows with the record of the core voxel nearest to it. The reference
// walks each cell's path in steps of 0.005 voxels; the light runs nearly
// level in z, so a boundary read one voxel off moves it by several voxels of
// path.
TEST_F(PerSourceBake, EachSampleShadowsWithTheRecordOfItsNearestVoxel) {
  auto idOf = [](int32_t x, int32_t y, int32_t z) -> uint8_t {
    if (z >= 20) return 12;
    if (y >= 22) return 5;
    return x >= 12 ? 2 : 17;
  };
  const float light[3] = {-1.0f, -0.4f, -0.12f};
  render(frame(light, idOf));
  ASSERT_EQ(ctx->shadowValid, 1);
  const std::vector<float> s = shadowValues();
  const double len = std::sqrt(1.0 + 0.16 + 0.0144), u[3] = {-1.0 / len, -0.4 / len, -0.12 / len};
  const int32_t cells[4][3] = {{24, 14, 21}, {30, 25, 21}, {17, 9, 3}, {29, 30, 22}};
  for (const auto& cell : cells) {
    double want = 0.0;
    for (double t = 0.0;; t += 0.005) {
      int32_t v[3];
      bool inside = true;
      for (int k = 0; k < 3; ++k) {
        const double p = cell[k] + u[k] * t;
        inside = inside && p >= 0.0;
        v[k] = std::clamp(static_cast<int32_t>(std::floor(std::min(p, 31.999) + 0.5)), 0, 31);
      }
      if (!inside) break;
      const uint8_t id = idOf(v[0], v[1], v[2]);
      want += 0.005 * 0.05 * shadowScale(id >= 1 && id <= 17 ? id - 1 : 0);
    }
    EXPECT_NEAR(bakedAt(s, cell[0], cell[1], cell[2]), want, 0.03 * want)
        << "cell " << cell[0] << "," << cell[1] << "," << cell[2];
  }
}

// Sparse single voxels over two tiles, each at its own offset within the
// 4-voxel steps of the tile (so some sit on the first and some on the last
// voxel of a step), with faint voxels below the soft floor between them:
// every core cell's bake agrees with the march written out here from the
// rule (the empty early-out, jittered steps, clamped smooth trilinear reads,
// the soft floor and the opacity range), for a light from below on every
// axis, one from above, and an opacity range that lifts a density of 0.
float bakeJitter(uint32_t k) {
  uint32_t h = k * 0x85EBCA6Bu + 0x49AB79F5u;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 13;
  return static_cast<float>(h & 0xFFFFu) / 65536.0f;
}

float sparseField(int32_t x, int32_t y, int32_t z) {
  if (x % 9 == 0 && (y + 64) % 10 == 4 && (z + 64) % 11 == 7) return 0.6f + 0.15f * static_cast<float>((x + 9) % 3);
  if ((x + 64) % 6 == 3 && (y + 64) % 5 == 0 && (z + 64) % 7 == 2) return 0.0006f;  // under the soft floor
  return 0.0f;
}

// The optical depth the rule gives the cell at global voxel `start`:
// jittered steps toward the light, the tile of each step (present or not),
// the local position clamped inside the core, the smooth trilinear read of
// the stored values, the soft floor, the opacity range and the density scale.
double ruleTau(const int32_t start[3], const float dir[3], float step, int32_t steps, float scale, float opacityMin,
               float opacityMax, const std::function<bool(int32_t, int32_t, int32_t)>& present,
               const std::function<float(int32_t, int32_t, int32_t)>& stored) {
  double tau = 0.0;
  for (int32_t i = 0; i < steps && tau <= 8.0; ++i) {
    const float t = step * (static_cast<float>(i) + bakeJitter(static_cast<uint32_t>(i)));
    const float pos[3] = {start[0] + dir[0] * t, start[1] + dir[1] * t, start[2] + dir[2] * t};
    int32_t tile[3], cell[3];
    float w[3];
    for (int k = 0; k < 3; ++k) {
      tile[k] = static_cast<int32_t>(std::floor(pos[k] / 32.0f));
      const float local = std::min(std::max(pos[k] - tile[k] * 32.0f, 0.0f), 31.999f);
      cell[k] = tile[k] * 32 + static_cast<int32_t>(local);
      const float f = local - std::floor(local);
      w[k] = f * f * (3.0f - 2.0f * f);
    }
    if (!present(tile[0], tile[1], tile[2])) continue;
    double d = 0.0;
    for (int32_t k = 0; k < 8; ++k) {
      const int32_t dx = k & 1, dy = (k >> 1) & 1, dz = k >> 2;
      d += (dx ? w[0] : 1 - w[0]) * (dy ? w[1] : 1 - w[1]) * (dz ? w[2] : 1 - w[2]) *
           stored(cell[0] + dx, cell[1] + dy, cell[2] + dz);
    }
    if (d <= 0.001) {
      d = 0.0;
    } else if (d < 0.008) {
      const double x = (d - 0.001) / 0.007;
      d *= x * x * (3 - 2 * x);
    }
    if (opacityMax > opacityMin) d = std::clamp((d - opacityMin) / (opacityMax - opacityMin), 0.0, 1.0);
    tau += step * scale * d;
  }
  return tau;
}

// The settings both rule tests bake with (smoke density 0.7 x shadow density
// 1.2, steps of 0.5 voxels, at least 48 of them) and what the rule's march
// needs of them.
struct RuleSettings {
  float step;
  int32_t steps;
  float dir[3];
  float scale;
};
RuleSettings bakeForTheRule(RenderFrameInput& in, const float light[3]) {
  in.smokeDensity = 0.7f;
  in.smokeValues.shadowDensity = 1.2f;
  for (int k = 0; k < 3; ++k) in.lightDir[k] = light[k];
  in.shadowsOn = 1;
  in.marchLength = 64;
  in.marchStepsFinal = 128;
  in.shadowStepScale = 1.0f;  // steps of 0.5 voxels
  in.shadowSteps = 48;
  RuleSettings r;
  r.step = shadowBakeStep(in);
  r.steps = shadowBakeSteps(in, r.step);
  const float len = std::sqrt(light[0] * light[0] + light[1] * light[1] + light[2] * light[2]);
  for (int k = 0; k < 3; ++k) r.dir[k] = light[k] / len;
  r.scale = in.smokeDensity * in.smokeValues.shadowDensity;
  return r;
}

TEST_F(Bake, SparseVoxelsBakeAsTheMarchOfEveryStep) {
  const TestVolume sparse({{0, 0, 0, 0.0f}, {1, 0, 0, 0.0f}}, {}, 0, sparseField);
  auto stored = [](int32_t x, int32_t y, int32_t z) { return __half2float(__float2half(sparseField(x, y, z))); };
  auto present = [](int32_t x, int32_t y, int32_t z) { return (x == 0 || x == 1) && y == 0 && z == 0; };
  struct Case {
    float light[3];
    float opacityMin, opacityMax;
  };
  const Case cases[] = {{{-0.8f, -0.45f, -0.3f}, 0.0f, 0.0f},
                        {{0.7f, 0.5f, 0.35f}, 0.0f, 0.0f},
                        {{-0.6f, 0.55f, -0.4f}, -0.2f, 1.5f}};
  for (const Case& c : cases) {
    RenderFrameInput in = sparse.frame(16, 12);
    in.boundsMax[0] = 63;
    in.smokeValues.opacityMin = c.opacityMin;
    in.smokeValues.opacityMax = c.opacityMax;
    const RuleSettings r = bakeForTheRule(in, c.light);
    render(in);
    ASSERT_EQ(ctx->shadowValid, 1);
    const std::vector<float> s = shadowValues();
    const int32_t n = TestVolume::kStride, p = (n - 32) / 2;
    int32_t shadowed = 0, checked = 0;
    for (int32_t tile = 0; tile < 2; ++tile)
      for (int32_t lz = 0; lz < 32; ++lz)
        for (int32_t ly = 0; ly < 32; ++ly)
          for (int32_t lx = 0; lx < 32; ++lx) {
            const int32_t gx = tile * 32 + lx;
            bool empty = true;
            for (int32_t j = 0; j < 27 && empty; ++j) empty = stored(gx + j % 3 - 1, ly + (j / 3) % 3 - 1, lz + j / 9 - 1) <= 1e-4f;
            const int32_t start[3] = {gx, ly, lz};
            const double tau =
                empty ? 0.0 : ruleTau(start, r.dir, r.step, r.steps, r.scale, c.opacityMin, c.opacityMax, present, stored);
            const float got = s[static_cast<size_t>(tile) * n * n * n + ((lz + p) * n + (ly + p)) * n + (lx + p)];
            ASSERT_NEAR(got, tau, 0.004 + 0.004 * tau)
                << "tile " << tile << " cell " << lx << "," << ly << "," << lz << " light " << c.light[0];
            shadowed += tau > 0.05 ? 1 : 0;
            ++checked;
          }
    EXPECT_GT(shadowed, 300) << "the voxels shadow the cells their light passes";
    EXPECT_LT(shadowed, checked / 2) << "and most cells stay lit";
  }
}

// Two tiles apart, (-1, 0, 1) and (0, 1, 3), with the tiles between them
// missing: a light ray from one crosses missing tiles inside the box of the
// two (an extent of its own on each axis) before it reaches the other,
// leaving that box across each face in some cells, and the aprons (their own
// cells where no active tile owns them) march from outside the box back
// into it. Every cell
// of both blocks, aprons included, bakes as the rule's march, for a light
// from below on every axis and one from above.
// The sparse voxels and a second lattice on the planes z = 0, 16, 32, ..., so
// that cells near every face of a tile hold some.
float apartField(int32_t x, int32_t y, int32_t z) {
  if ((x + 64) % 7 == 3 && (y + 64) % 8 == 5 && (z + 64) % 16 == 0) return 0.75f;
  return sparseField(x, y, z);
}

TEST_F(Bake, RaysThroughMissingTilesBakeAsTheMarch) {
  const int32_t at[2][3] = {{-1, 0, 1}, {0, 1, 3}};
  const TestVolume apart({{-1, 0, 1, 0.0f}, {0, 1, 3, 0.0f}}, {}, 0, apartField);
  auto stored = [](int32_t x, int32_t y, int32_t z) { return __half2float(__float2half(apartField(x, y, z))); };
  auto tileAt = [&](int32_t x, int32_t y, int32_t z) {
    for (int32_t i = 0; i < 2; ++i)
      if (x == at[i][0] && y == at[i][1] && z == at[i][2]) return i;
    return -1;
  };
  auto present = [&](int32_t x, int32_t y, int32_t z) { return tileAt(x, y, z) >= 0; };
  const float lights[2][3] = {{0.5f, 0.42f, 0.75f}, {-0.4f, -0.5f, -0.78f}};
  for (const auto& light : lights) {
    RenderFrameInput in = apart.frame(16, 12);
    for (int k = 0; k < 3; ++k) {
      in.boundsMin[k] = 32 * at[0][k];
      in.boundsMax[k] = 32 * at[1][k] + 31;
    }
    const RuleSettings r = bakeForTheRule(in, light);
    render(in);
    ASSERT_EQ(ctx->shadowValid, 1);
    const std::vector<float> s = shadowValues();
    const int32_t n = TestVolume::kStride, p = (n - 32) / 2;
    int32_t fromOther = 0;
    for (int32_t tile = 0; tile < 2; ++tile)
      for (int32_t cz = 0; cz < n; ++cz)
        for (int32_t cy = 0; cy < n; ++cy)
          for (int32_t cx = 0; cx < n; ++cx) {
            const int32_t g[3] = {at[tile][0] * 32 + cx - p, at[tile][1] * 32 + cy - p, at[tile][2] * 32 + cz - p};
            const auto tileOf = [](int32_t v) { return static_cast<int32_t>(std::floor(v / 32.0)); };
            const bool apron = cx < p || cx >= 32 + p || cy < p || cy >= 32 + p || cz < p || cz >= 32 + p;
            if (apron && present(tileOf(g[0]), tileOf(g[1]), tileOf(g[2]))) continue;  // the neighbour's value
            // The empty early-out reads the block's own cells only.
            bool empty = true;
            for (int32_t j = 0; j < 27 && empty; ++j) {
              const int32_t o[3] = {j % 3 - 1, (j / 3) % 3 - 1, j / 9 - 1};
              const int32_t c[3] = {cx + o[0], cy + o[1], cz + o[2]};
              if (c[0] < 0 || c[0] >= n || c[1] < 0 || c[1] >= n || c[2] < 0 || c[2] >= n) continue;
              empty = stored(g[0] + o[0], g[1] + o[1], g[2] + o[2]) <= 1e-4f;
            }
            const double tau = empty ? 0.0 : ruleTau(g, r.dir, r.step, r.steps, r.scale, 0.0f, 0.0f, present, stored);
            const float got = s[static_cast<size_t>(tile) * n * n * n + (static_cast<size_t>(cz) * n + cy) * n + cx];
            ASSERT_NEAR(got, tau, 0.004 + 0.004 * tau)
                << "tile " << tile << " cell " << cx << "," << cy << "," << cz << " light " << light[0];
            // Cells shadowed by the other tile alone: their rays crossed the missing tiles.
            const auto mine = [&](int32_t x, int32_t y, int32_t z) { return tileAt(x, y, z) == tile; };
            const auto other = [&](int32_t x, int32_t y, int32_t z) { return tileAt(x, y, z) == 1 - tile; };
            if (!empty && tau > 0.05 &&
                ruleTau(g, r.dir, r.step, r.steps, r.scale, 0.0f, 0.0f, mine, stored) < 0.5 * tau &&
                ruleTau(g, r.dir, r.step, r.steps, r.scale, 0.0f, 0.0f, other, stored) > 0.05)
              ++fromOther;
          }
    EXPECT_GT(fromOther, 100) << "rays reach the other tile across the missing ones";
  }
}

TEST_F(Bake, ZeroStepsBakeZeros) {
  const TestVolume ball = ballVolume();
  RenderFrameInput in = ballFrame(ball);
  in.shadowsOn = 1;
  in.shadowSteps = 0;
  in.boundsValid = 1;
  in.shadowStepScale = 1e-6f;  // too short a step to lengthen the march
  render(in);
  ASSERT_EQ(ctx->shadowValid, 1);
  const std::vector<float> s = shadowValues();
  const size_t used = static_cast<size_t>(ball.activeCount()) * TestVolume::kValues;
  for (size_t i = 0; i < used; ++i) ASSERT_EQ(s[i], 0.0f) << i;
}

}  // namespace

namespace {

// The cards dim the baked light when they shadow the smoke, so every card
// setting the light transmittance reads is part of the bake's key.
TEST_F(Bake, EveryCardSettingTheLightReadsChangesTheKey) {
  const TestVolume ball = ballVolume();
  RenderFrameInput base = ballFrame(ball);
  base.shadowsOn = 1;
  base.cardShadowSmoke = 1.0f;
  base.cardShadowSoftness = 0.1f;
  base.otherCards[1].on = 1;
  base.otherCards[1].occluderOpacity = 1.0f;
  base.otherCards[1].halfU[0] = base.otherCards[1].halfV[1] = 4.0f;
  base.otherCards[1].normal[2] = 1.0f;
  render(base);
  const uint64_t key = shadowBakeKey(*ctx, base);
  ASSERT_NE(key, 0u);
  struct Case {
    const char* name;
    void (*change)(RenderFrameInput&);
  };
  const Case cases[] = {
      {"card record", [](RenderFrameInput& f) { f.otherCards[1].centre[0] = 3.0f; }},
      {"box depth", [](RenderFrameInput& f) { f.cardBoxDepth[2][2] = 5.0f; }},
      {"mesh shape", [](RenderFrameInput& f) { f.cardMeshShape[2][0] = 1.0f; }},
      {"softness", [](RenderFrameInput& f) { f.cardShadowSoftness = 0.3f; }},
      {"Shadow the Smoke", [](RenderFrameInput& f) { f.cardShadowSmoke = 0.5f; }},
      {"Shadow the Smoke off", [](RenderFrameInput& f) { f.cardShadowSmoke = 0.0f; }},
  };
  for (const Case& c : cases) {
    RenderFrameInput f = base;
    c.change(f);
    EXPECT_NE(shadowBakeKey(*ctx, f), key) << c.name;
  }
  EXPECT_EQ(shadowBakeKey(*ctx, base), key);
}

}  // namespace
