// stepSimulation: advances one SimSolver by one frame. A prologue prepares the
// frame (pending reset, derived values, device constants, points, substep
// count, fire channels, layer image, wind shift); every substep grows the
// sparse domain and commits the tile pool, runs the solver stages in their
// fixed order and shrinks the domain; an epilogue checks the fire channels and
// the shared zero page, refreshes the aprons, measures the bounds and decides
// the result. All GPU work is queued on the simulation's stream.
#pragma once

#include "core/sim_params.h"

struct SimSolver;

// True when the frame was stepped and no CUDA error was raised during it.
// False when `sim` is null (nothing touched), when the abort check fired
// (`aborted` set, no clean-up), when the tile pool could not be committed and
// clipping is not allowed (`outOfVram` set, the activation rolled back), or
// when a CUDA error was raised (taken and cleared). The parameters are a
// private copy the step adjusts freely.
bool stepSimulation(SimSolver* sim, SimParams params);
