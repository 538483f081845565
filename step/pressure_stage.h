// Pressure stage of a substep: divergence of the face velocities minus the
// expansion source, the pressure solve, the projection, then the floor and
// collider conditions again because the projection has changed the velocity.
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "nmb_cuda.h"

#include "core/sim_params.h"

#include <cstdint>

struct SimSolver;

// Divergence, solve and projection over `activeCount` tiles on the solver's
// stream: reads the velocity (cores and the first apron layer) and the
// expansion source in pressureA; leaves the pressure in the buffer whose
// index it returns (0 pressureA, 1 pressureB) and the velocity projected in
// the cores (aprons stale). Nothing when the count is 0 or less (returns 0).
int32_t projectVelocity(SimSolver* sim, const SimParams& params, int32_t activeCount, float farFieldWeight);
