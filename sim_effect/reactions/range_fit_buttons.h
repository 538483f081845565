// The range-fit buttons: control ranges fitted from the instance's live
// simulation and written into the controls (marked changed). Each takes
// g_effectMutex around its solver queries only. A fit that cannot run (no
// simulation of the instance, no solver, a failed query, nothing above 0)
// writes nothing and returns false.
#pragma once

#include <nmb_host/effect_api.h>

#include <cstdint>

// "Fit Density" (368), "Fit Temperature" (371), "Fit Flame" (374): the
// reference minimum and maximum of the density, temperature or flame.
bool fitReferenceRangeButton(PF_InData* in, PF_ParamDef* params[], int32_t button);

// "Fit Source Range" (449): "Source Range Min (%)" and "Max (%)" from the
// flame, or from the temperature in percent of its reference, and "Use
// Fire's Range" off.
bool fitSourceRangeButton(PF_InData* in, PF_ParamDef* params[]);

// The "Fit Control Range" (216, 289, 321) and "Fit Flame Range" (236, 249)
// buttons: the 5 % and 95 % points of the chosen field into the two range
// controls, clamped to the button's cap. False also when the field popup is
// "Off" or unknown.
bool fitControlRangeButton(PF_InData* in, PF_ParamDef* params[], int32_t button);

// True for the indices of those five buttons.
bool isControlRangeFitButton(int32_t index);
