// Dissipation: the last field stage of every substep. Density, temperature
// and fuel decay; the velocity is damped more in clear air than in smoke and
// limited softly to a ceiling of a few voxels per substep; the velocity
// statistics that the next frame's substep choice reads are gathered on the
// way. Density decay can be weighted by a control field.
//
// One 32 x 32 block per active tile; thread (x, y) walks its core column in z.
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "nmb_cuda.h"

#include <cmath>
#include <cstdint>

#include "core/sim_params.h"

// Statistics words (int32): 0 the largest damped speed as float bits, 1 voxels
// faster than the fast threshold, 2 voxels faster than the second threshold,
// 5 momentum samples. Momentum sums (int64 x 3): damped velocity x 2^20 of the
// samples (voxels on multiples of 8 with density above 0.02).
inline constexpr int32_t kDissipStatWords = 6;
inline constexpr int32_t kDissipSumWords = 3;
inline constexpr double kMomentumUnits = 1048576.0;

// Per-substep factors of the dissipation launch, in the kernel's argument order.
struct DissipationArgs {
  int32_t model;            // decay model (1: exponential)
  float linearLoss;         // not read by the exponential model
  float densityKeep;        // R
  float floorLoss;          // not read
  float fuelKeep;           // Rf
  int32_t fuelLive;
  float temperatureKeep;    // Rt
  float smokeKeep;          // Vs: velocity damping inside smoke
  float speedCeiling;       // C, voxels per second
  float airKeep;            // Va: velocity damping in clear air
  float burnout;            // not read
  float smokeRatio;         // not read
  float ignitionTemp;       // not read
  float holdTemp;           // not read
  NmbCtrlSpec control;      // density decay weight; source < 0: none
  int32_t limiterOrder;     // n of the soft limiter (1 + s^n)^(-1/n)
  float limiterExponent;    // E, the knee ratio (1: plain limiter)
  float controlFraction;    // not read
  float secondThreshold;    // Q, of the fast threshold
  float fastThreshold;      // P, of the ceiling
};

// Decays every core voxel of the listed tiles and, when `stats` and `sums`
// are given, adds the tile's statistics to them (three atomics per tile plus
// one per momentum sample). Null `fuel` or fuelLive 0 leaves fuel alone; null
// `flame` reads as 0 for the control field.
__global__ void dissipationTileKernel(const int32_t* activeList, __half* density, __half* temperature, __half* velX,
                                      __half* velY, __half* velZ, int32_t model, float linearLoss, float densityKeep,
                                      float floorLoss, __half* fuel, float fuelKeep, int32_t fuelLive,
                                      float temperatureKeep, float smokeKeep, float speedCeiling, float airKeep,
                                      float burnout, float smokeRatio, float ignitionTemp, float holdTemp,
                                      const __half* flame, NmbCtrlSpec control, int32_t* stats,
                                      unsigned long long* sums, int32_t limiterOrder, float limiterExponent,
                                      unsigned long long* massCell, float controlFraction, float secondThreshold,
                                      float fastThreshold);

// One launch over `activeCount` tiles on `stream` (nothing for 0 or less);
// returns the launch error.
cudaError_t launchDissipation(int32_t activeCount, const int32_t* activeList, __half* density, __half* temperature,
                              __half* velX, __half* velY, __half* velZ, __half* fuel, const __half* flame,
                              const DissipationArgs& args, int32_t* stats, int64_t* sums, cudaStream_t stream);

#if defined(NMB_BACKEND_CUDA)
#define NMB_DISSIP_HD __host__ __device__ __forceinline__
#else
#define NMB_DISSIP_HD inline
#endif

// The soft speed limit factor at s = speed / ceiling: (1 + s^n)^(-1/n) with
// E = 1, else min((1 + (s / E)^n)^(-E / n), (1 + s^2n)^(-1/2n)); an order
// below 1 acts as 4. A voxel at the ceiling keeps 2^(-1/n) of its speed.
NMB_DISSIP_HD float speedLimitFactor(float s, int32_t order, float exponent) {
  const float n = order >= 1 ? static_cast<float>(order) : 4.0f;
  if (exponent == 1.0f) return powf(1.0f + powf(s, n), -1.0f / n);
  const float knee = powf(1.0f + powf(s / exponent, n), -exponent / n);
  const float hard = powf(1.0f + powf(s, 2.0f * n), -0.5f / n);
  return fminf(knee, hard);
}
