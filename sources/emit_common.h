// Small vector and hash helpers shared by the emission kernels (shape and
// layer emission): 3-vectors, the per-voxel hashes of the jitters, the
// direction-and-speed steer of the blend mode, one breakup noise value with
// its contrast, and the approach of a channel value to a target.
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "nmb_cuda.h"

#include <cstdint>

#include "core/emitter_noise.h"

#if defined(NMB_BACKEND_CUDA)
#define NMB_EMIT_CALL __device__ __forceinline__
// Large pieces kept out of line, so their registers are not live across a
// kernel's whole voxel loop.
#define NMB_EMIT_NOINLINE __device__ __noinline__
#else
#define NMB_EMIT_CALL inline
#define NMB_EMIT_NOINLINE inline
#endif

namespace nmb_emit {
struct Vec3 {
  float x, y, z;
};
__device__ __forceinline__ Vec3 v3(const float* v) { return Vec3{v[0], v[1], v[2]}; }
__device__ __forceinline__ Vec3 add(Vec3 a, Vec3 b) { return Vec3{a.x + b.x, a.y + b.y, a.z + b.z}; }
__device__ __forceinline__ Vec3 sub(Vec3 a, Vec3 b) { return Vec3{a.x - b.x, a.y - b.y, a.z - b.z}; }
__device__ __forceinline__ Vec3 mul(Vec3 a, float s) { return Vec3{a.x * s, a.y * s, a.z * s}; }
__device__ __forceinline__ float dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
__device__ __forceinline__ float len(Vec3 a) { return sqrtf(dot(a, a)); }
__device__ __forceinline__ Vec3 cross(Vec3 a, Vec3 b) {
  return Vec3{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
__device__ __forceinline__ float sat(float v) { return fminf(fmaxf(v, 0.0f), 1.0f); }

// U(h): (h ^ h >> 13) x 1274126177, low 24 bits folded with the high 16, in [0, 1).
__host__ __device__ __forceinline__ float hashUnit01(uint32_t h) {
  const uint32_t h1 = (h ^ (h >> 13)) * 1274126177u;
  return static_cast<float>((h1 & 0xFFFFFFu) ^ (h1 >> 16)) * (1.0f / 16777216.0f);
}

// The three per-voxel position hashes of the jitter, seeded with s (the
// tests compute them on the host too).
__host__ __device__ __forceinline__ Vec3 voxelHashes(int32_t x, int32_t y, int32_t z, int32_t s) {
  const uint32_t ux = static_cast<uint32_t>(x), uy = static_cast<uint32_t>(y), uz = static_cast<uint32_t>(z);
  const uint32_t us = static_cast<uint32_t>(s);
  const uint32_t hx = ((ux + us) * 73856093u ^ uy * 19349663u) ^ uz * 83492791u;
  const uint32_t hy = (((uy + us) * 19349663u - 1760161443u) ^ ux * 73856093u) ^ uz * 83492791u;
  const uint32_t hz = ((uz + us) * 83492791u + 483767553u) ^ ux * 73856093u ^ uy * 19349663u;
  return Vec3{hashUnit01(hx), hashUnit01(hy), hashUnit01(hz)};
}


// Turns u towards vt by the direction blend beta and blends its speed by sigma.
NMB_EMIT_CALL Vec3 steerVelocity(Vec3 u, Vec3 vt, float beta, float sigma) {
  const float lu = len(u), lv = len(vt);
  if (!(lu > 1e-10f) && !(lv > 1e-10f)) return add(u, mul(sub(vt, u), beta));
  Vec3 dir;
  if (!(lu > 1e-10f)) {
    dir = mul(vt, 1.0f / lv);
  } else if (!(lv > 1e-10f)) {
    dir = mul(u, 1.0f / lu);
  } else {
    const Vec3 av = mul(vt, 1.0f / lv), bv = mul(u, 1.0f / lu);
    const float co = fminf(fmaxf(dot(av, bv), -1.0f), 1.0f);
    if (co > 0.99999f) {
      dir = av;
    } else {
      Vec3 p;
      if (co < -0.99999f) {
        // The basis axis of av's smallest component, made orthogonal to av.
        const float ax = fabsf(av.x), ay = fabsf(av.y), az = fabsf(av.z);
        const Vec3 e = ax <= ay && ax <= az ? Vec3{1, 0, 0} : (ay <= az ? Vec3{0, 1, 0} : Vec3{0, 0, 1});
        p = sub(e, mul(av, dot(e, av)));
      } else {
        p = sub(bv, mul(av, co));
      }
      p = mul(p, 1.0f / fmaxf(len(p), 1e-20f));
      const float phi = (1.0f - beta) * acosf(co);
      dir = add(mul(av, cosf(phi)), mul(p, sinf(phi)));
    }
  }
  return mul(dir, lu + sigma * (lv - lu));
}

// One breakup noise value with its contrast.
NMB_EMIT_CALL float breakupAt(int32_t kind, float x, float y, float z, float phase, int32_t octaves, float contrast) {
  float n = nmb_noise::breakupSourceField01(kind, x, y, z, phase, octaves);
  if (contrast > 0.0f) n = sat((n - 0.5f) * (1.0f + 3.0f * contrast) + 0.5f);
  return n;
}

// Approach of a channel value towards a target that is larger: raise sets
// it, pull keeps `keep` of the difference.
__device__ __forceinline__ float approach(float old, float target, float keep) {
  return target > old ? target + keep * (old - target) : old;
}

// Density and temperature of one voxel under an emitter's operations: mode 0
// adds rate x c x mask; the others approach target x cTarget x mask (raise
// for density mode 1 and temperature mode 2, else pull). The shape emitter
// passes cTarget = c, the layer emitter min(c, 1). Args is the kernel's
// argument record (density, temperature, the ops, rates, targets, pullKeep).
// Returns the new density and temperature.
struct EmittedDT {
  float density;
  float temperature;
};
template <class Args>
__device__ __forceinline__ EmittedDT emitDensityTemperature(const Args& a, uint64_t idx, float c, float cTarget, float md,
                                                        float mt) {
  float D = __half2float(a.density[idx]);
  if (a.densityOp == 0)
    D += a.densityRate * c * md;
  else
    D = approach(D, a.densityTarget * cTarget * md, a.densityOp == 1 ? 0.0f : a.pullKeep);
  a.density[idx] = __float2half_rn(D);
  float T = __half2float(a.temperature[idx]);
  if (a.temperatureOp == 0)
    T += a.temperatureRate * c * mt;
  else
    T = approach(T, a.temperatureTarget * cTarget * mt, a.temperatureOp == 2 ? 0.0f : a.pullKeep);
  a.temperature[idx] = __float2half_rn(T);
  return EmittedDT{D, T};
}

// Flame of one voxel after its fuel changed by `fuelChange` to `fuelNew`.
// Ignition at emission: fuel added at or above the ignition temperature
// lights the voxel at least to min(fuel, 1) and to floorRate x fuelChange /
// fuelRate, and a flame that grew wakes the crackle. Flame emission (when
// `flameEmission`) then combines `target` by the emitter's flame operation
// (0 add x flameAddFactor, 1 raise, 2 pull). Args is the kernel's argument
// record (flame, crackle, the ignition and flame fields, pullKeep).
template <class Args>
__device__ __forceinline__ void emitFlame(const Args& a, uint64_t idx, float fuelChange, float fuelNew, float T,
                                          float floorRate, bool flameEmission, float target) {
  float L = __half2float(a.flame[idx]);
  if (fuelChange > 0.0f && a.igniteAtEmission && T >= a.igniteTemperature) {
    const float before = L > 0.000244140625f ? L : 0.0f;
    const float floorFlame = a.fuelRate > 0.0f ? floorRate * fuelChange / a.fuelRate : 0.0f;
    const __half stored = __float2half_rn(fmaxf(before, fmaxf(fminf(fuelNew, 1.0f), floorFlame)));
    a.flame[idx] = stored;
    L = __half2float(stored);
    if (a.crackle && L > before) a.crackle[idx] = __float2half_rn(L >= a.crackleThreshold ? L : 0.0f);
  }
  if (!flameEmission) return;
  bool changed = false;
  if (a.flameOp == 0) {
    if (a.flameAddFactor * target > 0.0f) {
      L += a.flameAddFactor * target;
      changed = true;
    }
  } else if (target > L) {
    L = approach(L, target, a.flameOp == 1 ? 0.0f : a.pullKeep);
    changed = true;
  }
  if (changed) a.flame[idx] = __float2half_rn(L);
}

}  // namespace nmb_emit
