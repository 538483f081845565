/*
 * Folds control values, layer geometry and stored emitter records into 32-bit FNV hashes for cache
 * keys and change tests. hashSimSettings passes one running hash through hashParamAt for its whole
 * control table, then mixes in the pin layer's transform and the emitter outline. The collider
 * hash asks the host for geometry at a given time, while the ramp, vector and sub-record hashes
 * read just the memory handed to them. No state is kept between calls, but the order of mixing is
 * part of the result, so reordering steps changes the keys.
 */
#include "sim_effect/simulation/cache_key_hashes.h"

#include <nmb_host/suite_handler.h>

#include <algorithm>
#include <cmath>

#include "sim_effect/capture/comp_space.h"
#include "sim_effect/capture/emitter_layer.h"
#include "effect_kit/shapes/mesh_layers.h"
#include "effect_kit/controls/curve.h"
#include "effect_kit/controls/host_handle.h"
#include "sim_effect/controls/control_readers.h"
#include "effect_kit/state/effect_state.h"
#include "core/fnv_hash.h"
#include "sim_effect/record/frame_record.h"
#include "sim_effect/record/sim_entry.h"

// Order matters, since each control is mixed into the hash left by the one before. A list shorter
// than the declared count would still compile, padded with index 0, so change both together.
const int16_t kSimSettingsControls[kSimSettingsControlCount] = {
    42,  45,  46,  27,  28,  29,  30,  78,  79,  80,  84,  85,  86,  87,  90,  91,  92,  95,  96,  82,  35,
    36,  37,  38,  70,  97,  66,  73,  74,  71,  72,  67,  68,  69,  81,  44,  101, 103, 104, 146, 105, 148,
    149, 147, 155, 156, 166, 167, 157, 126, 127, 150, 111, 110, 113, 108, 116, 117, 118, 119, 120, 122, 123,
    125, 124, 109, 112, 115, 114, 121, 152, 106, 139, 140, 141, 142, 143, 179, 180, 181, 182, 183, 151, 50,
    51,  52,  53,  54,  47,  58,  59,  60,  61,  62,  63,  48,  171, 172, 173, 174, 176};

uint32_t hashParamAt(const PF_InData* in, int32_t index, A_long t, uint32_t h) {
  CheckedOutParam p(in, index, t);
  if (!p.ok()) return h * kFnvPrime;
  const PF_ParamDef& d = p.param();
  switch (d.param_type) {
    case PF_Param_ANGLE: return fnvFloat(h, float(d.u.ad.value));
    case PF_Param_CHECKBOX: return fnvFloat(h, float(d.u.bd.value));
    case PF_Param_POPUP: return fnvFloat(h, float(d.u.pd.value));
    case PF_Param_FLOAT_SLIDER: return fnvFloat(h, float(d.u.fs_d.value));
    case PF_Param_ARBITRARY_DATA: {
      // Only a block that holds a whole Curve is read as one.
      HostHandleLock lock(in, d.u.arb_d.value, sizeof(Curve));
      const Curve* c = lock.as<const Curve>();
      if (!c) return h * kFnvPrime;
      h = fnvFloat(h, float(c->count));
      // Runs over the full point array, not just count, so 17 values enter in all: the count and 8
      // x, y pairs. A change in a point past count therefore changes the hash too.
      for (int i = 0; i < kCurveMaxPoints; ++i) {
        h = fnvFloat(h, c->x[i]);
        h = fnvFloat(h, c->y[i]);
      }
      return h;
    }
    default: return h * kFnvPrime;
  }
}

uint32_t hashSimSettings(const PF_InData* in, A_long t) {
  uint32_t h = kFnvBasis;
  for (int16_t index : kSimSettingsControls) h = hashParamAt(in, index, t, h);
  const uint32_t a = layerTransformHash(in, kLayerPinIndex, t, nullptr);
  const uint32_t b = emitterOutlineHash(in, t, nullptr);
  return (hashCombine(a, b) ^ h) * kFnvPrime;
}

uint32_t hashRampData(const RampSlot& slot) {
  uint32_t h = fnv1aBytes(&slot.valid, 4);
  // Stops left over in an unset slot must not affect the key.
  if (slot.valid == 0) return h;
  const NMB_RampGpu& r = slot.ramp;
  h = fnv1aBytes(&r.count, 4, h);
  // The count above is mixed in unclamped, while the clamp keeps the reads inside the arrays: 40
  // and 32 hash differently though both read 32 stops, and a negative count reads none.
  const int32_t n = std::min<int32_t>(r.count, kRampStops);
  for (int32_t i = 0; i < n; ++i) {
    h = fnv1aBytes(&r.position[i], 4, h);
    h = fnv1aBytes(&r.red[i], 4, h);
    h = fnv1aBytes(&r.green[i], 4, h);
    h = fnv1aBytes(&r.blue[i], 4, h);
    h = fnv1aBytes(&r.blend[i], 4, h);
  }
  return h;
}

uint32_t hashTaggedVec3(const float v[3], const float pair[2], uint32_t h) {
  // A NaN compares unequal to 0, so it counts as present.
  if (v[0] != 0.0f || v[1] != 0.0f || v[2] != 0.0f) {
    // The tag tells a vector without a pair from a pair without a vector; with neither present, h
    // comes back unchanged.
    h = fnvWord(h, 0xb0c5u);
    for (int c = 0; c < 3; ++c) h = fnvFloat(h, v[c]);
  }
  // The first element decides for both: {0, 5} adds nothing, {2, 5} adds the tag, 2 and 5.
  if (pair[0] != 0.0f) {
    h = fnvWord(h, 0x3e54u);
    h = fnvFloat(h, pair[0]);
    h = fnvFloat(h, pair[1]);
  }
  return h;
}

uint32_t hashColliderLayers(const PF_InData* in, A_long t) {
  uint32_t h = kFnvBasis;
  for (int32_t index : kColliderNullIndices) {
    h = hashCombine(h, layerTransformHash(in, index, t, nullptr));
    AEGP_LayerH layer = layerOfLayerParam(in, index, t, nullptr);
    // An empty slot has already mixed in its transform hash, so it still takes a step in the
    // chain.
    if (!layer) continue;
    A_Time compTime{};
    // If the conversion fails, depth, bounds and mesh are read at comp time 0; the transform above
    // was taken at t.
    if (!effectToCompTime(in, t, in->time_scale, compTime)) compTime = A_Time{0, 1};
    const AEGP_PluginID plugin = AEGP_PluginID(g_aegpPluginId.load());
    h = hashCombine(h, floatBits(float(layerExtrusionDepth(in->pica_basicP, plugin, layer, compTime))));
    {
      SuiteScope<AEGP_LayerSuite15> layers(in->pica_basicP, kAEGPLayerSuite, kAEGPLayerSuiteVersion15);
      A_FloatRect bounds{};
      if (layers->AEGP_GetLayerMaskedBounds &&
          layers->AEGP_GetLayerMaskedBounds(layer, AEGP_LTimeMode_CompTime, &compTime, &bounds) == 0) {
        h = hashCombine(h, floatBits(float(bounds.left)));
        h = hashCombine(h, floatBits(float(bounds.top)));
        h = hashCombine(h, floatBits(float(bounds.right)));
        h = hashCombine(h, floatBits(float(bounds.bottom)));
      }
    }
    MeshLayerShape mesh;
    if (readMeshLayerShape(in->pica_basicP, plugin, layer, compTime, mesh)) {
      const double sizes[5] = {mesh.halfWidth, mesh.halfHeight, mesh.halfDepth, mesh.coneTopRadius,
                               mesh.coneBottomRadius};
      h = hashCombine(h, floatBits(float(mesh.kind)));
      // Sizes are narrowed to float first, so differences below float precision leave the hash
      // alone.
      for (double s : sizes) h = hashCombine(h, floatBits(float(s)));
    }
  }
  return h;
}

uint32_t hashSimSubRecords(const SimEntry* entry) {
  if (!entry) return 0;
  uint32_t h = fnvWord(kFnvBasis, uint32_t(entry->stackedCount));
  // As with the ramp, the raw count is hashed and the clamped one bounds the reads: a count of 9
  // enters as 9 but visits 7 emitters.
  const int32_t n = std::clamp<int32_t>(entry->stackedCount, 0, kMaxStackedEmitters);
  for (int32_t k = 0; k < n; ++k) {
    // Whole records are hashed, so a field added to one of these three enters the key without a
    // change here. The entry's stacked pixels, curves and motion state are not mixed in.
    h = fnvWords(&entry->stackedEmitters[size_t(k)], sizeof(StackedEmitter), h);
    h = fnvWords(&entry->stackedSlots[size_t(k)], sizeof(StackedEmitterSlot), h);
    h = fnvWords(&entry->pointSettings[size_t(k)], sizeof(PointEmitterSettings), h);
  }
  return h;
}
