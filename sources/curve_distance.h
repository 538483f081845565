// The arc-length window weight of a curve emitter, beside the nearest-point
// search of the polyline it reads its fraction from. Host and device.
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "nmb_cuda.h"

#include <cmath>
#include <cstdint>

#include "sources/polyline_nearest.h"

// Weight of arc-length fraction u in the window [min(start, end), max] moved
// by offset, wrapping on a closed curve, with smoothstep edges of `feather`.
NMB_CURVE_HD float curveWindowWeight(float u, float start, float end, float offset, float feather, int32_t closed) {
  const float lo = fminf(start, end);
  const float width = fmaxf(start, end) - lo;
  if (width <= 1e-6f) return 0.0f;
  if (closed && width >= 0.999999f) return 1.0f;
  float q = u - (lo + offset);
  if (closed) q = q - floorf(q);
  if (q < 0.0f || q > width) return 0.0f;
  if (feather <= 0.0f) return 1.0f;
  const float e = fminf(fminf(q, width - q) / feather, 1.0f);
  return e * e * (3.0f - 2.0f * e);
}
