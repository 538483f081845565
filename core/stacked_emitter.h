// StackedEmitter: another instance of the simulation effect stacked on the
// same layer, turned into one extra emitter of the simulation (at most 7).
//
// Scene capture clears the record and fills the captured words; the per-frame
// driver copies it whole into SimParams::stacked and rewrites the words it owns
// (velocity scaling, noise scales and phases, motion, interpolation and the
// previous pose). The record is read by the emission kernels, so its layout is
// fixed.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int kMaxStackedEmitters = 7;
inline constexpr int kEmitterPathSamples = 8;

struct StackedEmitter {
  int32_t layer;                  // 1: emits from its rendered layer image
  int32_t points;                 // emits points (set by the frame assembly)
  const float* layerPixels;       // rendered layer alpha, host memory, or null
  const float* layerPlanes[3];    // optional red, green, blue planes, or null
  int32_t layerDims[2];           // image width, height in pixels
  float imageHalfThickness;       // layer image slab half thickness, voxels
  float imageHalfAxisX[3];
  float imageHalfAxisY[3];
  float imageNormal[3];
  int32_t shape;                  // 1 sphere, 2 box, 3 cylinder, 4 layer, 5 curve, 6 torus
  float pos[3];                   // centre, voxels
  float half[3];                  // half sizes along the axes, voxels
  float maxHalfExtentA;
  float softness;
  float maxHalfExtentB;
  float axisX[3];
  float axisY[3];
  float axisZ[3];
  float density;
  float temperature;
  float fuel;
  float vel[3];                   // scaled by forceScale by the driver
  float spread;                   // captured in degrees, radians after the driver
  float spreadBias[3];
  float velNoiseAmount;
  float velNoiseScale;
  float velNoiseSpeed;
  float velNoiseInvScale;         // driver
  float velNoisePhase;            // driver
  int32_t breakupType;
  int32_t breakupOctaves;
  float breakupAmounts[3];        // density, temperature, fuel
  float breakupContrast;
  float breakupSize;
  float breakupSpeed;
  float breakupScale;             // driver
  float breakupPhase;             // driver
  float inheritMotion;
  float motion[3];                // driver
  int32_t stackIdx;               // effect index of the instance on its layer
  int32_t interp;                 // driver: the previous pose is known
  float prevPos[3];               // driver: previous pose
  float prevAxisX[3];
  float prevAxisY[3];
  float prevAxisZ[3];
  float prevHalf[3];
  // Placement words of the emitter box that the capture and the emitters own
  // (box half-axis vectors at the previous placement, depth factor); carried
  // unchanged by the driver.
  float placement[10];
  int32_t pathCount;              // 0 or 2..8 sub-frame samples
  float samplePosition[kEmitterPathSamples][3];
  float sampleAxisA[kEmitterPathSamples][3];
  float sampleAxisB[kEmitterPathSamples][3];
  float sampleScale[kEmitterPathSamples][3];
};

static_assert(sizeof(StackedEmitter) == 776, "StackedEmitter layout is read by the emission kernels");
static_assert(alignof(StackedEmitter) == 8);
static_assert(offsetof(StackedEmitter, layerPixels) == 8);
static_assert(offsetof(StackedEmitter, layerPlanes) == 16);
static_assert(offsetof(StackedEmitter, layerDims) == 40);
static_assert(offsetof(StackedEmitter, shape) == 88);
static_assert(offsetof(StackedEmitter, pos) == 92);
static_assert(offsetof(StackedEmitter, softness) == 120);
static_assert(offsetof(StackedEmitter, density) == 164);
static_assert(offsetof(StackedEmitter, velNoiseScale) == 208);
static_assert(offsetof(StackedEmitter, breakupType) == 224);
static_assert(offsetof(StackedEmitter, inheritMotion) == 264);
static_assert(offsetof(StackedEmitter, stackIdx) == 280);
static_assert(offsetof(StackedEmitter, prevPos) == 288);
static_assert(offsetof(StackedEmitter, placement) == 348);
static_assert(offsetof(StackedEmitter, pathCount) == 388);
static_assert(offsetof(StackedEmitter, samplePosition) == 392);
static_assert(offsetof(StackedEmitter, sampleScale) == 680);
