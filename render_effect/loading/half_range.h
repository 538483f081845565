// The values a loaded or merged tile may hold: every half float written into
// a tile is a number within the half range. The renderer integrates what it
// reads, so one NaN or infinity in a tile spreads through every ray that
// crosses it. NaN is read as 0, and +/-infinity or a finite value beyond
// +/-65,504 (the largest half) as +/-65,504; every other value is left
// exactly as it was. The host staging of a load and the merge kernel both
// pass their values through halfRangeValue before converting them to half.
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "nmb_cuda.h"

#if defined(NMB_BACKEND_CUDA)
#define NMB_HALF_RANGE_HD __host__ __device__ __forceinline__
#else
#define NMB_HALF_RANGE_HD inline
#endif

inline constexpr float kHalfMax = 65504.0f;

NMB_HALF_RANGE_HD float halfRangeValue(float v) {
  if (v <= kHalfMax && v >= -kHalfMax) return v;
  if (v != v) return 0.0f;
  return v > 0.0f ? kHalfMax : -kHalfMax;
}
