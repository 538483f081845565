// Stages of the fluid solver that are not built yet. Each body does nothing,
// so a frame steps end to end without them; each is replaced by its real one
// as the stage is built.
#include "nmb_cuda.h"

#include "solver/stages.h"

void runForceStage(SimSolver*, const SimParams&, int32_t) {}

void launchAddUniformVelocity(int32_t, const int32_t*, __half*, __half*, __half*, float, float, float, cudaStream_t) {}
