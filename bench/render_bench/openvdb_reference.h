// The render bench's plume and its OpenVDB reference render. The reference
// lives in its own file because OpenVDB's half type and the CUDA half type
// cannot meet in one translation unit.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

inline constexpr int32_t kTilesX = 10, kTilesY = 20, kTilesZ = 10;  // 2,000 tiles: 320 x 640 x 320 voxels
inline constexpr float kStep = 1.0f;        // march step in voxels
inline constexpr float kShadowScale = 1.5f;  // shadow step = 1.5 march steps

// A plume rising along +y: a widening column that thins with height.
inline float plumeDensity(int32_t x, int32_t y, int32_t z) {
  const float cx = 160.0f, cz = 160.0f;
  const float radius = 40.0f + 0.17f * static_cast<float>(y);
  const float d = std::sqrt((x - cx) * (x - cx) + (z - cz) * (z - cz));
  const float edge = std::clamp((radius - d) / 10.0f, 0.0f, 1.0f);
  const float swirl = 0.75f + 0.25f * std::sin(0.05f * y + 0.08f * x) * std::cos(0.07f * z);
  return edge * swirl * std::max(0.0f, 1.0f - static_cast<float>(y) / 700.0f);
}


// Mean ms per frame of tools::VolumeRender over the plume, framed like the
// renderer's orthographic view, with the same march and shadow steps.
double timeOpenVdbRender(int32_t width, int32_t height, int frames);
