// FrameRecord: every setting of one simulation frame, filled by smart
// pre-render from the controls and the scene capture and copied byte for byte.
//
// Blocks in order: emission (1-7), floor and colliders (8), forces (9),
// control-field remaps (10), combustion (11), then the renderer's look:
// output and masks (12), scatter (13), smoke and fire (14), lighting and
// sampling (15), lights (16), compositing (17), occluders (18), render
// options (19), and last the camera and identity (20). The simulation core
// reads Blocks 1 to 11 and 20; the effect frame and the renderer the rest.
// A record made in a host handle starts as zero bytes; an ordinary object
// starts with the member defaults below (resetFrameRecordDefaults).
#pragma once

#include <cstdint>
#include <type_traits>

#include "renderer/ramp_gpu.h"
#include "renderer/scene_records.h"
#include "core/collider.h"
#include "sim_effect/record/occluder_geometry.h"
#include "sim_effect/record/camera_cull_record.h"
#include "effect_kit/display/colour_settings.h"

inline constexpr int kFrameCurveSamples = 32;
inline constexpr int kEmitterLayerSamples = 8;
// Capacity of the emitter outline (Block 2).
inline constexpr int kMaxEmitterPathPoints = 256;

// Block 2: the outline of the emitter layer for a curve emitter.
struct EmitterPath {
  int32_t pointCount;
  int32_t closed;
  int32_t hasPrevious;
  float points[kMaxEmitterPathPoints][3];
  float previousPoints[kMaxEmitterPathPoints][3];
  uint32_t emitterPathHash;
};

// Block 5: placement of the rendered emitter-layer image in voxel space.
struct EmitterImagePlacement {
  int32_t hasImage;
  int32_t imageWidth;
  int32_t imageHeight;
  float imageCentre[3];
  float imageHalfAxisX[3];
  float imageHalfAxisY[3];
  float imageNormal[3];
  float imageHalfThickness;
};

// Block 5: the emitter layer's frame and eight sub-frame samples.
struct CapturedEmitterLayer {
  int32_t hasFrame;
  float origin[3];
  float axisX[3];
  float axisY[3];
  float axisZ[3];
  float scale[3];
  int32_t sampleCount;  // 8 when the motion samples are valid, else 0
  float samplePosition[kEmitterLayerSamples][3];
  float sampleAxisA[kEmitterLayerSamples][3];
  float sampleAxisB[kEmitterLayerSamples][3];
  float sampleScale[kEmitterLayerSamples][3];
};

// Block 8: the collision floor.
struct CapturedFloor {
  int32_t enabled;
  float height;    // voxel y
  float bounce;
  float friction;
};

// Block 10: a control field with its remap graph (same layout as NmbCtrlSpec).
struct FieldRemap {
  int32_t selector;
  float rangeMin;
  float rangeMax;
  int32_t remapOn;
  float samples[kFrameCurveSamples];
};
static_assert(sizeof(FieldRemap) == 144);

// Block 10: the heat-flame record carries the heat strength after its selector.
struct HeatFieldRemap {
  int32_t selector;
  float heatStrength;
  float rangeMin;
  float rangeMax;
  int32_t remapOn;
  float samples[kFrameCurveSamples];
};

// Block 20: the comp camera as the effect layer sees it: CapturedCamera
// (renderer/scene_records.h).

// Blocks 12 to 14: a ramp control read into the renderer's layout, behind a
// flag that is 1 only when the control was read and had at least two stops.
// With the flag 0 the ramp part keeps what it held.
struct RampSlot {
  int32_t valid;
  NMB_RampGpu ramp;
};
static_assert(sizeof(RampSlot) == 648);

inline constexpr int kOccluderCount = 4;

struct FrameRecord {
  // Block 1: emission and emitter shape
  float emitDensity;
  float emitTemperature;
  int32_t emitShape;        // 1 sphere, 2 box, 3 cylinder, 4 layer, 5 path, 6 torus
  float emitterSize;
  float emitterSoftness;
  float emitterThickness;
  int32_t surfaceOnly;
  float emitStart, emitEnd, emitOffset, emitFeather;
  float curveWidth;
  float swirlSpeed, swirlRadius, flowSpeed, flowWidth, hold, curveReach;

  // Block 2
  EmitterPath emitterPath;

  // Block 3: emitter motion, operations and points
  float inheritMotion;      // fraction
  float emitVelocity[3];
  int32_t velocityOperation = 1;   // 1 Set, 2 Pull
  float pullStrength = 10.0f;
  float directionBlend = 0.0f;
  float spin = 0.0f;
  int32_t densityOperation = 1;    // 1 Add, 2 Maximum, 3 Pull
  int32_t temperatureOperation = 3;
  int32_t flameOperation = 2;
  int32_t fuelOperation = 1;
  float fuelFixedA = 0.0f;
  float ignitionSpeed = 0.4f;
  float spreadAmount;       // degrees
  float spreadBias[3];
  float velocityNoiseAmount, velocityNoiseScale, velocityNoiseSpeed;
  int32_t emitAsPoints;
  float pointRate, pointLife;
  float lifeVariation;
  float particleScale, pointDrag, pointGravity;
  float sizeVariation, sourceValueVariation, speedVariation;
  float pointFixedA;
  float pointPush;
  float pointExpansion;
  float overLifeCurves[5][kFrameCurveSamples];
  int32_t guideDisplay;     // 1 None, 2 Over Render, 3 Points Only
  float pointTurbulence;
  float aimTilt, aimHeading, aimVariation;
  float spreadAngle, spreadStartAngle, azimuthAngle, azimuthStartAngle;
  float flashLength, roundness;
  float numberOfTrailings;
  float pointSeed;
  float pointVelocityOld;
  int32_t addVelocityNoise;
  float pointNoiseAmplitude, pointNoiseSize, pointNoiseOffset, pointNoiseRoughness;
  int32_t burstType;        // 1 Stream, 2 Explosion, 3 Blast, 4 Shockwave
  float trailingLength, trailingThickness, trailingDepth;
  int32_t headsOnly;
  float inflateGas;
  int32_t addShapeNoise;
  float shapeAmplitude, shapeSize, shapeOffset, shapeRoughness;
  int32_t collideWith, onContact;
  float pointBounce, pointFriction, burnTime, burnTimeVariation;

  // Block 4: trail settings of the own emitter
  int32_t trailsEnabled;
  int32_t taperAffects;
  int32_t velocityBlur;
  float trailCopies;
  float trailLength;
  float jitterAlong, jitterAcross;
  float jitterTaperMix;
  float jitterEvolution, trailSeed;
  float taperCurve[kFrameCurveSamples];

  // Block 5: layer colour and emitter layer
  int32_t colourFromLayer;
  EmitterImagePlacement imagePlacement;
  CapturedEmitterLayer emitterLayer;

  // Block 6: emitter noise, time and domain
  int32_t noisePattern;     // 0 Clouds .. 5 Giraffe
  float noiseDensityAmount, noiseTemperatureAmount, noiseFlameAmount;
  float emitterNoiseScale, emitterNoiseSpeed;
  int32_t emitterNoiseDetail;
  float emitterNoiseContrast;
  float timeScale, sceneSize;
  int32_t voxelScale;       // 1..5, 0 when unreadable
  int32_t solverMode;
  int32_t pressureSolver;
  int32_t layerWidth, layerHeight;

  // Block 7: physics
  float tempBuoyancy;
  float coolingRate;        // fraction
  float densityBuoyancy;
  float vorticity;
  float vorticityScale;
  float dissipation;        // fraction
  float dissipationHoldTemp;
  float airResistance;
  float sharpness;
  float physicsFixedA;
  float motionSharpness;
  float thermalDiffusion, densityDiffusion, viscosity;

  // Block 8: floor and colliders
  CapturedFloor floor;
  int32_t colliderCount;
  NMB_Collider colliders[3];

  // Block 9: forces
  int32_t globalSeed;
  float wind[3];
  float windTurbStrength, windTurbScale, windTurbSpeed;
  float turbStrength, turbScale, turbSpeed;
  int32_t turbDetail;
  float turbRoughness, heatTurbRoughness, windTurbRoughness;
  float billow;
  int32_t turbField;
  float turbRangeMin, turbRangeMax;
  int32_t disturbanceField;
  float disturbanceRangeMin, disturbanceRangeMax;
  float heatTurbStrength, heatTurbScale, heatTurbSpeed, heatTurbReach;
  float coreDetail, edgeDetail, heatDetail;
  float turbulenceStretch;
  float disturbance;
  float disturbanceSize = 0.665f;
  float drag, shredding;
  int32_t actsOn = 0;
  int32_t heatFromFlame = 0;

  // Block 10: control fields and remap graphs
  FieldRemap dissipationRemap{-1, 0.0f, 1.0f, 0, {}};
  FieldRemap turbulenceRemap{-1, 0.0f, 1.0f, 0, {}};
  FieldRemap heatTurbulenceRemap{-1, 0.0f, 1.0f, 0, {}};
  FieldRemap disturbanceRemap{-1, 0.0f, 1.0f, 0, {}};
  FieldRemap shreddingRemap{-1, 0.0f, 1.0f, 0, {}};
  FieldRemap sootFlameRemap{2, 0.2f, 0.5f, 0, {}};
  HeatFieldRemap heatFlameRemap{1, 1.0f, 0.0f, 1.0f, 0, {}};

  // Block 11: combustion
  float swirlStrengthOld;
  float swirlRadiusOld;
  float lift;
  float emitFuel;
  float emitFlame;
  float combustionFixedA;
  float ignitionTemp;
  float burnRate;
  float flameHeat;
  float sootRelease;
  float expansion;
  float heatUpTime;
  float expansionDuration;
  float flameSpread;
  int32_t igniteAtEmission;
  float sootBurnOffTemp, sootBurnOffRate;
  float sootTiming;
  float crackle;
  float crackleScale, crackleSpeed;
  float flameLifespan;
  float combustionFixedB;
  float combustionFixedC;

  // Block 12: output, masks and smoke density control
  int32_t fireSource;        // 0 flame, 1 temperature
  int32_t outputPass;        // 0 combined .. 7 normals
  float depthNear, depthFar;
  int32_t scatterMaskOn;
  int32_t scatterMaskField;  // 0 density, 1 flame, 2 temperature
  float scatterMaskCentre, scatterMaskWidth, scatterMaskFalloff;
  int32_t fireMaskOn;
  int32_t fireMaskField;
  float fireMaskCentre, fireMaskWidth, fireMaskFalloff;
  RampSlot fireMaskRamp;
  int32_t densityControlOn;
  int32_t densityControlField;
  float densityControlRangeMin, densityControlRangeMax, densityControlScaleMin, densityControlScaleMax;
  RampSlot densityRamp;

  // Block 13: scatter
  int32_t renderScatter;
  int32_t scatterSource;     // 0 follow emission, 1 temperature, 2 flame
  int32_t useFiresRange;
  float scatterSourceRangeMin, scatterSourceRangeMax;
  float hotCoreScale;
  float tintWithSmoke;       // fraction
  float scatterGamma;
  float scatterGain;         // always 1
  int32_t scatterFixedA;     // always 1
  RampSlot scatterColourRamp;  // colours decoded
  float scatterPhysicality;
  float scatterBlackbodyTint[3];
  float scatterKelvinMin, scatterKelvinMax;
  float scatterIntensity;
  float scatterRadius;
  float fireScatterCrunch;   // always 0
  float blurSteps, stepFalloff;
  RampSlot scatterMaskRamp;

  // Block 14: smoke and fire look
  float smokeFireInteraction;  // always 0
  float smokeDensity;
  float densityGamma;        // always 1
  int32_t smokeFixedA;       // always 0
  float smokeFixedB;         // always 0
  int32_t smokeFixedC;       // always 0
  float smokeColour[3];
  float emissionRangeMin, emissionRangeMax;
  float referenceTemperatureMax, referenceTemperatureMin;
  float referenceFlameMax, referenceFlameMin;
  float firePhysicality;
  float blackbodyTint[3];
  float fireKelvinMin, fireKelvinMax;
  float fireIntensity;
  float fireContrast;
  float fireExposure;        // always 0
  int32_t fireTonemap;       // always 2
  int32_t highlights;        // always 3
  ColourSettings colourSettings;
  float fireFalloff;
  float densityWeight;       // always 0
  float densityReference;
  float reaction;            // always 0
  int32_t renderSmoke, renderFire;
  float fireSolidity;        // always 0
  float exposure;            // always 1.2
  float softClip;            // always 1
  int32_t smokeColourSource; // 1 constant, 2 density, 3 temperature
  float opacityRangeMin, opacityRangeMax;
  float referenceDensityMax, referenceDensityMin;
  float shadowDensity;
  float absorption;
  float absorptionColour[3];
  RampSlot fireColourRamp;   // colours decoded
  RampSlot smokeColourRamp;  // colours decoded
  RampSlot sourceRangeRamp;
  RampSlot intensityRamp;
  RampSlot shadowTintRamp;   // colours decoded

  // Block 15: breakup detail, lighting and sampling
  int32_t breakupPattern;
  float reveal, fireBreakup, smokeBreakup;  // always 0
  float breakupScale;
  int32_t breakupDetail;
  float morphPhase;
  float ownLightDirection[3];  // unit vector from the scene towards the light
  float ownLightColour[3];     // intensity included
  float ambientColour[3];      // intensity included
  float scatterAnisotropy;
  float backScatter;
  float scatterFill;
  float scatterSpread;
  float lightPenetration, internalGlow;
  int32_t scatterSamples;    // 0..16
  int32_t pixelSamples;      // always 1
  int32_t adaptiveSamples;   // always 0
  float renderSharpness;     // 0..1
  float shadowStepSize;      // always 0
  int32_t useCompLights;

  // Block 16: comp lights and the effect's own two lights
  NMB_LightsGpu lights;

  // Block 17: compositing
  int32_t occludeFromLayer;
  float occlusionOpacity;    // fraction
  int32_t castShadows;
  float shadowOpacity, shadowSoftness;  // fractions
  int32_t shadowTheSmoke;

  // Block 18: occluders ("Occlusion Layer", then 2, 3 and 4)
  OccluderGeometry occluder;
  uint32_t occluderMatteHash;
  OccluderGeometry otherOccluders[kOccluderCount - 1];
  uint32_t otherOccluderMatteHashes[kOccluderCount - 1];
  float occluderExtrusion[kOccluderCount][3];  // voxels along the layer's z axis; 0 when flat
  float occluderShape[kOccluderCount][2];      // shape code, shape ratio

  // Block 19: render options
  int32_t transparentBackground;  // always 1
  int32_t renderQuality;     // 0 fast, 1 standard, 2 final
  int32_t pathTrace;
  float smoothSmoke, smoothTemperature, smoothFire;
  float aoIntensity, aoRadius;
  int32_t aoDirections;      // 6, 14 or 26
  float resetNonce;

  // Block 20: camera and identity
  CapturedCamera camera;
  int32_t noSimulation;
  uint32_t simId;
  int32_t cameraCull;
  CameraCullData cameraCullData;
  int32_t preRoll;
};

// The record lives in a host handle and is copied with a plain byte copy.
static_assert(std::is_trivially_copyable_v<FrameRecord>);
static_assert(std::is_standard_layout_v<FrameRecord>);
static_assert(alignof(FrameRecord) == 8);

// Sets the member defaults of a fresh record and writes nothing else:
// velocityOperation 1, pullStrength 10, directionBlend 0, spin 0, the
// operations 1, 3, 2 and fuel 1, fuelFixedA 0, ignitionSpeed 0.4,
// disturbanceSize 0.665, actsOn 0, heatFromFlame 0, and the selectors,
// ranges, remap flags and samples of the seven control-field records.
void resetFrameRecordDefaults(FrameRecord& r);
