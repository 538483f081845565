// Shape emission: `emitTileKernel` stamps one emission sample of a grid
// emitter (ellipsoid, box, cylinder, torus or curve) into the active tiles:
// density, temperature, fuel, flame (with ignition and crackle) and velocity,
// with a soft edge or a surface shell, motion smear, position jitter, breakup
// masks, the Add / Maximum / Pull combinations and inherited emitter motion;
// it also adds the emitted gas expansion to the substep's expansion source.
// `expansionNoiseKernel` modulates that expansion source with noise before
// the divergence. The device globals the kernels read are declared here with
// their uploads, ordered on the simulation's stream.
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "nmb_cuda.h"

#include <cstddef>
#include <cstdint>

// ---- device globals ------------------------------------------------------------------
// Fuel emission mode: breakup amount (negative = the sample's fuel breakup
// amount), fuel target, combination code (0 add, 1 raise, 2 approach).
struct NmbFuelEmit {
  float breakupAmount;
  float target;
  int32_t mode;
};
static_assert(sizeof(NmbFuelEmit) == 12);

// The curve of a shape-5 emitter (80 bytes): its device point list (x, y, z,
// arc-length fraction u per point) and bounding spheres (centre, radius per 16
// segments), tube radius and wall, arc-length window and the bounds grown by
// the tube's reach.
struct NmbCurveEmit {
  const float* points;   // 4 floats per point
  int32_t count;         // at most 256
  int32_t closed;
  float shellRadius;
  float shellHalf;
  float windowStart;
  float windowEnd;
  float windowOffset;
  float feather;
  float boundsMin[3];
  float boundsMax[3];
  const float* spheres;  // 4 floats per group of 16 segments
  int32_t sphereCount;
  int32_t reserved;
};
static_assert(sizeof(NmbCurveEmit) == 80);
static_assert(offsetof(NmbCurveEmit, boundsMin) == 40);
static_assert(offsetof(NmbCurveEmit, spheres) == 64);

extern __device__ NmbFuelEmit g_fuelEmit;  // initial (-1, 0, 0)
extern __device__ float g_shapeFollow;
extern __device__ NmbCurveEmit g_curveEmit;

// Copies ordered on the holder's stream (a stream holder: its first member is the stream).
cudaError_t uploadFuelEmit(void* holder, int32_t mode, bool breakupOn, float breakupAmount, float fuelTarget);
cudaError_t uploadShapeFollow(void* holder, float amount);
cudaError_t uploadCurveEmit(void* holder, const NmbCurveEmit& record);

// ---- shape codes --------------------------------------------------------------------------
inline constexpr int32_t kEmitEllipsoid = 1;
inline constexpr int32_t kEmitBox = 2;
inline constexpr int32_t kEmitCylinder = 3;
inline constexpr int32_t kEmitLayer = 4;
inline constexpr int32_t kEmitCurve = 5;
inline constexpr int32_t kEmitTorus = 6;

// ---- arguments of one emission sample -----------------------------------------------------
// The sample's arguments in their fixed order, passed by value. Amounts and
// velocities are per sample (rate x dt x sample weight); a null channel or
// buffer is skipped.
struct EmitTileArgs {
  const int32_t* activeList;
  const uint64_t* slotKeys;
  __half* density;
  __half* temperature;
  __half* fuel;
  __half* velocityX;
  __half* velocityY;
  __half* velocityZ;
  float centre[3];
  int32_t shape;
  float half[3];
  float baseHalf;             // not read
  float softness;
  float axisX[3];             // unit axes at the sample time, Z = X x Y
  float axisY[3];
  float axisZ[3];
  float densityRate;
  float temperatureRate;
  float fuelRate;
  float velocity[3];          // emitted velocity in world axes
  float motion[3];            // linear inherited motion
  float prevAxisX[3];         // axes a little earlier (columns of M)
  float prevAxisY[3];
  float prevAxisZ[3];
  float halfRatio[3];         // previous / current half size
  float rotationFactor;       // factor of the rotational inherited motion; 0 = none
  float breakupFrequency;
  float breakupPhase;
  int32_t breakupKind;
  float breakupContrast;
  float breakupAmount[3];     // density, temperature, fuel
  int32_t breakupOctaves;
  float spreadAngle;          // radians
  float spreadWeight[3];
  float velNoiseAmount;       // percent; 0 or less = off
  float velNoiseFrequency;
  float velNoisePhase;
  float jitterAmplitude;
  int32_t jitterSeed;
  int32_t inheritJitterSeed;
  float velNoiseScaled;       // not read
  float noiseOffset[3];
  int32_t motionSmear;
  float dt;
  int32_t velocityMode;       // 1 blend, otherwise add
  float velocityRestore;      // w / dt: per-sample velocity back to a velocity
  float motionJitter;
  int32_t motionJitterSeed;
  int32_t surfaceOnly;
  float shellThickness;
  __half* flame;
  float igniteTemperature;    // -1 = always
  int32_t igniteAtEmission;
  float ignitionFloor;
  int32_t temperatureOp;      // 0 add, 1 pull, 2 raise
  float temperatureTarget;
  float pullKeep;             // keep factor of Pull
  __half* crackle;
  float crackleThreshold;
  float* divergenceTarget;
  int32_t flameEmission;
  float flameAmount;
  int32_t separateBreakup;
  float* expansion;
  float expansionAmount;
  float speedBlend;           // -1 = the coverage
  float spin;                 // radians per second about Y
  int32_t densityOp;          // 0 add, 1 raise, 2 pull
  float densityTarget;
  int32_t flameOp;            // 0 add, 1 raise, 2 approach
  float flameAddFactor;
  float directionBlend;       // -1 = plain blend
  float* expansion2;          // not read
  int32_t velocityIgnoresBreakup;
};

// One 32 x 32 block per active tile; thread (tx, ty) walks its column in z.
__global__ void emitTileKernel(EmitTileArgs a);

// One 32 x 32 block per active tile: every non-zero expansion value is
// multiplied by 1 + amplitude x n, n a fractal noise (octaves) of the voxel's
// offset from the centre times `frequency`, at time `phase`.
__global__ void expansionNoiseKernel(const int32_t* activeList, const uint64_t* slotKeys, float* expansion,
                                     float amplitude, float frequency, float phase, int32_t octaves, float cx,
                                     float cy, float cz);

// Launches one sample over `activeCount` tiles on the holder's stream; nothing for activeCount <= 0.
void launchEmitTile(const EmitTileArgs& args, int32_t activeCount, void* holder);
