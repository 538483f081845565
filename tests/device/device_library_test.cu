// Device library functions whose CPU stand-ins could silently take another
// meaning: the integer halving adds (not the half-precision add an implicit
// conversion would reach), clock() as the block's cycle counter (not the C
// library's process time), a launch from device code (refused: the layer has
// no device runtime), the attributes the layer reports for a kernel, and
// fminf / fmaxf (computed inline) against the C library's.
#include "nmb_cuda.h"

#include "device_buffers.h"
#include "nmb/testing.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

using device_test::deviceAlloc;
using device_test::download;

class DeviceLibrary : public ::testing::Test {
 protected:
  void TearDown() override {
    nmb::testing::resetHooks();
    cudaDeviceReset();
  }
};

struct HalvingCase {
  int a, b, hadd, rhadd;
};
constexpr HalvingCase kHalving[] = {
    {7, 9, 8, 8}, {7, 8, 7, 8}, {-7, 8, 0, 1}, {-7, -8, -8, -7}, {INT_MAX, INT_MAX, INT_MAX, INT_MAX},
    {INT_MIN, INT_MIN, INT_MIN, INT_MIN}, {INT_MAX, 1, 1 << 30, 1 << 30},
};
constexpr int kHalvingCount = sizeof(kHalving) / sizeof(kHalving[0]);

__global__ void halvingKernel(const int* a, const int* b, int* out, unsigned* uout) {
  const int i = threadIdx.x;
  out[2 * i] = __hadd(a[i], b[i]);
  out[2 * i + 1] = __rhadd(a[i], b[i]);
  uout[2 * i] = __uhadd(0xffffffffu, static_cast<unsigned>(i));
  uout[2 * i + 1] = __urhadd(0xffffffffu, static_cast<unsigned>(i));
}

TEST_F(DeviceLibrary, IntegerHalvingAddsNeitherOverflowNorConvertToHalf) {
  std::vector<int> ha, hb;
  for (const HalvingCase& c : kHalving) {
    ha.push_back(c.a);
    hb.push_back(c.b);
  }
  int* a = deviceAlloc<int>(kHalvingCount);
  int* b = deviceAlloc<int>(kHalvingCount);
  int* out = deviceAlloc<int>(2 * kHalvingCount);
  unsigned* uout = deviceAlloc<unsigned>(2 * kHalvingCount);
  cudaMemcpy(a, ha.data(), sizeof(int) * kHalvingCount, cudaMemcpyHostToDevice);
  cudaMemcpy(b, hb.data(), sizeof(int) * kHalvingCount, cudaMemcpyHostToDevice);
  NMB_LAUNCH(halvingKernel, 1, kHalvingCount, 0, nullptr)(a, b, out, uout);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const std::vector<int> got = download(out, 2 * kHalvingCount);
  const std::vector<unsigned> ugot = download(uout, 2 * kHalvingCount);
  for (int i = 0; i < kHalvingCount; ++i) {
    EXPECT_EQ(got[2 * i], kHalving[i].hadd) << "__hadd(" << kHalving[i].a << ", " << kHalving[i].b << ")";
    EXPECT_EQ(got[2 * i + 1], kHalving[i].rhadd) << "__rhadd(" << kHalving[i].a << ", " << kHalving[i].b << ")";
    EXPECT_EQ(ugot[2 * i], (0xffffffffull + i) >> 1);
    EXPECT_EQ(ugot[2 * i + 1], (0xffffffffull + i + 1) >> 1);
  }
  cudaFree(a);
  cudaFree(b);
  cudaFree(out);
  cudaFree(uout);
}

// Each block's thread 0 reads clock() at its start and again after spinning
// for at least one millisecond of the device's 64-bit clock.
__global__ void clockKernel(long long* out) {
  if (threadIdx.x != 0) return;
  const clock_t start = clock();
  const long long until = clock64() + 1000000;  // 1 ms
  while (clock64() < until) {
  }
  out[2 * blockIdx.x] = static_cast<long long>(start);
  out[2 * blockIdx.x + 1] = static_cast<long long>(clock() - start);
}

TEST_F(DeviceLibrary, ClockCountsTheBlocksCyclesNotTheProcessTime) {
#if NMB_BACKEND_CPU
  const int blocks = 4;
  long long* out = deviceAlloc<long long>(2 * blocks);
  NMB_LAUNCH(clockKernel, blocks, 32, 0, nullptr)(out);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const std::vector<long long> got = download(out, 2 * blocks);
  for (int b = 0; b < blocks; ++b) {
    // The counter runs at the GPU's rate (about a cycle per nanosecond): a
    // millisecond is close to a million ticks, not the C library's thousand.
    EXPECT_GE(got[2 * b + 1], 500000) << "block " << b;
    // It counts from the block's start, not from the start of the process.
    EXPECT_GE(got[2 * b], 0) << "block " << b;
    EXPECT_LT(got[2 * b], 100000000) << "block " << b;
  }
  cudaFree(out);
#endif
}

__global__ void childKernel(int* out) { out[threadIdx.x] = 7; }

__global__ void parentKernel(int* out, int* status) {
  if (threadIdx.x == 0) {
#if NMB_BACKEND_CPU
    NMB_LAUNCH(childKernel, 1, 32, 0, nullptr)(out);
    status[0] = static_cast<int>(cudaGetLastError());
#endif
  }
}

TEST_F(DeviceLibrary, ALaunchFromDeviceCodeIsRefused) {
#if NMB_BACKEND_CPU
  for (const bool deferred : {false, true}) {
    nmb::testing::setDeferredStreams(deferred);
    int* out = deviceAlloc<int>(32);
    int* status = deviceAlloc<int>(1);
    cudaMemset(out, 0, 32 * sizeof(int));
    NMB_LAUNCH(parentKernel, 2, 32, 0, nullptr)(out, status);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << "the parent itself runs to its end";
    EXPECT_EQ(download(status, 1)[0], static_cast<int>(cudaErrorNotSupported));
    EXPECT_EQ(download(out, 32)[0], 0) << "the child never ran";
    cudaFree(out);
    cudaFree(status);
    cudaDeviceReset();
  }
#endif
}

__global__ void sharedUserKernel(int* out) {
  __shared__ int s[256];
  s[threadIdx.x] = 1;
  __syncthreads();
  out[threadIdx.x] = s[255 - threadIdx.x];
}

TEST_F(DeviceLibrary, FunctionAttributesReportLimitsAndSharedMemory) {
  cudaFuncAttributes attr{};
  ASSERT_EQ(cudaFuncGetAttributes(&attr, sharedUserKernel), cudaSuccess);
  EXPECT_GE(attr.sharedSizeBytes, 256 * sizeof(int));
  EXPECT_EQ(attr.maxThreadsPerBlock, 1024);
  EXPECT_EQ(attr.maxDynamicSharedSizeBytes, 48 * 1024);
  EXPECT_GE(attr.binaryVersion, 75);
  ASSERT_EQ(cudaFuncSetAttribute(sharedUserKernel, cudaFuncAttributeMaxDynamicSharedMemorySize, 64 * 1024),
            cudaSuccess);
  ASSERT_EQ(cudaFuncGetAttributes(&attr, sharedUserKernel), cudaSuccess);
  EXPECT_EQ(attr.maxDynamicSharedSizeBytes, 64 * 1024);
  EXPECT_EQ(cudaFuncGetAttributes(&attr, static_cast<const void*>(nullptr)), cudaErrorInvalidDeviceFunction);
}

__global__ void minMaxKernel(const float* a, const float* b, float* out, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  out[2 * i] = fminf(a[i], b[i]);
  out[2 * i + 1] = fmaxf(a[i], b[i]);
}

// Every pair of ordinary values, signed zeros, denormals, infinities and NaN:
// a NaN gives way to the other value, and each result is bit for bit the C
// library's (called through a pointer, so the compiler cannot fold it).
TEST_F(DeviceLibrary, MinAndMaxAreTheCLibrarysAndSkipNaN) {
  float (*volatile libMin)(float, float) = &::fminf;
  float (*volatile libMax)(float, float) = &::fmaxf;
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const float values[] = {0.0f, -0.0f, 1.0f, -1.0f, 3.5f, 1e-40f, -1e-40f, inf, -inf, nan};
  std::vector<float> a, b;
  for (float x : values)
    for (float y : values) {
      a.push_back(x);
      b.push_back(y);
    }
  const int n = static_cast<int>(a.size());
  float* dA = deviceAlloc<float>(n);
  float* dB = deviceAlloc<float>(n);
  float* dOut = deviceAlloc<float>(2 * n);
  ASSERT_EQ(cudaMemcpy(dA, a.data(), n * sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(dB, b.data(), n * sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
  NMB_LAUNCH(minMaxKernel, (n + 63) / 64, 64, 0, nullptr)(dA, dB, dOut, n);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const std::vector<float> got = download(dOut, 2 * n);
  for (int i = 0; i < n; ++i) {
    const float lo = got[2 * i], hi = got[2 * i + 1];
    if (std::isnan(a[i]) != std::isnan(b[i])) {
      const float other = std::isnan(a[i]) ? b[i] : a[i];
      EXPECT_EQ(std::memcmp(&lo, &other, 4), 0) << "fminf(" << a[i] << ", " << b[i] << ") = " << lo;
      EXPECT_EQ(std::memcmp(&hi, &other, 4), 0) << "fmaxf(" << a[i] << ", " << b[i] << ") = " << hi;
    }
    const float libLo = libMin(a[i], b[i]), libHi = libMax(a[i], b[i]);
    if (std::isnan(libLo)) {
      EXPECT_TRUE(std::isnan(lo));
      EXPECT_TRUE(std::isnan(hi));
      continue;
    }
    EXPECT_EQ(std::memcmp(&lo, &libLo, 4), 0) << "fminf(" << a[i] << ", " << b[i] << "): " << lo << " vs " << libLo;
    EXPECT_EQ(std::memcmp(&hi, &libHi, 4), 0) << "fmaxf(" << a[i] << ", " << b[i] << "): " << hi << " vs " << libHi;
  }
}

}  // namespace
