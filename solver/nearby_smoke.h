// Nearby-smoke fields, bulk speed and the front gate of the force stage.
//
// A nearby-smoke field carries a value of the smoke (its temperature, flame or
// bulk speed) a few voxels out from it, so that the disturbance's control can
// act just outside the smoke: seeded where density >= 0.05, then spread by 8
// passes that give each unknown voxel the mean of its known face neighbours.
// The front gate marks expanding regions (positive velocity divergence) for
// the shredding.
//
// Kernels: one 32 x 32 block per active tile, thread (x, y) walking z = 0..31
// of the core; float fields in the tile layout. Launchers skip a count of 0
// or less and return the launch error.
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "nmb_cuda.h"

#include <cstdint>

struct SimParams;
struct SimSolver;

// Field the combined force kernel's disturbance control reads instead of one
// of its own inputs (null: none), and which input it replaces (3 speed,
// 1 temperature, 2 flame). Uploaded on the stream before every full-path launch.
extern __device__ const float* g_nearbySmokeSpeed;
extern __device__ uint32_t g_nearbySmokeKind;

// Smoke is where density reaches this.
constexpr float kNearbySmokeDensity = 0.05f;
// Spread passes: the field reaches this many voxels beyond the smoke.
constexpr int32_t kNearbySmokePasses = 8;
// Divergence that opens the front gate fully.
constexpr float kFrontGateAmount = 2.0f;

// out = max(source, 0) where density >= 0.05, else -1.
__global__ void smokeFieldSeedKernel(const int32_t* activeList, const __half* density, const __half* source,
                                     float* out);
// A voxel with in >= 0 keeps it; else the mean of its face neighbours that are
// >= 0, or -1 when none is. Reads one apron layer.
__global__ void smokeFieldSpreadKernel(const int32_t* activeList, const float* in, float* out);
// out = bulk speed where density >= 0.05, else 0.
__global__ void smokeSpeedSeedBulkKernel(const int32_t* activeList, const __half* density, const float* bulkSpeed,
                                         float* out);
// As the field spread with "known" meaning > 0 and 0 for none.
__global__ void smokeSpeedSpreadKernel(const int32_t* activeList, const float* in, float* out);
// Length of the 5 x 5 x 5 mean of the three velocity components; reads two apron layers.
__global__ void bulkSpeedKernel(const int32_t* activeList, const __half* velX, const __half* velY,
                                const __half* velZ, float* out);
// gate = min(D / amount, 1) where the divergence D > 0, else 0; D from the
// faces (staggered) or by central differences.
__global__ void frontGateKernel(const int32_t* activeList, const __half* velX, const __half* velY,
                                const __half* velZ, float* gate, float amount, int32_t staggered);

// Two velocity apron layers refreshed (clamping rule), then the bulk speed into
// `out`. Nothing for a count of 0 or less.
void computeBulkSpeed(SimSolver* sim, int32_t activeCount, float* out);
// Bulk speed seeded on the smoke and spread 8 passes; returns the pool that
// holds the result (divergence).
float* spreadNearbySmokeSpeed(SimSolver* sim, int32_t activeCount);
// The source channel seeded on the smoke and spread 8 passes; returns the pool
// that holds the result (divergence).
float* spreadNearbySmokeField(SimSolver* sim, int32_t activeCount, const __half* source);

// The field built for the disturbance control of this substep.
struct NearbySmoke {
  const float* field = nullptr;  // null: none built
  uint32_t kind = 3;
};
// Which nearby-smoke field the frame's disturbance control asks for (all off
// without the combustion model or without disturbance).
struct NearbySmokeSwitches {
  bool speedSpread = false;  // disturbance acts on smoke, controlled by speed
  bool bulkSpeed = false;    // disturbance acts elsewhere, controlled by speed
  bool smokeField = false;   // disturbance acts on smoke, controlled by temperature or flame
};
NearbySmokeSwitches nearbySmokeSwitches(const SimParams& params);

// Builds the frame's nearby-smoke field (a later switch's result replaces an
// earlier one) and uploads the field pointer and kind on the stream, also
// when they are the defaults.
NearbySmoke buildNearbySmoke(SimSolver* sim, const SimParams& params, int32_t activeCount);
// The front gate into the float pool the nearby-smoke field does not occupy;
// returns that pool.
float* buildFrontGate(SimSolver* sim, const SimParams& params, int32_t activeCount, const float* nearbyField);
