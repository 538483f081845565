// Buoyancy and the combined body forces of the force stage.
//
// When no turbulence-like force is on, buoyancyTileKernel adds buoyancy alone.
// Otherwise applyForcesKernel accumulates, per voxel, buoyancy, curl-noise
// turbulence (with its detail weights), heat turbulence, wind turbulence,
// disturbance and shredding (each either smooth or a block operation) into F
// and applies v += dt F, rounded to half once per component.
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "nmb_cuda.h"

#include <cstdint>

struct SimParams;
struct SimSolver;
struct StepFrameValues;

// Front gate of the shredding: `amount` > 0 raises the smooth shredding gate
// to the gate field (a non-zero amount raises the block operation's gate);
// a null field counts as 0.
struct NmbFrontGates {
  float amount;
  float divScale;
  const float* gateField;
};

// Arguments of applyForcesKernel, in the order the stage derives them.
struct ApplyForcesArgs {
  const int32_t* activeList;
  const uint64_t* slotKeys;
  const __half* density;
  const __half* temperature;
  __half* velX;
  __half* velY;
  __half* velZ;
  float dt;
  float lift, densBuoy;
  float turbStr, turbFreq, turbPhase;
  int32_t octaves;
  float turbRoughExp;
  float driftX, driftY, driftZ;  // noise drift, voxels
  float windStr, windFreq, windPhase, windRoughExp;
  float heatStr, refTemperature, heatFreq, heatPhase, heatReachExp, heatRoughExp;
  float disturbStr, disturbFreq;
  float shredStr, shredFreq, shredVelScale;
  NmbFrontGates gates;
  const __half* flame;  // null: no flame pool (the flame reads 0)
  const float* tileMaxDensity;
  const float* tileMaxTemperature;
  float densitySkip, temperatureSkip;  // a tile below both gets no force at all
  float anisoY;                        // stretch of the turbulence noises' y coordinate
  float seedX, seedY, seedZ;           // noise offset of the seed, voxels
};

// Rows of a tile one block of the combined force kernel covers.
constexpr int32_t kForceRows = 16;

// vy += dt (lift T + densBuoy rho) on every core voxel.
__global__ void buoyancyTileKernel(const int32_t* activeList, const __half* density, const __half* temperature,
                                   __half* velY, float dt, float lift, float densBuoy);
// Grid = 2 x active tiles, block 32 x Rows: block b covers rows
// threadIdx.y + Rows (b mod 2) of tile activeList[b / 2]. Nearby: the
// disturbance block operation's control reads g_nearbySmokeSpeed.
template <bool Nearby, int Rows>
__global__ void applyForcesKernel(ApplyForcesArgs args);

// No turbulence-like force is on: the buoyancy kernel alone does the work.
bool buoyancyOnly(const SimParams& params);

// The kernel arguments of a substep, from the parameter copy, the step's frame
// values and the solver (gate field as built by the stage).
ApplyForcesArgs makeApplyForcesArgs(SimSolver* sim, const SimParams& params, const StepFrameValues& frame,
                                    const float* gateField);

// Launch applyForcesKernel<true, 16> (with a nearby-smoke field) or <false, 16>
// on the simulation's stream; a refused configuration skips the launch.
void stepApplyForcesFull(SimSolver* sim, const SimParams& params, const StepFrameValues& frame,
                         const float* gateField);
void stepApplyForcesBasic(SimSolver* sim, const SimParams& params, const StepFrameValues& frame,
                          const float* gateField);

// The combined forces of a substep: the buoyancy-only path, or the full path
// with its apron refreshes, the nearby-smoke field, the front gate and the
// combined kernel.
void applyCombinedForces(SimSolver* sim, const SimParams& params, const StepFrameValues& frame);
