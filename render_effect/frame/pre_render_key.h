// The render-cache keys of the render effect: the 1,568-byte PreRenderKey a
// frame's request mixes into the host's cache key, and the 12-byte key of a
// Pass Through instance. The key's hashes are 32-bit FNV-1a, byte-wise over
// paths, looks and ramps, word-wise over every 4-byte value.
#pragma once

#include <cstddef>
#include <cstdint>

#include "render_effect/frame/render_request.h"

inline constexpr uint32_t kPassThroughKeyMagic = 0x56545054;  // "VTPT"

struct PassThroughKey {
  uint32_t magic;    // kPassThroughKeyMagic
  uint32_t version;  // 1
  uint32_t hash;
};
static_assert(sizeof(PassThroughKey) == 12);

// What decides a rendered frame, flat: request fields copied and hashes of
// the larger parts (occluders, lights, sources, cutters, ramps).
struct PreRenderKey {
  uint32_t magic;  // kRenderSequenceMagic
  int32_t fileFrame;
  int32_t transparentBackground;
  int32_t fixed2428;
  int32_t upresFactor;
  int32_t voxelScale;
  char path[kStoredPathBytes];
  uint8_t camera[64];  // cameraValid .. planeHeight of the request
  RequestLinkPlacement linkPlacement;
  uint8_t occlusion[20];  // occludeFromLayer, occlusionOpacity, castShadows, shadowOpacity, shadowSoftness
  int32_t fireSource;
  int32_t outputPass;
  float depth[2];
  RequestMask scatterMask;
  int32_t fireMaskSwitch[2];  // enable, field
  uint8_t densityControl[24];
  uint32_t densityRampHash;
  uint8_t scatterLookA[40];
  float scatterPhysicality;
  float scatterKelvin[2];
  float scatterBlackbodyTint[3];
  float fireMaskShape[3];  // centre, width, falloff
  uint8_t occluder0Geometry[48];  // centre, axis X, axis Y, normal
  int32_t occluder0MatteSize[2];
  uint32_t matteHash0;
  uint32_t occluderHash;
  int32_t useCompLights;
  uint32_t lightsBytesHash;
  uint32_t lightHash;
  int32_t sourceCount;
  uint32_t sourceHash;
  int32_t referenceResolution;
  int32_t cutterCount;
  uint32_t cutterHash;
  float primaryScales[2];
  uint8_t primaryTint[16];
  uint8_t primaryFireTint[16];
  int32_t matchSourceRanges;
  int32_t primaryProjectionValid;
  SourceProjection primaryProjection;
  float sdDirtyNonce;
  float referenceRanges[4];  // density max, temperature max, density min, temperature min
  uint32_t rampHash;
  float fireKelvin[2];
  uint32_t converterHash;
  int32_t fixed1188;
};
static_assert(sizeof(PreRenderKey) == 1568);
static_assert(offsetof(PreRenderKey, path) == 24);
static_assert(offsetof(PreRenderKey, linkPlacement) == 1112);
static_assert(offsetof(PreRenderKey, densityRampHash) == 1256);
static_assert(offsetof(PreRenderKey, occluder0Geometry) == 1336);
static_assert(offsetof(PreRenderKey, useCompLights) == 1400);
static_assert(offsetof(PreRenderKey, primaryScales) == 1432);
static_assert(offsetof(PreRenderKey, sdDirtyNonce) == 1528);
static_assert(offsetof(PreRenderKey, converterHash) == 1560);

// The key of a finished request; `sdDirtyNonce` is the SD Dirty Nonce
// control's value (0 when it cannot be read). Zero-filled first.
PreRenderKey buildPreRenderKey(const RenderRequest& request, float sdDirtyNonce);

// The hashes inside the key (exposed for tests).
// Occluder 0's extrusion and shape; for occluders 1 to 3 the valid word and,
// when valid, opacities, centre and axes, extrusion and shape, matte size
// and hash; 0x5a0e when the occluders also shadow the smoke.
uint32_t occluderKeyHash(const RenderRequest& request);
// Every light below the block's count: kind, position, direction, colour,
// cone, feather and falloff.
uint32_t lightKeyHash(const NMB_LightsGpu& lights);
// Every source below min(sourceCount, 16): path bytes, frame, used, scales,
// tints and words, the look (when present) and the projection.
uint32_t sourceKeyHash(const RenderRequest& request);
// Every cutter below min(cutterCount, 12): its words but the Null layer id.
uint32_t cutterKeyHash(const RenderRequest& request);
// The eight look ramps: each slot's flag bytes and, when set, its 644 bytes.
uint32_t rampKeyHash(const RenderRequest& request);
// One ramp slot into h: its flag's four bytes, then its ramp when set.
uint32_t mixRampHash(uint32_t h, const LookRampSlot& slot);
