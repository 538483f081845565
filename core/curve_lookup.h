// Lookups of the 32-sample curves the step passes to its kernels (soot and
// heat curves over the normalised flame, control-field graphs): a value in
// 0..1 picks the segment trunc(31 t), at most 30, and is interpolated
// linearly between its two samples. Callable from host and device code.
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "nmb_cuda.h"

#include <cstdint>

#if defined(NMB_BACKEND_CUDA)
#define NMB_CURVE_HD __host__ __device__ __forceinline__
#else
#define NMB_CURVE_HD inline
#endif

// Piecewise-linear value of 32 samples at t (t is clamped to 0..1 first).
NMB_CURVE_HD float curveLookup32(const float* samples, float t) {
  t = fminf(fmaxf(t, 0.0f), 1.0f);
  const float x = 31.0f * t;
  int32_t i = static_cast<int32_t>(x);
  if (i > 30) i = 30;
  const float f = x - static_cast<float>(i);
  return samples[i] + f * (samples[i + 1] - samples[i]);
}
