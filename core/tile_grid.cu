#include "nmb_cuda.h"

#include "core/tile_grid.h"

#include "core/gpu_memory.h"

#include <algorithm>
#include <cmath>

__device__ int32_t g_allocFloor = 0;

int32_t floorToTile(float v, int32_t n) {
  return static_cast<int32_t>(std::floor(v / static_cast<float>(n)));
}

int32_t tileHashSizeFor(int32_t tileCapacity) {
  const int64_t want = std::max<int64_t>(4 * static_cast<int64_t>(tileCapacity), 1024);
  int64_t size = 1;
  while (size < want) size *= 2;
  return static_cast<int32_t>(size);
}

__global__ void __launch_bounds__(128)
hashInsertActiveKernel(int32_t n, const int32_t* activeList, const uint64_t* slotKeys, uint64_t* hashKeys,
                       int32_t* hashSlots, int32_t hashMask) {
  const int32_t i = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= n || hashMask < 0) return;
  const int32_t slot = activeList[i];
  const uint64_t key = slotKeys[slot];
  if (key == kEmptyTileKey) return;
  uint32_t index = tileHashStart(key, hashMask);
  for (int64_t probe = 0; probe <= hashMask; ++probe) {
    const uint64_t found = tile_detail::casKey(hashKeys + index, kEmptyTileKey, key);
    if (found == kEmptyTileKey || found == key) {
      hashSlots[index] = slot;
      return;
    }
    index = (index + 1) & static_cast<uint32_t>(hashMask);
  }
  // A full table drops the tile.
}

__global__ void __launch_bounds__(256) initFreeListKernel(int32_t* freeList, int32_t* freeCount, int32_t capacity) {
  const int32_t i = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i < capacity) freeList[i] = capacity - 1 - i;
  if (i == 0) *freeCount = capacity;
}

__global__ void __launch_bounds__(256)
releaseSlotsKernel(const int32_t* list, int32_t offset, int32_t count, int32_t* freeList, int32_t* freeCount,
                   int32_t* idleChecks) {
  const int32_t i = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= count) return;
  const int32_t slot = list[offset + i];
  idleChecks[slot] = 0;
  freeList[atomicAdd(freeCount, 1)] = slot;
}

void launchHashInsertActive(int32_t n, const int32_t* activeList, const uint64_t* slotKeys,
                            uint64_t* hashKeys, int32_t* hashSlots, int32_t hashMask, void* holder) {
  if (n <= 0) return;
  NMB_LAUNCH(hashInsertActiveKernel, (n + 127) / 128, 128, 0, holderStream(holder))
  (n, activeList, slotKeys, hashKeys, hashSlots, hashMask);
}

void launchInitFreeList(int32_t* freeList, int32_t* freeCount, int32_t capacity, void* holder) {
  if (capacity <= 0) return;
  NMB_LAUNCH(initFreeListKernel, (capacity + 255) / 256, 256, 0, holderStream(holder))
  (freeList, freeCount, capacity);
}

void launchReleaseSlots(const int32_t* list, int32_t offset, int32_t count, int32_t* freeList,
                        int32_t* freeCount, int32_t* idleChecks, void* holder) {
  if (count <= 0) return;
  NMB_LAUNCH(releaseSlotsKernel, (count + 255) / 256, 256, 0, holderStream(holder))
  (list, offset, count, freeList, freeCount, idleChecks);
}

bool uploadAllocFloor(int32_t floor) {
  return cudaMemcpyToSymbol(g_allocFloor, &floor, sizeof(floor)) == cudaSuccess;
}

bool allocTileTables(TileTables* t, int32_t capacity) {
  if (!t) return false;
  freeTileTables(t);
  if (capacity < 1) return false;
  t->tileCapacity = capacity;
  t->hashSize = tileHashSizeFor(capacity);
  t->hashMask = t->hashSize - 1;
  const uint64_t n = static_cast<uint64_t>(capacity);
  bool ok = allocDeviceArray64(&t->hashKeys, t->hashSize);
  ok = allocDeviceArray32(&t->hashSlots, t->hashSize) && ok;
  ok = allocDeviceArray64(&t->slotKeys, n) && ok;
  ok = allocDeviceArray32(&t->freeList, n) && ok;
  ok = allocDeviceArray32(&t->freeCount, 1) && ok;
  ok = allocDeviceArray32(&t->activeList, n) && ok;
  ok = allocDeviceArray32(&t->activeCount, 1) && ok;
  ok = allocDeviceArray32(&t->spareActiveList, n) && ok;
  ok = allocDeviceArray32(&t->spareActiveCount, 1) && ok;
  ok = allocDeviceArray32(&t->slotMarks, n) && ok;
  ok = allocDeviceArray32(&t->idleChecks, n) && ok;
  ok = allocDeviceArray32(&t->tileMaxDensity, n) && ok;
  ok = allocDeviceArray32(&t->tileMaxTemperature, n) && ok;
  ok = allocDeviceArray32(&t->tileMaxFuel, n) && ok;
  ok = allocDeviceArray64(&t->dilateSource, n) && ok;
  ok = allocDeviceArray32(&t->claimOverflow, 1) && ok;
  ok = allocDeviceArray32(&t->activeBounds, 6) && ok;
  if (!ok) freeTileTables(t);
  return ok;
}

void freeTileTables(TileTables* t) {
  if (!t) return;
  // Reverse order of allocation.
  DeviceArray* arrays[] = {&t->activeBounds,   &t->claimOverflow,    &t->dilateSource,  &t->tileMaxFuel,
                           &t->tileMaxTemperature, &t->tileMaxDensity, &t->idleChecks, &t->slotMarks,
                           &t->spareActiveCount, &t->spareActiveList, &t->activeCount, &t->activeList,
                           &t->freeCount,      &t->freeList,         &t->slotKeys,      &t->hashSlots,
                           &t->hashKeys};
  for (DeviceArray* a : arrays) freeDeviceArray(a);
  t->tileCapacity = 0;
  t->hashSize = 0;
  t->hashMask = -1;
}

void resetTileTables(TileTables* t, void* holder) {
  if (!t || t->tileCapacity < 1) return;
  fillDeviceArray64(&t->hashKeys, 0xFF, holder);
  fillDeviceArray32(&t->hashSlots, 0xFF, holder);
  fillDeviceArray64(&t->slotKeys, 0xFF, holder);
  fillDeviceArray32(&t->activeList, 0xFF, holder);
  fillDeviceArray32(&t->spareActiveList, 0xFF, holder);
  zeroDeviceArray32(&t->activeCount, holder);
  zeroDeviceArray32(&t->spareActiveCount, holder);
  zeroDeviceArray32(&t->slotMarks, holder);
  zeroDeviceArray32(&t->idleChecks, holder);
  zeroDeviceArray32(&t->claimOverflow, holder);
  zeroDeviceArray32(&t->tileMaxDensity, holder);
  zeroDeviceArray32(&t->tileMaxTemperature, holder);
  zeroDeviceArray32(&t->tileMaxFuel, holder);
  launchInitFreeList(t->freeList.as<int32_t>(), t->freeCount.as<int32_t>(), t->tileCapacity, holder);
}
