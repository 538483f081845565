// Derived combustion parameters of a step and the automatic tuning level.
#pragma once

#include <cstdint>

struct SimParams;

// Replaces every negative field of the derived block of `params` by the value
// computed from the user-facing combustion values. Fields holding 0 or more are
// left as they are; with pyroModel 0 nothing is derived. `solverMode` selects
// the expansion factor (2: 6, otherwise 20).
void resolveDerivedParams(SimParams& params, int32_t solverMode);

// The tuning value that means "automatic".
inline constexpr float kTuningAuto = 999.0f;

// Level of a tuning knob: the knob's own value, or -1 when it holds 999.
constexpr float autoLevelOfKnob(float knob) { return knob == kTuningAuto ? -1.0f : knob; }

// Automatic level of the advection sharpness knob (built in as automatic, so
// -1). The step zeroes macStrength when the result is below -1.5.
float pickAutoLevel(float sharpness);
