// Dense coarse levels L2, L3, ... of the multigrid pressure solver: boxes
// over the active tiles at 1/4, 1/8, ... resolution, stored x fastest (index
// (k x ny + j) x nx + i), each with a byte mask of the cells covered by
// active tiles. Operator: the fine level's far-field form, (sum of the six
// neighbours) - 6 x where a neighbour outside the mask or the dims holds
// farFieldWeight x the cell's own value; cells outside the mask are never
// written, so they hold the 0 that each cycle clears them to.
//
// Kernels: one thread per cell (per coarser cell for the restriction, per
// finer cell for the prolongation), 256-thread blocks. Launchers skip empty
// levels and return the launch error.
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "nmb_cuda.h"

#include <cstdint>

// Dims of a dense level.
struct MgDims {
  int32_t nx = 0, ny = 0, nz = 0;
  int64_t cells() const { return static_cast<int64_t>(nx) * ny * nz; }
};

// One colour ((i + j + k) mod 2) of red-black Gauss-Seidel on masked cells:
// x = (sum q - b) / d, d = 6 - farFieldWeight x (missing neighbours).
__global__ void denseSmoothKernel(float* x, const float* b, const uint8_t* mask, int32_t nx, int32_t ny, int32_t nz,
                                  int32_t colour, float farFieldWeight);
// Coarser b = g_mgRScale x (sum over the masked children inside the finer
// dims of the finer residual b - (sum q - d x)); 0 for an unmasked cell.
__global__ void denseRestrictKernel(const float* x, const float* b, const uint8_t* mask, int32_t nx, int32_t ny,
                                    int32_t nz, float* coarseB, const uint8_t* coarseMask, int32_t cnx, int32_t cny,
                                    int32_t cnz, float farFieldWeight);
// Masked finer cells: x += trilinear interpolation of the coarser solution
// (cell-centred 2:1); a coarse cell outside the coarser dims or mask counts as
// ghostWeight times the finer cell's own coarse cell.
__global__ void denseProlongKernel(float* x, const uint8_t* mask, int32_t nx, int32_t ny, int32_t nz,
                                   const float* coarseX, const uint8_t* coarseMask, int32_t cnx, int32_t cny,
                                   int32_t cnz, float ghostWeight);

cudaError_t launchDenseSmooth(float* x, const float* b, const uint8_t* mask, MgDims dims, int32_t colour,
                              float farFieldWeight, cudaStream_t stream);
cudaError_t launchDenseRestrict(const float* x, const float* b, const uint8_t* mask, MgDims dims, float* coarseB,
                                const uint8_t* coarseMask, MgDims coarse, float farFieldWeight, cudaStream_t stream);
cudaError_t launchDenseProlong(float* x, const uint8_t* mask, MgDims dims, const float* coarseX,
                               const uint8_t* coarseMask, MgDims coarse, float ghostWeight, cudaStream_t stream);
