// Multiple scattering of hot emission: a coarse colour field of the light
// that temperature or flame spreads into the medium around it. Each active
// tile gets one block of cells (one or two voxels a cell per axis, with a
// one-cell apron); a tent-filtered seed is blurred by four rounds of
// separable box blurs whose width is solved from the target variance, and
// optionally a sum of widening blurs with falling weights is added. The ray
// march's glow reads the three half-precision planes through the scatter
// device globals below, published only for a frame whose field is valid.
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "nmb_cuda.h"

#include <cstdint>

// Widest box blur: its integer part is the box radius in cells.
inline constexpr float kScatterMaxBlurWidth = 96.0f;
// Larger fields poll the abort callback between blur rounds and free their
// work pools after the pass.
inline constexpr uint64_t kScatterLargeField = 268435456ull;  // 2^28 values

// Box width of one round of the four-round blur whose result has the
// variance of a blur of `target` cells: with factor 2 the target itself;
// with factor 1 a width solved from four times the variance of a box of
// radius `target` plus extra / 4 (`extra` is the variance the tent seed
// already carries). Never above 96.
float solveBlurPasses(float target, int32_t factor, float extra);

#if defined(NMB_DEVICE_CODE)
// The published field (valid while g_scatModel is 1).
extern __device__ int32_t g_scatModel;
extern __device__ const __half* g_scatField;  // red plane; green and blue follow at g_scatStride
extern __device__ int32_t g_scatInner;        // cells per axis of a tile's inner block (32 or 16)
extern __device__ int32_t g_scatSize;         // block side with the apron
extern __device__ int32_t g_scatVoxels;       // cells per block
extern __device__ int32_t g_scatStride;       // plane stride in cells
extern __device__ float g_scatInv;            // 1 / voxels per cell
extern __device__ float g_scatOffset;         // voxel of cell 0's centre: (voxels per cell - 1) / 2
#endif
