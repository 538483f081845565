// Stages of the simulation core that are not built yet. Each body does
// nothing, so a frame steps end to end without them; each is replaced by its
// real one as the stage is built.
#include "nmb_cuda.h"

#include "core/frame_assembly.h"
#include "core/step_stages.h"

// The frame's point emission (the driver calls it once per frame).
void assembleFrameSimParams(SimEntry&, const FrameRecord&, int32_t, float, float, const float*, int32_t, int32_t,
                            const float*, const float*, const float*, SimParams&) {}
