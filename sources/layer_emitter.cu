// The layer emitter of one substep: the pose samples of the main layer or a
// stacked layer emitter over the substep's time window, its image in the
// simulation's single layer slot (uploaded again when another emitter's image
// was loaded since), its signed distance when it spreads its velocity, and
// one launch of layerEmitTileKernel over the active tiles.
#include "nmb_cuda.h"

#include "core/device_array.h"
#include "core/gpu_memory.h"
#include "core/sim_solver.h"
#include "core/sim_utils.h"
#include "core/step_frame.h"
#include "core/tile_box.h"
#include "core/tile_grid.h"
#include "core/tuning.h"
#include "sources/emit_tile.h"
#include "sources/emitter_motion.h"
#include "sources/emitter_packing.h"
#include "sources/layer_emit.h"
#include "sources/layer_sdf.h"
#include "sources/services.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

constexpr float kTwoPi = 6.28318530717958647692f;
constexpr float kCrackleThreshold = 0.5f;

float length3(const float v[3]) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

void lerp3(const float a[3], const float b[3], float t, float out[3]) {
  for (int i = 0; i < 3; ++i) out[i] = a[i] + (b[i] - a[i]) * t;
}

// The layer's image, poses and settings as the runner needs them, from the
// main layer emitter or a stacked one.
struct LayerSource {
  const float* pixels;
  const float* planes[3];
  int32_t width, height;
  int32_t key;  // -1 main, k stacked layer k
  bool interp;
  EmitterPlaneFrame current, previous;
  float halfThickness;
  TileBox box;
};

EmitterPlaneFrame planeOf(const float origin[3], const float right[3], const float up[3], const float normal[3]) {
  EmitterPlaneFrame f{};
  for (int a = 0; a < 3; ++a) {
    f.origin[a] = origin[a];
    f.right[a] = right[a];
    f.up[a] = up[a];
    f.normal[a] = normal[a];
  }
  return f;
}

// The normal of a pose: right x up, normalised when longer than 1e-6.
void setNormal(EmitterPlaneFrame& f) {
  const float* r = f.right;
  const float* u = f.up;
  float n[3] = {r[1] * u[2] - r[2] * u[1], r[2] * u[0] - r[0] * u[2], r[0] * u[1] - r[1] * u[0]};
  const float l = length3(n);
  for (int a = 0; a < 3; ++a) f.normal[a] = l > 1e-6f ? n[a] / l : n[a];
}

// Pose of the layer at frame fraction t.
EmitterPlaneFrame poseAt(const SimParams& p, int32_t stacked, const LayerSource& src, float t) {
  if (stacked < 0) return sampleEmitterAxesAt(p, src.interp || p.pathCount >= 2 ? t : 1.0f);
  const StackedEmitter& e = p.stacked[stacked];
  EmitterPlaneFrame f{};
  if (e.pathCount >= 2) {
    const EmitterFrame fr = sampleStackedEmitterFrameAt(e, t);
    f = planeOf(fr.centre, fr.axisX, fr.axisY, fr.axisZ);
  } else {
    const float s = src.interp ? t : 1.0f;
    lerp3(src.previous.origin, src.current.origin, s, f.origin);
    lerp3(src.previous.right, src.current.right, s, f.right);
    lerp3(src.previous.up, src.current.up, s, f.up);
  }
  setNormal(f);
  return f;
}

LayerSource mainLayer(const SimParams& p, const StepFrameValues& f) {
  LayerSource s{};
  s.pixels = p.layerTex;
  const bool colour = p.layerColour != 0 && p.layerAux[0] && p.layerAux[1] && p.layerAux[2];
  for (int c = 0; c < 3; ++c) s.planes[c] = colour ? p.layerAux[c] : nullptr;
  s.width = p.layerDims[0];
  s.height = p.layerDims[1];
  s.key = -1;
  s.interp = p.layerInterp != 0;
  s.current = planeOf(p.layerPos, p.layerRight, p.layerUp, p.layerNormal);
  s.previous = s.interp ? planeOf(p.layerPrevPlane[0], p.layerPrevPlane[1], p.layerPrevPlane[2], p.layerPrevPlane[3])
                        : s.current;
  s.halfThickness = p.layerHalfThick;
  s.box = f.layerBox;
  return s;
}

LayerSource stackedLayer(const SimParams& p, int32_t k) {
  const StackedEmitter& e = p.stacked[k];
  LayerSource s{};
  s.pixels = e.layerPixels;
  const bool colour = e.layerPlanes[0] && e.layerPlanes[1] && e.layerPlanes[2];
  for (int c = 0; c < 3; ++c) s.planes[c] = colour ? e.layerPlanes[c] : nullptr;
  s.width = e.layerDims[0];
  s.height = e.layerDims[1];
  s.key = k;
  s.interp = e.interp != 0;
  s.current = planeOf(e.pos, e.imageHalfAxisX, e.imageHalfAxisY, e.imageNormal);
  s.previous = s.current;
  if (s.interp) s.previous = planeOf(e.prevPos, e.placement, e.placement + 3, e.placement + 6);
  s.halfThickness = e.imageHalfThickness;
  EmitterBoxPlacement current, previous;
  stackedEmitterPlacements(e, &current, &previous);
  if (!colliderSweptBounds(current, previous, &s.box)) s.box = TileBox{{0, 0, 0}, {0, 0, 0}};
  return s;
}

// Largest distance a corner of the rectangle moved between the two poses.
float cornerTravel(const LayerSource& s) {
  if (!s.interp) return 0.0f;
  float longest = 0.0f;
  for (int corner = 0; corner < 4; ++corner) {
    const float sr = (corner & 1) ? 1.0f : -1.0f, su = (corner & 2) ? 1.0f : -1.0f;
    float d[3];
    for (int a = 0; a < 3; ++a)
      d[a] = (s.current.origin[a] + sr * s.current.right[a] + su * s.current.up[a]) -
             (s.previous.origin[a] + sr * s.previous.right[a] + su * s.previous.up[a]);
    longest = std::max(longest, length3(d));
  }
  return longest;
}

// The substep's samples: count (at most 16), their weight and time window.
EmitterSamplePlan layerPlan(const SimParams& p, int32_t substep, const LayerSource& s) {
  EmitterSamplePlan plan{};
  const int32_t S = std::max(p.substeps, 1);
  const float travel = cornerTravel(s) / static_cast<float>(S);
  const int32_t cap = std::max(p.maxSubsteps, 1);
  const float wanted = std::max(1.0f, std::ceil(travel));
  plan.count = std::min({cap, wanted >= 16.0f ? 16 : static_cast<int32_t>(wanted), kLayerPoseSamples});
  plan.count = std::max(plan.count, 1);
  const float spacing = travel / static_cast<float>(plan.count);
  const float extent = 2.0f * std::max(length3(s.current.right), length3(s.current.up));
  const float overlap = spacing > 1e-4f ? extent / spacing : static_cast<float>(plan.count);
  plan.w = std::max(1.0f, std::min(static_cast<float>(plan.count), overlap));
  plan.weight = 1.0f / plan.w;
  if (s.interp && p.substeps > 0) {
    plan.start = static_cast<float>(substep) / static_cast<float>(p.substeps);
    plan.end = static_cast<float>(substep + 1) / static_cast<float>(p.substeps);
  } else {
    plan.start = plan.end = 1.0f;
  }
  return plan;
}

// trunc(v) as an int32, saturated.
int32_t truncClock(float v) {
  if (!(v > -2.0e9f)) return v != v ? 0 : INT32_MIN;
  if (v >= 2.0e9f) return INT32_MAX;
  return static_cast<int32_t>(v);
}

int32_t wrapSeed(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

// Puts the source's image into the layer slot unless it is already there.
bool loadLayerImage(SimSolver* sim, const LayerSource& s) {
  const int64_t pixels = static_cast<int64_t>(s.width) * s.height;
  if (!s.pixels || s.width <= 0 || s.height <= 0 || pixels > sim->layerImageCapacity) return false;
  if (sim->layerImageKey == s.key && sim->layerImageWidth == s.width && sim->layerImageHeight == s.height &&
      sim->layerUploads > 0)
    return true;
  const uint64_t bytes = static_cast<uint64_t>(pixels) * sizeof(float);
  if (copyHostToDeviceAsync(sim->layerImage.data, s.pixels, bytes, &sim->stream) != cudaSuccess) return false;
  if (s.planes[0] && sim->layerPlanes[0].data && sim->layerPlanes[0].count >= static_cast<uint64_t>(pixels))
    for (int c = 0; c < 3; ++c) copyHostToDeviceAsync(sim->layerPlanes[c].data, s.planes[c], bytes, &sim->stream);
  sim->layerImageWidth = s.width;
  sim->layerImageHeight = s.height;
  sim->layerImageKey = s.key;
  ++sim->layerUploads;
  return true;
}

// Inherited motion of the main layer at the middle of its window.
struct LayerMotion {
  float motion[3];
  float prevRight[3], prevUp[3], prevNormal[3];
  float factor;
};
LayerMotion mainLayerMotion(const SimParams& p, const LayerSource& s, float t, float weight, float speedCap) {
  LayerMotion m{};
  const float inherit = p.emitInheritMotion;
  const float frameSpan = static_cast<float>(std::max(p.substeps, 1)) * p.dt;
  if (s.interp && inherit != 0.0f && frameSpan > 1e-8f) {
    const float tm = std::max(t - 0.02f, 0.0f), tp = std::min(t + 0.02f, 1.0f);
    const EmitterPlaneFrame a = poseAt(p, -1, s, tm), b = poseAt(p, -1, s, tp);
    const float span = (tp - tm) * frameSpan;
    for (int i = 0; i < 3; ++i) m.motion[i] = span > 0.0f ? (b.origin[i] - a.origin[i]) * inherit / span : 0.0f;
    clampVectorLength(speedCap, m.motion);
    float tPrev = t - 0.02f;
    if (tPrev < 0.0f) tPrev = t + 0.02f;
    const EmitterPlaneFrame before = poseAt(p, -1, s, tPrev);
    for (int i = 0; i < 3; ++i) {
      m.prevRight[i] = before.right[i];
      m.prevUp[i] = before.up[i];
      m.prevNormal[i] = before.normal[i];
    }
    m.factor = weight * inherit / (static_cast<float>(std::max(p.substeps, 1)) * (t - tPrev));
    return m;
  }
  for (int i = 0; i < 3; ++i) {
    m.motion[i] = p.layerMotion[i];
    m.prevRight[i] = s.previous.right[i];
    m.prevUp[i] = s.previous.up[i];
    m.prevNormal[i] = s.previous.normal[i];
  }
  m.factor = s.interp ? weight * inherit : 0.0f;
  return m;
}

// World velocity of a velocity given in the layer's own axes (right, up, normal).
void layerVelocity(const EmitterPlaneFrame& f, const float vel[3], float scale, float out[3]) {
  const float lr = length3(f.right), lu = length3(f.up);
  for (int i = 0; i < 3; ++i) {
    const float r = lr > 1e-6f ? f.right[i] / lr : 0.0f, u = lu > 1e-6f ? f.up[i] / lu : 0.0f;
    out[i] = (vel[0] * r + vel[1] * u + vel[2] * f.normal[i]) * scale;
  }
}

}  // namespace

void runLayerEmitter(SimSolver* sim, const SimParams& p, int32_t substep, int32_t stacked, float* spreadTarget) {
  if (!sim || !sim->stepFrame) return;
  const StepFrameValues& f = *sim->stepFrame;
  if (f.activeCount <= 0 || stacked >= kMaxStackedEmitters) return;
  const LayerSource src = stacked < 0 ? mainLayer(p, f) : stackedLayer(p, stacked);
  if (tileBoxEmpty(src.box) || !loadLayerImage(sim, src)) return;
  const StackedEmitter* e = stacked >= 0 ? &p.stacked[stacked] : nullptr;

  const EmitterSamplePlan plan = layerPlan(p, substep, src);
  const int32_t S = std::max(p.substeps, 1);
  const float dt = p.dt;
  float* staged = sim->emitterUploadHost;
  for (int32_t i = 0; i < plan.count; ++i) {
    const float t = emitterSampleTime(plan, p.turbTime, substep, i, stacked);
    const EmitterPlaneFrame pose = poseAt(p, stacked, src, t);
    float* q = staged + i * kLayerPoseFloats;
    for (int a = 0; a < 3; ++a) {
      q[a] = pose.origin[a];
      q[3 + a] = pose.right[a];
      q[6 + a] = pose.up[a];
      q[9 + a] = pose.normal[a];
    }
  }
  copyHostToDeviceAsync(sim->emitterUpload.data, staged, sizeof(float) * kLayerPoseFloats * plan.count, &sim->stream);
  const float mid = 0.5f * (plan.start + plan.end);
  const EmitterPlaneFrame ref = poseAt(p, stacked, src, mid);

  LayerEmitArgs a{};
  a.activeList = sim->activeList.as<int32_t>();
  a.slotKeys = sim->slotKeys.as<uint64_t>();
  a.density = static_cast<__half*>(sim->density.data);
  a.temperature = static_cast<__half*>(sim->temperature.data);
  a.fuel = liveFuel(sim);
  a.velocityX = static_cast<__half*>(sim->velocityX.data);
  a.velocityY = static_cast<__half*>(sim->velocityY.data);
  a.velocityZ = static_cast<__half*>(sim->velocityZ.data);
  a.mask = sim->layerImage.as<float>();
  a.width = src.width;
  a.height = src.height;
  a.poses = sim->emitterUpload.as<float>();
  a.poseCount = plan.count;
  a.sampleWeight = plan.weight;
  for (int i = 0; i < 3; ++i) {
    a.firstTile[i] = src.box.first[i];
    a.lastTile[i] = src.box.first[i] + src.box.count[i] - 1;
    a.refOrigin[i] = ref.origin[i];
    a.refRight[i] = ref.right[i];
    a.refUp[i] = ref.up[i];
    a.refNormal[i] = ref.normal[i];
    a.noiseOffset[i] = f.noiseOffset[i];
  }
  a.halfThickness = src.halfThickness;
  const float density = e ? e->density : p.emitDensity;
  const float temperature = e ? e->temperature : p.emitTemperature;
  const float fuel = e ? p.stackedSlotTail[stacked] : p.emitFuel;
  a.softness = e ? e->softness : p.emitSoftness;
  a.densityRate = density * dt;
  a.temperatureRate = temperature * dt;
  a.fuelRate = fuel * dt;
  layerVelocity(ref, e ? e->vel : p.emitVel, dt, a.velocity);

  const float lateness = (1.0f - static_cast<float>(substep + 1) / static_cast<float>(S)) * static_cast<float>(S) * dt;
  const int32_t inheritClock = truncClock(-977.0f * p.turbTime);
  if (e) {
    float motion[3];
    stackedEmitterMotionAt(*e, mid, f.speedCap, motion);
    for (int i = 0; i < 3; ++i) a.motion[i] = motion[i] * dt;
    a.rotationFactor = 0.0f;
    a.breakupFrequency = safeReciprocal(e->breakupScale);
    a.breakupPhase = e->breakupPhase - lateness * e->breakupSpeed;
    a.breakupKind = e->breakupType;
    a.breakupContrast = e->breakupContrast;
    for (int i = 0; i < 3; ++i) a.breakupAmount[i] = e->breakupAmounts[i];
    a.breakupOctaves = e->breakupOctaves;
    a.velNoiseAmount = e->velNoiseAmount;
    a.velNoiseFrequency = e->velNoiseInvScale;
    a.velNoisePhase = e->velNoisePhase - lateness * e->velNoiseSpeed;
    a.inheritJitterSeed = wrapSeed(stacked + int64_t{17} * substep - int64_t{131} * inheritClock + 900);
    a.spreadAngle = e->spread;
    a.spreadWeight[0] = e->spreadBias[0];
    a.spreadWeight[1] = e->spreadBias[1];
  } else {
    const LayerMotion m = mainLayerMotion(p, src, mid, plan.weight, f.speedCap);
    for (int i = 0; i < 3; ++i) {
      a.motion[i] = m.motion[i] * dt;
      a.prevRight[i] = m.prevRight[i];
      a.prevUp[i] = m.prevUp[i];
      a.prevNormal[i] = m.prevNormal[i];
    }
    a.rotationFactor = m.factor;
    a.breakupFrequency = safeReciprocal(p.breakupScale);
    a.breakupPhase = (p.turbTime - lateness) * p.breakupSpeed;
    a.breakupKind = p.breakupType;
    a.breakupContrast = p.breakupContrast;
    a.breakupAmount[0] = p.breakupAmtDens;
    a.breakupAmount[1] = p.breakupAmtTemp;
    a.breakupAmount[2] = p.breakupAmtFuel;
    a.breakupOctaves = p.breakupOctaves;
    a.velNoiseAmount = p.emitVelNoise;
    a.velNoiseFrequency = p.emitNoiseInvScale;
    const float endFraction = static_cast<float>(substep + 1) / static_cast<float>(S);
    a.velNoisePhase = p.emitNoisePhase + (endFraction - 1.0f) * p.emitNoisePhaseStep;
    a.inheritJitterSeed = wrapSeed(int64_t{17} * substep - int64_t{131} * inheritClock);
    a.spreadAngle = p.emitSpreadAngle;
    a.spreadWeight[0] = p.emitSpreadBias[0];
    a.spreadWeight[1] = p.emitSpreadBias[1];
  }
  const bool colourChannels = sim->hasColour && sim->colourR.data && sim->colourG.data && sim->colourB.data;
  a.colour[0] = colourChannels ? static_cast<__half*>(sim->colourR.data) : nullptr;
  a.colour[1] = colourChannels ? static_cast<__half*>(sim->colourG.data) : nullptr;
  a.colour[2] = colourChannels ? static_cast<__half*>(sim->colourB.data) : nullptr;
  for (int c = 0; c < 3; ++c) a.planes[c] = sim->layerPlanes[c].as<float>();
  a.colourEmission = colourChannels && src.planes[0] && sim->layerPlanes[0].data ? 1 : 0;
  a.velocityMode = p.emitVelMode;
  a.velocityRestore = dt > 1e-8f ? 1.0f / dt : 0.0f;
  if (a.spreadAngle > 0.0f) {
    a.sdf = buildLayerEmitSdf(sim, src.width, src.height);
    if (a.sdf) {
      a.sdfWidth = sim->layerSdfWidth;
      a.sdfHeight = sim->layerSdfHeight;
    }
  }
  a.flame = liveFlame(sim);
  a.igniteTemperature = p.igniteAtEmission ? -1.0f : p.ignitionTemp;
  a.igniteAtEmission = e && tuning::crackleChannelOn ? 1 : 0;
  a.flameAmount = e ? fuel / 20.0f : (p.pyroModel ? p.emitFlame : speedOverKnee(fuel));
  a.temperatureOp = operationKind(e ? p.stackedTempOp[stacked] : p.emitTempOp);
  a.temperatureTarget = temperature;
  a.pullKeep = falloffExp50(dt);
  a.crackle = nullptr;
  a.crackleThreshold = kCrackleThreshold;
  a.divergenceTarget = spreadTarget;
  if (e) {
    a.expansion = p.stackedSlotWord[stacked] > 0 ? static_cast<float*>(sim->pressureA.data) : nullptr;
    a.expansionAmount = static_cast<float>(p.stackedSlotWord[stacked]) * 6.0f * (p.solverMode != 2 ? 20.0f : 1.0f);
  } else {
    a.expansion = f.expansionBoost > 0.0f ? static_cast<float*>(sim->pressureA.data) : nullptr;
    a.expansionAmount = f.expansionBoost;
  }
  const int32_t velPull = e ? p.stackedVelPull[stacked] : p.emitVelPull;
  const float pull = e ? p.stackedPull[stacked] : p.emitPull;
  const float steer = e ? p.stackedDirBlend[stacked] : p.emitDirBlend;
  a.speedBlend = velPull == 1 ? 1.0f - std::exp(-std::max(pull, 0.0f) * dt) : -1.0f;
  a.directionBlend = velPull == 1 && steer > 0.0f ? 1.0f - std::exp(-steer * dt) : -1.0f;
  a.spin = (e ? p.stackedSpin[stacked] : p.emitSpin) * kTwoPi;
  a.densityOp = modeIndex(e ? p.stackedDensOp[stacked] : p.emitDensOp, 1);
  a.densityTarget = density;
  a.flameOp = modeIndex(e ? p.stackedFlameOp[stacked] : p.emitFlameOp, 2);
  a.flameAddFactor = 24.0f * dt;
  a.expansion2 = nullptr;
  a.velocityIgnoresBreakup = p.kickIgnoresBreakup;

  if (e)
    uploadFuelEmit(&sim->stream, modeIndex(p.stackedSlotA[stacked], 1), p.stackedOpSwitch[stacked] != 0,
                   p.stackedSlotB[stacked], fuel);
  else
    uploadFuelEmit(&sim->stream, modeIndex(p.emitOpFlag, 1), p.emitOpSwitch != 0, p.emitOpValue, p.emitFuel);
  launchLayerEmitTile(a, f.activeCount, &sim->stream);
}
