// Deposit of the point segments into the tile grid. Every substep the mark
// kernel claims each tile a segment reaches and counts the segments per tile,
// the offset and fill kernels give every touched tile its range of segment
// indices in one list, and the splat kernel walks each active tile slice by
// slice, sums the segments' contributions as 64-bit fixed-point values in
// shared memory (so the result does not depend on their order) and blends the
// sums into density, temperature, fuel, flame, crackle, velocity, colour and
// the expansion source. Four template flags pick the accumulated channels.
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "nmb_cuda.h"

#include <cstdint>

#include "core/sim_params.h"
#include "sources/point_records.h"

struct SimSolver;

inline constexpr double kSplatFixedScale = 1073741824.0;             // 2^30
inline constexpr float kSplatFixedInverse = 9.313225746154785e-10f;  // 2^-30
inline constexpr double kSplatFixedClamp = 8e15;
inline constexpr int32_t kSplatSliceThickness = 2;   // z-slices per block
inline constexpr int32_t kSplatTileCut = 8;          // tiles a segment reaches per axis at most
inline constexpr float kSplatTileReach = 26.846786f;  // 15.5 sqrt(3): centre to corner of a tile
inline constexpr float kSplatBoundLimit = 3e7f;      // segments with a bound beyond are skipped
inline constexpr float kFlameSourceCap = 1.0f;       // ignition takes at most this much fuel as flame
inline constexpr float kSplatCrackleThreshold = 0.5f;

// Segment s's tiles: claims each (setting its emitter seed flag); with counts
// also counts the segment in the tile and adds its pairs to counters[0].
// counters: total pairs, running offset.
__global__ void pointMarkTilesKernel(const NmbPointSeg* segments, int32_t segmentCount, uint64_t* hashKeys,
                                     int32_t* hashSlots, int32_t hashMask, const int32_t* freeList,
                                     int32_t* freeCount, int32_t* claimShortfall, int32_t* activeList,
                                     int32_t* activeCount, uint64_t* slotKeys, int32_t* seedFlags, int32_t* counts,
                                     int32_t* counters);
__global__ void pointListOffsetKernel(const int32_t* activeList, int32_t activeCount, const int32_t* counts,
                                      int32_t* offsets, int32_t* cursors, int32_t* counters);
__global__ void pointListFillKernel(const NmbPointSeg* segments, int32_t segmentCount, const uint64_t* hashKeys,
                                    const int32_t* hashSlots, int32_t hashMask, const int32_t* counts,
                                    const int32_t* offsets, int32_t* cursors, int32_t* list);

// Flags: A per-point push, B colour, C expansion, D trails.
template <bool A, bool B, bool C, bool D>
__global__ void pointSplatKernel(const int32_t* activeList, const uint64_t* slotKeys, __half* density,
                                 __half* temperature, __half* fuel, __half* velX, __half* velY, __half* velZ,
                                 const NmbPointSeg* segments, const int32_t* counts, const int32_t* offsets,
                                 const int32_t* list, float dt, float temperatureKeep, float uniformPush,
                                 int32_t fuelAndFlame, __half* flame, float ignitionTemp, int32_t ignitionOn,
                                 float flameFloor, __half* crackle, float crackleThreshold, __half* colourR,
                                 __half* colourG, __half* colourB, float* expansion, int32_t sliceThickness,
                                 const float* trailFactors);

// The velocity noise of the splat, uploaded on the stream before each launch.
struct PointVelocityNoise {
  float amplitude;  // 0: off
  float invSize;
  float offset;     // noise time
  float rough;      // amplitude factor per octave
  float seedOffset[3];
};
PointVelocityNoise pointVelocityNoise(const SimParams& params, const float noiseOffset[3]);
cudaError_t uploadPointVelocityNoise(const PointVelocityNoise& noise, void* holder);

// The step's argument block of one splat launch, twelve pointers in order.
struct PointSplatLaunch {
  const int32_t* grid;         // active-tile count, 16, 1
  const int32_t* block;        // 32, 32, 1
  SimSolver* sim;
  const SimParams* params;
  const float* blendFraction;  // uniform push, 0 with per-point push
  const float* pointHeat;      // the frame's largest point flame amount
  __half* const* colourR;      // null without point colour
  __half* const* colourG;
  __half* const* colourB;
  float* const* expansion;     // pressureA, or null
  const int32_t* slabDepth;    // z-slices per block
  const uint8_t* trailsOn;
};
static_assert(sizeof(PointSplatLaunch) == 12 * sizeof(void*));

// Variant bits: 1 per-point push, 2 colour, 4 expansion, 8 trails.
inline constexpr int32_t kSplatPerPointPush = 1;
inline constexpr int32_t kSplatColour = 2;
inline constexpr int32_t kSplatExpansion = 4;
inline constexpr int32_t kSplatTrails = 8;

// Fills the 28 kernel arguments from the block and the simulation and
// launches the variant on the simulation's stream.
void launchPointSplat(const PointSplatLaunch& launch, int32_t variant);
