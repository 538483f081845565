// The ray march's argument block and its variant choice. One RaymarchArgs is
// filled per row band by launchSparseRaymarch and passed by value to
// sparseRaymarchKernel; the fields run in the kernel's argument order (the
// comment on each group gives its positions). Pointers are device pointers.
#pragma once

#include "nmb_cuda.h"

#include <cstdint>

#include "renderer/render_frame_input.h"
#include "renderer/scene_records.h"

struct RaymarchArgs {
  // 0 - 8: channels.
  const __half* density;
  const __half* temperature;
  const __half* fuel;
  const __half* auxFire;
  const uint8_t* sourceId;         // multi-look variants
  const __half* colour[3];         // null without colour
  int32_t hasColour;
  // 9 - 14: tile tables and layout.
  const uint64_t* hashKeys;
  const int32_t* hashSlots;
  int32_t hashMask;                // negative: every lookup misses
  int32_t tileCore;                // 32
  int32_t tileStored;              // 36 or 34
  int32_t tileValues;
  // 15 - 26: march extent, bounds, output.
  int32_t marchLength;
  float boundsMin[3];
  float boundsMax[3];
  float* output;                   // 4 floats a pixel, band rows of `width`
  int32_t width;
  int32_t height;
  int32_t marchSteps;
  int32_t sparse;                  // empty-tile skip in the walk
  // 27 - 45: smoke look.
  float smokeDensity;
  float smokeColour[3];
  SmokeValues smoke;               // 31 - 35, 38 - 42: colour source, ranges, shadow density, absorption
  int32_t smokeRampOn;
  int32_t colourRangeRampOn;
  int32_t shadowRampOn;
  float fireRangeMin, fireRangeMax;  // also the temperature colour-source range
  // 46 - 76: fire look (read by the fire in the march).
  float fireIntensity, fireFalloff, fireDensityCoupling, fireDensityScale, fireOpacity;
  int32_t renderSmoke;
  int32_t renderFire;
  float fuelGateCentre, fuelGateAmount;
  float fireExposure, fireSoftClip;
  int32_t fireToneMapOff;
  int32_t fireRampOn, fireIntensityRampOn;
  float firePhysicality, fireKelvinLow, fireKelvinHigh;
  float fireTint[3];
  float glowGain;
  float smokeFireInteraction;
  float densityGamma;
  const __half* fireIrradiance;
  float fireLight;
  const __half* flameSource;
  int32_t flamePresent;
  const __half* contrastTemperature;
  const __half* emissionField;
  float flameRangeMin, flameRangeMax;
  // 77 - 98: lighting.
  float keyDir[3];                 // unit, from the volume towards the light
  float keyColour[3];
  float ambientColour[3];
  float shadowStepFactor;
  int32_t shadowSteps;
  float anisotropy;
  float backScatter;
  float scatterFill;
  float scatterSpread;
  float lightPenetration;
  float internalGlow;
  int32_t pixelSamples;
  int32_t scatterSamples;
  float aoIntensity;
  float aoRadius;
  int32_t aoSamples;
  // 99, 100: scene records, by value; counts clamped at upload.
  NMB_LightsGpu lights;
  NMB_CuttersGpu cutters;
  // 101 - 120: camera and frame window.
  int32_t cameraValid;
  float cameraPos[3];
  float cameraRight[3];
  float cameraUp[3];
  float cameraForward[3];
  float imagePlane;
  float compWidth, compHeight;
  float frameWidth, frameHeight;   // 0: the image size
  int32_t windowX, windowY;
  // 121 - 139, 145, 146, 148, 149: render detail and velocity frames.
  float curlDisplace, breakupReveal, smokeBreakup, breakupScale;
  int32_t breakupOctaves;
  float breakupPhase;
  int32_t breakupPattern;
  float fireBreakup;
  const NMB_VelFrameGpu* velFrames;
  int32_t velFrameCount;
  int32_t useVelocity;
  float fireDetail, smokeDetail, advectionTempMask, velDetailScale;
  int32_t velDetailOctaves, advectionDepth;
  float advectionStep;
  int32_t detailEverywhere;
  // 140 - 144: baked shadow volume.
  int32_t bakedShadowsOn;
  const __half* shadowVox;         // null unless valid this frame
  const int32_t* hashToActive;     // hash entry to active index: shadow, irradiance, scatter, fire skip
  int32_t shadowSide;
  int32_t shadowCells;
  float edgeDisplace, edgeDisplaceScale;
  int32_t cubic;
  float edgeNoise, edgeNoiseScale;
  int32_t skipEmptyLightTiles;
  // 151 - 154: fire skipping and the band.
  const float* fireSkipTable;
  float fireSkipThreshold;
  int32_t firstRow;
  int32_t rowCount;
};
// Passed by value: well inside the 4 KiB kernel parameter space.
static_assert(sizeof(RaymarchArgs) <= 4096);

// Template flags of one compiled variant of sparseRaymarchKernel.
struct RaymarchVariant {
  int32_t mode;   // 0 Fast (and every geometry pass), 1 Standard, 2 Final
  bool detail;    // A: render detail and velocity frames
  bool multiLook; // B: per-voxel looks
  bool geometry;  // C: Depth, Depth (Raw), Normals
  bool lean;      // D: no colour channels, fire irradiance, penetration or internal glow
};

struct RendererContext;

// The variant renderFrame launches for a frame (the lean choice included).
RaymarchVariant chooseRaymarchVariant(const RendererContext& ctx, const RenderFrameInput& frame);

// Index of a variant in the table of compiled variants, -1 when it is not
// compiled.
int32_t raymarchVariantIndex(const RaymarchVariant& v);

// Fills the argument block of one band; counts read by kernels (lights,
// cutters) are clamped to their array sizes here.
void fillRaymarchArgs(const RendererContext& ctx, const RenderFrameInput& frame, float lightDirX, float lightDirY,
                      float lightDirZ, int pixelSamples, int firstRow, int rowCount, RaymarchArgs* a);
