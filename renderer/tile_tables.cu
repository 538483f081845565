#include "renderer/tile_tables.h"

#include "core/fnv_hash.h"
#include "core/gpu_memory.h"
#include "core/tile_lifecycle.h"
#include "renderer/launch_counts.h"
#include "renderer/renderer_context.h"

#include <algorithm>
#include <vector>

namespace {

constexpr int32_t kFlatBlock = 256;

uint32_t flatBlocks(int64_t n) { return static_cast<uint32_t>((n + kFlatBlock - 1) / kFlatBlock); }

// MurmurHash3 64-bit finaliser.
__host__ __device__ inline uint64_t fmix64(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  return x;
}

__device__ inline uint64_t rawBits(unsigned char v) { return v; }
__device__ inline uint64_t rawBits(__half v) { return __half_as_ushort(v); }

}  // namespace

// A slot outside 0..slotCapacity-1 leaves its entry untouched.
__global__ void __launch_bounds__(256) bakeSlotToActiveKernel(const int32_t* activeList, int activeCount,
                                                              int slotCapacity, int32_t* slotToActive) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= activeCount) return;
  const int32_t s = activeList[i];
  if (s >= 0 && s < slotCapacity) slotToActive[s] = i;
}

// An empty entry, or one whose slot is out of range, maps to -1.
__global__ void __launch_bounds__(256) bakeHashValsKernel(const int32_t* hashSlots, const int32_t* slotToActive,
                                                          int slotCapacity, int entries, int32_t* hashToActive) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= entries) return;
  const int32_t s = hashSlots[i];
  hashToActive[i] = (s >= 0 && s < slotCapacity) ? slotToActive[s] : -1;
}

// One 256-thread block per active tile. Every value of the tile contributes
// fmix(t + i) x (bits + 1), t mixing the tile's key with its place in the
// active list; the sum modulo 2^64 does not depend on scheduling.
template <class T>
__global__ void __launch_bounds__(256) bakeContentHashKernel(const T* field, const int32_t* activeList,
                                                             const uint64_t* slotKeys, int activeCount,
                                                             int valuesPerTile, uint64_t seed, uint64_t* out) {
  const int b = static_cast<int>(blockIdx.x);
  if (b >= activeCount) return;
  const int32_t s = activeList[b];
  if (s < 0) return;
  const uint64_t t = static_cast<uint64_t>(b) * 0x9e3779b97f4a7c15ull + fmix64(slotKeys[s] ^ seed);
  uint64_t sum = 0;
  if (field == nullptr) {
    if (threadIdx.x == 0) sum = t;
  } else {
    const T* tile = field + static_cast<uint64_t>(s) * static_cast<uint64_t>(valuesPerTile);
    for (int i = static_cast<int>(threadIdx.x); i < valuesPerTile; i += static_cast<int>(blockDim.x))
      sum += fmix64(t + static_cast<uint64_t>(i)) * (rawBits(tile[i]) + 1);
  }
  for (unsigned d = 16; d > 0; d >>= 1) sum += __shfl_down_sync(0xffffffffu, sum, d);
  if ((threadIdx.x & 31) == 0)
    atomicAdd(reinterpret_cast<unsigned long long*>(out), static_cast<unsigned long long>(sum));
}

template __global__ void bakeContentHashKernel<unsigned char>(const unsigned char*, const int32_t*, const uint64_t*,
                                                              int, int, uint64_t, uint64_t*);
template __global__ void bakeContentHashKernel<__half>(const __half*, const int32_t*, const uint64_t*, int, int,
                                                       uint64_t, uint64_t*);

bool bakeTileTables(bool& done, const RenderFrameInput& in, RendererContext& ctx) {
  if (done) return true;
  if (!in.hashSlots || !in.activeList || in.activeCount <= 0 || in.tileCapacity <= 0 || in.hashMask < 0)
    return false;
  const uint64_t entries = static_cast<uint64_t>(in.hashMask) + 1;
  const uint64_t capacity = static_cast<uint64_t>(in.tileCapacity);
  if (ctx.slotToActive.count < capacity && !allocDeviceArray32(&ctx.slotToActive, capacity)) return false;
  if (ctx.hashToActive.count < entries && !allocDeviceArray32(&ctx.hashToActive, entries)) return false;
  fillDeviceArray32(&ctx.slotToActive, -1, &ctx);
  NMB_LAUNCH(bakeSlotToActiveKernel, flatBlocks(in.activeCount), kFlatBlock, 0, ctx.stream)
  (in.activeList, in.activeCount, in.tileCapacity, ctx.slotToActive.as<int32_t>());
  noteRenderLaunch(kLaunchTileTables);
  if (cudaPeekAtLastError() != cudaSuccess) return false;
  NMB_LAUNCH(bakeHashValsKernel, flatBlocks(static_cast<int64_t>(entries)), kFlatBlock, 0, ctx.stream)
  (in.hashSlots, ctx.slotToActive.as<const int32_t>(), in.tileCapacity, static_cast<int>(entries),
   ctx.hashToActive.as<int32_t>());
  noteRenderLaunch(kLaunchTileTables);
  if (cudaPeekAtLastError() != cudaSuccess) return false;
  done = true;
  return true;
}

bool measureSlotRange(RendererContext& ctx, const RenderFrameInput& in, int32_t* slotRange) {
  if (!slotRange || !in.activeList || in.activeCount <= 0 || in.tileCapacity <= 0) return false;
  if (!ctx.slotMax.data && !allocDeviceArray32(&ctx.slotMax, 1)) return false;
  fillDeviceArray32(&ctx.slotMax, -1, &ctx);
  launchSlotHighWater(in.activeList, in.activeCount, ctx.slotMax.as<int32_t>(), &ctx);
  noteRenderLaunch(kLaunchSlotMax);
  if (cudaPeekAtLastError() != cudaSuccess) return false;
  int32_t highest = -1;
  if (copyDeviceToHostAsync(&highest, ctx.slotMax.data, sizeof(highest), &ctx) != cudaSuccess) return false;
  syncCudaStream(&ctx);
  if (cudaPeekAtLastError() != cudaSuccess) return false;
  const int32_t range = highest < 0 ? in.tileCapacity : highest + 1;
  *slotRange = std::clamp(range, 1, in.tileCapacity);
  return true;
}

bool hashFieldContents(RendererContext& ctx, const RenderFrameInput& in, const void* const fields[],
                       const int32_t kinds[], int count, uint64_t* key) {
  if (count < 1) return true;
  if (count > kMaxHashedFields || !fields || !kinds || !key || !in.activeList || !in.slotKeys ||
      in.activeCount <= 0)
    return false;
  if (ctx.contentHashes.count < static_cast<uint64_t>(count) &&
      !allocDeviceArray64(&ctx.contentHashes, static_cast<uint64_t>(count)))
    return false;
  uint64_t* acc = ctx.contentHashes.as<uint64_t>();
  if (memsetDeviceAsync(acc, 0, static_cast<uint64_t>(count) * 8, &ctx) != cudaSuccess) return false;
  for (int k = 0; k < count; ++k) {
    const uint64_t seed = static_cast<uint64_t>(k + 1) * 0x5bd1e995ull;
    if (kinds[k] == kHashBytes) {
      auto kernel = bakeContentHashKernel<unsigned char>;
      NMB_LAUNCH(kernel, in.activeCount, kFlatBlock, 0, ctx.stream)
      (static_cast<const unsigned char*>(fields[k]), in.activeList, in.slotKeys, in.activeCount,
       in.voxelsPerTile, seed, acc + k);
    } else {
      auto kernel = bakeContentHashKernel<__half>;
      NMB_LAUNCH(kernel, in.activeCount, kFlatBlock, 0, ctx.stream)
      (static_cast<const __half*>(fields[k]), in.activeList, in.slotKeys, in.activeCount, in.voxelsPerTile,
       seed, acc + k);
    }
    noteRenderLaunch(kLaunchContentHash);
  }
  if (cudaPeekAtLastError() != cudaSuccess) return false;
  uint64_t host[kMaxHashedFields] = {};
  if (copyDeviceToHostAsync(host, acc, static_cast<uint64_t>(count) * 8, &ctx) != cudaSuccess) return false;
  syncCudaStream(&ctx);
  if (cudaPeekAtLastError() != cudaSuccess) return false;
  // Accumulator bytes in memory order (little-endian).
  *key = fnv1a64(*key, host, static_cast<uint64_t>(count) * 8);
  return true;
}

void hashLookState(const RendererContext& ctx, uint64_t* key) {
  if (!key) return;
  const unsigned char multi = ctx.multiLook;
  uint64_t k = fnv1a64(*key, &multi, 1);
  if (ctx.multiLook) {
    k = fnv1a64(k, ctx.looks.data(), ctx.looks.size() * sizeof(LookRecord));
    k = fnv1a64(k, ctx.lookRamps.data(), ctx.lookRamps.size() * sizeof(LookRampSet));
  }
  *key = k;
}

bool finishCacheKey(RendererContext& ctx, const RenderFrameInput& in, uint64_t settingsKey,
                    const void* const fields[], const int32_t kinds[], int count, uint64_t* key) {
  if (!key) return false;
  uint64_t k = settingsKey;
  hashLookState(ctx, &k);
  if (!hashFieldContents(ctx, in, fields, kinds, count, &k)) return false;
  *key = k | 1;
  return true;
}
