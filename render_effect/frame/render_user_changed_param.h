// The render effect's handler of a user's control change: the Instance
// Token first, then the button or popup that changed (volume file, Combine
// volumes, cutter shapes, render presets, the fits, the look presets and the
// export hand-off). Runs on the host's user-interface thread.
#pragma once

#include <nmb_host/effect_api.h>

// Handles the change of the control the extra record names (nothing without
// one). Always 0; a host suite that cannot be acquired or a failing lock
// throws to the entry.
PF_Err renderEffectUserChangedParam(PF_InData* in, PF_OutData* out, PF_ParamDef* params[],
                                    PF_UserChangedParamExtra* extra);
