/*
 * Advances a simulation by one frame: converts the frame's record into SimParams, runs the solver
 * with them and scans the resulting fields. frameScalesFor first derives the factors that turn
 * settings into voxel and solver units; the fill functions then work in a fixed order, because
 * later ones read or replace what earlier ones wrote. Emitter poses remembered in the entry from
 * the frame before supply velocities and interpolation. stepSimFrame rewrites those poses, the
 * turbulence clock and the last frame number only once the step and the scan have passed, and most
 * failures leave a fault kind in the entry.
 */
#include "sim_effect/simulation/step_sim_frame.h"

#include "core/debug_log.h"
#include "sim_effect/simulation/frame_assembly.h"
#include "core/health_scan.h"
#include "core/sim_params_dump.h"
#include "core/sim_solver.h"
#include "step/step_simulation.h"
#include "sim_effect/record/frame_record.h"
#include "sources/emitter_packing.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr float kPi = 3.14159265358979f;
constexpr int32_t kPullOperation = 2;     // Velocity Operation "Pull"
constexpr int32_t kSootAddOperation = 2;  // Soot Operation "Add"
constexpr int32_t kSpeedField = 2;        // Turb / Disturbance Field "Speed"
constexpr int32_t kPointsOnlyGuide = 3;   // Guide Display "Points Only"
constexpr int32_t kLayerShape = 4;
constexpr int32_t kCurveShape = 5;

void copy3(float* dst, const float* src) { std::memcpy(dst, src, 3 * sizeof(float)); }
void set3(float* dst, float x, float y, float z) {
  dst[0] = x;
  dst[1] = y;
  dst[2] = z;
}
void identityAxes(float* x, float* y, float* z) {
  set3(x, 1.0f, 0.0f, 0.0f);
  set3(y, 0.0f, 1.0f, 0.0f);
  set3(z, 0.0f, 0.0f, 1.0f);
}
float length3(const float* v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// Speed growth of the turbulence strengths: s^0.3 above 1.
float speedGain(float s) { return s > 1.0f ? std::pow(s, 0.3f) : 1.0f; }

// A control field from the record: range from percent, the remap graph always used.
NmbCtrlSpec controlOf(const FieldRemap& r) {
  // Percentages become fractions, so a range of 25 to 80 is stored as 0.25 to 0.8.
  NmbCtrlSpec c{};
  c.source = r.selector;
  c.rangeMin = r.rangeMin / 100.0f;
  c.rangeMax = r.rangeMax / 100.0f;
  c.useGraph = 1;
  // The length is the destination's size, so r.samples must hold at least as many bytes as
  // c.graph.
  std::memcpy(c.graph, r.samples, sizeof(c.graph));
  return c;
}

void fillTiming(const FrameScales& s, SimParams& p) {
  const FrameTiming t = frameTimingFor(s);
  p.substeps = t.substeps;
  p.dt = t.dt;
  p.jacobiIters = t.jacobiIters;
}

void fillControls(const FrameRecord& r, const FrameScales& s, float turbulenceClock, SimParams& p) {
  const float Z = s.sceneSize, fs = s.forceScale, res = static_cast<float>(s.resolution);
  p.solverMode = r.solverMode;
  // The pressure solver choice is always the sparse two-level multigrid.
  p.fusedHalo = 1;
  p.solver = 2;
  p.mgCycles = 2;
  p.mgLevels = 3;
  p.mgBottom = 20;

  // No air resistance gives 1.0, held to 0.99; full resistance gives 0, held to 0.02. The factor
  // therefore never reaches either end.
  p.velocityDissipation = std::min(std::max(1.0f - r.airResistance, 0.02f), 0.99f);
  p.coast = std::max(0.0f, (1.0f - r.airResistance) * 0.7f);
  // Drag is divided by the force scale where the other forces are multiplied by it, hence the
  // guard against a scale near zero. A drag of 50 at a force scale of 0.5 gives 1.0.
  p.dragCoeff = fs > 1e-6f ? r.drag * 0.01f / fs : 0.0f;
  p.lift = fs * r.tempBuoyancy;
  p.densForce = r.densityBuoyancy * 0.01f * 1200.0f * fs;
  p.vorticity = fs * r.vorticity;
  // Smoothing starts above a vorticity of 2. A vorticity of 8 gives 6 passes at a size scale of 1,
  // and the outer clamp holds the count to 12 when a larger size scale multiplies it.
  p.smoothPasses = std::clamp(
      static_cast<int32_t>(std::lround(std::min(12.0f, std::max(0.0f, r.vorticity - 2.0f)) * s.sizeScale)), 0, 12);
  // The gate rises from 0 at a vorticity of 2 to 1 at 6. Over that span the density thresholds
  // fall from 0.02 and 0.15 to 0.005 and 0.05.
  const float gate = std::clamp((r.vorticity - 2.0f) * 0.25f, 0.0f, 1.0f);
  p.densLo = 0.02f - 0.015f * gate;
  p.densHi = 0.15f - 0.1f * gate;
  p.macStrength = r.sharpness;
  p.velMac = r.motionSharpness;
  p.diffuseTemp = r.thermalDiffusion;
  p.diffuseDensity = r.densityDiffusion;
  p.dissipationRate = r.dissipation;
  p.coolingRateFraction = r.coolingRate;

  p.floorOn = r.floor.enabled;
  p.floorY = r.floor.height;
  p.restitution = r.floor.bounce;
  p.floorFriction = r.floor.friction;
  p.colliders = r.colliderCount;
  for (int32_t k = 0; k < std::clamp(r.colliderCount, 0, kMaxColliders); ++k) p.colliderRecords[k] = r.colliders[k];

  for (int32_t a = 0; a < 3; ++a) p.wind[a] = r.wind[a] * 0.1f * fs;
  p.forceSeed = r.globalSeed;
  // speedGain leaves the strength alone up to a speed of 1; a speed of 2 multiplies it by about
  // 1.23.
  p.turbStr = r.turbStrength * 0.8f * fs * speedGain(r.turbSpeed);
  // The feature size is in voxels: at resolution 512, scene size 1 and a scale of 30 it is 51.2.
  // noiseSize then keeps it within what the grid allows.
  p.turbScale = s.noiseSize(res * r.turbScale / 300.0f / Z);
  p.turbSpeed = r.turbSpeed;
  p.turbOctaves = r.turbDetail;
  p.windTurbStr = r.windTurbStrength * 0.8f * fs * speedGain(r.windTurbSpeed);
  p.windTurbScale = s.noiseSize(res * r.windTurbScale / 300.0f / Z);
  p.windTurbSpeed = r.windTurbSpeed;
  p.turbRoughness = r.turbRoughness;
  p.heatTurbRoughness = r.heatTurbRoughness;
  p.windTurbRoughness = r.windTurbRoughness;
  p.turbTime = turbulenceClock;
  p.kolm = 1;
  p.turb4D = 1;
  p.confine = 0.0f;
  p.detailCore = r.coreDetail;
  p.detailEdge = r.edgeDetail;
  p.detailHeat = r.heatDetail;
  // A heat turbulence scale of 0.001 or less counts as not set: the strength then follows the main
  // turbulence speed and the size is passed as 0.
  const bool heatTurbSized = r.heatTurbScale > 0.001f;
  p.heatTurbStr = 2.0f * r.heatTurbStrength * fs * speedGain(heatTurbSized ? r.heatTurbSpeed : r.turbSpeed);
  p.heatTurbScale = heatTurbSized ? s.noiseSize(res * r.heatTurbScale / 300.0f / Z) : 0.0f;
  p.heatTurbSpeed = r.heatTurbSpeed;
  p.heatTurbReach = r.heatTurbReach;
  // Stretch values of 1 or less have no effect; a stretch of 2 gives 0.5.
  p.anisoInvY = r.turbulenceStretch > 1.0f ? 1.0f / r.turbulenceStretch : 1.0f;
  // Emission velocities are multiplied by the force scale, so a range measured on speed needs the
  // same factor to select the same motion at another resolution. Ranges on other fields stay as
  // recorded.
  const float turbRangeScale = r.turbField == kSpeedField ? fs : 1.0f;
  p.turbRangeMin = r.turbRangeMin * turbRangeScale;
  p.turbRangeMax = r.turbRangeMax * turbRangeScale;
  const float disturbRangeScale = r.disturbanceField == kSpeedField ? fs : 1.0f;
  p.disturbRangeMin = r.disturbanceRangeMin * disturbRangeScale;
  p.disturbRangeMax = r.disturbanceRangeMax * disturbRangeScale;
  p.turbControlField = 0;
  p.disturbControlField = 0;
  p.disturbStr = r.disturbance * 240.0f * fs;
  p.disturbInvScale = 1.0f / s.noiseSize(10.0f * s.sizeScale);
  p.disturbSize = r.disturbanceSize;
  p.disturbActsOn = r.actsOn;
  p.shredStr = r.shredding * 0.42f;
  p.shredInvScale = 1.0f / s.noiseSize(8.0f * s.sizeScale);
  p.shredVelScale = 30.0f * fs;
  p.swirlStr = fs * r.swirlStrengthOld;
  p.swirlLift = fs * r.lift;
  p.swirlRadius = s.noiseSize(s.pixelScale * r.swirlRadiusOld);
  p.invSceneSize = 1.0f / Z;
  // Extra viscosity for scenes smaller than 1. It starts from zero at size 1, so there is no jump
  // there, and reaches 11.79 at size 0.5 with a vsScale of 1.
  const float viscosityA =
      Z < 1.0f ? (1.0f / (Z * Z) - 1.0f) * 3.93f * s.vsScale * s.vsScale : 0.0f;
  float viscosityB = 0.0f;
  // The cap below divides by p.dt, so a zero time step has to skip this block.
  if (r.viscosity > 0.0f && p.dt > 0.0f) {
    const float v = r.viscosity * res / Z;
    // The user viscosity grows with the square of its size in voxels but is capped by the time
    // step. With viscosity 0.1, resolution 512, scene size 1 and a dt of 0.01, v is 51.2 and the
    // square term 204.8, so the cap of about 133.3 is used.
    viscosityB = std::min(8.0f / (6.0f * p.dt), 0.078125f * v * v);
  }
  p.viscosity = viscosityA + viscosityB;

  // Combustion.
  p.ignitionTemp = r.ignitionTemp;
  p.burnRate = r.burnRate * 0.01f;
  p.combustReserveA = r.combustionFixedB * 0.01f;
  p.combustReserveB = r.combustionFixedC * 0.01f;
  p.fireHeat = r.flameHeat;
  p.heatUpTime = r.heatUpTime;
  p.flameLifespan = r.flameLifespan;
  p.flameSpread = r.flameSpread * s.sizeScale;
  p.smokeRelease = r.sootRelease * std::sqrt(Z);
  p.expansion = r.expansion * 0.02f;
  p.expansionDuration = r.expansionDuration * 0.01f;
  p.hotLimit = r.sootBurnOffTemp;
  p.oxidation = r.sootBurnOffRate;
  p.burnout = r.sootTiming * 0.01f;
  p.crackle = r.crackle;
  p.crackleScale = s.noiseSize(s.vsScale * r.crackleScale);
  p.crackleSpeed = r.crackleSpeed;
  p.igniteAtEmission = r.igniteAtEmission;
  p.spreadSpeed = std::max(r.ignitionSpeed, 0.0f) * res / Z;
  p.pyroModel = 1;
  p.clampEmitFlame = 1;
  p.emitFlame = r.emitFlame;
  // The selector of this remap holds an operation, not a control field as in controlOf. Adding
  // maps to operation 0 and multiplies the release by 24; any other value maps to 1 and leaves the
  // release unscaled.
  const bool sootAdd = r.sootFlameRemap.selector == kSootAddOperation;
  p.sootOperation = sootAdd ? 0 : 1;
  p.sootRelease = r.sootRelease * (sootAdd ? 24.0f : 1.0f);
  // Unlike the ranges that pass through controlOf, the soot and heat ranges are not divided by
  // 100.
  p.sootFlameRangeMin = r.sootFlameRemap.rangeMin;
  p.sootFlameRangeMax = r.sootFlameRemap.rangeMax;
  p.heatMode = r.heatFromFlame != 0 ? 1 : 0;
  p.flameHeat = r.flameHeat;
  p.heatStrength = r.heatFlameRemap.heatStrength;
  p.heatFlameRangeMin = r.heatFlameRemap.rangeMin;
  p.heatFlameRangeMax = r.heatFlameRemap.rangeMax;
  p.sootCurveMode = 1;
  std::memcpy(p.sootFlameCurve, r.sootFlameRemap.samples, sizeof(p.sootFlameCurve));
  p.heatCurveMode = 0;
  std::memcpy(p.heatFlameCurve, r.heatFlameRemap.samples, sizeof(p.heatFlameCurve));

  // Control fields.
  p.dissipationControl = controlOf(r.dissipationRemap);
  p.turbControl = controlOf(r.turbulenceRemap);
  p.disturbControl = controlOf(r.disturbanceRemap);
  // The record supplies no remap for these two, so they get a source of -1, the full 0 to 1 range
  // and a cleared graph.
  for (NmbCtrlSpec* c : {&p.heatTurbControl, &p.shredControl}) {
    *c = NmbCtrlSpec{};
    c->source = -1;
    c->rangeMin = 0.0f;
    c->rangeMax = 1.0f;
  }
  p.dissipationControlMix = r.physicsFixedA;
  p.ctrlAutoFit = 1;
  p.kickIgnoresBreakup = 1;
  p.useStaggered = 1;
  p.autoSubstep = 1;
  p.dilateSeed = 1;
  p.farFieldAlpha = 0.99f;

  // Main emitter settings.
  p.emitDensity = r.emitDensity;
  p.emitTemperature = r.emitTemperature;
  p.emitFuel = r.emitFuel;
  p.emitExpansion = r.combustionFixedA * 0.02f;
  p.emitShape = r.emitShape;
  p.emitSoftness = r.emitterSoftness;
  p.emitInheritMotion = r.inheritMotion;
  // For a curve the surface flag travels through packStackedEmitter in fillMainEmitter instead, so
  // it is cleared here.
  p.emitSurfaceOnly = (r.emitShape == kLayerShape || r.emitShape == kCurveShape) ? 0 : r.surfaceOnly;
  p.emitShellThick = s.vsScale * r.emitterThickness;
  for (int32_t a = 0; a < 3; ++a) p.emitVel[a] = fs * r.emitVelocity[a];
  // The sign of Y flips only when the emitter follows a layer frame. maxInputSpeedOf takes the
  // vector's length, so the flip does not change the speed it reports.
  if (r.emitterLayer.hasFrame) p.emitVel[1] = -p.emitVel[1];
  p.emitSpreadAngle = r.spreadAmount * kPi / 180.0f;
  copy3(p.emitSpreadBias, r.spreadBias);
  p.emitVelMode = 1;
  p.emitVelNoise = r.velocityNoiseAmount;
  p.emitNoiseInvScale = 1.0f / s.noiseSize(std::max(r.velocityNoiseScale, 1.0f) * s.sizeScale);
  // Uses p.turbTime, which must already hold the clock.
  p.emitNoisePhase = p.turbTime * r.velocityNoiseSpeed;
  // Substeps times dt is one frame of simulated time, so this is how far the phase moves in a
  // frame: at 25 frames per second, time scale 1 and a noise speed of 2 it is 0.08.
  p.emitNoisePhaseStep = static_cast<float>(p.substeps) * p.dt * r.velocityNoiseSpeed;
  p.breakupScale = s.noiseSize(s.vsScale * r.emitterNoiseScale);
  p.breakupSpeed = r.emitterNoiseSpeed;
  p.breakupContrast = r.emitterNoiseContrast;
  p.breakupType = r.noisePattern;
  p.breakupOctaves = std::clamp(r.emitterNoiseDetail, 1, 8);
  p.breakupAmtDens = r.noiseDensityAmount;
  p.breakupAmtTemp = r.noiseTemperatureAmount;
  p.breakupAmtFuel = r.noiseFlameAmount;
  p.emitVelPull = r.velocityOperation == kPullOperation ? 1 : 0;
  p.emitPull = r.pullStrength;
  p.emitSpin = r.spin;
  p.emitDirBlend = r.directionBlend;
  p.emitDensOp = r.densityOperation;
  p.emitTempOp = r.temperatureOperation;
  p.emitFlameOp = r.flameOperation;
  p.emitOpFlag = r.fuelOperation;
  p.emitOpSwitch = 1;
  p.emitOpValue = r.fuelFixedA;
  p.maxSubsteps = 512;
}

// The camera's cull volume: planes given relative to the domain, turned into voxels.
void fillCullPlanes(const FrameRecord& r, const FrameScales& s, SimParams& p) {
  p.cullPlaneCount = 0;
  p.cullMargin = 0.0f;
  std::memset(p.cullPlanes, 0, sizeof(p.cullPlanes));
  const int32_t n = r.cameraCullData.planeCount;
  // Returning here leaves zero planes and a zero margin, so no culling is requested.
  if (r.cameraCull == 0 || n <= 0) return;
  // More planes than the volume holds: the camera's volume is not known, so none is used.
  p.cullPlaneCount = n <= kMaxCullPlanes ? n : 0;
  p.cullMargin = 32.0f;
  const float res = static_cast<float>(s.resolution);
  for (int32_t i = 0; i < p.cullPlaneCount; ++i) {
    const float* src = r.cameraCullData.planes[i];  // nx, ny, nz, d
    NmbCullPlane& dst = p.cullPlanes[i];
    set3(dst.normal, src[0], src[1], src[2]);
    // Moves the plane's origin from the domain centre to its corner and its unit from the domain's
    // side to voxels. For the normal (1, 0, 0), d = 0.25 and resolution 256 the distance is 128 +
    // 64 = 192.
    dst.distance = (src[0] + src[1] + src[2]) * res / 2.0f + res * src[3];
  }
}

// Copies the poses sampled along the emitter layer's movement. withHalf also writes the box size
// at each sample and needs p.emitBaseHalf set beforehand; the layer image passes false because its
// size comes from the plane's own axes.
void copyPathSamples(const CapturedEmitterLayer& layer, SimParams& p, bool withHalf) {
  // One sample describes no movement, so the path fields are left untouched.
  if (layer.sampleCount < 2) return;
  p.pathCount = std::min(layer.sampleCount, kEmitterPathSamples);
  for (int32_t i = 0; i < p.pathCount; ++i) {
    copy3(p.pathPos[i], layer.samplePosition[i]);
    copy3(p.pathAxisX[i], layer.sampleAxisA[i]);
    copy3(p.pathAxisY[i], layer.sampleAxisB[i]);
    if (withHalf)
      for (int32_t a = 0; a < 3; ++a) p.pathHalf[i][a] = layer.sampleScale[i][a] * p.emitBaseHalf;
  }
}

// Places the main emitter in three stages: from a 3D layer or the domain centre, then overridden
// in full for a curve, and last the radius and swirl centre, which depend on whichever placement
// won.
void fillMainEmitter(const SimEntry& entry, const FrameRecord& r, int32_t frame, const FrameScales& s,
                     SimParams& p) {
  const float res = static_cast<float>(s.resolution);
  const float frameTime = s.timeScale * s.spf;
  p.emitBaseHalf = s.pixelScale * r.emitterSize;
  const CapturedEmitterLayer& layer = r.emitterLayer;
  if (layer.hasFrame) {
    // The shape follows a 3D layer.
    copy3(p.emitPos, layer.origin);
    copy3(p.emitAxisX, layer.axisX);
    copy3(p.emitAxisY, layer.axisY);
    copy3(p.emitAxisZ, layer.axisZ);
    for (int32_t a = 0; a < 3; ++a) p.emitHalf[a] = p.emitBaseHalf * layer.scale[a];
    const EmitterLayerPose& prev = entry.previousEmitterLayerFrame;
    // Only a pose from the directly preceding frame gives a velocity. After a jump in time or a
    // frame without a layer, the motion and interpolation fields keep their cleared values.
    if (prev.frame == frame - 1) {
      // frameScalesFor holds the time scale at 0.01 or more, so only a zero frame duration could
      // make frameTime zero. A move of 6 voxels in a 0.04 second frame at time scale 1 gives 150
      // voxels per second.
      if (s.spf > 0.0f)
        for (int32_t a = 0; a < 3; ++a) p.emitWake[a] = (layer.origin[a] - prev.origin[a]) / frameTime;
      if (r.inheritMotion != 0.0f) {
        p.emitMotionScale = r.inheritMotion;
        for (int32_t a = 0; a < 3; ++a) p.emitMotion[a] = p.emitWake[a] * r.inheritMotion;
      }
      p.emitInterp = 1;
      copy3(p.emitPrev, prev.origin);
      copy3(p.emitPrevAxisX, prev.axisX);
      copy3(p.emitPrevAxisY, prev.axisY);
      copy3(p.emitPrevAxisZ, prev.axisZ);
      // Previous size over current size: a layer that grew from 2 to 4 gives 0.5. A current size
      // near zero cannot be a divisor, so the ratio falls back to 1.
      for (int32_t a = 0; a < 3; ++a)
        p.emitScaleRatio[a] = layer.scale[a] > 1e-6f ? prev.sizes[a] / layer.scale[a] : 1.0f;
    }
    copyPathSamples(layer, p, true);
  } else {
    set3(p.emitPos, res / 2.0f, res / 2.0f, res / 2.0f);
    set3(p.emitHalf, p.emitBaseHalf, p.emitBaseHalf, p.emitBaseHalf);
    identityAxes(p.emitAxisX, p.emitAxisY, p.emitAxisZ);
    set3(p.emitScaleRatio, 1.0f, 1.0f, 1.0f);
  }

  // Slot 0 belongs to the main emitter; stacked emitter k uses slot k + 1.
  p.curves[0] = StackedEmitterPack{};
  if (r.emitShape == kCurveShape) {
    const EmitterPath& path = r.emitterPath;
    // The outline holds at most its capacity of points, whatever the count says.
    const int32_t nodes = std::clamp(path.pointCount, 0, kMaxEmitterPathPoints);
    // The domain centre stands in when the outline has fewer than two points; otherwise the centre
    // is the mean of the points.
    float centre[3] = {res / 2.0f, res / 2.0f, res / 2.0f};
    if (nodes >= 2) {
      set3(centre, 0.0f, 0.0f, 0.0f);
      for (int32_t i = 0; i < nodes; ++i)
        for (int32_t a = 0; a < 3; ++a) centre[a] += path.points[i][a];
      for (float& c : centre) c /= static_cast<float>(nodes);
    }
    // Half the stroke width in voxels, held to at least half a voxel so that a very thin curve
    // still has an extent.
    const float hw = std::max(r.curveWidth * 0.5f * s.pixelScale, 0.5f);
    // This replaces any placement and motion taken from a layer above. The outline's own movement
    // is described by the previous points handed to packStackedEmitter, so the box itself stays
    // still.
    copy3(p.emitPos, centre);
    copy3(p.emitPrev, centre);
    set3(p.emitHalf, hw, hw, hw);
    p.emitBaseHalf = hw;
    identityAxes(p.emitAxisX, p.emitAxisY, p.emitAxisZ);
    identityAxes(p.emitPrevAxisX, p.emitPrevAxisY, p.emitPrevAxisZ);
    set3(p.emitMotion, 0.0f, 0.0f, 0.0f);
    set3(p.emitWake, 0.0f, 0.0f, 0.0f);
    p.emitInterp = 0;
    p.emitMotionScale = 0.0f;
    p.pathCount = 0;
    set3(p.emitScaleRatio, 1.0f, 1.0f, 1.0f);
    // With fewer than two points, curves[0] stays the empty pack set above.
    if (nodes >= 2) {
      const EmitterScaleContext scale{s.pixelScale, s.vsScale, s.forceScale};
      packStackedEmitter(scale, &p.curves[0], &path.points[0][0], path.hasPrevious ? &path.previousPoints[0][0] : nullptr,
                         nodes, path.closed, r.curveWidth, r.emitterThickness, r.surfaceOnly != 0, r.emitStart,
                         r.emitEnd, r.emitOffset, r.emitFeather, r.swirlSpeed, r.swirlRadius, r.flowSpeed,
                         r.flowWidth, r.hold, r.curveReach);
    }
  }
  // Taken after the curve override, because that replaces emitHalf.
  p.emitRadius = std::max({p.emitHalf[0], p.emitHalf[1], p.emitHalf[2]});
  // The swirl centre holds X and Z only. fillLayerImage moves it to the image when there is one.
  p.swirlCentre[0] = p.emitPos[0];
  p.swirlCentre[1] = p.emitPos[2];
}

// Runs after fillMainEmitter and replaces its wake, swirl centre and path with those of the layer
// image. Without an image or pixels it changes nothing, so the main emitter's values stand.
void fillLayerImage(const SimEntry& entry, const FrameRecord& r, int32_t frame, const FrameScales& s,
                    const float* pixels, int32_t width, int32_t height, const float* planeA, const float* planeB,
                    const float* planeC, SimParams& p) {
  const EmitterImagePlacement& image = r.imagePlacement;
  if (!image.hasImage || !pixels) return;
  // These are borrowed pointers: the pixel buffers must stay alive and unchanged until the solver
  // step that reads p has finished.
  p.layerTex = pixels;
  p.layerDims[0] = width;
  p.layerDims[1] = height;
  p.layerAux[0] = planeA;
  p.layerAux[1] = planeB;
  p.layerAux[2] = planeC;
  p.layerColour = r.colourFromLayer;
  copy3(p.layerPos, image.imageCentre);
  copy3(p.layerRight, image.imageHalfAxisX);
  copy3(p.layerUp, image.imageHalfAxisY);
  copy3(p.layerNormal, image.imageNormal);
  p.layerHalfThick = image.imageHalfThickness;
  p.swirlCentre[0] = p.layerPos[0];
  p.swirlCentre[1] = p.layerPos[2];
  p.emitInheritMotion = r.inheritMotion;
  const EmitterImagePose& prev = entry.previousEmitterImagePose;
  if (prev.frame == frame - 1) {
    const float frameTime = s.timeScale * s.spf;
    if (s.spf > 0.0f) {
      for (int32_t a = 0; a < 3; ++a) p.emitWake[a] = (image.imageCentre[a] - prev.pose[a]) / frameTime;
      // Built from the wake computed just above, so the order of the two matters.
      if (r.inheritMotion != 0.0f)
        for (int32_t a = 0; a < 3; ++a) p.layerMotion[a] = p.emitWake[a] * r.inheritMotion;
    }
    p.layerInterp = 1;
    // The pose is four consecutive triples: centre, half axis X, half axis Y and normal, in the
    // order stepSimFrame writes them.
    for (int32_t v = 0; v < 4; ++v) copy3(p.layerPrevPlane[v], prev.pose + 3 * v);
  }
  copyPathSamples(r.emitterLayer, p, false);
}

// Returns the fastest of three speeds: emission, box motion and image motion. Point emission uses
// the point velocity in place of the emission vector, with negative values counted as 0.
float maxInputSpeedOf(const FrameRecord& r, const FrameScales& s, const SimParams& p) {
  const float emitted = r.emitAsPoints ? std::max(r.pointVelocityOld, 0.0f) * s.forceScale : length3(p.emitVel);
  return std::max({emitted, length3(p.emitMotion), length3(p.layerMotion)});
}

// The operations record of stacked emitter k into the side arrays of the record.
void copyStackedOperations(const StackedEmitterSlot& slot, const StackedEmitter& e, int32_t k,
                           const FrameScales& s, SimParams& p) {
  // Copies the bits of the field without converting its value.
  std::memcpy(&p.stackedSlotWord[k], &slot.slotFixedA, sizeof(int32_t));
  p.stackedVelPull[k] = slot.velocityPull;
  p.stackedPull[k] = slot.pullStrength;
  p.stackedSpin[k] = slot.spin;
  p.stackedDensOp[k] = slot.densityOperation;
  p.stackedTempOp[k] = slot.temperatureOperation;
  p.stackedFlameOp[k] = slot.flameOperation;
  p.stackedSlotA[k] = slot.fuelOperation;
  p.stackedSlotB[k] = slot.fuelFixedA;
  p.stackedDirBlend[k] = slot.directionBlend;
  p.stackedSlotTail[k] = slot.slotFixedB;
  p.stackedOpSwitch[k] = 1;
  // A layer or curve emitter has no shell.
  p.stackedSurfaceOnly[k] = (e.layer == 0 && e.shape != kCurveShape) ? slot.surfaceOnly : 0;
  p.stackedShellThick[k] = s.vsScale * slot.shellThickness;
}

void logStackedEmitters(const SimParams& p, int32_t frame) {
  for (int32_t k = 0; k < std::min(p.stackedCount, kMaxStackedEmitters); ++k) {
    const StackedEmitter& e = p.stacked[k];
    logPrintLevel(2,
                  "  extra[%d] f%d: stackIdx=%d shape=%d layer=%d points=%d pos=(%.4f,%.4f,%.4f) "
                  "half=(%.4f,%.4f,%.4f) softness=%.4f surfaceOnly=%d shellThick=%.4f",
                  k, frame, e.stackIdx, e.shape, e.layer, e.points, double(e.pos[0]), double(e.pos[1]),
                  double(e.pos[2]), double(e.half[0]), double(e.half[1]), double(e.half[2]), double(e.softness),
                  p.stackedSurfaceOnly[k], double(p.stackedShellThick[k]));
    logPrintLevel(2,
                  "  extra[%d] f%d: density=%.4f temperature=%.4f fuel=%.4f | vel=(%.6f,%.6f,%.6f) "
                  "inheritMotion=%.4f interp=%d pathCount=%d | ops: vel=%d pull=%.4f spin=%.4f dens=%d temp=%d "
                  "flame=%d",
                  k, frame, double(e.density), double(e.temperature), double(e.fuel), double(e.vel[0]),
                  double(e.vel[1]), double(e.vel[2]), double(e.inheritMotion), e.interp, e.pathCount,
                  p.stackedVelPull[k], double(p.stackedPull[k]), double(p.stackedSpin[k]), p.stackedDensOp[k],
                  p.stackedTempOp[k], p.stackedFlameOp[k]);
    logPrintLevel(2,
                  "  extra[%d] f%d: breakup scale=%.4f phase=%.4f type=%d contrast=%.4f octaves=%d amt dens=%.4f "
                  "temp=%.4f fuel=%.4f",
                  k, frame, double(e.breakupScale), double(e.breakupPhase), e.breakupType,
                  double(e.breakupContrast), e.breakupOctaves, double(e.breakupAmounts[0]),
                  double(e.breakupAmounts[1]), double(e.breakupAmounts[2]));
  }
}

}  // namespace

// Limits a noise feature size in voxels to between 4 and a third of the resolution. At 512, an
// input of 2 becomes 4, 50 stays 50 and 400 becomes about 170.7. Callers also rely on the result
// being above zero when they take its reciprocal.
float FrameScales::noiseSize(float x) const {
  if (x < 4.0f) return 4.0f;
  return std::min(static_cast<float>(resolution) / 3.0f, x);
}

// Derives the shared factors, with floors on time scale and scene size because both end up as
// divisors. Resolution 1024 with scene size 4 gives a vsScale of 2, a sizeScale of 0.5 and a
// forceScale of 1.
FrameScales frameScalesFor(int32_t resolution, float secondsPerFrame, const FrameRecord& record) {
  FrameScales s;
  s.resolution = resolution;
  s.spf = secondsPerFrame;
  s.timeScale = std::max(record.timeScale, 0.01f);
  s.sceneSize = std::max(record.sceneSize, 0.05f);
  s.vsScale = static_cast<float>(resolution) / 512.0f;
  s.sizeScale = s.vsScale / s.sceneSize;
  // Forces shrink with the square root of the size in scenes larger than 1 and in proportion to it
  // below. The two formulas agree at size 1, so there is no step there.
  s.forceScale = s.sceneSize > 1.0f ? s.vsScale / std::sqrt(s.sceneSize) : s.vsScale / s.sceneSize;
  // With a valid camera, pixel sizes are taken against a width of 1920; otherwise one pixel counts
  // as one voxel.
  s.pixelScale = record.camera.valid ? static_cast<float>(resolution) / 1920.0f : 1.0f;
  return s;
}

FrameTiming frameTimingFor(const FrameScales& s) {
  // Three substeps per frame at resolution 512, more for a faster time scale or a finer grid, and
  // at least 2. A time scale below 1 does not lower the count; it shortens dt instead.
  int32_t base = std::max(static_cast<int32_t>(std::ceil(std::max(s.timeScale, 1.0f) * 3.0f * s.vsScale)), 2);
  // The cap is 16 up to resolution 512 and grows with it above, to 32 at 1024. A time scale of 10
  // at 512 asks for 30 and gets 16.
  const int32_t cap = s.vsScale > 1.0f ? static_cast<int32_t>(std::lround(16.0f * s.vsScale)) : 16;
  base = std::min(base, cap);
  int32_t count = base;
  // Small scenes take more substeps, up to 24 or the base count if that is higher. With a base of
  // 3, size 0.25 gives 12, while size 0.05 asks for 60 and gets 24.
  if (s.sceneSize < 1.0f)
    count = std::min(static_cast<int32_t>(std::ceil(static_cast<float>(base) / s.sceneSize)), std::max(24, base));
  FrameTiming t;
  t.substeps = count;
  // The substeps together cover exactly one frame of scaled time, and count is at least 2, so the
  // division holds.
  t.dt = s.timeScale * s.spf / static_cast<float>(count);
  t.jacobiIters = std::clamp(static_cast<int32_t>(std::lround(20.0f * s.vsScale)), 8, 120);
  return t;
}

void fillFrameSimParams(const SimEntry& entry, const FrameRecord& record, int32_t frame, const FrameScales& scales,
                        float turbulenceClock, const float* layerPixels, int32_t layerWidth, int32_t layerHeight,
                        const float* layerPlaneA, const float* layerPlaneB, const float* layerPlaneC, SimParams& p) {
  // The fillers below write many fields only under a condition, so p has to start from a cleared
  // state or values of an earlier use would remain.
  clearSimParams(p);
  fillTiming(scales, p);
  fillControls(record, scales, turbulenceClock, p);
  fillCullPlanes(record, scales, p);
  fillMainEmitter(entry, record, frame, scales, p);
  fillLayerImage(entry, record, frame, scales, layerPixels, layerWidth, layerHeight, layerPlaneA, layerPlaneB,
                 layerPlaneC, p);
  // Has to come last: it reads the velocities set by the controls, the main emitter and the layer
  // image.
  p.maxInputSpeed = maxInputSpeedOf(record, scales, p);
}

// Fills the stacked emitters from the entry without changing it. The poses for the next frame go
// to memory, which the caller stores only if the frame succeeds. p.turbTime must already be set.
void fillStackedEmitters(const SimEntry& entry, int32_t frame, const FrameScales& s, SimParams& p,
                         std::array<StackedMotionState, kMaxStackedEmitters>& memory) {
  // Starting from a full copy keeps the remembered state of the slots beyond the current count.
  memory = entry.stackedMotionState;
  const int32_t count = std::clamp(entry.stackedCount, 0, kMaxStackedEmitters);
  p.stackedCount = count;
  const float frameTime = s.timeScale * s.spf;
  for (int32_t k = 0; k < count; ++k) {
    StackedEmitter& e = p.stacked[k];
    // The conversions below work on this copy. Applied to the entry's own emitter they would be
    // repeated on each frame, scaling the velocity again and again.
    e = entry.stackedEmitters[k];
    copyStackedOperations(entry.stackedSlots[k], e, k, s, p);

    for (float& v : e.vel) v *= s.forceScale;
    e.spread = e.spread * kPi / 180.0f;
    e.velNoiseInvScale = 1.0f / s.noiseSize(std::max(e.velNoiseScale, 1.0f) * s.sizeScale);
    e.velNoisePhase = p.turbTime * e.velNoiseSpeed;
    e.breakupScale = s.noiseSize(s.vsScale * e.breakupSize);
    e.breakupPhase = p.turbTime * e.breakupSpeed;
    set3(e.motion, 0.0f, 0.0f, 0.0f);

    const StackedMotionState& prev = entry.stackedMotionState[k];
    // The stack index must match as well as the frame: slot k may now hold another emitter, and
    // the distance between the two would be taken for motion.
    if (prev.lastFrame == frame - 1 && prev.stackIndex == e.stackIdx) {
      e.interp = 1;
      copy3(e.prevPos, prev.position);
      copy3(e.prevAxisX, prev.axisX);
      copy3(e.prevAxisY, prev.axisY);
      copy3(e.prevAxisZ, prev.axisZ);
      copy3(e.prevHalf, prev.sizes);
      if (e.inheritMotion != 0.0f && frameTime > 0.0f)
        for (int32_t a = 0; a < 3; ++a) e.motion[a] = (e.pos[a] - prev.position[a]) / frameTime * e.inheritMotion;
    } else {
      // A previous pose equal to the current one describes an emitter at rest.
      e.interp = 0;
      copy3(e.prevPos, e.pos);
      copy3(e.prevAxisX, e.axisX);
      copy3(e.prevAxisY, e.axisY);
      copy3(e.prevAxisZ, e.axisZ);
      copy3(e.prevHalf, e.half);
    }

    if (e.layer != 0) {
      const StackedPixels& px = entry.stackedPixels[k];
      // Borrowed from the entry, so stackedPixels must not be resized before the step has run.
      e.layerPixels = px.alpha.empty() ? nullptr : px.alpha.data();
      const size_t n = px.alpha.size();
      // The colour planes are passed only when all three match the alpha plane in size; otherwise
      // the emitter keeps its alpha and gets no colour.
      const bool planes = n > 0 && px.red.size() == n && px.green.size() == n && px.blue.size() == n;
      e.layerPlanes[0] = planes ? px.red.data() : nullptr;
      e.layerPlanes[1] = planes ? px.green.data() : nullptr;
      e.layerPlanes[2] = planes ? px.blue.data() : nullptr;
    }

    StackedMotionState& next = memory[k];
    next.lastFrame = frame;
    next.stackIndex = e.stackIdx;
    copy3(next.position, e.pos);
    copy3(next.axisX, e.axisX);
    copy3(next.axisY, e.axisY);
    copy3(next.axisZ, e.axisZ);
    copy3(next.sizes, e.half);
  }

  // Curve records of the stacked curve emitters; the others' entries stay clear.
  const EmitterScaleContext scale{s.pixelScale, s.vsScale, s.forceScale};
  for (int32_t k = 0; k < count; ++k) {
    StackedEmitter& e = p.stacked[k];
    p.curves[k + 1] = StackedEmitterPack{};
    if (e.shape != kCurveShape || e.layer != 0) continue;
    const StackedCurveBlock& c = entry.stackedCurves[k];
    // Never more nodes than the block holds.
    const int32_t nodes = std::clamp(c.nodeCount, 0, static_cast<int32_t>(c.nodes.size() / 3));
    // The previous outline is used only when it covers each current node; an outline that has
    // gained nodes since is packed without one.
    const bool previous = c.hasPrevious != 0 && c.previousNodes.size() >= static_cast<size_t>(nodes) * 3;
    packStackedEmitter(scale, &p.curves[k + 1], nodes > 0 ? c.nodes.data() : nullptr,
                       previous && nodes > 0 ? c.previousNodes.data() : nullptr, nodes, c.closed, c.width,
                       c.thickness, c.surfaceOnly != 0, c.windowStart, c.windowEnd, c.windowOffset, c.windowFeather,
                       c.swirlSpeed, c.swirlRadius, c.flowSpeed, c.flowWidth, c.hold, c.reach);
    // Undoes the box interpolation set in the first loop, since the previous nodes carry a curve's
    // movement.
    e.interp = 0;
    set3(e.motion, 0.0f, 0.0f, 0.0f);
    e.pathCount = 0;
  }
}

namespace {

// Latches a fault kind in the entry and fails the frame.
bool failFrame(SimEntry& entry, int32_t kind) {
  entry.faultKind = kind;
  return false;
}

}  // namespace

// Returns true only when the frame was stepped and accepted. A missing solver or an aborted step
// returns false without recording a fault; the other failures go through failFrame.
bool stepSimFrame(SimEntry& entry, const FrameRecord& record, int32_t frame, float secondsPerFrame,
                  const float* layerPixels, int32_t layerWidth, int32_t layerHeight, const float* layerPlaneA,
                  const float* layerPlaneB, const float* layerPlaneC) {
  SimSolver* solver = entry.solver;
  if (!solver) return false;
  const FrameScales scales = frameScalesFor(solver->resolution, secondsPerFrame, record);

  SimParams params;
  fillFrameSimParams(entry, record, frame, scales, solver->turbulenceClock, layerPixels, layerWidth, layerHeight,
                     layerPlaneA, layerPlaneB, layerPlaneC, params);
  if (frame == 0)
    dumpSimParams(frame, params, scales.resolution, scales.vsScale, scales.forceScale, scales.sizeScale);

  // Held here and not in the entry until the frame is accepted.
  std::array<StackedMotionState, kMaxStackedEmitters> poseMemory;
  fillStackedEmitters(entry, frame, scales, params, poseMemory);
  // Runs after both fill passes, on params they have completed.
  assembleFrameSimParams(entry, record, frame, scales.forceScale, scales.forceScale, layerPixels, layerWidth,
                         layerHeight, layerPlaneA, layerPlaneB, layerPlaneC, params);
  if (frame == 0) logStackedEmitters(params, frame);
  params.guidePointsOnly = record.guideDisplay == kPointsOnlyGuide ? 1 : 0;

  if (!stepSimulation(solver, params)) {
    // An abort is not a fault, so it is neither logged nor latched.
    if (simStepWasAborted(solver)) return false;
    logPrint("sim step FAILED at frame %d", frame);
    dumpSimParams(frame, params, scales.resolution, scales.vsScale, scales.forceScale, scales.sizeScale);
    return failFrame(entry, simStepFailedOutOfVram(solver) ? kSimFaultOutOfVram : kSimFaultGpuError);
  }

  // The health of the fields decides before anything of the frame is kept, so
  // a refused frame leaves the clock, the last frame and the poses as they were.
  SimHealth health{};
  switch (runSimHealthScan(solver, &health)) {
    case HealthScanOutcome::Scanned:
    // With no tiles to scan, health keeps its zero values and the check below passes.
    case HealthScanOutcome::NoTiles: break;
    case HealthScanOutcome::NoMemory:
      logPrint("sim health check at frame %d found no GPU memory for its result \u2014 failing the frame", frame);
      return failFrame(entry, kSimFaultOutOfVram);
    case HealthScanOutcome::Failed:
      logPrint("sim health check at frame %d could not run on the GPU \u2014 failing the frame", frame);
      return failFrame(entry, kSimFaultGpuError);
  }
  // A single NaN or infinity refuses the frame, since later steps would start from these fields
  // and spread it.
  if (health.nanFound || health.infFound) {
    logPrint("sim step produced %s%s at frame %d (maxDens=%.2f maxTemp=%.2f maxVel=%.2f active=%d) \u2014 failing "
             "the frame to protect the CUDA context",
             health.nanFound ? "NaN" : "", health.infFound ? " Inf" : "", frame, double(health.maxDensity),
             double(health.maxTemperature), double(health.maxVelocity), health.activeTiles);
    return failFrame(entry, kSimFaultRanAway);
  }

  const int32_t shortfall = simTileShortfall(solver);
  // Running short of tiles does not fail the frame. The flag lives in the solver, so this message
  // appears once for each solver and not on each frame.
  if (shortfall > 0 && solver->cutOffReported == 0) {
    solver->cutOffReported = 1;
    logPrint("sim %u: domain CUT OFF from frame %d -- out of GPU memory, ~%d tile(s) short of %d active (the sim "
             "carries on without growing; later cut-off frames log at level 2)",
             entry.id, frame, shortfall, readSimActiveCount(solver));
  }
  // The step above used the clock's value from before this advance, which equals substeps times
  // dt.
  solver->turbulenceClock += scales.timeScale * scales.spf;
  solver->lastFrame = frame;

  // The same condition under which fillLayerImage uses the image, so a pose is remembered only for
  // a frame that emitted from it.
  if (record.imagePlacement.hasImage && layerPixels) {
    const EmitterImagePlacement& image = record.imagePlacement;
    entry.previousEmitterImagePose.frame = frame;
    float* pose = entry.previousEmitterImagePose.pose;
    copy3(pose + 0, image.imageCentre);
    copy3(pose + 3, image.imageHalfAxisX);
    copy3(pose + 6, image.imageHalfAxisY);
    copy3(pose + 9, image.imageNormal);
  } else {
    // Marks the pose as absent, so the next frame does not measure motion across a gap.
    entry.previousEmitterImagePose.frame = kNoPoseFrame;
  }
  if (record.emitterLayer.hasFrame) {
    const CapturedEmitterLayer& layer = record.emitterLayer;
    EmitterLayerPose& pose = entry.previousEmitterLayerFrame;
    pose.frame = frame;
    copy3(pose.origin, layer.origin);
    copy3(pose.axisX, layer.axisX);
    copy3(pose.axisY, layer.axisY);
    copy3(pose.axisZ, layer.axisZ);
    copy3(pose.sizes, layer.scale);
  } else {
    entry.previousEmitterLayerFrame.frame = kNoPoseFrame;
  }
  // Commits the stacked poses together with the others, so the next frame compares against this
  // one throughout.
  entry.stackedMotionState = poseMemory;
  return true;
}
