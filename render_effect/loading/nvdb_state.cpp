/*
 * Manages the lifetime of a volume state's device arrays: creation, reset, growth, shrinking and
 * three depths of release. Growth goes by each array's own element count, not by the state's
 * capacity fields, so a reset state can reuse the memory it already holds. The paths that give
 * field pools back also clear the loaded path, because that path is what lets a later request
 * reuse the frame.
 */
#include "render_effect/loading/nvdb_state.h"

namespace {

// Pools given back by the three-strike rule: the ten field pools.
void freeFieldPools(NvdbState* s) {
  DeviceArray* pools[] = {&s->density, &s->temperature, &s->colourX, &s->colourY,   &s->colourZ,
                          &s->sourceId, &s->flame,      &s->velocityX, &s->velocityY, &s->velocityZ};
  for (DeviceArray* a : pools) freeDeviceArray(a);
}

}  // namespace

// After an explicit destroyNvdbState this runs the same frees again, so that function has to cope
// with arrays already released.
NvdbState::~NvdbState() { destroyNvdbState(this); }

NvdbState* createNvdbState() { return new NvdbState(); }

bool resetNvdbState(NvdbState* s) {
  if (!s) return false;
  s->tileSize = kNvdbTileSize;
  s->tileDim = kNvdbTileDim;
  s->tileValues = kNvdbTileValues;
  // Zeroing the capacity frees nothing: the arrays keep their counts, which growNvdbArray checks.
  s->tileCapacity = 0;
  s->tileCount = 0;
  s->hashCapacity = 0;
  s->hashMask = 0;
  s->boundsValid = 0;
  s->voxelsTurned = 0;
  s->longestExtent = 0;
  s->metaResolution = 0;
  s->hasTemperature = false;
  s->hasColour = false;
  s->hasFlame = false;
  s->hasVelocity = false;
  s->upresRequested = 1;
  s->upresLoaded = 1;
  s->reductionRequested = 1;
  s->reductionLoaded = 1;
  s->loadedPath.clear();
  if (!s->stream.stream) s->stream.stream = createCudaStream();
  return true;
}

uint64_t nvdbStateVramBytes(const NvdbState* s) {
  if (!s) return 0;
  const uint64_t halves = s->density.count + s->temperature.count + s->colourX.count + s->colourY.count +
                          s->colourZ.count + s->flame.count + s->velocityX.count + s->velocityY.count +
                          s->velocityZ.count;
  // Weights are bytes per element. One tile in all nine half pools adds 2 * 9 * 39304 = 707,472
  // bytes.
  return 2 * halves + s->sourceId.count + 4 * (s->hashSlots.count + s->activeList.count + s->matte.count) +
         8 * (s->hashKeys.count + s->slotToKey.count);
}

void shrinkNvdbState(NvdbState* s, int32_t needed) {
  if (!s) return;
  // Pool size in tiles, taken from density. The 64-bit type keeps 2 * need from overflowing.
  const int64_t poolTiles = static_cast<int64_t>(s->density.count / kNvdbTileValues);
  const int64_t need = needed;
  // A strike needs both a pool over twice the need and at least 4096 spare tiles. With 10000 tiles
  // held, a need of 4000 counts; a need of 6000 resets the run.
  if (poolTiles <= 2 * need || poolTiles - need < 4096) {
    s->underUsedLoads = 0;
    return;
  }
  if (++s->underUsedLoads < 3) return;
  s->underUsedLoads = 0;
  freeFieldPools(s);
  s->tileCount = 0;
  s->hasTemperature = false;
  s->hasColour = false;
  s->hasSourceId = false;
  s->hasFlame = false;
  s->hasVelocity = false;
  // The frame's voxels are gone, so its path must not match the next request.
  s->loadedPath.clear();
}

void freeNvdbStateFieldPools(NvdbState* s) {
  if (!s) return;
  freeFieldPools(s);
  freeDeviceArray(&s->hashKeys);
  freeDeviceArray(&s->hashSlots);
  freeDeviceArray(&s->activeList);
  freeDeviceArray(&s->slotToKey);
  s->tileCapacity = 0;
  s->hashCapacity = 0;
  s->hashMask = 0;
  s->loadedPath.clear();
}

void freeNvdbState(NvdbState* s) {
  if (!s) return;
  DeviceArray* arrays[] = {&s->density,   &s->temperature, &s->colourX,   &s->colourY,  &s->colourZ,
                           &s->flame,     &s->velocityX,   &s->velocityY, &s->velocityZ, &s->hashKeys,
                           &s->hashSlots, &s->activeList,  &s->matte};
  for (DeviceArray* a : arrays) freeDeviceArray(a);
  destroyCudaStream(&s->stream);
  s->tileCapacity = 0;
  s->tileCount = 0;
  s->hashCapacity = 0;
  s->hashMask = 0;
  s->matteWidth = 0;
  s->matteHeight = 0;
  s->boundsValid = 0;
  s->voxelsTurned = 0;
  s->hasTemperature = false;
  s->hasColour = false;
  s->hasFlame = false;
  s->loadedPath.clear();
}

void destroyNvdbState(NvdbState* s) {
  if (!s) return;
  freeFieldPools(s);
  DeviceArray* arrays[] = {&s->hashKeys, &s->hashSlots, &s->activeList, &s->slotToKey, &s->matte};
  for (DeviceArray* a : arrays) freeDeviceArray(a);
  for (DeviceArray& a : s->extraMattes) freeDeviceArray(&a);
  s->loadedPath.clear();
  s->loadedPath.shrink_to_fit();
}

bool growNvdbArray(DeviceArray* a, uint64_t needed, int32_t elementBytes) {
  if (!a) return false;
  // Enough room means the old contents stay in place; callers must overwrite them.
  if (a->data && a->count >= needed) return true;
  switch (elementBytes) {
    case 2: return allocDeviceArray16(a, needed);
    case 4: return allocDeviceArray32(a, needed);
    case 8: return allocDeviceArray64(a, needed);
    default: break;
  }
  // One-byte elements (source ids): the array layer has no 8-bit helper.
  freeDeviceArray(a);
  if (needed == 0) return true;
  void* p = trackedMalloc(needed);
  // The old block was freed first, so failure here loses the previous contents too.
  if (!p) return false;
  a->data = p;
  a->count = needed;
  return true;
}
