#include "nmb_cuda.h"

#include "core/tile_grid.h"
#include "render_effect/loading/half_range.h"
#include "render_effect/loading/nvdb_merge.h"

namespace {

// Element of local voxel (lx, ly, lz), each -1..32, of slot s in a loaded pool.
__device__ __forceinline__ uint64_t poolIndex(int32_t slot, int32_t lx, int32_t ly, int32_t lz) {
  return uint64_t(slot) * kNvdbTileValues +
         uint64_t(lz * (kNvdbTileDim * kNvdbTileDim) + ly * kNvdbTileDim + lx + kNvdbTileCoreOffset);
}

struct Trilinear {
  int32_t slot;          // source slot, -1 when the tile is absent
  int32_t ix, iy, iz;    // lower core voxel
  float ax, ay, az;      // fractions towards the upper one
};

// Where merged voxel p samples the source: tile of q = M p + t and the
// trilinear corner and weights inside it (local position clamped to
// 0..31.999, so the upper corner may be the apron voxel 32).
__device__ __forceinline__ Trilinear locateSample(const float* M, const float* t, float px, float py, float pz,
                                                  const uint64_t* keys, const int32_t* slots, int32_t mask) {
  Trilinear s;
  const float qx = M[0] * px + M[1] * py + M[2] * pz + t[0];
  const float qy = M[3] * px + M[4] * py + M[5] * pz + t[1];
  const float qz = M[6] * px + M[7] * py + M[8] * pz + t[2];
  const float tx = floorf(qx * (1.0f / 32.0f)), ty = floorf(qy * (1.0f / 32.0f)), tz = floorf(qz * (1.0f / 32.0f));
  s.slot = -1;
  if (fabsf(tx) < 1.0e6f && fabsf(ty) < 1.0e6f && fabsf(tz) < 1.0e6f)
    s.slot = lookupTileSlot(makeTileKey(int32_t(tx), int32_t(ty), int32_t(tz)), keys, slots, mask);
  const float fx = fminf(fmaxf(qx - 32.0f * tx, 0.0f), 31.999f);
  const float fy = fminf(fmaxf(qy - 32.0f * ty, 0.0f), 31.999f);
  const float fz = fminf(fmaxf(qz - 32.0f * tz, 0.0f), 31.999f);
  s.ix = int32_t(fx);
  s.iy = int32_t(fy);
  s.iz = int32_t(fz);
  s.ax = fx - float(s.ix);
  s.ay = fy - float(s.iy);
  s.az = fz - float(s.iz);
  return s;
}

__device__ __forceinline__ float sampleChannel(const __half* pool, const Trilinear& s) {
  if (!pool || s.slot < 0) return 0.0f;
  const uint64_t base = poolIndex(s.slot, s.ix, s.iy, s.iz);
  constexpr uint64_t dy = kNvdbTileDim, dz = kNvdbTileDim * kNvdbTileDim;
  const float c000 = __half2float(pool[base]), c100 = __half2float(pool[base + 1]);
  const float c010 = __half2float(pool[base + dy]), c110 = __half2float(pool[base + dy + 1]);
  const float c001 = __half2float(pool[base + dz]), c101 = __half2float(pool[base + dz + 1]);
  const float c011 = __half2float(pool[base + dz + dy]), c111 = __half2float(pool[base + dz + dy + 1]);
  const float x00 = c000 + (c100 - c000) * s.ax, x10 = c010 + (c110 - c010) * s.ax;
  const float x01 = c001 + (c101 - c001) * s.ax, x11 = c011 + (c111 - c011) * s.ax;
  const float y0 = x00 + (x10 - x00) * s.ay, y1 = x01 + (x11 - x01) * s.ay;
  return y0 + (y1 - y0) * s.az;
}

// Raises a non-negative half to v when v's half pattern is larger; the
// pattern order of non-negative halves is their value order.
__device__ __forceinline__ void atomicMaxHalf(__half* cell, float v) {
  const unsigned short wanted = __half_as_ushort(__float2half_rn(v));
  auto* bits = reinterpret_cast<unsigned short*>(cell);
  unsigned short seen = *reinterpret_cast<volatile unsigned short*>(bits);
  while (wanted > seen) {
    const unsigned short previous = atomicCAS(bits, seen, wanted);
    if (previous == seen) break;
    seen = previous;
  }
}

__global__ void __launch_bounds__(1024) nimbraMergeKernelResample(const MergeResampleArgs a) {
  const int32_t b = int32_t(blockIdx.x);
  if (b >= a.tileCount) return;
  const int32_t slot = a.activeList[b];
  if (slot < 0) return;
  const uint64_t key = a.slotToKey[slot];
  const int32_t ox = tileKeyX(key) * 32, oy = tileKeyY(key) * 32, oz = tileKeyZ(key) * 32;
  const int32_t x = int32_t(threadIdx.x), y = int32_t(threadIdx.y);
  for (int32_t z = 0; z < 32; ++z) {
    const Trilinear s = locateSample(a.matrix, a.translation, float(ox + x), float(oy + y), float(oz + z),
                                     a.sourceHashKeys, a.sourceHashSlots, a.sourceHashMask);
    const uint64_t at = poolIndex(slot, x, y, z);
    // Every value written is a number within half range (halfRangeValue): a
    // gain, a scale or a range match can carry a finite sample past it, and
    // an interpolation across a source's infinities is not a number; either
    // would spread through every ray that crosses it. The density is clamped
    // before it weighs the colour. The flame needs no clamp: its sample
    // interpolates halves, and one that is not a number is not above 0.
    const float d =
        halfRangeValue(a.densityGain * fmaxf(0.0f, a.densityScale * sampleChannel(a.source[0], s) + a.densityOffset));
    const float dBefore = __half2float(a.target[0][at]);
    if (a.mergedSourceId && ((d > 0.0f && d >= dBefore) || (d == 0.0f && s.slot >= 0 && dBefore == 0.0f)))
      a.mergedSourceId[at] = a.sourceIdByte;
    if (d > 0.0f) atomicMaxHalf(a.target[0] + at, d);
    if (a.source[1] && a.target[1]) {
      const float T = halfRangeValue(
          a.temperatureGain * fmaxf(0.0f, a.temperatureScale * sampleChannel(a.source[1], s) + a.temperatureOffset));
      if (T > 0.0f) atomicMaxHalf(a.target[1] + at, T);
    }
    if (a.source[2] && a.target[2]) {
      const float F = sampleChannel(a.source[2], s);
      if (F > 0.0f) atomicMaxHalf(a.target[2] + at, F);
    }
    if (d > 0.0f && a.source[3] && a.target[3]) {
      const float w = d + dBefore > 1e-6f ? d / (d + dBefore) : 1.0f;
      float c0[3], c[3];
      for (int k = 0; k < 3; ++k) {
        c0[k] = a.target[3 + k] ? __half2float(a.target[3 + k][at]) : 0.0f;
        c[k] = sampleChannel(a.source[3 + k], s);
      }
      const bool blend = w < 0.999f && fmaxf(c0[0], fmaxf(c0[1], c0[2])) > 0.001f;
      for (int k = 0; k < 3; ++k)
        if (a.target[3 + k])
          a.target[3 + k][at] = __float2half_rn(halfRangeValue(blend ? w * c[k] + (1.0f - w) * c0[k] : c[k]));
    }
    if (d > 0.0f && d >= dBefore) {
      for (int k = 6; k < 9; ++k)
        if (a.source[k] && a.target[k]) a.target[k][at] = __float2half_rn(halfRangeValue(sampleChannel(a.source[k], s)));
    }
  }
}

__global__ void __launch_bounds__(256)
    nimbraMergeHaloFillKernel(int32_t tileCount, const int32_t* activeList, const uint64_t* slotToKey,
                              const uint64_t* hashKeys, const int32_t* hashSlots, int32_t hashMask, __half* channel) {
  const int32_t b = int32_t(blockIdx.x);
  if (b >= tileCount) return;
  const int32_t slot = activeList[b];
  if (slot < 0) return;
  const uint64_t key = slotToKey[slot];
  const int32_t tx = tileKeyX(key), ty = tileKeyY(key), tz = tileKeyZ(key);
  constexpr int32_t D = kNvdbTileDim;
  for (int32_t v = int32_t(threadIdx.x); v < kNvdbTileValues; v += int32_t(blockDim.x)) {
    const int32_t sx = v % D, sy = (v / D) % D, sz = v / (D * D);
    const int32_t dx = sx == 0 ? -1 : sx == D - 1 ? 1 : 0;
    const int32_t dy = sy == 0 ? -1 : sy == D - 1 ? 1 : 0;
    const int32_t dz = sz == 0 ? -1 : sz == D - 1 ? 1 : 0;
    if (dx == 0 && dy == 0 && dz == 0) continue;  // core voxel
    const int32_t cx = dx < 0 ? 31 : dx > 0 ? 0 : sx - 1;
    const int32_t cy = dy < 0 ? 31 : dy > 0 ? 0 : sy - 1;
    const int32_t cz = dz < 0 ? 31 : dz > 0 ? 0 : sz - 1;
    const int32_t neighbour = lookupTileSlot(makeTileKey(tx + dx, ty + dy, tz + dz), hashKeys, hashSlots, hashMask);
    const uint64_t at = uint64_t(slot) * kNvdbTileValues + uint64_t(v);
    channel[at] = neighbour >= 0 ? channel[poolIndex(neighbour, cx, cy, cz)] : __float2half_rn(0.0f);
  }
}

}  // namespace

void launchMergeResample(cudaStream_t stream, const MergeResampleArgs& args) {
  if (args.tileCount <= 0) return;
  NMB_LAUNCH(nimbraMergeKernelResample, args.tileCount, dim3(32, 32), 0, stream)(args);
}

void launchMergeHaloFill(cudaStream_t stream, int32_t tileCount, const int32_t* activeList, const uint64_t* slotToKey,
                         const uint64_t* hashKeys, const int32_t* hashSlots, int32_t hashMask, __half* channel) {
  if (tileCount <= 0 || !channel) return;
  NMB_LAUNCH(nimbraMergeHaloFillKernel, tileCount, 256, 0, stream)
  (tileCount, activeList, slotToKey, hashKeys, hashSlots, hashMask, channel);
}
