// Ramps of the force kernels: saturate, smoothstep, the linear ramp with its
// step fallback, and the remap of a control field value through an
// NmbCtrlSpec (range, then the optional 32-sample graph).
//
// Shared by host and device code so the host side (tests, tables) evaluates
// exactly what the kernels do.
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "nmb_cuda.h"

#include "core/sim_params.h"

#include <cmath>
#include <cstdint>

#if defined(NMB_BACKEND_CUDA)
#define NMB_CTRL_HD __host__ __device__ __forceinline__
#else
#define NMB_CTRL_HD inline
#endif

namespace force_ramp {

// Clamp to 0..1 (NaN gives 0).
NMB_CTRL_HD float sat(float t) { return fminf(fmaxf(t, 0.0f), 1.0f); }

// t^2 (3 - 2t) of an already saturated t.
NMB_CTRL_HD float smoothstep(float t) { return t * t * (3.0f - 2.0f * t); }

// sat((value - lo) / (hi - lo)), or a step at lo (1 from lo on) when the
// range is narrower than 1e-9.
NMB_CTRL_HD float ramp(float value, float lo, float hi) {
  if (fabsf(hi - lo) < 1e-9f) return value >= lo ? 1.0f : 0.0f;
  return sat((value - lo) / (hi - lo));
}

// The factor a control spec gives a field value: the range maps the value to
// 0..1 (a step at rangeMin when the range is at most 1e-9 wide), the graph
// (when used) remaps it by linear interpolation between its 32 samples, and
// the result is never negative. The caller handles `source` -1 (factor 1).
NMB_CTRL_HD float controlFactor(const NmbCtrlSpec& spec, float value) {
  const float width = spec.rangeMax - spec.rangeMin;
  float t = fabsf(width) <= 1e-9f ? (value >= spec.rangeMin ? 1.0f : 0.0f) : sat((value - spec.rangeMin) / width);
  if (spec.useGraph != 0) {
    const float s = sat(t) * 31.0f;
    const int32_t i = s < 30.0f ? static_cast<int32_t>(s) : 30;
    t = spec.graph[i] + (spec.graph[i + 1] - spec.graph[i]) * (s - static_cast<float>(i));
  }
  return fmaxf(t, 0.0f);
}

}  // namespace force_ramp
