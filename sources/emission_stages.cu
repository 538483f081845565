// Emission stages of the step: "emit" and "emitters". Every substep the main
// emitter (a layer, or a shape unless it emits points only) and then each
// stacked emitter are stamped into the active tiles. An emitter that moves is
// stamped several times per substep at jittered sub-times (motion blur), each
// stamp carrying its share of the substep's emission; the launches run in
// order on the simulation's stream, so later samples see earlier ones.
// Also the expansion noise the pressure stage applies before the divergence.
#include "nmb_cuda.h"

#include "core/sim_solver.h"
#include "core/sim_utils.h"
#include "core/step_frame.h"
#include "core/tile_grid.h"
#include "core/tuning.h"
#include "sources/emission_stages.h"
#include "sources/emit_tile.h"
#include "sources/emitter_motion.h"
#include "sources/services.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

constexpr float kTwoPi = 6.28318530717958647692f;
constexpr float kJitterAmplitude = 0.5f;
constexpr float kMotionJitter = 0.5f;
constexpr float kCrackleThreshold = 0.5f;

int32_t stackedInUse(const SimParams& p) { return std::clamp(p.stackedCount, 0, kMaxStackedEmitters); }

float maxOf3(const float v[3]) { return std::max(v[0], std::max(v[1], v[2])); }

// The spread target of the substep: pressureA when the main emitter or a
// stacked one spreads its velocity, else none.
float* spreadTarget(SimSolver* sim, const SimParams& p) {
  bool spread = p.emitSpreadAngle > 0.0f;
  for (int32_t k = 0; k < stackedInUse(p); ++k) spread = spread || p.stacked[k].spread > 0.0f;
  return spread ? static_cast<float*>(sim->pressureA.data) : nullptr;
}

// trunc(v) as an int32, saturated: a clock far beyond any frame still gives a seed.
int32_t truncClock(float v) {
  if (!(v > -2.0e9f)) return v != v ? 0 : INT32_MIN;
  if (v >= 2.0e9f) return INT32_MAX;
  return static_cast<int32_t>(v);
}

// Integer seeds wrap modulo 2^32.
int32_t wrapSeed(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

// Fields every sample of every shape emitter shares in a substep.
EmitTileArgs substepArgs(SimSolver* sim, const SimParams& p, const StepFrameValues& f, float* spread) {
  EmitTileArgs a{};
  a.activeList = sim->activeList.as<int32_t>();
  a.slotKeys = sim->slotKeys.as<uint64_t>();
  a.density = static_cast<__half*>(sim->density.data);
  a.temperature = static_cast<__half*>(sim->temperature.data);
  a.fuel = liveFuel(sim);
  a.velocityX = static_cast<__half*>(sim->velocityX.data);
  a.velocityY = static_cast<__half*>(sim->velocityY.data);
  a.velocityZ = static_cast<__half*>(sim->velocityZ.data);
  for (int i = 0; i < 3; ++i) a.noiseOffset[i] = f.noiseOffset[i];
  a.jitterAmplitude = kJitterAmplitude;
  a.motionSmear = 1;
  a.dt = p.dt;
  a.velocityMode = p.emitVelMode;
  a.motionJitter = kMotionJitter;
  a.flame = liveFlame(sim);
  a.igniteTemperature = p.igniteAtEmission ? -1.0f : p.ignitionTemp;
  a.crackle = nullptr;
  a.crackleThreshold = kCrackleThreshold;
  a.divergenceTarget = spread;
  a.flameEmission = 1;
  a.separateBreakup = p.emitPyroFlag > 0 ? 1 : 0;
  a.expansion2 = nullptr;
  a.velocityIgnoresBreakup = p.kickIgnoresBreakup;
  return a;
}

// The weight-dependent fields of one sample.
void sampleWeights(EmitTileArgs& a, const SimParams& p, const EmitterSamplePlan& plan, float fuel, int32_t velPull,
                   float pull, float dirBlend) {
  const float weight = plan.weight, dt = p.dt;
  a.densityRate = plan.planDensity * dt * weight;
  a.temperatureRate = plan.planTemperature * dt * weight;
  a.fuelRate = fuel * dt * weight;
  a.densityTarget = plan.planDensity;
  a.temperatureTarget = plan.planTemperature;
  a.velocityRestore = dt > 1e-8f ? plan.w / dt : 0.0f;
  a.pullKeep = falloffExp50(weight * dt);
  a.flameAddFactor = dt * 24.0f * weight;
  a.speedBlend = velPull == 1 ? 1.0f - std::exp(-std::max(pull, 0.0f) * dt * weight) : -1.0f;
  a.directionBlend = velPull == 1 && dirBlend > 0.0f ? 1.0f - std::exp(-dirBlend * weight * dt) : -1.0f;
}

void setFrame(EmitTileArgs& a, const EmitterFrame& e) {
  for (int i = 0; i < 3; ++i) {
    a.centre[i] = e.centre[i];
    a.half[i] = e.half[i];
    a.axisX[i] = e.axisX[i];
    a.axisY[i] = e.axisY[i];
    a.axisZ[i] = e.axisZ[i];
  }
}

// World velocity of an emitter velocity given in its own axes, per sample.
void setVelocity(EmitTileArgs& a, const float vel[3], float scale) {
  for (int i = 0; i < 3; ++i)
    a.velocity[i] = (vel[0] * a.axisX[i] + vel[1] * a.axisY[i] + vel[2] * a.axisZ[i]) * scale;
}

// The curve record of a path emitter's slot onto the device; false when it
// is not ready this substep (its samples are skipped).
bool uploadCurveOf(SimSolver* sim, int32_t slot) {
  const NmbCurveEmit* record = preparedCurveEmit(sim, slot);
  if (!record) return false;
  uploadCurveEmit(&sim->stream, *record);
  return true;
}

void runMainShapeEmitter(SimSolver* sim, const SimParams& p, const StepFrameValues& f, int32_t s, float* spread) {
  const float travel = emitterCornerTravel(p);
  const EmitterSamplePlan plan = planEmitterSubstepSamples(p, s, travel, maxOf3(p.emitHalf), p.emitInterp != 0,
                                                           p.emitDensity, p.emitTemperature, p.emitFuel);
  if (plan.count <= 0) return;
  const int32_t n = p.substeps;
  const float frameTime = static_cast<float>(n) * p.dt;
  EmitTileArgs a = substepArgs(sim, p, f, spread);
  a.shape = p.emitShape;
  a.baseHalf = p.emitBaseHalf;
  a.softness = p.emitSoftness;
  a.breakupFrequency = safeReciprocal(p.breakupScale);
  a.breakupKind = p.breakupType;
  a.breakupContrast = p.breakupContrast;
  a.breakupAmount[0] = p.breakupAmtDens;
  a.breakupAmount[1] = p.breakupAmtTemp;
  a.breakupAmount[2] = p.breakupAmtFuel;
  a.breakupOctaves = p.breakupOctaves;
  a.spreadAngle = p.emitSpreadAngle;
  for (int i = 0; i < 3; ++i) a.spreadWeight[i] = p.emitSpreadBias[i];
  a.velNoiseAmount = p.emitVelNoise;
  a.velNoiseFrequency = p.emitNoiseInvScale;
  a.velNoiseScaled = p.emitVelNoise * 0.02f;
  a.surfaceOnly = p.emitSurfaceOnly;
  a.shellThickness = p.emitShellThick;
  a.igniteAtEmission = 0;
  a.ignitionFloor = speedOverKnee(p.emitFuel);
  a.temperatureOp = operationKind(p.emitTempOp);
  a.flameAmount = p.emitFlame;
  a.expansion = f.expansionBoost > 0.0f ? static_cast<float*>(sim->pressureA.data) : nullptr;
  a.spin = p.emitSpin * kTwoPi;
  a.densityOp = modeIndex(p.emitDensOp, 1);
  a.flameOp = modeIndex(p.emitFlameOp, 2);
  sampleWeights(a, p, plan, p.emitFuel, p.emitVelPull, p.emitPull, p.emitDirBlend);
  a.expansionAmount = plan.weight * f.expansionBoost;
  const int32_t inheritClock = truncClock(-977.0f * p.turbTime);
  const int32_t jitterClock = truncClock(-997.0f * p.turbTime);

  for (int32_t i = 0; i < plan.count; ++i) {
    const float t = emitterSampleTime(plan, p.turbTime, s, i, -1);
    setFrame(a, sampleEmitterFrameAt(p, t));
    setVelocity(a, p.emitVel, p.dt * plan.weight);
    const EmitterInheritedMotion m = inheritedEmitterMotion(p, t, plan.weight, f.speedCap);
    for (int k = 0; k < 3; ++k) {
      a.motion[k] = m.motion[k] * p.dt * plan.weight;
      a.prevAxisX[k] = m.prevAxisX[k];
      a.prevAxisY[k] = m.prevAxisY[k];
      a.prevAxisZ[k] = m.prevAxisZ[k];
      a.halfRatio[k] = m.halfRatio[k];
    }
    a.rotationFactor = p.emitInterp ? m.rotationFactor : 0.0f;
    a.breakupPhase = (p.turbTime - (1.0f - t) * frameTime) * p.breakupSpeed;
    a.velNoisePhase = (t - 1.0f) * p.emitNoisePhaseStep + p.emitNoisePhase;
    a.jitterSeed = wrapSeed(int64_t{s} * 47 + i);
    a.inheritJitterSeed = wrapSeed(int64_t{s} * 17 + i - int64_t{131} * inheritClock);
    a.motionJitterSeed = wrapSeed(int64_t{s} * 23 + int64_t{3} * i - int64_t{137} * jitterClock + 1);

    uploadFuelEmit(&sim->stream, modeIndex(p.emitOpFlag, 1), p.emitOpSwitch != 0, p.emitOpValue, p.emitFuel);
    uploadShapeFollow(&sim->stream, p.tailReserveA);
    if (p.emitShape == kEmitCurve && !uploadCurveOf(sim, 0)) continue;
    launchEmitTile(a, f.activeCount, &sim->stream);
  }
}

// The frame of a stacked shape emitter at t: from its path (axes
// normalised, Z = X x Y) or between its previous and current position and
// half size with its own axes.
EmitterFrame stackedShapeFrameAt(const StackedEmitter& e, float t) {
  EmitterFrame fr = sampleStackedEmitterFrameAt(e, e.interp || e.pathCount >= 2 ? t : 1.0f);
  if (e.pathCount >= 2) {
    const float lx = std::sqrt(fr.axisX[0] * fr.axisX[0] + fr.axisX[1] * fr.axisX[1] + fr.axisX[2] * fr.axisX[2]);
    const float ly = std::sqrt(fr.axisY[0] * fr.axisY[0] + fr.axisY[1] * fr.axisY[1] + fr.axisY[2] * fr.axisY[2]);
    for (int i = 0; i < 3; ++i) {
      if (lx > 1e-6f) fr.axisX[i] /= lx;
      if (ly > 1e-6f) fr.axisY[i] /= ly;
    }
    const float* x = fr.axisX;
    const float* y = fr.axisY;
    float z[3] = {x[1] * y[2] - x[2] * y[1], x[2] * y[0] - x[0] * y[2], x[0] * y[1] - x[1] * y[0]};
    const float lz = std::sqrt(z[0] * z[0] + z[1] * z[1] + z[2] * z[2]);
    for (int i = 0; i < 3; ++i) fr.axisZ[i] = lz > 1e-6f ? z[i] / lz : z[i];
  } else {
    for (int i = 0; i < 3; ++i) {
      fr.axisX[i] = e.axisX[i];
      fr.axisY[i] = e.axisY[i];
      fr.axisZ[i] = e.axisZ[i];
    }
  }
  return fr;
}

void runStackedShapeEmitter(SimSolver* sim, const SimParams& p, const StepFrameValues& f, int32_t s, int32_t k,
                            float* spread) {
  const StackedEmitter& e = p.stacked[k];
  const float fuel = p.stackedSlotTail[k];
  float travel = 0.0f;
  if (e.interp) {
    const float d[3] = {e.pos[0] - e.prevPos[0], e.pos[1] - e.prevPos[1], e.pos[2] - e.prevPos[2]};
    travel = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  }
  const EmitterSamplePlan plan =
      planEmitterSubstepSamples(p, s, travel, maxOf3(e.half), e.interp != 0, e.density, e.temperature, fuel);
  if (plan.count <= 0) return;
  const int32_t n = std::max(p.substeps, 1);
  const float frameTime = static_cast<float>(p.substeps) * p.dt;
  const float lateness = (1.0f - static_cast<float>(s + 1) / static_cast<float>(n)) * frameTime;
  EmitTileArgs a = substepArgs(sim, p, f, spread);
  a.shape = e.shape;
  a.baseHalf = e.maxHalfExtentA;
  a.softness = e.softness;
  a.breakupFrequency = safeReciprocal(e.breakupScale);
  a.breakupPhase = e.breakupPhase - lateness * e.breakupSpeed;
  a.breakupKind = e.breakupType;
  a.breakupContrast = e.breakupContrast;
  for (int i = 0; i < 3; ++i) {
    a.breakupAmount[i] = e.breakupAmounts[i];
    a.spreadWeight[i] = e.spreadBias[i];
    a.halfRatio[i] = 1.0f;
  }
  a.breakupOctaves = e.breakupOctaves;
  a.spreadAngle = e.spread;
  a.velNoiseAmount = e.velNoiseAmount;
  a.velNoiseFrequency = e.velNoiseInvScale;
  a.velNoisePhase = e.velNoisePhase - lateness * e.velNoiseSpeed;
  a.velNoiseScaled = e.velNoiseAmount * 0.02f;
  a.surfaceOnly = p.stackedSurfaceOnly[k];
  a.shellThickness = p.stackedShellThick[k];
  a.igniteAtEmission = tuning::crackleChannelOn ? 1 : 0;
  a.ignitionFloor = speedOverKnee(fuel);
  a.temperatureOp = operationKind(p.stackedTempOp[k]);
  a.flameAmount = fuel / 20.0f;
  const float slotWord = static_cast<float>(p.stackedSlotWord[k]);
  a.expansion = p.stackedSlotWord[k] > 0 ? static_cast<float*>(sim->pressureA.data) : nullptr;
  a.spin = p.stackedSpin[k] * kTwoPi;
  a.densityOp = modeIndex(p.stackedDensOp[k], 1);
  a.flameOp = modeIndex(p.stackedFlameOp[k], 2);
  a.rotationFactor = 0.0f;
  sampleWeights(a, p, plan, fuel, p.stackedVelPull[k], p.stackedPull[k], p.stackedDirBlend[k]);
  a.expansionAmount = plan.weight * slotWord * 6.0f * (p.solverMode != 2 ? 20.0f : 1.0f);
  const int32_t inheritClock = truncClock(-977.0f * p.turbTime);
  const int32_t jitterClock = truncClock(-997.0f * p.turbTime);

  for (int32_t i = 0; i < plan.count; ++i) {
    const float t = emitterSampleTime(plan, p.turbTime, s, i, k);
    const EmitterFrame fr = stackedShapeFrameAt(e, t);
    setFrame(a, fr);
    for (int c = 0; c < 3; ++c) {
      a.prevAxisX[c] = fr.axisX[c];
      a.prevAxisY[c] = fr.axisY[c];
      a.prevAxisZ[c] = fr.axisZ[c];
    }
    setVelocity(a, e.vel, p.dt * plan.weight);
    float motion[3];
    stackedEmitterMotionAt(e, t, f.speedCap, motion);
    for (int c = 0; c < 3; ++c) a.motion[c] = motion[c] * p.dt * plan.weight;
    a.jitterSeed = wrapSeed(int64_t{s} * 47 + i + int64_t{13} * k + 900);
    a.inheritJitterSeed = wrapSeed(k + int64_t{17} * s - int64_t{131} * inheritClock + 900);
    a.motionJitterSeed = wrapSeed(int64_t{13} * k + int64_t{23} * s + i - int64_t{137} * jitterClock + 900);

    uploadFuelEmit(&sim->stream, modeIndex(p.stackedSlotA[k], 1), p.stackedOpSwitch[k] != 0, p.stackedSlotB[k], fuel);
    uploadShapeFollow(&sim->stream, 0.0f);
    if (e.shape == kEmitCurve && !uploadCurveOf(sim, k + 1)) continue;
    launchEmitTile(a, f.activeCount, &sim->stream);
  }
}

bool stackedEmits(const SimParams& p, int32_t k) {
  const StackedEmitter& e = p.stacked[k];
  if (e.points) return false;
  return e.density > 0.0f || e.temperature > 0.0f || e.fuel > 0.0f || p.stackedSlotTail[k] > 0.0f;
}

}  // namespace

void runEmitStage(SimSolver* sim, const SimParams& params, int32_t substep) {
  // The emit stage's only target is the spread target (pressureA when an
  // emitter spreads its velocity), which the emitters stage takes directly:
  // pressureA carries the substep's expansion source, which the burn stage
  // rewrites between the two stages.
  (void)sim;
  (void)params;
  (void)substep;
}

void runEmittersStage(SimSolver* sim, const SimParams& p, int32_t substep) {
  if (!sim || !sim->stepFrame) return;
  const StepFrameValues& f = *sim->stepFrame;
  if (f.activeCount <= 0) return;
  float* spread = spreadTarget(sim, p);
  if (f.layerUsable)
    runLayerEmitter(sim, p, substep, -1, spread);
  else if (p.pointsOnly == 0)
    runMainShapeEmitter(sim, p, f, substep, spread);
  for (int32_t k = 0; k < stackedInUse(p); ++k) {
    if (!stackedEmits(p, k)) continue;
    if (p.stacked[k].layer)
      runLayerEmitter(sim, p, substep, k, spread);
    else
      runStackedShapeEmitter(sim, p, f, substep, k, spread);
  }
}

void launchExpansionNoise(SimSolver* sim, const SimParams& p, int32_t activeCount) {
  if (!sim || activeCount <= 0 || !sim->pressureA.data) return;
  const float resolution = static_cast<float>(sim->resolution);
  const float frequency = 1.0f / std::max(resolution / 512.0f * 64.0f, 1.0f);
  NMB_LAUNCH(expansionNoiseKernel, dim3(activeCount), dim3(kTileSize, kTileSize), 0, sim->stream.stream)
  (sim->activeList.as<int32_t>(), sim->slotKeys.as<uint64_t>(), static_cast<float*>(sim->pressureA.data), 0.3f,
   frequency, p.turbTime, 2, p.emitPos[0], p.emitPos[1], p.emitPos[2]);
}
