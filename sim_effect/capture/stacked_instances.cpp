/*
 * Walks the effects of the calling instance's layer and turns the pass-through instances that
 * stack onto it into extra emitters, or into one hash of their settings. Both public entry points
 * share visitStackedInstances, whose restart callback discards what was gathered whenever another
 * simulating instance is met, so what remains comes from the instances after the last one. For
 * emitters, readInstance fills one slot across the entry's parallel arrays: shape or layer image
 * first, then placement, then point settings, which need to know whether the placement was
 * layer-based. Controls are read one at a time through instanceParamValueOr, with a fallback for
 * each failed read.
 */
#include "sim_effect/capture/stacked_instances.h"

#include "sim_effect/capture/aegp_refs.h"
#include "sim_effect/capture/layer_effects.h"

#include <nmb_host/suite_handler.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "core/fnv_hash.h"
#include "core/sim_solver.h"
#include "sim_effect/capture/comp_space.h"
#include "sim_effect/capture/emitter_layer.h"
#include "sim_effect/capture/layer_pixels.h"
#include "effect_kit/controls/curve.h"
#include "effect_kit/controls/host_handle.h"
#include "sim_effect/controls/control_readers.h"
#include "sim_effect/record/effect_identity.h"
#include "effect_kit/state/effect_state.h"
#include "sim_effect/record/frame_record.h"
#include "sim_effect/record/sim_entry.h"

namespace {

constexpr int32_t kLayerKind = 4;
constexpr int32_t kPullOperation = 2;
// Divisor that turns the solver resolution into the size factor of shape emitters: a resolution of
// 480 gives 480 / 1920 = 0.25, so a size of 20 becomes a half extent of 5 before the layer's
// scale.
constexpr float kPinReference = 1920.0f;

// Controls of a stacked instance, by index.
enum InstanceControl : int32_t {
  kEmitDensity = 27, kEmitTemperature = 28, kEmitFlame = 29, kDensityOperation = 35, kTemperatureOperation = 36,
  kFlameOperation = 37, kEmitFrom = 42, kColourFromLayer = 44, kSize = 45, kSoftness = 46, kThickness = 47,
  kSurfaceOnly = 48, kNoisePattern = 66, kDensityAmount = 67, kTemperatureAmount = 68, kFlameAmount = 69,
  kNoiseScale = 71, kNoiseSpeed = 72, kNoiseDetail = 73, kContrast = 74, kVelocityX = 78, kVelocityY = 79,
  // kSpreadBiasX is the first of three consecutive indices: readInstance adds 0, 1 and 2 to it and
  // so reads controls 85, 86 and 87.
  kVelocityZ = 80, kInheritMotion = 81, kSpin = 82, kSpreadAmount = 84, kSpreadBiasX = 85, kVelocityNoiseAmount = 90,
  kVelocityNoiseScale = 91, kVelocityNoiseSpeed = 92, kVelocityOperation = 95, kPullStrength = 96,
  kDirectionBlend = 97, kEmitAsPoints = 101,
};

// The controls of the stacked-instance hash, in hash order.
constexpr int32_t kHashedControls[] = {
    42,  45,  46,  27,  28,  29,  30,  78,  79,  80,  84,  85,  86,  87,  90,  91,  92,  95,  96,  82,
    35,  36,  37,  38,  70,  97,  66,  73,  74,  71,  72,  67,  68,  69,  81,  44,  101, 103, 104, 146,
    105, 148, 149, 147, 155, 156, 166, 167, 157, 126, 127, 150, 111, 110, 113, 108, 116, 117, 118, 119,
    120, 122, 123, 125, 124, 109, 112, 115, 114, 121, 152, 106, 139, 140, 141, 142, 143, 179, 180, 181,
    182, 183, 151, 50,  51,  52,  53,  54,  47,  58,  59,  60,  61,  62,  63,  48};
// The order matters as much as the set, because each value is folded into the running hash.
// Inserting, removing or moving an entry changes the hash of every stacked instance, and a change
// in length has to be matched here.
static_assert(std::size(kHashedControls) == 96);

// The over-life curve controls in record order ("Push Over Life", 175, is not read).
constexpr int32_t kLifeCurveControls[5] = {171, 172, 173, 174, 176};

// How a point-settings field is read from its control: a number, an on/off
// word or a choice word.
enum class FieldKind { Number, On, Choice };
// One row of the field table. The fallback is a float for every kind and goes through the same
// conversion as a value that was read, so 1.0 for a Choice is stored as the integer 1.
struct PointFieldRead {
  int field;
  int32_t control;
  float fallback;
  FieldKind kind;
};
// Rows may stand in any order, since each names its own destination field. The numbers missing
// between rows are either written separately by fillPointSettings or keep the defaults of
// PointEmitterSettings.
constexpr PointFieldRead kPointFieldReads[] = {
    {1, 101, 0.0f, FieldKind::On},        {2, 103, 30000.0f, FieldKind::Number}, {3, 104, 1.0f, FieldKind::Number},
    {4, 146, 25.0f, FieldKind::Number},   {5, 105, 0.5f, FieldKind::Number},     {6, 148, 50.0f, FieldKind::Number},
    {7, 149, 80.0f, FieldKind::Number},   {8, 147, 20.0f, FieldKind::Number},    {9, 155, 0.5f, FieldKind::Number},
    {10, 156, 0.0f, FieldKind::Number},   {12, 166, 100.0f, FieldKind::Number},  {13, 167, 0.0f, FieldKind::Number},
    {174, 157, 0.0f, FieldKind::Number},  {175, 126, 0.0f, FieldKind::Number},   {176, 127, 0.0f, FieldKind::Number},
    {177, 150, 0.0f, FieldKind::Number},  {178, 111, 90.0f, FieldKind::Number},  {179, 110, 90.0f, FieldKind::Number},
    {180, 113, 360.0f, FieldKind::Number}, {181, 112, 0.0f, FieldKind::Number},  {182, 115, 2.0f, FieldKind::Number},
    {183, 114, 0.5f, FieldKind::Number},  {184, 121, 250.0f, FieldKind::Number}, {185, 152, 0.0f, FieldKind::Number},
    {186, 106, 100.0f, FieldKind::Number}, {187, 139, 0.0f, FieldKind::On},      {188, 140, 1.0f, FieldKind::Number},
    {189, 141, 0.1f, FieldKind::Number},  {190, 142, 0.0f, FieldKind::Number},   {191, 143, 0.5f, FieldKind::Number},
    {192, 108, 1.0f, FieldKind::Choice},  {193, 122, 1.0f, FieldKind::Number},   {194, 123, 0.25f, FieldKind::Number},
    {195, 125, 0.5f, FieldKind::Number},  {196, 124, 0.0f, FieldKind::On},       {197, 109, 100.0f, FieldKind::Number},
    {198, 116, 0.0f, FieldKind::On},      {199, 117, 0.15f, FieldKind::Number},  {200, 118, 1.0f, FieldKind::Number},
    {201, 119, 0.0f, FieldKind::Number},  {202, 120, 0.5f, FieldKind::Number},   {204, 179, 1.0f, FieldKind::Choice},
    {205, 180, 1.0f, FieldKind::Choice},  {206, 181, 30.0f, FieldKind::Number},  {207, 182, 20.0f, FieldKind::Number},
    {208, 183, 0.0f, FieldKind::Number},  {209, 151, 25.0f, FieldKind::Number},
};
// Takes the place left free between fields 202 and 204 in the table. It has no control behind it:
// its value is the outcome of the emitter's placement.
constexpr int kLayerBasedField = 203;
// First of 5 * 32 = 160 consecutive fields, so the curves occupy 14 to 173 and end just before
// field 174 of the table.
constexpr int kOverLifeField = 14;
// First of 32 consecutive fields, 220 to 251, above the highest field of the table.
constexpr int kTaperCurveField = 220;

AEGP_PluginID pluginId() { return AEGP_PluginID(g_aegpPluginId.load()); }

void hashWord(uint32_t& h, uint32_t w) { h = fnvWord(h, w); }
// Narrows to float first, so two doubles that round to the same float hash alike.
void hashReal(uint32_t& h, double v) { h = fnvFloat(h, float(v)); }


// The index of an effect on its layer, read through its "Pass Through"
// stream; -1 when a step fails.
int32_t effectIndexOf(const PF_InData* in, AEGP_EffectRefH effect) {
  return layerEffectPosition(in, effect, kPassThroughIndex);
}

// One instance of the effect above the own one that stacks onto it.
struct StackedInstance {
  AEGP_EffectRefH effect;
  int32_t index;  // its place on the layer
};

// Walks the layer's effects by the stacking rule: effects of another kind
// are skipped; the walk stops at the own instance (when its index is known);
// a simulating instance calls `restart` (when the own index is known, else it
// is only skipped); a pass-through instance calls `collect`. False when the
// own layer or its effect count cannot be had.
template <class Restart, class Collect>
bool visitStackedInstances(const PF_InData* in, A_long captureTime, Restart&& restart, Collect&& collect) {
  // Looked up once, before the walk. If it is -1 the walk has no stopping point and no restarts:
  // it runs over the whole layer and collects each pass-through instance it meets.
  const int32_t own = thisEffectIndexOnLayer(in);
  return forEachLayerEffectNamed(in, kEffectMatchName, kPassThroughIndex, [&](AEGP_EffectRefH effect, int32_t index, int32_t layerIndex) {
    if (own >= 0 && index == own) return false;
    // The fallback 0.0 makes an instance whose switch cannot be read count as a simulating one.
    const bool passThrough = instanceParamValueOr(in, effect, kPassThroughIndex, captureTime, 0.0) != 0.0;
    if (!passThrough) {
      // A simulating instance takes the pass-through instances before it for itself, so they must
      // not reach the own one. With the order pass-through A, simulating B, pass-through C, own, A
      // is collected and then discarded at B, and only C remains.
      if (own >= 0) restart();
      return true;
    }
    collect(StackedInstance{effect, index}, A_long(layerIndex));
    return true;
  });
}

// Reads controls of one instance at the capture time.
struct InstanceControls {
  const PF_InData* in;
  AEGP_EffectRefH effect;
  A_long time;
  float value(int32_t index, float fallback) const {
    return float(instanceParamValueOr(in, effect, index, time, fallback));
  }
  int32_t whole(int32_t index, float fallback) const { return wholeNumber(value(index, fallback)); }
  bool on(int32_t index, float fallback) const { return value(index, fallback) != 0.0f; }
};

void copy3(float* dst, const float* src) { std::memcpy(dst, src, 3 * sizeof(float)); }

// Emit From as the emitter kind: Torus 6, Layer 4, the sixth choice a sphere.
int32_t emitterKindOf(int32_t choice) {
  // The menu order differs from the kind codes, so three choices are remapped and the rest pass
  // through. Choice 5 becomes 4 and choice 4 becomes 6; a choice outside the menu is returned as
  // it is and rejected by readInstance's range check.
  switch (choice) {
    case 4: return 6;
    case 5: return kLayerKind;
    case 6: return 1;
    default: return choice;
  }
}

// Copies the placement that renderLayerPixels left in the scratch record, so it has to run after a
// successful render. The image's half axes and normal serve twice, as the image plane and as the
// emitter's axes.
void fillLayerImage(StackedEmitter& e, const FrameRecord& scratch) {
  const EmitterImagePlacement& im = scratch.imagePlacement;
  e.layer = 1;
  e.layerDims[0] = im.imageWidth;
  e.layerDims[1] = im.imageHeight;
  e.imageHalfThickness = im.imageHalfThickness;
  copy3(e.pos, im.imageCentre);
  copy3(e.imageHalfAxisX, im.imageHalfAxisX);
  copy3(e.imageHalfAxisY, im.imageHalfAxisY);
  copy3(e.imageNormal, im.imageNormal);
  copy3(e.axisX, im.imageHalfAxisX);
  copy3(e.axisY, im.imageHalfAxisY);
  copy3(e.axisZ, im.imageNormal);
  // Largest reach from the centre along any grid axis, taking the image as a slab. With half axes
  // (10, 0, 0) and (0, 5, 0), normal (0, 0, 1) and half thickness 2, the reaches are 10, 5 and 2,
  // so the extent is 10.
  float extent = 0.0f;
  for (int c = 0; c < 3; ++c)
    extent = std::max(extent, std::fabs(im.imageHalfAxisX[c]) + std::fabs(im.imageHalfAxisY[c]) +
                                  std::fabs(im.imageNormal[c]) * im.imageHalfThickness);
  e.maxHalfExtentA = e.maxHalfExtentB = extent;
  const CapturedEmitterLayer& s = scratch.emitterLayer;
  // A path needs at least two samples, so a single one counts as no path. The upper limit keeps
  // the loop inside the emitter's fixed sample arrays.
  e.pathCount = s.sampleCount >= 2 ? std::min(s.sampleCount, kEmitterPathSamples) : 0;
  for (int32_t i = 0; i < e.pathCount; ++i) {
    copy3(e.samplePosition[i], s.samplePosition[i]);
    copy3(e.sampleAxisA[i], s.sampleAxisA[i]);
    copy3(e.sampleAxisB[i], s.sampleAxisB[i]);
    // An image carries its size in its half axes, so the per-sample scale used by shape emitters
    // stays zero here.
    std::memset(e.sampleScale[i], 0, sizeof(e.sampleScale[i]));
  }
}

// Pins a shape emitter to its layer, or places it at the grid centre.
// Returns whether it is layer-based.
bool placeShapeEmitter(const PF_InData* in, const FrameRecord& own, const InstanceControls& c, int32_t kind,
                       float pin, float resolution, StackedEmitter& e) {
  // captureEmitterLayer works on a copy with this instance's shape set, so the own record keeps
  // its shape and layer data.
  auto scratch = std::make_unique<FrameRecord>(own);
  scratch->emitShape = kind;
  // Half extent before the layer's scale; pin is 1 when the own camera is not valid or there is no
  // solver, which leaves the size as entered.
  const float a = c.value(kSize, 20.0f) * pin;
  const CapturedEmitterLayer& s = scratch->emitterLayer;
  // s refers into the scratch record and is filled by the capture, so hasFrame may only be tested
  // after the call; the order of the two operands matters.
  if (captureEmitterLayer(in, *scratch, c.time, c.effect) && s.hasFrame) {
    copy3(e.pos, s.origin);
    copy3(e.axisX, s.axisX);
    copy3(e.axisY, s.axisY);
    copy3(e.axisZ, s.axisZ);
    for (int k = 0; k < 3; ++k) e.half[k] = a * s.scale[k];
    e.pathCount = s.sampleCount >= 2 ? std::min(s.sampleCount, kEmitterPathSamples) : 0;
    for (int32_t i = 0; i < e.pathCount; ++i) {
      copy3(e.samplePosition[i], s.samplePosition[i]);
      copy3(e.sampleAxisA[i], s.sampleAxisA[i]);
      copy3(e.sampleAxisB[i], s.sampleAxisB[i]);
      // Each sample has its own scale, so an emitter on a layer that grows from scale 1 to 2 with
      // a = 5 gets half extents from 5 to 10 along the path.
      for (int k = 0; k < 3; ++k) e.sampleScale[i][k] = a * s.sampleScale[i][k];
    }
    return true;
  }
  e.pos[0] = e.pos[1] = e.pos[2] = resolution * 0.5f;
  e.half[0] = e.half[1] = e.half[2] = a;
  // Only the diagonal is written: the other components are already zero because readInstance reset
  // the emitter, and together they form the identity axes.
  e.axisX[0] = e.axisY[1] = e.axisZ[2] = 1.0f;
  // Unpinned, the velocity is taken in the grid's axes: y as entered.
  e.vel[1] = c.value(kVelocityY, 0.0f);
  return false;
}

// Must run after placement, because layerBased is the result of placing the emitter. The settings
// are reset first, so nothing of an instance that held this slot earlier survives.
void fillPointSettings(const InstanceControls& c, bool layerBased, PointEmitterSettings& w) {
  w = PointEmitterSettings{};
  w.field(kLayerBasedField).i = layerBased ? 1 : 0;
  for (const PointFieldRead& r : kPointFieldReads) {
    const float v = c.value(r.control, r.fallback);
    switch (r.kind) {
      case FieldKind::Number: w.field(r.field).f = v; break;
      case FieldKind::On: w.field(r.field).i = v != 0.0f ? 1 : 0; break;
      // Converting a NaN or an out-of-range float to an integer is undefined in C++, so a
      // non-finite value becomes 0 and others are limited to plus or minus 1e9 before the cast.
      case FieldKind::Choice: w.field(r.field).i = std::isfinite(v) ? int32_t(std::clamp(v, -1e9f, 1e9f)) : 0; break;
    }
  }
  float curves[5][32];
  readInstanceLifeCurves(c.in, c.effect, c.time, curves);
  // Copies all five curves in one block, which relies on the settings' fields being consecutive
  // 32-bit words and on the curves being in record order.
  std::memcpy(&w.field(kOverLifeField), curves, sizeof(curves));
  Curve falling;
  fillCurveFalling(falling);
  // The taper does not come from a control: each instance gets the same falling curve, sampled at
  // 32 points.
  float taper[32];
  sampleCurve(&falling, taper, 32);
  std::memcpy(&w.field(kTaperCurveField), taper, sizeof(taper));
}

void fillSlot(const InstanceControls& c, StackedEmitterSlot& slot) {
  slot = StackedEmitterSlot{};
  slot.slotFixedA = 0.0f;
  // The operation is reduced to a flag: only choice 2 pulls, and the fallback 1 means no pull.
  slot.velocityPull = c.whole(kVelocityOperation, 1.0f) == kPullOperation ? 1 : 0;
  slot.pullStrength = c.value(kPullStrength, 10.0f);
  slot.spin = c.value(kSpin, 0.0f);
  slot.densityOperation = c.whole(kDensityOperation, 1.0f);
  slot.temperatureOperation = c.whole(kTemperatureOperation, 3.0f);
  slot.flameOperation = c.whole(kFlameOperation, 2.0f);
  slot.fuelOperation = 1;
  slot.fuelFixedA = 0.0f;
  slot.directionBlend = c.value(kDirectionBlend, 0.0f);
  slot.surfaceOnly = c.on(kSurfaceOnly, 0.0f) ? 1 : 0;
  slot.shellThickness = c.value(kThickness, 4.0f);
  slot.slotFixedB = 0.0f;
}

// Fills slot k from one instance; false when the instance is dropped.
bool readInstance(const PF_InData* in, const FrameRecord& own, SimEntry& entry, const InstanceControls& c,
                  int32_t k, int32_t stackIndex) {
  StackedEmitter& e = entry.stackedEmitters[size_t(k)];
  // The slot may hold data from an instance that was dropped or discarded by a restart, so it is
  // cleared before anything is read. placeShapeEmitter also depends on these zeros.
  e = StackedEmitter{};
  const int32_t kind = emitterKindOf(c.whole(kEmitFrom, 1.0f));
  bool layerBased = false;
  if (kind == kLayerKind) {
    auto scratch = std::make_unique<FrameRecord>(own);
    scratch->emitShape = kLayerKind;
    // Colour needs both switches: this instance must ask for it and the own record must have it
    // on. Otherwise only the alpha plane is wanted.
    const bool colour = c.on(kColourFromLayer, 0.0f) && own.colourFromLayer != 0;
    StackedPixels& px = entry.stackedPixels[size_t(k)];
    // A failed render or an empty image drops the instance. The slot is then left partly written,
    // but the caller does not count it, and the next accepted instance reuses the same k.
    if (!renderLayerPixels(in, *scratch, px.alpha, px.red, px.green, px.blue, colour, c.time, c.effect) ||
        scratch->imagePlacement.imageWidth <= 0 || scratch->imagePlacement.imageHeight <= 0)
      return false;
    // Planes of an earlier, coloured capture of this slot are not this one's.
    if (!colour) px.red.clear(), px.green.clear(), px.blue.clear();
    fillLayerImage(e, *scratch);
    layerBased = true;
  } else if (kind < 1 || kind > 6) {
    return false;
  }
  e.shape = kind;
  e.density = c.value(kEmitDensity, 0.0f);
  e.temperature = c.value(kEmitTemperature, 0.0f);
  // The flame amount is scaled by 20 on its way to fuel, so an entered 0.5 is stored as 10.
  e.fuel = c.value(kEmitFlame, 0.0f) * 20.0f;
  e.softness = c.value(kSoftness, 0.5f);
  e.vel[0] = c.value(kVelocityX, 0.0f);
  // Y is negated for layer-based emitters. placeShapeEmitter puts the entered sign back when it
  // falls back to the grid centre, so it has to run after this line: an entered 10 is -10 pinned
  // and 10 unpinned.
  e.vel[1] = -c.value(kVelocityY, 0.0f);
  e.vel[2] = c.value(kVelocityZ, 0.0f);
  e.spread = c.value(kSpreadAmount, 0.0f);
  for (int a = 0; a < 3; ++a) e.spreadBias[a] = c.value(kSpreadBiasX + a, 1.0f);
  e.velNoiseAmount = c.value(kVelocityNoiseAmount, 0.0f);
  e.velNoiseScale = c.value(kVelocityNoiseScale, 1.0f);
  e.velNoiseSpeed = c.value(kVelocityNoiseSpeed, 0.0f);
  // Popup choices start at 1 while the stored type starts at 0, so the fallback 1 becomes type 0.
  e.breakupType = c.whole(kNoisePattern, 1.0f) - 1;
  e.breakupAmounts[0] = c.value(kDensityAmount, 0.0f);
  e.breakupAmounts[1] = c.value(kTemperatureAmount, 0.0f);
  e.breakupAmounts[2] = c.value(kFlameAmount, 0.0f);
  e.breakupContrast = c.value(kContrast, 0.0f);
  e.breakupSize = c.value(kNoiseScale, 8.0f);
  e.breakupSpeed = c.value(kNoiseSpeed, 1.0f);
  e.inheritMotion = c.value(kInheritMotion, 0.0f) / 100.0f;
  // Limited to 1 to 8, whatever the control or an expression delivers.
  e.breakupOctaves = std::clamp(c.whole(kNoiseDetail, 3.0f), 1, 8);
  fillSlot(c, entry.stackedSlots[size_t(k)]);

  if (kind != kLayerKind) {
    const bool solver = entry.solver != nullptr;
    // Sizes are scaled to the grid only with a valid camera and a solver. Without a solver the
    // resolution used for centring comes from the voxel scale instead.
    const float pin = own.camera.valid && solver ? float(entry.solver->resolution) / kPinReference : 1.0f;
    const float resolution =
        float(solver ? entry.solver->resolution : voxelScaleResolution(own.voxelScale));
    layerBased = placeShapeEmitter(in, own, c, kind, pin, resolution, e);
    e.maxHalfExtentA = e.maxHalfExtentB = std::max({e.half[0], e.half[1], e.half[2]});
  }
  fillPointSettings(c, layerBased, entry.pointSettings[size_t(k)]);
  // k is the dense slot number and stackIndex the place among the layer's effects. They differ as
  // soon as an effect is skipped, dropped or discarded.
  e.stackIdx = stackIndex;
  return true;
}

}  // namespace

double instanceParamValueOr(const PF_InData* in, AEGP_EffectRefH effect, int32_t index, A_long captureTime,
                            double fallback) {
  if (!in || !effect) return fallback;
  SuiteScope<AEGP_StreamSuite11> streams(in->pica_basicP, kAEGPStreamSuite, kAEGPStreamSuiteVersion11);
  StreamHandle stream(streams.get());
  if (streams->AEGP_GetNewEffectStreamByIndex(pluginId(), effect, index, &stream.ref) != 0 || !stream.ref)
    return fallback;
  const A_Time t{captureTime, in->time_scale};
  AEGP_StreamValue2 value{};
  if (streams->AEGP_GetNewStreamValue(pluginId(), stream.ref, AEGP_LTimeMode_LayerTime, &t, false, &value) != 0)
    return fallback;
  // The number is copied out before the stream value is disposed. The stream reference itself is
  // held by StreamHandle, which covers the early returns as well.
  const double v = value.val.one_d;
  streams->AEGP_DisposeStreamValue(&value);
  return v;
}

int32_t thisEffectIndexOnLayer(const PF_InData* in) {
  if (!in || !in->effect_ref || pluginId() == 0) return -1;
  SuiteScope<AEGP_PFInterfaceSuite1> pf(in->pica_basicP, kAEGPPFInterfaceSuite, kAEGPPFInterfaceSuiteVersion1);
  SuiteScope<AEGP_EffectSuite4> effects(in->pica_basicP, kAEGPEffectSuite, kAEGPEffectSuiteVersion4);
  // Declared after the suite it is built from, so it is destroyed first, while the suite is still
  // held.
  EffectRef own(effects.get());
  if (pf->AEGP_GetNewEffectForEffect(pluginId(), in->effect_ref, &own.ref) != 0 || !own.ref) return -1;
  return effectIndexOf(in, own.ref);
}

void readInstanceLifeCurves(const PF_InData* in, AEGP_EffectRefH effect, A_long captureTime, float out[5][32]) {
  // Filled before any check, so each way out, including a null instance, leaves complete curves. A
  // factor of 1.0 has no effect where a curve is used as a multiplier.
  for (int c = 0; c < 5; ++c) std::fill(out[c], out[c] + 32, 1.0f);
  if (!in || !effect) return;
  SuiteScope<AEGP_StreamSuite11> streams(in->pica_basicP, kAEGPStreamSuite, kAEGPStreamSuiteVersion11);
  const A_Time t{captureTime, in->time_scale};
  for (int c = 0; c < 5; ++c) {
    StreamHandle stream(streams.get());
    if (streams->AEGP_GetNewEffectStreamByIndex(pluginId(), effect, kLifeCurveControls[c], &stream.ref) != 0 ||
        !stream.ref)
      continue;
    AEGP_StreamValue2 value{};
    if (streams->AEGP_GetNewStreamValue(pluginId(), stream.ref, AEGP_LTimeMode_LayerTime, &t, false, &value) != 0)
      continue;
    {
      // A stored value shorter than a whole curve is never read.
      HostHandleLock lock(in, value.val.arbH, sizeof(Curve));
      if (const Curve* curve = lock.as<const Curve>()) {
        // Works on a local copy, and the point count is checked before sampling because it bounds
        // how many points are used. A curve with fewer than two points or another version stays at
        // 1.0.
        const Curve copy = *curve;
        if (copy.version == kCurveVersion && copy.count >= 2 && copy.count <= kCurveMaxPoints)
          sampleCurve(&copy, out[c], 32);
      }
    }
    streams->AEGP_DisposeStreamValue(&value);
  }
}

int32_t readStackedInstanceEmitters(const PF_InData* in, const FrameRecord& r, SimEntry& entry, A_long captureTime) {
  // Set to zero before the first early return, so a failure never leaves the count of an earlier
  // capture in the entry.
  entry.stackedCount = 0;
  if (!in || pluginId() == 0) return 0;
  int32_t count = 0;
  const bool found = visitStackedInstances(
      in, captureTime, [&count] { count = 0; },
      [&](const StackedInstance& instance, A_long) {
        // Skips the instance but lets the walk go on: a later simulating instance may still reset
        // the count to 0, after which new instances fill the slots from the start.
        if (count >= kMaxStackedEmitters) return;
        const InstanceControls controls{in, instance.effect, captureTime};
        // The count advances only for an accepted instance, so the used slots are 0 to count - 1
        // without holes.
        if (readInstance(in, r, entry, controls, count, instance.index)) ++count;
      });
  if (!found) return 0;
  entry.stackedCount = count;
  return count;
}

uint32_t stackedInstancesHash(const PF_InData* in, A_long captureTime) {
  if (!in || pluginId() == 0) return 0;
  uint32_t h = kFnvBasis;
  const bool found = visitStackedInstances(
      in, captureTime, [&h] { h = kFnvBasis; },
      [&](const StackedInstance& instance, A_long i) {
        // The hash so far is folded into the seed of each instance, so the same instances in
        // another order give another result.
        uint32_t g = fnvWord(uint32_t(i), h);
        for (int32_t control : kHashedControls)
          hashReal(g, instanceParamValueOr(in, instance.effect, control, captureTime, 0.0));
        float curves[5][32];
        readInstanceLifeCurves(in, instance.effect, captureTime, curves);
        for (const auto& curve : curves)
          for (float v : curve) hashReal(g, v);
        const uint32_t T = layerTransformHash(in, kLayerPinControl, captureTime, instance.effect);
        const uint32_t O = emitterOutlineHash(in, captureTime, instance.effect);
        // The layer transform and the outline are mixed in by the same xor and multiply step,
        // since moving or reshaping the layer changes the emitter without touching its controls.
        h = ((g ^ T) * kFnvPrime ^ O) * kFnvPrime;
      });
  // A walk that succeeds but finds no stacked instance returns the FNV basis, which keeps that
  // case apart from the failure value 0.
  return found ? h : 0;
}
