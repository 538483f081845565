// Warp operations of the CPU device layer with partial masks: each operation
// is among the lanes of its mask at its own call site, __activemask reports
// the lanes that are together, and reading outside the mask is reported.
#include "nmb_cuda.h"

#include "device_buffers.h"
#include "nmb/testing.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using device_test::deviceAlloc;
using device_test::download;

class Warps : public ::testing::TestWithParam<uint64_t> {
 protected:
  void SetUp() override { nmb::testing::setShuffledThreadOrder(GetParam()); }
  void TearDown() override {
    nmb::testing::resetHooks();
    cudaDeviceReset();
  }
};

// A ballot over the whole warp, then a shuffle among the lower 16 lanes only.
__global__ void ballotThenHalfShuffleKernel(unsigned* ballots, int* shuffled) {
  const int lane = threadIdx.x & 31;
  const unsigned b = __ballot_sync(0xffffffffu, lane % 3 == 0);
  int v = -1;
  if (lane < 16) v = __shfl_sync(0x0000ffffu, lane * 10, (lane + 1) & 15);
  ballots[blockIdx.x * blockDim.x + threadIdx.x] = b;
  shuffled[blockIdx.x * blockDim.x + threadIdx.x] = v;
}

TEST_P(Warps, AShuffleAmongHalfTheWarpAfterAFullBallot) {
  const int n = 128;
  unsigned* ballots = deviceAlloc<unsigned>(n);
  int* shuffled = deviceAlloc<int>(n);
  NMB_LAUNCH(ballotThenHalfShuffleKernel, 2, n / 2, 0, nullptr)(ballots, shuffled);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const auto hb = download(ballots, n);
  const auto hs = download(shuffled, n);
  for (int t = 0; t < n; ++t) {
    const int lane = t & 31;
    EXPECT_EQ(hb[t], 0x49249249u) << t;
    EXPECT_EQ(hs[t], lane < 16 ? ((lane + 1) & 15) * 10 : -1) << t;
  }
  cudaFree(ballots);
  cudaFree(shuffled);
}

// Lanes split by a branch: each side's __activemask names its own lanes, and
// each side's warp operations run among its own mask.
__global__ void divergentWarpKernel(unsigned* active, int* sums, unsigned* votes) {
  const int lane = threadIdx.x & 31;
  const unsigned lower = 0x000003ffu, upper = ~lower;
  unsigned a;
  int s = lane;
  unsigned v;
  if (lane < 10) {
    a = __activemask();
    s = __shfl_sync(lower, s, 9);
    v = __all_sync(lower, lane < 10);
  } else {
    a = __activemask();
    v = __ballot_sync(upper, lane & 1);
    s = __shfl_sync(upper, s, 31);
  }
  active[threadIdx.x] = a;
  sums[threadIdx.x] = s;
  votes[threadIdx.x] = v;
  __syncwarp();
  const unsigned together = __activemask();
  if (together != 0xffffffffu) votes[threadIdx.x] = 0xdeadu;
}

TEST_P(Warps, ActiveMaskAndOperationsFollowTheBranchTheLanesTook) {
  const int n = 64;
  unsigned* active = deviceAlloc<unsigned>(n);
  int* sums = deviceAlloc<int>(n);
  unsigned* votes = deviceAlloc<unsigned>(n);
  NMB_LAUNCH(divergentWarpKernel, 1, n, 0, nullptr)(active, sums, votes);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const auto ha = download(active, n);
  const auto hs = download(sums, n);
  const auto hv = download(votes, n);
  for (int t = 0; t < n; ++t) {
    const int lane = t & 31;
    if (lane < 10) {
      EXPECT_EQ(ha[t], 0x3ffu) << t;
      EXPECT_EQ(hv[t], 1u) << t;
      EXPECT_EQ(hs[t], 9) << t;
    } else {
      EXPECT_EQ(ha[t], ~0x3ffu) << t;
      EXPECT_EQ(hv[t], 0xaaaaa800u) << t;
      EXPECT_EQ(hs[t], 31) << t;
    }
  }
  cudaFree(active);
  cudaFree(sums);
  cudaFree(votes);
}

// Two halves of the warp at two different shuffles, each naming the whole
// warp: undefined on the GPU (the lanes of a mask must meet at one
// operation); here it never completes and fails the launch.
__global__ void splitCallSitesKernel(int* out) {
  const int lane = threadIdx.x & 31;
  int v;
  if (lane < 16) v = __shfl_sync(0xffffffffu, lane, 20);
  else v = __shfl_sync(0xffffffffu, lane * 2, 3);
  out[threadIdx.x] = v;
}

TEST_P(Warps, OperationsAtDifferentCallSitesAreNotMerged) {
  int* out = deviceAlloc<int>(32);
  NMB_LAUNCH(splitCallSitesKernel, 1, 32, 0, nullptr)(out);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
}

// A helper called from two places is one operation for the lanes: they meet
// inside it.
__device__ int broadcastFrom(int v, int src) { return __shfl_sync(0xffffffffu, v, src); }

__global__ void sharedHelperKernel(int* out) {
  const int lane = threadIdx.x & 31;
  int v;
  if (lane < 16) v = broadcastFrom(lane, 20);
  else v = broadcastFrom(lane * 2, 3);
  out[threadIdx.x] = v;
}

TEST_P(Warps, LanesMeetAtOneOperationReachedThroughDifferentPaths) {
  int* out = deviceAlloc<int>(32);
  NMB_LAUNCH(sharedHelperKernel, 1, 32, 0, nullptr)(out);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const auto h = download(out, 32);
  for (int l = 0; l < 32; ++l) EXPECT_EQ(h[l], l < 16 ? 40 : 3) << l;
  cudaFree(out);
}

// Lanes 0..15 shuffle among themselves but read lanes 16..31.
__global__ void readOutsideMaskKernel(int* out) {
  const int lane = threadIdx.x & 31;
  int v = lane;
  if (lane < 16) v = __shfl_sync(0x0000ffffu, lane, lane + 16);
  out[threadIdx.x] = v;
}

__global__ void maskWithoutSelfKernel(int* out) {
  const int lane = threadIdx.x & 31;
  out[threadIdx.x] = __shfl_sync(0xfffffffeu, lane, 1);
}

TEST_P(Warps, ReadingALaneOutsideTheMaskIsReported) {
#if NMB_BACKEND_CPU
  int* out = deviceAlloc<int>(32);
  NMB_LAUNCH(readOutsideMaskKernel, 1, 32, 0, nullptr)(out);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
  cudaDeviceReset();
  NMB_LAUNCH(maskWithoutSelfKernel, 1, 32, 0, nullptr)(out);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
  cudaDeviceReset();
  nmb::testing::setWarpChecks(false);
  NMB_LAUNCH(readOutsideMaskKernel, 1, 32, 0, nullptr)(out);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << "without checks the read is only undefined";
  cudaFree(out);
#endif
}

// A lane whose source has already brought its value goes on at once, so
// lanes run many shuffles ahead of the others (in reversed order the upper
// lanes of a shuffle down never wait): every lane must still meet the other
// lanes at the same pass of the loop, as in lock step.
__global__ void longShuffleChainKernel(unsigned* out) {
  const unsigned lane = threadIdx.x & 31;
  unsigned v = threadIdx.x * 2654435761u;
  for (int i = 0; i < 100; ++i) {
    v = v * 3u + __shfl_down_sync(0xffffffffu, v, 1 + i % 7);
    v ^= __shfl_xor_sync(0xffffffffu, v, 5) + lane;
  }
  out[threadIdx.x] = v;
}

TEST_P(Warps, LanesRunningAheadStillMeetAtTheSamePassOfALoop) {
  unsigned* out = deviceAlloc<unsigned>(64);
  NMB_LAUNCH(longShuffleChainKernel, 1, 64, 0, nullptr)(out);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  std::vector<unsigned> v(64), next(64);
  for (unsigned t = 0; t < 64; ++t) v[t] = t * 2654435761u;
  for (int i = 0; i < 100; ++i) {
    const unsigned d = 1 + i % 7;
    for (unsigned t = 0; t < 64; ++t) next[t] = v[t] * 3u + ((t % 32) + d < 32 ? v[t + d] : v[t]);
    for (unsigned t = 0; t < 64; ++t) v[t] = next[t] ^ (next[t ^ 5] + t % 32);
  }
  const std::vector<unsigned> got = download(out, 64);
  for (unsigned t = 0; t < 64; ++t) EXPECT_EQ(got[t], v[t]) << "thread " << t;
  cudaFree(out);
}

// The lower half of the warp reads the upper half, which returns instead of
// taking part: reported whether the readers came first or the upper lanes
// had already gone.
__global__ void readReturnedLaneKernel(int* out) {
  const int lane = threadIdx.x & 31;
  if (lane >= 16) return;
  out[lane] = __shfl_down_sync(0xffffffffu, lane, 16);
}

TEST_P(Warps, ReadingALaneThatReturnedIsReported) {
#if NMB_BACKEND_CPU
  int* out = deviceAlloc<int>(16);
  NMB_LAUNCH(readReturnedLaneKernel, 1, 32, 0, nullptr)(out);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
  cudaDeviceReset();
  out = deviceAlloc<int>(16);
  nmb::testing::setWarpChecks(false);
  NMB_LAUNCH(readReturnedLaneKernel, 1, 32, 0, nullptr)(out);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << "without checks the read is only undefined";
  cudaFree(out);
#endif
}

// Lanes that have returned take no part: the rest of the warp still meets.
__global__ void partialWarpKernel(unsigned* out, int live) {
  const int lane = threadIdx.x & 31;
  if (lane >= live) return;
  const unsigned b = __ballot_sync(0xffffffffu, 1);
  const int all = __all_sync(0xffffffffu, 1);
  out[lane] = b + static_cast<unsigned>(all);
}

TEST_P(Warps, ReturnedLanesDoNotHoldUpTheWarp) {
#if NMB_BACKEND_CPU
  unsigned* out = deviceAlloc<unsigned>(32);
  for (int live : {1, 7, 31}) {
    NMB_LAUNCH(partialWarpKernel, 1, 32, 0, nullptr)(out, live);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const auto h = download(out, live);
    for (int l = 0; l < live; ++l) EXPECT_EQ(h[l], ((1u << live) - 1u) + 1u) << live;
  }
  cudaFree(out);
#endif
}

// One warp waits, meeting at __syncwarp, for a flag that a thread of the
// other warp sets: warps make progress independently, so the waiting warp
// must not keep the other from ever running.
__global__ void waitForOtherWarpKernel(int* flag, int* out) {
  const int warp = threadIdx.x / 32;
  if (warp == 0) {
    while (atomicAdd(flag, 0) == 0) __syncwarp();
    out[threadIdx.x] = 1;
  } else {
    if (threadIdx.x == 32) atomicExch(flag, 1);
    out[threadIdx.x] = 1;
  }
}

TEST_P(Warps, AWarpWaitingForAnotherDoesNotStarveIt) {
  int* flag = deviceAlloc<int>(1);
  int* out = deviceAlloc<int>(64);
  cudaMemset(flag, 0, sizeof(int));
  NMB_LAUNCH(waitForOtherWarpKernel, 1, 64, 0, nullptr)(flag, out);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  for (int v : download(out, 64)) EXPECT_EQ(v, 1);
  cudaFree(flag);
  cudaFree(out);
}

INSTANTIATE_TEST_SUITE_P(ThreadOrders, Warps, ::testing::Values(0ull, 1ull, 4242ull),
                         [](const ::testing::TestParamInfo<uint64_t>& i) {
                           return i.param == 0 ? std::string("InOrder")
                                               : i.param == 1 ? std::string("Reversed") : std::string("Shuffled");
                         });

}  // namespace
