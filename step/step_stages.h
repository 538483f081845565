// Stages of the step that mix the sources' kernels with the core's: burn,
// point splat and bursts, dissipation (the emission stages are the sources'
// own: sources/emission_stages.h). The substep loop calls them in its
// fixed order; each reads the step's frame values through sim->stepFrame and
// queues its work on the simulation's stream. None returns a result: a launch
// whose set-up is refused is skipped and the step's error check finds it.
#pragma once

#include <cstdint>

struct SimParams;
struct SimSolver;

// "pyroburn": fire spread, then the burn of the fuel.
void runPyroBurnStage(SimSolver* sim, const SimParams& params, int32_t substep);
// "points splat": the point segments of the substep into the grid.
void runPointsSplatStage(SimSolver* sim, const SimParams& params, int32_t substep);
// The point bursts' expansion, at the end of the force stage.
void runPointBurstStage(SimSolver* sim, const SimParams& params);
// "dissipation": decay of every channel and the speed statistics of the frame.
void runDissipationStage(SimSolver* sim, const SimParams& params, int32_t substep);
