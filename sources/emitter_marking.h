// Tile marking of the grid emitters: before the tile pool of a frame is
// committed, every tile an emitter may write into during the frame is claimed
// in the sparse grid (hash entry, slot from the free list, active list) and
// flagged as an emitter seed for the dilation. A claim refused for want of a
// slot above the allocation floor or of a hash entry is counted in the claim
// shortfall counter, never an error. The launchers (launchMarkEmitterTiles,
// launchMarkBoxTiles) are declared with the other services in services.h.
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "nmb_cuda.h"

#include <cstdint>

#include "core/tile_box.h"

inline constexpr int32_t kCoverageCells = 64;         // coverage image edge
inline constexpr float kCoverageMargin = 0.0234375f;  // 1.5 cells of the coverage image
inline constexpr float kCoverageThreshold = 0.001f;
inline constexpr int32_t kMarkThreads = 128;

// The ten tile tables the marking kernels receive, in this order.
struct NmbTileClaimTables {
  uint64_t* hashKeys;
  int32_t* hashSlots;
  int32_t hashMask;        // negative = no table
  const int32_t* freeList;
  int32_t* freeCount;
  int32_t* claimShortfall;
  int32_t* activeList;
  int32_t* activeCount;
  uint64_t* slotKeys;
  int32_t* seedFlags;      // emitter seed flag per slot
};

// A layer plane at one pose: origin, half-extent vectors right and up, unit normal (voxels).
struct NmbPlanePose {
  float origin[3];
  float right[3];
  float up[3];
  float normal[3];
};

// Claims the tiles of the range whose box [32 t, 32 t + 32] comes within
// `radius` of the centre. Thread i handles tile (x0 + i mod nx, ...).
__global__ void markEmitterTilesKernel(int32_t tx0, int32_t ty0, int32_t tz0, int32_t nx, int32_t ny, int32_t nz,
                                       float cx, float cy, float cz, float radius, NmbTileClaimTables tables);

// Claims every tile of the range (null coverage) or those that the plane at
// its current or previous pose reaches within `band` and whose coverage
// window holds a cell above 0.001.
__global__ void markBoxTilesKernel(int32_t tx0, int32_t ty0, int32_t tz0, int32_t nx, int32_t ny, int32_t nz,
                                   NmbTileClaimTables tables, const float* coverage, NmbPlanePose current,
                                   NmbPlanePose previous, float band);

// The tile (tx, ty, tz) box [32 t, 32 t + 32] against one plane pose: the
// plane slab of half width `band` crosses the box and the box's window on
// the 64 x 64 coverage image (1.5 cells of margin) holds a cell above 0.001.
// Host and device: the test is pure.
#if defined(NMB_BACKEND_CUDA)
__host__ __device__
#endif
bool planePoseReachesTile(const NmbPlanePose& pose, const float* coverage, int32_t tx, int32_t ty, int32_t tz,
                          float band);

// The tables of a solver as the marking kernels take them.
struct SimSolver;
NmbTileClaimTables simClaimTables(SimSolver* sim);
