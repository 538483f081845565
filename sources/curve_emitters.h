// Curve emitters: once per substep the captured curves of the eight emitter
// slots (slot 0 the main emitter, k + 1 stacked emitter k) become device point
// lists with bounding spheres, an 80-byte record per curve for the shape
// emission kernel, the flow set that drives the grid velocity and the carry
// set that moves emitted points along their curve, and the list of tiles
// within reach of the curves. The tiles are claimed during tile marking; the
// flow is evaluated on a 17^3 lattice per tile and blended into the velocity.
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "nmb_cuda.h"

#include <cstdint>
#include <vector>

#include "sources/curve_records.h"
#include "sources/emit_tile.h"
#include "sources/emitter_marking.h"

struct SimSolver;
struct SimParams;

inline constexpr int32_t kCurveSlots = 8;
inline constexpr int32_t kCurveEmitterMaxNodes = 256;
inline constexpr int32_t kCurveListBytes = 4352;         // 256 points, then 16 spheres at byte 4096
inline constexpr int32_t kCurveSpheresOffset = 1024;     // floats from a list's start to its spheres
inline constexpr int32_t kCurveListFloats = kCurveListBytes / 4;
inline constexpr int32_t kCurveLattice = 17;             // coarse points per tile axis
inline constexpr int32_t kCurveLatticePoints = 4913;     // 17^3
inline constexpr int32_t kCurveFlowFloatsPerTile = 4 * kCurveLatticePoints;  // flow x, y, z and hold

// A curve as the tile collection reads it: host points (4 floats each), count,
// closed, and the reach around it in voxels.
struct CurveReach {
  const float* points;
  int32_t count;
  int32_t closed;
  float reach;
};

// Tiles whose centre lies within scale x reach + 16 sqrt 3 of a segment of a
// curve, as (x, y, z) triples ordered by x, then y, then z. The mask over the
// curves' tile box is sized in 64 bits; a box past a fixed cap is collected
// per segment into a sorted, de-duplicated list instead (the same tiles).
void collectCurveTiles(const std::vector<CurveReach>& curves, float scale, std::vector<int32_t>* tiles);

// Hold factor of a curve entry: 1 at hold 1, 0 at hold 0, else the share
// of the velocity the flow replaces in a substep of dt.
float curveHoldFactor(float hold, float flowSpeed, float swirlSpeed, float swirlRadius, float flowWidth, float dt);

// Tile budget of the curve tiles: (used + free - 512 MiB) / (channels x
// 93,312) / 2, signed; not positive when less than 512 MiB is known.
int64_t curveTileBudget(int64_t poolUsedBytes, int64_t freeBytes, int32_t channels);

// The substep's prepared state beside the carry set (preparedCurveCarry,
// sources/services.h): the flow set and the tile list (triples), for the
// tests.
const NmbCurveFlowSet* preparedCurveFlowSet(SimSolver* sim);
const std::vector<int32_t>* preparedCurveTiles(SimSolver* sim);

// Thread i < count claims tile triple i and flags its slot as an emitter seed.
__global__ void curveClaimKernel(const int32_t* tiles, int32_t count, NmbTileClaimTables tables);
// Per lattice point of each active tile (grid (tiles, 10) of 512 threads):
// the weighted swirl and flow of the set's curves and the largest hold.
__global__ void curveFlowCoarseKernel(const int32_t* activeList, const uint64_t* slotKeys, NmbCurveFlowSet set,
                                      float* lattice);
// Per voxel: each face-centred component moves towards the lattice flow by the hold.
__global__ void curveFlowBlendKernel(const int32_t* activeList, const float* lattice, __half* velocityX,
                                     __half* velocityY, __half* velocityZ);
