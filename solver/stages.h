// Stages of the fluid solver that the step calls: transport (advection and
// diffusion with the continuity scaling), the wind snap shift, the force stage
// and the pressure stage. Each takes the SimSolver (the step's frame values
// through sim->stepFrame), the step's parameter copy and the substep, and
// queues its work on the simulation's stream; launch errors are left for the
// step's error check.
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "nmb_cuda.h"

#include <cstdint>

#include "core/sim_params.h"

struct SimSolver;

// Advection of every carried channel and the velocity, with the substep's solids.
void runAdvectionStage(SimSolver* sim, const SimParams& params, int32_t substep, const NmbAdvectSurfaces& surfaces);
// Diffusion of temperature, density and velocity.
void runDiffusionStage(SimSolver* sim, const SimParams& params, int32_t substep);
// Body forces, vorticity, curve flow, floor and colliders.
void runForceStage(SimSolver* sim, const SimParams& params, int32_t substep);
// Divergence, pressure solve, projection and the collisions after it.
void runPressureStage(SimSolver* sim, const SimParams& params, int32_t substep);

// Continuity scaling over the active tiles: scales the given channels (null
// ones are skipped) by the velocity's compression within the substep. The
// slot keys are given when the floor or a collider is present, else null.
void launchContinuityScale(SimSolver* sim, const SimParams& params, __half* density, __half* fuel,
                           __half* temperature, __half* flame, __half* crackle, float maxExponent,
                           const NmbAdvectSurfaces& surfaces, const uint64_t* slotKeys, float surfaceOffset,
                           float surfaceWidth);

// One-voxel shift of a channel along `axis` (0 x, 1 y, 2 z) in `direction`
// (+1 or -1): refreshes the channel's inner apron with the boundary rule, then
// shifts it with the given surface mode and the solids of substep 0.
void stepWindSnapShift(SimSolver* sim, __half* channel, int32_t boundaryRule, int32_t surfaceMode, int32_t axis,
                       int32_t direction, const NmbAdvectSurfaces& surfaces);
