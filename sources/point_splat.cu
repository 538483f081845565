#include "nmb_cuda.h"

#include "sources/point_splat.h"

#include <algorithm>
#include <cmath>

#include "core/frame_constants.h"
#include "core/sim_solver.h"
#include "core/sim_utils.h"
#include "core/tile_grid.h"
#include "core/curl_noise.h"
#include "sources/services.h"

__device__ float g_ptVecNoiseAmp = 0.0f;
__device__ float g_ptVecNoiseInvSize = 0.0f;
__device__ float g_ptVecNoiseOffset = 0.0f;
__device__ float g_ptVecNoiseRough = 0.0f;
__device__ float g_ptVelNoiseSeedOff[3] = {0.0f, 0.0f, 0.0f};

#if defined(NMB_BACKEND_CUDA)
#define NMB_SPLAT_NOINLINE __device__ __noinline__
#else
#define NMB_SPLAT_NOINLINE inline
#endif

namespace {

// The tile range of a segment on one axis, cut to kSplatTileCut tiles.
struct SegmentTiles {
  int32_t lo[3];
  int32_t hi[3];
  bool valid;
};

__device__ __forceinline__ SegmentTiles segmentTiles(const NmbPointSeg& s) {
  SegmentTiles t;
  t.valid = true;
  const float R = s.radius;
  for (int a = 0; a < 3; ++a) {
    const float lo = fminf(s.start[a], s.end[a]) - R;
    const float hi = fmaxf(s.start[a], s.end[a]) + R;
    if (!(fabsf(lo) < kSplatBoundLimit) || !(fabsf(hi) < kSplatBoundLimit)) {
      t.valid = false;
      t.lo[a] = t.hi[a] = 0;
      continue;
    }
    t.lo[a] = static_cast<int32_t>(floorf(lo / 32.0f));
    t.hi[a] = min(static_cast<int32_t>(floorf(hi / 32.0f)), t.lo[a] + kSplatTileCut - 1);
  }
  return t;
}

// The tile's centre lies within R + 15.5 sqrt(3) of the segment.
__device__ __forceinline__ bool segmentTouchesTile(const NmbPointSeg& s, int32_t tx, int32_t ty, int32_t tz) {
  const float c[3] = {32.0f * tx + 15.5f, 32.0f * ty + 15.5f, 32.0f * tz + 15.5f};
  float d[3], ac[3];
  float dd = 0.0f, t = 0.0f;
  for (int a = 0; a < 3; ++a) {
    d[a] = s.end[a] - s.start[a];
    ac[a] = c[a] - s.start[a];
    dd += d[a] * d[a];
    t += ac[a] * d[a];
  }
  t = dd > 1e-12f ? fminf(fmaxf(t / dd, 0.0f), 1.0f) : 0.0f;
  float dist2 = 0.0f;
  for (int a = 0; a < 3; ++a) {
    const float e = ac[a] - t * d[a];
    dist2 += e * e;
  }
  const float reach = s.radius + kSplatTileReach + 0.01f;
  return dist2 <= reach * reach;
}

__device__ __forceinline__ int32_t segmentThread() {
  return static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
}

// Kernel weight at voxel offset (px, py, pz) from the segment start: the mean
// over the segment of (1 - d^2 / R^2)^2.
__device__ __forceinline__ float footprint(float px, float py, float pz, float dx, float dy, float dz, float L,
                                           float R2) {
  const float pp = px * px + py * py + pz * pz;
  if (L * L < 1e-6f) {
    if (pp >= R2) return 0.0f;
    const float q = 1.0f - pp / R2;
    return q * q;
  }
  const float along = (px * dx + py * dy + pz * dz) / L;
  const float perp2 = fmaxf(pp - along * along, 0.0f);
  if (perp2 >= R2) return 0.0f;
  const float c = 1.0f - perp2 / R2;
  const float h = sqrtf(R2 - perp2);
  const float s1 = fminf(along, h), s2 = fminf(L - along, h);
  if (s2 <= -s1) return 0.0f;
  const float invR2 = 1.0f / R2;
  const float invR4 = invR2 * invR2;
  const float i1 = c * c * s1 - (2.0f / 3.0f) * c * s1 * s1 * s1 * invR2 + 0.2f * s1 * s1 * s1 * s1 * s1 * invR4;
  const float i2 = c * c * s2 - (2.0f / 3.0f) * c * s2 * s2 * s2 * invR2 + 0.2f * s2 * s2 * s2 * s2 * s2 * invR4;
  return (i1 + i2) / L;
}

__device__ __forceinline__ unsigned long long toFixed(float x) {
  const double v = fmin(fmax(static_cast<double>(x) * kSplatFixedScale, -kSplatFixedClamp), kSplatFixedClamp);
  return static_cast<unsigned long long>(__double2ll_rn(v));
}
__device__ __forceinline__ double fromFixed(unsigned long long v) { return static_cast<double>(static_cast<long long>(v)); }

// One value of the point noise, kept out of line so the splat kernel's
// registers are not live across its 16 corners.
NMB_SPLAT_NOINLINE float pointNoiseValue(float x, float y, float z, float w) {
  return force_noise::gradientNoise4(x, y, z, force_noise::phaseCell(w));
}

// Five octaves of the point noise at (q, w), all four coordinates times the
// frequency (doubling from 1) and amplitudes falling by `rough`, over the
// amplitude sum.
__device__ __forceinline__ float velocityNoiseOctaves(float qx, float qy, float qz, float w, float rough) {
  float sum = 0.0f, amps = 0.0f, amp = 1.0f, f = 1.0f;
#pragma unroll 1
  for (int o = 0; o < 5; ++o) {
    sum += amp * pointNoiseValue(f * qx, f * qy, f * qz, f * w);
    amps += amp;
    amp *= rough;
    f *= 2.0f;
  }
  return amps != 0.0f ? sum / amps : 0.0f;
}

// Turns the velocity sums by the direction noise at voxel (x, y, z): each
// component's noise is sampled at its own offset in space and time.
__device__ __forceinline__ void applyVelocityNoise(double* S, int32_t x, int32_t y, int32_t z) {
  const double len = sqrt(S[0] * S[0] + S[1] * S[1] + S[2] * S[2]);
  if (!(len > 0.0)) return;
  const float qx = (static_cast<float>(x) + g_ptVelNoiseSeedOff[0]) * g_ptVecNoiseInvSize;
  const float qy = (static_cast<float>(y) + g_ptVelNoiseSeedOff[1]) * g_ptVecNoiseInvSize;
  const float qz = (static_cast<float>(z) + g_ptVelNoiseSeedOff[2]) * g_ptVecNoiseInvSize;
  const double amp = 1.065 * static_cast<double>(g_ptVecNoiseAmp);
#pragma unroll 1
  for (int a = 0; a < 3; ++a) {
    const float dx = a == 0 ? 0.0f : (a == 1 ? 31.416f : -19.123f);
    const float dy = a == 0 ? 0.0f : (a == 1 ? 47.853f : 73.611f);
    const float dz = a == 0 ? 0.0f : (a == 1 ? 12.793f : -41.297f);
    const float dw = a == 0 ? 0.0f : (a == 1 ? 5.371f : 11.917f);
    const float n = velocityNoiseOctaves(qx + dx, qy + dy, qz + dz, g_ptVecNoiseOffset + dw, g_ptVecNoiseRough);
    S[a] = len * (S[a] / len + amp * static_cast<double>(n));
  }
}

// Channel layout of the shared sums of one splat variant.
template <bool A, bool B, bool C, bool D>
struct SplatChannels {
  static constexpr int kWeight = 0, kDensity = 1, kTemperature = 2, kFlame = 3, kVel = 4;  // 4, 5, 6
  static constexpr int kHeat = 7;
  static constexpr int kPush = kHeat + (D ? 1 : 0);
  static constexpr int kColour = kPush + (A ? 1 : 0);  // weight, red, green, blue
  static constexpr int kExpansion = kColour + (B ? 4 : 0);
  static constexpr int kCount = kExpansion + (C ? 1 : 0);
  static constexpr int kRows = (A || B || C) ? 8 : 16;
  static constexpr int kBandValues = 32 * kRows;
};

}  // namespace

__global__ void pointMarkTilesKernel(const NmbPointSeg* segments, int32_t segmentCount, uint64_t* hashKeys,
                                     int32_t* hashSlots, int32_t hashMask, const int32_t* freeList,
                                     int32_t* freeCount, int32_t* claimShortfall, int32_t* activeList,
                                     int32_t* activeCount, uint64_t* slotKeys, int32_t* seedFlags, int32_t* counts,
                                     int32_t* counters) {
  const int32_t i = segmentThread();
  if (i >= segmentCount) return;
  const NmbPointSeg& s = segments[i];
  if (!(s.weight > 0.0f)) return;
  const SegmentTiles t = segmentTiles(s);
  if (!t.valid) return;
  int32_t tally = 0;
  for (int32_t tz = t.lo[2]; tz <= t.hi[2]; ++tz)
    for (int32_t ty = t.lo[1]; ty <= t.hi[1]; ++ty)
      for (int32_t tx = t.lo[0]; tx <= t.hi[0]; ++tx) {
        if (!segmentTouchesTile(s, tx, ty, tz)) continue;
        const int32_t slot = claimTileSlot(makeTileKey(tx, ty, tz), hashKeys, hashSlots, hashMask, freeList,
                                           freeCount, claimShortfall, activeList, activeCount, slotKeys);
        if (slot < 0) continue;
        seedFlags[slot] = 1;
        if (counts) {
          atomicAdd(&counts[slot], 1);
          ++tally;
        }
      }
  if (counts && tally > 0) atomicAdd(&counters[0], tally);
}

__global__ void pointListOffsetKernel(const int32_t* activeList, int32_t activeCount, const int32_t* counts,
                                      int32_t* offsets, int32_t* cursors, int32_t* counters) {
  const int32_t i = segmentThread();
  if (i >= activeCount) return;
  const int32_t slot = activeList[i];
  const int32_t n = counts[slot];
  if (n < 1) return;
  offsets[slot] = atomicAdd(&counters[1], n);
  cursors[slot] = 0;
}

__global__ void pointListFillKernel(const NmbPointSeg* segments, int32_t segmentCount, const uint64_t* hashKeys,
                                    const int32_t* hashSlots, int32_t hashMask, const int32_t* counts,
                                    const int32_t* offsets, int32_t* cursors, int32_t* list) {
  const int32_t i = segmentThread();
  if (i >= segmentCount) return;
  const NmbPointSeg& s = segments[i];
  if (!(s.weight > 0.0f)) return;
  const SegmentTiles t = segmentTiles(s);
  if (!t.valid) return;
  for (int32_t tz = t.lo[2]; tz <= t.hi[2]; ++tz)
    for (int32_t ty = t.lo[1]; ty <= t.hi[1]; ++ty)
      for (int32_t tx = t.lo[0]; tx <= t.hi[0]; ++tx) {
        if (!segmentTouchesTile(s, tx, ty, tz)) continue;
        const int32_t slot = lookupTileSlot(makeTileKey(tx, ty, tz), hashKeys, hashSlots, hashMask);
        if (slot < 0) continue;
        const int32_t n = counts[slot];
        if (n < 1) continue;
        const int32_t k = atomicAdd(&cursors[slot], 1);
        if (k < n) list[offsets[slot] + k] = i;
      }
}

// The splat's shared sums (the largest variant's size), reached through a
// plain function: a static __shared__ array inside a template is not block
// storage on the cpu backend.
constexpr int32_t kSplatSumWords = 32768 / sizeof(unsigned long long);
static __device__ unsigned long long* splatSharedSums() {
  __shared__ unsigned long long sums[kSplatSumWords];
  return sums;
}

template <bool A, bool B, bool C, bool D>
__global__ void __launch_bounds__(1024)
    pointSplatKernel(const int32_t* activeList, const uint64_t* slotKeys, __half* density, __half* temperature,
                     __half* fuel, __half* velX, __half* velY, __half* velZ, const NmbPointSeg* segments,
                     const int32_t* counts, const int32_t* offsets, const int32_t* list, float dt,
                     float temperatureKeep, float uniformPush, int32_t fuelAndFlame, __half* flame,
                     float ignitionTemp, int32_t ignitionOn, float flameFloor, __half* crackle,
                     float crackleThreshold, __half* colourR, __half* colourG, __half* colourB, float* expansion,
                     int32_t sliceThickness, const float* trailFactors) {
  using Ch = SplatChannels<A, B, C, D>;
  unsigned long long* sums = splatSharedSums();
  static_assert(Ch::kCount * Ch::kBandValues <= kSplatSumWords, "splat sums exceed the shared-memory budget");

  const int32_t slot = activeList[blockIdx.x];
  const int32_t n = counts[slot];
  if (n < 1) return;
  const uint64_t key = slotKeys[slot];
  const int32_t ox = 32 * tileKeyX(key), oy = 32 * tileKeyY(key), oz = 32 * tileKeyZ(key);
  const int32_t z0 = static_cast<int32_t>(blockIdx.y) * sliceThickness;
  if (z0 >= 32) return;
  const int32_t z1 = min(z0 + sliceThickness, 32);
  const int32_t* tileList = list + offsets[slot];
  const int32_t tid = static_cast<int32_t>(threadIdx.y * blockDim.x + threadIdx.x);
  const int32_t threads = static_cast<int32_t>(blockDim.x * blockDim.y);

  // Does any segment reach the block's slices?
  int32_t reaches = 0;
  for (int32_t j = tid; j < n && !reaches; j += threads) {
    const NmbPointSeg& s = segments[tileList[j]];
    const float lo = fminf(s.start[2], s.end[2]) - s.radius, hi = fmaxf(s.start[2], s.end[2]) + s.radius;
    reaches = hi >= static_cast<float>(oz + z0 - 1) && lo <= static_cast<float>(oz + z1);
  }
  if (!__syncthreads_or(reaches)) return;

  for (int32_t z = z0; z < z1; ++z) {
    const float pz = static_cast<float>(oz + z);
    for (int32_t band = 0; band < 32; band += Ch::kRows) {
      for (int32_t v = tid; v < Ch::kCount * Ch::kBandValues; v += threads) sums[v] = 0ull;
      __syncthreads();
      for (int32_t j = tid; j < n; j += threads) {
        const int32_t index = tileList[j];
        const NmbPointSeg& s = segments[index];
        const float R = s.radius, R2 = R * R;
        const float ax = s.start[0], ay = s.start[1], az = s.start[2];
        const float dx = s.end[0] - ax, dy = s.end[1] - ay, dz = s.end[2] - az;
        float t0, t1;
        if (fabsf(dz) <= 1e-6f) {
          if (!(fabsf(az - pz) < R)) continue;
          t0 = 0.0f;
          t1 = 1.0f;
        } else {
          const float ta = (pz - R - az) / dz, tb = (pz + R - az) / dz;
          t0 = fmaxf(fminf(ta, tb), 0.0f);
          t1 = fminf(fmaxf(ta, tb), 1.0f);
          if (t0 > t1) continue;
        }
        const int32_t xlo = max(static_cast<int32_t>(ceilf(fminf(ax + t0 * dx, ax + t1 * dx) - R)) - ox, 0);
        const int32_t xhi = min(static_cast<int32_t>(floorf(fmaxf(ax + t0 * dx, ax + t1 * dx) + R)) - ox, 31);
        const int32_t ylo = max(static_cast<int32_t>(ceilf(fminf(ay + t0 * dy, ay + t1 * dy) - R)) - oy, band);
        const int32_t yhi =
            min(static_cast<int32_t>(floorf(fmaxf(ay + t0 * dy, ay + t1 * dy) + R)) - oy, band + Ch::kRows - 1);
        if (xlo > xhi || ylo > yhi) continue;
        const float L = sqrtf(dx * dx + dy * dy + dz * dz);
        const float w = s.weight;
        const float heat = D ? trailFactors[index] : 0.0f;
        const float pushScale = A ? s.push : 1.0f;
        const bool coloured = B && s.colour[0] >= 0.0f;
        for (int32_t ly = ylo; ly <= yhi; ++ly)
          for (int32_t lx = xlo; lx <= xhi; ++lx) {
            const float k = footprint(static_cast<float>(ox + lx) - ax, static_cast<float>(oy + ly) - ay, pz - az,
                                      dx, dy, dz, L, R2);
            if (!(k > 0.0f)) continue;
            const float wk = w * k;
            unsigned long long* cell = &sums[(ly - band) * 32 + lx];
            atomicAdd(cell + Ch::kWeight * Ch::kBandValues, toFixed(wk));
            atomicAdd(cell + Ch::kDensity * Ch::kBandValues, toFixed(s.density * wk));
            atomicAdd(cell + Ch::kTemperature * Ch::kBandValues, toFixed(s.temperature * (D ? k * heat : wk)));
            atomicAdd(cell + Ch::kFlame * Ch::kBandValues, toFixed(s.flame * (D && g_pyroFuelRef > 0.0f ? k * heat : wk)));
            const float vw = pushScale * wk;
            atomicAdd(cell + (Ch::kVel + 0) * Ch::kBandValues, toFixed(s.velocity[0] * vw));
            atomicAdd(cell + (Ch::kVel + 1) * Ch::kBandValues, toFixed(s.velocity[1] * vw));
            atomicAdd(cell + (Ch::kVel + 2) * Ch::kBandValues, toFixed(s.velocity[2] * vw));
            if (D) atomicAdd(cell + Ch::kHeat * Ch::kBandValues, toFixed(k * heat));
            if (A) atomicAdd(cell + Ch::kPush * Ch::kBandValues, toFixed(vw));
            if (coloured) {
              const float cw = s.density * wk;
              atomicAdd(cell + (Ch::kColour + 0) * Ch::kBandValues, toFixed(cw));
              atomicAdd(cell + (Ch::kColour + 1) * Ch::kBandValues, toFixed(s.colour[0] * cw));
              atomicAdd(cell + (Ch::kColour + 2) * Ch::kBandValues, toFixed(s.colour[1] * cw));
              atomicAdd(cell + (Ch::kColour + 3) * Ch::kBandValues, toFixed(s.colour[2] * cw));
            }
            if (C) atomicAdd(cell + Ch::kExpansion * Ch::kBandValues, toFixed(s.flame * s.expansion * wk));
          }
      }
      __syncthreads();

      if (tid < Ch::kBandValues) {
        const unsigned long long* cell = &sums[tid];
        const double W = fromFixed(cell[Ch::kWeight * Ch::kBandValues]);
        if (W >= 1.0) {
          const int32_t lx = tid & 31, ly = band + (tid >> 5);
          const uint64_t idx = tileValueIndex(slot, lx, ly, z);
          double S[3] = {fromFixed(cell[(Ch::kVel + 0) * Ch::kBandValues]),
                         fromFixed(cell[(Ch::kVel + 1) * Ch::kBandValues]),
                         fromFixed(cell[(Ch::kVel + 2) * Ch::kBandValues])};
          if (g_ptVecNoiseAmp > 0.0f) applyVelocityNoise(S, ox + lx, oy + ly, oz + z);
          const float cover = fminf(static_cast<float>(W) * kSplatFixedInverse, 1.0f);
          const double densitySum = fromFixed(cell[Ch::kDensity * Ch::kBandValues]);
          const double flameSum = fromFixed(cell[Ch::kFlame * Ch::kBandValues]);
          double heatW = W;
          float heatCover = cover;
          if (D) {
            heatW = fromFixed(cell[Ch::kHeat * Ch::kBandValues]);
            heatCover = fminf(static_cast<float>(heatW) * kSplatFixedInverse, 1.0f);
          }
          const float heatAvgT = heatW >= 1.0 ? static_cast<float>(fromFixed(cell[Ch::kTemperature * Ch::kBandValues]) / heatW) : 0.0f;
          const float heatAvgF = heatW >= 1.0 ? static_cast<float>(flameSum / heatW) : 0.0f;

          // Density.
          const float add = dt * cover * static_cast<float>(densitySum / W);
          const float oldDensity = __half2float(density[idx]);
          const float newDensity = add > 0.0f ? oldDensity + add : oldDensity;
          if (add > 0.0f) density[idx] = __float2half_rn(newDensity);

          // Temperature: points only heat.
          const float target = heatCover * heatAvgT;
          float T = __half2float(temperature[idx]);
          if (T < target) {
            T = target + temperatureKeep * (T - target);
            temperature[idx] = __float2half_rn(T);
          }

          // Flame with combustion; fuel and ignition without.
          if (flame && g_pyroFuelRef > 0.0f && flameSum >= 1.0) {
            const float value = heatCover * heatAvgF / g_pyroFuelRef;
            if (value > __half2float(flame[idx])) flame[idx] = __float2half_rn(value);
          }
          if (fuelAndFlame && fuel && g_pyroFuelRef <= 0.0f && flameSum > 0.0) {
            const float newFuel = __half2float(fuel[idx]) + dt * cover * static_cast<float>(flameSum / W);
            fuel[idx] = __float2half_rn(newFuel);
            if (flame && ignitionOn && T >= ignitionTemp) {
              const float old = __half2float(flame[idx]);
              const float kept = old > 0.000244140625f ? old : 0.0f;
              const float lit = fmaxf(kept, fmaxf(fminf(newFuel, kFlameSourceCap), flameFloor * cover));
              flame[idx] = __float2half_rn(lit);
              if (crackle && lit > kept) crackle[idx] = __float2half_rn(lit >= crackleThreshold ? lit : 0.0f);
            }
          }

          // Velocity.
          __half* vel[3] = {velX, velY, velZ};
          if (A) {
            const double P = fromFixed(cell[Ch::kPush * Ch::kBandValues]);
            if (P != 0.0) {
              const float gain = cover * static_cast<float>(P / W);
              for (int a = 0; a < 3; ++a) {
                const float v = __half2float(vel[a][idx]);
                vel[a][idx] = __float2half_rn(v + gain * (static_cast<float>(S[a] / P) - v));
              }
            }
          } else if (uniformPush > 0.0f) {
            for (int a = 0; a < 3; ++a) {
              const float v = __half2float(vel[a][idx]);
              vel[a][idx] = __float2half_rn(v + uniformPush * cover * (static_cast<float>(S[a] / W) - v));
            }
          }

          // Colour: the density-weighted mix of the old colour and the points'.
          if (B && colourR && add > 0.0f) {
            const double cw = fromFixed(cell[Ch::kColour * Ch::kBandValues]);
            if (fmin(cw, densitySum) >= 1.0) {
              const float share = fminf(static_cast<float>(cw / densitySum), 1.0f);
              const float f = fminf(add * share / fmaxf(newDensity, 1e-6f), 1.0f);
              __half* colour[3] = {colourR, colourG, colourB};
              for (int a = 0; a < 3; ++a) {
                const float c = __half2float(colour[a][idx]);
                const float t = static_cast<float>(fromFixed(cell[(Ch::kColour + 1 + a) * Ch::kBandValues]) / cw);
                colour[a][idx] = __float2half_rn(c + f * (t - c));
              }
            }
          }

          // Expansion source.
          if (C && expansion && g_pyroFuelRef > 0.0f) {
            const double es = fromFixed(cell[Ch::kExpansion * Ch::kBandValues]);
            if (fmin(W, es) >= 1.0) {
              const float e = fminf(cover * static_cast<float>(es / W) / g_pyroFuelRef, 0.25f / fmaxf(dt, 1e-6f));
              expansion[idx] += e;
            }
          }
        }
      }
      __syncthreads();
    }
  }
}


// ---- host side ----------------------------------------------------------------------

namespace {

using SplatKernelPtr = void (*)(const int32_t*, const uint64_t*, __half*, __half*, __half*, __half*, __half*, __half*,
                                const NmbPointSeg*, const int32_t*, const int32_t*, const int32_t*, float, float,
                                float, int32_t, __half*, float, int32_t, float, __half*, float, __half*, __half*,
                                __half*, float*, int32_t, const float*);

// The sixteen instances by variant bits (1 A, 2 B, 4 C, 8 D).
const SplatKernelPtr kSplatVariants[16] = {
    pointSplatKernel<false, false, false, false>, pointSplatKernel<true, false, false, false>,
    pointSplatKernel<false, true, false, false>,  pointSplatKernel<true, true, false, false>,
    pointSplatKernel<false, false, true, false>,  pointSplatKernel<true, false, true, false>,
    pointSplatKernel<false, true, true, false>,   pointSplatKernel<true, true, true, false>,
    pointSplatKernel<false, false, false, true>,  pointSplatKernel<true, false, false, true>,
    pointSplatKernel<false, true, false, true>,   pointSplatKernel<true, true, false, true>,
    pointSplatKernel<false, false, true, true>,   pointSplatKernel<true, false, true, true>,
    pointSplatKernel<false, true, true, true>,    pointSplatKernel<true, true, true, true>,
};

int64_t substepSegmentCount(const SimSolver* sim) {
  const int64_t m = std::max(sim->trailsOn ? sim->trailSegmentCount : 1, 1);
  return std::min<int64_t>(int64_t(sim->pointCount) * m, sim->pointSegmentCapacity);
}

}  // namespace

void launchPointTileMarks(SimSolver* sim, bool withList) {
  if (!sim || sim->pointCount <= 0 || !sim->pointSegments.data || !sim->pointListCounters.data) return;
  const int64_t segments = substepSegmentCount(sim);
  if (segments <= 0 || segments > INT32_MAX) return;
  int32_t* counts = nullptr;
  if (withList) {
    if (!sim->pointTileCount.data) return;
    counts = sim->pointTileCount.as<int32_t>();
  } else if (sim->pointTileCount.data) {
    zeroDeviceArray32(&sim->pointTileCount, &sim->stream);
  }
  const int32_t n = static_cast<int32_t>(segments);
  NMB_LAUNCH(pointMarkTilesKernel, (n + 255) / 256, 256, 0, sim->stream.stream)
  (sim->pointSegments.as<NmbPointSeg>(), n, sim->hashKeys.as<uint64_t>(), sim->hashSlots.as<int32_t>(),
   sim->hashMask, sim->freeList.as<int32_t>(), sim->freeCount.as<int32_t>(), sim->claimOverflow.as<int32_t>(),
   sim->activeList.as<int32_t>(), sim->activeCount.as<int32_t>(), sim->slotKeys.as<uint64_t>(),
   sim->slotMarks.as<int32_t>(), counts, sim->pointListCounters.as<int32_t>());
}

void buildPointTileLists(SimSolver* sim, int32_t entries) {
  if (!sim || entries <= 0 || sim->pointCount <= 0 || !sim->pointTileCount.data) return;
  if (sim->pointList.count < static_cast<uint64_t>(entries)) return;
  const int32_t active = sim->stepFrame ? sim->stepFrame->activeCount : readSimActiveCount(sim);
  if (active <= 0) return;
  NMB_LAUNCH(pointListOffsetKernel, (active + 255) / 256, 256, 0, sim->stream.stream)
  (sim->activeList.as<int32_t>(), active, sim->pointTileCount.as<int32_t>(), sim->pointTileOffset.as<int32_t>(),
   sim->pointTileCursor.as<int32_t>(), sim->pointListCounters.as<int32_t>());
  const int32_t n = static_cast<int32_t>(substepSegmentCount(sim));
  NMB_LAUNCH(pointListFillKernel, (n + 255) / 256, 256, 0, sim->stream.stream)
  (sim->pointSegments.as<NmbPointSeg>(), n, sim->hashKeys.as<uint64_t>(), sim->hashSlots.as<int32_t>(),
   sim->hashMask, sim->pointTileCount.as<int32_t>(), sim->pointTileOffset.as<int32_t>(),
   sim->pointTileCursor.as<int32_t>(), sim->pointList.as<int32_t>());
}

PointVelocityNoise pointVelocityNoise(const SimParams& p, const float noiseOffset[3]) {
  PointVelocityNoise n{};
  const float* h = p.pointSpawnHeader;
  n.amplitude = h[0] > 0.0f && h[1] > 0.0f ? h[0] : 0.0f;
  n.invSize = h[1];
  n.offset = h[2];
  n.rough = h[3];
  for (int a = 0; a < 3; ++a) n.seedOffset[a] = noiseOffset[a];
  return n;
}

cudaError_t uploadPointVelocityNoise(const PointVelocityNoise& n, void* holder) {
  const cudaStream_t stream = static_cast<CudaStreamHolder*>(holder)->stream;
  cudaError_t err = cudaMemcpyToSymbolAsync(g_ptVelNoiseSeedOff, n.seedOffset, sizeof(n.seedOffset), 0,
                                            cudaMemcpyHostToDevice, stream);
  if (err == cudaSuccess)
    err = cudaMemcpyToSymbolAsync(g_ptVecNoiseAmp, &n.amplitude, 4, 0, cudaMemcpyHostToDevice, stream);
  if (err == cudaSuccess)
    err = cudaMemcpyToSymbolAsync(g_ptVecNoiseInvSize, &n.invSize, 4, 0, cudaMemcpyHostToDevice, stream);
  if (err == cudaSuccess)
    err = cudaMemcpyToSymbolAsync(g_ptVecNoiseOffset, &n.offset, 4, 0, cudaMemcpyHostToDevice, stream);
  if (err == cudaSuccess)
    err = cudaMemcpyToSymbolAsync(g_ptVecNoiseRough, &n.rough, 4, 0, cudaMemcpyHostToDevice, stream);
  return err;
}

void launchPointSplat(const PointSplatLaunch& L, int32_t variant) {
  SimSolver* sim = L.sim;
  if (!sim || !L.params || variant < 0 || variant > 15) return;
  const SimParams& p = *L.params;
  const dim3 grid(static_cast<unsigned>(L.grid[0]), static_cast<unsigned>(L.grid[1]), static_cast<unsigned>(L.grid[2]));
  const dim3 block(static_cast<unsigned>(L.block[0]), static_cast<unsigned>(L.block[1]),
                   static_cast<unsigned>(L.block[2]));
  if (grid.x == 0) return;
  const int32_t depth = *L.slabDepth >= 1 && *L.slabDepth <= 32 ? *L.slabDepth : kSplatSliceThickness;
  __half* flame = liveFlame(sim);
  const float heat = *L.pointHeat;
  const float* trail = (variant & kSplatTrails) ? sim->pointSegmentTrail.as<float>() : nullptr;
  NMB_LAUNCH(kSplatVariants[variant], grid, block, 0, sim->stream.stream)
  (sim->activeList.as<int32_t>(), sim->slotKeys.as<uint64_t>(), static_cast<__half*>(sim->density.data),
   static_cast<__half*>(sim->temperature.data), liveFuel(sim), static_cast<__half*>(sim->velocityX.data),
   static_cast<__half*>(sim->velocityY.data), static_cast<__half*>(sim->velocityZ.data),
   sim->pointSegments.as<NmbPointSeg>(), sim->pointTileCount.as<int32_t>(), sim->pointTileOffset.as<int32_t>(),
   sim->pointList.as<int32_t>(), p.dt, std::exp(-50.0f * p.dt), *L.blendFraction,
   sim->flameLive && sim->fuelLive ? 1 : 0, flame, p.igniteAtEmission ? -1.0f : p.ignitionTemp, 1,
   heat > 20.0f ? heat / 20.0f : 0.0f, flame ? liveCrackle(sim) : nullptr, kSplatCrackleThreshold,
   (variant & kSplatColour) ? *L.colourR : nullptr, (variant & kSplatColour) ? *L.colourG : nullptr,
   (variant & kSplatColour) ? *L.colourB : nullptr, (variant & kSplatExpansion) ? *L.expansion : nullptr, depth,
   trail);
}
