// Arbitrary-data callbacks of the ramp, kelvin-range and curve controls.
// Each answers only for its own ids and returns 0 for any other, so the
// effect's command handler can offer every request to each in turn.
#pragma once

#include <nmb_host/effect_api.h>

PF_Err rampArbCallback(PF_InData* in, PF_OutData* out, PF_ParamDef* params[], PF_ArbParamsExtra* extra);
PF_Err kelvinArbCallback(PF_InData* in, PF_OutData* out, PF_ParamDef* params[], PF_ArbParamsExtra* extra);
PF_Err curveArbCallback(PF_InData* in, PF_OutData* out, PF_ParamDef* params[], PF_ArbParamsExtra* extra);
