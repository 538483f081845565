// SourceLook: the look of one volume (reference ranges, smoke, fire, scatter,
// masks, ramps and breakup), 6,120 bytes, zero-filled before it is written.
// It lives in a CombineSource, in the render request's look slots and in
// local buffers; the look readers write it and fillRenderFrameInput turns it
// into renderer values.
#pragma once

#include <cstddef>
#include <cstdint>

#include "renderer/ramp_gpu.h"

// A ramp as the look records carry it: present flag, then the ramp.
struct LookRampSlot {
  int32_t present;
  NMB_RampGpu ramp;
};
static_assert(sizeof(LookRampSlot) == 648);

struct SourceLook {
  float referenceDensityMax;
  float referenceDensityMin;
  float referenceTemperatureMax;
  float referenceTemperatureMin;
  float referenceFlameMax;
  float referenceFlameMin;
  float smokeDensity;
  float smokeColour[3];  // decoded
  int32_t smokeColourSource;  // 1-based
  float opacityRange[2];      // percent
  float shadowDensity;
  float absorption;
  float absorptionColour[3];  // decoded
  LookRampSlot colourRamp;      // stop colours decoded
  LookRampSlot sourceRangeRamp;
  LookRampSlot shadowTintRamp;  // stop colours decoded
  LookRampSlot densityRamp;
  int32_t enableControl;
  int32_t controlField;  // popup - 1
  float controlRange[2];  // percent
  float controlScale[2];
  int32_t renderSmoke;
  int32_t renderFire;
  int32_t fireSource;  // 0 flame, 1 temperature
  float emissionRange[2];  // percent
  float fireIntensity;
  float fireFalloff;
  float fireContrast;
  LookRampSlot fireColourRamp;  // stop colours decoded
  LookRampSlot intensityRamp;
  float firePhysicality;
  float blackbodyTint[3];  // decoded
  float fireKelvin[2];
  int32_t enableFireMask;
  int32_t fireMaskField;  // popup - 1
  float fireMaskCenterWidth[2];
  float fireMaskFalloff;
  LookRampSlot fireMaskRamp;
  int32_t renderScatter;
  float scatterIntensity;
  int32_t scatterSource;  // 0 follow emission, 1 temperature, 2 flame
  int32_t useFiresRange;
  float scatterSourceRange[2];  // percent
  float hotCoreScale;
  float tintWithSmoke;  // fraction
  float scatterGamma;
  float fixedOne;   // 1.0
  int32_t fixedOneWord;  // 1
  LookRampSlot scatterColourRamp;  // stop colours decoded
  float scatterPhysicality;
  float scatterBlackbodyTint[3];  // decoded
  float scatterKelvin[2];
  int32_t enableScatterMask;
  int32_t scatterMaskField;  // popup - 1
  float scatterMaskCenterWidth[2];
  float scatterMaskFalloff;
  LookRampSlot scatterMaskRamp;
  int32_t breakupPattern;  // popup - 1
  float breakupAmounts[3];  // reveal, fire breakup, smoke breakup: always 0
  float breakupScale;
  int32_t breakupDetail;  // truncated
  float breakupPhase;     // Morph Speed x frame / 25
};
static_assert(sizeof(SourceLook) == 6120);
static_assert(offsetof(SourceLook, smokeColourSource) == 40);
static_assert(offsetof(SourceLook, colourRamp) == 72);
static_assert(offsetof(SourceLook, sourceRangeRamp) == 720);
static_assert(offsetof(SourceLook, shadowTintRamp) == 1368);
static_assert(offsetof(SourceLook, densityRamp) == 2016);
static_assert(offsetof(SourceLook, enableControl) == 2664);
static_assert(offsetof(SourceLook, renderSmoke) == 2688);
static_assert(offsetof(SourceLook, fireSource) == 2696);
static_assert(offsetof(SourceLook, fireColourRamp) == 2720);
static_assert(offsetof(SourceLook, intensityRamp) == 3368);
static_assert(offsetof(SourceLook, firePhysicality) == 4016);
static_assert(offsetof(SourceLook, enableFireMask) == 4040);
static_assert(offsetof(SourceLook, fireMaskRamp) == 4060);
static_assert(offsetof(SourceLook, renderScatter) == 4708);
static_assert(offsetof(SourceLook, fixedOneWord) == 4748);
static_assert(offsetof(SourceLook, scatterColourRamp) == 4752);
static_assert(offsetof(SourceLook, scatterPhysicality) == 5400);
static_assert(offsetof(SourceLook, enableScatterMask) == 5424);
static_assert(offsetof(SourceLook, scatterMaskRamp) == 5444);
static_assert(offsetof(SourceLook, breakupPattern) == 6092);
static_assert(offsetof(SourceLook, breakupScale) == 6108);
static_assert(offsetof(SourceLook, breakupPhase) == 6116);
