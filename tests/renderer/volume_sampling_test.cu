// Channel lookups of the render kernels: the trilinear and cubic lookups
// reproduce a linear field exactly inside a tile (aprons included), the
// smoothstep-weighted lookup does at voxels and half-way points, missing
// tiles read 0, the ramp evaluation honours its blend modes and clamps its
// stop count, and the opacity remap applies its range and then, when on, the
// density ramp's luminance; a ray leaves its tile by the nearest of its six
// faces.
#include "nmb_cuda.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "renderer/volume_sampling.h"
#include "test_volume.h"

namespace {

enum LookupKind : int32_t { kLinear = 0, kSmooth = 1, kBSpline = 2, kMitchell = 3, kMitchellClamped = 4 };

__global__ void lookupKernel(const __half* ch, TileVolumeView v, const float* points, int n, int kind, float sharp,
                             float* out) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= n) return;
  const float x = points[3 * i], y = points[3 * i + 1], z = points[3 * i + 2];
  CubicFilter f{kind == kBSpline ? 1 : 2, 1.0f - sharp, sharp * 0.5f, kind == kMitchellClamped ? 1 : 0};
  if (kind == kLinear || kind == kSmooth)
    out[i] = sampleTrilinear(ch, v, x, y, z, kind == kSmooth);
  else
    out[i] = sampleCubic(ch, v, x, y, z, f);
}

__global__ void rampKernel(NMB_RampGpu r, const float* xs, int n, float* out) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= n) return;
  evalRamp(r, xs[i], out + 3 * i);
}

__global__ void remapKernel(const float* d, int n, float low, float high, int rampOn, NMB_RampGpu r, float* out) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i < n) out[i] = remapOpacity(d[i], low, high, rampOn != 0, r);
}

__global__ void exitKernel(TileHit h, const float* cases, int n, float* out) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= n) return;
  const float* c = cases + 6 * i;
  out[i] = tileExitDistance(h, 32, c[0], c[1], c[2], c[3], c[4], c[5]);
}

// Exactly representable in half precision over the stored block.
float linearField(float x, float y, float z) { return (x + 2.0f * y + 4.0f * z) / 256.0f + 0.25f; }

template <class T>
T* toDevice(const std::vector<T>& v) {
  T* p = nullptr;
  cudaMalloc(&p, v.size() * sizeof(T));
  cudaMemcpy(p, v.data(), v.size() * sizeof(T), cudaMemcpyHostToDevice);
  return p;
}

std::vector<float> runLookups(const TestVolume& vol, const std::vector<float>& pts, int kind, float sharp) {
  const RenderFrameInput f = vol.frame(1, 1);
  const TileVolumeView v{f.hashKeys, f.hashSlots, f.hashMask, f.tileSize, f.tileStride, f.voxelsPerTile};
  const int n = static_cast<int>(pts.size() / 3);
  float* dp = toDevice(pts);
  float* dout = toDevice(std::vector<float>(static_cast<size_t>(n), -7.0f));
  NMB_LAUNCH(lookupKernel, (n + 63) / 64, 64, 0, nullptr)
  (static_cast<const __half*>(vol.density()), v, dp, n, kind, sharp, dout);
  std::vector<float> out(static_cast<size_t>(n));
  cudaMemcpy(out.data(), dout, out.size() * 4, cudaMemcpyDeviceToHost);
  cudaFree(dp);
  cudaFree(dout);
  return out;
}

TestVolume linearVolume() {
  return TestVolume({{0, 0, 0, 0.0f}, {1, 0, 0, 0.0f}}, {}, 0,
                    [](int32_t x, int32_t y, int32_t z) { return linearField(x, y, z); });
}

TEST(VolumeSampling, LinearAndCubicLookupsReproduceALinearField) {
  const TestVolume vol = linearVolume();
  // Points across both tiles, near faces (inside the apron reach of each lookup).
  std::vector<float> pts;
  for (int i = 0; i < 40; ++i) {
    const float t = static_cast<float>(i) / 39.0f;
    pts.insert(pts.end(), {0.3f + 62.0f * t, 1.7f + 28.5f * t * t, 30.4f - 29.9f * t});
  }
  struct Case {
    int kind;
    float sharp;
  };
  // The cubic stencil reaches i + 2, so the cubic points stay below 31 within a tile.
  for (const Case c : {Case{kLinear, 0.0f}, Case{kBSpline, 0.0f}, Case{kMitchell, 0.5f},
                       Case{kMitchellClamped, 1.0f}}) {
    const std::vector<float> got = runLookups(vol, pts, c.kind, c.sharp);
    for (size_t i = 0; i < got.size(); ++i) {
      const float x = pts[3 * i], y = pts[3 * i + 1], z = pts[3 * i + 2];
      const float lx = std::fmod(x, 32.0f);
      if (c.kind != kLinear && (lx >= 31.0f || y >= 31.0f || z >= 31.0f)) continue;
      EXPECT_NEAR(got[i], linearField(x, y, z), 2e-5f) << "kind " << c.kind << " at " << x << ", " << y << ", " << z;
    }
  }
}

TEST(VolumeSampling, SmoothWeightsMatchAtVoxelsAndMidpoints) {
  const TestVolume vol = linearVolume();
  std::vector<float> pts;
  for (float x : {0.0f, 0.5f, 7.0f, 31.5f, 33.0f, 47.5f})
    for (float y : {0.0f, 15.5f, 31.5f}) pts.insert(pts.end(), {x, y, 3.5f});
  const std::vector<float> got = runLookups(vol, pts, kSmooth, 0.0f);
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], linearField(pts[3 * i], pts[3 * i + 1], pts[3 * i + 2]), 2e-5f);
  // Away from those points the smoothstep weights bend the line.
  const std::vector<float> off = runLookups(vol, {10.25f, 4.0f, 4.0f}, kSmooth, 0.0f);
  EXPECT_GT(std::fabs(off[0] - linearField(10.25f, 4.0f, 4.0f)), 1e-4f);
}

TEST(VolumeSampling, MissingTilesAndTablesReadZero) {
  const TestVolume vol = linearVolume();
  const std::vector<float> pts = {-5.0f, 4.0f, 4.0f, 100.0f, 4.0f, 4.0f, 4.0f, 40.0f, 4.0f};
  for (int kind : {kLinear, kSmooth, kBSpline, kMitchell}) {
    const std::vector<float> got = runLookups(vol, pts, kind, 0.5f);
    for (float g : got) EXPECT_EQ(g, 0.0f);
  }
}

TEST(VolumeSampling, RampBlendsAndClampsItsStopCount) {
  NMB_RampGpu r{};
  r.count = 3;
  const float pos[3] = {0.0f, 0.5f, 1.0f};
  const float red[3] = {0.0f, 1.0f, 0.0f};
  for (int k = 0; k < 3; ++k) {
    r.position[k] = pos[k];
    r.red[k] = red[k];
    r.green[k] = 1.0f;
    r.blue[k] = 0.5f;
  }
  r.blend[0] = kRampBlendLinear;
  r.blend[1] = kRampBlendHold;
  struct Case {
    int32_t count;
    int32_t blend0;
    float x;
    float red;
  };
  const Case cases[] = {
      {3, kRampBlendLinear, 0.25f, 0.5f},  {3, kRampBlendCosine, 0.25f, 0.5f},
      {3, kRampBlendCosine, 0.125f, (1.0f - std::cos(3.14159265f * 0.25f)) * 0.5f},
      {3, kRampBlendHold, 0.25f, 0.0f},    {3, kRampBlendLinear, 0.75f, 1.0f},  // hold after stop 1
      {3, kRampBlendLinear, -1.0f, 0.0f},  {3, kRampBlendLinear, 2.0f, 0.0f},
      {1, kRampBlendLinear, 0.9f, 0.0f},   {0, kRampBlendLinear, 0.5f, 0.0f},
      {1000, kRampBlendLinear, 0.25f, 0.5f},  // counts past 32 read the 32 entries only
  };
  for (const Case& c : cases) {
    NMB_RampGpu q = r;
    q.count = c.count;
    q.blend[0] = c.blend0;
    if (c.count > 3) {
      for (int k = 3; k < kRampStops; ++k) {
        q.position[k] = 1.0f + static_cast<float>(k);
        q.red[k] = 0.0f;
      }
    }
    float* dx = toDevice(std::vector<float>{c.x});
    float* dout = toDevice(std::vector<float>(3, -1.0f));
    NMB_LAUNCH(rampKernel, 1, 1, 0, nullptr)(q, dx, 1, dout);
    float out[3];
    cudaMemcpy(out, dout, sizeof(out), cudaMemcpyDeviceToHost);
    EXPECT_NEAR(out[0], c.red, 1e-5f) << "count " << c.count << " x " << c.x;
    if (c.count > 0) EXPECT_NEAR(out[1], 1.0f, 1e-6f);
    cudaFree(dx);
    cudaFree(dout);
  }
}

// The range [low, high] maps the density to 0..1 (clamped; an empty or
// reversed range leaves it as it is); the density ramp, when on, then gives
// the Rec. 601 luminance of its colour there.
// The distance along a ray to where it leaves its tile: each of the six faces
// on its own, the other two axes leaving later, in tile (2, -1, 5) of edge 32
// (x 64 .. 96, y -32 .. 0, z 160 .. 192) from (70, -10, 185), whose faces lie
// 26 and 6 away on x, 10 and 22 on y, 7 and 25 on z. A still ray never leaves.
TEST(VolumeSampling, EachFaceOfTheTileEndsTheRayOnItsOwn) {
  const std::vector<float> cases = {
      70, -10, 185, 1.0f,  0.1f,  0.1f,   // x+ at 26
      70, -10, 185, -1.0f, 0.1f,  0.1f,   // x- at 6
      70, -10, 185, 0.1f,  1.0f,  -0.1f,  // y+ at 10
      70, -10, 185, 0.1f,  -1.0f, 0.1f,   // y- at 22
      70, -10, 185, 0.1f,  0.1f,  1.0f,   // z+ at 7
      70, -10, 185, -0.1f, 0.1f,  -1.0f,  // z- at 25
      70, -10, 185, 0.5f,  0.0f,  -0.25f, // x+ at 52 before z- at 100
      70, -10, 185, 0.0f,  0.0f,  0.0f,   // still
  };
  const float want[] = {26.0f, 6.0f, 10.0f, 22.0f, 7.0f, 25.0f, 52.0f, 1e30f};
  const int n = static_cast<int>(cases.size() / 6);
  float* dc = toDevice(cases);
  float* dout = toDevice(std::vector<float>(static_cast<size_t>(n), -7.0f));
  NMB_LAUNCH(exitKernel, 1, 64, 0, nullptr)(TileHit{2, -1, 5, 0}, dc, n, dout);
  std::vector<float> out(static_cast<size_t>(n));
  cudaMemcpy(out.data(), dout, out.size() * 4, cudaMemcpyDeviceToHost);
  cudaFree(dc);
  cudaFree(dout);
  for (int i = 0; i < n; ++i) EXPECT_NEAR(out[size_t(i)], want[i], 1e-3f * want[i]) << "case " << i;
}

TEST(VolumeSampling, OpacityRemapTakesTheRangeThenTheRampLuminance) {
  NMB_RampGpu r{};
  r.count = 2;
  r.position[1] = 1.0f;
  r.red[0] = r.green[0] = r.blue[0] = 1.0f;  // white to a dim blue-green
  r.red[1] = 0.1f, r.green[1] = 0.3f, r.blue[1] = 0.9f;
  r.blend[0] = r.blend[1] = kRampBlendLinear;
  auto luminance = [&](float t) {
    const float c[3] = {1.0f + (0.1f - 1.0f) * t, 1.0f + (0.3f - 1.0f) * t, 1.0f + (0.9f - 1.0f) * t};
    return 0.299f * c[0] + 0.587f * c[1] + 0.114f * c[2];
  };
  struct Case {
    float d, low, high;
    bool rampOn;
    float want;
  };
  const Case cases[] = {
      {0.35f, 0.2f, 0.8f, false, 0.25f},
      {0.35f, 0.2f, 0.8f, true, luminance(0.25f)},
      {0.1f, 0.2f, 0.8f, true, luminance(0.0f)},
      {1.4f, 0.2f, 0.8f, false, 1.0f},
      {0.35f, 0.8f, 0.2f, true, 0.35f},  // reversed range: untouched, ramp too
      {0.35f, 0.5f, 0.5f, false, 0.35f},
  };
  for (const Case& c : cases) {
    float* dd = toDevice(std::vector<float>{c.d});
    float* dout = toDevice(std::vector<float>{-1.0f});
    NMB_LAUNCH(remapKernel, 1, 1, 0, nullptr)(dd, 1, c.low, c.high, c.rampOn ? 1 : 0, r, dout);
    float out = 0.0f;
    cudaMemcpy(&out, dout, sizeof(out), cudaMemcpyDeviceToHost);
    EXPECT_NEAR(out, c.want, 1e-5f) << c.d << " in " << c.low << ".." << c.high << " ramp " << c.rampOn;
    cudaFree(dd);
    cudaFree(dout);
  }
}

}  // namespace
