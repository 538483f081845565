#include "nmb_cuda.h"

#include "step/burn_dissipation_stages.h"

#include "core/sim_solver.h"
#include "core/sim_utils.h"
#include "step/step_internal.h"
#include "step/step_stages.h"
#include "core/tuning.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Largest fraction of a voxel one spread pass may move the fire.
constexpr float kSpreadStep = 0.2f;
constexpr int32_t kMaxSpreadPasses = 24;
// The spread rate per voxel-per-second of front speed.
constexpr float kSpreadRatePerSpeed = 0.48f;
// Time-constant scales of the density and temperature decays (the decay
// reaches e^-5.3 and e^-3 after one time constant).
constexpr float kDensityDecayScale = 5.3f;
constexpr float kCoolingScale = 3.0f;
// Fuel fades with this time constant when the density does not decay.
constexpr float kIdleFuelTime = 60.0f;
// Speed reference of the step, in voxels per substep.
constexpr float kSpeedReference = 2.8f;

__half* halfOf(ChannelPool& p) { return static_cast<__half*>(p.data); }

// Time constant of a decay given as a fraction lost per second (> 0) or as a
// time constant (fraction < 0); 0 when neither.
float decayTime(float fraction, float timeConstant, float scale) {
  if (fraction < 0.0f) return timeConstant;
  if (fraction > 0.0f) return scale / -std::log(1.0f - std::min(fraction, 0.999f));
  return 0.0f;
}

}  // namespace

float flamePerFuel() { return 1.0f / fuelRefValue(); }

float burnFractionOf(float burnRate, float dt) {
  const float b = std::clamp(burnRate, 0.0f, 1.0f);
  if (b >= 1.0f) return 1.0f;
  if (dt > 0.0f) return 1.0f - std::pow(1.0f - b, dt);
  return 0.0f;
}

NmbPyroBurn makePyroBurn(const SimParams& p) {
  NmbPyroBurn b;
  std::memset(&b, 0, sizeof(b));
  const float dt = p.dt;
  b.flameDecay = p.burnLifespan > 1e-6f ? dt / p.burnLifespan : 2.0f;
  b.dt = dt;
  b.sootOperation = p.sootOperation;
  b.sootRelease = std::max(p.sootRelease, 0.0f);
  b.sootRangeMin = p.sootFlameRangeMin;
  b.sootRangeMax = p.sootFlameRangeMax;
  b.sootShape = p.sootShape;
  b.sootTiming = p.sootTiming;
  b.heatMode = p.heatMode;
  b.flameHeat = std::max(p.flameHeat, 0.0f);
  b.heatKeep = std::exp(-std::max(p.heatStrength, 0.0f) * dt);
  b.heatRangeMin = p.heatFlameRangeMin;
  b.heatRangeMax = p.heatFlameRangeMax;
  b.heatShape = 0;
  b.heatTiming = 0.5f;
  b.expansionStrength = std::max(p.burnExpansion, 0.0f);
  b.expansionRangeMin = p.expansionRangeMin;
  b.expansionRangeMax = p.expansionRangeMax;
  b.expansionShape = 0;
  b.expansionTiming = 0.5f;
  b.sootCurveMode = p.sootCurveMode;
  b.heatCurveMode = p.heatCurveMode;
  std::memcpy(b.sootCurve, p.sootFlameCurve, sizeof(b.sootCurve));
  std::memcpy(b.heatCurve, p.heatFlameCurve, sizeof(b.heatCurve));
  b.noiseFreqA = 0.25f;
  b.noiseFreqB = 0.33f;
  b.ignitionTemp = p.ignitionTemp;
  b.burnFraction = burnFractionOf(p.burnRate, dt);
  b.fuelScale = flamePerFuel();
  b.burnNoiseBlend = 1.0f;
  return b;
}

FlameSpreadPlan planFlameSpread(float speed, float dt) {
  FlameSpreadPlan plan;
  if (!(speed > 0.0f) || !(dt > 0.0f)) return plan;
  plan.spreads = true;
  plan.speed = speed;
  const float passes = std::ceil(dt * speed / kSpreadStep);
  if (passes > static_cast<float>(kMaxSpreadPasses)) {
    plan.passes = kMaxSpreadPasses;
    plan.speed = kSpreadStep * kMaxSpreadPasses / dt;
  } else {
    plan.passes = std::max(static_cast<int32_t>(passes), 1);
  }
  return plan;
}

NmbPyroSpread makePyroSpread(const SimParams& p, const FlameSpreadPlan& plan, const uint64_t* slotKeys) {
  NmbPyroSpread s;
  std::memset(&s, 0, sizeof(s));
  const float ignition = std::max(p.ignitionTemp, 0.0f);
  s.spreadRate = plan.speed * kSpreadRatePerSpeed;
  s.passDt = p.dt / static_cast<float>(std::max(plan.passes, 1));
  s.ignitionBand = 2.0f * ignition + 1.0f;
  s.ignitionTemp = ignition;
  s.noiseAmount = std::clamp(p.spreadNoiseAmount, 0.0f, 1.0f);
  s.noiseInvScale = 1.0f / std::max(p.spreadNoiseSize > 0.0f ? p.spreadNoiseSize : 16.0f, 0.5f);
  s.noiseTime = p.turbTime * 0.5f;
  s.passIndex = 0;
  s.slotKeys = reinterpret_cast<uint64_t>(slotKeys);
  return s;
}

DissipationArgs makeDissipationArgs(const SimParams& p, bool fireLive, int32_t refSubsteps, float kneeRef) {
  DissipationArgs a;
  std::memset(&a, 0, sizeof(a));
  const float dt = p.dt;
  const float emitted = std::max(p.emitDensity, 1.0f);
  const float v = p.velocityDissipation;
  const float densityTime = decayTime(p.dissipationRate, p.densityDissipation, kDensityDecayScale);
  const float coolingTime = decayTime(p.coolingRateFraction, p.coolingRate, kCoolingScale);
  const bool densityDecays = densityTime > 1e-6f;

  a.model = p.dissipModel;
  a.linearLoss = densityDecays ? emitted * dt / densityTime : 0.0f;
  a.densityKeep = densityDecays ? std::exp(-kDensityDecayScale * dt / densityTime) : 1.0f;
  a.floorLoss = std::max(p.dissipFloor, 0.0f) * emitted * dt;
  a.fuelKeep = std::exp(-kCoolingScale * dt / (densityDecays ? densityTime : kIdleFuelTime));
  a.fuelLive = fireLive ? 1 : 0;
  a.temperatureKeep = coolingTime > 1e-6f ? std::exp(-kCoolingScale * dt / coolingTime) : 1.0f;
  a.smokeKeep = std::pow(v, dt);
  a.airKeep = std::pow(v + (1.0f - v) * std::clamp(p.coast, 0.0f, 1.0f), dt);
  a.speedCeiling = dt > 1e-6f ? std::min(speedCapFactor(), 4.0f) / dt : 1e9f;
  a.burnout = 0.0f;
  a.smokeRatio = p.smokeRelease / std::max(p.fireHeat, 0.001f);
  a.ignitionTemp = p.ignitionTemp;
  a.holdTemp = std::max(p.dissipationHoldTemp, 0.0f);
  a.control = p.dissipationControl;

  const float mix = std::clamp(p.dissipationControlMix, 0.0f, 1.0f);
  a.limiterOrder = mix >= 1.0f ? 4 : (mix <= 0.0f ? 8 : 5);
  float kick = 1.0f;
  if (a.limiterOrder == 8 && refSubsteps > 0 && refSubsteps < p.substeps)
    kick = static_cast<float>(refSubsteps) / static_cast<float>(p.substeps);
  else if (kneeRef > 1.0f)
    kick = kneeRef;
  a.limiterExponent = kick;
  a.controlFraction = mix;
  a.secondThreshold =
      p.substeps > 1 ? static_cast<float>(p.substeps - 1) / static_cast<float>(p.substeps) : 0.0f;
  a.fastThreshold = std::min(std::max(kSpeedReference, courantLimitFor()), 0.95f * speedCapFactor()) / speedCapFactor();
  return a;
}

void runPyroBurnStage(SimSolver* sim, const SimParams& params, int32_t substep) {
  (void)substep;
  if (!sim || !sim->stepFrame) return;
  const int32_t count = sim->stepFrame->activeCount;
  if (count <= 0) return;
  const cudaStream_t stream = sim->stream.stream;
  const int32_t* list = sim->activeList.as<int32_t>();
  __half* temperature = halfOf(sim->temperature);
  float* pressureA = static_cast<float*>(sim->pressureA.data);

  const FlameSpreadPlan plan = planFlameSpread(params.spreadSpeed, params.dt);
  if (flameAndFuelLive(sim) && plan.spreads) {
    const NmbPyroSpread spread = makePyroSpread(params, plan, sim->slotKeys.as<uint64_t>());
    const HaloTables tables = stepHaloTables(sim, count);
    __half* flame = halfOf(sim->flame);
    __half* fuel = halfOf(sim->fuel);
    for (int32_t pass = 0; pass < plan.passes; ++pass) {
      // The passes change only the temperature: the flame apron is refreshed once.
      __half* aprons[2] = {temperature, flame};
      haloFillHalfList(tables, 0, 1, aprons, pass == 0 ? 2 : 1);
      launchPyroSpreadPass(count, list, flame, temperature, fuel, pressureA, spread, stream);
    }
  }
  launchPyroBurn(count, list, liveFlame(sim), temperature, halfOf(sim->density), pressureA, liveFuel(sim),
                 makePyroBurn(params), stream);
}

void runDissipationStage(SimSolver* sim, const SimParams& params, int32_t substep) {
  (void)substep;
  if (!sim || !sim->stepFrame) return;
  const StepFrameValues& frame = *sim->stepFrame;
  if (frame.activeCount <= 0) return;
  const DissipationArgs args = makeDissipationArgs(params, flameAndFuelLive(sim), sim->refSubsteps, frame.kneeRef);
  launchDissipation(frame.activeCount, sim->activeList.as<int32_t>(), halfOf(sim->density), halfOf(sim->temperature),
                    halfOf(sim->velocityX), halfOf(sim->velocityY), halfOf(sim->velocityZ), liveFuel(sim),
                    liveFlame(sim), args, sim->dissipStats.as<int32_t>(), sim->dissipSums.as<int64_t>(),
                    sim->stream.stream);
}
