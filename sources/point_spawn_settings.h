// The per-frame record of one point-emitting emitter that the CPU spawners
// read (filled by the frame assembly and the point packing), the sample a
// per-point sampler returns, and the small vector type of the spawners.
#pragma once

#include <cstdint>

#include "core/sim_params.h"
#include "sources/emitter_packing.h"

struct SpawnVec3 {
  float x, y, z;
};

inline constexpr int32_t kSpawnMotionSamples = 8;

// Emission of one emitter in one frame. Curve emitters point `path` at
// their captured curve record (current and previous nodes, shell, window).
struct PointSpawnSettings {
  int32_t frameIndex = 0;       // negative during pre-roll
  float frameStart = 0.0f;      // simulation time at the frame's start
  float frameDuration = 0.0f;   // 0 or less spawns nothing
  int32_t shape = 1;            // 1 sphere, 2 box, 3 cylinder, 5 curve, 6 torus
  int32_t surfaceOnly = 0;
  float shellThickness = 0.0f;
  SpawnEmitterFrame prevFrame{};
  SpawnEmitterFrame curFrame{};
  float velocity[3] = {};       // emitter axes (shape, curve) or world axes (layer)
  // The emitter's grid-emission velocity spread and noise, carried with its
  // velocity. The samplers do not read them: points take their spread from
  // the burst shape (spreadAngle, azimuth, aimVariation) and their velocity
  // noise from pointNoise* below.
  float emitSpreadAngle = 0.0f;  // radians
  float emitSpreadBias[3] = {1.0f, 1.0f, 1.0f};
  float emitVelNoise = 0.0f;
  float emitNoiseInvScale = 0.0f;
  float emitNoiseSpeed = 0.0f;
  float inheritMotion = 0.0f;
  float pointRate = 0.0f;       // points per second
  float pointLife = 1.0f;
  float lifeVariation = 0.0f;
  float pointSize = 1.0f;
  float pointDrag = 0.0f;
  float pointGravity = 0.0f;
  uint32_t seedSalt = 0;
  float sourceDensity = 0.0f;
  float sourceTemperature = 0.0f;
  float sourceFuel = 0.0f;
  int32_t breakupKind = 0;
  int32_t breakupOctaves = 1;
  float breakupInvScale = 0.0f;  // 0: no breakup
  float breakupSpeed = 0.0f;
  float breakupContrast = 0.0f;
  float breakupAmount[3] = {};
  float breakupOffset[3] = {};
  float valueVariation[3] = {};
  float sizeVariation = 0.0f;
  float speedVariation = 0.0f;
  float pointPush = 0.0f;
  float followFluid = 0.0f;
  float radiusScale = 1.0f;
  float pointExpansion = 0.0f;
  float fadeWithAge = 0.0f;
  int32_t overLifeSlot = 0;
  int32_t emitterSlot = 1;      // 1 main emitter, 2..8 stacked
  float pointWind[3] = {};
  float turbulenceStrength = 0.0f;
  float turbulenceInvScale = 0.0f;
  float turbulenceSpeed = 0.0f;
  float turbulencePhase = 0.0f;
  int32_t emitMode = 2;         // 2 stream, 3 burst
  // Burst shape.
  float spreadAngle = 0.0f;     // radians
  float aimVariation = 0.0f;
  int32_t burstVariant = 0;     // 0 explosion, 1 blast, 2 shockwave
  float spreadStart = 0.0f;
  float azimuthStart = 0.0f;
  float azimuthSpan = 6.2831853f;
  float roundness = 1.0f;
  float flashLength = 0.0f;
  int32_t trailingCount = 1;
  float trailingLength = 0.0f;
  float trailingThickness = 0.0f;
  float shellDepth = 0.0f;
  int32_t headsOnly = 0;
  float shapeNoiseAmplitude = 0.0f;
  float shapeNoiseInvSize = 0.0f;
  float shapeNoiseOffset = 0.0f;
  float shapeNoiseRoughness = 0.0f;
  float burstAxis[3] = {0.0f, 1.0f, 0.0f};
  float burstCentre[3] = {};
  float burstScale = 1.0f;
  float aimFallbackY = 1.0f;
  float pointNoiseAmplitude = 0.0f;  // velocity noise of the points
  float pointNoiseInvSize = 0.0f;
  float pointNoiseOffset = 0.0f;
  float pointNoiseRoughness = 0.0f;
  const StackedEmitterPack* path = nullptr;
  int32_t collideWith = 0;
  float onContact = 0.0f;
  float pointBounce = 0.0f;
  float pointFriction = 0.0f;
  float burnTime = 0.0f;
  float burnTimeVariation = 0.0f;
  int32_t motionSampleCount = 0;
  float motionPosition[kSpawnMotionSamples][3] = {};
  float motionAxisX[kSpawnMotionSamples][3] = {};
  float motionAxisY[kSpawnMotionSamples][3] = {};
  float motionHalfSize[kSpawnMotionSamples][3] = {};
};

// One sampled point before it becomes an NmbSimPoint.
struct PointSpawnSample {
  float position[3];
  float velocity[3];
  float birth;
  float life;
  float size;
  float drag;
  float gravity;
  float wind[3];
  float reserved[3];
  float breakup[3];  // density, temperature, fuel; all 0 drops the point
  float value[3];
  float colour[3];   // -1 each without colour
  uint32_t pointSeed;
};
static_assert(sizeof(PointSpawnSample) == 108);
