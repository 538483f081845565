// Breakup bake and render detail: the bake's thinning by heat and pattern,
// detail size 0 as voxel coordinates, the cleared amounts after a bake (no
// breakup applied twice) and the fallback when the bake cannot grow; the
// velocity back-trace (uniform frames, frame per step, missing channel); the
// detail step of the march (no octaves, fire breakup alone, empty samples,
// the temperature mask, edge noise, no temperature channel). A plume with
// and without detail (written to /tmp as PNG): detail adds fine structure
// inside the plume.
#include "nmb_cuda.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "nmb/testing.h"
#include "renderer/launch_counts.h"
#include "renderer/march_detail.h"
#include "renderer/render_noise.h"
#include "renderer/velocity_trace.h"
#include "renderer_fixture.h"
#include "test_volume.h"

namespace {

constexpr int32_t kS = TestVolume::kStride;
constexpr int32_t kA = (kS - 32) / 2;

size_t storedIndex(int32_t x, int32_t y, int32_t z) {
  return (static_cast<size_t>(z + kA) * kS + (y + kA)) * kS + (x + kA);
}

std::vector<float> slotValues(const DeviceArray& a, int32_t slot) {
  std::vector<__half> h(TestVolume::kValues);
  EXPECT_EQ(cudaMemcpy(h.data(), static_cast<const __half*>(a.data) + static_cast<size_t>(slot) * TestVolume::kValues,
                       h.size() * sizeof(__half), cudaMemcpyDeviceToHost),
            cudaSuccess);
  std::vector<float> f(h.size());
  for (size_t i = 0; i < h.size(); ++i) f[i] = __half2float(h[i]);
  return f;
}

float ball(float x, float y, float z, float cx, float cy, float cz, float r) {
  const float d = std::sqrt((x - cx) * (x - cx) + (y - cy) * (y - cy) + (z - cz) * (z - cz));
  return std::clamp(r - d, 0.0f, 1.0f);
}

// One tile: density 0.5 everywhere, temperature rising along x from 0 to 93.
class Bake : public RendererTest {
 protected:
  Bake() : vol({{0, 0, 0, 0.5f}}) { temperature = vol.channel([](int32_t x, int32_t, int32_t) { return 3.0f * x; }); }
  RenderFrameInput frame() { return frameOf(vol, temperature); }
  RenderFrameInput frameOf(const TestVolume& v, const void* heat) {
    RenderFrameInput f = v.frame(24, 24);
    f.temperature = heat;
    f.fireRangeMin = 20.0f;
    f.fireRangeMax = 60.0f;
    f.breakupPattern = 0;
    f.breakupOctaves = 3;
    f.breakupScale = 4.0f;
    f.breakupPhase = 0.3f;
    return f;
  }
  TestVolume vol;
  const void* temperature = nullptr;
};

// The pattern is read at the voxel's place in the volume: the tiles of the
// smoke and fire cases sit away from the origin on every axis.
TEST_F(Bake, RevealThinsHotSmokeAndFireBreakupThinsTemperatureByPattern) {
  struct Case {
    float reveal, smoke, fire;
    int32_t tile[3];
  };
  for (const Case c : {Case{1.0f, 0.0f, 0.0f, {0, 0, 0}}, Case{0.0f, 1.0f, 0.0f, {1, -2, 3}},
                       Case{0.0f, 0.0f, 1.0f, {-1, 2, 1}}}) {
    const int32_t o[3] = {32 * c.tile[0], 32 * c.tile[1], 32 * c.tile[2]};
    TestVolume placed({{c.tile[0], c.tile[1], c.tile[2], 0.5f}});
    const void* heat = placed.channel([&](int32_t x, int32_t, int32_t) { return 3.0f * (x - o[0]); });
    RenderFrameInput f = frameOf(placed, heat);
    for (int k = 0; k < 3; ++k) {
      f.boundsMin[k] = o[k];
      f.boundsMax[k] = o[k] + 31;
    }
    f.breakupReveal = c.reveal;
    f.smokeBreakup = c.smoke;
    f.fireBreakup = c.fire;
    render(f);
    const std::vector<float> d = slotValues(ctx->breakupDensity, 0);
    const std::vector<float> t = slotValues(ctx->breakupTemperature, 0);
    int32_t removed = 0, kept = 0, unchanged = 0;
    for (int32_t z = 0; z < 32; ++z)
      for (int32_t y = 0; y < 32; ++y)
        for (int32_t x = 0; x < 32; ++x) {
          const size_t i = storedIndex(x, y, z);
          const float T = 3.0f * x;
          const float heat = breakupHeat(T, 20.0f, 60.0f);
          const float q[3] = {(o[0] + x) * 0.25f, (o[1] + y) * 0.25f, (o[2] + z) * 0.25f};
          const float nT = breakupPatternValue(0, q[0], q[1], q[2], 0.3f, 3);
          const float nD = breakupPatternValue(0, q[0] + 19.3f, q[1] + 7.7f, q[2] + 43.1f, 0.3f, 3);
          const float n = c.fire > 0.0f ? nT : nD;
          const float expectD = c.fire > 0.0f ? 0.5f
                                              : 0.5f * (1.0f - (c.reveal * heat + c.smoke * (1.0f - heat)) *
                                                                   (1.0f - breakupThreshold(n)));
          const float expectT = c.fire > 0.0f ? T * breakupThreshold(nT) : T;
          ASSERT_NEAR(d[i], expectD, 2e-3f) << x << " " << y << " " << z;
          ASSERT_NEAR(t[i], expectT, 0.05f + 1e-3f * T) << x << " " << y << " " << z;
          const float affected = c.fire > 0.0f ? 1.0f : (c.reveal > 0.0f ? heat : 1.0f - heat);
          if (n >= 0.68f || affected == 0.0f) {
            ASSERT_EQ(d[i], 0.5f);
            ASSERT_EQ(t[i], __half2float(__float2half(T)));
            ++unchanged;
          } else if (n <= 0.32f && affected == 1.0f) {
            ASSERT_EQ(c.fire > 0.0f ? t[i] : d[i], 0.0f);
            ++removed;
          } else {
            ++kept;
          }
        }
    EXPECT_GT(removed, 100);
    EXPECT_GT(kept, 100);
    EXPECT_GT(unchanged, 100);
  }
}

TEST_F(Bake, DetailSizeAtOrBelowAThousandthUsesVoxelCoordinates) {
  std::vector<std::vector<float>> baked;
  for (float size : {1.0f, 0.0f, 0.0005f}) {
    RenderFrameInput f = frame();
    f.breakupScale = size;
    f.smokeBreakup = 1.0f;
    render(f);
    baked.push_back(slotValues(ctx->breakupDensity, 0));
  }
  EXPECT_EQ(baked[0], baked[1]);
  EXPECT_EQ(baked[0], baked[2]);
}

TEST_F(Bake, ClearsTheAmountsSoTheImageIsTheBakedChannelsRenderedPlain) {
  RenderFrameInput f = frame();
  f.smokeBreakup = 1.0f;
  f.fireBreakup = 0.5f;
  const RenderFrameInput before = f;
  const uint64_t bakes = renderLaunchCount(kLaunchDetailBake);
  const std::vector<float> withBreakup = render(f);
  EXPECT_GT(renderLaunchCount(kLaunchDetailBake), bakes);
  EXPECT_EQ(std::memcmp(&before, &f, sizeof(f)), 0) << "the caller's frame input was changed";
  for (const LookRecord& l : ctx->looks) {
    EXPECT_EQ(l.breakupReveal, 0.0f);
    EXPECT_EQ(l.smokeBreakup, 0.0f);
    EXPECT_EQ(l.fireBreakup, 0.0f);
  }
  // The baked channels as plain channels of a second frame.
  std::vector<__half> d(TestVolume::kValues), t(TestVolume::kValues);
  ASSERT_EQ(cudaMemcpy(d.data(), ctx->breakupDensity.data, d.size() * 2, cudaMemcpyDeviceToHost), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(t.data(), ctx->breakupTemperature.data, t.size() * 2, cudaMemcpyDeviceToHost), cudaSuccess);
  void* dd = nullptr;
  void* dt = nullptr;
  ASSERT_EQ(cudaMalloc(&dd, d.size() * 2), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&dt, t.size() * 2), cudaSuccess);
  cudaMemcpy(dd, d.data(), d.size() * 2, cudaMemcpyHostToDevice);
  cudaMemcpy(dt, t.data(), t.size() * 2, cudaMemcpyHostToDevice);
  RenderFrameInput plain = frame();
  plain.density = dd;
  plain.temperature = dt;
  const std::vector<float> prebaked = render(plain);
  ASSERT_EQ(withBreakup.size(), prebaked.size());
  EXPECT_EQ(withBreakup, prebaked);
  const std::vector<float> none = render(frame());
  EXPECT_NE(withBreakup, none);
  cudaFree(dd);
  cudaFree(dt);
}

TEST_F(Bake, WhenItsArraysCannotGrowTheMarchAppliesTheBreakup) {
  RenderFrameInput f = frame();
  f.smokeDensity = 0.05f;  // thin enough that the breakup shows in alpha
  const std::vector<float> none = render(f);
  f.smokeBreakup = 1.0f;
  nmb::testing::failAllocationsAbove(60000);
  const uint64_t bakes = renderLaunchCount(kLaunchDetailBake);
  const std::vector<float> broken = render(f);
  nmb::testing::failAllocationsAbove(0);
  EXPECT_EQ(renderLaunchCount(kLaunchDetailBake), bakes);
  ASSERT_EQ(broken.size(), none.size());
  float alphaNone = 0.0f, alphaBroken = 0.0f;
  for (size_t i = 0; i < none.size(); i += 4) {
    ASSERT_TRUE(std::isfinite(broken[i]));
    alphaNone += none[i];
    alphaBroken += broken[i];
  }
  EXPECT_LT(alphaBroken, 0.95f * alphaNone) << "the breakup was lost with the bake";
  EXPECT_GT(alphaBroken, 0.0f);
}

// ---- velocity back-trace --------------------------------------------------------------
__global__ void traceKernel(const NMB_VelFrameGpu* frames, int32_t count, int32_t steps, float dt, float* q) {
  traceVelocityBack(frames, count, steps, dt, 32, kS, TestVolume::kValues, q);
}

TEST(VelocityTrace, MidpointStepsThroughTheFramesInOrder) {
  TestVolume vol({{1, 1, 1, 0.0f}});
  const RenderFrameInput f = vol.frame(8, 8);
  auto uniform = [&](float v) { return vol.channel([v](int32_t, int32_t, int32_t) { return v; }); };
  const NMB_VelFrameGpu first{uniform(2.0f), uniform(0.0f), uniform(-1.0f), f.hashKeys, f.hashSlots, f.hashMask, 0};
  const NMB_VelFrameGpu second{uniform(0.5f), uniform(1.0f), uniform(0.0f), f.hashKeys, f.hashSlots, f.hashMask, 0};
  NMB_VelFrameGpu noY = first;
  noY.velocityY = nullptr;
  struct Case {
    std::vector<NMB_VelFrameGpu> frames;
    int32_t steps;
    float dt;
    float move[3];  // expected q - p
  };
  const Case cases[] = {
      {{first}, 3, 0.5f, {-3.0f, 0.0f, 1.5f}},                   // steps x dt x velocity
      {{first, second}, 5, 0.25f, {-1.0f, -1.0f, 0.25f}},        // step 1 the first frame, 2 to 5 the second
      {{first, second}, 1, 0.25f, {-0.5f, 0.0f, 0.25f}},
      {{noY}, 4, 1.0f, {0.0f, 0.0f, 0.0f}},                      // a missing channel reads 0
      {{first}, 0, 1.0f, {0.0f, 0.0f, 0.0f}},
  };
  for (const Case& c : cases) {
    NMB_VelFrameGpu* frames = nullptr;
    float* q = nullptr;
    ASSERT_EQ(cudaMalloc(&frames, c.frames.size() * sizeof(NMB_VelFrameGpu)), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&q, 3 * sizeof(float)), cudaSuccess);
    const float p[3] = {47.3f, 48.6f, 45.1f};
    cudaMemcpy(frames, c.frames.data(), c.frames.size() * sizeof(NMB_VelFrameGpu), cudaMemcpyHostToDevice);
    cudaMemcpy(q, p, sizeof(p), cudaMemcpyHostToDevice);
    NMB_LAUNCH(traceKernel, 1, 1, 0, 0)(frames, static_cast<int32_t>(c.frames.size()), c.steps, c.dt, q);
    float out[3];
    ASSERT_EQ(cudaMemcpy(out, q, sizeof(out), cudaMemcpyDeviceToHost), cudaSuccess);
    for (int32_t k = 0; k < 3; ++k) EXPECT_NEAR(out[k] - p[k], c.move[k], 1e-5f) << "steps " << c.steps;
    cudaFree(frames);
    cudaFree(q);
  }
}

// A velocity that varies along x and z: one midpoint step samples the field
// at the point itself (x, y and z each in its place), then half a step back.
// The lookup is trilinear with smoothstep weights, so the reference is too.
TEST(VelocityTrace, MidpointStepSamplesTheFieldWhereThePointIs) {
  TestVolume vol({{1, 1, 1, 0.0f}});
  const RenderFrameInput f = vol.frame(8, 8);
  auto vx = [](float x, float z) { return 0.5f * (z - 40.0f) + 0.2f * (x - 47.0f); };
  auto smooth = [](float c) {
    const float t = c - std::floor(c);
    return std::floor(c) + t * t * (3.0f - 2.0f * t);
  };
  auto looked = [&](float x, float z) { return vx(smooth(x), smooth(z)); };  // vx is linear in each axis
  const void* fieldX = vol.channel([&](int32_t x, int32_t, int32_t z) { return vx(float(x), float(z)); });
  const void* zero = vol.channel([](int32_t, int32_t, int32_t) { return 0.0f; });
  const NMB_VelFrameGpu frame{fieldX, zero, zero, f.hashKeys, f.hashSlots, f.hashMask, 0};
  NMB_VelFrameGpu* frames = nullptr;
  float* q = nullptr;
  ASSERT_EQ(cudaMalloc(&frames, sizeof frame), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&q, 3 * sizeof(float)), cudaSuccess);
  const float p[3] = {47.3f, 48.6f, 45.1f};
  cudaMemcpy(frames, &frame, sizeof frame, cudaMemcpyHostToDevice);
  cudaMemcpy(q, p, sizeof(p), cudaMemcpyHostToDevice);
  const float dt = 1.0f;
  NMB_LAUNCH(traceKernel, 1, 1, 0, 0)(frames, 1, 1, dt, q);
  float out[3];
  ASSERT_EQ(cudaMemcpy(out, q, sizeof(out), cudaMemcpyDeviceToHost), cudaSuccess);
  const float u = looked(p[0], p[2]);
  const float w = looked(p[0] - 0.5f * dt * u, p[2]);
  EXPECT_NEAR(out[0], p[0] - dt * w, 5e-3f) << "within the half-precision field";
  EXPECT_NEAR(out[1], p[1], 1e-5f);
  EXPECT_NEAR(out[2], p[2], 1e-5f);
  cudaFree(frames);
  cudaFree(q);
}

// ---- detail step of the march -----------------------------------------------------------
template <bool MultiLook>
__global__ void detailKernel(RaymarchArgs a, const float* points, int32_t n, MarchDetail* out, float* density) {
  const int32_t i = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= n) return;
  marchDetailStep<MultiLook>(a, 0, points + 3 * i, out[i]);
  density[i] = marchEdgeNoise(a, out[i], density[i]);
}

// Runs the detail step at each point; `density` goes through the edge noise.
// The multi-look instance reads look 0 of g_look.
std::vector<MarchDetail> detailAt(const RaymarchArgs& a, const std::vector<float>& points,
                                  std::vector<float>* density = nullptr, bool multiLook = false) {
  const int32_t n = static_cast<int32_t>(points.size() / 3);
  std::vector<float> d = density ? *density : std::vector<float>(n, 0.0f);
  float* dp = nullptr;
  float* dd = nullptr;
  MarchDetail* dout = nullptr;
  cudaMalloc(&dp, points.size() * sizeof(float));
  cudaMalloc(&dd, d.size() * sizeof(float));
  cudaMalloc(&dout, n * sizeof(MarchDetail));
  cudaMemcpy(dp, points.data(), points.size() * sizeof(float), cudaMemcpyHostToDevice);
  cudaMemcpy(dd, d.data(), d.size() * sizeof(float), cudaMemcpyHostToDevice);
  if (multiLook) {
    NMB_LAUNCH(detailKernel<true>, (n + 63) / 64, 64, 0, 0)(a, dp, n, dout, dd);
  } else {
    NMB_LAUNCH(detailKernel<false>, (n + 63) / 64, 64, 0, 0)(a, dp, n, dout, dd);
  }
  std::vector<MarchDetail> out(n);
  EXPECT_EQ(cudaMemcpy(out.data(), dout, n * sizeof(MarchDetail), cudaMemcpyDeviceToHost), cudaSuccess);
  cudaMemcpy(d.data(), dd, d.size() * sizeof(float), cudaMemcpyDeviceToHost);
  if (density) *density = d;
  cudaFree(dp);
  cudaFree(dd);
  cudaFree(dout);
  return out;
}

// Density 0.8 where x < 16, else 0 (a sharp edge); temperature 0 for x < 16, 100 beyond.
class DetailStep : public ::testing::Test {
 protected:
  DetailStep()
      : vol({{0, 0, 0, 0.0f}}, {}, 0, [](int32_t x, int32_t, int32_t) { return x < 16 ? 0.8f : 0.0f; }) {
    temperature = vol.channel([](int32_t x, int32_t, int32_t) { return x < 16 ? 0.0f : 100.0f; });
    const RenderFrameInput f = vol.frame(8, 8);
    std::memset(&a, 0, sizeof(a));
    a.density = static_cast<const __half*>(f.density);
    a.temperature = static_cast<const __half*>(temperature);
    a.hashKeys = f.hashKeys;
    a.hashSlots = f.hashSlots;
    a.hashMask = f.hashMask;
    a.tileCore = 32;
    a.tileStored = kS;
    a.tileValues = TestVolume::kValues;
    a.fireRangeMin = 10.0f;
    a.fireRangeMax = 60.0f;
    a.breakupScale = 4.0f;
    a.breakupOctaves = 2;
    a.breakupPhase = 0.6f;
  }
  void TearDown() override { nmb::testing::resetHooks(); }
  // Points on a lattice of the tile's core with x in [x0, x1].
  static std::vector<float> points(float x0, float x1) {
    std::vector<float> p;
    for (float z = 4.3f; z < 28.0f; z += 5.1f)
      for (float y = 3.7f; y < 28.0f; y += 4.9f)
        for (float x = x0; x <= x1; x += 1.3f) p.insert(p.end(), {x, y, z});
    return p;
  }
  static bool moved(const float* a, const float* b) { return a[0] != b[0] || a[1] != b[1] || a[2] != b[2]; }
  TestVolume vol;
  const void* temperature = nullptr;
  RaymarchArgs a;
};

TEST_F(DetailStep, CurlWithoutOctavesAndFireBreakupAloneChangeNothing) {
  const std::vector<float> p = points(2.0f, 30.0f);
  a.curlDisplace = 3.0f;
  a.breakupOctaves = 0;
  std::vector<MarchDetail> out = detailAt(a, p);
  for (size_t i = 0; i < out.size(); ++i) {
    ASSERT_FALSE(moved(out[i].pd, &p[3 * i]));
    ASSERT_FALSE(moved(out[i].pf, &p[3 * i]));
  }
  a.curlDisplace = 0.0f;
  a.breakupOctaves = 3;
  a.fireBreakup = 1.0f;
  out = detailAt(a, p);
  for (size_t i = 0; i < out.size(); ++i) {
    ASSERT_EQ(out[i].fT, 1.0f);
    ASSERT_EQ(out[i].fD, 1.0f);
    ASSERT_FALSE(moved(out[i].pd, &p[3 * i]));
  }
}

TEST_F(DetailStep, EmptySamplesMoveOnlyWithDetailEverywhere) {
  // Empty: x far enough from the edge that no lookup reaches density.
  const std::vector<float> empty = points(19.0f, 30.0f);
  a.temperature = nullptr;
  a.curlDisplace = 3.0f;
  a.smokeBreakup = 1.0f;
  std::vector<MarchDetail> out = detailAt(a, empty);
  for (size_t i = 0; i < out.size(); ++i) {
    ASSERT_FALSE(moved(out[i].pd, &empty[3 * i]));
    ASSERT_EQ(out[i].fD, 1.0f);
  }
  a.detailEverywhere = 1;
  out = detailAt(a, empty);
  int32_t movedCount = 0;
  for (size_t i = 0; i < out.size(); ++i) movedCount += moved(out[i].pd, &empty[3 * i]) ? 1 : 0;
  EXPECT_GT(movedCount, static_cast<int32_t>(out.size()) / 2);
}

// The mask's heat range is the frame's fire range with one look, and the
// step's look's own fire range with per-source looks (the frame's is then not
// read): the same hot sample keeps its fire detail under a range it is above
// and loses it under a range it is below.
TEST_F(DetailStep, TemperatureMaskRemovesFireDetailWhereCold) {
  a.useVelocity = 1;
  a.fireDetail = a.smokeDetail = 2.0f;
  a.velDetailScale = 6.0f;
  a.velDetailOctaves = 2;
  a.advectionTempMask = 1.0f;
  a.detailEverywhere = 1;
  struct Range {
    float lo, hi;
  };
  const Range below{10.0f, 60.0f}, above{200.0f, 300.0f};  // the hot side (100) is above the first, below the second
  struct Case {
    const char* name;
    bool multiLook;
    Range frame, look;
    bool hotKeepsFireDetail;
  };
  const Case cases[] = {
      {"one look", false, below, above, true},
      {"one look, range above the heat", false, above, below, false},
      {"per-source looks", true, above, below, true},
      {"per-source looks, range above the heat", true, below, above, false},
  };
  const std::vector<float> cold = points(1.0f, 13.0f), hot = points(19.0f, 30.0f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    a.fireRangeMin = c.frame.lo;
    a.fireRangeMax = c.frame.hi;
    LookRecord look;
    std::memset(&look, 0, sizeof(look));
    look.fireRangeMin = c.look.lo;
    look.fireRangeMax = c.look.hi;
    look.breakupScale = a.breakupScale;
    look.breakupOctaves = a.breakupOctaves;
    look.breakupPhase = a.breakupPhase;
    ASSERT_EQ(cudaMemcpyToSymbol(g_look, &look, sizeof(look)), cudaSuccess);
    std::vector<MarchDetail> out = detailAt(a, cold, nullptr, c.multiLook);
    int32_t smokeMoved = 0;
    for (size_t i = 0; i < out.size(); ++i) {
      ASSERT_FALSE(moved(out[i].pf, &cold[3 * i]));
      smokeMoved += moved(out[i].pd, &cold[3 * i]) ? 1 : 0;
    }
    EXPECT_GT(smokeMoved, static_cast<int32_t>(out.size()) / 2);
    out = detailAt(a, hot, nullptr, c.multiLook);
    for (size_t i = 0; i < out.size(); ++i) {
      if (c.hotKeepsFireDetail) {
        for (int32_t k = 0; k < 3; ++k) ASSERT_NEAR(out[i].pf[k], out[i].pd[k], 1e-5f);
      } else {
        ASSERT_FALSE(moved(out[i].pf, &hot[3 * i]));
      }
    }
  }
}

TEST_F(DetailStep, EdgeNoiseNeverMakesDensityNegative) {
  a.edgeNoise = 40.0f;
  a.edgeNoiseScale = 2.0f;
  const std::vector<float> p = points(12.0f, 20.0f);
  std::vector<float> d(p.size() / 3, 0.5f);
  detailAt(a, p, &d);
  int32_t zero = 0, changed = 0;
  for (float v : d) {
    ASSERT_GE(v, 0.0f);
    zero += v == 0.0f ? 1 : 0;
    changed += v != 0.5f ? 1 : 0;
  }
  EXPECT_GT(zero, 0);
  EXPECT_GT(changed, 20);
}

TEST_F(DetailStep, WithoutTemperatureRevealDoesNothingAndSmokeBreakupActsEverywhere) {
  a.temperature = nullptr;
  const std::vector<float> p = points(1.0f, 14.0f);
  a.breakupReveal = 1.0f;
  std::vector<MarchDetail> out = detailAt(a, p);
  for (const MarchDetail& m : out) ASSERT_EQ(m.fD, 1.0f);
  a.breakupReveal = 0.0f;
  a.smokeBreakup = 1.0f;
  out = detailAt(a, p);
  int32_t thinned = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    const float* q = &p[3 * i];
    const float n = breakupPatternValue(0, q[0] * 0.25f + 19.3f, q[1] * 0.25f + 7.7f, q[2] * 0.25f + 43.1f, 0.6f, 2);
    ASSERT_NEAR(out[i].fD, breakupThreshold(n), 1e-5f);
    thinned += out[i].fD < 1.0f ? 1 : 0;
  }
  EXPECT_GT(thinned, 0);
}

// ---- the picture ------------------------------------------------------------------------------
class DetailRender : public RendererTest {};

TEST_F(DetailRender, PlumeWithAndWithoutDetail) {
  auto plume = [](int32_t x, int32_t y, int32_t z) {
    return ball(static_cast<float>(x), static_cast<float>(y), static_cast<float>(z), 32.0f, 24.0f, 32.0f, 14.0f) +
           ball(static_cast<float>(x), static_cast<float>(y), static_cast<float>(z), 32.0f, 40.0f, 32.0f, 10.0f);
  };
  std::vector<TestTile> tiles;
  for (int32_t z = 0; z < 2; ++z)
    for (int32_t y = 0; y < 2; ++y)
      for (int32_t x = 0; x < 2; ++x) tiles.push_back({x, y, z, 0.0f});
  TestVolume vol(tiles, {}, 0, plume);
  RenderFrameInput f = vol.frame(96, 96);
  f.boundsMax[0] = f.boundsMax[1] = f.boundsMax[2] = 63;
  f.smokeDensity = 0.6f;
  f.smokeColour[0] = f.smokeColour[1] = f.smokeColour[2] = 1.0f;
  f.lightColour[0] = f.lightColour[1] = f.lightColour[2] = 1.0f;
  f.ambientColour[0] = f.ambientColour[1] = f.ambientColour[2] = 0.15f;
  f.lightDir[0] = 0.5f;
  const std::vector<float> plain = render(f);
  f.curlDisplace = 3.0f;
  f.breakupScale = 6.0f;
  f.breakupOctaves = 3;
  f.edgeNoise = 2.0f;
  f.edgeNoiseScale = 3.0f;
  const std::vector<float> detailed = render(f);
  savePng(plain, 96, 96, "renderer_detail_off");
  savePng(detailed, 96, 96, "renderer_detail_on");
  ASSERT_EQ(plain.size(), detailed.size());
  for (float v : detailed) ASSERT_TRUE(std::isfinite(v));
  // High-frequency energy of the interior: the squared Laplacian of the
  // luminance over the pixels well inside the plain plume (they and their
  // four neighbours opaque past half), where only detail can add structure.
  auto lum = [](const std::vector<float>& img, int32_t x, int32_t y) {
    const float* p = &img[(static_cast<size_t>(y) * 96 + x) * 4];
    return 0.2126f * p[1] + 0.7152f * p[2] + 0.0722f * p[3];
  };
  auto inside = [&](int32_t x, int32_t y) { return plain[(static_cast<size_t>(y) * 96 + x) * 4] > 0.5f; };
  double plainEnergy = 0.0, detailEnergy = 0.0;
  int32_t interior = 0;
  for (int32_t y = 1; y < 95; ++y)
    for (int32_t x = 1; x < 95; ++x) {
      if (!(inside(x, y) && inside(x - 1, y) && inside(x + 1, y) && inside(x, y - 1) && inside(x, y + 1))) continue;
      ++interior;
      auto laplacian = [&](const std::vector<float>& img) {
        return lum(img, x - 1, y) + lum(img, x + 1, y) + lum(img, x, y - 1) + lum(img, x, y + 1) - 4.0f * lum(img, x, y);
      };
      plainEnergy += laplacian(plain) * laplacian(plain);
      detailEnergy += laplacian(detailed) * laplacian(detailed);
    }
  std::printf("interior %d pixels: high-frequency energy %.4g plain, %.4g with detail\n", interior, plainEnergy,
              detailEnergy);
  ASSERT_GT(interior, 200) << "the plume has an interior";
  EXPECT_GT(detailEnergy, 2.0 * plainEnergy + 1e-6 * interior)
      << "detail adds fine structure inside the plume, not only at its edge";
}

}  // namespace
