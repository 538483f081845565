/*
 * Condenses a RenderRequest into a flat PreRenderKey. Simple settings are copied across, while the
 * lists and tables (occluders, lights, sources, cutters, ramps) are each folded into a 32-bit FNV
 * hash by a function of their own, which buildPreRenderKey calls. The hashes depend on order, so
 * rearranging the mixing steps changes the keys. Skipped entries and unused bytes are kept out
 * where they could differ between otherwise equal requests.
 */
#include "render_effect/frame/pre_render_key.h"

#include <algorithm>
#include <cstring>

#include "sim_effect/simulation/cache_key_hashes.h"  // hashTaggedVec3
#include "core/fnv_hash.h"

namespace {

constexpr uint32_t kShadowTheSmokeTag = 0x5a0e;

// The extrusion vector and shape of an occluder (tagged; nothing for zeros).
uint32_t mixOccluderShapeHash(uint32_t h, const float extrusion[3], const float shape[2]) {
  return hashTaggedVec3(extrusion, shape, h);
}

// The size is the destination's and may exceed that of from, in which case the copy runs on into
// the members declared after it. The order of those members in RenderRequest is then part of the
// key's layout.
template <typename T>
void copyBytes(uint8_t* out, const T& from, size_t size) {
  std::memcpy(out, &from, size);
}

}  // namespace

// The flag is always mixed but the table only when present, so stale bytes in an absent ramp do
// not alter the hash.
uint32_t mixRampHash(uint32_t h, const LookRampSlot& slot) {
  h = fnv1aBytes(&slot.present, sizeof slot.present, h);
  if (slot.present) h = fnv1aBytes(&slot.ramp, sizeof slot.ramp, h);
  return h;
}

uint32_t occluderKeyHash(const RenderRequest& q) {
  uint32_t h = kFnvBasis;
  // Occluder 0 adds only its extrusion and shape here, as its geometry, matte size and matte hash
  // have their own key fields.
  if (q.occluder0.valid) h = mixOccluderShapeHash(h, q.extrusion[0], q.shape[0]);
  for (int k = 1; k < 4; ++k) {
    const RenderOccluder& o = q.occluders[k - 1];
    // Mixed before the skip, so the same occluder in slot 1 and in slot 2 hashes differently.
    h = fnvWord(h, uint32_t(o.valid));
    if (!o.valid) continue;
    // Covers twelve consecutive floats starting at occlusionOpacity; a member inserted among them
    // would push the last one out of the hash.
    h = fnvWords(&o.occlusionOpacity, 12 * sizeof(float), h);
    h = mixOccluderShapeHash(h, q.extrusion[k], q.shape[k]);
    h = fnvWord(h, uint32_t(o.matteWidth));
    h = fnvWord(h, uint32_t(o.matteHeight));
    h = fnvWord(h, q.matteHashes[k - 1]);
  }
  if (q.occludeFromLayer && q.shadowTheSmoke) h = fnvWord(h, kShadowTheSmokeTag);
  return h;
}

uint32_t lightKeyHash(const NMB_LightsGpu& l) {
  uint32_t h = kFnvBasis;
  // The clamp keeps the loop inside the fixed arrays for a negative or oversized count. Lights
  // beyond the count do not affect this hash.
  const int32_t count = std::clamp(l.count, 0, int32_t(kMaxSceneLights));
  for (int32_t i = 0; i < count; ++i) {
    h = fnvWord(h, uint32_t(l.kind[i]));
    for (float v : {l.posX[i], l.posY[i], l.posZ[i], l.dirX[i], l.dirY[i], l.dirZ[i], l.colR[i], l.colG[i], l.colB[i],
                    l.spotCosHalfAngle[i], l.spotFeather[i]})
      h = fnvFloat(h, v);
    h = fnvWord(h, uint32_t(l.falloffKind[i]));
    h = fnvFloat(h, l.falloffStart[i]);
    h = fnvFloat(h, l.falloffLength[i]);
  }
  return h;
}

uint32_t sourceKeyHash(const RenderRequest& q) {
  uint32_t h = kFnvBasis;
  const int32_t count = std::clamp(q.sourceCount, 0, kMaxRequestSources);
  for (int32_t i = 0; i < count; ++i) {
    // Stops at the terminator or the end of the buffer, so leftovers after a shorter path are
    // ignored.
    h = fnv1aBytes(q.sourcePaths[i], strnlen(q.sourcePaths[i], kStoredPathBytes), h);
    h = fnvWord(h, uint32_t(q.sourceFrames[i]));
    h = fnvWord(h, uint32_t(q.sourceUsed[i]));
    h = fnvFloat(h, q.sourceDensityScales[i]);
    h = fnvFloat(h, q.sourceTemperatureScales[i]);
    h = fnvWord(h, uint32_t(q.sourceWordsA[i]));
    h = fnvWords(q.sourceTints[i], sizeof q.sourceTints[i], h);
    h = fnvWord(h, uint32_t(q.sourceWordsB[i]));
    h = fnvWords(q.sourceFireTints[i], sizeof q.sourceFireTints[i], h);
    // Source i keeps its look in slot i + 1; slot 0 is not read here. The look is hashed as raw
    // bytes, padding included, which relies on it having been zeroed before it was filled.
    h = fnvWord(h, uint32_t(q.sourceLookPresent[i + 1]));
    if (q.sourceLookPresent[i + 1]) h = fnv1aBytes(&q.sourceLooks[i + 1], sizeof(SourceLook), h);
    h = fnvWords(q.sourceMatrices[i], sizeof q.sourceMatrices[i], h);
    h = fnvWords(q.sourceOffsets[i], sizeof q.sourceOffsets[i], h);
  }
  return h;
}

uint32_t cutterKeyHash(const RenderRequest& q) {
  uint32_t h = kFnvBasis;
  const int32_t count = std::clamp(q.cutterCount, 0, kMaxCutterEntries);
  // Hashes only the bytes before nullLayerId, so that id and whatever follows it can change
  // without changing the key.
  for (int32_t i = 0; i < count; ++i) h = fnvWords(&q.cutters[i], offsetof(CutterEntry, nullLayerId), h);
  return h;
}

uint32_t rampKeyHash(const RenderRequest& q) {
  uint32_t h = kFnvBasis;
  // densityRamp is absent from this list because buildPreRenderKey gives it a separate hash.
  for (const LookRampSlot* slot : {&q.colourRamp, &q.shadowTintRamp, &q.sourceRangeRamp, &q.fireColourRamp,
                                   &q.intensityRamp, &q.scatterMaskRamp, &q.fireMaskRamp, &q.scatterColourRamp})
    h = mixRampHash(h, *slot);
  return h;
}

PreRenderKey buildPreRenderKey(const RenderRequest& q, float sdDirtyNonce) {
  PreRenderKey k;
  // Zeroes padding and the unused end of the path, so equal requests give keys with equal bytes.
  std::memset(&k, 0, sizeof k);
  k.magic = kRenderSequenceMagic;
  k.fileFrame = q.fileFrame;
  k.transparentBackground = q.transparentBackground;
  k.fixed2428 = q.fixed2424[1];
  k.upresFactor = q.upresFactor;
  k.voxelScale = q.voxelScale;
  // At most kStoredPathBytes - 1 bytes are copied; the cleared key supplies the terminator.
  std::memcpy(k.path, q.path, strnlen(q.path, kStoredPathBytes - 1));
  copyBytes(k.camera, q.cameraValid, sizeof k.camera);
  k.linkPlacement = q.linkPlacement;
  copyBytes(k.occlusion, q.occludeFromLayer, sizeof k.occlusion);
  k.fireSource = q.fireSource;
  k.outputPass = q.outputPass;
  k.depth[0] = q.depthNear;
  k.depth[1] = q.depthFar;
  k.scatterMask = q.scatterMask;
  k.fireMaskSwitch[0] = q.fireMask.enable;
  k.fireMaskSwitch[1] = q.fireMask.field;
  copyBytes(k.densityControl, q.enableControl, sizeof k.densityControl);
  k.densityRampHash = q.densityRamp.present ? fnv1aBytes(&q.densityRamp.ramp, sizeof q.densityRamp.ramp) : kFnvBasis;
  copyBytes(k.scatterLookA, q.renderScatter, sizeof k.scatterLookA);
  k.scatterPhysicality = q.scatterPhysicality;
  k.scatterKelvin[0] = q.scatterKelvin[0];
  k.scatterKelvin[1] = q.scatterKelvin[1];
  std::copy(q.scatterBlackbodyTint, q.scatterBlackbodyTint + 3, k.scatterBlackbodyTint);
  k.fireMaskShape[0] = q.fireMask.centre;
  k.fireMaskShape[1] = q.fireMask.width;
  k.fireMaskShape[2] = q.fireMask.falloff;
  copyBytes(k.occluder0Geometry, q.occluder0.centre, sizeof k.occluder0Geometry);
  k.occluder0MatteSize[0] = q.occluder0.matteWidth;
  k.occluder0MatteSize[1] = q.occluder0.matteHeight;
  k.matteHash0 = q.matteHash0;
  k.occluderHash = occluderKeyHash(q);
  k.useCompLights = q.useCompLights;
  // Covers the whole struct, including entries past the count, unlike lightKeyHash.
  k.lightsBytesHash = fnv1aBytes(&q.lights, sizeof q.lights);
  k.lightHash = lightKeyHash(q.lights);
  k.sourceCount = q.sourceCount;
  k.sourceHash = sourceKeyHash(q);
  k.referenceResolution = q.referenceResolution;
  k.cutterCount = q.cutterCount;
  k.cutterHash = cutterKeyHash(q);
  k.primaryScales[0] = q.primaryScales[0];
  k.primaryScales[1] = q.primaryScales[1];
  copyBytes(k.primaryTint, q.primaryTint, sizeof k.primaryTint);
  copyBytes(k.primaryFireTint, q.primaryFireTint, sizeof k.primaryFireTint);
  k.matchSourceRanges = q.matchSourceRanges;
  k.primaryProjectionValid = q.primaryProjectionValid;
  k.primaryProjection = q.primaryProjection;
  // Comes from the caller and not from the request, so a new value changes the key of an otherwise
  // identical request.
  k.sdDirtyNonce = sdDirtyNonce;
  // Takes the first four values: density max, temperature max, density min and temperature min.
  std::copy(q.referenceRanges, q.referenceRanges + 4, k.referenceRanges);
  k.rampHash = rampKeyHash(q);
  k.fireKelvin[0] = q.fireKelvin[0];
  k.fireKelvin[1] = q.fireKelvin[1];
  k.converterHash = q.converter.hash;
  k.fixed1188 = q.fixed1188;
  return k;
}
