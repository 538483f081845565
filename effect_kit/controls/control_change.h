// What a control-change handler does to the host's parameter array and out
// data: values written and marked changed (so the host stores them), the
// controls refreshed and a message shown.
#pragma once

#include <nmb_host/effect_api.h>

#include <cstdint>

#include "effect_kit/controls/control_event.h"  // markParamChanged

// Both effects call these on their own parameter arrays, which differ in
// length: `count` is the number of entries of the caller's array, and an
// index outside 0..count-1 is refused.

// The parameter of an index, or null when the array is missing, the index is
// outside the array or the entry is missing.
PF_ParamDef* paramAt(PF_ParamDef* params[], int32_t count, int32_t index);

// Write a value into a control's entry and mark it changed; nothing when the
// entry is missing or outside the array.
void writeFloatParam(PF_ParamDef* params[], int32_t count, int32_t index, double value);
void writePopupParam(PF_ParamDef* params[], int32_t count, int32_t index, int32_t choice);  // 1-based
void writeCheckboxParam(PF_ParamDef* params[], int32_t count, int32_t index, bool on);

// Asks the host to redraw the controls.
void refreshControls(PF_OutData* out);
// The text as the command's return message (cut to its room), shown by the
// host in a dialog.
void showHostMessage(PF_OutData* out, const char* text);
