// ChannelPool: one field channel for every tile slot of a simulation. Either a
// reserved address range of the page pool whose pages are committed only as
// slots come into use (pageBacked), or, with the page pool off, one plain
// device array of the full size. Slot s starts at element s x valuesPerSlot.
// A page-backed range has no memory behind its uncommitted part: commit before
// launching kernels on new slots.
#pragma once

#include "core/device_array.h"

#include <cstdint>

struct VmmReservation;

struct ChannelPool {
  VmmReservation* reservation = nullptr;  // owned; page-backed pools only
  DeviceArray fallback;                   // the whole channel when not page-backed
  void* data = nullptr;                   // reservation base or fallback data
  bool pageBacked = false;
};

bool allocHalfChannelPool(ChannelPool* pool, uint64_t slots, uint64_t valuesPerSlot);
bool allocFloatChannelPool(ChannelPool* pool, uint64_t slots, uint64_t valuesPerSlot);
// Page-backed: commit the first `bytes`; plain: always true.
bool commitChannelPool(ChannelPool* pool, uint64_t bytes);
// Page-backed: give back the pages beyond `bytes`; plain: nothing.
void shrinkChannelPool(ChannelPool* pool, uint64_t bytes);
void destroyChannelPool(ChannelPool* pool);
