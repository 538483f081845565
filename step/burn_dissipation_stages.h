// The "pyroburn" and "dissipation" stages of every substep: the parameter
// records the step derives from SimParams for the flame spread, the burn and
// the dissipation, and the stages that launch them on the simulation's tiles.
// The stages themselves are declared in step/step_stages.h.
#pragma once

#include <cstdint>

#include "core/sim_params.h"
#include "sources/combustion.h"
#include "sources/dissipation.h"

// Flame per unit of fuel: a fuel of 20 makes a flame of 1.
float flamePerFuel();

// Burn fraction of one substep: b = clamp(burnRate, 0, 1); 1 when b >= 1,
// 1 - (1 - b)^dt when dt > 0, else 0.
float burnFractionOf(float burnRate, float dt);

// The burn record of a substep (dt = params.dt).
NmbPyroBurn makePyroBurn(const SimParams& params);

// Spread passes of a substep: ceil(dt x speed / 0.2), at least 1; above 24
// passes the count is 24 and the speed 4.8 / dt, so no pass moves the fire
// more than 0.2 voxel. Without a positive speed and dt: one pass, no spread.
struct FlameSpreadPlan {
  bool spreads = false;
  int32_t passes = 1;
  float speed = 0.0f;  // voxels per second used for this substep
};
FlameSpreadPlan planFlameSpread(float speed, float dt);

// The spread record of a substep for a plan (dt = params.dt).
NmbPyroSpread makePyroSpread(const SimParams& params, const FlameSpreadPlan& plan, const uint64_t* slotKeys);

// The dissipation factors of a substep (dt = params.dt). fireLive: flame and
// fuel are both live; refSubsteps: the solver's substep reference; kneeRef:
// the frame's knee ratio.
DissipationArgs makeDissipationArgs(const SimParams& params, bool fireLive, int32_t refSubsteps, float kneeRef);
