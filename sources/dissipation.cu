#include "nmb_cuda.h"

#include "sources/dissipation.h"

#include "core/curve_lookup.h"
#include "core/tile_grid.h"

namespace {

constexpr int32_t kPlane = kTileStride * kTileStride;
constexpr int32_t kBlockThreads = 1024;
// Damping blends from the air value at density 0.02 to the smoke value at 0.15.
constexpr float kClearAir = 0.02f;
constexpr float kSmokeBlendWidth = 0.13f;
// Momentum samples: every 8th voxel on each axis.
constexpr int32_t kSampleMask = 7;

__device__ inline float loadHalf(const __half* p, uint64_t i) { return __half2float(p[i]); }
__device__ inline void storeHalf(__half* p, uint64_t i, float v) { p[i] = __float2half_rn(v); }

// Weight of the density decay at one voxel: the control field normalised over
// its range (a range of 1e-9 or less is a step at the minimum), clamped,
// remapped through the graph when asked, and never negative.
__device__ inline float controlWeight(const NmbCtrlSpec& c, float value) {
  const float span = c.rangeMax - c.rangeMin;
  float t = fabsf(span) > 1e-9f ? (value - c.rangeMin) / span : (value >= c.rangeMin ? 1.0f : 0.0f);
  t = fminf(fmaxf(t, 0.0f), 1.0f);
  if (c.useGraph) t = curveLookup32(c.graph, t);
  return fmaxf(t, 0.0f);
}

// Fixed-point momentum, rounded to nearest with halves away from zero.
__device__ inline unsigned long long momentumUnits(float v) {
  return static_cast<unsigned long long>(llroundf(v * static_cast<float>(kMomentumUnits)));
}

}  // namespace

__global__ void __launch_bounds__(1024)
dissipationTileKernel(const int32_t* activeList, __half* density, __half* temperature, __half* velX, __half* velY,
                      __half* velZ, int32_t model, float linearLoss, float densityKeep, float floorLoss, __half* fuel,
                      float fuelKeep, int32_t fuelLive, float temperatureKeep, float smokeKeep, float speedCeiling,
                      float airKeep, float burnout, float smokeRatio, float ignitionTemp, float holdTemp,
                      const __half* flame, NmbCtrlSpec control, int32_t* stats, unsigned long long* sums,
                      int32_t limiterOrder, float limiterExponent, unsigned long long* massCell,
                      float controlFraction, float secondThreshold, float fastThreshold) {
  // Only the exponential decay model exists; the other arguments keep the
  // launch's fixed layout.
  (void)model;
  (void)linearLoss;
  (void)floorLoss;
  (void)burnout;
  (void)smokeRatio;
  (void)ignitionTemp;
  (void)holdTemp;
  (void)massCell;
  (void)controlFraction;
  __shared__ float sSpeed2[kBlockThreads];
  __shared__ uint32_t sCounts[kBlockThreads];

  const int32_t x = static_cast<int32_t>(threadIdx.x), y = static_cast<int32_t>(threadIdx.y);
  const int32_t thread = y * 32 + x;
  const int32_t slot = activeList[blockIdx.x];
  const uint64_t base = tileValueIndex(slot, x, y, 0);
  const bool withStats = stats != nullptr && sums != nullptr;
  const bool fuelOn = fuelLive != 0 && fuel != nullptr;
  const float fast = fastThreshold * speedCeiling;
  const float second = secondThreshold > 0.0f ? secondThreshold * fast : 0.0f;
  const bool sampleColumn = (x & kSampleMask) == 0 && (y & kSampleMask) == 0;
  float largest2 = 0.0f;
  uint32_t fastCount = 0, secondCount = 0;

  for (int32_t z = 0; z < kTileSize; ++z) {
    const uint64_t i = base + static_cast<uint64_t>(z) * kPlane;
    const float d = loadHalf(density, i);
    const float t = loadHalf(temperature, i);
    float u = loadHalf(velX, i), v = loadHalf(velY, i), w = loadHalf(velZ, i);

    float dNew = densityKeep * d;
    if (control.source >= 0) {
      float value;
      if (control.source == 0) {
        value = d;
      } else if (control.source == 1) {
        value = t;
      } else if (control.source == 2) {
        value = flame ? loadHalf(flame, i) : 0.0f;
      } else {
        value = sqrtf(u * u + v * v + w * w);
      }
      dNew = d * powf(densityKeep, controlWeight(control, value));
    }
    storeHalf(density, i, fmaxf(dNew, 0.0f));
    storeHalf(temperature, i, fminf(fmaxf(t * temperatureKeep, 0.0f), 500.0f));
    if (fuelOn) storeHalf(fuel, i, fmaxf(loadHalf(fuel, i) * fuelKeep, 0.0f));

    // Clear air is damped with the air value, smoke with the smoke value.
    const float a = fminf(fmaxf(1.0f - (d - kClearAir) / kSmokeBlendWidth, 0.0f), 1.0f);
    const float airWeight = a * a * (3.0f - 2.0f * a);
    const float k = smokeKeep + (airKeep - smokeKeep) * airWeight;
    u *= k;
    v *= k;
    w *= k;
    const float speed2 = u * u + v * v + w * w;
    const float speed = sqrtf(speed2);

    if (withStats) {
      largest2 = fmaxf(largest2, speed2);
      if (speed > fast) ++fastCount;
      if (secondThreshold > 0.0f && speed > second) ++secondCount;
      if (sampleColumn && (z & kSampleMask) == 0 && d > kClearAir) {
        atomicAdd(sums + 0, momentumUnits(u));
        atomicAdd(sums + 1, momentumUnits(v));
        atomicAdd(sums + 2, momentumUnits(w));
        atomicAdd(stats + 5, 1);
      }
    }

    const float f = speedCeiling > 0.0f ? speedLimitFactor(speed / speedCeiling, limiterOrder, limiterExponent) : 1.0f;
    storeHalf(velX, i, f * u);
    storeHalf(velY, i, f * v);
    storeHalf(velZ, i, f * w);
  }

  if (!withStats) return;
  // Block reduction: the largest speed and the two counts (16 bits each; a
  // tile has 32,768 voxels).
  sSpeed2[thread] = largest2;
  sCounts[thread] = fastCount | (secondCount << 16);
  __syncthreads();
  for (int32_t half = kBlockThreads / 2; half > 0; half >>= 1) {
    if (thread < half) {
      sSpeed2[thread] = fmaxf(sSpeed2[thread], sSpeed2[thread + half]);
      sCounts[thread] += sCounts[thread + half];
    }
    __syncthreads();
  }
  if (thread == 0) {
    atomicMax(stats + 0, __float_as_int(sqrtf(sSpeed2[0])));
    const uint32_t counts = sCounts[0];
    if (counts & 0xFFFFu) atomicAdd(stats + 1, static_cast<int32_t>(counts & 0xFFFFu));
    if (counts >> 16) atomicAdd(stats + 2, static_cast<int32_t>(counts >> 16));
  }
}

cudaError_t launchDissipation(int32_t activeCount, const int32_t* activeList, __half* density, __half* temperature,
                              __half* velX, __half* velY, __half* velZ, __half* fuel, const __half* flame,
                              const DissipationArgs& a, int32_t* stats, int64_t* sums, cudaStream_t stream) {
  if (activeCount <= 0) return cudaSuccess;
  NMB_LAUNCH(dissipationTileKernel, activeCount, dim3(32, 32), 0, stream)
  (activeList, density, temperature, velX, velY, velZ, a.model, a.linearLoss, a.densityKeep, a.floorLoss, fuel,
   a.fuelKeep, a.fuelLive, a.temperatureKeep, a.smokeKeep, a.speedCeiling, a.airKeep, a.burnout, a.smokeRatio,
   a.ignitionTemp, a.holdTemp, flame, a.control, stats, reinterpret_cast<unsigned long long*>(sums), a.limiterOrder,
   a.limiterExponent, nullptr, a.controlFraction, a.secondThreshold, a.fastThreshold);
  return cudaPeekAtLastError();
}
