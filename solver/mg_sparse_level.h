// Sparse level L1 of the multigrid pressure solver: 16^3 cells per tile slot
// at half resolution (cell (i, j, k) covers fine cells 2i..2i+1, 2j..2j+1,
// 2k..2k+1 of its tile; stored at slot x 4096 + (k x 16 + j) x 16 + i), so it
// exists only under the active tiles. Its operator follows the fine level's
// far-field rule: (sum of the six neighbours) - 6 x, a neighbour in a missing
// tile holding farFieldWeight x the cell's own value. Colour of a cell: (i + j + k) mod 2, which global parity agrees with.
//
// Kernels: one 16 x 16 block per active tile, thread (i, j) walking k.
// Launchers skip a count of 0 or less and return the launch error.
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "nmb_cuda.h"

#include <cstdint>

// l1Solution = 0 under the active tiles.
__global__ void l1ZeroSparseKernel(const int32_t* activeList, float* l1Solution);
// One colour of red-black Gauss-Seidel in place: x = (sum q - b) / d on the
// 8 cells of the colour in each thread's column, where a neighbour in a
// missing tile holds farFieldWeight x the cell's own value (the fine level's
// rule) and so d = 6 - farFieldWeight x (missing neighbours).
__global__ void l1SmoothSparseKernel(const int32_t* activeList, const int32_t* faceNeighbours, float* l1Solution,
                                     const float* l1Rhs, int32_t colour, float farFieldWeight);
// Threads 0..7 x 0..7: L2 b = g_mgRScale x (sum of the L1 residual
// b - (sum q - d x) over the 8 children, the operator of the smoothing) for the 8^3 L2 cells each tile
// covers, at (tile voxel origin - boxOrigin) / 4 + (i, j, k).
__global__ void restrictL1ToL2SparseKernel(const int32_t* activeList, const uint64_t* slotKeys,
                                           const int32_t* faceNeighbours, const float* l1Solution,
                                           const float* l1Rhs, float* l2b, int32_t originX, int32_t originY,
                                           int32_t originZ, int32_t nx, int32_t ny, int32_t nz,
                                           float farFieldWeight);
// l1Solution += trilinear interpolation of the L2 solution, L1 cell g (global
// (tile voxel origin - boxOrigin) / 2 + local) at L2 coordinate (g - 0.5) / 2,
// an L2 cell outside the dims or the mask counting as ghostWeight times the
// L1 cell's own L2 cell.
__global__ void prolongL2ToL1SparseKernel(const int32_t* activeList, const uint64_t* slotKeys, float* l1Solution,
                                          const float* l2x, const uint8_t* l2Mask, int32_t originX, int32_t originY,
                                          int32_t originZ, int32_t nx, int32_t ny, int32_t nz, float ghostWeight);

cudaError_t launchL1Zero(int32_t activeCount, const int32_t* activeList, float* l1Solution, cudaStream_t stream);
cudaError_t launchL1Smooth(int32_t activeCount, const int32_t* activeList, const int32_t* faceNeighbours,
                           float* l1Solution, const float* l1Rhs, int32_t colour, float farFieldWeight,
                           cudaStream_t stream);
cudaError_t launchRestrictL1ToL2(int32_t activeCount, const int32_t* activeList, const uint64_t* slotKeys,
                                 const int32_t* faceNeighbours, const float* l1Solution, const float* l1Rhs,
                                 float* l2b, const int32_t origin[3], const int32_t dims[3], float farFieldWeight,
                                 cudaStream_t stream);
cudaError_t launchProlongL2ToL1(int32_t activeCount, const int32_t* activeList, const uint64_t* slotKeys,
                                float* l1Solution, const float* l2x, const uint8_t* l2Mask, const int32_t origin[3],
                                const int32_t dims[3], float ghostWeight, cudaStream_t stream);
