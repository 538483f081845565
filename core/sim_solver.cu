#include "nmb_cuda.h"

#include "core/sim_solver.h"

#include "core/page_pool.h"
#include "core/tile_grid.h"

#include <algorithm>
#include <atomic>
#include <new>

void releaseMgHierarchy(SimSolver* sim) {
  if (!sim || !sim->mgHierarchy) return;
  MgHierarchy* h = sim->mgHierarchy;
  sim->mgHierarchy = nullptr;
  if (h->destroy) h->destroy(h);
}

namespace {

constexpr uint64_t kGiB = 1ull << 30;

std::atomic<int64_t> g_generation{0};
std::atomic<SimLowVramCallback> g_lowVramCallback{nullptr};

// Half channel units of one slot: a float channel counts 2.
uint64_t poolUnitsWithPagePool(bool colour, bool history) {
  return (colour ? 14u : 11u) + (history ? 1u : 0u);
}
uint64_t poolUnitsPlain(bool colour, bool history) {
  return 14u + (colour ? 3u : 0u) + (history ? 1u : 0u);
}

int32_t clampCapacity(uint64_t slots, int32_t lo, int32_t hi) {
  if (slots < static_cast<uint64_t>(lo)) return lo;
  if (slots > static_cast<uint64_t>(hi)) return hi;
  return static_cast<int32_t>(slots);
}

// Blocking read of `bytes` from the device on the solver's stream; false when
// the copy or the wait failed.
bool readBack(SimSolver* sim, void* host, const DeviceArray& src, uint64_t bytes) {
  if (!src.data) return false;
  if (copyDeviceToHostAsync(host, src.data, bytes, &sim->stream) != cudaSuccess) return false;
  return cudaStreamSynchronize(sim->stream.stream) == cudaSuccess;
}

void fill32(DeviceArray& a, int32_t value, SimSolver* sim) { fillDeviceArray32(&a, value, &sim->stream); }
void fill64(DeviceArray& a, int32_t value, SimSolver* sim) { fillDeviceArray64(&a, value, &sim->stream); }

// Every channel pool with its element size, in declaration order.
template <class F>
void forEachPool(SimSolver* sim, F f) {
  f(sim->density, 2);
  f(sim->temperature, 2);
  f(sim->fuel, 2);
  f(sim->flame, 2);
  f(sim->crackle, 2);
  f(sim->velocityX, 2);
  f(sim->velocityY, 2);
  f(sim->velocityZ, 2);
  f(sim->pressureA, 4);
  f(sim->pressureB, 4);
  f(sim->divergence, 4);
  if (sim->hasPressureHistory) f(sim->pressureHistory, 2);
  if (sim->hasColour) {
    f(sim->colourR, 2);
    f(sim->colourG, 2);
    f(sim->colourB, 2);
  }
}

}  // namespace

int64_t nextSimGeneration() { return g_generation.fetch_add(1) + 1; }

int32_t autoTileCapacity(bool pagePoolOn, uint64_t usableBytes, uint64_t freeBytes,
                         uint64_t totalBytes, bool colour, bool pressureHistory) {
  if (pagePoolOn) {
    // The fire group starts on the shared zero page and pages are committed
    // only for slots in use: the capacity sizes the reserved address range.
    const uint64_t perSlot = poolUnitsWithPagePool(colour, pressureHistory) * kSimHalfChannelSlotBytes;
    return clampCapacity(usableBytes / perSlot, kSimMinAutoCapacityPool, kSimMaxAutoCapacity);
  }
  if (totalBytes == 0) return kSimMinAutoCapacityPlain;
  const uint64_t eighth = totalBytes / 8;
  const uint64_t reserve = eighth > kGiB ? eighth : kGiB;
  uint64_t available = freeBytes > reserve ? freeBytes - reserve : 0;
  available = std::min(available, usableBytes);
  if (available == 0) return kSimMinAutoCapacityPlain;
  const uint64_t perSlot = poolUnitsPlain(colour, pressureHistory) * kSimHalfChannelSlotBytes;
  return clampCapacity(available / perSlot, kSimMinAutoCapacityPlain, kSimMaxAutoCapacity);
}

int64_t tileBytesFor(bool colour, bool flameLive, bool pressureHistory) {
  int64_t units = flameLive ? 14 : 11;
  if (colour) units += 3;
  if (pressureHistory) units += 1;
  return units * kSimHalfChannelSlotBytes;
}

int64_t channelPoolBytes(ChannelPool* pool, int32_t elementBytes) {
  if (!pool) return 0;
  if (pool->pageBacked) return static_cast<int64_t>(getReservationBytes(pool));
  return static_cast<int64_t>(pool->fallback.count) * elementBytes;
}

// ---- creation and teardown ----------------------------------------------------------

bool createSimSolver(SimSolver** out, int32_t resolution, int32_t capacity, bool colour,
                     bool pressureHistory) {
  if (!out) return false;
  *out = nullptr;
  // A non-positive size would give an empty grid with no tiles per axis.
  if (resolution <= 0 || resolution % kSimTileEdge != 0) return false;

  makeGpuContextCurrent();
  vmmInitPagePool(vramHeadroomBytes(0));
  vmmAutoRaiseBudget();
  trimGpuStackLimit(getCudaDevice());

  if (capacity < 1) {
    uint64_t freeBytes = 0, totalBytes = 0;
    const bool poolOn = isVmmPoolEnabled();
    if (!poolOn) queryVramFreeTotal(&freeBytes, &totalBytes);
    capacity = autoTileCapacity(poolOn, usableVramBytes(), freeBytes, totalBytes, colour,
                                pressureHistory);
  }
  const int32_t hashSize = tileHashSizeFor(capacity);
  if (hashSize < 1) return false;  // the hash is indexed with int32

  SimSolver* sim = new (std::nothrow) SimSolver();
  if (!sim) return false;
  sim->lastFrame = -1;
  sim->shortfallDivisor = 1;
  sim->stepRunningMin = 1.0f;
  sim->layerSdfKey = -1;
  sim->trailSegmentCount = 1;
  sim->resolution = resolution;
  sim->tileEdge = kSimTileEdge;
  sim->storedEdge = kSimStoredEdge;
  sim->tilesPerAxis = resolution / kSimTileEdge;
  sim->tileValues = kSimTileValues;
  sim->tileCapacity = capacity;
  sim->hashSize = hashSize;
  sim->hashMask = sim->hashSize - 1;

  sim->stream.stream = createCudaStream();
  if (sim->stream.stream) {
    const uint64_t slots = static_cast<uint64_t>(capacity);
    const uint64_t values = kSimTileValues;
    bool ok = true;
    auto half = [&](ChannelPool& p) { return allocHalfChannelPool(&p, slots, values); };
    auto flt = [&](ChannelPool& p) { return allocFloatChannelPool(&p, slots, values); };
    ok &= half(sim->density);
    ok &= half(sim->temperature);
    ok &= half(sim->fuel);
    ok &= half(sim->flame);
    ok &= half(sim->crackle);
    ok &= half(sim->velocityX);
    ok &= half(sim->velocityY);
    ok &= half(sim->velocityZ);
    ok &= flt(sim->pressureA);
    ok &= flt(sim->pressureB);
    ok &= flt(sim->divergence);
    if (pressureHistory) {
      sim->hasPressureHistory = half(sim->pressureHistory);
      ok &= sim->hasPressureHistory;
    }
    if (colour) {
      const bool r = half(sim->colourR);
      const bool g = half(sim->colourG);
      const bool b = half(sim->colourB);
      sim->hasColour = r && g && b;
      ok &= sim->hasColour;
    }
    const uint64_t n = slots;
    ok &= allocDeviceArray32(&sim->emitterUpload, kEmitterUploadRecords * kEmitterUploadFloats);
    ok &= allocDeviceArray32(&sim->layerCoverage, kLayerCoverageFloats);
    ok &= allocTileTableRefs(simTileTables(sim));
    ok &= allocDeviceArray32(&sim->dissipStats, 6);
    ok &= allocDeviceArray64(&sim->dissipSums, 3);
    ok &= allocDeviceArray32(&sim->windShiftCell, 1);
    ok &= allocDeviceArray32(&sim->cullCount, 1);
    ok &= allocDeviceArray64(&sim->massSums, 4);
    ok &= allocDeviceArray32(&sim->tripwireCell, 1);
    ok &= allocDeviceArray32(&sim->fireProbe, 3);
    ok &= allocDeviceArray32(&sim->faceNeighbours, 6 * n);

    if (ok) {
      resetSparseGrid(sim);
      syncCudaStream(&sim->stream);
      *out = sim;
      return true;
    }
    destroyCudaStream(&sim->stream);
  }
  releaseMgHierarchy(sim);
  freeSimSolverBuffers(sim);
  delete sim;
  return false;
}

void destroySimSolver(SimSolver* sim) {
  if (!sim) return;
  // Nothing may still run on the stream when its buffers go.
  syncCudaStream(&sim->stream);
  releaseMgHierarchy(sim);
  destroyCudaStream(&sim->stream);
  freeSimSolverBuffers(sim);
  delete sim;
}

void freeSimSolverBuffers(SimSolver* sim) {
  if (!sim) return;
  DeviceArray* arrays[] = {&sim->curveTiles,    &sim->curveFlowSet,  &sim->curveSamples, &sim->massSums,
                           &sim->cullCount,     &sim->windShiftCell, &sim->faceNeighbours, &sim->ctrlFitHist,
                           &sim->ctrlFitMinMax, &sim->dissipSums,    &sim->dissipStats,  &sim->emitterUpload,
                           &sim->layerSdf,      &sim->layerCoverage, &sim->layerPlanes[2], &sim->layerPlanes[1],
                           &sim->layerPlanes[0], &sim->layerImage};
  for (DeviceArray* a : arrays) freeDeviceArray(a);
  freeTileTableRefs(simTileTables(sim));
  sim->layerImageCapacity = 0;
  sim->layerSdfCapacity = 0;

  ChannelPool* upper[] = {&sim->colourB, &sim->colourG, &sim->colourR, &sim->pressureHistory,
                          &sim->divergence, &sim->pressureB, &sim->pressureA, &sim->velocityZ,
                          &sim->velocityY, &sim->velocityX};
  for (ChannelPool* p : upper) destroyChannelPool(p);
  sim->hasColour = false;
  sim->hasPressureHistory = false;

  DeviceArray* points[] = {&sim->trailPreviewScratch, &sim->pointPreviewScratch, &sim->burstTable, &sim->burstBins, &sim->pointList,
                           &sim->pointListCounters, &sim->pointTileCursor, &sim->pointTileOffset,
                           &sim->pointTileCount, &sim->pointSegmentTrail, &sim->pointSegments,
                           &sim->overLifeTable, &sim->pointStates, &sim->pointRecords,
                           &sim->fireProbe, &sim->tripwireCell};
  for (DeviceArray* a : points) freeDeviceArray(a);
  sim->pointSegmentCapacity = 0;
  sim->pointCapacity = 0;
  sim->pointHead = 0;
  sim->pointCount = 0;

  ChannelPool* lower[] = {&sim->crackle, &sim->flame, &sim->fuel, &sim->temperature, &sim->density};
  for (ChannelPool* p : lower) destroyChannelPool(p);
  sim->committedSlots = 0;
}

TileTableRefs simTileTables(SimSolver* sim) {
  TileTableRefs r;
  if (!sim) return r;
  r.tileCapacity = sim->tileCapacity;
  r.hashSize = sim->hashSize;
  r.hashKeys = &sim->hashKeys;
  r.hashSlots = &sim->hashSlots;
  r.slotKeys = &sim->slotKeys;
  r.freeList = &sim->freeList;
  r.freeCount = &sim->freeCount;
  r.activeList = &sim->activeList;
  r.activeCount = &sim->activeCount;
  r.spareActiveList = &sim->spareActiveList;
  r.spareActiveCount = &sim->spareActiveCount;
  r.slotMarks = &sim->slotMarks;
  r.idleChecks = &sim->idleChecks;
  r.tileMaxDensity = &sim->tileMaxDensity;
  r.tileMaxTemperature = &sim->tileMaxTemperature;
  r.tileMaxFuel = &sim->tileMaxFuel;
  r.dilateSource = &sim->dilateSource;
  r.claimOverflow = &sim->claimOverflow;
  r.activeBounds = &sim->activeBounds;
  return r;
}

// ---- reset --------------------------------------------------------------------------

void resetSparseGrid(SimSolver* sim) {
  if (!sim) return;
  sim->generation = nextSimGeneration();
  syncCudaStream(&sim->stream);

  releaseMgHierarchy(sim);

  // Clip memory and frame state.
  sim->tileCeiling = 0;
  sim->freeVramAtClip = 0;
  sim->cutOffReported = 0;
  sim->colourInUse = false;
  sim->spawnBatches.clear();
  sim->overLifeRows.clear();
  sim->pointHead = 0;
  sim->pointCount = 0;
  // The held burst levels belong to the grid that is gone.
  if (sim->burstTable.data) zeroDeviceArray32(&sim->burstTable, &sim->stream);
  std::fill(std::begin(sim->noiseDrift), std::end(sim->noiseDrift), 0.0f);
  std::fill(std::begin(sim->domainOrigin), std::end(sim->domainOrigin), 0.0f);

  // Page-backed pools give every page back; plain pools keep their memory.
  forEachPool(sim, [](ChannelPool& p, int32_t) { shrinkChannelPool(&p, 0); });
  sim->committedSlots = 0;

  // Tile tables: empty hash and lists, zero counts, every slot free, no bounds.
  resetTileTableRefs(simTileTables(sim), &sim->stream);

  zeroDeviceArray32(&sim->windShiftCell, &sim->stream);
  sim->windShiftCount = 0;
  zeroDeviceArray32(&sim->cullCount, &sim->stream);
  sim->culledTiles = 0;

  // Plain pools are always live; page-backed fire channels start on the
  // shared zero page.
  sim->fireSeen = false;
  const bool live = !sim->flame.pageBacked;
  sim->flameLive = live;
  sim->fuelLive = live;
  sim->crackleLive = live;

  zeroDeviceArray32(&sim->tripwireCell, &sim->stream);
  sim->tripwireCount = 0;
  sim->quietFireChecks = 0;
  sim->fireReleases = 0;
  sim->maxEmitTemperature = 0.0f;
  sim->peakEmitTemperature = 0.0f;
  std::fill(std::begin(sim->ctrlFitRefs), std::end(sim->ctrlFitRefs), 0.0f);
}

void markSimForReset(SimSolver* sim) {
  if (!sim) return;
  sim->generation = nextSimGeneration();
  sim->resetPending = true;
  sim->lastFrame = -1;
  sim->stepRunningMin = 1.0f;
  sim->turbulenceClock = 0.0f;
}

void resetSimSolver(SimSolver* sim) {
  if (!sim) return;
  markSimForReset(sim);
  resetSparseGrid(sim);
}

// ---- setters ------------------------------------------------------------------------

void setLowVramCallback(SimLowVramCallback callback) { g_lowVramCallback.store(callback); }

SimLowVramCallback getLowVramCallback() { return g_lowVramCallback.load(); }

void setSimAbortCallback(SimSolver* sim, SimAbortCheck check, void* context) {
  if (!sim) return;
  sim->abortCheck = check;
  sim->abortContext = check ? context : nullptr;
}

void setSimClipAllowed(SimSolver* sim, bool allowed) {
  if (sim) sim->clipAllowed = allowed;
}

// ---- accessors ----------------------------------------------------------------------

namespace {
__half* halfData(SimSolver* sim, ChannelPool SimSolver::*pool) {
  return sim ? static_cast<__half*>((sim->*pool).data) : nullptr;
}
}  // namespace

__half* getSimDensity(SimSolver* sim) { return halfData(sim, &SimSolver::density); }
__half* getSimTemperature(SimSolver* sim) { return halfData(sim, &SimSolver::temperature); }
namespace {
// A page-backed fire channel is readable only while pages (its own or the
// shared zero page) stand behind every committed slot.
__half* fireData(SimSolver* sim, ChannelPool SimSolver::*pool) {
  if (!sim) return nullptr;
  ChannelPool& p = sim->*pool;
  if (p.pageBacked) {
    const uint64_t needed = static_cast<uint64_t>(std::max(sim->committedSlots, 0)) * kSimHalfChannelSlotBytes;
    const uint64_t mapped = getReservationMappedBytes(&p);
    if (mapped == 0 || mapped < needed) return nullptr;
  }
  return static_cast<__half*>(p.data);
}
}  // namespace

__half* getSimFuel(SimSolver* sim) { return fireData(sim, &SimSolver::fuel); }
__half* getSimFlame(SimSolver* sim) {
  if (!sim || !(sim->flameLive || sim->fireSeen)) return nullptr;
  return fireData(sim, &SimSolver::flame);
}
__half* getSimCrackle(SimSolver* sim) { return fireData(sim, &SimSolver::crackle); }
__half* getSimVelocityX(SimSolver* sim) { return halfData(sim, &SimSolver::velocityX); }
__half* getSimVelocityY(SimSolver* sim) { return halfData(sim, &SimSolver::velocityY); }
__half* getSimVelocityZ(SimSolver* sim) { return halfData(sim, &SimSolver::velocityZ); }
__half* getSimColourR(SimSolver* sim) {
  return sim && sim->hasColour ? halfData(sim, &SimSolver::colourR) : nullptr;
}
__half* getSimColourG(SimSolver* sim) {
  return sim && sim->hasColour ? halfData(sim, &SimSolver::colourG) : nullptr;
}
__half* getSimColourB(SimSolver* sim) {
  return sim && sim->hasColour ? halfData(sim, &SimSolver::colourB) : nullptr;
}
uint64_t* getSimHashKeys(SimSolver* sim) { return sim ? sim->hashKeys.as<uint64_t>() : nullptr; }
int32_t* getSimHashSlots(SimSolver* sim) { return sim ? sim->hashSlots.as<int32_t>() : nullptr; }
int32_t getSimHashMask(SimSolver* sim) { return sim ? sim->hashMask : 0; }
int32_t* getSimActiveList(SimSolver* sim) { return sim ? sim->activeList.as<int32_t>() : nullptr; }
uint64_t* getSimSlotKeys(SimSolver* sim) { return sim ? sim->slotKeys.as<uint64_t>() : nullptr; }
int32_t getSimTileCapacity(SimSolver* sim) { return sim ? sim->tileCapacity : 0; }
CudaStreamHolder* getSimStream(SimSolver* sim) { return sim ? &sim->stream : nullptr; }
int32_t getSimSubsteps(SimSolver* sim) { return sim ? sim->substeps : 0; }
int32_t getSimPointCount(SimSolver* sim) { return sim ? sim->pointCount : 0; }

void getSimDomainOrigin(SimSolver* sim, float out[3]) {
  if (!out) return;
  for (int i = 0; i < 3; ++i) out[i] = sim ? sim->domainOrigin[i] : 0.0f;
}

int32_t readSimActiveCount(SimSolver* sim) {
  if (!sim) return 0;
  int32_t count = 0;
  if (!readBack(sim, &count, sim->activeCount, sizeof(count))) return 0;
  return count;
}

int32_t readSimUsedSlots(SimSolver* sim) {
  if (!sim) return 0;
  int32_t freeCount = 0;
  if (!readBack(sim, &freeCount, sim->freeCount, sizeof(freeCount))) return 0;
  return sim->tileCapacity - freeCount;
}

bool readSimActiveBounds(SimSolver* sim, int32_t out[6]) {
  if (!out) return false;
  std::fill(out, out + 6, 0);
  if (!sim) return false;
  int32_t box[6] = {};
  if (!readBack(sim, box, sim->activeBounds, sizeof(box))) return false;
  std::copy(box, box + 6, out);
  return box[3] >= box[0] && box[4] >= box[1] && box[5] >= box[2];
}

bool hasColourContent(SimSolver* sim) { return sim && sim->hasColour && sim->colourInUse; }
bool simHasFire(SimSolver* sim) { return sim && sim->fireSeen; }
bool simStepWasAborted(SimSolver* sim) { return sim && sim->aborted; }
bool simStepFailedOutOfVram(SimSolver* sim) { return sim && sim->outOfVram; }

int32_t simTileShortfall(SimSolver* sim) {
  if (!sim || sim->shortfallTiles <= 0) return 0;
  const int64_t divisor = std::max(1, sim->shortfallDivisor);
  return static_cast<int32_t>((sim->shortfallTiles + divisor - 1) / divisor);
}

int64_t simVramBytes(SimSolver* sim) {
  if (!sim) return 0;
  int64_t total = 0;
  forEachPool(sim, [&](ChannelPool& p, int32_t elementBytes) { total += channelPoolBytes(&p, elementBytes); });
  return total;
}

bool fillScratchLoan(SimSolver* sim, ScratchLoan* loan) {
  if (!loan) return false;
  *loan = ScratchLoan{};
  if (!sim) return false;
  bool any = false;
  auto lend = [&](ChannelPool& pool, void** pointer, int64_t* bytes) {
    const int64_t usable = channelPoolBytes(&pool, 4);
    if (usable > 0 && pool.data) {
      *pointer = pool.data;
      *bytes = usable;
      any = true;
    }
  };
  lend(sim->pressureA, &loan->pointerA, &loan->bytesA);
  lend(sim->pressureB, &loan->pointerB, &loan->bytesB);
  lend(sim->divergence, &loan->pointerC, &loan->bytesC);
  loan->generation = sim->generation;
  loan->generationAddress = &sim->generation;
  return any;
}
