// Greying out one control of the calling effect through the host's
// parameter-utilities suite.
#pragma once

#include <nmb_host/effect_api.h>
#include <nmb_host/suites.h>

#include <cstdint>

// Disables (disabled true) or re-enables control `index`: when the host passed
// a definition for it in params and it is not an arbitrary-data control, a
// copy of that definition with the disabled interface flag and the parameter
// flag 0x20 set or cleared goes to the suite's update. Nothing happens when
// the control already has the wanted state, when the host passed no
// definition, or when utils is null. Returns the host's update result (0
// when nothing was sent).
PF_Err setParamDisabled(const PF_InData* in, const PF_ParamUtilsSuite3* utils, PF_ParamDef* params[], int32_t index,
                        bool disabled);
