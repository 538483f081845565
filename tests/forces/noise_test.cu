// The force noises against values worked out from their definitions (an
// independent double-precision evaluation: the lattice hashes with explicit
// 32-bit wrapping, the gradient noise's slope by numerical differentiation of
// its value), their invariants (a curl field has no divergence, a lattice
// point of noise3 is 0), the same values from a kernel, and the control ramp.
#include "nmb_cuda.h"

#include "solver/control_field.h"
#include "core/curl_noise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using force_noise::Vec3;

void expectVec(const Vec3& v, double x, double y, double z, double tolerance) {
  EXPECT_NEAR(v.x, x, tolerance);
  EXPECT_NEAR(v.y, y, tolerance);
  EXPECT_NEAR(v.z, z, tolerance);
}

TEST(ForceNoise, LatticeHashesWrapAndShiftArithmetically) {
  EXPECT_EQ(force_noise::latticeHash3(0, 0, 0), 0);
  EXPECT_EQ(force_noise::latticeHash3(1, 2, 3), 1747084679);
  // Negative coordinates wrap; the arithmetic shifts keep the sign bits.
  EXPECT_EQ(force_noise::latticeHash3(-5, 7, -11), 634544479);
  EXPECT_EQ(force_noise::latticeHash4(1, 2, 3, 4), 931520393);
  EXPECT_EQ(force_noise::latticeHash4(-3, 0, 9, -1), 589872377);
}

TEST(ForceNoise, GradientTableHasOneZeroAndThreeSigns) {
  struct Case {
    int32_t k;
    float g[4];
  };
  const Case cases[] = {
      {0, {1, 1, 1, 0}},   {7, {-1, -1, -1, 0}}, {9, {-1, 1, 0, 1}},
      {14, {1, -1, 0, -1}}, {19, {-1, 0, -1, 1}}, {28, {0, 1, 1, -1}},
      {31, {0, -1, -1, -1}},
  };
  for (const Case& c : cases) {
    float g[4];
    force_noise::gradient4(c.k, g[0], g[1], g[2], g[3]);
    for (int a = 0; a < 4; ++a) EXPECT_EQ(g[a], c.g[a]) << "k " << c.k << " component " << a;
  }
}

TEST(ForceNoise, Noise3Values) {
  EXPECT_NEAR(force_noise::noise3(0.3f, 0.7f, 0.2f), 0.0802927465, 2e-6);
  EXPECT_NEAR(force_noise::noise3(-4.25f, 10.5f, 3.125f), 0.2431134507, 2e-6);
  // Every corner value vanishes at its own corner.
  for (int32_t i = -3; i < 4; ++i) EXPECT_EQ(force_noise::noise3(float(i), float(2 * i), float(-i)), 0.0f);
}

TEST(ForceNoise, GradientNoiseSlopeMatchesNumericalSlope) {
  const Vec3 a = force_noise::gradientNoise4Slope(0.3f, 1.7f, -2.2f, force_noise::phaseCell(0.4f));
  expectVec(a, 0.4927444540, 1.6246691645, -0.5346156646, 2e-4);
  const Vec3 b = force_noise::gradientNoise4Slope(5.1f, -0.6f, 12.9f, force_noise::phaseCell(3.75f));
  expectVec(b, 0.0639554152, 0.5266478836, -0.8020038882, 2e-4);
}

// The noise's own value rises along the slope: its central differences on
// each axis match the analytic slope, at points with every coordinate and the
// phase different.
TEST(ForceNoise, GradientNoiseValueFollowsItsSlope) {
  struct Point {
    float x, y, z, phase;
  };
  const Point points[] = {{0.3f, 1.7f, -2.2f, 0.4f}, {5.1f, -0.6f, 12.9f, 3.75f}, {-7.45f, 3.3f, 0.85f, 1.2f}};
  const float h = 1e-3f;
  for (const Point& p : points) {
    const force_noise::PhaseCell w = force_noise::phaseCell(p.phase);
    auto value = [&](float dx, float dy, float dz) { return force_noise::gradientNoise4(p.x + dx, p.y + dy, p.z + dz, w); };
    const Vec3 slope = force_noise::gradientNoise4Slope(p.x, p.y, p.z, w);
    expectVec(Vec3{(value(h, 0, 0) - value(-h, 0, 0)) / (2 * h), (value(0, h, 0) - value(0, -h, 0)) / (2 * h),
                   (value(0, 0, h) - value(0, 0, -h)) / (2 * h)},
              slope.x, slope.y, slope.z, 2e-3);
  }
}

TEST(ForceNoise, CurlNoiseValues) {
  expectVec(force_noise::curlNoise(Vec3{0.37f, 1.21f, -0.84f}, 2.6f, 3, 0.5f), -1.8230850927, -0.6623506547,
            0.4220658079, 2e-3);
  expectVec(force_noise::curlNoise(Vec3{10.2f, -3.3f, 7.7f}, 0.25f, 1, 0.0f), -2.3702607834, 0.8992650900,
            -0.0487368523, 2e-3);
  expectVec(force_noise::curlNoise(Vec3{1.0f, 2.0f, 3.0f}, 0.5f, 0, 0.5f), 0.0, 0.0, 0.0, 0.0);
}

TEST(ForceNoise, SmoothCurlValues) {
  expectVec(force_noise::smoothCurl(Vec3{31.9f, 12.4f, 48.3f}, 2), 0.3033447597, -0.8810302819, -0.4312405400, 2e-3);
  expectVec(force_noise::smoothCurl(Vec3{-3.6f, 5.2f, 0.8f}, 3), 1.9129038227, -0.3433490931, 0.3767891253, 2e-3);
}

TEST(ForceNoise, BlockNoiseValues) {
  expectVec(force_noise::blockCellVector(3, -2, 5, 1, 7, 12345), -0.3469347347, -0.0310184386, 0.5283501360, 1e-6);
  expectVec(force_noise::blockNoise(Vec3{20.0f, -7.0f, 33.0f}, 8.0f, 2.0f, 0.5f, 3, 2, 99), -0.1506114857,
            -0.5754141455, -0.1461869441, 1e-6);
  // Constant inside a block: every voxel of the cell draws the same vector.
  // (cells floor((p + 0.5) / 16): voxels 0..15 of an axis share cell 0, 16 starts cell 1)
  const Vec3 a = force_noise::blockNoise(Vec3{3.0f, 0.0f, 14.0f}, 16.0f, 2.0f, 0.5f, 1, 0, 1);
  const Vec3 b = force_noise::blockNoise(Vec3{14.0f, 9.0f, 1.0f}, 16.0f, 2.0f, 0.5f, 1, 0, 1);
  const Vec3 c = force_noise::blockNoise(Vec3{16.0f, 9.0f, 1.0f}, 16.0f, 2.0f, 0.5f, 1, 0, 1);
  expectVec(a, b.x, b.y, b.z, 0.0);
  EXPECT_NE(c.x, b.x);
}

// Central differences of a field of step h.
template <class Field>
double divergenceAt(const Field& f, Vec3 p, float h) {
  const Vec3 xp = f(Vec3{p.x + h, p.y, p.z}), xm = f(Vec3{p.x - h, p.y, p.z});
  const Vec3 yp = f(Vec3{p.x, p.y + h, p.z}), ym = f(Vec3{p.x, p.y - h, p.z});
  const Vec3 zp = f(Vec3{p.x, p.y, p.z + h}), zm = f(Vec3{p.x, p.y, p.z - h});
  return ((double(xp.x) - xm.x) + (double(yp.y) - ym.y) + (double(zp.z) - zm.z)) / (2.0 * h);
}
template <class Field>
double meanSlopeAt(const Field& f, Vec3 p, float h) {
  const Vec3 xp = f(Vec3{p.x + h, p.y, p.z}), xm = f(Vec3{p.x - h, p.y, p.z});
  return (std::fabs(double(xp.y) - xm.y) + std::fabs(double(xp.z) - xm.z)) / (4.0 * h);
}
struct DivergenceSurvey {
  double worst = 0.0, mean = 0.0, slope = 0.0;
};
template <class Field>
DivergenceSurvey survey(const Field& f, float h) {
  DivergenceSurvey s;
  for (int32_t i = 0; i < 64; ++i) {
    const Vec3 p{0.37f * i - 5.0f, 0.21f * i + 1.1f, 3.3f - 0.13f * i};
    const double d = std::fabs(divergenceAt(f, p, h));
    s.worst = std::fmax(s.worst, d);
    s.mean += d / 64.0;
    s.slope += meanSlopeAt(f, p, h) / 64.0;
  }
  return s;
}

// The analytic curl has no divergence: what central differences measure is
// their own error, falling with the square of the step. smoothCurl is the
// central-difference curl of step 0.1, whose divergence measured with the
// same step cancels exactly (differences commute), up to float rounding.
TEST(ForceNoise, CurlNoiseIsDivergenceFree) {
  auto turbulence = [](Vec3 q) { return force_noise::curlNoise(q, 1.3f, 4, 0.33f); };
  const DivergenceSurvey coarse = survey(turbulence, 0.01f);
  const DivergenceSurvey fine = survey(turbulence, 0.003f);
  EXPECT_GT(fine.slope, 2.0);
  EXPECT_LT(fine.worst, 0.02 * fine.slope);
  EXPECT_GT(coarse.mean, 5.0 * fine.mean);  // second order: 9 for a step three times larger

  auto smooth = [](Vec3 q) { return force_noise::smoothCurl(q, 3); };
  const DivergenceSurvey s = survey(smooth, force_noise::kCurlStep);
  EXPECT_GT(s.slope, 0.5);
  EXPECT_LT(s.worst, 1e-4 * s.slope);
}

__global__ void noiseKernel(const float* in, float* out, int32_t n) {
  const int32_t i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  const Vec3 p{in[3 * i], in[3 * i + 1], in[3 * i + 2]};
  const Vec3 c = force_noise::curlNoise(p, 0.7f, 3, 0.4f);
  const Vec3 s = force_noise::smoothCurl(p, 2);
  const Vec3 b = force_noise::blockNoise(p, 4.0f, 2.0f, 0.5f, 2, 3, 17);
  float* o = out + 9 * i;
  o[0] = c.x; o[1] = c.y; o[2] = c.z;
  o[3] = s.x; o[4] = s.y; o[5] = s.z;
  o[6] = b.x; o[7] = b.y; o[8] = b.z;
}

TEST(ForceNoise, KernelComputesTheHostValues) {
  const int32_t n = 200;
  std::vector<float> in(3 * n), out(9 * n);
  for (int32_t i = 0; i < n; ++i) {
    in[3 * i] = 0.731f * i - 70.0f;
    in[3 * i + 1] = 0.377f * i + 1.5f;
    in[3 * i + 2] = -0.219f * i;
  }
  float *dIn = nullptr, *dOut = nullptr;
  ASSERT_EQ(cudaMalloc(&dIn, in.size() * 4), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&dOut, out.size() * 4), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(dIn, in.data(), in.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
  NMB_LAUNCH(noiseKernel, (n + 63) / 64, 64, 0, 0)(dIn, dOut, n);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(out.data(), dOut, out.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  cudaFree(dIn);
  cudaFree(dOut);
  for (int32_t i = 0; i < n; ++i) {
    const Vec3 p{in[3 * i], in[3 * i + 1], in[3 * i + 2]};
    const Vec3 c = force_noise::curlNoise(p, 0.7f, 3, 0.4f);
    const Vec3 s = force_noise::smoothCurl(p, 2);
    const Vec3 b = force_noise::blockNoise(p, 4.0f, 2.0f, 0.5f, 2, 3, 17);
    const float expected[9] = {c.x, c.y, c.z, s.x, s.y, s.z, b.x, b.y, b.z};
    for (int32_t k = 0; k < 9; ++k) {
      ASSERT_TRUE(std::isfinite(out[9 * i + k]));
      EXPECT_NEAR(out[9 * i + k], expected[k], 1e-5f * (1.0f + std::fabs(expected[k]))) << i << " " << k;
    }
  }
}

TEST(ForceRamp, ControlFactorRangeStepAndGraph) {
  NmbCtrlSpec spec{};
  spec.source = 1;
  spec.rangeMin = 2.0f;
  spec.rangeMax = 6.0f;
  struct Case {
    float lo, hi, value;
    int32_t graph;
    float expected;
  };
  // With the graph on, sample i holds (i / 31)^2.
  const Case cases[] = {
      {2, 6, 1, 0, 0.0f},
      {2, 6, 3, 0, 0.25f},
      {2, 6, 9, 0, 1.0f},
      {6, 2, 5, 0, 0.25f},                                // a reversed range ramps downward
      {4, 4, 3.9f, 0, 0.0f},                              // equal ends: a step at the minimum
      {4, 4, 4, 0, 1.0f},
      {0, 31, 10.5f, 1, (100.0f + 121.0f) / 2 / 961.0f},  // halfway between samples 10 and 11
      {0, 31, 31, 1, 1.0f},
      {0, 31, -5, 1, 0.0f},
  };
  for (int32_t i = 0; i < 32; ++i) spec.graph[i] = float(i * i) / (31.0f * 31.0f);
  for (const Case& c : cases) {
    spec.rangeMin = c.lo;
    spec.rangeMax = c.hi;
    spec.useGraph = c.graph;
    EXPECT_NEAR(force_ramp::controlFactor(spec, c.value), c.expected, 1e-6f) << c.lo << " " << c.hi << " " << c.value;
  }
  // A graph that dips below zero never gives a negative factor.
  spec.rangeMin = 0.0f;
  spec.rangeMax = 1.0f;
  spec.useGraph = 1;
  for (float& g : spec.graph) g = -0.5f;
  EXPECT_EQ(force_ramp::controlFactor(spec, 0.5f), 0.0f);
}

}  // namespace
