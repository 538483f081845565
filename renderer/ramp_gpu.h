// NMB_RampGpu: a colour ramp as the render kernels read it. Up to 32 stops,
// stored as five columns; blend says how a stop runs into the next one.
#pragma once

#include <cstdint>

inline constexpr int32_t kRampStops = 32;

enum RampBlend : int32_t { kRampBlendHold = 0, kRampBlendLinear = 1, kRampBlendCosine = 2 };

struct NMB_RampGpu {
  int32_t count;                  // stops in use
  float position[kRampStops];     // bytes 4..131
  float red[kRampStops];          // bytes 132..259
  float green[kRampStops];        // bytes 260..387
  float blue[kRampStops];         // bytes 388..515
  int32_t blend[kRampStops];      // bytes 516..643, RampBlend to the next stop
};
static_assert(sizeof(NMB_RampGpu) == 644);

// Keeps a ramp's stop count within 0..32 before it is uploaded; the kernels
// clamp it again when they read it.
inline void clampRampStops(NMB_RampGpu* r) {
  if (r->count < 0) r->count = 0;
  if (r->count > kRampStops) r->count = kRampStops;
}
