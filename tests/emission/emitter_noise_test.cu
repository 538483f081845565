// Emitter noises: the values the breakup pattern must give, its equalisation
// to a near-uniform [0, 1] value for every kind, the building blocks' edge
// cases, and the device evaluation equal to the host's bit for bit.
#include "nmb_cuda.h"

#include "core/emitter_noise.h"

#include "core/device_array.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

using namespace nmb_noise;

TEST(BreakupNoise, CloudsAtAZeroOfTheFractalIsTheMiddleOfItsRow) {
  // On the integer lattice every octave of the gradient noise is 0: raw 0.5,
  // between q8 = 0.499527 and q9 = 0.513332 of the 8-octave row.
  EXPECT_EQ(fractalNoise4D(3.0f, -5.0f, 7.0f, 2.0f, 8), 0.0f);
  const float v = breakupSourceField01(kClouds, 3.0f, -5.0f, 7.0f, 2.0f, 8);
  EXPECT_NEAR(v, 0.5021f, 1e-4f);
  EXPECT_GT(v, 0.5f);
}

TEST(BreakupNoise, OctavesOutsideOneToEightUseTheEndRowsAndUnknownKindsAreClouds) {
  const float x = 1.37f, y = -2.11f, z = 0.53f, t = 0.7f;
  // Zero octaves: raw 0.5 through the 1-octave row.
  EXPECT_EQ(breakupSourceField01(kClouds, x, y, z, t, 0), equaliseBreakup(0, 0.5f));
  EXPECT_NE(equaliseBreakup(0, 0.5f), equaliseBreakup(7, 0.5f));
  // Nine octaves: the nine-octave raw value through the 8-octave row.
  EXPECT_EQ(breakupSourceField01(kClouds, x, y, z, t, 9), equaliseBreakup(7, 0.5f * fractalNoise4D(x, y, z, t, 9) + 0.5f));
  for (int32_t kind : {7, -1, 100})
    EXPECT_EQ(breakupSourceField01(kind, x, y, z, t, 3), breakupSourceField01(kClouds, x, y, z, t, 3)) << kind;
}

TEST(BreakupNoise, EqualisationRowsMapTheirQuantilesToSixteenths) {
  for (int32_t row = 0; row < kEqualiseRows; ++row) {
    EXPECT_EQ(equaliseBreakup(row, -10.0f), 0.0f) << row;
    EXPECT_EQ(equaliseBreakup(row, 10.0f), 1.0f) << row;
  }
  EXPECT_NEAR(equaliseBreakup(7, 0.499527f), 0.5f, 1e-6f);
  EXPECT_NEAR(equaliseBreakup(kStippleRow, 0.336159f), 1.0f / 16.0f, 1e-6f);
  EXPECT_EQ(equaliseBreakup(kGiraffeRow, 0.0f), 0.0f);  // a cell border (F2 = F1) gives 0
}

TEST(BreakupNoise, StippleAtAFeaturePointIsOne) {
  // The feature point of cell (0, 0, 0, 0): its hash is 0.
  constexpr float s = 1.0f / 16777215.0f;
  const float fy = static_cast<float>(7271263u) * s, fz = 1.0f * s, fw = static_cast<float>(5655301u) * s;
  EXPECT_LT(cellNoise4D(0.0f, fy, fz, fw).f1, 1e-6f);
  EXPECT_EQ(breakupSourceField01(kStipple, 0.0f, fy, fz, fw, 4), 1.0f);
}

// Every kind and octave count spreads its values over [0, 1] nearly evenly:
// the mean is near 0.5 and each quarter of the range holds a fair share.
TEST(BreakupNoise, EveryKindIsCloseToUniform) {
  struct Case {
    int32_t kind, octaves;
  };
  const Case cases[] = {{kClouds, 1}, {kClouds, 4}, {kClouds, 8}, {kBillow, 1}, {kBillow, 5}, {kPlume, 2},
                        {kPlume, 8},  {kWisps, 3},  {kWisps, 8},  {kStipple, 1}, {kGiraffe, 1}};
  constexpr int kSamples = 3000;
  for (const Case& c : cases) {
    double sum = 0.0;
    int quarters[4] = {};
    for (int i = 0; i < kSamples; ++i) {
      const float x = 0.731f * static_cast<float>(i % 37) + 0.113f * static_cast<float>(i);
      const float y = 1.917f * static_cast<float>((i / 37) % 41) - 0.071f * static_cast<float>(i);
      const float z = 0.377f * static_cast<float>(i % 13) + 2.9f * std::sin(0.1f * static_cast<float>(i));
      const float v = breakupSourceField01(c.kind, x, y, z, 0.25f, c.octaves);
      ASSERT_GE(v, 0.0f);
      ASSERT_LE(v, 1.0f);
      sum += v;
      ++quarters[std::min(static_cast<int>(v * 4.0f), 3)];
    }
    EXPECT_NEAR(sum / kSamples, 0.5, 0.06) << "kind " << c.kind << " octaves " << c.octaves;
    for (int q = 0; q < 4; ++q)
      EXPECT_GT(quarters[q], kSamples / 8) << "kind " << c.kind << " octaves " << c.octaves << " quarter " << q;
  }
}

TEST(NoiseBlocks, FractalWithoutOctavesIsZero) {
  EXPECT_EQ(fractalNoise4D(0.3f, 0.7f, 1.1f, 0.2f, 0), 0.0f);
  EXPECT_EQ(fractalNoise4D(0.3f, 0.7f, 1.1f, 0.2f, -3), 0.0f);
  EXPECT_EQ(fractalNoise4D(0.3f, 0.7f, 1.1f, 0.2f, 1), gradientNoise4D(0.3f, 0.7f, 1.1f, 0.2f));
}

// F1 is the nearest of the 81 feature points around the floor cell, also on
// negative coordinates, where truncation would pick another cell.
TEST(NoiseBlocks, CellNoiseFindsTheNearestFeatureAroundTheFloorCell) {
  constexpr float s = 1.0f / 16777215.0f;
  const float points[][4] = {{-0.5f, -1.25f, -2.75f, -0.1f}, {3.2f, -0.01f, 0.5f, 7.9f}, {-7.6f, 2.2f, -0.99f, -3.3f}};
  for (const auto& p : points) {
    float best = 1e30f, second = 1e30f;
    const int32_t X = static_cast<int32_t>(std::floor(p[0])), Y = static_cast<int32_t>(std::floor(p[1]));
    const int32_t Z = static_cast<int32_t>(std::floor(p[2])), W = static_cast<int32_t>(std::floor(p[3]));
    for (int32_t l = -1; l <= 1; ++l)
      for (int32_t k = -1; k <= 1; ++k)
        for (int32_t j = -1; j <= 1; ++j)
          for (int32_t i = -1; i <= 1; ++i) {
            const uint32_t h = detail::latticeMix(detail::latticeSum(X + i, Y + j, Z + k, W + l));
            const double f[4] = {X + i + (h & 0xFFFFFFu) * double(s), Y + j + ((1664525u * h + 7271263u) & 0xFFFFFFu) * double(s),
                                 Z + k + ((5918261u * h + 1u) & 0xFFFFFFu) * double(s),
                                 W + l + ((5655301u - 7178315u * h) & 0xFFFFFFu) * double(s)};
            double d = 0.0;
            for (int a = 0; a < 4; ++a) d += (f[a] - p[a]) * (f[a] - p[a]);
            const float df = static_cast<float>(std::sqrt(d));
            if (df < best) {
              second = best;
              best = df;
            } else if (df < second) {
              second = df;
            }
          }
    const CellDistances c = cellNoise4D(p[0], p[1], p[2], p[3]);
    EXPECT_NEAR(c.f1, best, 1e-5f);
    EXPECT_NEAR(c.f2, second, 1e-5f);
    EXPECT_LE(c.f1, c.f2);
  }
}

TEST(NoiseBlocks, ValueNoiseStaysInRangeAndFollowsItsSeed) {
  float lo = 1.0f, hi = 0.0f;
  int differ = 0;
  for (int i = 0; i < 500; ++i) {
    const float x = 0.37f * i, y = -0.21f * i, z = 0.05f * i, w = 1.5f;
    const float v = valueNoise4D(x, y, z, w, 1234u);
    lo = std::min(lo, v);
    hi = std::max(hi, v);
    EXPECT_EQ(v, valueNoise4D(x, y, z, w, 1234u));
    differ += v != valueNoise4D(x, y, z, w, 99u);
  }
  EXPECT_GE(lo, 0.0f);
  EXPECT_LE(hi, 1.0f);
  EXPECT_LT(lo, 0.2f);
  EXPECT_GT(hi, 0.8f);
  EXPECT_GT(differ, 450);
  // At a lattice point the value is the corner's hashed value, stretched about 0.5.
  const float corner = hashUnit(hashMix32(0u ^ 77u));
  EXPECT_FLOAT_EQ(valueNoise4D(0.0f, 0.0f, 0.0f, 0.0f, 77u), std::clamp(2.0f * (corner - 0.5f) + 0.5f, 0.0f, 1.0f));
}

TEST(NoiseBlocks, ContrastWindow) {
  for (float v : {0.0f, 0.3f, 0.99f}) EXPECT_EQ(noiseContrast(v, 0.0f), 1.0f);
  EXPECT_EQ(noiseContrast(0.05f, 1.0f), 1.0f);
  EXPECT_EQ(noiseContrast(0.059f, 1.0f), 1.0f);
  EXPECT_EQ(noiseContrast(0.241f, 1.0f), 0.0f);
  EXPECT_EQ(noiseContrast(0.9f, 1.0f), 0.0f);
  const float mid = noiseContrast(0.15f, 1.0f);
  EXPECT_GT(mid, 0.0f);
  EXPECT_LT(mid, 1.0f);
  // A smaller amount moves the window up.
  EXPECT_EQ(noiseContrast(0.3f, 0.5f), 1.0f);
}

// ---- host == device ----------------------------------------------------------------------
constexpr int kDevicePoints = 512;

__global__ void evaluateNoisesKernel(const float* pts, float* out) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= kDevicePoints) return;
  const float* p = pts + 4 * i;
  float* o = out + 10 * i;
  for (int kind = 0; kind < 6; ++kind) o[kind] = breakupSourceField01(kind, p[0], p[1], p[2], p[3], 1 + (i + kind) % 8);
  o[6] = gradientNoise4D(p[0], p[1], p[2], p[3]);
  const CellDistances c = cellNoise4D(p[0], p[1], p[2], p[3]);
  o[7] = c.f1;
  o[8] = valueNoise4D(p[0], p[1], p[2], p[3], 0x9e3779b9u);
  o[9] = noiseContrast(o[0], 0.6f);
}

TEST(NoiseDevice, KernelValuesEqualTheHostBitForBit) {
  std::vector<float> pts(4 * kDevicePoints);
  for (int i = 0; i < kDevicePoints; ++i) {
    pts[4 * i + 0] = -40.0f + 0.173f * i;
    pts[4 * i + 1] = 25.0f * std::sin(0.37f * i);
    pts[4 * i + 2] = 3.0f * std::cos(0.11f * i) - 1.5f;
    pts[4 * i + 3] = 0.01f * i;
  }
  DeviceArray dPts, dOut;
  ASSERT_TRUE(allocDeviceArray32(&dPts, pts.size()));
  ASSERT_TRUE(allocDeviceArray32(&dOut, 10 * kDevicePoints));
  ASSERT_EQ(cudaMemcpy(dPts.data, pts.data(), pts.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
  NMB_LAUNCH(evaluateNoisesKernel, dim3(kDevicePoints / 128), dim3(128), 0, nullptr)(dPts.as<float>(), dOut.as<float>());
  std::vector<float> device(10 * kDevicePoints);
  ASSERT_EQ(cudaMemcpy(device.data(), dOut.data, device.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  for (int i = 0; i < kDevicePoints; ++i) {
    const float* p = pts.data() + 4 * i;
    float host[10];
    for (int kind = 0; kind < 6; ++kind) host[kind] = breakupSourceField01(kind, p[0], p[1], p[2], p[3], 1 + (i + kind) % 8);
    host[6] = gradientNoise4D(p[0], p[1], p[2], p[3]);
    host[7] = cellNoise4D(p[0], p[1], p[2], p[3]).f1;
    host[8] = valueNoise4D(p[0], p[1], p[2], p[3], 0x9e3779b9u);
    host[9] = noiseContrast(host[0], 0.6f);
    ASSERT_EQ(std::memcmp(host, device.data() + 10 * i, sizeof(host)), 0) << "point " << i;
  }
  freeDeviceArray(&dPts);
  freeDeviceArray(&dOut);
}

}  // namespace
