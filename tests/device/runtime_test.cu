// Runtime calls of the CPU device layer: memory, copies, symbols, streams,
// events, device queries and their error codes.
#include "nmb_cuda.h"
#include "nmb/testing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

__device__ int g_deviceTable[8];
__constant__ float g_constantTable[4];

namespace {

class Runtime : public ::testing::Test {
 protected:
  void TearDown() override {
    nmb::testing::resetHooks();
    cudaGetLastError();
  }
};

TEST_F(Runtime, DeviceReportsATuringClassGpuAndACuda132Driver) {
  int count = 0;
  ASSERT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
  EXPECT_GE(count, 1);
  cudaDeviceProp p;
  ASSERT_EQ(cudaGetDeviceProperties(&p, 0), cudaSuccess);
  EXPECT_GE(p.major * 10 + p.minor, 75);
  EXPECT_EQ(p.warpSize, 32);
  int driver = 0, runtime = 0;
  cudaDriverGetVersion(&driver);
  cudaRuntimeGetVersion(&runtime);
  EXPECT_GE(driver, 13020);
  EXPECT_GE(runtime, 13020);
  EXPECT_EQ(cudaGetDeviceProperties(&p, 5), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaSetDevice(-1), cudaErrorInvalidDevice);
}

TEST_F(Runtime, NoDeviceMakesEveryCallReportNoDevice) {
  nmb::testing::setDeviceCount(0);
  int count = 7;
  EXPECT_EQ(cudaGetDeviceCount(&count), cudaErrorNoDevice);
  EXPECT_EQ(count, 0);
  void* p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, 16), cudaErrorNoDevice);
  EXPECT_EQ(cudaSetDevice(0), cudaErrorNoDevice);
  cudaStream_t s;
  EXPECT_EQ(cudaStreamCreate(&s), cudaErrorNoDevice);
}

TEST_F(Runtime, MemoryAccountingFollowsAllocationsAndHooks) {
  nmb::testing::setDeviceMemory(size_t(1) << 30);
  size_t free0 = 0, total = 0;
  ASSERT_EQ(cudaMemGetInfo(&free0, &total), cudaSuccess);
  EXPECT_EQ(total, size_t(1) << 30);
  void* a = nullptr;
  ASSERT_EQ(cudaMalloc(&a, 100 << 20), cudaSuccess);
  size_t free1 = 0;
  cudaMemGetInfo(&free1, &total);
  EXPECT_EQ(free0 - free1, size_t(100) << 20);

  void* big = nullptr;
  EXPECT_EQ(cudaMalloc(&big, size_t(2) << 30), cudaErrorMemoryAllocation);
  EXPECT_EQ(big, nullptr);
  EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);

  nmb::testing::setExternalUsage(900u << 20);
  EXPECT_EQ(cudaMalloc(&big, 100 << 20), cudaErrorMemoryAllocation);
  nmb::testing::setExternalUsage(0);

  nmb::testing::failNthAllocation(2);
  void* b = nullptr;
  void* c = nullptr;
  EXPECT_EQ(cudaMalloc(&b, 64), cudaSuccess);
  EXPECT_EQ(cudaMalloc(&c, 64), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaMalloc(&c, 64), cudaSuccess);
  nmb::testing::failAllocationsAbove(1 << 20);
  void* d = nullptr;
  EXPECT_EQ(cudaMalloc(&d, 2 << 20), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaFree(a), cudaSuccess);
  EXPECT_EQ(cudaFree(b), cudaSuccess);
  EXPECT_EQ(cudaFree(c), cudaSuccess);
  size_t free2 = 0;
  cudaMemGetInfo(&free2, &total);
  EXPECT_EQ(free2, free0);
}

TEST_F(Runtime, BadFreesAreRefused) {
  int local = 0;
  EXPECT_EQ(cudaFree(&local), cudaErrorInvalidValue);
  void* p = nullptr;
  ASSERT_EQ(cudaMalloc(&p, 256), cudaSuccess);
  EXPECT_EQ(cudaFree(static_cast<char*>(p) + 8), cudaErrorInvalidValue);
  EXPECT_EQ(cudaFree(p), cudaSuccess);
  EXPECT_EQ(cudaFree(p), cudaErrorInvalidValue) << "double free";
  EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(&local), cudaErrorInvalidValue);
}

TEST_F(Runtime, PointerAttributesTellDeviceHostAndUnregistered) {
  void* d = nullptr;
  void* h = nullptr;
  cudaMalloc(&d, 1024);
  cudaMallocHost(&h, 1024);
  int local = 0;
  cudaPointerAttributes a;
  ASSERT_EQ(cudaPointerGetAttributes(&a, static_cast<char*>(d) + 100), cudaSuccess);
  EXPECT_EQ(a.type, cudaMemoryTypeDevice);
  ASSERT_EQ(cudaPointerGetAttributes(&a, h), cudaSuccess);
  EXPECT_EQ(a.type, cudaMemoryTypeHost);
  ASSERT_EQ(cudaPointerGetAttributes(&a, &local), cudaSuccess);
  EXPECT_EQ(a.type, cudaMemoryTypeUnregistered);
  cudaFree(d);
  cudaFreeHost(h);
}

TEST_F(Runtime, CopiesInEveryDirectionAndPitchedCopies) {
  std::vector<unsigned char> src(64 * 10), dst(64 * 10, 0);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<unsigned char>(i * 7);
  void *d1 = nullptr, *d2 = nullptr;
  cudaMalloc(&d1, src.size());
  cudaMalloc(&d2, src.size());
  ASSERT_EQ(cudaMemcpy(d1, src.data(), src.size(), cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(d2, d1, src.size(), cudaMemcpyDeviceToDevice), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(dst.data(), d2, src.size(), cudaMemcpyDefault), cudaSuccess);
  EXPECT_EQ(src, dst);
  // 10 rows of 40 bytes out of a 64-byte pitch into a tight 40-byte pitch.
  std::vector<unsigned char> tight(40 * 10, 0);
  ASSERT_EQ(cudaMemcpy2DAsync(tight.data(), 40, d1, 64, 40, 10, cudaMemcpyDeviceToHost, nullptr), cudaSuccess);
  cudaDeviceSynchronize();
  for (int r = 0; r < 10; ++r)
    for (int c = 0; c < 40; ++c) ASSERT_EQ(tight[r * 40 + c], src[r * 64 + c]);
  EXPECT_EQ(cudaMemcpy2D(tight.data(), 20, d1, 64, 40, 10, cudaMemcpyDeviceToHost), cudaErrorInvalidPitchValue);
  EXPECT_EQ(cudaMemcpy(dst.data(), d1, 4, static_cast<cudaMemcpyKind>(42)), cudaErrorInvalidMemcpyDirection);
  ASSERT_EQ(cudaMemset(d1, 0xAB, 100), cudaSuccess);
  cudaMemcpy(dst.data(), d1, 101, cudaMemcpyDeviceToHost);
  EXPECT_EQ(dst[99], 0xAB);
  EXPECT_EQ(dst[100], src[100]);
  cudaFree(d1);
  cudaFree(d2);
}

__global__ void readSymbolsKernel(float* out) {
  const int i = threadIdx.x;
  out[i] = static_cast<float>(g_deviceTable[i]) + g_constantTable[i % 4];
}

TEST_F(Runtime, SymbolCopiesWithOffsetsReachKernels) {
  const int table[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const float consts[2] = {0.5f, 0.25f};
  ASSERT_EQ(cudaMemcpyToSymbol(g_deviceTable, table, sizeof(table)), cudaSuccess);
  const float zero[4] = {0, 0, 0, 0};
  ASSERT_EQ(cudaMemcpyToSymbol(g_constantTable, zero, sizeof(zero)), cudaSuccess);
  ASSERT_EQ(cudaMemcpyToSymbolAsync(g_constantTable, consts, sizeof(consts), 2 * sizeof(float),
                                    cudaMemcpyHostToDevice, nullptr),
            cudaSuccess);
  float* out = nullptr;
  cudaMalloc(&out, 8 * sizeof(float));
  NMB_LAUNCH(readSymbolsKernel, 1, 8, 0, nullptr)(out);
  float h[8];
  cudaMemcpy(h, out, sizeof(h), cudaMemcpyDeviceToHost);
  const float expect[8] = {1, 2, 3.5f, 4.25f, 5, 6, 7.5f, 8.25f};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(h[i], expect[i]);
  int back[2] = {0, 0};
  ASSERT_EQ(cudaMemcpyFromSymbol(back, g_deviceTable, sizeof(back), 6 * sizeof(int)), cudaSuccess);
  EXPECT_EQ(back[0], 7);
  EXPECT_EQ(back[1], 8);
  // Past the end of the symbol.
  EXPECT_EQ(cudaMemcpyToSymbol(g_deviceTable, table, sizeof(table), sizeof(int)), cudaErrorInvalidValue);
  EXPECT_EQ(cudaMemcpyFromSymbol(back, g_constantTable, 8, 12), cudaErrorInvalidValue);
  cudaFree(out);
}

__global__ void addOneKernel(int* data, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) data[i] = data[i] * 2 + 1;
}

// With deferred streams, work runs later on the stream's own worker: issue
// order must still hold, copies from pageable memory must have taken their
// bytes at the call, and synchronisation must wait for everything.
TEST_F(Runtime, StreamWorkRunsInIssueOrderWhenDeferred) {
  for (bool deferred : {false, true}) {
    nmb::testing::setDeferredStreams(deferred);
    const int n = 4096;
    cudaStream_t s;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    int* d = nullptr;
    cudaMalloc(&d, n * sizeof(int));
    cudaEvent_t start, stop;
    cudaEventCreate(&start);
    cudaEventCreate(&stop);
    cudaEventRecord(start, s);
    {
      std::vector<int> local(n, 5);
      cudaMemcpyAsync(d, local.data(), n * sizeof(int), cudaMemcpyHostToDevice, s);
      std::fill(local.begin(), local.end(), -100);  // too late to change what was uploaded
    }
    for (int round = 0; round < 3; ++round) NMB_LAUNCH(addOneKernel, n / 256, 256, 0, s)(d, n);
    cudaMemsetAsync(d, 0, sizeof(int), s);
    cudaEventRecord(stop, s);
    std::vector<int> h(n, 0);
    cudaMemcpyAsync(h.data(), d, n * sizeof(int), cudaMemcpyDeviceToHost, s);
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    EXPECT_EQ(cudaStreamQuery(s), cudaSuccess);
    EXPECT_EQ(h[0], 0);
    for (int i = 1; i < n; ++i) ASSERT_EQ(h[i], ((5 * 2 + 1) * 2 + 1) * 2 + 1) << deferred;
    float ms = -1.0f;
    ASSERT_EQ(cudaEventSynchronize(stop), cudaSuccess);
    ASSERT_EQ(cudaEventElapsedTime(&ms, start, stop), cudaSuccess);
    EXPECT_GE(ms, 0.0f);
    cudaEventDestroy(start);
    cudaEventDestroy(stop);
    cudaFree(d);
    EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(s), cudaErrorInvalidResourceHandle);
  }
}

TEST_F(Runtime, EventsNotRecordedCannotBeTimed) {
  cudaEvent_t a, b;
  cudaEventCreate(&a);
  cudaEventCreate(&b);
  float ms = 0;
  EXPECT_EQ(cudaEventElapsedTime(&ms, a, b), cudaErrorInvalidResourceHandle);
  cudaEventDestroy(a);
  cudaEventDestroy(b);
}

TEST_F(Runtime, LastErrorIsKeptUntilRead) {
  void* p = nullptr;
  nmb::testing::failNthAllocation(1);
  EXPECT_EQ(cudaMalloc(&p, 16), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaMalloc(&p, 16), cudaSuccess);
  EXPECT_EQ(cudaPeekAtLastError(), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_STREQ(cudaGetErrorString(cudaErrorMemoryAllocation), "out of memory");
  cudaFree(p);
}

TEST_F(Runtime, LimitsAreStoredAndReported) {
  ASSERT_EQ(cudaDeviceSetLimit(cudaLimitStackSize, 4096), cudaSuccess);
  size_t v = 0;
  ASSERT_EQ(cudaDeviceGetLimit(&v, cudaLimitStackSize), cudaSuccess);
  EXPECT_EQ(v, 4096u);
}

}  // namespace
