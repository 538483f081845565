// The shared-memory race check: a block whose threads race on shared memory
// between barriers (a word written by one thread and read or written by
// another) fails its launch, naming the kernel, where the same exchange
// separated by __syncwarp or __syncthreads passes and gives the lock-step
// answer. Checking is on here whatever the environment says.
#include "nmb_cuda.h"

#include "device_buffers.h"
#include "nmb/testing.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using device_test::deviceAlloc;
using device_test::download;

class RaceCheck : public ::testing::TestWithParam<uint64_t> {
 protected:
  void SetUp() override {
    nmb::testing::setShuffledThreadOrder(GetParam());
    nmb::testing::setRaceChecks(true);
  }
  void TearDown() override {
    nmb::testing::resetHooks();
    cudaDeviceReset();
  }
};

// 16 lanes add their partner's word: on lock-step hardware every lane reads
// before any writes, here one lane may see its partner's new value.
__global__ void warpExchangeRaceKernel(int* out) {
  __shared__ int s[16];
  const int i = static_cast<int>(threadIdx.x);
  s[i] = i;
  __syncwarp(0xffffu);
  s[i] += s[i ^ 8];
  __syncwarp(0xffffu);
  out[i] = s[i];
}

__global__ void warpExchangeSyncedKernel(int* out) {
  __shared__ int s[16];
  const int i = static_cast<int>(threadIdx.x);
  s[i] = i;
  __syncwarp(0xffffu);
  const int partner = s[i ^ 8];
  __syncwarp(0xffffu);
  s[i] += partner;
  __syncwarp(0xffffu);
  out[i] = s[i];
}

// A tile staged in shared memory and read back shifted, with the barrier
// between the two missing: the race goes straight to device memory.
__global__ void missingBarrierRaceKernel(const int* in, int* out) {
  __shared__ int tile[64];
  const int t = static_cast<int>(threadIdx.x);
  tile[t] = in[blockIdx.x * 64 + t];
  out[blockIdx.x * 64 + t] = tile[(t + 1) % 64];
}

__global__ void withBarrierKernel(const int* in, int* out) {
  __shared__ int tile[64];
  const int t = static_cast<int>(threadIdx.x);
  tile[t] = in[blockIdx.x * 64 + t];
  __syncthreads();
  out[blockIdx.x * 64 + t] = tile[(t + 1) % 64];
}

// Two threads write different values to one word between barriers.
__global__ void writeWriteRaceKernel(int* out) {
  __shared__ int word;
  if (threadIdx.x == 0) word = 0;
  __syncthreads();
  if (threadIdx.x < 2) word = static_cast<int>(threadIdx.x) + 1;
  __syncthreads();
  out[threadIdx.x] = word > 0 ? 1 : 0;
}

TEST_P(RaceCheck, AWarpExchangeWithoutSyncwarpFailsItsLaunch) {
#if NMB_BACKEND_CPU
  int* out = deviceAlloc<int>(16);
  NMB_LAUNCH(warpExchangeRaceKernel, 1, 16, 0, nullptr)(out);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
  cudaDeviceReset();
  out = deviceAlloc<int>(16);
  NMB_LAUNCH(warpExchangeSyncedKernel, 1, 16, 0, nullptr)(out);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const std::vector<int> got = download(out, 16);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(got[i], i + (i ^ 8)) << "lane " << i;
  cudaFree(out);
#endif
}

TEST_P(RaceCheck, AMissingBarrierFailsItsLaunchWhereTheBarrierPasses) {
#if NMB_BACKEND_CPU
  const int blocks = 8;
  std::vector<int> h(blocks * 64);
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<int>(i * 7 + 1);
  int* in = deviceAlloc<int>(h.size());
  int* out = deviceAlloc<int>(h.size());
  cudaMemcpy(in, h.data(), h.size() * sizeof(int), cudaMemcpyHostToDevice);
  NMB_LAUNCH(missingBarrierRaceKernel, blocks, 64, 0, nullptr)(in, out);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
  cudaDeviceReset();
  in = deviceAlloc<int>(h.size());
  out = deviceAlloc<int>(h.size());
  cudaMemcpy(in, h.data(), h.size() * sizeof(int), cudaMemcpyHostToDevice);
  NMB_LAUNCH(withBarrierKernel, blocks, 64, 0, nullptr)(in, out);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const std::vector<int> got = download(out, h.size());
  for (int b = 0; b < blocks; ++b)
    for (int t = 0; t < 64; ++t) ASSERT_EQ(got[b * 64 + t], h[b * 64 + (t + 1) % 64]);
  cudaFree(in);
  cudaFree(out);
#endif
}

TEST_P(RaceCheck, TwoThreadsWritingOneWordFailTheLaunch) {
#if NMB_BACKEND_CPU
  int* out = deviceAlloc<int>(64);
  NMB_LAUNCH(writeWriteRaceKernel, 1, 64, 0, nullptr)(out);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
#endif
}

INSTANTIATE_TEST_SUITE_P(ThreadOrders, RaceCheck, ::testing::Values(0u, 1u, 4242u));

}  // namespace
