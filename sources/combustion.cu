#include "nmb_cuda.h"

#include "sources/combustion.h"

#include "core/curve_lookup.h"
#include "core/tile_grid.h"

namespace {

constexpr int32_t kPlane = kTileStride * kTileStride;
// Fuel or flame below this counts as none.
constexpr float kFireEpsilon = 0.001f;

__device__ inline float loadHalf(const __half* p, uint64_t i) { return __half2float(p[i]); }
__device__ inline void storeHalf(__half* p, uint64_t i, float v) { p[i] = __float2half_rn(v); }

// The flame normalised over [lo, hi] and clamped to 0..1; a range narrower
// than 1e-6 is a step at hi.
__device__ inline float flameInRange(float f, float lo, float hi) {
  const float span = hi - lo;
  const float n = span > 1e-6f ? (f - lo) / span : (f >= hi ? 1.0f : 0.0f);
  return fminf(fmaxf(n, 0.0f), 1.0f);
}

__device__ inline float clamp01(float v) { return fminf(fmaxf(v, 0.0f), 1.0f); }

}  // namespace

__global__ void __launch_bounds__(1024)
pyroBurnTileKernel(const int32_t* activeList, __half* flame, __half* temperature, __half* density,
                   float* expansion, __half* fuel, NmbPyroBurn burn) {
  const int32_t slot = activeList[blockIdx.x];
  const uint64_t base = tileValueIndex(slot, static_cast<int32_t>(threadIdx.x), static_cast<int32_t>(threadIdx.y), 0);
  const bool burning = flame != nullptr && fuel != nullptr;
  for (int32_t z = 0; z < kTileSize; ++z) {
    const uint64_t i = base + static_cast<uint64_t>(z) * kPlane;
    float f = flame ? loadHalf(flame, i) : 0.0f;
    const float t = loadHalf(temperature, i);

    if (burning) {
      const float u = loadHalf(fuel, i);
      if (u > 0.0f && (t >= burn.ignitionTemp || f > kFireEpsilon)) {
        f = fmaxf(f, u * burn.fuelScale);
        float burned = u * burn.burnFraction;
        if (u - burned < kFireEpsilon) burned = u;  // no residue below the fire threshold
        storeHalf(fuel, i, u - burned);
      }
    }
    if (!(f > 0.0f)) {
      expansion[i] = 0.0f;
      continue;
    }

    // Linear decay; a flame that dies within the substep acts only for the
    // part of the substep it lived.
    const float decay = burn.flameDecay;
    const float d = fminf(f, decay);
    const float alive = decay > 0.0f ? d / decay : 1.0f;
    storeHalf(flame, i, f - d);

    if (burn.sootRelease > 0.0f) {
      float n = flameInRange(f, burn.sootRangeMin, burn.sootRangeMax);
      if (burn.sootCurveMode == 1) n = curveLookup32(burn.sootCurve, n);
      const float v = alive * n * burn.sootRelease;
      const float dens = loadHalf(density, i);
      if (burn.sootOperation != 0) {
        if (v > dens) storeHalf(density, i, v);  // soot raises the density, never lowers it
      } else if (burn.dt * v > 0.0f) {
        storeHalf(density, i, dens + burn.dt * v);
      }
    }

    if (burn.heatMode == 1 && burn.flameHeat > 0.0f) {
      const float target = flameInRange(f, burn.heatRangeMin, burn.heatRangeMax) * burn.flameHeat;
      if (t < target) {
        const float raised = fminf(t + alive * (target - t) * (1.0f - burn.heatKeep), kBurnTemperatureCap);
        if (raised > t) storeHalf(temperature, i, raised);
      }
    }

    float e = 0.0f;
    if (burn.expansionStrength > 0.0f)
      e = alive * flameInRange(f, burn.expansionRangeMin, burn.expansionRangeMax) * burn.expansionStrength;
    expansion[i] = e;
  }
}

__global__ void __launch_bounds__(1024)
pyroSpreadTileKernel(const int32_t* activeList, const __half* flame, const __half* temperature, const __half* fuel,
                     float* increase, NmbPyroSpread spread) {
  const int32_t slot = activeList[blockIdx.x];
  const uint64_t base = tileValueIndex(slot, static_cast<int32_t>(threadIdx.x), static_cast<int32_t>(threadIdx.y), 0);
  const float pilot = spread.ignitionBand;
  const float ignition = spread.ignitionTemp;
  const float gain = 1.0f - expf(-spread.spreadRate * spread.passDt);
  for (int32_t z = 0; z < kTileSize; ++z) {
    const uint64_t i = base + static_cast<uint64_t>(z) * kPlane;
    const float u = loadHalf(fuel, i);
    const float f = loadHalf(flame, i);
    const float t = loadHalf(temperature, i);
    float out = 0.0f;
    if (u > kFireEpsilon && f <= kFireEpsilon && t < pilot) {
      float sum = 0.0f, weight = 0.0f;
      for (int32_t dz = -1; dz <= 1; ++dz)
        for (int32_t dy = -1; dy <= 1; ++dy)
          for (int32_t dx = -1; dx <= 1; ++dx) {
            const int32_t away = (dx != 0) + (dy != 0) + (dz != 0);
            if (away == 0) continue;
            // Face 14, edge 3, corner 1: the 26 weigh 128 together.
            const float g = away == 1 ? 14.0f : (away == 2 ? 3.0f : 1.0f);
            const int64_t j = static_cast<int64_t>(i) + (dz * kPlane + dy * kTileStride + dx);
            const float tn = loadHalf(temperature, j);
            float w = clamp01(100.0f * loadHalf(flame, j));
            if (ignition > 0.0f && w < 1.0f && loadHalf(fuel, j) > kFireEpsilon)
              w = fmaxf(w, clamp01(2.0f * tn / ignition - 1.0f));
            const float te = fminf(fmaxf(tn, pilot * w), pilot);
            if (te > t) {
              sum += g * (te - t);
              weight += g;
            }
          }
      if (sum > 0.0f) out = fminf(sum / fmaxf(weight, 30.0f) * gain, pilot - t);
    }
    increase[i] = out;
  }
}

__global__ void __launch_bounds__(1024)
pyroSpreadApplyKernel(const int32_t* activeList, __half* temperature, const float* increase) {
  const int32_t slot = activeList[blockIdx.x];
  const uint64_t base = tileValueIndex(slot, static_cast<int32_t>(threadIdx.x), static_cast<int32_t>(threadIdx.y), 0);
  for (int32_t z0 = 0; z0 < kTileSize; z0 += 8) {
#pragma unroll
    for (int32_t k = 0; k < 8; ++k) {
      const uint64_t i = base + static_cast<uint64_t>(z0 + k) * kPlane;
      const float inc = increase[i];
      if (inc > 0.0f) storeHalf(temperature, i, fminf(loadHalf(temperature, i) + inc, kBurnTemperatureCap));
    }
  }
}

cudaError_t launchPyroBurn(int32_t activeCount, const int32_t* activeList, __half* flame, __half* temperature,
                           __half* density, float* expansion, __half* fuel, const NmbPyroBurn& burn,
                           cudaStream_t stream) {
  if (activeCount <= 0) return cudaSuccess;
  NMB_LAUNCH(pyroBurnTileKernel, activeCount, dim3(32, 32), 0, stream)
  (activeList, flame, temperature, density, expansion, fuel, burn);
  return cudaPeekAtLastError();
}

cudaError_t launchPyroSpreadPass(int32_t activeCount, const int32_t* activeList, const __half* flame,
                                 __half* temperature, const __half* fuel, float* increase,
                                 const NmbPyroSpread& spread, cudaStream_t stream) {
  if (activeCount <= 0) return cudaSuccess;
  NMB_LAUNCH(pyroSpreadTileKernel, activeCount, dim3(32, 32), 0, stream)
  (activeList, flame, temperature, fuel, increase, spread);
  NMB_LAUNCH(pyroSpreadApplyKernel, activeCount, dim3(32, 32), 0, stream)(activeList, temperature, increase);
  return cudaPeekAtLastError();
}
