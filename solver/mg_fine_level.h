// Fine level L0 of the sparse multigrid pressure solver: the 32^3 cores of
// the active tiles in the float pools (red-black Gauss-Seidel smoothing, the
// residual, the restriction to the sparse level L1 and the prolongation back).
//
// Operator: (sum of the six neighbours) - 6 x, unit spacing. A neighbour
// across a tile face is read from the core of the face neighbour tile; a
// missing neighbour tile contributes `farFieldWeight` x the cell's own value.
// Colour of a cell: (x + y + z) mod 2 (0 red, 1 black); local and global
// parity agree because tiles are 32 wide.
//
// Kernels: one 32 x 32 block per active tile, thread (x, y) walking z.
// Launchers skip a count of 0 or less and return the launch error.
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "nmb_cuda.h"

#include <cstdint>

// Every restriction multiplies its child sums by this (0.5: the average of
// the 8 children times 4, the ratio of the coarse to the fine operator at
// twice the spacing). Uploaded by the solve before its first cycle.
extern __device__ float g_mgRScale;
constexpr float kMgRestrictScale = 0.5f;

// Edge of a tile's block of L1 cells.
constexpr int32_t kMgL1Edge = 16;

// x = 0 on the cores.
__global__ void zeroL0Kernel(const int32_t* activeList, float* x);
// One colour of red-black Gauss-Seidel, in place: x = (sum q - b) / 6; each
// thread updates the 16 cells of the colour in its column.
__global__ void mgRbgsL0Kernel(const int32_t* activeList, const int32_t* faceNeighbours, float* x, const float* b,
                               int32_t colour, float farFieldWeight);
// r = b - (sum q - 6 x).
__global__ void mgResidualL0Kernel(const int32_t* activeList, const int32_t* faceNeighbours, const float* x,
                                   const float* b, float* r, float farFieldWeight);
// 16 x 16 threads: l1Rhs = g_mgRScale x (sum of r over the 8 fine children).
__global__ void restrictFineToL1SparseKernel(const int32_t* activeList, const float* r, float* l1Rhs);
// x += trilinear interpolation of the L1 solution (cell-centred 2:1: fine
// cell x sits at L1 coordinate (x - 0.5) / 2). Coarse cells past the tile's
// edge come from the face, edge or corner neighbour tile; a cell of a missing
// tile takes the L1 far-field value, ghostWeight times the nearest cell of
// this tile (0 gives the Dirichlet form).
__global__ void prolongL1ToFineSparseKernel(const int32_t* activeList, const uint64_t* slotKeys,
                                            const int32_t* faceNeighbours, const uint64_t* hashKeys,
                                            const int32_t* hashSlots, int32_t hashMask, float* x,
                                            const float* l1Solution, float ghostWeight);

cudaError_t launchZeroL0(int32_t activeCount, const int32_t* activeList, float* x, cudaStream_t stream);
cudaError_t launchMgRbgsL0(int32_t activeCount, const int32_t* activeList, const int32_t* faceNeighbours, float* x,
                           const float* b, int32_t colour, float farFieldWeight, cudaStream_t stream);
cudaError_t launchMgResidualL0(int32_t activeCount, const int32_t* activeList, const int32_t* faceNeighbours,
                               const float* x, const float* b, float* r, float farFieldWeight, cudaStream_t stream);
cudaError_t launchRestrictFineToL1(int32_t activeCount, const int32_t* activeList, const float* r, float* l1Rhs,
                                   cudaStream_t stream);
cudaError_t launchProlongL1ToFine(int32_t activeCount, const int32_t* activeList, const uint64_t* slotKeys,
                                  const int32_t* faceNeighbours, const uint64_t* hashKeys, const int32_t* hashSlots,
                                  int32_t hashMask, float* x, const float* l1Solution, float ghostWeight,
                                  cudaStream_t stream);
