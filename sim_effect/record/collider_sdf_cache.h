// ColliderSdfCache: the signed-distance grids of the Layer-kind colliders of
// one simulation, one slot per collider, kept in its SimEntry so that a layer
// whose content did not change is neither rendered nor converted again.
//
// A slot holds the grid on the GPU (width x height floats, negative inside,
// row 0 at the layer's top), the quick-check keys of the last layer render
// and the 64-bit content key of the grid held. The content keys also feed the
// render-cache key and the catch-up's change test through
// colliderSdfKeysHash.
#pragma once

#include <array>
#include <cstdint>

#include "core/device_array.h"

inline constexpr int kColliderSdfSlots = 3;

struct ColliderSdfSlot {
  DeviceArray grid;         // width x height floats, or empty
  int32_t width = 0;        // 0 when the slot holds no grid
  int32_t height = 0;
  int32_t effectTime = -1;  // quick-check keys of the last render; -1 = none
  int32_t layerId = 0;
  int32_t itemWidth = 0;
  int32_t itemHeight = 0;
  int32_t aspectKey = 0;
  uint64_t contentKey = 0;  // key of the grid held
};

struct ColliderSdfCache {
  std::array<ColliderSdfSlot, kColliderSdfSlots> slots;
};

// 64-bit FNV-style digest of the three content keys in slot order: from
// 0x14650fb0739d0383, each key XORed in and multiplied by 0x100000001b3.
uint64_t colliderSdfKeysHash(const ColliderSdfCache& cache);

// Frees the grids (a borrowed array is only forgotten) and returns every
// slot to its empty state.
void freeColliderSdfCache(ColliderSdfCache& cache);
