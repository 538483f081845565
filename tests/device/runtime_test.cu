// Runtime calls of the CPU device layer: memory, copies, symbols, streams,
// events, device queries and their error codes.
#include "nmb_cuda.h"
#include "nmb/testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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

// With several devices, the current one is the one last set, a refused
// choice keeps it, and each device's properties name it.
TEST_F(Runtime, SetDeviceChoosesTheCurrentDevice) {
  nmb::testing::setDeviceCount(3);
  for (int device : {2, 1}) {
    ASSERT_EQ(cudaSetDevice(device), cudaSuccess);
    int current = -7;
    ASSERT_EQ(cudaGetDevice(&current), cudaSuccess);
    EXPECT_EQ(current, device);
    cudaDeviceProp p;
    ASSERT_EQ(cudaGetDeviceProperties(&p, device), cudaSuccess);
    EXPECT_EQ(p.pciDeviceID, device);
  }
  EXPECT_EQ(cudaSetDevice(3), cudaErrorInvalidDevice);
  int current = -7;
  cudaGetDevice(&current);
  EXPECT_EQ(current, 1);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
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
  // Memory used outside the layer is taken off what is free.
  nmb::testing::setExternalUsage(300u << 20);
  size_t freeExternal = 0;
  cudaMemGetInfo(&freeExternal, &total);
  EXPECT_EQ(freeExternal, free1 - (size_t(300) << 20));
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
  // 10 rows of 40 bytes out of a 64-byte pitch into a 48-byte pitch: the
  // bytes between the rows are left alone.
  std::vector<unsigned char> rows(48 * 10, 0xCD);
  ASSERT_EQ(cudaMemcpy2DAsync(rows.data(), 48, d1, 64, 40, 10, cudaMemcpyDeviceToHost, nullptr), cudaSuccess);
  cudaDeviceSynchronize();
  for (int r = 0; r < 10; ++r)
    for (int c = 0; c < 48; ++c) ASSERT_EQ(rows[r * 48 + c], c < 40 ? src[r * 64 + c] : 0xCD) << r << "," << c;
  EXPECT_EQ(cudaMemcpy2D(rows.data(), 20, d1, 64, 40, 10, cudaMemcpyDeviceToHost), cudaErrorInvalidPitchValue);
  EXPECT_EQ(cudaMemcpy(dst.data(), d1, 4, static_cast<cudaMemcpyKind>(42)), cudaErrorInvalidMemcpyDirection);
  ASSERT_EQ(cudaMemset(d1, 0xAB, 100), cudaSuccess);
  cudaMemcpy(dst.data(), d1, 101, cudaMemcpyDeviceToHost);
  EXPECT_EQ(dst[99], 0xAB);
  EXPECT_EQ(dst[100], src[100]);
  cudaFree(d1);
  cudaFree(d2);
}

// A box of 7 bytes x 2 rows x 3 slices between two pitched pointers, at a
// different position on each side (x in bytes): from a host buffer of
// 24-byte rows, 5 rows a slice, into device memory of 32-byte rows, 4 rows a
// slice. Everything else in the destination stays as it was. The stream form
// takes the pageable bytes at the call.
TEST_F(Runtime, ThreeDimensionalCopiesBetweenPitchedPointers) {
  const size_t srcPitch = 24, srcRows = 5, dstPitch = 32, dstRows = 4;
  const cudaPos srcAt = make_cudaPos(6, 3, 2), dstAt = make_cudaPos(4, 2, 1);
  const cudaExtent box = make_cudaExtent(7, 2, 3);
  std::vector<unsigned char> src(srcPitch * srcRows * 5);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<unsigned char>(i % 251);
  const size_t dstBytes = dstPitch * dstRows * 4;
  std::vector<unsigned char> want(dstBytes, 0xEE);
  for (size_t z = 0; z < box.depth; ++z)
    for (size_t y = 0; y < box.height; ++y)
      for (size_t x = 0; x < box.width; ++x)
        want[((dstAt.z + z) * dstRows + dstAt.y + y) * dstPitch + dstAt.x + x] =
            src[((srcAt.z + z) * srcRows + srcAt.y + y) * srcPitch + srcAt.x + x];
  for (const bool onStream : {false, true}) {
    nmb::testing::setDeferredStreams(onStream);
    std::vector<unsigned char> host = src;
    unsigned char* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, dstBytes), cudaSuccess);
    ASSERT_EQ(cudaMemset(d, 0xEE, dstBytes), cudaSuccess);
    cudaMemcpy3DParms p{};
    p.srcPtr = make_cudaPitchedPtr(host.data(), srcPitch, 20, srcRows);
    p.srcPos = srcAt;
    p.dstPtr = make_cudaPitchedPtr(d, dstPitch, 30, dstRows);
    p.dstPos = dstAt;
    p.extent = box;
    p.kind = cudaMemcpyHostToDevice;
    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    ASSERT_EQ(onStream ? cudaMemcpy3DAsync(&p, s) : cudaMemcpy3D(&p), cudaSuccess);
    std::fill(host.begin(), host.end(), 0);
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    std::vector<unsigned char> got(dstBytes);
    ASSERT_EQ(cudaMemcpy(got.data(), d, dstBytes, cudaMemcpyDeviceToHost), cudaSuccess);
    for (size_t i = 0; i < dstBytes; ++i) ASSERT_EQ(got[i], want[i]) << "byte " << i << (onStream ? " (stream)" : "");
    cudaStreamDestroy(s);
    cudaFree(d);
  }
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

__global__ void spinKernel(long long nanoseconds) {
  if (threadIdx.x != 0) return;
  const long long until = clock64() + nanoseconds;
  while (clock64() < until) {
  }
}

// The time between two events covers the work between them and lies within
// the host's own time around it.
TEST_F(Runtime, ElapsedTimeCoversTheWorkBetweenTheEvents) {
  for (const bool deferred : {false, true}) {
    nmb::testing::setDeferredStreams(deferred);
    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    cudaEvent_t start = nullptr, stop = nullptr;
    cudaEventCreate(&start);
    cudaEventCreate(&stop);
    const auto hostStart = std::chrono::steady_clock::now();
    cudaEventRecord(start, s);
    NMB_LAUNCH(spinKernel, 1, 32, 0, s)(3000000);  // 3 ms
    cudaEventRecord(stop, s);
    ASSERT_EQ(cudaEventSynchronize(stop), cudaSuccess);
    const float hostMs = std::chrono::duration<float, std::milli>(std::chrono::steady_clock::now() - hostStart).count();
    float ms = -1.0f;
    ASSERT_EQ(cudaEventElapsedTime(&ms, start, stop), cudaSuccess);
    EXPECT_GE(ms, 3.0f) << deferred;
    EXPECT_LE(ms, hostMs) << deferred;
    cudaEventDestroy(start);
    cudaEventDestroy(stop);
    cudaStreamDestroy(s);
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
