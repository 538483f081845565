// Look records: the shading settings of one volume source packed into
// fixed-size records, so that a frame that combines several sources can keep
// one look per source (picked per sample by the voxel's source index) in the
// device globals g_look and g_lookRamps.
#pragma once

#include "nmb_cuda.h"

#include <cstddef>
#include <cstdint>
#include <vector>

#include "renderer/ramp_gpu.h"
#include "renderer/render_frame_input.h"

// Entry 0 is the frame's own look, entries 1..16 the Combine sources.
inline constexpr int32_t kLookSlots = 17;

// The scalars of one look; every field 4 bytes.
struct LookRecord {
  float smokeDensity;
  float smokeColour[3];
  SmokeValues smokeValues;
  int32_t smokeRampOn;
  int32_t colourRangeRampOn;
  int32_t shadowRampOn;
  int32_t densityRampOn;
  DensityControlRecord densityControl;
  int32_t renderSmoke;
  int32_t renderFire;
  int32_t flamePresent;          // hasFlame and a flame channel
  float fireRangeMin;
  float fireRangeMax;
  float flameRangeMin;
  float flameRangeMax;
  float fireRefBase;             // fireRefMin, or 0 for an empty reference range
  float fireRefInvSpan;          // 1 / (max - min), or -1 for an empty range
  float fireIntensity;
  float fireFalloff;
  float firePhysicality;
  float fireKelvinLow;
  float fireKelvinHigh;
  float fireColour[3];
  int32_t fireRampOn;
  int32_t fireIntensityRampOn;
  RenderMaskRecord fireMask;
  int32_t fireMaskRampOn;
  int32_t scatterOn;
  float fireSkipGate;
  int32_t scatterSourceIsFlame;
  float scatterSourceMin;
  float scatterSourceMax;
  float scatterTone[4];
  int32_t scatterOwnColour;      // 0 or 1
  int32_t scatterRampOn;
  float scatterColourSet[6];
  float normalisedTint[3];
  RenderMaskRecord scatterMask;
  int32_t scatterMaskRampOn;
  int32_t breakupPattern;
  int32_t breakupOctaves;
  float breakupReveal;
  float smokeBreakup;
  float fireBreakup;
  float breakupScale;
  float breakupPhase;
  float sourceTintA[3];
  float sourceTintB[3];
};
static_assert(sizeof(LookRecord) == 364);
static_assert(offsetof(LookRecord, densityControl) == 72);
static_assert(offsetof(LookRecord, flamePresent) == 108);
static_assert(offsetof(LookRecord, firePhysicality) == 144);
static_assert(offsetof(LookRecord, fireMask) == 176);
static_assert(offsetof(LookRecord, normalisedTint) == 272);
static_assert(offsetof(LookRecord, breakupPattern) == 312);
static_assert(offsetof(LookRecord, breakupReveal) == 320);
static_assert(offsetof(LookRecord, sourceTintA) == 340);

// The nine ramps of one look.
enum LookRamp : int32_t {
  kLookRampSmoke, kLookRampColourRange, kLookRampShadow, kLookRampDensity, kLookRampFire,
  kLookRampFireIntensity, kLookRampFireMask, kLookRampScatterColour, kLookRampScatterMask,
  kLookRampCount,
};
struct LookRampSet {
  NMB_RampGpu ramp[kLookRampCount];  // LookRamp order
};
static_assert(sizeof(LookRampSet) == 5796);

// The three components of a colour.
struct LookTint {
  float r, g, b;
};

#if defined(NMB_DEVICE_CODE)
// The looks of a frame with several looks, entry k for Combine source k.
extern __device__ LookRecord g_look[kLookSlots];
extern __device__ LookRampSet g_lookRamps[kLookSlots];
#endif

// Zero-fills both records, then packs the look of `in` into them.
void packLookRecords(const RenderFrameInput& in, LookRecord* look, LookRampSet* ramps);

// The scatter colour ramp's last stop scaled so its largest channel is 1;
// white when the ramp is off or empty, or the stop is darker than 0.02.
LookTint computeNormalisedTint(const RenderFrameInput& in);

// Scatter source of a look: flame or temperature, and its value range.
struct ScatterSourceRange {
  int32_t isFlame;
  float min;
  float max;
};
ScatterSourceRange scatterSourceRange(const RenderFrameInput& in);

// Release the storage of a growable array of look records or ramp sets.
void freeLookRecordVector(std::vector<LookRecord>* v);
void freeLookRampVector(std::vector<LookRampSet>* v);
