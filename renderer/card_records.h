// Device-layout records of the cards beyond NMB_CardGpu: the matte mip chain
// of one card and the card cone volume's record. Shared by the host code
// that fills them and the kernels that read them.
#pragma once

#include <cstdint>

#include "renderer/scene_records.h"

inline constexpr int32_t kCardMatteLevels = 16;
// Largest level-0 texel count of the card cone volume.
inline constexpr uint64_t kCardConeMaxTexels = 1ull << 24;
inline constexpr int32_t kCardConeTopLevel = 6;

// The mip chain of one card's matte: level 0 is the card's own matte, the
// others live in the context's matte pool.
struct CardMatteChain {
  uint64_t level[kCardMatteLevels];  // device pointers of float coverage, row-major
  int32_t width[kCardMatteLevels];
  int32_t height[kCardMatteLevels];
  int32_t count;  // 0: no chain
  int32_t zero;
};
static_assert(sizeof(CardMatteChain) == 264);

// The card cone volume as the card-shadow march reads it; all zero when off.
struct CardConeGpu {
  uint64_t texture;  // cudaTextureObject_t over the seven levels
  int32_t on;
  float origin[3];       // voxel bounds minimum
  float inverseSize[3];  // 1 / (b x level-0 size) per axis
  float cell;            // b: voxels per level-0 texel
  float levelBias;       // log2(b)
  float topLevel;        // 6
  float slope;           // (card shadow softness)^2 x 0.25
  int32_t size[3];       // level-0 texels per axis
};
static_assert(sizeof(CardConeGpu) == 64);
