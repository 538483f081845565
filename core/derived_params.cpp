#include "core/derived_params.h"

#include <algorithm>
#include <cmath>

#include "core/sim_params.h"

namespace {

// Level knob of the advection sharpness; built in as automatic.
constexpr float kSharpnessLevelKnob = kTuningAuto;

// Fuel value at which emitted fuel carries its full flame.
constexpr float kFuelKnee = 20.0f;
// Soot released per unit of burnt flame is scaled up when soot is added.
constexpr float kAddedSootScale = 24.0f;
// ln 20: heating reaches 95 % of its target within the heat-up time.
constexpr float kLn20 = 2.9957323f;

}  // namespace

void resolveDerivedParams(SimParams& p, int32_t solverMode) {
  if (p.pyroModel == 0) return;

  if (p.clampEmitFlame != 0 && p.emitFlame < 0.0f) p.emitFlame = 0.0f;
  if (p.emitFlame < 0.0f) p.emitFlame = p.emitFuel / kFuelKnee;

  if (p.burnLifespan < 0.0f) p.burnLifespan = p.flameLifespan;

  float sootRelease = p.smokeRelease;
  if (p.sootOperation < 0) {
    p.sootOperation = 1;
  } else if (p.sootOperation == 0) {
    sootRelease *= kAddedSootScale;
  }
  if (p.sootRelease < 0.0f) p.sootRelease = sootRelease;

  if (p.sootFlameRangeMin < 0.0f) p.sootFlameRangeMin = 0.2f;
  if (p.sootFlameRangeMax < 0.0f) p.sootFlameRangeMax = 1.0f;
  if (p.sootShape < 0) p.sootShape = 1;
  if (p.sootTiming < 0.0f) p.sootTiming = std::min(std::max(1.0f - 1.25f * p.burnout, 0.02f), 0.98f);

  if (p.heatMode < 0) p.heatMode = 0;
  if (p.flameHeat < 0.0f) p.flameHeat = p.fireHeat;
  if (p.heatStrength < 0.0f) p.heatStrength = p.heatUpTime > 1e-4f ? kLn20 / p.heatUpTime : 10000.0f;
  if (p.heatFlameRangeMin < 0.0f) p.heatFlameRangeMin = 0.0f;
  if (p.heatFlameRangeMax < 0.0f) p.heatFlameRangeMax = 1.0f;

  if (p.expansionRangeMin < 0.0f) p.expansionRangeMin = 1.0f - std::clamp(p.expansionDuration, 0.0f, 1.0f);
  if (p.expansionRangeMax < 0.0f) p.expansionRangeMax = 1.0f;
  const float lo = p.expansionRangeMin;
  const float hi = p.expansionRangeMax;

  if (p.expansionPeak > 0.0f && p.burnExpansion < 0.0f) {
    p.burnExpansion = 2.0f * std::log(std::max(p.expansionPeak, 1.0f)) /
                      (std::max(hi - lo, 0.01f) * std::max(p.burnLifespan, 0.01f));
  }
  if (p.burnExpansion < 0.0f) p.burnExpansion = (solverMode == 2 ? 6.0f : 20.0f) * p.expansion;

  if (p.emitPyroFlag < 0) p.emitPyroFlag = 1;
}

float pickAutoLevel(float /*sharpness*/) { return autoLevelOfKnob(kSharpnessLevelKnob); }
