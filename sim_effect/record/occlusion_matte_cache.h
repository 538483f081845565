// OcclusionMatteCache: the occlusion mattes of occluders 1 to 4 of one
// simulation on the GPU, kept in its SimEntry so that an unchanged matte is
// neither blurred nor uploaded again.
#pragma once

#include <array>
#include <cstdint>

#include "core/device_array.h"

inline constexpr int kOcclusionMatteSlots = 4;

struct OcclusionMatteSlot {
  DeviceArray matte;   // width x height floats, or empty
  int32_t width = 0;
  int32_t height = 0;
  uint32_t hash = 0;   // matte hash the upload was made from
};

struct OcclusionMatteCache {
  std::array<OcclusionMatteSlot, kOcclusionMatteSlots> slots;
};

// Frees the mattes (a borrowed array is only forgotten) and clears the slots.
void freeOcclusionMatteCache(OcclusionMatteCache& cache);
