// The frame's point emission: per point-emitting emitter (the main emitter,
// then the stacked ones in stack order) one slot of spawn settings, its
// over-life and trail tables, burst and inflate values, and the points born
// this frame, spawned on the CPU and gathered in the entry's point list.
#include "nmb_cuda.h"

#include "sim_effect/simulation/frame_assembly.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/sim_params.h"
#include "sim_effect/record/frame_record.h"
#include "sim_effect/record/sim_entry.h"
#include "core/emitter_noise.h"
#include "sources/emitter_packing.h"
#include "sources/point_packing.h"
#include "sources/point_spawn.h"

namespace {

constexpr int32_t kLayerShape = 4;
constexpr int32_t kCurveShape = 5;
// The spawners stay on the calling thread below these counts; velocity noise
// makes a point dearer, so its emitters go wide sooner.
constexpr int32_t kSerialSpawnBelow = 16384;
constexpr int32_t kSerialNoisySpawnBelow = 1024;

// Point turbulence speed growth: v^0.3 above 1.
float speedGain(float v) { return v > 1.0f ? std::pow(v, 0.3f) : 1.0f; }

void copy3(float* dst, const float* src) { std::memcpy(dst, src, 3 * sizeof(float)); }

// What is common to every slot of the frame.
struct FrameSpawnContext {
  int32_t frame;
  float start;           // simulation time at the frame's start
  float span;            // the frame's simulated length
  uint32_t salt;         // main emitter's seed salt
  float noiseOffset[3];  // breakup noise offsets
  float phase;           // turbulence phase
  int32_t resolution;    // base resolution of the Voxel Scale choice
  float forceScale;
  float pointForceScale;
};

// Gathers once per frame what does not depend on the emitter. It reads substeps, dt, turbTime and
// forceSeed from the parameters, so those must be final before this runs.
FrameSpawnContext frameContextOf(const FrameRecord& r, const SimParams& p, int32_t frame, float forceScale,
                                 float pointForceScale) {
  FrameSpawnContext c{};
  c.frame = frame;
  c.span = static_cast<float>(p.substeps) * p.dt;
  // turbTime is taken as the time at the frame's end, so the start lies one span earlier. With 4
  // substeps of 0.01 and turbTime 1.00, span is 0.04 and start is 0.96.
  c.start = p.turbTime - c.span;
  c.salt = framePointSalt(r.globalSeed);
  c.resolution = voxelScaleResolution(r.voxelScale);
  // Widened to double so that the products below keep their low digits until fmod has wrapped
  // them.
  const double s = static_cast<double>(p.forceSeed);
  // The offsets are wrapped first and scaled second, so they grow with the resolution. Seed 1
  // gives 9176 mod 8192 = 984 on the first axis, which becomes 492 at resolution 256.
  const double b = static_cast<double>(c.resolution) / 512.0;
  c.noiseOffset[0] = static_cast<float>(std::fmod(s * 9176.0, 8192.0) * b);
  c.noiseOffset[1] = static_cast<float>(std::fmod(s * 6571.0, 8192.0) * b);
  c.noiseOffset[2] = static_cast<float>(std::fmod(s * 3209.0, 8192.0) * b);
  // The wrap keeps the phase below 1000 in size: seed 100 gives 1370, hence about 370.
  c.phase = static_cast<float>(std::fmod(s * 13.7, 1000.0));
  c.forceScale = forceScale;
  c.pointForceScale = pointForceScale;
  return c;
}

// The wind and turbulence of the points come from the simulation's own forces.
void setPointForces(PointControlBlock& c, const FrameRecord& r, float pointTurbulence) {
  copy3(c.wind, r.wind);
  // A negative control counts as zero, and the 0.01 takes the control as a percentage. Control 50
  // with strength 2 gives 1.0 at any speed up to 1, and about 2.0 at speed 10, where speedGain
  // returns 10^0.3.
  c.turbulence = std::max(pointTurbulence, 0.0f) * r.turbStrength * speedGain(r.turbSpeed) * 0.01f;
  c.turbulenceScale = r.turbScale;
  c.turbulenceSpeed = r.turbSpeed;
}

// Point controls of the main emitter; the record holds the percentages of
// the variations and push already as fractions.
PointControlBlock mainPointControls(const FrameRecord& r) {
  PointControlBlock c;
  c.rate = r.pointRate;
  c.life = r.pointLife;
  c.lifeVariation = r.lifeVariation;
  c.drag = r.pointDrag;
  c.sizeVariation = r.sizeVariation;
  c.valueVariation = r.sourceValueVariation;
  c.speedVariation = r.speedVariation;
  c.push = r.pointPush;
  c.gravity = r.pointGravity;
  c.followFluid = r.pointFixedA;
  c.expansion = r.pointExpansion;
  // Passed as a raw percentage, unlike the fractions around it, because setPointForces applies the
  // 0.01 itself.
  setPointForces(c, r, r.pointTurbulence);
  c.collideWith = r.collideWith;
  c.onContact = r.onContact;
  c.bounce = r.pointBounce;
  c.friction = r.pointFriction;
  c.burnTime = r.burnTime;
  c.burnTimeVariation = r.burnTimeVariation;
  c.spread = r.spreadAngle;
  c.aimVariation = r.aimVariation;
  c.burstType = r.burstType;
  c.spreadStart = r.spreadStartAngle;
  c.azimuthStart = r.azimuthStartAngle;
  c.azimuthSpan = r.azimuthAngle;
  c.roundness = r.roundness;
  c.flashLength = r.flashLength;
  c.trailings = r.numberOfTrailings;
  c.trailingLength = r.trailingLength;
  c.trailingThickness = r.trailingThickness;
  c.shellDepth = r.trailingDepth;
  c.headsOnly = r.headsOnly;
  c.addShapeNoise = r.addShapeNoise;
  c.shapeAmplitude = r.shapeAmplitude;
  c.shapeSize = r.shapeSize;
  c.shapeOffset = r.shapeOffset;
  c.shapeRoughness = r.shapeRoughness;
  c.particleScale = r.particleScale;
  c.pointSeed = r.pointSeed;
  c.addVelocityNoise = r.addVelocityNoise;
  c.noiseAmplitude = r.pointNoiseAmplitude;
  c.noiseSize = r.pointNoiseSize;
  c.noiseOffset = r.pointNoiseOffset;
  c.noiseRoughness = r.pointNoiseRoughness;
  return c;
}

// Field numbers of a stacked instance's captured point settings.
enum StackedPointField : int {
  // Two of these numbers open a run instead of naming one value: kFieldOverLife starts
  // kOverLifeCurves x kCurveSamples floats and kFieldTaperCurve starts kCurveSamples floats. The
  // over-life run has 160 numbers to itself, 14 to 173, before kFieldTurbulence. The values index
  // captured data, so renumbering one makes the readers below fetch a different setting.
  kFieldEmitPoints = 1, kFieldRate = 2, kFieldLife = 3, kFieldLifeVariation = 4, kFieldParticleScale = 5,
  kFieldSizeVariation = 6, kFieldValueVariation = 7, kFieldSpeedVariation = 8, kFieldDrag = 9, kFieldGravity = 10,
  kFieldFollow = 11, kFieldPush = 12, kFieldExpansion = 13, kFieldOverLife = 14, kFieldTurbulence = 174,
  kFieldAimVariation = 177, kFieldSpread = 178, kFieldSpreadStart = 179, kFieldAzimuthSpan = 180,
  kFieldAzimuthStart = 181, kFieldFlash = 182, kFieldRoundness = 183, kFieldTrailings = 184, kFieldPointSeed = 185,
  kFieldAddVelocityNoise = 187, kFieldNoiseAmplitude = 188, kFieldNoiseSize = 189, kFieldNoiseOffset = 190,
  kFieldNoiseRoughness = 191, kFieldBurstType = 192, kFieldTrailingLength = 193, kFieldTrailingThickness = 194,
  kFieldTrailingDepth = 195, kFieldHeadsOnly = 196, kFieldInflate = 197, kFieldAddShapeNoise = 198,
  kFieldShapeAmplitude = 199, kFieldShapeSize = 200, kFieldShapeOffset = 201, kFieldShapeRoughness = 202,
  kFieldCollideWith = 204, kFieldOnContact = 205, kFieldBounce = 206, kFieldFriction = 207, kFieldBurnTime = 208,
  kFieldBurnTimeVariation = 209, kFieldTrailsOn = 210, kFieldTaperMode = 211, kFieldVelocityBlur = 212,
  kFieldTrailCopies = 213, kFieldTrailLength = 214, kFieldJitterAlong = 215, kFieldJitterAcross = 216,
  kFieldJitterTaperMix = 217, kFieldJitterEvolution = 218, kFieldTrailSeed = 219, kFieldTaperCurve = 220,
};

// Point controls of a stacked instance: raw control values, percentages
// divided here.
PointControlBlock stackedPointControls(const PointEmitterSettings& w, const FrameRecord& r) {
  // Each field has a float and an integer view and nothing here checks the choice, so the letter
  // must match the kind of value stored: amounts go through f, switches and modes through i.
  auto f = [&w](int n) { return w.field(n).f; };
  auto i = [&w](int n) { return w.field(n).i; };
  PointControlBlock c;
  c.rate = f(kFieldRate);
  c.life = f(kFieldLife);
  // A control of 25 becomes 0.25, the form the main emitter's record already uses, so both kinds
  // of emitter reach the packing in the same units.
  c.lifeVariation = f(kFieldLifeVariation) * 0.01f;
  c.drag = f(kFieldDrag);
  c.sizeVariation = f(kFieldSizeVariation) * 0.01f;
  c.valueVariation = f(kFieldValueVariation) * 0.01f;
  c.speedVariation = f(kFieldSpeedVariation) * 0.01f;
  c.push = f(kFieldPush) * 0.01f;
  c.gravity = f(kFieldGravity);
  c.followFluid = f(kFieldFollow);
  c.expansion = f(kFieldExpansion);
  // Not divided here: setPointForces already applies 0.01, and a second division would make the
  // turbulence a hundred times weaker.
  setPointForces(c, r, f(kFieldTurbulence));
  c.collideWith = i(kFieldCollideWith);
  c.onContact = i(kFieldOnContact);
  c.bounce = f(kFieldBounce);
  c.friction = f(kFieldFriction);
  c.burnTime = f(kFieldBurnTime);
  c.burnTimeVariation = f(kFieldBurnTimeVariation);
  c.spread = f(kFieldSpread);
  c.aimVariation = f(kFieldAimVariation);
  c.burstType = i(kFieldBurstType);
  c.spreadStart = f(kFieldSpreadStart);
  c.azimuthStart = f(kFieldAzimuthStart);
  c.azimuthSpan = f(kFieldAzimuthSpan);
  c.roundness = f(kFieldRoundness);
  c.flashLength = f(kFieldFlash);
  c.trailings = f(kFieldTrailings);
  c.trailingLength = f(kFieldTrailingLength);
  c.trailingThickness = f(kFieldTrailingThickness);
  c.shellDepth = f(kFieldTrailingDepth);
  c.headsOnly = i(kFieldHeadsOnly);
  c.addShapeNoise = i(kFieldAddShapeNoise);
  c.shapeAmplitude = f(kFieldShapeAmplitude);
  c.shapeSize = f(kFieldShapeSize);
  c.shapeOffset = f(kFieldShapeOffset);
  c.shapeRoughness = f(kFieldShapeRoughness);
  c.particleScale = f(kFieldParticleScale);
  c.pointSeed = f(kFieldPointSeed);
  c.addVelocityNoise = i(kFieldAddVelocityNoise);
  c.noiseAmplitude = f(kFieldNoiseAmplitude);
  c.noiseSize = f(kFieldNoiseSize);
  c.noiseOffset = f(kFieldNoiseOffset);
  c.noiseRoughness = f(kFieldNoiseRoughness);
  return c;
}

TrailControls mainTrailControls(const FrameRecord& r) {
  TrailControls t{};
  // The own emitter's trails are never drawn: its trail flag stays 0.
  t.enabled = false;
  t.copies = r.trailCopies;
  t.length = r.trailLength;
  t.taperMode = r.taperAffects;
  t.jitterAlong = r.jitterAlong;
  t.jitterAcross = r.jitterAcross;
  t.jitterTaperMix = r.jitterTaperMix;
  t.jitterEvolution = r.jitterEvolution;
  t.trailSeed = r.trailSeed;
  t.velocityBlur = r.velocityBlur != 0;
  // The byte count comes from the destination, so the record's taper curve must hold at least as
  // many samples of the same type.
  std::memcpy(t.taper, r.taperCurve, sizeof(t.taper));
  return t;
}

TrailControls stackedTrailControls(const PointEmitterSettings& w) {
  TrailControls t{};
  t.enabled = w.field(kFieldTrailsOn).i != 0;
  t.copies = w.field(kFieldTrailCopies).f;
  t.length = w.field(kFieldTrailLength).f;
  t.taperMode = w.field(kFieldTaperMode).i;
  t.jitterAlong = w.field(kFieldJitterAlong).f;
  t.jitterAcross = w.field(kFieldJitterAcross).f;
  t.jitterTaperMix = w.field(kFieldJitterTaperMix).f;
  t.jitterEvolution = w.field(kFieldJitterEvolution).f;
  t.trailSeed = w.field(kFieldTrailSeed).f;
  t.velocityBlur = w.field(kFieldVelocityBlur).i != 0;
  // The taper samples sit in consecutive fields, so sample s is field 220 + s.
  for (int s = 0; s < kCurveSamples; ++s) t.taper[s] = w.field(kFieldTaperCurve + s).f;
  return t;
}

// The emitter's own emission values, as the main emitter and a stacked one give them.
struct EmitterSource {
  int32_t shape;
  int32_t surfaceOnly;
  float shellThickness;
  SpawnEmitterFrame current;
  SpawnEmitterFrame previous;
  // Borrowed, as is spreadBias: both point into the frame's SimParams and are null until the
  // assembler sets them. slotSettings copies three floats from each, so they have to be set before
  // that call.
  const float* velocity;
  float spreadAngle;  // radians
  const float* spreadBias;
  float velNoise, velNoiseInvScale, velNoiseSpeed;
  float inheritMotion;
  float density, temperature, fuel;
  int32_t breakupType, breakupOctaves;
  float breakupScale, breakupSpeed, breakupContrast;
  float breakupAmount[3];
  float span;  // emitter size for the velocity noise and the burst radius
};

SpawnEmitterFrame emitterFrame(const float* pos, const float* half, const float* x, const float* y, const float* z) {
  SpawnEmitterFrame f{};
  copy3(f.position, pos);
  copy3(f.half, half);
  copy3(f.axisX, x);
  copy3(f.axisY, y);
  copy3(f.axisZ, z);
  return f;
}

// Twice the mean of the three half sizes.
float shapeSpan(const float* half) { return (half[0] + half[1] + half[2]) * 2.0f / 3.0f; }

// Slot settings from the emitter and the point controls, then the packing
// of the controls (rates, life, sizes, forces, contact, burst shape).
PointSpawnSettings slotSettings(const FrameSpawnContext& ctx, const EmitterSource& e, const PointControlBlock& c,
                                uint32_t salt, const SimParams& p) {
  PointSpawnSettings s;
  s.frameIndex = ctx.frame;
  s.frameStart = ctx.start;
  s.frameDuration = ctx.span;
  s.shape = e.shape;
  s.surfaceOnly = e.surfaceOnly;
  s.shellThickness = e.shellThickness;
  // An emitter without motion passes the same placement twice, so the two frames are always both
  // filled in.
  s.curFrame = e.current;
  s.prevFrame = e.previous;
  copy3(s.velocity, e.velocity);
  s.emitSpreadAngle = e.spreadAngle;
  copy3(s.emitSpreadBias, e.spreadBias);
  s.emitVelNoise = e.velNoise;
  s.emitNoiseInvScale = e.velNoiseInvScale;
  s.emitNoiseSpeed = e.velNoiseSpeed;
  s.inheritMotion = e.inheritMotion;
  // The Point Seed control enters the salt only through the burst packing.
  s.seedSalt = salt;
  s.sourceDensity = e.density;
  s.sourceTemperature = e.temperature;
  s.sourceFuel = e.fuel;
  s.breakupKind = e.breakupType;
  s.breakupOctaves = e.breakupOctaves;
  // A scale of 4 gives 0.25. Scales of 0.001 or less give 0, which avoids dividing by zero or by a
  // negative scale.
  s.breakupInvScale = e.breakupScale > 0.001f ? 1.0f / e.breakupScale : 0.0f;
  s.breakupSpeed = e.breakupSpeed;
  s.breakupContrast = e.breakupContrast;
  copy3(s.breakupAmount, e.breakupAmount);
  // The noise offsets are shared by all slots of the frame, since they come from the force seed
  // and not from the emitter's salt.
  copy3(s.breakupOffset, ctx.noiseOffset);
  // The packing sets the rate from the controls, so it has to run before the test below, which may
  // replace that rate with zero.
  packPointEmitterSettings(s, c, ctx.pointForceScale, p.velocityDissipation, ctx.resolution, ctx.phase, false,
                           e.span);
  // An emitter that gives no density, heat or fuel gives no points.
  if (!(e.density > 0.0f) && !(e.temperature > 0.0f) && !(e.fuel > 0.0f)) s.pointRate = 0.0f;
  // Only the rate is cleared for an emitter that gives nothing; the other settings stay filled in,
  // and the callers still write its tables and burst values.
  return s;
}

// Copies up to eight sub-frame samples of the emitter's motion.
void setMotionSamples(PointSpawnSettings& s, int32_t count, const float (*pos)[3], const float (*axisX)[3],
                      const float (*axisY)[3], const float (*half)[3]) {
  // One sample describes no motion, so counts below 2 turn the samples off. Above the limit the
  // first kSpawnMotionSamples are kept and the later ones dropped.
  s.motionSampleCount = count >= 2 ? std::min(count, kSpawnMotionSamples) : 0;
  for (int32_t i = 0; i < s.motionSampleCount; ++i) {
    copy3(s.motionPosition[i], pos[i]);
    copy3(s.motionAxisX[i], axisX[i]);
    copy3(s.motionAxisY[i], axisY[i]);
    copy3(s.motionHalfSize[i], half[i]);
  }
}

// Burst and inflate values of a slot: a single burst at a shape emitter
// (an explosion or shockwave) with gas to inflate swells the gas there.
void setSlotBurst(SimParams& p, int32_t slot, const PointSpawnSettings& s, float inflateControl, int32_t shape,
                  const float* centre, float span) {
  // Written ahead of the early return because clearPointFields does not reset inflateGas; this
  // line refreshes the slot for layers and curves as well. A control of 150 gives 1.5, and a
  // negative one gives 0.
  p.inflateGas[slot] = std::max(inflateControl, 0.0f) / 100.0f;
  // emitMode and burstVariant are read from the finished settings, so slotSettings has to come
  // first.
  const bool singleBurst = s.emitMode == 3 && s.burstVariant != 1;
  if (shape == kLayerShape || shape == kCurveShape || !singleBurst || !(p.inflateGas[slot] > 0.0f)) return;
  // The flag is only ever raised here. clearPointFields lowers it at the start of the frame, which
  // is what ends a burst when its conditions no longer hold.
  p.burstOn[slot] = 1;
  copy3(p.burstCentre[slot], centre);
  // For a shape this is the mean half size: halves of 10, 20 and 30 give a span of 40 and a radius
  // of 20.
  p.burstRadius[slot] = 0.5f * span;
}

int32_t spawnThreshold(const PointSpawnSettings& s) {
  // An emitter with 5000 points is thus spawned on the calling thread without velocity noise, but
  // goes wide with it, as 5000 lies between the two limits.
  return s.pointNoiseAmplitude > 0.0f ? kSerialNoisySpawnBelow : kSerialSpawnBelow;
}

// The layer image of one emitter with its sampling tables; the tables are
// released however the block is left.
class ScopedLayerImage {
 public:
  ScopedLayerImage() = default;
  // A copy would release the same tables a second time in its destructor, so copying is ruled out.
  ScopedLayerImage(const ScopedLayerImage&) = delete;
  ScopedLayerImage& operator=(const ScopedLayerImage&) = delete;
  ~ScopedLayerImage() { destroyLayerEmitImage(&image); }
  LayerEmitImage image;
};

LayerEmitState layerState(const float* origin, const float* right, const float* up, const float* normal) {
  LayerEmitState st{};
  copy3(st.origin, origin);
  copy3(st.right, right);
  copy3(st.up, up);
  copy3(st.normal, normal);
  return st;
}

// Spawns the points of a layer emitter into the entry's list.
void spawnFromLayer(SimEntry& entry, const PointSpawnSettings& s, ScopedLayerImage& layer) {
  LayerEmitImage& image = layer.image;
  // Fills totalWeight, which the next line tests, so the caller must have set the weights and both
  // dimensions by now.
  buildLayerEmitCdf(&image);
  // An image whose weights sum to zero has no pixel to draw from. The negated comparison also
  // turns away a sum that is not a number.
  if (!(image.totalWeight > 0.0) || image.width <= 0 || image.height <= 0) return;
  const int32_t count = pointSpawnCount(s);
  if (count <= 0) return;
  // The job holds pointers to the settings and the image, so both must stay alive until the
  // spawner returns.
  spawnLayerPointsParallel(count, entry.spawnScratch, LayerSpawnJob{&s, &image, count}, spawnThreshold(s));
  // Appended, not assigned: the list already holds the points of the emitters handled earlier this
  // frame, while the scratch list serves one emitter at a time.
  entry.framePoints.insert(entry.framePoints.end(), entry.spawnScratch.begin(), entry.spawnScratch.end());
}

// Curve emitters come this way too; attachCurve must have set their path in the settings
// beforehand.
void spawnFromShape(SimEntry& entry, const PointSpawnSettings& s) {
  const int32_t count = pointSpawnCount(s);
  if (count <= 0) return;
  spawnShapePointsParallel(count, entry.spawnScratch, ShapeSpawnJob{&s, count}, spawnThreshold(s));
  entry.framePoints.insert(entry.framePoints.end(), entry.spawnScratch.begin(), entry.spawnScratch.end());
}

// A curve emitter spawns from its record; one with fewer than two nodes spawns nothing.
void attachCurve(PointSpawnSettings& s, const StackedEmitterPack& curve) {
  // The settings keep a pointer into SimParams, not a copy, so the curve must stay unchanged until
  // the spawn is done. It is stored even for an unusable curve; the zero rate is what stops the
  // emission.
  s.path = &curve;
  if (!curve.nodes || curve.nodeCount < 2) s.pointRate = 0.0f;
}

// Resets what the slot assemblers fill only under conditions, so that an emitter switched off
// since the last frame leaves nothing behind. It has to run before the first slot is assembled, or
// it would wipe that slot's values.
void clearPointFields(SimParams& p) {
  p.pointSpawnHeader[0] = p.pointSpawnHeader[1] = p.pointSpawnHeader[2] = 0.0f;
  // The header holds the main emitter's noise amplitude, inverse size, offset and roughness. When
  // the main emitter gives no points, an amplitude of 0 and a roughness of 0.5 remain.
  p.pointSpawnHeader[3] = 0.5f;
  std::fill(std::begin(p.burstOn), std::end(p.burstOn), 0);
  std::memset(p.burstCentre, 0, sizeof(p.burstCentre));
  std::fill(std::begin(p.burstRadius), std::end(p.burstRadius), 0.0f);
  std::fill(std::begin(p.pointSlotUsed), std::end(p.pointSlotUsed), 0);
  std::fill(std::begin(p.trailSlotUsed), std::end(p.trailSlotUsed), 0);
  std::memset(p.trailSettings, 0, sizeof(p.trailSettings));
}

// Fills slot 0 in a fixed order: emission values, packed settings, burst and tables, then the
// spawn. Most emission values come from SimParams, a few straight from the record. The early
// returns come after the tables, so a frame that spawns nothing still updates them.
void assembleMainSlot(SimEntry& entry, const FrameRecord& r, const FrameSpawnContext& ctx, const float* layerPixels,
                      int32_t layerWidth, int32_t layerHeight, const float* planeA, const float* planeB,
                      const float* planeC, SimParams& p) {
  const bool layer = p.emitShape == kLayerShape;
  EmitterSource e{};
  e.shape = p.emitShape;
  e.surfaceOnly = p.emitSurfaceOnly;
  e.shellThickness = p.emitShellThick;
  e.current = emitterFrame(p.emitPos, p.emitHalf, p.emitAxisX, p.emitAxisY, p.emitAxisZ);
  // Without interpolation the emitter counts as standing still over the frame.
  e.previous = e.current;
  if (p.emitInterp) {
    float half[3];
    // The previous size is stored as a ratio of the current one: a half size of 20 with ratio 0.5
    // was 10 a frame ago.
    for (int a = 0; a < 3; ++a) half[a] = p.emitHalf[a] * p.emitScaleRatio[a];
    e.previous = emitterFrame(p.emitPrev, half, p.emitPrevAxisX, p.emitPrevAxisY, p.emitPrevAxisZ);
  }
  e.velocity = p.emitVel;
  e.spreadAngle = p.emitSpreadAngle;
  e.spreadBias = p.emitSpreadBias;
  e.velNoise = p.emitVelNoise;
  e.velNoiseInvScale = p.emitNoiseInvScale;
  e.velNoiseSpeed = r.velocityNoiseSpeed;
  e.inheritMotion = r.inheritMotion;
  e.density = p.emitDensity;
  e.temperature = p.emitTemperature;
  // With the pyro model the flame value stands in for fuel, 0.5 becoming 10. An emitter that gives
  // only flame therefore still passes the emission test in slotSettings.
  e.fuel = p.pyroModel ? p.emitFlame * 20.0f : p.emitFuel;
  e.breakupType = p.breakupType;
  e.breakupOctaves = p.breakupOctaves;
  e.breakupScale = p.breakupScale;
  e.breakupSpeed = p.breakupSpeed;
  e.breakupContrast = p.breakupContrast;
  e.breakupAmount[0] = p.breakupAmtDens;
  e.breakupAmount[1] = p.breakupAmtTemp;
  e.breakupAmount[2] = p.breakupAmtFuel;
  // A layer is measured by its two plane axes, a shape by its half sizes.
  e.span = layer ? emitterSpanFromAxes(p.layerRight, p.layerUp) : shapeSpan(p.emitHalf);

  PointSpawnSettings s = slotSettings(ctx, e, mainPointControls(r), ctx.salt, p);
  // Taken from the packed settings and not from the record, so the header carries the same noise
  // values the spawner uses.
  p.pointSpawnHeader[0] = s.pointNoiseAmplitude;
  p.pointSpawnHeader[1] = s.pointNoiseInvSize;
  p.pointSpawnHeader[2] = s.pointNoiseOffset;
  p.pointSpawnHeader[3] = s.pointNoiseRoughness;
  setSlotBurst(p, 0, s, r.inflateGas, p.emitShape, p.emitPos, e.span);
  // The spawn job reads the settings through a pointer, so both slot numbers must be stored before
  // any points are spawned.
  s.overLifeSlot = packOverLifeCurves(p, 0, r.overLifeCurves);
  s.emitterSlot = packTrailSettings(p, 0, mainTrailControls(r));

  if (!layer) {
    if (p.emitShape == kCurveShape) attachCurve(s, p.curves[0]);
    // The samples refine the path between the previous and current placement, so they are used
    // only when interpolation is on and at least two exist.
    if (p.emitInterp && p.pathCount >= 2) setMotionSamples(s, p.pathCount, p.pathPos, p.pathAxisX, p.pathAxisY, p.pathHalf);
    spawnFromShape(entry, s);
    return;
  }
  // Without a usable image the layer gives no points, yet its settings and tables are already in
  // place.
  if (!r.imagePlacement.hasImage || !layerPixels || layerWidth <= 0 || layerHeight <= 0) return;
  ScopedLayerImage scoped;
  LayerEmitImage& image = scoped.image;
  image.weights = layerPixels;
  // Colour needs all three planes; with one absent, or the option off, the image keeps its initial
  // colour pointers.
  if (r.colourFromLayer && planeA && planeB && planeC) {
    image.colour[0] = planeA;
    image.colour[1] = planeB;
    image.colour[2] = planeC;
  }
  image.width = layerWidth;
  image.height = layerHeight;
  image.halfThickness = p.layerHalfThick;
  // The four rows of layerPrevPlane below are origin, right, up and normal, in the order
  // layerState expects.
  image.current = layerState(p.layerPos, p.layerRight, p.layerUp, p.layerNormal);
  image.previous = p.layerInterp ? layerState(p.layerPrevPlane[0], p.layerPrevPlane[1], p.layerPrevPlane[2],
                                              p.layerPrevPlane[3])
                                 : image.current;
  setMotionSamples(s, p.pathCount, p.pathPos, p.pathAxisX, p.pathAxisY, p.pathHalf);
  spawnFromLayer(entry, s, scoped);
}

// Does for stacked emitter k what assembleMainSlot does for the main one, with its controls read
// from the entry's captured settings. Wind and turbulence still come from the shared record.
void assembleStackedSlot(SimEntry& entry, const FrameRecord& r, const FrameSpawnContext& ctx, int32_t k,
                         SimParams& p) {
  StackedEmitter& st = p.stacked[k];
  // Indexed without a check, so the entry must hold point settings for each stacked emitter
  // counted in SimParams.
  const PointEmitterSettings& w = entry.pointSettings[size_t(k)];
  st.points = w.field(kFieldEmitPoints).i != 0 ? 1 : 0;
  // Leaves the slot as clearPointFields set it, with no burst and no tables written.
  if (!st.points) return;
  // Slot 0 belongs to the main emitter, so stacked emitter 0 uses slot 1.
  const int32_t slot = k + 1;
  const bool layer = st.layer != 0;
  EmitterSource e{};
  // The settings carry shape 1 for a layer, while the burst call below is given kLayerShape,
  // because setSlotBurst turns layers away by that number.
  e.shape = layer ? 1 : st.shape;
  e.surfaceOnly = p.stackedSurfaceOnly[k];
  e.shellThickness = p.stackedShellThick[k];
  e.current = emitterFrame(st.pos, st.half, st.axisX, st.axisY, st.axisZ);
  e.previous = emitterFrame(st.prevPos, st.prevHalf, st.prevAxisX, st.prevAxisY, st.prevAxisZ);
  e.velocity = st.vel;
  e.spreadAngle = st.spread;
  e.spreadBias = st.spreadBias;
  e.velNoise = st.velNoiseAmount;
  e.velNoiseInvScale = st.velNoiseInvScale;
  e.velNoiseSpeed = st.velNoiseSpeed;
  e.inheritMotion = st.inheritMotion;
  e.density = st.density;
  e.temperature = st.temperature;
  e.fuel = st.fuel;
  e.breakupType = st.breakupType;
  e.breakupOctaves = st.breakupOctaves;
  e.breakupScale = st.breakupScale;
  e.breakupSpeed = st.breakupSpeed;
  e.breakupContrast = st.breakupContrast;
  copy3(e.breakupAmount, st.breakupAmounts);
  e.span = layer ? emitterSpanFromAxes(st.imageHalfAxisX, st.imageHalfAxisY) : shapeSpan(st.half);

  // The salt follows the emitter's own stackIdx and not k, so its draws stay the same when its
  // position in the array changes.
  PointSpawnSettings s = slotSettings(ctx, e, stackedPointControls(w, r), stackedPointSalt(st.stackIdx, ctx.salt), p);
  setSlotBurst(p, slot, s, w.field(kFieldInflate).f, layer ? kLayerShape : st.shape, st.pos, e.span);
  float curves[kOverLifeCurves][kCurveSamples];
  // Copies the whole run of over-life fields at once, which relies on the fields lying next to
  // each other in memory.
  std::memcpy(curves, &w.field(kFieldOverLife), sizeof(curves));
  s.overLifeSlot = packOverLifeCurves(p, slot, curves);
  s.emitterSlot = packTrailSettings(p, slot, stackedTrailControls(w));

  if (!layer) {
    // Curve records are numbered like slots: record 0 is the main emitter's.
    if (st.shape == kCurveShape) attachCurve(s, p.curves[slot]);
    if (st.interp && st.pathCount >= 2)
      setMotionSamples(s, st.pathCount, st.samplePosition, st.sampleAxisA, st.sampleAxisB, st.sampleScale);
    spawnFromShape(entry, s);
    return;
  }
  if (!st.layerPixels || st.layerDims[0] <= 0 || st.layerDims[1] <= 0) return;
  ScopedLayerImage scoped;
  LayerEmitImage& image = scoped.image;
  image.weights = st.layerPixels;
  // There is no colour switch here; the presence of all three planes decides.
  if (st.layerPlanes[0] && st.layerPlanes[1] && st.layerPlanes[2])
    for (int c = 0; c < 3; ++c) image.colour[c] = st.layerPlanes[c];
  image.width = st.layerDims[0];
  image.height = st.layerDims[1];
  image.halfThickness = st.imageHalfThickness;
  image.current = layerState(st.pos, st.imageHalfAxisX, st.imageHalfAxisY, st.imageNormal);
  image.previous = layerState(st.prevPos, st.prevAxisX, st.prevAxisY, st.prevAxisZ);
  setMotionSamples(s, st.pathCount, st.samplePosition, st.sampleAxisA, st.sampleAxisB, st.sampleScale);
  spawnFromLayer(entry, s, scoped);
}

}  // namespace

uint32_t framePointSalt(int32_t globalSeed) {
  // The unsigned cast makes the wrap well defined for negative seeds too. Seed 0 gives 0x5eed and
  // seed -1 gives 0x61c8e53c.
  return 0x5eedu - static_cast<uint32_t>(globalSeed) * 0x61c8864fu;
}

uint32_t stackedPointSalt(int32_t stackIndex, uint32_t salt) {
  // The salt is applied after the mix, so a change of Global Seed reaches every stacked emitter
  // while the differences between their indices remain.
  return nmb_noise::hashMix32(static_cast<uint32_t>(stackIndex) + 0x51a7c0deu) ^ salt;
}

void assembleFrameSimParams(SimEntry& entry, const FrameRecord& record, int32_t frame, float forceScale,
                            float pointForceScale, const float* layerPixels, int32_t layerWidth, int32_t layerHeight,
                            const float* layerPlaneA, const float* layerPlaneB, const float* layerPlaneC,
                            SimParams& params) {
  // Empties the list but leaves the old newPoints pointer in the parameters until it is replaced
  // below; nothing may read it in between.
  entry.framePoints.clear();
  // Built even when the main emitter gives no points, since the stacked emitters derive their salt
  // and timing from it.
  const FrameSpawnContext ctx = frameContextOf(record, params, frame, forceScale, pointForceScale);
  clearPointFields(params);
  if (record.emitAsPoints)
    assembleMainSlot(entry, record, ctx, layerPixels, layerWidth, layerHeight, layerPlaneA, layerPlaneB,
                     layerPlaneC, params);
  // Follows the main emitter alone; stacked emitters mark theirs in their own points field.
  params.pointsOnly = record.emitAsPoints ? 1 : 0;
  // A negative count runs no pass, and one above kMaxStackedEmitters is cut so that the index
  // stays inside the stacked array.
  const int32_t stacked = std::clamp(params.stackedCount, 0, kMaxStackedEmitters);
  for (int32_t k = 0; k < stacked; ++k) assembleStackedSlot(entry, record, ctx, k, params);
  // Taken only after the last emitter has appended, because a growing vector can move its storage
  // and leave an earlier pointer dangling.
  params.newPoints = entry.framePoints.empty() ? nullptr : entry.framePoints.data();
  params.newPointCount = static_cast<int32_t>(entry.framePoints.size());
  // The same start time the spawners received as frameStart.
  params.pointTimeBase = ctx.start;
}
