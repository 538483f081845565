// Step prologue: stamps the frame, carries out a pending reset, completes the
// parameter copy, uploads the frame's device constants, prepares the points,
// chooses the substep count, enables the fire channels, uploads the layer
// image and shifts the domain with the wind.
#include "nmb_cuda.h"

#include "step/step_internal.h"

#include "core/block_ops.h"
#include "step/control_autofit.h"
#include "core/debug_log.h"
#include "core/derived_params.h"
#include "core/frame_constants.h"
#include "core/gpu_memory.h"
#include "step/point_trail_frame.h"
#include "core/sim_solver.h"
#include "core/sim_utils.h"
#include "step/substep_choice.h"
#include "core/tuning.h"
#include "sources/services.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

float length3(const float v[3]) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

int32_t stackedInUse(const SimParams& p) { return std::clamp(p.stackedCount, 0, kMaxStackedEmitters); }

void clearSubstepMemory(SimSolver* sim) {
  sim->substeps = 0;
  sim->refSubsteps = 0;
  sim->clampRatio = 0.0f;
  sim->measuredMaxSpeed = 0.0f;
  sim->fastCells = 0;
  sim->fastCellsAux = 0;
  sim->lastRunSubsteps = 0;
}

// A cull block with no planes unless its count is 1..16: with more planes than
// the block holds the camera's volume is not known, and none is used.
void normaliseCullBlock(SimParams& p) {
  if (cullPlanesInUse(p.cullPlaneCount) > 0) return;
  p.cullPlaneCount = 0;
  p.cullMargin = 0.0f;
  std::memset(p.cullPlanes, 0, sizeof(p.cullPlanes));
}

void raiseEmitTemperatures(SimSolver* sim, SimParams& p) {
  sim->maxEmitTemperature = std::max(sim->maxEmitTemperature, p.emitTemperature);
  if (p.heatTurbGateRef <= 0.0f) p.heatTurbGateRef = sim->maxEmitTemperature;
  float peak = std::max(sim->peakEmitTemperature, p.emitTemperature);
  for (int32_t k = 0; k < stackedInUse(p); ++k) peak = std::max(peak, p.stacked[k].temperature);
  sim->peakEmitTemperature = peak;
  // The hottest emitter seen since the grid reset acts like a temperature of 100.
  if (sim->peakEmitTemperature > 0.0f) p.lift = p.lift * 100.0f / std::max(sim->peakEmitTemperature, 1.0f);
}

bool stackedSuppliesFuel(const SimParams& p) {
  for (int32_t k = 0; k < stackedInUse(p); ++k)
    if (p.stacked[k].fuel > 0.0f) return true;
  return false;
}

bool stackedTailPositive(const SimParams& p) {
  for (int32_t k = 0; k < stackedInUse(p); ++k)
    if (p.stackedSlotTail[k] > 0.0f) return true;
  return false;
}

// Fire channels wanted by the frame. False when they were wanted but could not
// be given memory.
bool enableFrameFireChannels(SimSolver* sim, const SimParams& p, const StepFrameValues& f) {
  sim->pyroModel = f.fireOn;
  const bool fuelWanted = f.fireOn && p.clampEmitFlame != 0 && (p.emitFuel > 0.0f || stackedTailPositive(p));
  if (!(sim->flameLive && sim->fireSeen)) {
    const bool fireWanted = p.emitFuel > 0.0f || f.pointsHot || (f.fireOn && p.emitFlame > 0.0f) ||
                            stackedSuppliesFuel(p);
    if (fireWanted) {
      sim->fireSeen = true;
      if (!enableFlameChannels(sim)) return false;
    }
  }
  if (fuelWanted && !(sim->flameLive && sim->fuelLive)) return enableFuelChannel(sim);
  return true;
}

// Corners c +- r +- u +- t n of a layer slab, folded into lo / hi.
void foldSlabCorners(const float c[3], const float r[3], const float u[3], const float n[3], float t, float lo[3],
                     float hi[3]) {
  for (int corner = 0; corner < 8; ++corner) {
    const float sr = (corner & 1) ? 1.0f : -1.0f;
    const float su = (corner & 2) ? 1.0f : -1.0f;
    const float sn = (corner & 4) ? t : -t;
    for (int a = 0; a < 3; ++a) {
      const float v = c[a] + sr * r[a] + su * u[a] + sn * n[a];
      lo[a] = std::min(lo[a], v);
      hi[a] = std::max(hi[a], v);
    }
  }
}

void emitterTileBoxes(const SimParams& p, StepFrameValues& f) {
  f.primaryBox = emptyTileBox();
  if (p.emitShape != 5 && p.pointsOnly == 0) {
    const float r = tuning::emitterBoxScale * p.emitRadius;
    float lo[3], hi[3];
    for (int a = 0; a < 3; ++a) {
      lo[a] = p.emitPos[a] - r;
      hi[a] = p.emitPos[a] + r;
      if (p.emitInterp) {
        lo[a] = std::min(lo[a], p.emitPrev[a] - r);
        hi[a] = std::max(hi[a], p.emitPrev[a] + r);
      }
    }
    f.primaryBox = tileBoxOfVoxels(lo, hi);
  }
}

// Grows the layer buffers to the largest image of the frame; false (capacity 0)
// when an allocation failed.
bool growLayerBuffers(SimSolver* sim, const SimParams& p, bool mainHasImage) {
  int64_t n = 0;
  if (mainHasImage) n = static_cast<int64_t>(p.layerDims[0]) * p.layerDims[1];
  for (int32_t k = 0; k < stackedInUse(p); ++k) {
    const StackedEmitter& e = p.stacked[k];
    if (e.layer && e.layerPixels && e.layerDims[0] > 0 && e.layerDims[1] > 0)
      n = std::max(n, static_cast<int64_t>(e.layerDims[0]) * e.layerDims[1]);
  }
  if (n <= sim->layerImageCapacity) return true;
  // The old buffers may still be read by queued kernels.
  syncCudaStream(&sim->stream);
  bool ok = allocDeviceArray32(&sim->layerImage, static_cast<uint64_t>(n));
  if (sim->hasColour)
    for (DeviceArray& plane : sim->layerPlanes) ok = allocDeviceArray32(&plane, static_cast<uint64_t>(n)) && ok;
  sim->layerImageCapacity = ok ? n : 0;
  return ok;
}

void prepareLayerImage(SimSolver* sim, SimParams& p, StepFrameValues& f) {
  const bool mainHasImage = p.emitShape == 4 && p.layerTex && p.layerDims[0] > 0 && p.layerDims[1] > 0;
  f.layerUsable = mainHasImage && p.pointsOnly == 0;
  f.layerMotionLength = 0.0f;
  f.layerBox = emptyTileBox();
  const bool colourPlanes = p.layerColour != 0 && p.layerAux[0] && p.layerAux[1] && p.layerAux[2];
  if (f.layerUsable && sim->hasColour && colourPlanes) sim->colourInUse = true;
  if (!growLayerBuffers(sim, p, mainHasImage)) f.layerUsable = false;
  if (!f.layerUsable) return;

  const int32_t w = p.layerDims[0], h = p.layerDims[1];
  const uint64_t bytes = static_cast<uint64_t>(w) * static_cast<uint64_t>(h) * sizeof(float);
  sim->layerImageWidth = w;
  sim->layerImageHeight = h;
  copyHostToDeviceAsync(sim->layerImage.data, p.layerTex, bytes, &sim->stream);
  ++sim->layerUploads;
  sim->layerImageKey = -1;
  if (sim->hasColour && colourPlanes)
    for (int c = 0; c < 3; ++c) copyHostToDeviceAsync(sim->layerPlanes[c].data, p.layerAux[c], bytes, &sim->stream);
  NMB_LAUNCH(buildLayerCovMipKernel, dim3(8, 8), dim3(8, 8), 0, sim->stream.stream)
  (sim->layerImage.as<float>(), w, h, sim->layerCoverage.as<float>());

  // Box of the slab under the current pose and, when known, the previous one.
  float lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f};
  foldSlabCorners(p.layerPos, p.layerRight, p.layerUp, p.layerNormal, p.layerHalfThick, lo, hi);
  if (p.layerInterp) {
    const float(*prev)[3] = p.layerPrevPlane;  // origin, right, up, normal
    foldSlabCorners(prev[0], prev[1], prev[2], prev[3], p.layerHalfThick, lo, hi);
    // Largest travel of the rectangle's four corners since the previous frame.
    float longest = 0.0f;
    for (int corner = 0; corner < 4; ++corner) {
      const float sr = (corner & 1) ? 1.0f : -1.0f, su = (corner & 2) ? 1.0f : -1.0f;
      float d[3];
      for (int a = 0; a < 3; ++a)
        d[a] = (p.layerPos[a] + sr * p.layerRight[a] + su * p.layerUp[a]) -
               (prev[0][a] + sr * prev[1][a] + su * prev[2][a]);
      longest = std::max(longest, length3(d));
    }
    f.layerMotionLength = longest;
  }
  f.layerBox = tileBoxOfVoxels(lo, hi);
}

void windShift(SimSolver* sim, SimParams& p, StepFrameValues& f) {
  for (float& v : f.shiftVelocity) v = 0.0f;
  const float dt = p.dt;
  if (p.wind[0] != 0.0f || p.wind[1] != 0.0f || p.wind[2] != 0.0f) {
    const double d = std::pow(static_cast<double>(p.velocityDissipation), static_cast<double>(dt));
    const double u = dt * d / std::max(1.0 - d, 1e-6);
    for (int a = 0; a < 3; ++a) f.shiftVelocity[a] = static_cast<float>(u * p.wind[a]);
    const float limit = dt > 1e-6f ? tuning::shiftSpeedLimit / dt : 1e9f;
    clampVectorLength(limit, f.shiftVelocity);
    // A drift that is not a number shifts nothing.
    for (float& v : f.shiftVelocity)
      if (!std::isfinite(v)) v = 0.0f;
  }
  for (int a = 0; a < 3; ++a) {
    sim->domainOrigin[a] += f.shiftVelocity[a] * dt * static_cast<float>(p.substeps);
    const float whole = std::trunc(sim->domainOrigin[a]);
    f.shiftVoxels[a] = static_cast<int32_t>(std::clamp(whole, -1.0e6f, 1.0e6f));
    sim->domainOrigin[a] -= static_cast<float>(f.shiftVoxels[a]);
    if (!std::isfinite(sim->domainOrigin[a])) sim->domainOrigin[a] = 0.0f;
  }
  const float* o = sim->domainOrigin;
  if (p.cullPlaneCount > 0 && (o[0] != 0.0f || o[1] != 0.0f || o[2] != 0.0f)) {
    for (int32_t i = 0; i < p.cullPlaneCount; ++i) {
      const float* n = p.cullPlanes[i].normal;
      p.cullPlanes[i].distance -= n[0] * o[0] + n[1] * o[1] + n[2] * o[2];
    }
  }
}

// The points-only frame: the points move through the frame's substeps; the grid is not stepped.
PrologueOutcome runPointsOnlyFrame(SimSolver* sim, const SimParams& p) {
  fillDeviceArray64(&sim->hashKeys, 0xFF, &sim->stream);
  fillDeviceArray32(&sim->hashSlots, 0xFF, &sim->stream);
  for (int32_t s = 0; s < p.substeps && sim->pointCount > 0; ++s) {
    const float end = static_cast<float>(s + 1) / static_cast<float>(p.substeps);
    const float start = static_cast<float>(s) / static_cast<float>(p.substeps);
    const NmbPointSolids solids = makePointSolids(p, end, start);
    prepareCurveEmitters(sim, p, s);
    uploadPointFieldOffset(sim->domainOrigin, &sim->stream);
    const float tStart = static_cast<float>(s) * p.dt + p.pointTimeBase;
    sim->pointSubstepStart = tStart;
    sim->pointSubstepEnd = tStart + p.dt;
    launchPointMotion(sim, solids, tStart, tStart + p.dt);
    latchStepError(sim);
  }
  syncCudaStream(&sim->stream);
  latchStepError(sim);
  const bool clean = checkCudaError(nullptr) && sim->stepError == cudaSuccess;
  return clean ? PrologueOutcome::Succeeded : PrologueOutcome::Failed;
}

}  // namespace

PrologueOutcome runStepPrologue(SimSolver* sim, SimParams& p, StepFrameValues& f) {
  sim->generation = nextSimGeneration();
  sim->outOfVram = false;
  sim->aborted = false;
  sim->shortfallTiles = 0;
  sim->stepError = cudaSuccess;
  f.requestedSubsteps = p.substeps;

  cudaSetDevice(getCudaDevice());
  makeGpuContextCurrent();

  if (sim->resetPending) {
    resetSparseGrid(sim);
    sim->resetPending = false;
    clearSubstepMemory(sim);
  }

  normaliseCullBlock(p);
  resolveDerivedParams(p, p.solverMode);
  f.fireOn = p.pyroModel != 0;
  f.expansionBoost = f.fireOn && p.emitExpansion > 0.0f ? p.emitExpansion * 6.0f : 0.0f;

  if (p.ctrlAutoFit) autoFitControlSpecs(sim, p);
  uploadControlConstants(p, f.fireOn);
  raiseEmitTemperatures(sim, p);

  uploadDetailWindow();
  buildFrameBlockOps(BlockOpContext{sim->resolution, p.turbTime}, p);
  const FrameDetailConstants detail = frameDetailConstants(p);
  uploadDetailConstants(detail);
  f.detailActive = detailConstantsActive(detail);

  // Points of the frame and their trails.
  initPointsFrameSummary(&f.points);
  runPointsFrame(sim, p, &f.points);
  sim->pointFrameEnd = static_cast<float>(p.substeps) * p.dt + p.pointTimeBase;
  preparePointTrails(sim, p);
  latchStepError(sim);

  if (p.guidePointsOnly) return runPointsOnlyFrame(sim, p);

  p.maxInputSpeed = std::max(p.maxInputSpeed, f.points.maxPointSpeed);
  if (hasCurveEmitter(p)) p.maxInputSpeed = std::max(p.maxInputSpeed, curveEmitterSpeed(p));

  SubstepMemory memory{sim->substeps,  sim->refSubsteps,  sim->clampRatio,     sim->measuredMaxSpeed,
                       sim->fastCells, sim->fastCellsAux, sim->lastRunSubsteps};
  const SubstepChoice choice = chooseSubsteps(
      memory, SubstepInput{sim->resolution, p.substeps, p.dt, p.maxInputSpeed, {p.wind[0], p.wind[1], p.wind[2]},
                           p.velocityDissipation});
  sim->substeps = memory.substeps;
  sim->refSubsteps = memory.refSubsteps;
  sim->clampRatio = memory.clampRatio;
  p.substeps = choice.substeps;
  p.dt = choice.dt;
  f.kneeRef = choice.kneeRef;

  const float resolutionCap = tuning::emitterSpeedCapRes * static_cast<float>(sim->resolution);
  f.speedCap = p.dt > 1e-8f ? std::max(resolutionCap, 0.8f * speedCapFactor() / p.dt) : resolutionCap;
  clampVectorLength(f.speedCap, p.emitMotion);
  clampVectorLength(f.speedCap, p.layerMotion);

  // Statistics of the dissipation stage, cleared for this frame.
  if (!sim->dissipStats.data) allocDeviceArray32(&sim->dissipStats, 6);
  if (!sim->dissipSums.data) allocDeviceArray64(&sim->dissipSums, 3);
  zeroDeviceArray32(&sim->dissipStats, &sim->stream);
  zeroDeviceArray64(&sim->dissipSums, &sim->stream);
  readActiveCount(sim, &f.activeCount);

  f.pointsHot = sim->pointCount > 0 && f.points.pointHeat > 0.0f;
  f.pointsColour = f.points.carriesColour != 0 && sim->hasColour;
  if (f.pointsColour) sim->colourInUse = true;

  if (!enableFrameFireChannels(sim, p, f)) {
    // The fire group could not be given memory: stepping on would lose the
    // frame's fire silently.
    logPrint("fire channels could not be committed (%d slots) -- step fails for lack of GPU memory",
             sim->committedSlots);
    sim->outOfVram = true;
    return PrologueOutcome::Failed;
  }

  emitterTileBoxes(p, f);
  prepareLayerImage(sim, p, f);

  f.noiseScale = static_cast<float>(sim->resolution) / 512.0f;
  const double seed = static_cast<double>(p.forceSeed);
  const double factors[3] = {9176.0, 6571.0, 3209.0};
  for (int a = 0; a < 3; ++a) f.noiseOffset[a] = static_cast<float>(std::fmod(seed * factors[a], 8192.0) * f.noiseScale);
  uploadNoiseOffsetScale(f.noiseScale, &sim->stream);

  uploadProcessConstants();

  windShift(sim, p, f);
  f.farFieldWeight = farFieldWeight(p);
  f.macGate = p.dissipationControlMix < 1.0f || f.kneeRef > 1.0f ? tuning::macGateHigh : 0.0f;
  f.cull = makeCullVolume(p.cullPlaneCount, p.cullMargin, p.cullPlanes);
  latchStepError(sim);
  return PrologueOutcome::StepGrid;
}
