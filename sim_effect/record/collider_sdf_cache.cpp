/*
 * Digests and releases one simulation's collider grids; the digest reads only the content keys.
 */
#include "sim_effect/record/collider_sdf_cache.h"

#include "core/fnv_hash.h"

uint64_t colliderSdfKeysHash(const ColliderSdfCache& cache) {
  uint64_t h = kFnv64Basis;
  for (const ColliderSdfSlot& slot : cache.slots) h = fnv64Word(h, slot.contentKey);
  return h;
}

void freeColliderSdfCache(ColliderSdfCache& cache) {
  for (ColliderSdfSlot& slot : cache.slots) {
    // The grid must go first: the assignment below overwrites its handle.
    freeDeviceArray(&slot.grid);
    slot = ColliderSdfSlot{};
  }
}
