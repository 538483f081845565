// Static __shared__ memory is the block's own: at every block start it holds
// the poison pattern, never what an earlier block (on the same worker) left
// there, in every block and thread order. Shared variables declared in a
// __device__ function (the form templates use) are block storage too.
#include "nmb_cuda.h"

#include "device_buffers.h"
#include "nmb/testing.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using device_test::deviceAlloc;
using device_test::download;

constexpr int kBlocks = 64;
constexpr int kThreads = 32;

// Only block 0 writes the shared words; every block reads them after the
// barrier. On a GPU the other blocks read whatever their own fresh shared
// memory holds, never block 0's value.
__global__ void onlyBlockZeroWritesKernel(unsigned* out) {
  __shared__ unsigned word;
  __shared__ float tile[kThreads];
  if (blockIdx.x == 0) {
    if (threadIdx.x == 0) word = 0x12345678u;
    tile[threadIdx.x] = 1.0f;
  }
  __syncthreads();
  out[blockIdx.x * 2] = word;
  out[blockIdx.x * 2 + 1] = __float_as_uint(tile[(threadIdx.x + 1) % kThreads]);
}

// A plain __device__ function holding the shared array, as a template kernel
// reaches its shared memory.
__device__ int* scratchOfBlock() {
  __shared__ int scratch[kThreads];
  return scratch;
}

template <int kScale>
__global__ void templateScratchKernel(int* out) {
  int* s = scratchOfBlock();
  const int seen = s[threadIdx.x];  // nothing of this block wrote it yet
  __syncthreads();
  s[threadIdx.x] = kScale * static_cast<int>(blockIdx.x);
  __syncthreads();
  out[blockIdx.x * kThreads + threadIdx.x] = (s[(threadIdx.x + 1) % kThreads] == kScale * int(blockIdx.x)) ? seen : 0;
}

class StaticShared : public ::testing::TestWithParam<uint64_t> {
 protected:
  void SetUp() override {
    nmb::testing::setShuffledThreadOrder(GetParam());
    nmb::testing::setRandomBlockOrder(GetParam());
  }
  void TearDown() override {
    nmb::testing::resetHooks();
    cudaDeviceReset();
  }
};

TEST_P(StaticShared, EveryBlockStartsWithPoisonedStaticSharedMemory) {
#if NMB_BACKEND_CPU
  unsigned* out = deviceAlloc<unsigned>(kBlocks * 2);
  for (int launch = 0; launch < 3; ++launch) {  // later launches reuse the workers of earlier ones
    NMB_LAUNCH(onlyBlockZeroWritesKernel, kBlocks, kThreads, 0, nullptr)(out);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::vector<unsigned> got = download(out, kBlocks * 2);
    ASSERT_EQ(got[0], 0x12345678u);
    ASSERT_EQ(got[1], __float_as_uint(1.0f));
    int leaked = 0;
    for (int b = 1; b < kBlocks; ++b) leaked += (got[b * 2] != 0xffffffffu) + (got[b * 2 + 1] != 0xffffffffu);
    EXPECT_EQ(leaked, 0) << "blocks read static shared memory another block wrote";
  }
  cudaFree(out);
#endif
}

TEST_P(StaticShared, SharedMemoryOfADeviceFunctionIsPerBlockToo) {
#if NMB_BACKEND_CPU
  int* out = deviceAlloc<int>(kBlocks * kThreads);
  auto k = templateScratchKernel<3>;
  NMB_LAUNCH(k, kBlocks, kThreads, 0, nullptr)(out);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  int wrong = 0;
  for (int v : download(out, kBlocks * kThreads)) wrong += v != -1;
  EXPECT_EQ(wrong, 0) << "every thread sees poison first, then its block's own values";
  cudaFree(out);
#endif
}

INSTANTIATE_TEST_SUITE_P(ThreadOrders, StaticShared, ::testing::Values(0u, 1u, 777u));

}  // namespace
