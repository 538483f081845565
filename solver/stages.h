// Stages of the fluid solver that the step calls with the SimSolver: the
// force stage and the pressure stage. Each takes the SimSolver (the step's
// frame values through sim->stepFrame), the step's parameter copy and the
// substep, and queues its work on the simulation's stream; launch errors are
// left for the step's error check. The transport stages take a TransportStep
// instead (solver/transport_stage.h).
#pragma once

#include <cstdint>

#include "nmb_cuda.h"

struct SimParams;
struct SimSolver;

// Body forces, vorticity, curve flow, floor and colliders.
void runForceStage(SimSolver* sim, const SimParams& params, int32_t substep);
// Divergence, pressure solve, projection and the collisions after it.
void runPressureStage(SimSolver* sim, const SimParams& params, int32_t substep);

// Adds a uniform velocity to the face velocities of every active tile's core.
void launchAddUniformVelocity(int32_t activeCount, const int32_t* activeList, __half* velocityX, __half* velocityY,
                              __half* velocityZ, float vx, float vy, float vz, cudaStream_t stream);
