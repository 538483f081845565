// Services of the sources that are not built yet. Each body does nothing, so
// the step runs end to end without them; each is replaced by its real one as
// the sources are built.
#include "nmb_cuda.h"

#include "sources/services.h"

void prepareCurveEmitters(SimSolver*, const SimParams&, int32_t) {}

__global__ void buildLayerCovMipKernel(const float*, int32_t, int32_t, float*) {}

void claimCurveTiles(SimSolver*) {}

void runLayerEmitter(SimSolver*, const SimParams&, int32_t, int32_t, float*) {}

const NmbCurveEmit* preparedCurveEmit(SimSolver*, int32_t) { return nullptr; }

const NmbCurveCarrySet* preparedCurveCarry(SimSolver*) { return nullptr; }

void launchPointTileMarks(SimSolver*, bool) {}

void buildPointTileLists(SimSolver*, int32_t) {}

void applyCurveFlow(SimSolver*, int32_t) {}
