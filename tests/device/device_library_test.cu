// Device library functions whose CPU stand-ins could silently take another
// meaning: the integer halving adds (not the half-precision add an implicit
// conversion would reach), clock() as the block's cycle counter (not the C
// library's process time), a launch from device code (refused: the layer has
// no device runtime) and the attributes the layer reports for a kernel.
#include "nmb_cuda.h"

#include "device_buffers.h"
#include "nmb/testing.h"

#include <gtest/gtest.h>

#include <climits>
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

}  // namespace
