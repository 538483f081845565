// The simulation effect's handler of a user's control change: the look
// presets, the range fits, Create Floor, the export, Camera Cull and Get
// Camera, and the decision whether the change restarts the instance's
// simulation (with the last-change text shown by the stopped-simulation
// notice).
#pragma once

#include <nmb_host/effect_api.h>

#include <cstdint>
#include <span>

// Handles the change of the control the extra record names (nothing without
// one). Always 0; a host suite that cannot be acquired throws to the entry.
// g_effectMutex is held only around the solver queries of the fits and the
// reset of the instance's simulation, never with the layer-pixel cache's lock.
PF_Err userChangedParam(PF_InData* in, PF_OutData* out, PF_ParamDef* params[], PF_UserChangedParamExtra* extra);

// The 217 control indices whose change restarts the simulation, ascending.
std::span<const int32_t> simRestartControls();
bool isSimRestartControl(int32_t index);
