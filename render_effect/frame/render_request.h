// RenderRequest: one frame of the render effect from smart pre-render to
// smart render, a 132,256-byte host handle without pointers (little-endian;
// the offsets are the contract between the two commands). RenderOccluder is
// one occluder layer inside it. Pre-render zero-fills the handle and writes
// every field; fixed words hold the value given on every frame.
#pragma once

#include <cstddef>
#include <cstdint>

#include "render_effect/frame/render_sequence_data.h"
#include "render_effect/frame/source_look.h"
#include "renderer/scene_records.h"
#include "effect_kit/display/colour_settings.h"

inline constexpr int32_t kRenderRequestVersion = 3;
inline constexpr int32_t kMaxRequestSources = 16;
inline constexpr int32_t kRequestLookSlots = kMaxRequestSources + 1;

// The frame's colour conversion as the request carries it: the settings,
// then reserved bytes; its last word repeats the settings' hash.
struct RequestConverter {
  ColourSettings settings;
  uint8_t reserved[464 - sizeof(ColourSettings) - 4];
  uint32_t hash;
};
static_assert(sizeof(RequestConverter) == 464);

struct RenderOccluder {
  int32_t valid;  // the layer's geometry was captured
  float occlusionOpacity;
  float shadowOpacity;   // 0 unless shadows are cast
  float shadowSoftness;  // 0 unless shadows are cast
  float centre[3];  // voxels
  float axisX[3];   // layer x axis x half width, voxels
  float axisY[3];   // layer y axis x half height, voxels
  float normal[3];  // axisX x axisY, unit; (0, 0, 1) while not valid
  // The matte by reference, never by address: the slot of the layer's
  // NvdbState that held it at pre-render (0 = none, 1 = the Occlusion Layer's
  // matte, k + 2 = extra matte k) and the content hash it held. Smart render
  // uses the slot only while slot, size and hash still match.
  int32_t matteSlot;
  uint32_t matteHash;
  int32_t matteWidth;
  int32_t matteHeight;
};
static_assert(sizeof(RenderOccluder) == 80);
static_assert(offsetof(RenderOccluder, matteSlot) == 64);

// Maps a voxel of the common reference grid to a voxel of one volume.
struct SourceProjection {
  float matrix[9];  // row by row
  float offset[3];
};
static_assert(sizeof(SourceProjection) == 48);

// The sequence extent of a layer: union of the frames' density bounds in
// world units and the voxel size.
struct RequestExtent {
  int32_t valid;
  uint8_t reserved[4];
  double bounds[6];  // minimum x, y, z, maximum x, y, z
  double voxelSize;
};
static_assert(sizeof(RequestExtent) == 64);

// Placement of the Link Layer.
struct RequestLinkPlacement {
  int32_t valid;
  float origin[3];
  float axis0[3], axis1[3], axis2[3];
  float scale;
};
static_assert(sizeof(RequestLinkPlacement) == 56);

// A mask of fire or scatter: switch, field (popup - 1), centre, width, falloff.
struct RequestMask {
  int32_t enable;
  int32_t field;
  float centre;
  float width;
  float falloff;
};
static_assert(sizeof(RequestMask) == 20);

struct RenderRequest {
  uint32_t magic;  // kRenderSequenceMagic
  int32_t version;  // 3
  char path[kStoredPathBytes];
  int32_t fileFrame;
  int32_t transparentBackground;  // always 1
  uint32_t layerId;
  int32_t cameraValid;
  float cameraPosition[3];
  float cameraRotation[9];
  float planeDistance;
  float planeWidth;
  float planeHeight;
  int32_t layerWidth;
  int32_t layerHeight;
  int32_t renderQuality;  // 0 Fast, 1 Standard, 2 Final
  float smokeDensity;
  float fixed1124;  // 1.0
  float smokeColour[3];
  float shadowDensity;
  float absorption;
  float absorptionColour[3];
  float emissionRange[2];
  float fireIntensity;
  float fireFalloff;
  int32_t fixed1176;  // 0
  float fireContrast;
  int32_t fixed1184;  // 2
  int32_t fixed1188;  // 3
  RequestConverter converter;
  int32_t fixed1656;  // 0
  float densityReference;
  int32_t fixed1664[2];  // 0, 0
  int32_t renderSmoke;
  int32_t renderFire;
  float fixed1680[2];  // 1.2, 1.0
  float scatterIntensity;
  float scatterRadius;
  int32_t fixed1696;  // 0
  float blurSteps;
  float stepFalloff;
  LookRampSlot scatterMaskRamp;
  int32_t fixed2356;  // 0
  float lightDirection[3];
  float lightColour[3];
  float ambientColour[3];
  float scatterLook[6];  // anisotropy, back scatter, fill, spread, penetration, glow
  int32_t scatterSamples;  // 0..16
  int32_t fixed2424[2];    // 1, 0
  float renderSharpness;   // 0..1
  int32_t fixed2436;       // 0
  int32_t useCompLights;
  NMB_LightsGpu lights;
  int32_t occludeFromLayer;
  float occlusionOpacity;
  int32_t castShadows;
  float shadowOpacity;
  float shadowSoftness;
  int32_t shadowTheSmoke;
  int32_t fireSource;  // 0 flame, 1 temperature
  int32_t outputPass;  // 0 Combined .. 7 Normals
  float depthNear;
  float depthFar;
  RequestMask scatterMask;
  RequestMask fireMask;
  LookRampSlot fireMaskRamp;
  int32_t enableControl;
  int32_t controlField;
  float controlRange[2];
  float controlScale[2];
  LookRampSlot densityRamp;
  int32_t renderScatter;
  int32_t scatterSource;
  int32_t useFiresRange;
  float scatterSourceRange[2];
  float hotCoreScale;
  float tintWithSmoke;
  float scatterGamma;
  float fixedOne;        // 1.0
  int32_t fixedOneWord;  // 1
  LookRampSlot scatterColourRamp;
  float scatterPhysicality;
  float scatterBlackbodyTint[3];
  float scatterKelvin[2];
  RenderOccluder occluder0;
  uint32_t matteHash0;
  uint8_t reserved5364[4];
  RenderOccluder occluders[3];
  uint32_t matteHashes[3];
  float extrusion[4][3];
  float shape[4][2];
  int32_t cutterCount;  // 0..12
  CutterEntry cutters[kMaxCutterEntries];
  int32_t sourceCount;  // 0..16
  char sourcePaths[kMaxRequestSources][kStoredPathBytes];
  int32_t sourceFrames[kMaxRequestSources];
  int32_t primaryProjectionValid;
  SourceProjection primaryProjection;
  float sourceDensityScales[kMaxRequestSources];
  float sourceTemperatureScales[kMaxRequestSources];
  float primaryScales[2];  // 1.0, 1.0
  float sourceTints[kMaxRequestSources][3];
  int32_t sourceWordsA[kMaxRequestSources];
  float primaryTint[3];  // 1.0 x 3
  int32_t primaryTintWord;  // 0
  float sourceFireTints[kMaxRequestSources][3];
  int32_t sourceWordsB[kMaxRequestSources];
  float primaryFireTint[3];  // 1.0 x 3
  int32_t primaryFireTintWord;  // 0
  int32_t matchSourceRanges;  // 1
  int32_t upresFactor;        // Resample on Import: 1 (Off) or 2 (2x)
  SourceLook sourceLooks[kRequestLookSlots];  // slot k + 1: source k; slot 0 stays zero
  int32_t sourceLookPresent[kRequestLookSlots];
  int32_t sourceUsed[kMaxRequestSources];
  float sourceMatrices[kMaxRequestSources][9];
  float sourceOffsets[kMaxRequestSources][3];
  int32_t referenceResolution;  // 0 = unknown
  RequestExtent extent;
  RequestLinkPlacement linkPlacement;
  float aoIntensity;
  float aoRadius;
  int32_t aoRays;  // 6, 14 or 26
  int32_t smokeColourSource;  // 1-based
  float opacityRange[2];
  float referenceRanges[6];  // density max, temperature max, density min, temperature min, flame max, flame min
  LookRampSlot colourRamp;
  LookRampSlot sourceRangeRamp;
  LookRampSlot intensityRamp;
  LookRampSlot shadowTintRamp;
  LookRampSlot fireColourRamp;
  float firePhysicality;
  float blackbodyTint[3];
  float fireKelvin[2];
  int32_t voxelScale;  // 1..6 (3 when unreadable)
  int32_t breakupPattern;
  float breakupAmounts[3];  // always 0
  float breakupScale;
  int32_t breakupDetail;
  float breakupPhase;
  int32_t useVelocity;           // 0
  float velocityUpresA[3];       // 0.0, 0.0, 0.0
  float velocityUpresScale;      // 16.0
  int32_t velocityUpresDetail;   // 4
  int32_t velocityAdvectionDepth;  // 6
  float velocityUpresMask;       // 0.04
  int32_t stillTime;
  int32_t previewFactor;  // 1, 2 or 4
};
static_assert(sizeof(RenderRequest) == 132256);

#define VORTAN_REQUEST_AT(field, offset) static_assert(offsetof(RenderRequest, field) == offset, #field)
VORTAN_REQUEST_AT(path, 8);
VORTAN_REQUEST_AT(fileFrame, 1032);
VORTAN_REQUEST_AT(layerId, 1040);
VORTAN_REQUEST_AT(cameraPosition, 1048);
VORTAN_REQUEST_AT(cameraRotation, 1060);
VORTAN_REQUEST_AT(planeDistance, 1096);
VORTAN_REQUEST_AT(layerWidth, 1108);
VORTAN_REQUEST_AT(renderQuality, 1116);
VORTAN_REQUEST_AT(smokeDensity, 1120);
VORTAN_REQUEST_AT(smokeColour, 1128);
VORTAN_REQUEST_AT(shadowDensity, 1140);
VORTAN_REQUEST_AT(absorptionColour, 1148);
VORTAN_REQUEST_AT(emissionRange, 1160);
VORTAN_REQUEST_AT(fireIntensity, 1168);
VORTAN_REQUEST_AT(fixed1176, 1176);
VORTAN_REQUEST_AT(fireContrast, 1180);
VORTAN_REQUEST_AT(converter, 1192);
VORTAN_REQUEST_AT(converter.hash, 1652);
VORTAN_REQUEST_AT(fixed1656, 1656);
VORTAN_REQUEST_AT(densityReference, 1660);
VORTAN_REQUEST_AT(renderSmoke, 1672);
VORTAN_REQUEST_AT(fixed1680, 1680);
VORTAN_REQUEST_AT(scatterIntensity, 1688);
VORTAN_REQUEST_AT(blurSteps, 1700);
VORTAN_REQUEST_AT(scatterMaskRamp, 1708);
VORTAN_REQUEST_AT(fixed2356, 2356);
VORTAN_REQUEST_AT(lightDirection, 2360);
VORTAN_REQUEST_AT(lightColour, 2372);
VORTAN_REQUEST_AT(ambientColour, 2384);
VORTAN_REQUEST_AT(scatterLook, 2396);
VORTAN_REQUEST_AT(scatterSamples, 2420);
VORTAN_REQUEST_AT(fixed2424, 2424);
VORTAN_REQUEST_AT(renderSharpness, 2432);
VORTAN_REQUEST_AT(useCompLights, 2440);
VORTAN_REQUEST_AT(lights, 2444);
VORTAN_REQUEST_AT(occludeFromLayer, 3168);
VORTAN_REQUEST_AT(shadowTheSmoke, 3188);
VORTAN_REQUEST_AT(fireSource, 3192);
VORTAN_REQUEST_AT(outputPass, 3196);
VORTAN_REQUEST_AT(depthNear, 3200);
VORTAN_REQUEST_AT(scatterMask, 3208);
VORTAN_REQUEST_AT(fireMask, 3228);
VORTAN_REQUEST_AT(fireMaskRamp, 3248);
VORTAN_REQUEST_AT(enableControl, 3896);
VORTAN_REQUEST_AT(densityRamp, 3920);
VORTAN_REQUEST_AT(renderScatter, 4568);
VORTAN_REQUEST_AT(scatterColourRamp, 4608);
VORTAN_REQUEST_AT(scatterPhysicality, 5256);
VORTAN_REQUEST_AT(occluder0, 5280);
VORTAN_REQUEST_AT(matteHash0, 5360);
VORTAN_REQUEST_AT(occluders, 5368);
VORTAN_REQUEST_AT(matteHashes, 5608);
VORTAN_REQUEST_AT(extrusion, 5620);
VORTAN_REQUEST_AT(shape, 5668);
VORTAN_REQUEST_AT(cutterCount, 5700);
VORTAN_REQUEST_AT(cutters, 5704);
VORTAN_REQUEST_AT(sourceCount, 6616);
VORTAN_REQUEST_AT(sourcePaths, 6620);
VORTAN_REQUEST_AT(sourceFrames, 23004);
VORTAN_REQUEST_AT(primaryProjectionValid, 23068);
VORTAN_REQUEST_AT(primaryProjection, 23072);
VORTAN_REQUEST_AT(sourceDensityScales, 23120);
VORTAN_REQUEST_AT(sourceTemperatureScales, 23184);
VORTAN_REQUEST_AT(primaryScales, 23248);
VORTAN_REQUEST_AT(sourceTints, 23256);
VORTAN_REQUEST_AT(sourceWordsA, 23448);
VORTAN_REQUEST_AT(primaryTint, 23512);
VORTAN_REQUEST_AT(sourceFireTints, 23528);
VORTAN_REQUEST_AT(sourceWordsB, 23720);
VORTAN_REQUEST_AT(primaryFireTint, 23784);
VORTAN_REQUEST_AT(matchSourceRanges, 23800);
VORTAN_REQUEST_AT(upresFactor, 23804);
VORTAN_REQUEST_AT(sourceLooks, 23808);
VORTAN_REQUEST_AT(sourceLookPresent, 127848);
VORTAN_REQUEST_AT(sourceUsed, 127916);
VORTAN_REQUEST_AT(sourceMatrices, 127980);
VORTAN_REQUEST_AT(sourceOffsets, 128556);
VORTAN_REQUEST_AT(referenceResolution, 128748);
VORTAN_REQUEST_AT(extent, 128752);
VORTAN_REQUEST_AT(linkPlacement, 128816);
VORTAN_REQUEST_AT(aoIntensity, 128872);
VORTAN_REQUEST_AT(smokeColourSource, 128884);
VORTAN_REQUEST_AT(referenceRanges, 128896);
VORTAN_REQUEST_AT(colourRamp, 128920);
VORTAN_REQUEST_AT(sourceRangeRamp, 129568);
VORTAN_REQUEST_AT(intensityRamp, 130216);
VORTAN_REQUEST_AT(shadowTintRamp, 130864);
VORTAN_REQUEST_AT(fireColourRamp, 131512);
VORTAN_REQUEST_AT(firePhysicality, 132160);
VORTAN_REQUEST_AT(voxelScale, 132184);
VORTAN_REQUEST_AT(breakupPattern, 132188);
VORTAN_REQUEST_AT(useVelocity, 132216);
VORTAN_REQUEST_AT(stillTime, 132248);
VORTAN_REQUEST_AT(previewFactor, 132252);
#undef VORTAN_REQUEST_AT

// Writes the fixed words and initial values every request carries (magic,
// version, transparentBackground 1, the constant words, the own volume's
// scales and tints, matchSourceRanges and upresFactor 1, the Up-Res
// (Velocity) block) into a zero-filled request.
void writeRequestFixedWords(RenderRequest& request);
