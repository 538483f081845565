// SimParams: the per-frame parameter record of one simulation step, with the
// small records it embeds (control fields, curve emitters) and the surfaces
// record the transport kernels take by value.
//
// The record is flat and several of its groups are copied into kernel
// arguments and device globals, so the order and width of every field is
// fixed; the static_asserts below pin the sizes and the offsets of the groups.
// Lengths are voxels, speeds voxels per second, times seconds, angles radians.
// A negative value in the derived block means "compute it" (resolveDerivedParams).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/collider.h"
#include "core/stacked_emitter.h"

inline constexpr int kPointSlots = 8;         // 0: main emitter, k + 1: stacked emitter k
inline constexpr int kCurveSamples = 32;      // samples of a remap graph or ramp
inline constexpr int kOverLifeCurves = 5;     // smoke, heat, flame, size, turbulence
inline constexpr int kTrailSettingWords = 41;
inline constexpr int kMaxCullPlanes = 16;
inline constexpr int kMaxColliders = 3;

// Control field: a field of the simulation that scales an operator.
struct NmbCtrlSpec {
  int32_t source;                // -1 none, 0 density, 1 temperature, 2 flame, other speed
  float rangeMin;
  float rangeMax;
  int32_t useGraph;
  float graph[kCurveSamples];
};
static_assert(sizeof(NmbCtrlSpec) == 144, "NmbCtrlSpec is passed to kernels by value");
static_assert(offsetof(NmbCtrlSpec, rangeMin) == 4);
static_assert(offsetof(NmbCtrlSpec, rangeMax) == 8);
static_assert(offsetof(NmbCtrlSpec, useGraph) == 12);
static_assert(offsetof(NmbCtrlSpec, graph) == 16);

// Curve emitter record (entry 0 the main emitter, 1..7 the stacked ones).
struct StackedEmitterPack {
  const float* nodes;            // node positions, 3 floats each
  const float* prevNodes;        // previous frame's nodes, or null
  int32_t nodeCount;             // used only with 2 or more nodes
  int32_t closed;
  float shellCentre;
  float shellHalf;
  float windowStart;
  float windowEnd;
  float windowOffset;
  float windowFeather;
  float swirlSpeed;
  float swirlRadius;
  float flowSpeed;
  float flowWidth;
  float hold;
  float reach;
};
static_assert(sizeof(StackedEmitterPack) == 72);
static_assert(offsetof(StackedEmitterPack, nodeCount) == 16);
static_assert(offsetof(StackedEmitterPack, reach) == 68);

// Solid surfaces of one substep for the snap shift, continuity and transport
// kernels (by value, 8-byte aligned).
struct NmbAdvectSurfaces {
  int32_t floorOn;
  float floorY;
  int32_t colliderCount;         // 0..3
  NMB_Collider collider[kMaxColliders];
};
// The four fields in this order with 8-byte alignment make 424 bytes: the
// colliders start at byte 16 and the record has no tail padding.
static_assert(sizeof(NmbAdvectSurfaces) == 424);
static_assert(alignof(NmbAdvectSurfaces) == 8);
static_assert(offsetof(NmbAdvectSurfaces, collider) == 16);

struct NmbCullPlane {
  float normal[3];
  float distance;
};
static_assert(sizeof(NmbCullPlane) == 16);

struct SimParams {
  // 1. Time and pressure solver
  float dt;
  int32_t substeps;
  int32_t jacobiIters;
  int32_t solverMode;
  int32_t fusedHalo;
  int32_t solver;
  int32_t mgCycles;
  int32_t bench;

  // 2. Decay, buoyancy, grid
  float densityDissipation;
  int32_t dissipModel;
  float dissipFloor;
  float velocityDissipation;
  float dragCoeff;
  float lift;
  float densBuoy;
  float coolingRate;
  float vorticity;
  int32_t smoothPasses;
  float densLo;
  float densHi;
  float macStrength;
  float freqSplit;
  int32_t useStaggered;
  float velMac;
  float reflectBeta;

  // 3. Wind and turbulence
  float wind[3];
  int32_t forceSeed;
  float turbStr;
  float turbScale;
  float turbSpeed;
  float windTurbStr;
  float windTurbScale;
  float windTurbSpeed;
  int32_t turbOctaves;
  float turbRoughness;
  float heatTurbRoughness;
  float windTurbRoughness;
  float turbTime;
  int32_t kolm;
  int32_t turb4D;
  float confine;
  float detailCore;
  float detailEdge;
  float detailHeat;
  float heatTurbStr;
  float heatTurbScale;
  float heatTurbSpeed;
  float heatTurbReach;
  float heatTurbGateRef;
  float anisoInvY;
  int32_t turbControlField;
  float turbRangeMin;
  float turbRangeMax;
  int32_t disturbControlField;
  float disturbRangeMin;
  float disturbRangeMax;
  float disturbStr;
  float disturbInvScale;
  float shredStr;
  float shredInvScale;
  float swirlStr;
  float swirlRadius;
  float swirlLift;
  float swirlCentre[2];
  float shredVelScale;

  // 4. Combustion, diffusion, soot
  float ignitionTemp;
  float burnRate;
  float combustReserveA;
  float combustReserveB;
  float fireHeat;
  float heatUpTime;
  float dissipationHoldTemp;
  float flameSpread;
  float diffuseTemp;
  float diffuseDensity;
  float smokeRelease;
  float expansion;
  float expansionDuration;
  float flameLifespan;
  float hotLimit;
  float oxidation;
  float burnout;
  float crackle;
  float crackleScale;
  float crackleSpeed;
  float combustReserveC[2];
  int32_t igniteAtEmission;

  // 5. Main emitter
  float emitFuel;
  int32_t emitShape;
  float emitPos[3];
  float emitHalf[3];
  float emitBaseHalf;
  float emitAxisX[3];
  float emitAxisY[3];
  float emitAxisZ[3];
  float emitMotion[3];
  float emitPrevAxisX[3];
  float emitPrevAxisY[3];
  float emitPrevAxisZ[3];
  float emitScaleRatio[3];
  float emitMotionScale;
  float emitWake[3];
  int32_t emitInterp;
  float emitPrev[3];
  float emitSoftness;
  int32_t emitSurfaceOnly;
  float emitShellThick;
  float emitInheritMotion;
  float emitRadius;
  float emitDensity;
  float emitTemperature;
  float emitVel[3];
  float emitSpreadAngle;
  float emitSpreadBias[3];
  int32_t emitVelMode;
  float emitVelNoise;
  float emitNoiseInvScale;
  float emitNoisePhase;
  float emitNoisePhaseStep;
  float breakupScale;
  float breakupSpeed;
  int32_t breakupType;
  float breakupContrast;
  int32_t breakupOctaves;
  float breakupAmtDens;
  float breakupAmtTemp;
  float breakupAmtFuel;
  float emitterReserve;
  const float* layerTex;
  int32_t layerColour;
  const float* layerAux[3];
  int32_t layerDims[2];
  float layerPos[3];
  float layerRight[3];
  float layerUp[3];
  float layerNormal[3];
  float layerHalfThick;
  float layerMotion[3];
  int32_t layerInterp;
  float layerPrevPlane[4][3];
  int32_t maxSubsteps;
  int32_t pathCount;
  float pathPos[kEmitterPathSamples][3];
  float pathAxisX[kEmitterPathSamples][3];
  float pathAxisY[kEmitterPathSamples][3];
  float pathHalf[kEmitterPathSamples][3];

  // 6. Stacked emitters
  int32_t stackedCount;
  StackedEmitter stacked[kMaxStackedEmitters];

  // 7. Momentum, collisions, points
  int32_t neumannBC;
  int32_t dilateSeed;
  int32_t velClamp;
  float coast;
  int32_t autoSubstep;
  float maxInputSpeed;
  int32_t floorOn;
  float floorY;
  float restitution;
  int32_t colliders;
  NMB_Collider colliderRecords[kMaxColliders];
  int32_t sealOff;
  int32_t collisionReserveA;
  float floorFriction;
  int32_t collisionReserveB;
  int32_t newPointCount;
  const struct NmbSimPoint* newPoints;
  float pointTimeBase;
  int32_t pointsOnly;

  // 8. Derived block (negative: computed by resolveDerivedParams)
  int32_t pyroModel;
  float emitFlame;
  float burnLifespan;
  int32_t sootOperation;
  float sootRelease;
  float sootFlameRangeMin;
  float sootFlameRangeMax;
  int32_t sootShape;
  float sootTiming;
  int32_t heatMode;
  float flameHeat;
  float heatStrength;
  float heatFlameRangeMin;
  float heatFlameRangeMax;
  float burnExpansion;
  float expansionRangeMin;
  float expansionRangeMax;
  int32_t emitPyroFlag;
  int32_t disturbActsOn;

  // 9. Control fields and remap graphs
  NmbCtrlSpec dissipationControl;
  NmbCtrlSpec turbControl;
  NmbCtrlSpec heatTurbControl;
  NmbCtrlSpec disturbControl;
  NmbCtrlSpec shredControl;
  int32_t sootCurveMode;
  float sootFlameCurve[kCurveSamples];
  int32_t heatCurveMode;
  float heatFlameCurve[kCurveSamples];

  // 10. Emitter operations
  float emitExpansion;
  int32_t emitVelPull;
  float emitPull;
  float emitSpin;
  int32_t stackedSlotWord[kMaxStackedEmitters];
  int32_t stackedVelPull[kMaxStackedEmitters];
  float stackedPull[kMaxStackedEmitters];
  float stackedSpin[kMaxStackedEmitters];
  float disturbSize;
  float invSceneSize;
  float viscosity;
  int32_t emitDensOp;
  int32_t emitTempOp;
  int32_t emitFlameOp;
  int32_t stackedDensOp[kMaxStackedEmitters];
  int32_t stackedTempOp[kMaxStackedEmitters];
  int32_t stackedFlameOp[kMaxStackedEmitters];
  float emitDirBlend;
  float stackedDirBlend[kMaxStackedEmitters];

  // 11. Multigrid shape, live decay, point tables
  int32_t mgLevels;
  int32_t mgBottom;
  float dissipationRate;
  float coolingRateFraction;
  int32_t ctrlAutoFit;
  int32_t kickIgnoresBreakup;
  int32_t pointSlotUsed[kPointSlots];
  float pointOverLife[kPointSlots][kOverLifeCurves][kCurveSamples];
  int32_t guidePointsOnly;
  int32_t trailSlotUsed[kPointSlots];
  float trailSettings[kPointSlots][kTrailSettingWords];

  // 12. Lift floor and point emission slots
  int32_t liftFloor;
  float liftFloorValue;
  float liftReserve;
  float dissipationControlMix;
  float pointSpawnHeader[4];
  int32_t burstOn[kPointSlots];
  float burstCentre[kPointSlots][3];
  float burstRadius[kPointSlots];
  float burstReserve;
  float farFieldAlpha;
  float farFieldReserve;
  float inflateGas[kPointSlots];

  // 13. Curves, camera cull, tail
  StackedEmitterPack curves[kPointSlots];
  int32_t cullPlaneCount;
  float cullMargin;
  NmbCullPlane cullPlanes[kMaxCullPlanes];
  int32_t stackedSurfaceOnly[kMaxStackedEmitters];
  float stackedShellThick[kMaxStackedEmitters];
  int32_t clampEmitFlame;
  float stackedSlotTail[kMaxStackedEmitters];
  float spreadSpeed;
  float spreadNoiseAmount;
  float spreadNoiseSize;
  float burnNoiseMix;
  float expansionPeak;
  int32_t emitOpFlag;
  int32_t emitOpSwitch;
  float emitOpValue;
  int32_t stackedSlotA[kMaxStackedEmitters];
  int32_t stackedOpSwitch[kMaxStackedEmitters];
  float stackedSlotB[kMaxStackedEmitters];
  float tailReserveA;
  float densForce;
  float tailReserveB[3];
};

// Record size and the start of every group.
static_assert(sizeof(SimParams) == 16272, "SimParams is 16,272 bytes");
static_assert(alignof(SimParams) == 8);
static_assert(offsetof(SimParams, densityDissipation) == 32);
static_assert(offsetof(SimParams, wind) == 100);
static_assert(offsetof(SimParams, ignitionTemp) == 272);
static_assert(offsetof(SimParams, emitFuel) == 364);
static_assert(offsetof(SimParams, layerTex) == 640);
static_assert(offsetof(SimParams, layerAux) == 656);
static_assert(offsetof(SimParams, stackedCount) == 1196);
static_assert(offsetof(SimParams, stacked) == 1200);
static_assert(offsetof(SimParams, neumannBC) == 6632);
static_assert(offsetof(SimParams, colliderRecords) == 6672);
static_assert(offsetof(SimParams, newPoints) == 7104);
static_assert(offsetof(SimParams, pyroModel) == 7120);
static_assert(offsetof(SimParams, dissipationControl) == 7196);
static_assert(offsetof(SimParams, emitExpansion) == 8180);
static_assert(offsetof(SimParams, mgLevels) == 8448);
static_assert(offsetof(SimParams, pointOverLife) == 8504);
static_assert(offsetof(SimParams, liftFloor) == 14972);
static_assert(offsetof(SimParams, curves) == 15208);
static_assert(offsetof(SimParams, cullPlanes) == 15792);
static_assert(offsetof(SimParams, densForce) == 16256);

// Clears the record and stores every built-in default: the driver starts each
// frame from this state.
void clearSimParams(SimParams& p);
