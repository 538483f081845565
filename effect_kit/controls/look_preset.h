// The look-preset popups of both effects (Smoke, Fire and Scatter Preset):
// a chosen preset rewrites its colour ramp and sets the control that follows
// it (the smoke colour source, or the fire or scatter physicality). Each
// effect lists its own popups, ramps and followers.
#pragma once

#include <nmb_host/effect_api.h>

#include <cstdint>

enum class LookPresetKind { Scatter, Fire, Smoke };

// A look-preset popup, the ramp it fills and the control its physicality or
// colour source goes to.
struct LookPreset {
  int32_t popup;
  int32_t ramp;
  int32_t follower;
  LookPresetKind kind;
};

// Applies the popup's preset: nothing for Custom (1) or below, or without a
// ramp value at least as long as a Ramp. The ramp is rewritten in its locked
// value and marked changed; the follower is written (marked changed) when the
// preset names a colour source above 0 or a physicality of 0 or more.
// `count` is the length of the caller's parameter array (the two effects differ).
void applyLookPreset(const PF_InData* in, PF_ParamDef* params[], int32_t count, const LookPreset& preset);
