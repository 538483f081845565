// The base grid resolution behind the "Voxel Scale" control: the simulation,
// the capture of the comp and the overlays all size the grid from it, so it
// is one rule in one place.
#pragma once

#include <cstdint>

// Base grid resolution of a "Voxel Scale" choice: 1 256, 2 384, 3 512,
// 4 640, 5 1024; anything else (also 0, unreadable) 256.
inline int32_t voxelScaleResolution(int32_t voxelScale) {
  constexpr int32_t kResolutions[] = {256, 384, 512, 640, 1024};
  return voxelScale >= 1 && voxelScale <= 5 ? kResolutions[voxelScale - 1] : 256;
}
