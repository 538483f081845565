// Stages of the fluid solver that are not built yet. Each body does nothing,
// so a frame steps end to end without them; each is replaced by its real one
// as the stage is built.
#include "nmb_cuda.h"

#include "solver/stages.h"

void runAdvectionStage(SimSolver*, const SimParams&, int32_t, const NmbAdvectSurfaces&) {}
void runDiffusionStage(SimSolver*, const SimParams&, int32_t) {}
void runForceStage(SimSolver*, const SimParams&, int32_t) {}

void launchContinuityScale(SimSolver*, const SimParams&, __half*, __half*, __half*, __half*, __half*, float,
                           const NmbAdvectSurfaces&, const uint64_t*, float, float) {}

void stepWindSnapShift(SimSolver*, __half*, int32_t, int32_t, int32_t, int32_t, const NmbAdvectSurfaces&) {}
