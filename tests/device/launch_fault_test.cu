// Launches that fail as they do on a GPU: faulting kernels (exceptions, traps,
// device assertions) as sticky errors, injected launch failures, a device too
// old for the build, destroyed streams and too much dynamic shared memory.
#undef NDEBUG  // device assertions are under test
#include "nmb_cuda.h"

#include "device_buffers.h"
#include "nmb/testing.h"

#include <gtest/gtest.h>

#include <cassert>
#include <stdexcept>
#include <vector>

namespace {

using device_test::deviceAlloc;

class LaunchFaults : public ::testing::Test {
 protected:
  void TearDown() override {
    nmb::testing::resetHooks();
    cudaDeviceReset();
  }
  // The context carries `err` until reset: every query and later launch sees it.
  static void expectSticky(cudaError_t err, int* scratch) {
    EXPECT_EQ(cudaDeviceSynchronize(), err);
    EXPECT_EQ(cudaGetLastError(), err);
    EXPECT_EQ(cudaPeekAtLastError(), err);
    EXPECT_EQ(cudaGetLastError(), err) << "sticky";
    EXPECT_EQ(cudaDeviceReset(), cudaSuccess);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "reset clears it";
    (void)scratch;
  }
};

__global__ void writeKernel(int* out) { out[blockIdx.x * blockDim.x + threadIdx.x] = 1; }

#if NMB_BACKEND_CPU
__global__ void throwingKernel(int* out, int bad) {
  if (static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x) == bad) throw std::runtime_error("bad voxel");
  out[blockIdx.x * blockDim.x + threadIdx.x] = 1;
}

__global__ void throwAfterBarrierKernel(int* out) {
  __syncthreads();
  if (threadIdx.x == 5) throw std::runtime_error("after the barrier");
  __syncthreads();
  out[threadIdx.x] = 1;
}
#endif

__global__ void trapKernel(int* out) {
  if (threadIdx.x == 3) __trap();
  out[threadIdx.x] = 1;
}

__global__ void assertingKernel(const int* in, int* out) {
  const int v = in[threadIdx.x];
  assert(v >= 0);
  out[threadIdx.x] = v;
}

TEST_F(LaunchFaults, FaultingKernelsLeaveAStickyError) {
#if NMB_BACKEND_CPU
  int* out = deviceAlloc<int>(256);
  NMB_LAUNCH(throwingKernel, 4, 64, 0, nullptr)(out, 77);
  expectSticky(cudaErrorLaunchFailure, out);
  NMB_LAUNCH(throwAfterBarrierKernel, 1, 64, 0, nullptr)(out);
  expectSticky(cudaErrorLaunchFailure, out);
  NMB_LAUNCH(trapKernel, 1, 64, 0, nullptr)(out);
  expectSticky(cudaErrorLaunchFailure, out);

  std::vector<int> h(64, 1);
  h[40] = -3;
  int* in = deviceAlloc<int>(64);
  cudaMemcpy(in, h.data(), 64 * sizeof(int), cudaMemcpyHostToDevice);
  NMB_LAUNCH(assertingKernel, 1, 64, 0, nullptr)(in, out);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorAssert);
  NMB_LAUNCH(writeKernel, 1, 64, 0, nullptr)(out);
  EXPECT_EQ(cudaGetLastError(), cudaErrorAssert) << "a launch after the fault fails too";
  expectSticky(cudaErrorAssert, out);
  cudaFree(in);
  cudaFree(out);
#endif
}

TEST_F(LaunchFaults, InjectedFailureHitsTheNthLaunch) {
  int* out = deviceAlloc<int>(64);
  nmb::testing::failNthLaunch(3);
  for (int i = 1; i <= 2; ++i) {
    NMB_LAUNCH(writeKernel, 1, 64, 0, nullptr)(out);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << i;
  }
  NMB_LAUNCH(writeKernel, 1, 64, 0, nullptr)(out);
#if NMB_BACKEND_CPU
  expectSticky(cudaErrorLaunchFailure, out);
  NMB_LAUNCH(writeKernel, 1, 64, 0, nullptr)(out);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << "only the n-th launch";
#endif
  cudaFree(out);
}

TEST_F(LaunchFaults, RefusedLaunchesReportTheRuntimesErrors) {
#if NMB_BACKEND_CPU
  int* out = deviceAlloc<int>(64);
  nmb::testing::setComputeCapability(7, 0);
  NMB_LAUNCH(writeKernel, 1, 64, 0, nullptr)(out);
  EXPECT_EQ(cudaGetLastError(), cudaErrorNoKernelImageForDevice);
  nmb::testing::setComputeCapability(7, 5);
  NMB_LAUNCH(writeKernel, 1, 64, 0, nullptr)(out);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "not sticky";

  cudaStream_t s = nullptr;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  NMB_LAUNCH(writeKernel, 1, 64, 0, s)(out);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);
  NMB_LAUNCH(writeKernel, 1, 64, 0, s)(out);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);
  NMB_LAUNCH(writeKernel, 1, 64, 0, reinterpret_cast<cudaStream_t>(out))(out);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  cudaFree(out);
#endif
}

__global__ void bigSharedKernel(int* out) {
  NMB_DYNAMIC_SHARED(int, buf);
  buf[threadIdx.x] = static_cast<int>(threadIdx.x);
  __syncthreads();
  out[threadIdx.x] = buf[blockDim.x - 1 - threadIdx.x];
}

TEST_F(LaunchFaults, DynamicSharedMemoryAbove48KiBNeedsTheKernelAttribute) {
#if NMB_BACKEND_CPU
  int* out = deviceAlloc<int>(64);
  const size_t big = 64 * 1024;
  NMB_LAUNCH(bigSharedKernel, 1, 64, 48 * 1024, nullptr)(out);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "48 KiB needs no opt-in";
  NMB_LAUNCH(bigSharedKernel, 1, 64, big, nullptr)(out);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  ASSERT_EQ(cudaFuncSetAttribute(bigSharedKernel, cudaFuncAttributeMaxDynamicSharedMemorySize, static_cast<int>(big)),
            cudaSuccess);
  NMB_LAUNCH(bigSharedKernel, 1, 64, big, nullptr)(out);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  NMB_LAUNCH(bigSharedKernel, 1, 64, big + 4, nullptr)(out);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue) << "above what the kernel asked for";
  EXPECT_EQ(cudaFuncSetAttribute(bigSharedKernel, cudaFuncAttributeMaxDynamicSharedMemorySize, 1 << 20),
            cudaErrorInvalidValue);
  NMB_LAUNCH(writeKernel, 1, 64, big, nullptr)(out);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue) << "the attribute is per kernel";
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  cudaFree(out);
#endif
}

}  // namespace
