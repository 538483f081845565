// Combustion: the burn of fuel into flame, and the flame's soot, heat and
// expansion; the flame spread that pre-heats cold fuel next to a fire so the
// burn ignites it. Both run in the "pyroburn" stage of every substep, the
// spread first, over every active tile (one 32 x 32 block per tile; thread
// (x, y) walks its core column in z).
//
// Fuel of 20 makes a flame of 1 (the flame per unit of fuel is 1/20). A
// flame falls linearly to zero over its lifespan; while it burns it raises
// the density to (or adds) soot, pulls the temperature towards a target and
// writes the expansion source of the pressure solve. Temperatures never rise
// above 500 in these kernels.
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "nmb_cuda.h"

#include <cstddef>
#include <cstdint>

// Highest temperature the burn and the spread may produce.
inline constexpr float kBurnTemperatureCap = 500.0f;
// Samples of the soot and heat curves over the normalised flame 0..1.
inline constexpr int32_t kBurnCurveSamples = 32;

// Burn parameters of one substep, by value (424 bytes, 8-byte aligned). The
// fields the kernel does not read are kept at the values the step stores so
// the record stays one fixed layout.
struct NmbPyroBurn {
  float flameDecay;          // flame lost per substep (dt / lifespan; 2 without a lifespan)
  float dt;                  // substep duration, seconds
  int32_t sootOperation;     // non-zero: density is raised to the soot value; 0: soot is added
  float sootRelease;         // soot at full flame; 0 switches soot off
  float sootRangeMin;        // flame range normalised for the soot
  float sootRangeMax;
  int32_t sootShape;
  float sootTiming;
  int32_t heatMode;          // 1: temperature pulled towards the heat target; other: no heat
  float flameHeat;           // heat target at full flame
  float heatKeep;            // heat retention per substep, exp(-strength dt)
  float heatRangeMin;
  float heatRangeMax;
  int32_t heatShape;
  float heatTiming;
  float expansionStrength;   // expansion source at full flame
  float expansionRangeMin;
  float expansionRangeMax;
  int32_t expansionShape;
  float expansionTiming;
  int32_t sootCurveMode;     // 1: the normalised soot flame is remapped through sootCurve
  int32_t heatCurveMode;
  float sootCurve[kBurnCurveSamples];
  float heatCurve[kBurnCurveSamples];
  uint64_t noiseSlotKeys;
  float noiseAmpA;
  float noiseFreqA;
  float noiseAmpB;
  float noiseFreqB;
  float reserved0;
  float ignitionTemp;        // fuel at or above it burns
  float burnFraction;        // fraction of the fuel burnt per substep
  float fuelScale;           // flame per unit of fuel
  uint64_t extraHeat;
  float burnNoiseBlend;
  uint64_t burnNoiseSeed;
  uint64_t burnNoiseSlotKeys;
  float reserved1;
  float reserved2;
};
static_assert(sizeof(NmbPyroBurn) == 424, "NmbPyroBurn is passed to the burn kernel by value");
static_assert(alignof(NmbPyroBurn) == 8);
static_assert(offsetof(NmbPyroBurn, heatMode) == 32);
static_assert(offsetof(NmbPyroBurn, expansionStrength) == 60);
static_assert(offsetof(NmbPyroBurn, sootCurveMode) == 80);
static_assert(offsetof(NmbPyroBurn, sootCurve) == 88);
static_assert(offsetof(NmbPyroBurn, heatCurve) == 216);
static_assert(offsetof(NmbPyroBurn, noiseFreqA) == 356);
static_assert(offsetof(NmbPyroBurn, noiseFreqB) == 364);
static_assert(offsetof(NmbPyroBurn, ignitionTemp) == 372);
static_assert(offsetof(NmbPyroBurn, burnFraction) == 376);
static_assert(offsetof(NmbPyroBurn, fuelScale) == 380);
static_assert(offsetof(NmbPyroBurn, burnNoiseBlend) == 392);

// Flame spread parameters of one substep, by value (40 bytes). The same
// record serves every pass.
struct NmbPyroSpread {
  float spreadRate;          // k, per second
  float passDt;              // duration of one pass, seconds
  float ignitionBand;        // pilot temperature P the spread heats towards
  float ignitionTemp;        // Ti, at least 0
  float noiseAmount;
  float noiseInvScale;
  float noiseTime;
  int32_t passIndex;
  uint64_t slotKeys;         // the solver's per-slot TileKey table
};
static_assert(sizeof(NmbPyroSpread) == 40, "NmbPyroSpread is passed to the spread kernel by value");
static_assert(offsetof(NmbPyroSpread, slotKeys) == 32);

// Burns fuel into flame where it is hot enough or already burning, decays the
// flame and writes soot, heat and the expansion source. `flame` null: nothing
// burns and the expansion is 0 everywhere; `fuel` null: nothing new ignites.
// Every core voxel of every listed tile of `expansion` is written.
__global__ void pyroBurnTileKernel(const int32_t* activeList, __half* flame, __half* temperature, __half* density,
                                   float* expansion, __half* fuel, NmbPyroBurn burn);

// One spread pass: the temperature increase of every cold fuel voxel next to
// a flame or to hot fuel, from its 26 neighbours (aprons of temperature and
// flame must be current); 0 elsewhere. Writes every core voxel of `increase`.
__global__ void pyroSpreadTileKernel(const int32_t* activeList, const __half* flame, const __half* temperature,
                                     const __half* fuel, float* increase, NmbPyroSpread spread);
// Adds the positive increases to the temperature, capped at 500.
__global__ void pyroSpreadApplyKernel(const int32_t* activeList, __half* temperature, const float* increase);

// Launchers: one 32 x 32 block per tile on `stream`; nothing for a count of 0
// or less. They return the launch error.
cudaError_t launchPyroBurn(int32_t activeCount, const int32_t* activeList, __half* flame, __half* temperature,
                           __half* density, float* expansion, __half* fuel, const NmbPyroBurn& burn,
                           cudaStream_t stream);
cudaError_t launchPyroSpreadPass(int32_t activeCount, const int32_t* activeList, const __half* flame,
                                 __half* temperature, const __half* fuel, float* increase,
                                 const NmbPyroSpread& spread, cudaStream_t stream);
