// Stages of the simulation core that are not built yet. Each body does
// nothing, so a frame steps end to end without them; each is replaced by its
// real one as the stage is built.
#include "nmb_cuda.h"

#include "core/frame_assembly.h"
#include "core/step_stages.h"

void runPointsSplatStage(SimSolver*, const SimParams&, int32_t) {}
void runPointBurstStage(SimSolver*, const SimParams&) {}
