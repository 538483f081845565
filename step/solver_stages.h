// The force and pressure stages of every substep: the solver's kernels with
// the sources' floor, collider and curve-flow services between them, so they
// stand on the step's floor rather than the solver's. Each takes the SimSolver (the step's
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
