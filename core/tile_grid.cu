#include "nmb_cuda.h"

#include "core/tile_grid.h"

#include "core/gpu_memory.h"

#include <algorithm>
#include <climits>
#include <cmath>

__device__ int32_t g_allocFloor = 0;

int32_t floorToTile(float v, int32_t n) {
  return static_cast<int32_t>(std::floor(v / static_cast<float>(n)));
}

int32_t tileHashSizeFor(int32_t tileCapacity) {
  const int64_t want = std::max<int64_t>(4 * static_cast<int64_t>(tileCapacity), 1024);
  int64_t size = 1;
  while (size < want) size *= 2;
  return size > INT32_MAX ? 0 : static_cast<int32_t>(size);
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

namespace {
// Minimum x, y, z then maximum x, y, z of no tile at all. Static, so an
// asynchronous copy never reads a stack that is gone.
constexpr int32_t kEmptyActiveBounds[6] = {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN, INT32_MIN};
}  // namespace

TileTableRefs tileTableRefs(TileTables* t) {
  TileTableRefs r;
  if (!t) return r;
  r.tileCapacity = t->tileCapacity;
  r.hashSize = t->hashSize;
  r.hashKeys = &t->hashKeys;
  r.hashSlots = &t->hashSlots;
  r.slotKeys = &t->slotKeys;
  r.freeList = &t->freeList;
  r.freeCount = &t->freeCount;
  r.activeList = &t->activeList;
  r.activeCount = &t->activeCount;
  r.spareActiveList = &t->spareActiveList;
  r.spareActiveCount = &t->spareActiveCount;
  r.slotMarks = &t->slotMarks;
  r.idleChecks = &t->idleChecks;
  r.tileMaxDensity = &t->tileMaxDensity;
  r.tileMaxTemperature = &t->tileMaxTemperature;
  r.tileMaxFuel = &t->tileMaxFuel;
  r.dilateSource = &t->dilateSource;
  r.claimOverflow = &t->claimOverflow;
  r.activeBounds = &t->activeBounds;
  return r;
}

bool allocTileTableRefs(const TileTableRefs& r) {
  if (r.tileCapacity < 1 || r.hashSize < 1 || !r.hashKeys) return false;
  const uint64_t n = static_cast<uint64_t>(r.tileCapacity);
  const uint64_t h = static_cast<uint64_t>(r.hashSize);
  bool ok = allocDeviceArray32(r.freeList, n);
  ok = allocDeviceArray32(r.freeCount, 1) && ok;
  ok = allocDeviceArray64(r.hashKeys, h) && ok;
  ok = allocDeviceArray32(r.hashSlots, h) && ok;
  ok = allocDeviceArray64(r.slotKeys, n) && ok;
  ok = allocDeviceArray32(r.activeList, n) && ok;
  ok = allocDeviceArray32(r.spareActiveList, n) && ok;
  ok = allocDeviceArray32(r.activeCount, 1) && ok;
  ok = allocDeviceArray32(r.spareActiveCount, 1) && ok;
  ok = allocDeviceArray32(r.slotMarks, n) && ok;
  ok = allocDeviceArray64(r.dilateSource, n) && ok;
  ok = allocDeviceArray32(r.idleChecks, n) && ok;
  ok = allocDeviceArray32(r.claimOverflow, 1) && ok;
  ok = allocDeviceArray32(r.tileMaxDensity, n) && ok;
  ok = allocDeviceArray32(r.tileMaxTemperature, n) && ok;
  ok = allocDeviceArray32(r.tileMaxFuel, n) && ok;
  ok = allocDeviceArray32(r.activeBounds, 6) && ok;
  if (!ok) freeTileTableRefs(r);
  return ok;
}

void freeTileTableRefs(const TileTableRefs& r) {
  // Reverse order of allocation.
  DeviceArray* arrays[] = {r.activeBounds,   r.tileMaxFuel,     r.tileMaxTemperature, r.tileMaxDensity,
                           r.claimOverflow,  r.idleChecks,      r.dilateSource,       r.slotMarks,
                           r.spareActiveCount, r.activeCount,   r.spareActiveList,    r.activeList,
                           r.slotKeys,       r.hashSlots,       r.hashKeys,           r.freeCount,
                           r.freeList};
  for (DeviceArray* a : arrays)
    if (a) freeDeviceArray(a);
}

void resetTileTableRefs(const TileTableRefs& r, void* holder) {
  if (r.tileCapacity < 1 || !r.hashKeys) return;
  fillDeviceArray64(r.hashKeys, 0xFF, holder);
  fillDeviceArray32(r.hashSlots, 0xFF, holder);
  fillDeviceArray64(r.slotKeys, 0xFF, holder);
  fillDeviceArray32(r.activeList, 0xFF, holder);
  fillDeviceArray32(r.spareActiveList, 0xFF, holder);
  zeroDeviceArray32(r.activeCount, holder);
  zeroDeviceArray32(r.spareActiveCount, holder);
  zeroDeviceArray32(r.slotMarks, holder);
  zeroDeviceArray32(r.idleChecks, holder);
  zeroDeviceArray32(r.claimOverflow, holder);
  zeroDeviceArray32(r.tileMaxDensity, holder);
  zeroDeviceArray32(r.tileMaxTemperature, holder);
  zeroDeviceArray32(r.tileMaxFuel, holder);
  // An empty grid has an empty box, not whatever the allocation held.
  if (r.activeBounds->data)
    copyHostToDeviceAsync(r.activeBounds->data, kEmptyActiveBounds, sizeof(kEmptyActiveBounds), holder);
  if (r.freeList->data && r.freeCount->data)
    launchInitFreeList(r.freeList->as<int32_t>(), r.freeCount->as<int32_t>(), r.tileCapacity, holder);
}

bool allocTileTables(TileTables* t, int32_t capacity) {
  if (!t) return false;
  freeTileTables(t);
  if (capacity < 1) return false;
  const int32_t hashSize = tileHashSizeFor(capacity);
  if (hashSize < 1) return false;
  t->tileCapacity = capacity;
  t->hashSize = hashSize;
  t->hashMask = hashSize - 1;
  if (allocTileTableRefs(tileTableRefs(t))) return true;
  freeTileTables(t);
  return false;
}

void freeTileTables(TileTables* t) {
  if (!t) return;
  freeTileTableRefs(tileTableRefs(t));
  t->tileCapacity = 0;
  t->hashSize = 0;
  t->hashMask = -1;
}

void resetTileTables(TileTables* t, void* holder) {
  if (!t) return;
  resetTileTableRefs(tileTableRefs(t), holder);
}
