// Layer emission: `layerEmitTileKernel` stamps a layer emitter's mask image,
// placed as a rectangle of the grid with a thickness and swept over the pose
// samples of one substep, into density, temperature, fuel, flame, crackle,
// colour and velocity; `buildLayerCovMipKernel` reduces the mask to the 64 x 64
// coverage image that tile marking reads.
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "nmb_cuda.h"

#include <cstdint>

inline constexpr int32_t kLayerPoseSamples = 16;     // pose samples a launch takes
inline constexpr int32_t kLayerPoseFloats = 12;      // origin, right, up, normal
inline constexpr int32_t kLayerCoverageCells = 64;   // coverage image edge

// The arguments of one launch in their fixed order, passed by value. Amounts
// and velocities are per substep (rate x dt); a null channel or buffer is skipped.
struct LayerEmitArgs {
  const int32_t* activeList;
  const uint64_t* slotKeys;
  __half* density;
  __half* temperature;
  __half* fuel;
  __half* velocityX;
  __half* velocityY;
  __half* velocityZ;
  const float* mask;          // w x h, row-major
  int32_t width;
  int32_t height;
  const float* poses;         // 12 floats per sample
  int32_t poseCount;          // at most 16 are read
  float sampleWeight;
  int32_t firstTile[3];       // the layer's tile range
  int32_t lastTile[3];
  float refOrigin[3];         // pose at the middle of the substep
  float refRight[3];
  float refUp[3];
  float refNormal[3];
  float halfThickness;
  float softness;
  float densityRate;
  float temperatureRate;
  float fuelRate;
  float velocity[3];          // emitted velocity x dt, world axes
  float motion[3];            // linear inherited motion x dt
  float prevRight[3];
  float prevUp[3];
  float prevNormal[3];
  float rotationFactor;       // 0 = no rotational inherited motion
  float breakupFrequency;
  float breakupPhase;
  int32_t breakupKind;
  float breakupContrast;
  float breakupAmount[3];     // density, temperature, fuel
  int32_t breakupOctaves;
  __half* colour[3];          // colour channels, or null
  const float* planes[3];     // the layer's colour planes
  int32_t colourEmission;
  float velNoiseAmount;       // percent
  float velNoiseFrequency;
  float velNoisePhase;
  int32_t inheritJitterSeed;
  float noiseOffset[3];
  int32_t velocityMode;       // 1 blend, otherwise add
  float velocityRestore;      // 1 / dt
  float spreadAngle;
  float spreadWeight[2];      // along right and up
  const float* sdf;           // signed distance of the mask, or null
  int32_t sdfWidth;
  int32_t sdfHeight;
  __half* flame;
  float igniteTemperature;    // -1 = always
  int32_t igniteAtEmission;
  float flameAmount;          // flame amount, or ignition floor factor
  int32_t temperatureOp;      // 0 add, 1 pull, 2 raise
  float temperatureTarget;
  float pullKeep;
  __half* crackle;
  float crackleThreshold;
  float* divergenceTarget;
  float* expansion;
  float expansionAmount;
  float speedBlend;           // -1 = the coverage
  float spin;                 // radians per second about the normal
  int32_t densityOp;          // 0 add, 1 raise, 2 pull
  float densityTarget;
  int32_t flameOp;            // 0 add, 1 raise, 2 approach
  float flameAddFactor;
  float directionBlend;       // -1 = plain blend
  float* expansion2;          // not read
  int32_t velocityIgnoresBreakup;
};

// One 32 x 32 block per active tile; thread (tx, ty) walks its column in z.
__global__ void layerEmitTileKernel(LayerEmitArgs a);
// The in-plane divergence of the spread velocity into the divergence target
// (blend mode with a spread and a signed distance), same blocks. Its own pass,
// so neither pass holds the other's registers: the target depends on the
// coverage, the breakup and the image position only, never on the channels
// the emission pass writes.
__global__ void layerSpreadDivergenceKernel(LayerEmitArgs a);

// Launches the emission and, when asked for, the divergence pass over
// `activeCount` tiles on the holder's stream; nothing for activeCount <= 0.
void launchLayerEmitTile(const LayerEmitArgs& args, int32_t activeCount, void* holder);

// Launches buildLayerCovMipKernel (8 x 8 blocks of 8 x 8) on the holder's stream.
void launchLayerCoverage(const float* mask, int32_t w, int32_t h, float* coverage, void* holder);
