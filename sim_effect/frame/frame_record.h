// FrameRecord: every setting of one simulation frame, filled by smart
// pre-render from the controls and the scene capture and copied byte for byte.
//
// This declaration holds the blocks that the simulation core reads when it
// steps a frame (Blocks 1 to 11 and Block 20), in the record's block order.
// The look, scatter, lighting, compositing, occluder and render-option blocks
// (Blocks 12 to 19) are read only by the effect frame and the renderer; they
// are inserted between `combustion` and `camera` by the effect frame.
#pragma once

#include <cstdint>
#include <type_traits>

#include "sim_effect/capture/collider.h"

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

// Block 20: the comp camera as the effect layer sees it.
struct CapturedCamera {
  int32_t valid;
  float position[3];       // voxels
  float rotation[3][3];    // rows 0..2 of the camera matrix, comp orientation
  float imagePlaneDistance;
  float compWidth;
  float compHeight;
};
static_assert(sizeof(CapturedCamera) == 64);

inline constexpr int kCameraCullPlanes = 16;

// Block 20: the "Camera Cull Data" control value, stored in projects.
struct CameraCullData {
  int32_t magic;           // "CCUL"
  int32_t version;         // 1
  int32_t planeCount;      // 0..16
  int32_t sampleCount;
  float compWidth;
  float compHeight;
  struct Plane {
    float nx, ny, nz, d;
  } planes[kCameraCullPlanes];
};
static_assert(sizeof(CameraCullData) == 280, "CameraCullData is stored in projects as 280 bytes");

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

  // Blocks 12 to 19 belong here (see the top of this file).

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
