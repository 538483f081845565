// Device helpers of the pressure solve on the fine level: the 6-point Laplacian
// of a float field over the cores of the active tiles, where a neighbour across
// a tile face is read from the core of the face neighbour tile and a missing
// neighbour tile contributes `farFieldWeight` x the cell's own value (an open
// boundary that holds a fraction of the local pressure).
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "nmb_cuda.h"

#include "solver/transport_sampling.h"

#include <cstdint>

#if defined(NMB_DEVICE_CODE)

namespace pressure {

using transport::at;
using transport::tileCore;

// The face neighbour slots of one tile, order -x, +x, -y, +y, -z, +z (-1 none).
struct FaceSlots {
  int32_t s[6];
};

NMB_TR_DI FaceSlots loadFaceSlots(const int32_t* faceNeighbours, int32_t slot) {
  FaceSlots f;
#pragma unroll
  for (int32_t k = 0; k < 6; ++k) f.s[k] = faceNeighbours[static_cast<int64_t>(slot) * 6 + k];
  return f;
}

// Value of the neighbour of core cell (x, y, z) of a tile across face k:
// inside the tile directly, across a tile face from the neighbour's core at
// the wrapped coordinate, else w x own (exactly 0 for w = 0, own for w = 1).
NMB_TR_DI float neighbourValue(const float* field, const float* core, const FaceSlots& nb, int32_t k, int32_t x,
                               int32_t y, int32_t z, float own, float w) {
  const int32_t c = k < 2 ? x : (k < 4 ? y : z);
  const bool high = (k & 1) != 0;
  const bool inside = high ? c < kTileSize - 1 : c > 0;
  const int32_t step = (k < 2 ? 1 : (k < 4 ? transport::kRow : transport::kPlane)) * (high ? 1 : -1);
  if (inside) return core[at(x, y, z) + step];
  const int32_t n = nb.s[k];
  if (n < 0) return w * own;
  const int32_t wrapped = high ? 0 : kTileSize - 1;
  const float* other = tileCore(field, n);
  if (k < 2) return other[at(wrapped, y, z)];
  if (k < 4) return other[at(x, wrapped, z)];
  return other[at(x, y, wrapped)];
}

// Sum of the six neighbour values of core cell (x, y, z).
NMB_TR_DI float neighbourSum(const float* field, const float* core, const FaceSlots& nb, int32_t x, int32_t y,
                             int32_t z, float own, float w) {
  float sum = 0.0f;
#pragma unroll
  for (int32_t k = 0; k < 6; ++k) sum += neighbourValue(field, core, nb, k, x, y, z, own, w);
  return sum;
}

}  // namespace pressure

#endif  // NMB_DEVICE_CODE
