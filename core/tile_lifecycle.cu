#include "nmb_cuda.h"

#include "core/tile_lifecycle.h"

#include "core/gpu_memory.h"
#include "core/sim_params.h"
#include "core/sim_solver.h"
#include "core/tile_grid.h"
#include "core/tuning.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Running maximum: a value replaces it only when strictly greater, so a NaN
// voxel never enters a maximum.
NMB_TILE_DI float maxKeep(float m, float v) { return v > m ? v : m; }

// A tile is busy when any maximum reaches its threshold; a maximum that is not
// a number counts as above every threshold.
NMB_TILE_DI bool tileIsBusy(float maxDensity, float maxTemperature, float maxFuel, float densityThreshold,
                            float temperatureThreshold) {
  return !(maxDensity < densityThreshold) || !(maxTemperature < temperatureThreshold) ||
         !(maxFuel < densityThreshold);
}

// True when tile (tx, ty, tz) lies wholly outside one plane of the volume: its
// corner nearest to the plane is outside.
NMB_TILE_DI bool tileOutsideCull(const NmbCullVolume& cull, int32_t tx, int32_t ty, int32_t tz) {
  const float cx = (static_cast<float>(tx) + 0.5f) * 32.0f;
  const float cy = (static_cast<float>(ty) + 0.5f) * 32.0f;
  const float cz = (static_cast<float>(tz) + 0.5f) * 32.0f;
  const int32_t count = cullPlanesInUse(cull.planeCount);
  for (int32_t p = 0; p < count; ++p) {
    const float nx = cull.planes[p][0], ny = cull.planes[p][1], nz = cull.planes[p][2];
    const float reach = 16.0f * (fabsf(nx) + fabsf(ny) + fabsf(nz));
    if (nx * cx + ny * cy + nz * cz - reach > cull.planes[p][3] + cull.margin) return true;
  }
  return false;
}

// Source record from the bit pattern of the source's density maximum.
NMB_TILE_HD uint64_t sourceRecordOf(uint32_t densityBits, uint64_t key) {
  return (static_cast<uint64_t>(densityBits) << 32) | (tileHashValue(key) >> 32);
}

template <class T>
NMB_TILE_DI void zeroBlock(T* channel, uint64_t base) {
  if (!channel) return;
  for (int32_t v = static_cast<int32_t>(threadIdx.x); v < kTileValues; v += static_cast<int32_t>(blockDim.x))
    channel[base + v] = T{};
}

// Face neighbour offsets in the order -x, +x, -y, +y, -z, +z.
NMB_TILE_DI void faceOffset(int32_t face, int32_t* dx, int32_t* dy, int32_t* dz) {
  const int32_t sign = (face & 1) ? 1 : -1;
  *dx = face >> 1 == 0 ? sign : 0;
  *dy = face >> 1 == 1 ? sign : 0;
  *dz = face >> 1 == 2 ? sign : 0;
}

}  // namespace

uint64_t dilateSourceRecord(float maxDensity, uint64_t sourceKey) {
  uint32_t bits = 0;
  std::memcpy(&bits, &maxDensity, sizeof(bits));
  return sourceRecordOf(bits, sourceKey);
}

int32_t tileGraceChecks(int32_t substeps) { return 8 * std::max(1, substeps); }

NmbCullVolume makeCullVolume(int32_t planeCount, float margin, const NmbCullPlane* planes) {
  NmbCullVolume v{};
  v.planeCount = planes ? cullPlanesInUse(planeCount) : 0;
  v.margin = margin;
  for (int32_t p = 0; p < v.planeCount; ++p) {
    v.planes[p][0] = planes[p].normal[0];
    v.planes[p][1] = planes[p].normal[1];
    v.planes[p][2] = planes[p].normal[2];
    v.planes[p][3] = planes[p].distance;
  }
  return v;
}

// ---- scans and lists --------------------------------------------------------------------

__global__ void __launch_bounds__(1024)
tileMaxDensTempKernel(const int32_t* activeList, const __half* density, const __half* temperature,
                      const __half* fuel, float* maxDensity, float* maxTemperature, float* maxFuel) {
  __shared__ float sDensity[1024];
  __shared__ float sTemperature[1024];
  __shared__ float sFuel[1024];
  const int32_t slot = activeList[blockIdx.x];
  const int32_t tid = static_cast<int32_t>(threadIdx.y * 32 + threadIdx.x);
  // Core voxel (x, y, 0) of the slot; z steps by a whole 36 x 36 plane.
  const uint64_t base = tileValueIndex(slot, static_cast<int32_t>(threadIdx.x), static_cast<int32_t>(threadIdx.y), 0);
  float d = 0.0f, t = 0.0f, f = 0.0f;
  for (int32_t z = 0; z < 32; ++z) {
    const uint64_t i = base + static_cast<uint64_t>(z) * (kTileStride * kTileStride);
    d = maxKeep(d, __half2float(density[i]));
    t = maxKeep(t, __half2float(temperature[i]));
    if (fuel) f = maxKeep(f, __half2float(fuel[i]));
  }
  sDensity[tid] = d;
  sTemperature[tid] = t;
  sFuel[tid] = f;
  __syncthreads();
  for (int32_t half = 512; half > 0; half >>= 1) {
    if (tid < half) {
      sDensity[tid] = maxKeep(sDensity[tid], sDensity[tid + half]);
      sTemperature[tid] = maxKeep(sTemperature[tid], sTemperature[tid + half]);
      sFuel[tid] = maxKeep(sFuel[tid], sFuel[tid + half]);
    }
    __syncthreads();
  }
  if (tid == 0) {
    maxDensity[slot] = sDensity[0];
    maxTemperature[slot] = sTemperature[0];
    maxFuel[slot] = sFuel[0];
  }
}

__global__ void __launch_bounds__(128)
dilateActiveTilesKernel(int32_t n, int32_t* activeList, uint64_t* slotKeys, const float* maxDensity,
                        const float* maxTemperature, const float* maxFuel, float densityThreshold,
                        float temperatureThreshold, uint64_t* hashKeys, int32_t* hashSlots, int32_t hashMask,
                        int32_t* freeList, int32_t* freeCount, int32_t* claimOverflow, int32_t* activeCount,
                        int32_t* slotMarks, uint64_t* dilateSource, int32_t recordSource, NmbCullVolume cull) {
  const int32_t i = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= n) return;
  const int32_t slot = activeList[i];
  const float md = maxDensity[slot];
  if (!tileIsBusy(md, maxTemperature[slot], maxFuel[slot], densityThreshold, temperatureThreshold)) return;
  const uint64_t key = slotKeys[slot];
  const uint64_t record = recordSource ? sourceRecordOf(__float_as_uint(md), key) : 0;
  const int32_t tx = tileKeyX(key), ty = tileKeyY(key), tz = tileKeyZ(key);
  for (int32_t face = 0; face < 6; ++face) {
    int32_t dx, dy, dz;
    faceOffset(face, &dx, &dy, &dz);
    const int32_t nx = tx + dx, ny = ty + dy, nz = tz + dz;
    if (cullPlanesInUse(cull.planeCount) > 0 && tileOutsideCull(cull, nx, ny, nz)) continue;
    const int32_t got = claimTileSlot(makeTileKey(nx, ny, nz), hashKeys, hashSlots, hashMask, freeList,
                                      freeCount, claimOverflow, activeList, activeCount, slotKeys);
    if (got < 0) continue;
    if (slotMarks) slotMarks[got] = 1;
    if (recordSource)
      atomicMax(reinterpret_cast<unsigned long long*>(dilateSource + got), static_cast<unsigned long long>(record));
  }
}

__global__ void __launch_bounds__(128)
cameraCullTilesKernel(int32_t n, const int32_t* activeList, const uint64_t* slotKeys, NmbCullVolume cull,
                      float* maxDensity, float* maxTemperature, float* maxFuel, int32_t* slotMarks,
                      int32_t* idleChecks, int32_t graceChecks, int32_t* cullCount) {
  const int32_t i = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= n || cullPlanesInUse(cull.planeCount) == 0) return;
  const int32_t slot = activeList[i];
  const uint64_t key = slotKeys[slot];
  if (!tileOutsideCull(cull, tileKeyX(key), tileKeyY(key), tileKeyZ(key))) return;
  maxDensity[slot] = 0.0f;
  maxTemperature[slot] = 0.0f;
  maxFuel[slot] = 0.0f;
  slotMarks[slot] = 0;
  idleChecks[slot] = graceChecks - 1;
  atomicAdd(cullCount, 1);
}

__global__ void __launch_bounds__(128)
deactivateCompactKernel(int32_t n, const int32_t* activeList, int32_t* idleChecks, int32_t* freeList,
                        int32_t* freeCount, const float* maxDensity, const float* maxTemperature,
                        const float* maxFuel, const int32_t* slotMarks, int32_t* keptList, int32_t* keptCount,
                        float densityThreshold, float temperatureThreshold, int32_t graceChecks) {
  const int32_t i = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= n) return;
  const int32_t slot = activeList[i];
  const bool busy =
      tileIsBusy(maxDensity[slot], maxTemperature[slot], maxFuel[slot], densityThreshold, temperatureThreshold) ||
      slotMarks[slot] != 0;
  if (busy) {
    idleChecks[slot] = 0;
  } else {
    const int32_t idle = idleChecks[slot] + 1;
    if (idle >= graceChecks) {
      idleChecks[slot] = 0;
      freeList[atomicAdd(freeCount, 1)] = slot;
      return;
    }
    idleChecks[slot] = idle;
  }
  keptList[atomicAdd(keptCount, 1)] = slot;
}

__global__ void __launch_bounds__(256) slotHighWaterKernel(const int32_t* activeList, int32_t n, int32_t* out) {
  const int32_t i = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i < n) atomicMax(out, activeList[i]);
}

__global__ void setAllocFloorKernel(int32_t floor) {
  if (blockIdx.x == 0 && threadIdx.x == 0) g_allocFloor = floor;
}

__global__ void aabbInitKernel(int32_t* bounds) {
  if (blockIdx.x != 0 || threadIdx.x != 0) return;
  for (int32_t a = 0; a < 3; ++a) {
    bounds[a] = 2147483647;
    bounds[a + 3] = -2147483647 - 1;
  }
}

__global__ void __launch_bounds__(128)
aabbReduceKernel(int32_t n, const int32_t* activeList, const uint64_t* slotKeys, int32_t* bounds) {
  const int32_t i = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= n) return;
  const uint64_t key = slotKeys[activeList[i]];
  const int32_t tx = tileKeyX(key) * 32, ty = tileKeyY(key) * 32, tz = tileKeyZ(key) * 32;
  atomicMin(bounds + 0, tx);
  atomicMin(bounds + 1, ty);
  atomicMin(bounds + 2, tz);
  atomicMax(bounds + 3, tx + 32);
  atomicMax(bounds + 4, ty + 32);
  atomicMax(bounds + 5, tz + 32);
}

// ---- new slots -------------------------------------------------------------------------

__global__ void __launch_bounds__(256)
zeroNewSlotsKernel(const int32_t* activeList, int32_t start, int32_t count, __half* density, __half* temperature,
                   __half* fuel, __half* flame, __half* velocityX, __half* velocityY, __half* velocityZ,
                   float* pressureA, float* pressureB, __half* colourR, __half* colourG, __half* colourB,
                   __half* crackle, float* tileMaxDensity, float* tileMaxTemperature, float* tileMaxFuel) {
  if (static_cast<int32_t>(blockIdx.x) >= count) return;
  const int32_t slot = activeList[start + static_cast<int32_t>(blockIdx.x)];
  // The slot still holds its previous owner's maxima (or none): unknown until scanned.
  if (threadIdx.x == 0) {
    if (tileMaxDensity) tileMaxDensity[slot] = kTileMaximumUnknown;
    if (tileMaxTemperature) tileMaxTemperature[slot] = kTileMaximumUnknown;
    if (tileMaxFuel) tileMaxFuel[slot] = kTileMaximumUnknown;
  }
  const uint64_t base = static_cast<uint64_t>(slot) * kTileValues;
  // Half channels are cleared through their bit patterns.
  zeroBlock(reinterpret_cast<uint16_t*>(density), base);
  zeroBlock(reinterpret_cast<uint16_t*>(temperature), base);
  zeroBlock(reinterpret_cast<uint16_t*>(fuel), base);
  zeroBlock(reinterpret_cast<uint16_t*>(flame), base);
  zeroBlock(reinterpret_cast<uint16_t*>(velocityX), base);
  zeroBlock(reinterpret_cast<uint16_t*>(velocityY), base);
  zeroBlock(reinterpret_cast<uint16_t*>(velocityZ), base);
  zeroBlock(pressureA, base);
  zeroBlock(pressureB, base);
  zeroBlock(reinterpret_cast<uint16_t*>(colourR), base);
  zeroBlock(reinterpret_cast<uint16_t*>(colourG), base);
  zeroBlock(reinterpret_cast<uint16_t*>(colourB), base);
  zeroBlock(reinterpret_cast<uint16_t*>(crackle), base);
}

__global__ void __launch_bounds__(1024)
seedNewTileVelocityKernel(const int32_t* activeList, int32_t start, int32_t count, const uint64_t* slotKeys,
                          const uint64_t* dilateSource, const uint64_t* hashKeys, const int32_t* hashSlots,
                          int32_t hashMask, __half* velocityX, __half* velocityY, __half* velocityZ) {
  __shared__ int32_t sSourceSlot;
  __shared__ int32_t sFace;
  if (static_cast<int32_t>(blockIdx.x) >= count) return;
  const int32_t slot = activeList[start + static_cast<int32_t>(blockIdx.x)];
  if (threadIdx.x == 0 && threadIdx.y == 0) {
    sSourceSlot = -1;
    sFace = 0;
    const uint64_t record = dilateSource[slot];
    if (record != 0 && hashMask >= 0) {
      const uint64_t key = slotKeys[slot];
      const uint32_t wanted = static_cast<uint32_t>(record);
      const int32_t tx = tileKeyX(key), ty = tileKeyY(key), tz = tileKeyZ(key);
      for (int32_t face = 0; face < 6; ++face) {
        int32_t dx, dy, dz;
        faceOffset(face, &dx, &dy, &dz);
        const uint64_t nkey = makeTileKey(tx + dx, ty + dy, tz + dz);
        if (nkey == kEmptyTileKey || static_cast<uint32_t>(tileHashValue(nkey) >> 32) != wanted) continue;
        const int32_t found = lookupTileSlot(nkey, hashKeys, hashSlots, hashMask);
        if (found >= 0) {
          sSourceSlot = found;
          sFace = face;
          break;
        }
      }
    }
  }
  __syncthreads();
  const int32_t source = sSourceSlot;
  if (source < 0) return;
  // The source lies on side `face` of the new tile: d = own - source is +1 on
  // that axis for a source on the low side (even faces), -1 on the high side.
  const int32_t axis = sFace >> 1;
  const bool lowSide = (sFace & 1) == 0;
  const int32_t x = static_cast<int32_t>(threadIdx.x), y = static_cast<int32_t>(threadIdx.y);
  const int32_t faceLocal = lowSide ? 31 : 0;  // the source's voxels on the shared face
  for (int32_t z = 0; z < 32; ++z) {
    const int32_t along = axis == 0 ? x : (axis == 1 ? y : z);
    const int32_t k = lowSide ? along : 31 - along;  // layers from the shared face
    if (k >= 4) continue;                             // weight 0: the voxel keeps its zero
    const float weight = 1.0f - 0.25f * static_cast<float>(k);
    const uint64_t si = tileValueIndex(source, axis == 0 ? faceLocal : x, axis == 1 ? faceLocal : y,
                                       axis == 2 ? faceLocal : z);
    const uint64_t di = tileValueIndex(slot, x, y, z);
    velocityX[di] = __float2half_rn(__half2float(velocityX[si]) * weight);
    velocityY[di] = __float2half_rn(__half2float(velocityY[si]) * weight);
    velocityZ[di] = __float2half_rn(__half2float(velocityZ[si]) * weight);
  }
}

__global__ void __launch_bounds__(1024) zeroPageCheckKernel(const uint32_t* page, int32_t words, int32_t* result) {
  uint32_t any = 0;
  for (int32_t i = static_cast<int32_t>(threadIdx.x); i < words; i += static_cast<int32_t>(blockDim.x)) any |= page[i];
  if (__syncthreads_or(any != 0) && threadIdx.x == 0) atomicOr(result, 1);
}

// ---- launchers ---------------------------------------------------------------------------

void launchTileMaxDensTemp(int32_t n, const int32_t* activeList, const __half* density, const __half* temperature,
                           const __half* fuel, float* maxDensity, float* maxTemperature, float* maxFuel,
                           void* holder) {
  if (n <= 0) return;
  NMB_LAUNCH(tileMaxDensTempKernel, n, dim3(32, 32), 0, holderStream(holder))
  (activeList, density, temperature, fuel, maxDensity, maxTemperature, maxFuel);
}

void launchDilateActiveTiles(int32_t n, int32_t* activeList, uint64_t* slotKeys, const float* maxDensity,
                             const float* maxTemperature, const float* maxFuel, float densityThreshold,
                             float temperatureThreshold, uint64_t* hashKeys, int32_t* hashSlots, int32_t hashMask,
                             int32_t* freeList, int32_t* freeCount, int32_t* claimOverflow, int32_t* activeCount,
                             int32_t* slotMarks, uint64_t* dilateSource, int32_t recordSource,
                             const NmbCullVolume& cull, void* holder) {
  if (n <= 0) return;
  NMB_LAUNCH(dilateActiveTilesKernel, (n + 127) / 128, 128, 0, holderStream(holder))
  (n, activeList, slotKeys, maxDensity, maxTemperature, maxFuel, densityThreshold, temperatureThreshold, hashKeys,
   hashSlots, hashMask, freeList, freeCount, claimOverflow, activeCount, slotMarks, dilateSource, recordSource,
   cull);
}

void launchCameraCullTiles(int32_t n, const int32_t* activeList, const uint64_t* slotKeys, const NmbCullVolume& cull,
                           float* maxDensity, float* maxTemperature, float* maxFuel, int32_t* slotMarks,
                           int32_t* idleChecks, int32_t graceChecks, int32_t* cullCount, void* holder) {
  if (n <= 0 || cullPlanesInUse(cull.planeCount) == 0) return;
  NMB_LAUNCH(cameraCullTilesKernel, (n + 127) / 128, 128, 0, holderStream(holder))
  (n, activeList, slotKeys, cull, maxDensity, maxTemperature, maxFuel, slotMarks, idleChecks, graceChecks,
   cullCount);
}

void launchDeactivateCompact(int32_t n, const int32_t* activeList, int32_t* idleChecks, int32_t* freeList,
                             int32_t* freeCount, const float* maxDensity, const float* maxTemperature,
                             const float* maxFuel, const int32_t* slotMarks, int32_t* keptList, int32_t* keptCount,
                             float densityThreshold, float temperatureThreshold, int32_t graceChecks,
                             void* holder) {
  if (n <= 0) return;
  NMB_LAUNCH(deactivateCompactKernel, (n + 127) / 128, 128, 0, holderStream(holder))
  (n, activeList, idleChecks, freeList, freeCount, maxDensity, maxTemperature, maxFuel, slotMarks, keptList,
   keptCount, densityThreshold, temperatureThreshold, graceChecks);
}

void launchSlotHighWater(const int32_t* activeList, int32_t n, int32_t* out, void* holder) {
  if (n <= 0) return;
  NMB_LAUNCH(slotHighWaterKernel, (n + 255) / 256, 256, 0, holderStream(holder))(activeList, n, out);
}

void launchSetAllocFloor(int32_t floor, void* holder) {
  NMB_LAUNCH(setAllocFloorKernel, 1, 1, 0, holderStream(holder))(floor);
}

void launchAabbInit(int32_t* bounds, void* holder) {
  NMB_LAUNCH(aabbInitKernel, 1, 1, 0, holderStream(holder))(bounds);
}

void launchAabbReduce(int32_t n, const int32_t* activeList, const uint64_t* slotKeys, int32_t* bounds,
                      void* holder) {
  if (n <= 0) return;
  NMB_LAUNCH(aabbReduceKernel, (n + 127) / 128, 128, 0, holderStream(holder))(n, activeList, slotKeys, bounds);
}

void launchZeroNewSlots(const int32_t* activeList, int32_t start, int32_t count, __half* density,
                        __half* temperature, __half* fuel, __half* flame, __half* velocityX, __half* velocityY,
                        __half* velocityZ, float* pressureA, float* pressureB, __half* colourR, __half* colourG,
                        __half* colourB, __half* crackle, float* tileMaxDensity, float* tileMaxTemperature,
                        float* tileMaxFuel, void* holder) {
  if (count <= 0) return;
  NMB_LAUNCH(zeroNewSlotsKernel, count, 256, 0, holderStream(holder))
  (activeList, start, count, density, temperature, fuel, flame, velocityX, velocityY, velocityZ, pressureA,
   pressureB, colourR, colourG, colourB, crackle, tileMaxDensity, tileMaxTemperature, tileMaxFuel);
}

void launchSeedNewTileVelocity(const int32_t* activeList, int32_t start, int32_t count, const uint64_t* slotKeys,
                               const uint64_t* dilateSource, const uint64_t* hashKeys, const int32_t* hashSlots,
                               int32_t hashMask, __half* velocityX, __half* velocityY, __half* velocityZ,
                               void* holder) {
  if (count <= 0) return;
  NMB_LAUNCH(seedNewTileVelocityKernel, count, dim3(32, 32), 0, holderStream(holder))
  (activeList, start, count, slotKeys, dilateSource, hashKeys, hashSlots, hashMask, velocityX, velocityY,
   velocityZ);
}

// ---- solver-level operations ---------------------------------------------------------------

namespace {
template <class T>
T* poolData(ChannelPool& p) {
  return static_cast<T*>(p.data);
}
}  // namespace

void scanTileMaxima(SimSolver* sim, int32_t n) {
  if (!sim || n <= 0) return;
  const __half* fuel = sim->flameLive && sim->fuelLive ? poolData<__half>(sim->fuel) : nullptr;
  launchTileMaxDensTemp(n, sim->activeList.as<int32_t>(), poolData<__half>(sim->density),
                        poolData<__half>(sim->temperature), fuel, sim->tileMaxDensity.as<float>(),
                        sim->tileMaxTemperature.as<float>(), sim->tileMaxFuel.as<float>(), &sim->stream);
}

void swapActiveLists(SimSolver* sim) {
  if (!sim) return;
  DeviceArray temp;
  moveDeviceArray(&temp, &sim->activeList);
  moveDeviceArray(&sim->activeList, &sim->spareActiveList);
  moveDeviceArray(&sim->spareActiveList, &temp);
  moveDeviceArray(&temp, &sim->activeCount);
  moveDeviceArray(&sim->activeCount, &sim->spareActiveCount);
  moveDeviceArray(&sim->spareActiveCount, &temp);
}

void compactActiveTiles(SimSolver* sim, int32_t n, int32_t graceChecks) {
  if (!sim) return;
  zeroDeviceArray32(&sim->spareActiveCount, &sim->stream);
  launchDeactivateCompact(n, sim->activeList.as<int32_t>(), sim->idleChecks.as<int32_t>(),
                          sim->freeList.as<int32_t>(), sim->freeCount.as<int32_t>(), sim->tileMaxDensity.as<float>(),
                          sim->tileMaxTemperature.as<float>(), sim->tileMaxFuel.as<float>(),
                          sim->slotMarks.as<int32_t>(), sim->spareActiveList.as<int32_t>(),
                          sim->spareActiveCount.as<int32_t>(), kTileDensityThreshold, kTileTemperatureThreshold,
                          graceChecks, &sim->stream);
  swapActiveLists(sim);
}

int32_t readSlotHighWater(SimSolver* sim, int32_t n) {
  if (!sim || !sim->spareActiveCount.data) return -1;
  fillDeviceArray32(&sim->spareActiveCount, 0xFF, &sim->stream);
  launchSlotHighWater(sim->activeList.as<int32_t>(), n, sim->spareActiveCount.as<int32_t>(), &sim->stream);
  int32_t high = -1;
  if (copyDeviceToHostAsync(&high, sim->spareActiveCount.data, sizeof(high), &sim->stream) != cudaSuccess)
    return -1;
  if (cudaStreamSynchronize(sim->stream.stream) != cudaSuccess) return -1;
  return high;
}

void computeActiveBounds(SimSolver* sim, int32_t n) {
  if (!sim || !sim->activeBounds.data) return;
  launchAabbInit(sim->activeBounds.as<int32_t>(), &sim->stream);
  launchAabbReduce(n, sim->activeList.as<int32_t>(), sim->slotKeys.as<uint64_t>(), sim->activeBounds.as<int32_t>(),
                   &sim->stream);
}

void zeroNewSlots(SimSolver* sim, int32_t start, int32_t count) {
  if (!sim || count <= 0) return;
  __half* fuel = sim->flameLive && sim->fuelLive ? poolData<__half>(sim->fuel) : nullptr;
  __half* flame = sim->flameLive ? poolData<__half>(sim->flame) : nullptr;
  __half* crackle =
      sim->flameLive && sim->crackleLive && tuning::crackleChannelOn ? poolData<__half>(sim->crackle) : nullptr;
  __half* r = sim->hasColour ? poolData<__half>(sim->colourR) : nullptr;
  __half* g = sim->hasColour ? poolData<__half>(sim->colourG) : nullptr;
  __half* b = sim->hasColour ? poolData<__half>(sim->colourB) : nullptr;
  launchZeroNewSlots(sim->activeList.as<int32_t>(), start, count, poolData<__half>(sim->density),
                     poolData<__half>(sim->temperature), fuel, flame, poolData<__half>(sim->velocityX),
                     poolData<__half>(sim->velocityY), poolData<__half>(sim->velocityZ),
                     poolData<float>(sim->pressureA), poolData<float>(sim->pressureB), r, g, b, crackle,
                     sim->tileMaxDensity.as<float>(), sim->tileMaxTemperature.as<float>(),
                     sim->tileMaxFuel.as<float>(), &sim->stream);
}

void seedNewTileVelocity(SimSolver* sim, int32_t start, int32_t count) {
  if (!sim || count <= 0) return;
  launchSeedNewTileVelocity(sim->activeList.as<int32_t>(), start, count, sim->slotKeys.as<uint64_t>(),
                            sim->dilateSource.as<uint64_t>(), sim->hashKeys.as<uint64_t>(),
                            sim->hashSlots.as<int32_t>(), sim->hashMask, poolData<__half>(sim->velocityX),
                            poolData<__half>(sim->velocityY), poolData<__half>(sim->velocityZ), &sim->stream);
}
