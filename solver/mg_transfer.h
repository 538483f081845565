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

// Trilinear interpolation of a dense coarse level (x fastest, dims nx, ny, nz,
// byte mask) at fine cell (gi, gj, gk) of the level twice as fine. A coarse
// cell outside the dims or the mask takes the coarse level's far-field value,
// ghostWeight times the fine cell's own coarse cell (which the mask always
// covers): the coarse correction then extends past the boundary the way the
// operator does (0 gives the Dirichlet form).
NMB_TR_DI float denseTrilinear(const float* coarse, const uint8_t* mask, int32_t nx, int32_t ny, int32_t nz,
                               int32_t gi, int32_t gj, int32_t gk, float ghostWeight) {
  const int32_t bx = coarseBase(gi), by = coarseBase(gj), bz = coarseBase(gk);
  const float fx = coarseUpperWeight(gi), fy = coarseUpperWeight(gj), fz = coarseUpperWeight(gk);
  const float ghost = ghostWeight * coarse[(static_cast<int64_t>(gk >> 1) * ny + (gj >> 1)) * nx + (gi >> 1)];
  float sum = 0.0f;
#pragma unroll
  for (int32_t c = 0; c < 8; ++c) {
    const int32_t ci = bx + (c & 1), cj = by + ((c >> 1) & 1), ck = bz + (c >> 2);
    const float weight = ((c & 1) ? fx : 1.0f - fx) * (((c >> 1) & 1) ? fy : 1.0f - fy) * ((c >> 2) ? fz : 1.0f - fz);
    float value = ghost;
    if (ci >= 0 && ci < nx && cj >= 0 && cj < ny && ck >= 0 && ck < nz) {
      const int64_t index = (static_cast<int64_t>(ck) * ny + cj) * nx + ci;
      if (mask[index]) value = coarse[index];
    }
    sum += weight * value;
  }
  return sum;
}

}  // namespace mg

#endif  // NMB_DEVICE_CODE
