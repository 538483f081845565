// The drawing half of smart render is not built yet: the output world is
// left as the host gave it and the frame reports success.
#include "sim_effect/frame/smart_render.h"

PF_Err drawSimFrame(PF_InData*, PF_OutData*, PF_SmartRenderExtra*, FrameRecord*) { return PF_Err_NONE; }
