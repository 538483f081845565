// Masks of the dense multigrid levels: which cells of each box level lie
// under the active tiles. An active tile covers 8 x 8 x 8 cells of L2
// ((tile voxel origin - boxOrigin) / 4 + 0..7 per axis); a cell of a coarser
// level is covered when any of its up to 8 children inside the finer level is.
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "nmb_cuda.h"

#include <cstdint>

struct SimSolver;
struct SparseMgHierarchy;

// 32 x 32 block per active tile, threads 0..7 x 0..7 walking 8 z cells:
// mask = 1 on the tile's L2 cells inside the dims.
__global__ void markL2MaskKernel(const int32_t* activeList, const uint64_t* slotKeys, uint8_t* mask, int32_t originX,
                                 int32_t originY, int32_t originZ, int32_t nx, int32_t ny, int32_t nz);
// One thread per coarser cell: 1 when any child inside the finer dims is masked.
__global__ void denseMaskKernel(const uint8_t* mask, int32_t nx, int32_t ny, int32_t nz, uint8_t* coarseMask,
                                int32_t cnx, int32_t cny, int32_t cnz);

// Clears the L2 mask, marks it from the active tiles and derives every
// coarser mask from the one before, on the stream. Nothing when the
// hierarchy has no dense level. Returns the first error met.
cudaError_t buildMgLevelMasks(SparseMgHierarchy* h, SimSolver* sim, int32_t activeCount, cudaStream_t stream);
