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
#include <type_traits>
#include <vector>

namespace {

using device_test::deviceAlloc;
using device_test::download;

// ---- block barrier: tree reduction through shared memory -------------------
__global__ void __launch_bounds__(1024) blockSumKernel(const int* in, int* out) {
  __shared__ int partial[1024];
  const unsigned t = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
  const unsigned n = blockDim.x * blockDim.y * blockDim.z;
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
    NMB_LAUNCH(blockSumKernel, blocks, dim3(32, 8, 4), 0, nullptr)(in, out);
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

// Shuffles within segments of `width` lanes, one case per block. Every lane
// brings 100 + 3 * lane, so a result names the lane it came from.
enum ShuffleKind { kIdx, kUp, kDown, kXor };
struct ShuffleCase {
  ShuffleKind kind;
  int arg;  // source lane, delta or lane mask
  int width;
};

__global__ void segmentShuffleKernel(const ShuffleCase* cases, int* out) {
  const ShuffleCase c = cases[blockIdx.x];
  const int lane = threadIdx.x;
  const int v = 100 + 3 * lane;
  int r = -1;
  switch (c.kind) {
    case kIdx: r = __shfl_sync(0xffffffffu, v, c.arg, c.width); break;
    case kUp: r = __shfl_up_sync(0xffffffffu, v, static_cast<unsigned>(c.arg), c.width); break;
    case kDown: r = __shfl_down_sync(0xffffffffu, v, static_cast<unsigned>(c.arg), c.width); break;
    case kXor: r = __shfl_xor_sync(0xffffffffu, v, c.arg, c.width); break;
  }
  out[blockIdx.x * 32 + lane] = r;
}

// The lane each shuffle reads, from the rules: a source lane is taken modulo
// the width inside the caller's segment; up and down keep the caller's own
// value where the source would leave the segment; an xor may reach into an
// earlier segment but reads its own value where it would reach a later one.
int shuffleSourceLane(const ShuffleCase& c, int lane) {
  const int first = lane / c.width * c.width, end = first + c.width;
  switch (c.kind) {
    case kIdx: return first + c.arg % c.width;
    case kUp: return lane - c.arg >= first ? lane - c.arg : lane;
    case kDown: return lane + c.arg < end ? lane + c.arg : lane;
    case kXor: return (lane ^ c.arg) < end ? lane ^ c.arg : lane;
  }
  return -1;
}

TEST_F(DeviceLayer, ShufflesHonourTheSegmentWidth) {
  const ShuffleCase cases[] = {
      {kIdx, 2, 8},   {kIdx, 11, 8},  {kIdx, 13, 16}, {kIdx, 7, 32}, {kUp, 3, 8},    {kUp, 5, 16},
      {kUp, 1, 4},    {kDown, 3, 8},  {kDown, 6, 16}, {kDown, 1, 2}, {kXor, 5, 8},   {kXor, 9, 8},
      {kXor, 16, 8},  {kXor, 6, 4},   {kXor, 21, 32},
  };
  const int n = sizeof(cases) / sizeof(cases[0]);
  auto* dCases = deviceAlloc<ShuffleCase>(n);
  cudaMemcpy(dCases, cases, sizeof(cases), cudaMemcpyHostToDevice);
  int* out = deviceAlloc<int>(n * 32);
  NMB_LAUNCH(segmentShuffleKernel, n, 32, 0, nullptr)(dCases, out);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const auto h = download(out, n * 32);
  for (int i = 0; i < n; ++i)
    for (int l = 0; l < 32; ++l)
      EXPECT_EQ(h[i * 32 + l], 100 + 3 * shuffleSourceLane(cases[i], l))
          << "kind " << cases[i].kind << " arg " << cases[i].arg << " width " << cases[i].width << " lane " << l;
  cudaFree(dCases);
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

// One thread applies a chain of atomics to one cell: each returns the value
// the cell held before it, and leaves the operation's result there.
enum AtomicKind { kAtomicAdd, kAtomicSub, kAtomicExch, kAtomicMin, kAtomicMax, kAtomicAnd, kAtomicOr, kAtomicXor,
                  kAtomicCas, kAtomicInc, kAtomicDec };
struct AtomicStep {
  AtomicKind kind;
  long long value;    // the operand (the limit of inc and dec)
  long long compare;  // for CAS
};

// The operations a GPU has for each type: subtraction only on 32-bit cells;
// add, exchange and compare-and-swap not on signed 64-bit ones.
template <class T>
constexpr bool kHasSub = sizeof(T) == 4;
template <class T>
constexpr bool kHasAddExchCas = !std::is_same_v<T, long long>;

#if defined(NMB_BACKEND_CPU)
// The CPU layer offers exactly those, so a kernel calling one a GPU lacks
// fails to build here as it would under nvcc.
template <class T>
concept CpuHasSub = requires(T* p, T v) { atomicSub(p, v); };
template <class T>
concept CpuHasAddExchCas = requires(T* p, T v) {
  atomicAdd(p, v);
  atomicExch(p, v);
  atomicCAS(p, v, v);
};
template <class T>
constexpr bool kCpuMatchesGpu = CpuHasSub<T> == kHasSub<T> && CpuHasAddExchCas<T> == kHasAddExchCas<T>;
static_assert(kCpuMatchesGpu<int> && kCpuMatchesGpu<unsigned> && kCpuMatchesGpu<unsigned long long> &&
              kCpuMatchesGpu<long long>);
#endif

template <class T>
bool gpuHas(AtomicKind kind) {
  switch (kind) {
    case kAtomicSub: return kHasSub<T>;
    case kAtomicAdd:
    case kAtomicExch:
    case kAtomicCas: return kHasAddExchCas<T>;
    case kAtomicInc:
    case kAtomicDec: return std::is_same_v<T, unsigned>;
    default: return true;
  }
}

template <class T>
__global__ void atomicChainKernel(const AtomicStep* steps, int count, T* cell, T* returned) {
  for (int i = 0; i < count; ++i) {
    const T v = static_cast<T>(steps[i].value);
    T r = 0;
    switch (steps[i].kind) {
      case kAtomicAdd:
        if constexpr (kHasAddExchCas<T>) r = atomicAdd(cell, v);
        break;
      case kAtomicSub:
        if constexpr (kHasSub<T>) r = atomicSub(cell, v);
        break;
      case kAtomicExch:
        if constexpr (kHasAddExchCas<T>) r = atomicExch(cell, v);
        break;
      case kAtomicMin: r = atomicMin(cell, v); break;
      case kAtomicMax: r = atomicMax(cell, v); break;
      case kAtomicAnd: r = atomicAnd(cell, v); break;
      case kAtomicOr: r = atomicOr(cell, v); break;
      case kAtomicXor: r = atomicXor(cell, v); break;
      case kAtomicCas:
        if constexpr (kHasAddExchCas<T>) r = atomicCAS(cell, static_cast<T>(steps[i].compare), v);
        break;
      case kAtomicInc:
      case kAtomicDec:
        if constexpr (std::is_same_v<T, unsigned>)
          r = steps[i].kind == kAtomicInc ? atomicInc(cell, v) : atomicDec(cell, v);
        break;
    }
    returned[i] = r;
  }
}

// What each step leaves in the cell, from the operations' definitions.
template <class T>
T afterStep(const AtomicStep& s, T old) {
  const T v = static_cast<T>(s.value);
  switch (s.kind) {
    case kAtomicAdd: return static_cast<T>(old + v);
    case kAtomicSub: return static_cast<T>(old - v);
    case kAtomicExch: return v;
    case kAtomicMin: return std::min(old, v);
    case kAtomicMax: return std::max(old, v);
    case kAtomicAnd: return old & v;
    case kAtomicOr: return old | v;
    case kAtomicXor: return old ^ v;
    case kAtomicCas: return old == static_cast<T>(s.compare) ? v : old;
    case kAtomicInc: return old >= v ? 0 : old + 1;
    case kAtomicDec: return (old == 0 || old > v) ? v : old - 1;
  }
  return old;
}

template <class T>
void checkAtomicChain(const std::vector<AtomicStep>& allSteps) {
  std::vector<AtomicStep> steps;
  for (const AtomicStep& s : allSteps)
    if (gpuHas<T>(s.kind)) steps.push_back(s);
  const T start = 37;
  auto* dSteps = deviceAlloc<AtomicStep>(steps.size());
  T* cell = deviceAlloc<T>(1);
  T* returned = deviceAlloc<T>(steps.size());
  cudaMemcpy(dSteps, steps.data(), steps.size() * sizeof(AtomicStep), cudaMemcpyHostToDevice);
  cudaMemcpy(cell, &start, sizeof(T), cudaMemcpyHostToDevice);
  NMB_LAUNCH(atomicChainKernel<T>, 1, 1, 0, nullptr)(dSteps, static_cast<int>(steps.size()), cell, returned);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const auto got = download(returned, steps.size());
  T expected = start;
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(got[i], expected) << "step " << i << " (kind " << steps[i].kind << ") returns the value before it";
    expected = afterStep(steps[i], expected);
  }
  EXPECT_EQ(download(cell, 1)[0], expected);
  cudaFree(dSteps);
  cudaFree(cell);
  cudaFree(returned);
}

TEST_F(DeviceLayer, AtomicsReturnTheValueBeforeThemAndLeaveTheirResult) {
  // Each operation once where it changes the cell and once where it does
  // not; the subtraction below zero makes min and max differ between the
  // signed and unsigned types; the 2^40 term reaches only the 64-bit cells.
  const std::vector<AtomicStep> steps = {
      {kAtomicAdd, 5, 0},      {kAtomicSub, 12, 0},   {kAtomicMax, 55, 0},        {kAtomicMax, 41, 0},
      {kAtomicMin, 19, 0},     {kAtomicMin, 23, 0},   {kAtomicExch, 108, 0},      {kAtomicAnd, 58, 0},
      {kAtomicOr, 259, 0},     {kAtomicXor, 496, 0},  {kAtomicCas, 77, 219},      {kAtomicCas, 5, 219},
      {kAtomicSub, 100, 0},    {kAtomicMin, 3, 0},    {kAtomicMax, -50, 0},       {kAtomicAdd, (1ll << 40) + 9, 0},
  };
  checkAtomicChain<int>(steps);
  checkAtomicChain<long long>(steps);
  checkAtomicChain<unsigned long long>(steps);
  std::vector<AtomicStep> wrapping = steps;
  // Inc wraps to zero at its limit; dec goes to its limit from zero or from
  // above it.
  for (const AtomicStep& s : {AtomicStep{kAtomicExch, 5, 0}, AtomicStep{kAtomicInc, 6, 0}, AtomicStep{kAtomicInc, 6, 0},
                              AtomicStep{kAtomicInc, 6, 0}, AtomicStep{kAtomicDec, 9, 0}, AtomicStep{kAtomicDec, 9, 0},
                              AtomicStep{kAtomicDec, 4, 0}, AtomicStep{kAtomicDec, 4, 0}})
    wrapping.push_back(s);
  checkAtomicChain<unsigned>(wrapping);
}

__global__ void floatAtomicsKernel(float* f, double* d, unsigned short* s, float* fr, double* dr, unsigned short* sr) {
  fr[0] = atomicAdd(f, 1.5f);
  fr[1] = atomicExch(f, -3.0f);
  fr[2] = atomicAdd(f, 0.125f);
  dr[0] = atomicAdd(d, 1.5);
  dr[1] = atomicAdd(d, -0.0625);
  sr[0] = atomicCAS(s, static_cast<unsigned short>(7), static_cast<unsigned short>(300));
  sr[1] = atomicCAS(s, static_cast<unsigned short>(7), static_cast<unsigned short>(9));
}

TEST_F(DeviceLayer, FloatingAndShortAtomicsReturnTheValueBeforeThem) {
  const float f0 = 0.25f;
  const double d0 = 0.75;
  const unsigned short s0 = 7;
  float* f = deviceAlloc<float>(1);
  double* d = deviceAlloc<double>(1);
  auto* s = deviceAlloc<unsigned short>(1);
  float* fr = deviceAlloc<float>(3);
  double* dr = deviceAlloc<double>(2);
  auto* sr = deviceAlloc<unsigned short>(2);
  cudaMemcpy(f, &f0, sizeof(f0), cudaMemcpyHostToDevice);
  cudaMemcpy(d, &d0, sizeof(d0), cudaMemcpyHostToDevice);
  cudaMemcpy(s, &s0, sizeof(s0), cudaMemcpyHostToDevice);
  NMB_LAUNCH(floatAtomicsKernel, 1, 1, 0, nullptr)(f, d, s, fr, dr, sr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(download(fr, 3), (std::vector<float>{0.25f, 1.75f, -3.0f}));
  EXPECT_EQ(download(f, 1)[0], -2.875f);
  EXPECT_EQ(download(dr, 2), (std::vector<double>{0.75, 2.25}));
  EXPECT_EQ(download(d, 1)[0], 2.1875);
  EXPECT_EQ(download(sr, 2), (std::vector<unsigned short>{7, 300}));
  EXPECT_EQ(download(s, 1)[0], 300);
  for (void* p : std::initializer_list<void*>{f, d, s, fr, dr, sr}) cudaFree(p);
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

// The device's properties name the limits a launch is held to, axis by axis:
// a block at its axis's limit runs, one thread or block more is refused, and
// so is a byte of dynamic shared memory past the per-block amount.
dim3 alongAxis(int axis, unsigned n) {
  dim3 d(1, 1, 1);
  (axis == 0 ? d.x : axis == 1 ? d.y : d.z) = n;
  return d;
}

TEST_F(DeviceLayer, PropertiesNameTheLimitsLaunchesAreHeldTo) {
  cudaDeviceProp p;
  ASSERT_EQ(cudaGetDeviceProperties(&p, 0), cudaSuccess);
  const struct {
    int threads;
    int blocks;
  } limits[3] = {{1024, 0x7fffffff}, {1024, 65535}, {64, 65535}};
  for (int a = 0; a < 3; ++a) {
    EXPECT_EQ(p.maxThreadsDim[a], limits[a].threads) << "axis " << a;
    EXPECT_EQ(p.maxGridSize[a], limits[a].blocks) << "axis " << a;
    const unsigned threads = static_cast<unsigned>(p.maxThreadsDim[a]);
    const unsigned blocks = static_cast<unsigned>(p.maxGridSize[a]);
    cudaGetLastError();
    NMB_LAUNCH(noopKernel, 1, alongAxis(a, threads), 0, nullptr)(nullptr);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << "axis " << a;
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "axis " << a;
    NMB_LAUNCH(noopKernel, 1, alongAxis(a, threads + 1), 0, nullptr)(nullptr);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration) << "axis " << a;
    NMB_LAUNCH(noopKernel, alongAxis(a, blocks + 1), 1, 0, nullptr)(nullptr);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration) << "axis " << a;
  }
  EXPECT_EQ(p.sharedMemPerBlock, size_t(48) << 10);
  int attribute = 0;
  ASSERT_EQ(cudaDeviceGetAttribute(&attribute, cudaDevAttrMaxSharedMemoryPerBlock, 0), cudaSuccess);
  EXPECT_EQ(static_cast<size_t>(attribute), p.sharedMemPerBlock);
  NMB_LAUNCH(noopKernel, 1, 32, p.sharedMemPerBlock, nullptr)(nullptr);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  NMB_LAUNCH(noopKernel, 1, 32, p.sharedMemPerBlock + 1, nullptr)(nullptr);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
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
