/*
 * Releases each slot's device array before resetting its size and hash.
 */
#include "sim_effect/record/occlusion_matte_cache.h"

void freeOcclusionMatteCache(OcclusionMatteCache& cache) {
  for (OcclusionMatteSlot& slot : cache.slots) {
    freeDeviceArray(&slot.matte);
    slot = OcclusionMatteSlot{};
  }
}
