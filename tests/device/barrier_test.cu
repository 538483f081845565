// Block barriers of the CPU device layer: block reductions and scans built from
// warp shuffles, shared memory and __syncthreads in every thread order, fresh
// shared memory, and barriers that can never complete.
#include "nmb_cuda.h"

#include "device_buffers.h"
#include "nmb/testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <thread>
#include <vector>

namespace {

using device_test::deviceAlloc;
using device_test::download;

class Barriers : public ::testing::TestWithParam<uint64_t> {
 protected:
  void SetUp() override { nmb::testing::setShuffledThreadOrder(GetParam()); }
  void TearDown() override {
    nmb::testing::resetHooks();
    cudaDeviceReset();
  }
};

// ---- the textbook block reduction -----------------------------------------------
__device__ int warpSum(int v) {
  for (int o = 16; o > 0; o >>= 1) v += __shfl_down_sync(0xffffffffu, v, o);
  return v;
}

// Each warp sums with shuffles, lane 0 publishes the warp's sum in shared
// memory, and after the barrier every thread adds up all warps' sums.
__global__ void blockReduceKernel(const int* in, int* out) {
  __shared__ int warpSums[32];
  const int t = threadIdx.x;
  const int v = warpSum(in[blockIdx.x * blockDim.x + t]);
  if ((t & 31) == 0) warpSums[t / 32] = v;
  __syncthreads();
  int total = 0;
  for (int w = 0; w < static_cast<int>(blockDim.x / 32); ++w) total += warpSums[w];
  out[blockIdx.x * blockDim.x + t] = total;
}

TEST_P(Barriers, WarpShuffleBlockReductionGivesEveryThreadTheBlockSum) {
  const int blocks = 64;
  for (int threads : {64, 256, 1024}) {
    const int n = blocks * threads;
    std::vector<int> h(n);
    for (int i = 0; i < n; ++i) h[i] = (i * 7919) % 101;
    int* in = deviceAlloc<int>(n);
    int* out = deviceAlloc<int>(n);
    cudaMemcpy(in, h.data(), n * sizeof(int), cudaMemcpyHostToDevice);
    NMB_LAUNCH(blockReduceKernel, blocks, threads, 0, nullptr)(in, out);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const auto got = download(out, n);
    int wrong = 0;
    for (int b = 0; b < blocks; ++b) {
      const int expect = std::accumulate(h.begin() + b * threads, h.begin() + (b + 1) * threads, 0);
      for (int t = 0; t < threads; ++t) wrong += got[b * threads + t] != expect;
    }
    EXPECT_EQ(wrong, 0) << threads << " threads per block";
    cudaFree(in);
    cudaFree(out);
  }
}

// ---- a scan built from warp shuffles ----------------------------------------------
// Inclusive scan of a block of 1,024 values: warp scans, a scan of the warp
// totals by warp 0, then each warp adds the totals before it.
__device__ int blockInclusiveScan(int v) {
  __shared__ int totals[32];
  const int lane = threadIdx.x & 31, warp = threadIdx.x / 32;
  for (int o = 1; o < 32; o <<= 1) {
    const int y = __shfl_up_sync(0xffffffffu, v, o);
    if (lane >= o) v += y;
  }
  if (lane == 31) totals[warp] = v;
  __syncthreads();
  if (warp == 0) {
    const int warps = static_cast<int>(blockDim.x / 32);
    int s = lane < warps ? totals[lane] : 0;
    for (int o = 1; o < 32; o <<= 1) {
      const int y = __shfl_up_sync(0xffffffffu, s, o);
      if (lane >= o) s += y;
    }
    if (lane < warps) totals[lane] = s;
  }
  __syncthreads();
  return warp > 0 ? v + totals[warp - 1] : v;
}

__global__ void scanBlocksKernel(const int* in, int* out, int* blockTotals) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  const int v = blockInclusiveScan(in[i]);
  out[i] = v;
  if (threadIdx.x == blockDim.x - 1) blockTotals[blockIdx.x] = v;
}

__global__ void scanTotalsKernel(int* blockTotals, int count) {
  const int t = threadIdx.x;
  const int v = blockInclusiveScan(t < count ? blockTotals[t] : 0);
  if (t < count) blockTotals[t] = v;
}

__global__ void addOffsetsKernel(int* out, const int* blockTotals) {
  if (blockIdx.x > 0) out[blockIdx.x * blockDim.x + threadIdx.x] += blockTotals[blockIdx.x - 1];
}

TEST_P(Barriers, WarpShuffleScanOfOnesCountsUp) {
  const int n = 65536, threads = 1024, blocks = n / threads;
  std::vector<int> ones(n, 1);
  int* in = deviceAlloc<int>(n);
  int* out = deviceAlloc<int>(n);
  int* totals = deviceAlloc<int>(blocks);
  cudaMemcpy(in, ones.data(), n * sizeof(int), cudaMemcpyHostToDevice);
  NMB_LAUNCH(scanBlocksKernel, blocks, threads, 0, nullptr)(in, out, totals);
  NMB_LAUNCH(scanTotalsKernel, 1, blocks, 0, nullptr)(totals, blocks);
  NMB_LAUNCH(addOffsetsKernel, blocks, threads, 0, nullptr)(out, totals);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const auto got = download(out, n);
  int wrong = 0;
  for (int i = 0; i < n; ++i) wrong += got[i] != i + 1;
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(got[n - 1], n);
  cudaFree(in);
  cudaFree(out);
  cudaFree(totals);
}

// ---- shared memory is fresh at every block start --------------------------------
__global__ void sharedAtStartKernel(unsigned* out) {
  NMB_DYNAMIC_SHARED(unsigned, buf);
  const unsigned t = threadIdx.x;
  const unsigned seen = buf[t];  // read before anything of this block wrote it
  __syncthreads();
  buf[t] = 0x12345678u;
  out[blockIdx.x * blockDim.x + t] = seen;
}

TEST_P(Barriers, DynamicSharedMemoryIsPoisonedAtEveryBlockStart) {
#if NMB_BACKEND_CPU
  const int blocks = 64, threads = 128;
  unsigned* out = deviceAlloc<unsigned>(blocks * threads);
  NMB_LAUNCH(sharedAtStartKernel, blocks, threads, threads * sizeof(unsigned), nullptr)(out);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  for (unsigned v : download(out, blocks * threads)) ASSERT_EQ(v, 0xffffffffu);
  cudaFree(out);
#endif
}

// ---- thread order between barriers ------------------------------------------------
// Each thread takes a ticket from a block counter before and after a barrier.
__global__ void ticketKernel(int* tickets) {
  __shared__ int counter;
  const int t = threadIdx.x, n = blockDim.x;
  if (t == 0) counter = 0;
  __syncthreads();
  tickets[t] = atomicAdd(&counter, 1);
  __syncthreads();
  tickets[n + t] = atomicAdd(&counter, 1) - n;
}

TEST_P(Barriers, ThreadsRunInTheChosenOrderBetweenBarriers) {
#if NMB_BACKEND_CPU
  const int n = 256;
  int* tickets = deviceAlloc<int>(2 * n);
  NMB_LAUNCH(ticketKernel, 1, n, 0, nullptr)(tickets);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const auto h = download(tickets, 2 * n);
  for (int phase = 0; phase < 2; ++phase) {
    std::vector<int> order(h.begin() + phase * n, h.begin() + (phase + 1) * n);
    std::vector<int> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    for (int i = 0; i < n; ++i) ASSERT_EQ(sorted[i], i) << "every thread takes one ticket";
    const bool inOrder = order[0] == 0 && order[n - 1] == n - 1;
    const bool reversed = order[0] == n - 1 && order[n - 1] == 0;
    if (GetParam() == 0) EXPECT_TRUE(inOrder) << phase;
    else if (GetParam() == 1) EXPECT_TRUE(reversed) << phase;
    else EXPECT_TRUE(!inOrder && !reversed) << phase;
  }
  cudaFree(tickets);
#endif
}

// A missing barrier between writing and reading shared memory shows in every
// order: some thread reads its neighbour's slot before it is written, and
// finds the poison there.
__global__ void missingBarrierKernel(int* out) {
  NMB_DYNAMIC_SHARED(int, s);
  const int t = threadIdx.x;
  s[t] = t;
  out[t] = s[(t + 1) % blockDim.x];
}

TEST_P(Barriers, AMissingBarrierReadsUnwrittenSharedMemory) {
#if NMB_BACKEND_CPU
  // The race check (strict pass) would fail this launch before its output
  // could be read: here the poison the racing threads read is under test.
  nmb::testing::setRaceChecks(false);
  const int n = 64;
  int* out = deviceAlloc<int>(n);
  NMB_LAUNCH(missingBarrierKernel, 1, n, n * sizeof(int), nullptr)(out);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const auto h = download(out, n);
  int right = 0;
  for (int t = 0; t < n; ++t) right += h[t] == (t + 1) % n;
  EXPECT_LT(right, n);
  cudaFree(out);
#endif
}

INSTANTIATE_TEST_SUITE_P(ThreadOrders, Barriers, ::testing::Values(0ull, 1ull, 777ull),
                         [](const ::testing::TestParamInfo<uint64_t>& i) {
                           return i.param == 0 ? std::string("InOrder")
                                               : i.param == 1 ? std::string("Reversed") : std::string("Shuffled");
                         });

// ---- barriers that can never complete ---------------------------------------------
__global__ void divergentBarrierKernel(int* out) {
  if (threadIdx.x < 16) __syncthreads();
  else __syncwarp();
  out[threadIdx.x] = 1;
}

__global__ void plainKernel(int* out) { out[threadIdx.x] = 2; }

TEST_P(Barriers, BarrierInDivergentCodeIsAStickyLaunchFailure) {
  int* out = deviceAlloc<int>(64);
  NMB_LAUNCH(divergentBarrierKernel, 1, 64, 0, nullptr)(out);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
  EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
  EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure) << "the error is sticky";
  NMB_LAUNCH(plainKernel, 1, 64, 0, nullptr)(out);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
  EXPECT_EQ(cudaDeviceReset(), cudaSuccess);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// ---- fiber stacks ----------------------------------------------------------------
// A host thread that runs blocks itself (its launches are not deferred) keeps
// fiber stacks for their threads; when it ends they are unmapped, every byte
// of them. Host threads come and go (a host renders on threads of its own),
// so what one leaves behind would add up.
__global__ void barrierEveryThreadKernel(int* out) {
  __shared__ int s[1024];
  s[threadIdx.x] = static_cast<int>(threadIdx.x);
  __syncthreads();
  out[threadIdx.x] = s[blockDim.x - 1 - threadIdx.x];
}

size_t mappedBytes() {
  std::FILE* f = std::fopen("/proc/self/maps", "r");
  size_t total = 0;
  unsigned long start = 0, end = 0;
  char line[4096];
  while (f && std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "%lx-%lx", &start, &end) == 2) total += end - start;
  if (f) std::fclose(f);
  return total;
}

TEST(FiberStacks, AHostThreadThatRanBlocksLeavesNoStackBehind) {
#if NMB_BACKEND_CPU
  nmb::testing::setDeferredStreams(false);
  int* out = deviceAlloc<int>(1024);
  const auto runOnANewThread = [out] {
    std::thread t([out] {
      NMB_LAUNCH(barrierEveryThreadKernel, 1, 1024, 0, nullptr)(out);
      EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    });
    t.join();
  };
  runOnANewThread();  // the process's own caches (thread stacks, allocator arenas) fill once
  const size_t before = mappedBytes();
  const int rounds = 6;
  for (int i = 0; i < rounds; ++i) runOnANewThread();
  // A stack's last page left mapped would be 4 KiB for each of the 1,024
  // threads, each round.
  EXPECT_LT(mappedBytes(), before + rounds * size_t(1024) * 4096 / 2);
  EXPECT_EQ(download(out, 1)[0], 1023);
  cudaFree(out);
  nmb::testing::resetHooks();
#endif
}

}  // namespace
