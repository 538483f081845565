// RenderFrameInput: everything renderFrame needs for one frame, written on the
// stack by the simulation effect's render path (and per layer and per Combine
// source by the render effect) and handed over by address. The renderer copies
// it on entry and never writes the caller's record.
//
// The layout is shared by both plug-ins and fixed at 10,584 bytes: pointers are
// 8 bytes, every other scalar 4 bytes, and a colour ramp is preceded by its
// int32 switch. Fields the simulation effect does not set stay 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "renderer/ramp_gpu.h"
#include "renderer/scene_records.h"

struct LookRecord;
struct LookRampSet;

// Non-zero asks the renderer to stop; polled between pieces of GPU work.
using RenderAbortCallback = int32_t (*)(void* user);
// Called after each row band of a multi-band frame: rows finished, total rows.
using RenderProgressCallback = void (*)(void* user, int32_t rowsDone, int32_t totalRows);

enum RenderOutputPass : int32_t {
  kPassCombined = 0, kPassSmoke = 1, kPassScatter = 2, kPassScatterMask = 3, kPassFire = 4,
  kPassDepth = 5, kPassDepthRaw = 6, kPassNormals = 7,
};
enum RenderQuality : int32_t {
  kQualityFast = 0, kQualityStandard = 1, kQualityFinal = 2, kQualityPoints = 3, kQualityPreview = 4,
};
// Depth, Depth (Raw) and Normals: no lighting bakes.
inline bool isGeometryPass(int32_t pass) { return pass >= kPassDepth && pass <= kPassNormals; }

// A mask over one field (the scatter mask, the fire mask).
struct RenderMaskRecord {
  int32_t enable;
  int32_t field;      // 0 density, 1 flame, 2 temperature
  float centre;       // fraction of the field's reference range
  float width;        // fraction
  float falloff;
  float valueScale;   // 1 / the field's reference maximum
};
static_assert(sizeof(RenderMaskRecord) == 24);

// Density control: a density scale from a field's value.
struct DensityControlRecord {
  int32_t enable;
  int32_t field;      // 0 density, 1 flame, 2 temperature
  float rangeMin;     // fractions
  float rangeMax;
  float scaleMin;
  float scaleMax;
  float valueScale;   // 1 / the field's reference maximum
};
static_assert(sizeof(DensityControlRecord) == 28);

// Smoke look values, in this order.
struct SmokeValues {
  int32_t colourSource;  // 1 constant, 2 density, 3 temperature
  float opacityMin;
  float opacityMax;
  float colourRangeMin;  // used when the maximum exceeds the minimum
  float colourRangeMax;
  float shadowDensity;
  float absorption;
  float absorptionColour[3];
};
static_assert(sizeof(SmokeValues) == 40);

// Indices into fireValues.
enum FireValue : int32_t {
  kFirePhysicality = 0, kFireColourR = 1, kFireColourG = 2, kFireColourB = 3,
  kFireKelvinLow = 4, kFireKelvinHigh = 5,
};

struct RenderFrameInput {
  // Volume channels (device, half unless noted) and the fire and mask looks.
  const void* density;
  const void* temperature;
  const void* flame;                 // null when absent
  int32_t hasFlame;
  float flameRangeMin;               // flame emission range
  float flameRangeMax;
  int32_t outputPass;                // RenderOutputPass
  RenderMaskRecord scatterMask;
  RenderMaskRecord fireMask;
  int32_t fireMaskRampOn;
  NMB_RampGpu fireMaskRamp;
  float scatterTone[4];              // hot core scale, tint with smoke, gamma, gain
  int32_t scatterOwnColour;
  int32_t scatterRampOn;
  NMB_RampGpu scatterRamp;
  float scatterColourSet[6];         // physicality, kelvin low, high, tint r, g, b
  DensityControlRecord densityControl;
  int32_t scatterOn;
  float fireHue[4];                  // emission boost, hue preservation, white scale, auto hue
  int32_t scatterSource;             // 0 follow emission, 1 temperature, 2 flame
  float scatterSourceMin;            // negative: automatic
  float scatterSourceMax;
  float voxelScaleFactor;            // not read by the renderer
  int32_t densityRampOn;
  NMB_RampGpu densityRamp;
  const void* fuel;

  // Tile tables.
  const uint64_t* hashKeys;
  const int32_t* hashSlots;
  int32_t hashMask;                  // hash capacity - 1
  const int32_t* nbr27;              // null when not built
  int32_t tileSize;                  // 32
  int32_t tileStride;                // stored edge with apron: 36 simulated, 34 loaded
  int32_t voxelsPerTile;
  int32_t marchLength;               // grid resolution in voxels

  // Bounds and output.
  int32_t boundsMin[3];
  int32_t boundsMax[3];
  int32_t boundsValid;               // 0: empty volume
  int32_t width;
  int32_t height;
  float frameWidth;                  // whole frame at the current downsampling
  float frameHeight;
  int32_t windowX;                   // rendered rectangle inside the frame
  int32_t windowY;
  RenderAbortCallback abortCallback;
  void* abortUser;
  RenderProgressCallback progressCallback;
  void* progressUser;
  float smoothDensityRadius;         // voxels
  float smoothTemperatureRadius;
  float smoothFireRadius;
  int32_t marchSteps;

  // Smoke look.
  float smokeDensity;
  float smokeColour[3];
  int32_t sparseTiles;
  int32_t skipEmptyLightTiles;
  int32_t shadowSkipEmptyTiles;
  const void* colourR;
  const void* colourG;
  const void* colourB;
  int32_t hasColour;

  // Scatter.
  float scatterScale;                // 0 or below means 1
  float scatterRadius;
  float fireScatterCrunch;           // not read by the renderer
  int32_t scatterBlurSteps;
  float scatterFalloff;
  float smokeFireInteraction;
  float densityGamma;
  int32_t flatLighting;
  float fireSkipGate;                // glow gain; above 0 allows fire skipping

  // Fire look.
  float fireRangeMin;                // temperature emission range
  float fireRangeMax;
  float fireRefMin;                  // temperature reference range
  float fireRefMax;
  float fireValues[6];               // FireValue order
  float fireIntensity;
  float fireFalloff;
  float fireDensityCoupling;         // -1..1
  float fireDensityScale;
  float fuelGateAmount;              // 0..1, 0 = no gate
  int32_t renderSmoke;
  int32_t renderFire;
  float fuelGateCentre;              // temperature
  float fireOpacity;
  float fireExposure;
  float fireSoftClip;
  int32_t fireToneMapOff;
  SmokeValues smokeValues;
  int32_t fireRampOn;
  NMB_RampGpu fireRamp;
  int32_t smokeRampOn;
  NMB_RampGpu smokeRamp;
  int32_t colourRangeRampOn;
  NMB_RampGpu colourRangeRamp;
  int32_t fireIntensityRampOn;
  NMB_RampGpu fireIntensityRamp;
  int32_t shadowRampOn;
  NMB_RampGpu shadowRamp;
  int32_t scatterMaskRampOn;
  NMB_RampGpu scatterMaskRamp;

  // Render detail, in this order.
  float curlDisplace;
  float breakupReveal;
  float smokeBreakup;
  float breakupScale;
  int32_t breakupOctaves;
  float breakupPhase;
  int32_t breakupPattern;
  float fireBreakup;
  const NMB_VelFrameGpu* velFrames;  // device array, null when none
  int32_t velFrameCount;
  int32_t velFrameFlag;              // set with velFrameCount; not read by any kernel
  int32_t useVelocity;
  float fireDetail;                  // voxels
  float smokeDetail;
  float advectionTempMask;
  float velDetailScale;
  int32_t velDetailOctaves;
  int32_t advectionDepth;            // back-trace steps
  float advectionStep;               // time of one back-trace step
  int32_t detailEverywhere;
  float edgeDisplace;
  float edgeDisplaceScale;
  float edgeNoise;
  float edgeNoiseScale;
  int32_t cubicFilter;
  int32_t smokeReserved;             // not read by the renderer
  int32_t tileCapacity;
  int32_t shadowsOn;                 // volume self-shadowing

  // Lighting and shading.
  float lightDir[3];
  float lightColour[3];              // intensity included
  float ambientColour[3];
  float shadowStepScale;             // 0 or below means 1.5
  int32_t shadowSteps;
  float scatterAnisotropy;           // Henyey-Greenstein g
  float backScatter;
  float scatterFill;
  float scatterSpread;
  float lightPenetration;
  float internalGlow;
  int32_t pixelSamples;
  int32_t scatterSamples;
  NMB_LightsGpu lights;
  NMB_CuttersGpu cutters;
  NMB_CardGpu firstCard;
  int32_t quality;                   // RenderQuality
  int32_t pathTrace;
  const int32_t* activeList;         // slot of each active tile
  const uint64_t* slotKeys;          // TileKey of each slot
  int32_t activeCount;
  float pointDensityThreshold;
  float aoIntensity;                 // 0 = off
  float aoRadius;                    // voxels
  int32_t aoSamples;                 // 6, 14 or 26
  CapturedCamera camera;
  float renderSharpness;
  int32_t marchStepsFinal;
  float compPixelsPerVoxel;          // not read by the renderer
  float depthNear;
  float depthFar;

  // Composite over the input layer.
  const float* inputPixels;          // host, alpha first
  int32_t composite;
  int32_t inputRowBytes;
  int32_t transparentBackground;
  NMB_CardGpu otherCards[3];
  float fireContrast;                // 0..1
  float sizeScale;                   // not read by the renderer
  float origin[3];                   // world offset subtracted before rendering
  float cardBoxDepth[kRenderCards][3];
  float cardMeshShape[kRenderCards][2];
  float cardShadowSmoke;
  float cardShadowSoftness;

  // Set by the render effect only.
  const void* auxFireChannel;        // second fire channel where there is no flame
  const uint8_t* sourceId;           // Combine source of each voxel
  const LookRecord* sourceLooks;     // host arrays of sourceLookCount entries
  const LookRampSet* sourceLookRamps;
  int32_t sourceLookCount;
  float depthScale;
  int32_t maxBandRows;               // at least 1: rows per band
  int32_t testRamp;                  // non-zero: render the test ramp image
  float testRampCutoff;
  float fireContrastRadius;
  int32_t compositeMode;             // non-zero: a near-zero composited alpha becomes 0
  float sourceTintA[3];
  float sourceTintB[3];
  uint8_t reserved[1716];
};
static_assert(offsetof(RenderFrameInput, fireMaskRamp) == 92);
static_assert(offsetof(RenderFrameInput, densityRamp) == 1496);
static_assert(offsetof(RenderFrameInput, fuel) == 2144);
static_assert(offsetof(RenderFrameInput, abortCallback) == 2256);
static_assert(offsetof(RenderFrameInput, lights) == 6608);
static_assert(offsetof(RenderFrameInput, camera) == 8324);
static_assert(offsetof(RenderFrameInput, otherCards) == 8432);
static_assert(offsetof(RenderFrameInput, auxFireChannel) == 8784);
static_assert(sizeof(RenderFrameInput) == 10584);
// Filled with memset and copied byte for byte.
static_assert(std::is_trivially_copyable_v<RenderFrameInput> && std::is_standard_layout_v<RenderFrameInput>);
