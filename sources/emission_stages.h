// The emission stages of every substep: the frame's sources into the
// expansion target and channels ("emit"), then the primary and stacked
// emitters ("emitters"). Each reads the step's frame values through
// sim->stepFrame and queues its work on the simulation's stream; a launch
// whose set-up is refused is skipped and the step's error check finds it.
#pragma once

#include <cstdint>

struct SimParams;
struct SimSolver;

// "emit": the emission of the frame's sources into the expansion target and channels.
void runEmitStage(SimSolver* sim, const SimParams& params, int32_t substep);
// "emitters": the primary and stacked emitters (shape, layer, curve).
void runEmittersStage(SimSolver* sim, const SimParams& params, int32_t substep);
