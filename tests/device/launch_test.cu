// Kernel launches on the CPU device layer: barriers, warp primitives, atomics,
// shared memory and launch configuration.
#include "nmb_cuda.h"

#include "device_buffers.h"
#include "nmb/testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <set>
#include <thread>
#include <vector>

namespace {

using device_test::deviceAlloc;
using device_test::download;

// ---- block barrier: tree reduction through shared memory -------------------
__global__ void __launch_bounds__(1024) blockSumKernel(const int* in, int* out) {
  __shared__ int partial[1024];
  const unsigned t = threadIdx.x + threadIdx.y * blockDim.x;
  const unsigned n = blockDim.x * blockDim.y;
  partial[t] = in[blockIdx.x * n + t];
  __syncthreads();
  for (unsigned s = n / 2; s > 0; s >>= 1) {
    if (t < s) partial[t] += partial[t + s];
    __syncthreads();
  }
  if (t == 0) out[blockIdx.x] = partial[0];
}

class DeviceLayer : public ::testing::Test {
 protected:
  void TearDown() override {
    nmb::testing::resetHooks();
    cudaGetLastError();
  }
};

TEST_F(DeviceLayer, BlockReductionThroughSharedMemoryWaitsForEveryThread) {
  // Shuffled block order on one run exposes kernels that depend on it.
  for (uint64_t seed : {0ull, 12345ull}) {
    nmb::testing::setRandomBlockOrder(seed);
    const int blocks = 300, threads = 1024;
    std::vector<int> h(blocks * threads);
    for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<int>((i * 2654435761u) % 1000);
    int* in = deviceAlloc<int>(h.size());
    int* out = deviceAlloc<int>(blocks);
    cudaMemcpy(in, h.data(), h.size() * sizeof(int), cudaMemcpyHostToDevice);
    NMB_LAUNCH(blockSumKernel, blocks, dim3(32, 32), 0, nullptr)(in, out);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    auto sums = download(out, blocks);
    for (int b = 0; b < blocks; ++b)
      EXPECT_EQ(sums[b], std::accumulate(h.begin() + b * threads, h.begin() + (b + 1) * threads, 0)) << b;
    cudaFree(in);
    cudaFree(out);
  }
}

__global__ void syncReduceKernel(int* out) {
  const int t = threadIdx.x;
  const int count = __syncthreads_count(t % 3 == 0);
  const int all = __syncthreads_and(t < 1000);
  const int any = __syncthreads_or(t == 77);
  const int none = __syncthreads_or(0);
  if (t == 5) {
    out[0] = count;
    out[1] = all;
    out[2] = any;
    out[3] = none;
  }
}

TEST_F(DeviceLayer, BarrierReductionsCountAndCombinePredicates) {
  int* out = deviceAlloc<int>(4);
  NMB_LAUNCH(syncReduceKernel, 2, 1000, 0, nullptr)(out);
  auto h = download(out, 4);
  EXPECT_EQ(h[0], 334);
  EXPECT_EQ(h[1], 1);
  EXPECT_EQ(h[2], 1);
  EXPECT_EQ(h[3], 0);
  cudaFree(out);
}

// Threads that return before a barrier count as arrived at it.
__global__ void earlyReturnKernel(int* out, int live) {
  __shared__ int s[256];
  const int t = threadIdx.x;
  if (t >= live) return;
  s[t] = t + 1;
  __syncthreads();
  int acc = 0;
  for (int i = 0; i < live; ++i) acc += s[i];
  out[blockIdx.x * 256 + t] = acc;
}

TEST_F(DeviceLayer, ReturnedThreadsDoNotHoldUpABarrier) {
  for (int live : {1, 31, 100, 256}) {
    int* out = deviceAlloc<int>(4 * 256);
    cudaMemset(out, 0xff, 4 * 256 * sizeof(int));
    NMB_LAUNCH(earlyReturnKernel, 4, 256, 0, nullptr)(out, live);
    auto h = download(out, 4 * 256);
    for (int b = 0; b < 4; ++b)
      for (int t = 0; t < 256; ++t) EXPECT_EQ(h[b * 256 + t], t < live ? live * (live + 1) / 2 : -1);
    cudaFree(out);
  }
}

// ---- warp primitives ----------------------------------------------------------
__global__ void warpReduceKernel(const float* in, float* outDown, float* outXor, int* outBcast, int* outScan,
                                 unsigned* outBallot, int* outVotes) {
  const int t = threadIdx.x;
  const int lane = t & 31;
  float v = in[t];
  float d = v;
  for (int o = 16; o > 0; o >>= 1) d += __shfl_down_sync(0xffffffffu, d, o);
  float x = v;
  for (int o = 16; o > 0; o >>= 1) x += __shfl_xor_sync(0xffffffffu, x, o);
  int b = __shfl_sync(0xffffffffu, t * 10, 7);
  int scan = lane + 1;
  for (int o = 1; o < 32; o <<= 1) {
    int y = __shfl_up_sync(0xffffffffu, scan, o);
    if (lane >= o) scan += y;
  }
  unsigned ballot = __ballot_sync(0xffffffffu, (lane & 1) != 0);
  int any = __any_sync(0xffffffffu, lane == 3);
  int all = __all_sync(0xffffffffu, lane < 40);
  if (lane == 0) {
    outDown[t / 32] = d;
    outBallot[t / 32] = ballot;
    outVotes[2 * (t / 32)] = any;
    outVotes[2 * (t / 32) + 1] = all;
  }
  outXor[t] = x;
  outBcast[t] = b;
  outScan[t] = scan;
}

TEST_F(DeviceLayer, WarpShufflesReduceScanAndVote) {
  const int n = 256, warps = n / 32;
  std::vector<float> h(n);
  for (int i = 0; i < n; ++i) h[i] = static_cast<float>(i % 17);
  float* in = deviceAlloc<float>(n);
  cudaMemcpy(in, h.data(), n * sizeof(float), cudaMemcpyHostToDevice);
  float* down = deviceAlloc<float>(warps);
  float* xr = deviceAlloc<float>(n);
  int* bc = deviceAlloc<int>(n);
  int* scan = deviceAlloc<int>(n);
  unsigned* ballot = deviceAlloc<unsigned>(warps);
  int* votes = deviceAlloc<int>(2 * warps);
  NMB_LAUNCH(warpReduceKernel, 1, n, 0, nullptr)(in, down, xr, bc, scan, ballot, votes);
  auto hd = download(down, warps);
  auto hx = download(xr, n);
  auto hb = download(bc, n);
  auto hs = download(scan, n);
  auto hbal = download(ballot, warps);
  auto hv = download(votes, 2 * warps);
  for (int w = 0; w < warps; ++w) {
    float sum = std::accumulate(h.begin() + w * 32, h.begin() + w * 32 + 32, 0.0f);
    EXPECT_EQ(hd[w], sum);
    EXPECT_EQ(hbal[w], 0xAAAAAAAAu);
    EXPECT_EQ(hv[2 * w], 1);
    EXPECT_EQ(hv[2 * w + 1], 1);
    for (int l = 0; l < 32; ++l) {
      EXPECT_EQ(hx[w * 32 + l], sum);
      EXPECT_EQ(hb[w * 32 + l], (w * 32 + 7) * 10);
      EXPECT_EQ(hs[w * 32 + l], (l + 1) * (l + 2) / 2);
    }
  }
  for (void* p : std::initializer_list<void*>{in, down, xr, bc, scan, ballot, votes}) cudaFree(p);
}

__global__ void subWarpShuffleKernel(int* out) {
  const int lane = threadIdx.x;
  // Segments of 8 lanes: index within the segment, and down-shifts that stop
  // at the segment's end.
  out[lane] = __shfl_sync(0xffffffffu, lane, 2, 8);
  out[32 + lane] = __shfl_down_sync(0xffffffffu, lane, 3, 8);
}

TEST_F(DeviceLayer, ShufflesHonourTheSegmentWidth) {
  int* out = deviceAlloc<int>(64);
  NMB_LAUNCH(subWarpShuffleKernel, 1, 32, 0, nullptr)(out);
  auto h = download(out, 64);
  for (int l = 0; l < 32; ++l) {
    EXPECT_EQ(h[l], (l & ~7) + 2);
    EXPECT_EQ(h[32 + l], (l % 8) + 3 < 8 ? l + 3 : l);
  }
  cudaFree(out);
}

// ---- atomics -------------------------------------------------------------------
constexpr unsigned long long kEmpty = ~0ull;

__device__ unsigned mixKey(unsigned long long k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdull;
  k ^= k >> 33;
  return static_cast<unsigned>(k);
}

// Open addressing insert with 64-bit CAS: every key claims one entry.
__global__ void hashInsertKernel(unsigned long long* keys, int* slotOf, unsigned capacity, int nKeys, int* claims) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= nKeys) return;
  const unsigned long long key = static_cast<unsigned long long>(i % (nKeys / 2)) * 7919ull + 3ull;  // each twice
  unsigned h = mixKey(key) & (capacity - 1);
  for (unsigned probe = 0; probe < capacity; ++probe) {
    unsigned long long prev = atomicCAS(&keys[h], kEmpty, key);
    if (prev == kEmpty) {
      slotOf[h] = atomicAdd(claims, 1);
      return;
    }
    if (prev == key) return;
    h = (h + 1) & (capacity - 1);
  }
}

TEST_F(DeviceLayer, ConcurrentCasInsertionClaimsOneEntryPerKey) {
  nmb::testing::setRandomBlockOrder(99);
  const int nKeys = 40000;
  const unsigned capacity = 1u << 16;
  auto* keys = deviceAlloc<unsigned long long>(capacity);
  int* slotOf = deviceAlloc<int>(capacity);
  int* claims = deviceAlloc<int>(1);
  cudaMemset(keys, 0xff, capacity * sizeof(unsigned long long));
  cudaMemset(slotOf, 0xff, capacity * sizeof(int));
  cudaMemset(claims, 0, sizeof(int));
  NMB_LAUNCH(hashInsertKernel, (nKeys + 255) / 256, 256, 0, nullptr)(keys, slotOf, capacity, nKeys, claims);
  auto hk = download(keys, capacity);
  auto hs = download(slotOf, capacity);
  EXPECT_EQ(download(claims, 1)[0], nKeys / 2);
  std::set<unsigned long long> seen;
  std::set<int> slots;
  for (unsigned i = 0; i < capacity; ++i) {
    if (hk[i] == kEmpty) continue;
    EXPECT_TRUE(seen.insert(hk[i]).second) << "key stored twice";
    EXPECT_TRUE(slots.insert(hs[i]).second) << "slot handed out twice";
  }
  EXPECT_EQ(seen.size(), size_t(nKeys / 2));
  cudaFree(keys);
  cudaFree(slotOf);
  cudaFree(claims);
}

struct AtomicCells {
  int addI;
  unsigned addU;
  unsigned long long addU64;
  float addF;
  int subI;
  int minI;
  int maxI;
  unsigned minU;
  unsigned long long maxU64;
  unsigned orU;
  unsigned andU;
  int exchI;
  unsigned short cas16;
  int cas16Wins;
};

__global__ void contentionKernel(AtomicCells* c) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  atomicAdd(&c->addI, 1);
  atomicAdd(&c->addU, 2u);
  atomicAdd(&c->addU64, 1ull << 33);
  atomicAdd(&c->addF, 0.5f);
  atomicSub(&c->subI, 3);
  atomicMin(&c->minI, 1000 - i);
  atomicMax(&c->maxI, i);
  atomicMin(&c->minU, static_cast<unsigned>(i + 5));
  atomicMax(&c->maxU64, static_cast<unsigned long long>(i) << 40);
  atomicOr(&c->orU, 1u << (i % 32));
  atomicAnd(&c->andU, ~(1u << (i % 16)));
  atomicExch(&c->exchI, i);
  if (atomicCAS(&c->cas16, static_cast<unsigned short>(0), static_cast<unsigned short>(i + 1)) == 0)
    atomicAdd(&c->cas16Wins, 1);
}

TEST_F(DeviceLayer, AtomicsStayExactUnderContention) {
  const int blocks = 64, threads = 512, n = blocks * threads;
  AtomicCells init{};
  init.minI = 1 << 30;
  init.minU = ~0u;
  init.andU = ~0u;
  init.exchI = -1;
  auto* c = deviceAlloc<AtomicCells>(1);
  cudaMemcpy(c, &init, sizeof(init), cudaMemcpyHostToDevice);
  NMB_LAUNCH(contentionKernel, blocks, threads, 0, nullptr)(c);
  AtomicCells r = download(c, 1)[0];
  EXPECT_EQ(r.addI, n);
  EXPECT_EQ(r.addU, 2u * n);
  EXPECT_EQ(r.addU64, static_cast<unsigned long long>(n) << 33);
  EXPECT_EQ(r.addF, 0.5f * n);  // exact: every partial sum is representable
  EXPECT_EQ(r.subI, -3 * n);
  EXPECT_EQ(r.minI, 1000 - (n - 1));
  EXPECT_EQ(r.maxI, n - 1);
  EXPECT_EQ(r.minU, 5u);
  EXPECT_EQ(r.maxU64, static_cast<unsigned long long>(n - 1) << 40);
  EXPECT_EQ(r.orU, ~0u);
  EXPECT_EQ(r.andU, 0xFFFF0000u);
  EXPECT_GE(r.exchI, 0);
  EXPECT_EQ(r.cas16Wins, 1);
  EXPECT_NE(r.cas16, 0);
  cudaFree(c);
}

// ---- launch shapes, arguments, shared memory -----------------------------------
__global__ void indexKernel(uint4* out) {
  const unsigned b = blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z);
  const unsigned t = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
  out[b * blockDim.x * blockDim.y * blockDim.z + t] = make_uint4(blockIdx.x, blockIdx.y * 100 + blockIdx.z,
                                                                 threadIdx.x, threadIdx.y * 100 + threadIdx.z);
}

TEST_F(DeviceLayer, ThreeDimensionalGridsAndBlocksNumberEveryThread) {
  const dim3 grid(3, 2, 4), block(4, 3, 2);
  const size_t n = 3 * 2 * 4 * 4 * 3 * 2;
  auto* out = deviceAlloc<uint4>(n);
  NMB_LAUNCH(indexKernel, grid, block, 0, nullptr)(out);
  auto h = download(out, n);
  size_t i = 0;
  for (unsigned bz = 0; bz < 4; ++bz)
    for (unsigned by = 0; by < 2; ++by)
      for (unsigned bx = 0; bx < 3; ++bx)
        for (unsigned tz = 0; tz < 2; ++tz)
          for (unsigned ty = 0; ty < 3; ++ty)
            for (unsigned tx = 0; tx < 4; ++tx, ++i) {
              EXPECT_EQ(h[i].x, bx);
              EXPECT_EQ(h[i].y, by * 100 + bz);
              EXPECT_EQ(h[i].z, tx);
              EXPECT_EQ(h[i].w, ty * 100 + tz);
            }
  cudaFree(out);
}

struct BigArgs {
  float table[4096];
  int scale;
};

template <int kOffset>
__global__ void bigArgKernel(BigArgs args, float* out) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  out[i] = args.table[i] * args.scale + kOffset;
  args.table[i] = -1.0f;  // each thread owns its copy of the arguments
}

TEST_F(DeviceLayer, LargeByValueArgumentsAndTemplatedKernelsThroughPointers) {
  auto* args = new BigArgs;
  for (int i = 0; i < 4096; ++i) args->table[i] = static_cast<float>(i);
  args->scale = 3;
  float* out = deviceAlloc<float>(4096);
  auto kernel = bigArgKernel<7>;
  NMB_LAUNCH(kernel, 16, 256, 0, nullptr)(*args, out);
  args->table[0] = 1e9f;  // the launch took its own copy
  auto h = download(out, 4096);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(h[i], i * 3.0f + 7.0f);
  delete args;
  cudaFree(out);
}

__global__ void dynamicSharedKernel(int* out) {
  NMB_DYNAMIC_SHARED(int, buf);
  const int t = threadIdx.x;
  buf[t] = t * t;
  __syncthreads();
  out[blockIdx.x * blockDim.x + t] = buf[blockDim.x - 1 - t] + static_cast<int>(blockIdx.x);
}

TEST_F(DeviceLayer, DynamicSharedMemoryIsPerBlock) {
  const int blocks = 50, threads = 128;
  int* out = deviceAlloc<int>(blocks * threads);
  NMB_LAUNCH(dynamicSharedKernel, blocks, threads, threads * sizeof(int), nullptr)(out);
  auto h = download(out, blocks * threads);
  for (int b = 0; b < blocks; ++b)
    for (int t = 0; t < threads; ++t) ASSERT_EQ(h[b * threads + t], (threads - 1 - t) * (threads - 1 - t) + b);
  cudaFree(out);
}

__global__ void noopKernel(int*) {}

TEST_F(DeviceLayer, RefusedLaunchConfigurationsReportInvalidConfiguration) {
  struct Case {
    dim3 grid, block;
    size_t shared;
    cudaError_t expect;
  } cases[] = {
      {dim3(1), dim3(1025), 0, cudaErrorInvalidConfiguration},
      {dim3(1), dim3(32, 33), 0, cudaErrorInvalidConfiguration},
      {dim3(1), dim3(1, 1, 65), 0, cudaErrorInvalidConfiguration},
      {dim3(0), dim3(32), 0, cudaErrorInvalidConfiguration},
      {dim3(1, 65536), dim3(32), 0, cudaErrorInvalidConfiguration},
      {dim3(1), dim3(0), 0, cudaErrorInvalidConfiguration},
      {dim3(1), dim3(32), 1 << 20, cudaErrorInvalidValue},
      {dim3(2, 2, 2), dim3(8, 8, 16), 0, cudaSuccess},
  };
  for (const Case& c : cases) {
    cudaGetLastError();
    NMB_LAUNCH(noopKernel, c.grid, c.block, c.shared, nullptr)(nullptr);
    EXPECT_EQ(cudaGetLastError(), c.expect) << c.block.x << "x" << c.block.y << "x" << c.block.z;
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "a configuration error is not sticky";
  }
}

// ---- the workers blocks run on ----------------------------------------------
// Each block counts itself in for 5 ms; the most blocks counted in at once is
// how many ran side by side.
__global__ void blocksAtOnceKernel(int* running, int* most) {
  if (threadIdx.x != 0) return;
  atomicMax(most, atomicAdd(running, 1) + 1);
  const long long start = clock64();
  while (clock64() - start < 5000000) {
  }
  atomicSub(running, 1);
}

// In a fresh process: runs 16 blocks with NMB_WORKERS set as given and exits
// with the most that ran at once.
void exitWithBlocksAtOnce(const char* workers) {
  setenv("NMB_WORKERS", workers, 1);
  int* counts = deviceAlloc<int>(2);
  cudaMemset(counts, 0, 2 * sizeof(int));
  NMB_LAUNCH(blocksAtOnceKernel, dim3(16), dim3(32), 0, nullptr)(counts, counts + 1);
  const std::vector<int> h = download(counts, 2);
  std::exit(cudaGetLastError() == cudaSuccess ? h[1] : 100);
}

TEST_F(DeviceLayer, NmbWorkersCapsTheBlocksThatRunAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exitWithBlocksAtOnce("1"), ::testing::ExitedWithCode(1), "");
  if (std::thread::hardware_concurrency() >= 2)
    EXPECT_EXIT(exitWithBlocksAtOnce("2"), ::testing::ExitedWithCode(2), "");
}

}  // namespace
