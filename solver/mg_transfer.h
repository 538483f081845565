// Device helpers of the multigrid's grid transfers: cell-centred 2:1
// coarsening, where fine cell g sits at coarse coordinate (g - 0.5) / 2 =
// g / 2 - 0.25. Its trilinear stencil has the lower coarse cell (g - 1) >> 1
// and puts 0.75 on the nearer coarse cell, 0.25 on the farther.
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "nmb_cuda.h"

#include "solver/transport_sampling.h"

#include <cstdint>

#if defined(NMB_DEVICE_CODE)

namespace mg {

// Lower coarse index of fine cell g (-1 for g = 0).
NMB_TR_DI int32_t coarseBase(int32_t g) { return (g - 1) >> 1; }
// Weight of the upper coarse cell (coarseBase(g) + 1) for fine cell g.
NMB_TR_DI float coarseUpperWeight(int32_t g) { return (g & 1) ? 0.25f : 0.75f; }
NMB_TR_DI int32_t clampIndex(int32_t c, int32_t n) { return c < 0 ? 0 : (c >= n ? n - 1 : c); }

// Trilinear interpolation of a dense coarse level (x fastest, dims nx, ny, nz)
// at fine cell (gi, gj, gk) of the level twice as fine, coarse indices
// clamped into the dims.
NMB_TR_DI float denseTrilinear(const float* coarse, int32_t nx, int32_t ny, int32_t nz, int32_t gi, int32_t gj,
                               int32_t gk) {
  const int32_t x0 = clampIndex(coarseBase(gi), nx), x1 = clampIndex(coarseBase(gi) + 1, nx);
  const int32_t y0 = clampIndex(coarseBase(gj), ny), y1 = clampIndex(coarseBase(gj) + 1, ny);
  const int32_t z0 = clampIndex(coarseBase(gk), nz), z1 = clampIndex(coarseBase(gk) + 1, nz);
  const float fx = coarseUpperWeight(gi), fy = coarseUpperWeight(gj), fz = coarseUpperWeight(gk);
  const float* p0 = coarse + static_cast<int64_t>(z0) * ny * nx;
  const float* p1 = coarse + static_cast<int64_t>(z1) * ny * nx;
  const float a = (1.0f - fx) * p0[y0 * nx + x0] + fx * p0[y0 * nx + x1];
  const float b = (1.0f - fx) * p0[y1 * nx + x0] + fx * p0[y1 * nx + x1];
  const float c = (1.0f - fx) * p1[y0 * nx + x0] + fx * p1[y0 * nx + x1];
  const float d = (1.0f - fx) * p1[y1 * nx + x0] + fx * p1[y1 * nx + x1];
  return (1.0f - fz) * ((1.0f - fy) * a + fy * b) + fz * ((1.0f - fy) * c + fy * d);
}

}  // namespace mg

#endif  // NMB_DEVICE_CODE
