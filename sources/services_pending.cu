// Services of the sources that are not built yet. Each body does nothing, so
// the step runs end to end without them; each is replaced by its real one as
// the sources are built.
#include "nmb_cuda.h"

#include "sources/services.h"

void launchPointTileMarks(SimSolver*, bool) {}

void buildPointTileLists(SimSolver*, int32_t) {}
