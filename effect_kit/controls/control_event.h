// What the custom controls of both effects share while they serve one host
// event: the checks every handler makes first, the pointer position, the
// change flag, popups read and written in the event's parameter array, and
// the one clamp each value's count goes through before it indexes anything.
#pragma once

#include <nmb_host/effect_api.h>

#include <cstdint>

// The event is worth serving: an event record with a context and a
// parameter array, in the effect controls window, for a parameter index the
// array holds (below in->num_params when in-data is given).
bool isEffectControlEvent(const PF_InData* in, PF_ParamDef* params[], const PF_EventExtra* e);
// The event lies in the control area of its parameter.
inline bool inControlArea(const PF_EventExtra* e) { return e->effect_win.area == PF_EA_CONTROL; }

// The pointer of a click, drag or cursor event, in event coordinates.
PF_Point eventPoint(const PF_EventExtra* e);
// The host's modifier bits of a click, drag or cursor event.
A_long eventModifiers(const PF_EventExtra* e);

// Adds the changed-value flag to a parameter's change flags so that the host
// stores its value (and redraws and renders again).
void markParamChanged(PF_ParamDef* params[], int32_t index);
// A popup's value in the parameter array; `fallback` when the array has no
// such control.
int32_t popupValue(const PF_InData* in, PF_ParamDef* params[], int32_t index, int32_t fallback);
// A float slider's value in the parameter array; `fallback` when the array
// has no such control.
double floatValue(const PF_InData* in, PF_ParamDef* params[], int32_t index, double fallback);
// Sets a popup and marks it changed; nothing when the array has no such control.
void setPopupValue(const PF_InData* in, PF_ParamDef* params[], int32_t index, int32_t value);

// Counts as the controls use them: a stored count is taken to 2..32 stops or
// 2..8 points before any stop or point is read, so a value that bypassed the
// stored-value checks (a script, a shot preset, a damaged project) can never
// make a handler read or write past the record.
int32_t clampRampStopCount(int32_t count);
int32_t clampCurvePointCount(int32_t count);
