#include "nmb_cuda.h"

#include "core/channel_pool.h"

#include "core/page_pool.h"

#include <cstdint>

namespace {

bool allocChannelPool(ChannelPool* pool, uint64_t slots, uint64_t valuesPerSlot,
                      uint64_t elementBytes) {
  if (!pool) return false;
  destroyChannelPool(pool);
  // Sizes whose byte count does not fit 64 bits are refused rather than
  // wrapped into a range far smaller than the slots need.
  if (valuesPerSlot != 0 && slots > UINT64_MAX / valuesPerSlot / elementBytes) return false;
  const uint64_t elements = slots * valuesPerSlot;
  if (isVmmPoolEnabled()) {
    // No fallback to a plain array: a pool that cannot reserve its range
    // fails, so the caller sees the failure instead of a silent full-size
    // allocation.
    pool->pageBacked = true;
    if (!vmmReserve(pool, elements * elementBytes)) return false;
    pool->data = getReservationBase(pool);
    return true;
  }
  pool->pageBacked = false;
  const bool ok = elementBytes == 2 ? allocDeviceArray16(&pool->fallback, elements)
                                    : allocDeviceArray32(&pool->fallback, elements);
  pool->data = pool->fallback.data;
  return ok;
}

}  // namespace

bool allocHalfChannelPool(ChannelPool* pool, uint64_t slots, uint64_t valuesPerSlot) {
  return allocChannelPool(pool, slots, valuesPerSlot, 2);
}

bool allocFloatChannelPool(ChannelPool* pool, uint64_t slots, uint64_t valuesPerSlot) {
  return allocChannelPool(pool, slots, valuesPerSlot, 4);
}

bool commitChannelPool(ChannelPool* pool, uint64_t bytes) {
  if (!pool) return false;
  if (!pool->pageBacked) return true;
  return vmmCommit(pool, bytes);
}

void shrinkChannelPool(ChannelPool* pool, uint64_t bytes) {
  if (pool && pool->pageBacked) vmmShrink(pool, bytes);
}

void destroyChannelPool(ChannelPool* pool) {
  if (!pool) return;
  freeDeviceArray(&pool->fallback);
  vmmReleaseReservation(pool);
  pool->data = nullptr;
  pool->pageBacked = false;
}
