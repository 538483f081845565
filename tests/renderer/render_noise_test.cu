// Render detail noises: golden values of the gradient noise N and of each
// breakup pattern (worked out from their definitions outside this code), the
// same values from a kernel as on the host, the threshold curve, the plain
// pattern without octaves, and the curl noise (no octaves, divergence-free
// to discretisation error).
#include "nmb_cuda.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "renderer/render_noise.h"

namespace {

struct NoiseCase {
  float x, y, z, w;
  float expected;
};
const NoiseCase kNoise[] = {
    {0.5f, 0.0f, 0.0f, 0.0f, 0.0f},
    {1.25f, -2.5f, 3.75f, 0.5f, -0.3526971f},
    {-7.3f, 4.1f, 0.9f, 2.2f, 0.1870084f},
    {12.6f, -0.4f, 5.55f, -1.7f, 0.0727962f},
};

struct PatternCase {
  int32_t pattern;
  float x, y, z;
  float expected;  // morph phase 0.37, 3 octaves
};
const PatternCase kPatterns[] = {
    {0, 1.3f, 2.7f, -0.6f, 0.3413189f},   {1, 1.3f, 2.7f, -0.6f, 0.6440412f},   {2, 1.3f, 2.7f, -0.6f, 0.5203989f},
    {3, 1.3f, 2.7f, -0.6f, 0.6714360f},   {4, 1.3f, 2.7f, -0.6f, 0.1429983f},   {5, 1.3f, 2.7f, -0.6f, 0.9180968f},
    {0, -4.2f, 0.35f, 7.9f, 0.7110475f},  {1, -4.2f, 0.35f, 7.9f, 0.5180770f},  {2, -4.2f, 0.35f, 7.9f, 0.6155806f},
    {3, -4.2f, 0.35f, 7.9f, 0.1655024f},  {4, -4.2f, 0.35f, 7.9f, 0.0f},        {5, -4.2f, 0.35f, 7.9f, 0.0390439f},
};
constexpr float kPhase = 0.37f;
constexpr int32_t kOctaves = 3;

__global__ void noiseKernel(const NoiseCase* noise, int32_t nNoise, const PatternCase* patterns, int32_t nPatterns,
                            float* out) {
  const int32_t i = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i < nNoise) {
    out[i] = nmb_noise::gradientNoise4D(noise[i].x, noise[i].y, noise[i].z, noise[i].w);
  } else if (i < nNoise + nPatterns) {
    const PatternCase& c = patterns[i - nNoise];
    out[i] = breakupPatternValue(c.pattern, c.x, c.y, c.z, kPhase, kOctaves);
  }
}

template <class T>
T* toDevice(const T* host, size_t n) {
  T* p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, n * sizeof(T)), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(p, host, n * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
  return p;
}

TEST(RenderNoise, GoldenValuesOnHostAndInAKernel) {
  constexpr int32_t nN = sizeof(kNoise) / sizeof(kNoise[0]);
  constexpr int32_t nP = sizeof(kPatterns) / sizeof(kPatterns[0]);
  for (const NoiseCase& c : kNoise)
    EXPECT_NEAR(nmb_noise::gradientNoise4D(c.x, c.y, c.z, c.w), c.expected, 2e-5f) << c.x << " " << c.y;
  for (const PatternCase& c : kPatterns)
    EXPECT_NEAR(breakupPatternValue(c.pattern, c.x, c.y, c.z, kPhase, kOctaves), c.expected, 2e-5f)
        << "pattern " << c.pattern << " at " << c.x;

  NoiseCase* dN = toDevice(kNoise, nN);
  PatternCase* dP = toDevice(kPatterns, nP);
  float* dOut = nullptr;
  ASSERT_EQ(cudaMalloc(&dOut, (nN + nP) * sizeof(float)), cudaSuccess);
  NMB_LAUNCH(noiseKernel, 1, 32, 0, 0)(dN, nN, dP, nP, dOut);
  std::vector<float> out(nN + nP);
  ASSERT_EQ(cudaMemcpy(out.data(), dOut, out.size() * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
  for (int32_t i = 0; i < nN; ++i) EXPECT_NEAR(out[i], kNoise[i].expected, 2e-5f) << "noise " << i;
  for (int32_t i = 0; i < nP; ++i) EXPECT_NEAR(out[nN + i], kPatterns[i].expected, 2e-5f) << "pattern case " << i;
  cudaFree(dN);
  cudaFree(dP);
  cudaFree(dOut);
}

TEST(RenderNoise, CellJitterUnitIsTheFloatOfItsBits) {
  uint32_t bits = 0;
  std::memcpy(&bits, &kRenderCellUnit, 4);
  EXPECT_EQ(bits, 0x33800001u);
  // Squared distances of the cell noise at a worked point.
  const RenderCellDistances c = renderCellNoise(1.3f, 2.7f, -0.6f, kPhase);
  EXPECT_NEAR(c.f1, 0.15623704f, 1e-5f);
  EXPECT_NEAR(c.f2, 0.62808178f, 1e-5f);
}

TEST(RenderNoise, ThresholdAndPlainPatternWithoutOctaves) {
  EXPECT_EQ(breakupThreshold(0.32f), 0.0f);
  EXPECT_EQ(breakupThreshold(0.1f), 0.0f);
  EXPECT_EQ(breakupThreshold(0.68f), 1.0f);
  EXPECT_EQ(breakupThreshold(0.9f), 1.0f);
  EXPECT_NEAR(breakupThreshold(0.5f), 0.5f, 1e-6f);
  for (float x : {-3.7f, 0.0f, 11.25f})
    for (int32_t pattern : {0, 6, -1}) EXPECT_EQ(breakupPatternValue(pattern, x, 2.0f * x, 0.5f, 1.3f, 0), 0.5f);
  EXPECT_EQ(detailInverseSize(0.0f), 1.0f);
  EXPECT_EQ(detailInverseSize(0.001f), 1.0f);
  EXPECT_EQ(detailInverseSize(4.0f), 0.25f);
}

TEST(RenderNoise, CurlNoiseGoldenValueNoOctavesAndDivergenceFree) {
  // Worked value: two octaves at size 8, phase 0.4.
  const DetailVector golden = renderCurlNoise(13.0f, -7.5f, 22.25f, 0.125f, 2, 0.4f);
  EXPECT_NEAR(golden.x, -0.726989f, 2e-4f);
  EXPECT_NEAR(golden.y, 0.895069f, 2e-4f);
  EXPECT_NEAR(golden.z, 0.877097f, 2e-4f);
  const DetailVector none = renderCurlNoise(3.0f, 4.0f, 5.0f, 0.25f, 0, 0.7f);
  EXPECT_EQ(none.x, 0.0f);
  EXPECT_EQ(none.y, 0.0f);
  EXPECT_EQ(none.z, 0.0f);
  // Divergence by central differences of step h, against the size of the
  // field's own derivatives at the same points.
  const float inv = 0.125f, h = 0.05f;
  double divSum = 0.0, derivSum = 0.0;
  int32_t n = 0;
  for (int32_t i = 0; i < 40; ++i) {
    const float x = 3.1f + 1.7f * i, y = -2.3f + 0.9f * i, z = 5.5f - 1.3f * i;
    for (int32_t octaves : {1, 3}) {
      const DetailVector xp = renderCurlNoise(x + h, y, z, inv, octaves, 0.4f);
      const DetailVector xm = renderCurlNoise(x - h, y, z, inv, octaves, 0.4f);
      const DetailVector yp = renderCurlNoise(x, y + h, z, inv, octaves, 0.4f);
      const DetailVector ym = renderCurlNoise(x, y - h, z, inv, octaves, 0.4f);
      const DetailVector zp = renderCurlNoise(x, y, z + h, inv, octaves, 0.4f);
      const DetailVector zm = renderCurlNoise(x, y, z - h, inv, octaves, 0.4f);
      const double dxx = (xp.x - xm.x) / (2.0 * h), dyy = (yp.y - ym.y) / (2.0 * h), dzz = (zp.z - zm.z) / (2.0 * h);
      divSum += std::fabs(dxx + dyy + dzz);
      derivSum += std::fabs(dxx) + std::fabs(dyy) + std::fabs(dzz);
      const DetailVector v = renderCurlNoise(x, y, z, inv, octaves, 0.4f);
      ASSERT_TRUE(std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z));
      ++n;
    }
  }
  ASSERT_GT(derivSum / n, 1e-3);
  EXPECT_LT(divSum, 0.02 * derivSum) << "mean |div| " << divSum / n << " mean |d| " << derivSum / n;
}

}  // namespace
