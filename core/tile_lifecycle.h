// Tile lifecycle: the kernels and host routines that grow, shrink and cull the
// set of active tiles of a simulation, clear and seed new slots, commit and
// trim the channel pools to the slots in use, switch the fire channels between
// private pages and the shared zero page, and check that nobody wrote into the
// shared zero page.
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "nmb_cuda.h"

#include <cstdint>

struct SimSolver;
struct NmbCullPlane;

#if defined(NMB_BACKEND_CUDA)
#define NMB_CULL_HD __host__ __device__ __forceinline__
#else
#define NMB_CULL_HD inline
#endif

// ---- camera cull volume ---------------------------------------------------------
inline constexpr int32_t kCullVolumePlanes = 16;

// Passed by value to the kernels. A point p is outside plane i when
// nx px + ny py + nz pz > d + margin; a planeCount outside 1..16 switches
// culling off (more planes than the volume holds means the camera's volume is
// not known, so none is used rather than a part of it).
struct NmbCullVolume {
  int32_t planeCount;
  float margin;
  float planes[kCullVolumePlanes][4];  // (nx, ny, nz, d) in voxel units
};

// Planes of a volume that are used: the count when it is 1..16, else 0.
NMB_CULL_HD int32_t cullPlanesInUse(int32_t planeCount) {
  return planeCount >= 1 && planeCount <= kCullVolumePlanes ? planeCount : 0;
}

// A cull volume from a plane list: no planes for a count outside 1..16 or a
// null list.
NmbCullVolume makeCullVolume(int32_t planeCount, float margin, const NmbCullPlane* planes);

// ---- thresholds and counts the step passes -------------------------------------------
inline constexpr float kTileDensityThreshold = 0.001f;     // density and fuel
inline constexpr float kTileTemperatureThreshold = 1.0f;
// A per-tile maximum not yet scanned (a slot claimed this substep): above
// every threshold, so nothing skips or releases the tile on the old owner's
// values before its first scan.
inline constexpr float kTileMaximumUnknown = 3.0e38f;
inline constexpr int32_t kTileCommitHeadroomSlots = 64;   // committed slots kept above the high water
// Quiet checks before a tile is released: eight frames' worth of substeps.
int32_t tileGraceChecks(int32_t substeps);

// ---- kernels ------------------------------------------------------------------------
// One 32 x 32 block per active tile: per-slot maxima of density, temperature and
// fuel over the core. A null fuel channel gives a fuel maximum of 0.
__global__ void tileMaxDensTempKernel(const int32_t* activeList, const __half* density,
                                      const __half* temperature, const __half* fuel, float* maxDensity,
                                      float* maxTemperature, float* maxFuel);

// Thread per active tile: claims the six face neighbours of every tile above
// the thresholds, marks them (slotMarks may be null) and, when recordSource is
// non-zero, keeps the strongest source record per claimed neighbour.
__global__ void dilateActiveTilesKernel(int32_t n, int32_t* activeList, uint64_t* slotKeys,
                                        const float* maxDensity, const float* maxTemperature,
                                        const float* maxFuel, float densityThreshold,
                                        float temperatureThreshold, uint64_t* hashKeys, int32_t* hashSlots,
                                        int32_t hashMask, int32_t* freeList, int32_t* freeCount,
                                        int32_t* claimOverflow, int32_t* activeCount, int32_t* slotMarks,
                                        uint64_t* dilateSource, int32_t recordSource, NmbCullVolume cull);

// Thread per active tile: a tile outside the cull volume loses its maxima and
// mark and is left one quiet check short of release.
__global__ void cameraCullTilesKernel(int32_t n, const int32_t* activeList, const uint64_t* slotKeys,
                                      NmbCullVolume cull, float* maxDensity, float* maxTemperature,
                                      float* maxFuel, int32_t* slotMarks, int32_t* idleChecks,
                                      int32_t graceChecks, int32_t* cullCount);

// Thread per active tile: keeps busy and marked tiles, counts quiet checks of
// the others and returns a tile's slot to the free list at the graceChecks-th.
__global__ void deactivateCompactKernel(int32_t n, const int32_t* activeList, int32_t* idleChecks,
                                        int32_t* freeList, int32_t* freeCount, const float* maxDensity,
                                        const float* maxTemperature, const float* maxFuel,
                                        const int32_t* slotMarks, int32_t* keptList, int32_t* keptCount,
                                        float densityThreshold, float temperatureThreshold,
                                        int32_t graceChecks);

// Atomic maximum of the listed slots into *out.
__global__ void slotHighWaterKernel(const int32_t* activeList, int32_t n, int32_t* out);
// One thread stores the allocation floor of the claims.
__global__ void setAllocFloorKernel(int32_t floor);

__global__ void aabbInitKernel(int32_t* bounds);
__global__ void aabbReduceKernel(int32_t n, const int32_t* activeList, const uint64_t* slotKeys,
                                 int32_t* bounds);

// One 256-thread block per new tile (active entries start .. start + count - 1):
// zeros the whole block (core and apron) of every non-null channel, and marks
// the slot's per-tile maxima (when given) unknown until the next scan.
__global__ void zeroNewSlotsKernel(const int32_t* activeList, int32_t start, int32_t count, __half* density,
                                   __half* temperature, __half* fuel, __half* flame, __half* velocityX,
                                   __half* velocityY, __half* velocityZ, float* pressureA, float* pressureB,
                                   __half* colourR, __half* colourG, __half* colourB, __half* crackle,
                                   float* tileMaxDensity, float* tileMaxTemperature, float* tileMaxFuel);

// One 32 x 32 block per new tile: copies the velocity of the source neighbour's
// face voxels into the first four layers, weighted 1, 0.75, 0.5, 0.25.
__global__ void seedNewTileVelocityKernel(const int32_t* activeList, int32_t start, int32_t count,
                                          const uint64_t* slotKeys, const uint64_t* dilateSource,
                                          const uint64_t* hashKeys, const int32_t* hashSlots, int32_t hashMask,
                                          __half* velocityX, __half* velocityY, __half* velocityZ);

// One block of 1,024 threads: ORs 1 into *result when any word is non-zero.
__global__ void zeroPageCheckKernel(const uint32_t* page, int32_t words, int32_t* result);

// Source record of a dilation: density maximum bits above the high 32 bits of
// the source tile's hash value.
uint64_t dilateSourceRecord(float maxDensity, uint64_t sourceKey);

// ---- launchers (on the holder's stream; nothing is launched for n <= 0) -----------------
void launchTileMaxDensTemp(int32_t n, const int32_t* activeList, const __half* density,
                           const __half* temperature, const __half* fuel, float* maxDensity,
                           float* maxTemperature, float* maxFuel, void* holder);
void launchDilateActiveTiles(int32_t n, int32_t* activeList, uint64_t* slotKeys, const float* maxDensity,
                             const float* maxTemperature, const float* maxFuel, float densityThreshold,
                             float temperatureThreshold, uint64_t* hashKeys, int32_t* hashSlots,
                             int32_t hashMask, int32_t* freeList, int32_t* freeCount, int32_t* claimOverflow,
                             int32_t* activeCount, int32_t* slotMarks, uint64_t* dilateSource,
                             int32_t recordSource, const NmbCullVolume& cull, void* holder);
void launchCameraCullTiles(int32_t n, const int32_t* activeList, const uint64_t* slotKeys,
                           const NmbCullVolume& cull, float* maxDensity, float* maxTemperature, float* maxFuel,
                           int32_t* slotMarks, int32_t* idleChecks, int32_t graceChecks, int32_t* cullCount,
                           void* holder);
void launchDeactivateCompact(int32_t n, const int32_t* activeList, int32_t* idleChecks, int32_t* freeList,
                             int32_t* freeCount, const float* maxDensity, const float* maxTemperature,
                             const float* maxFuel, const int32_t* slotMarks, int32_t* keptList,
                             int32_t* keptCount, float densityThreshold, float temperatureThreshold,
                             int32_t graceChecks, void* holder);
void launchSlotHighWater(const int32_t* activeList, int32_t n, int32_t* out, void* holder);
void launchSetAllocFloor(int32_t floor, void* holder);
void launchAabbInit(int32_t* bounds, void* holder);
void launchAabbReduce(int32_t n, const int32_t* activeList, const uint64_t* slotKeys, int32_t* bounds,
                      void* holder);
void launchZeroNewSlots(const int32_t* activeList, int32_t start, int32_t count, __half* density,
                        __half* temperature, __half* fuel, __half* flame, __half* velocityX, __half* velocityY,
                        __half* velocityZ, float* pressureA, float* pressureB, __half* colourR,
                        __half* colourG, __half* colourB, __half* crackle, float* tileMaxDensity,
                        float* tileMaxTemperature, float* tileMaxFuel, void* holder);
void launchSeedNewTileVelocity(const int32_t* activeList, int32_t start, int32_t count,
                               const uint64_t* slotKeys, const uint64_t* dilateSource, const uint64_t* hashKeys,
                               const int32_t* hashSlots, int32_t hashMask, __half* velocityX,
                               __half* velocityY, __half* velocityZ, void* holder);

// ---- solver-level operations -----------------------------------------------------------
// Maxima of the first n active tiles into the solver's per-slot tables; fuel
// is read only when flame and fuel are live.
void scanTileMaxima(SimSolver* sim, int32_t n);
// Deactivation of the first n active tiles: the survivors go to the spare list,
// which then becomes the active list (lists and count cells swapped).
void compactActiveTiles(SimSolver* sim, int32_t n, int32_t graceChecks);
// Exchanges activeList / activeCount with spareActiveList / spareActiveCount.
void swapActiveLists(SimSolver* sim);
// Highest slot among the first n active tiles, through the spare count cell
// (blocking read); -1 for an empty list or a failed read.
int32_t readSlotHighWater(SimSolver* sim, int32_t n);
// Bounds of the first n active tiles into activeBounds.
void computeActiveBounds(SimSolver* sim, int32_t n);
// Clears the new active entries start .. start + count - 1 of every channel the
// solver's fire and colour state carries (crackle only with the crackle switch),
// and marks their per-tile maxima unknown.
void zeroNewSlots(SimSolver* sim, int32_t start, int32_t count);
// Seeds the velocity of those entries from their recorded dilation source.
void seedNewTileVelocity(SimSolver* sim, int32_t start, int32_t count);

// ---- channel pools --------------------------------------------------------------------
// Commits every live pool for `slots` slots and keeps the fire group on either
// cleared private pages or the shared zero page. Sets committedSlots once the
// smoke, fire and velocity pools succeeded. False when any commit failed (the
// commits that succeeded stay).
bool resizeFieldChannels(SimSolver* sim, int32_t slots);
// Gives back the pages of every page-backed pool beyond `slots` slots.
void trimFieldChannels(SimSolver* sim, int32_t slots);

// Fire group transitions (page pool on; with plain pools the group is always
// live). A fire channel is only ever flagged live over committed pages that
// were cleared. enableFlameChannels / enableFuelChannel return false when the
// pages could not be had: the channels they meant to make private stay on the
// zero page, dormant, and the caller must not write them (the step fails as
// out of memory).
bool enableFlameChannels(SimSolver* sim);
bool enableFuelChannel(SimSolver* sim);
// Hands the fire group back to the zero page; when the zero page cannot be
// mapped the group stays live on cleared private pages. False only when
// neither could be had: the group is then not live and holds no usable pages.
bool releaseFireChannels(SimSolver* sim);

// End-of-step check of the shared zero page (skipped while the whole fire group
// is private). True when the page was found written: it is counted in
// tripwireCount, zeroed again, and the fire group is made private.
bool checkSharedZeroPage(SimSolver* sim);
