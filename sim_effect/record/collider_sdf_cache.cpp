#include "sim_effect/record/collider_sdf_cache.h"

uint64_t colliderSdfKeysHash(const ColliderSdfCache& cache) {
  uint64_t h = 0x14650fb0739d0383ull;
  for (const ColliderSdfSlot& slot : cache.slots) {
    h ^= slot.contentKey;
    h *= 0x100000001b3ull;
  }
  return h;
}

void freeColliderSdfCache(ColliderSdfCache& cache) {
  for (ColliderSdfSlot& slot : cache.slots) {
    freeDeviceArray(&slot.grid);
    slot = ColliderSdfSlot{};
  }
}
