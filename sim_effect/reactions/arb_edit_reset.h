// Restart of the simulation after an edit of one of the ramps and curves that
// shape it (the look ramps are not watched), at the end of the custom-UI
// event that made the edit.
#pragma once

#include <nmb_host/effect_api.h>

#include <cstdint>
#include <span>

// The watched controls by index: 16 curves and ramps of the points, the
// control field, combustion, turbulence, disturbance and shredding.
std::span<const int32_t> simShapingArbControls();

// When a watched control's changed-value bit is set in params: under
// g_effectMutex the instance's own simulation is restarted (last frame -1),
// its fault latch and capture list cleared; then "Reset Nonce" is raised by
// 1.0 and marked changed so the host renders again, also when there is no
// simulation. Once per call however many watched controls changed. Nothing
// happens without a parameter array. Always returns 0.
PF_Err resetSimOnArbParamChange(PF_InData* in, PF_OutData* out, PF_ParamDef* params[]);
