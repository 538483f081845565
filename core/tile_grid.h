// Sparse tile grid: space is cut into 32^3-voxel tiles; each occupied tile
// owns one slot of a fixed-size pool, and every field channel keeps one
// 36^3 block (core plus a 2-voxel apron) per slot. This header holds the tile
// key, the slot layout, the open-addressing hash from keys to slots and the
// lock-free claim; the tables live in device memory (TileTables).
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "nmb_cuda.h"

#include "core/device_array.h"

#include <cstdint>

#if defined(NMB_BACKEND_CUDA)
#define NMB_TILE_HD __host__ __device__ __forceinline__
#define NMB_TILE_DI __device__ __forceinline__
#else
#define NMB_TILE_HD inline
#define NMB_TILE_DI inline
#endif

// ---- tiles and the slot layout ----------------------------------------------
constexpr int32_t kTileSize = 32;        // core voxels per axis
constexpr int32_t kTileApron = 2;        // apron voxels on every side
constexpr int32_t kTileStride = 36;      // values per row of a slot block
constexpr int32_t kTileValues = 46656;   // 36^3 values per slot
constexpr int32_t kTileCoreOffset = 2666;  // index of core voxel (0,0,0) in its block
constexpr int32_t kTileCoordMin = -1048576;  // 21-bit signed tile coordinates
constexpr int32_t kTileCoordMax = 1048575;

// The all-ones key: no tile, in every table. Also what makeTileKey gives for a
// coordinate outside the 21-bit range, so such a tile is refused instead of
// wrapping onto another tile's key.
constexpr uint64_t kEmptyTileKey = ~0ull;

// Tile of a voxel coordinate (floor division: voxel -1 lies in tile -1) and
// the voxel's local coordinate 0..31 in it.
NMB_TILE_HD int32_t tileOfVoxel(int32_t v) { return v >> 5; }
NMB_TILE_HD int32_t localOfVoxel(int32_t v) { return v & 31; }

// floor(v / n) in single precision: the tile of a voxel position or bound
// given as a float when n is 32.
int32_t floorToTile(float v, int32_t n);

NMB_TILE_HD bool tileCoordInRange(int32_t c) { return c >= kTileCoordMin && c <= kTileCoordMax; }

// x, y, z in bits 0-20, 21-41, 42-62, each the coordinate plus 2^20.
NMB_TILE_HD uint64_t makeTileKey(int32_t x, int32_t y, int32_t z) {
  if (!tileCoordInRange(x) || !tileCoordInRange(y) || !tileCoordInRange(z)) return kEmptyTileKey;
  const uint64_t fx = (static_cast<uint64_t>(static_cast<uint32_t>(x)) & 0x1FFFFFull) ^ 0x100000ull;
  const uint64_t fy = (static_cast<uint64_t>(static_cast<uint32_t>(y)) & 0x1FFFFFull) ^ 0x100000ull;
  const uint64_t fz = (static_cast<uint64_t>(static_cast<uint32_t>(z)) & 0x1FFFFFull) ^ 0x100000ull;
  return fx | (fy << 21) | (fz << 42);
}
NMB_TILE_HD int32_t tileKeyX(uint64_t key) { return static_cast<int32_t>(key & 0x1FFFFFull) - 1048576; }
NMB_TILE_HD int32_t tileKeyY(uint64_t key) { return static_cast<int32_t>((key >> 21) & 0x1FFFFFull) - 1048576; }
NMB_TILE_HD int32_t tileKeyZ(uint64_t key) { return static_cast<int32_t>((key >> 42) & 0x1FFFFFull) - 1048576; }

// Index of local voxel (lx, ly, lz), each -2..33, of slot s in a channel
// pool. 64-bit: a pool of 50,000 slots spans more than 2^31 values.
NMB_TILE_HD uint64_t tileValueIndex(int32_t slot, int32_t lx, int32_t ly, int32_t lz) {
  return static_cast<uint64_t>(slot) * kTileValues +
         static_cast<uint64_t>(((lz + kTileApron) * kTileStride + (ly + kTileApron)) * kTileStride +
                               (lx + kTileApron));
}

// ---- the hash -----------------------------------------------------------------
// Hash entries: the smallest power of two (doubling from 1) that is at least
// max(4 x capacity, 1024). 0 when that size does not fit an int32 (the hash is
// indexed with int32), which every caller refuses.
int32_t tileHashSizeFor(int32_t tileCapacity);

// The first two multiply-xorshift steps of the MurmurHash3 64-bit finaliser.
NMB_TILE_HD uint64_t tileHashValue(uint64_t key) {
  uint64_t h = key ^ (key >> 33);
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  return h;
}
NMB_TILE_HD uint32_t tileHashStart(uint64_t key, int32_t hashMask) {
  const uint64_t h = tileHashValue(key);
  return (static_cast<uint32_t>(h) ^ static_cast<uint32_t>(h >> 33)) & static_cast<uint32_t>(hashMask);
}

// Free-list entries at the bottom of the stack that claims may not take.
extern __device__ int32_t g_allocFloor;

#if defined(NMB_DEVICE_CODE)
namespace tile_detail {
// Reads a table cell that other threads of the same kernel may be writing.
template <class T>
NMB_TILE_DI T loadShared(const T* p) {
  return *static_cast<const volatile T*>(p);
}
NMB_TILE_DI uint64_t casKey(uint64_t* entry, uint64_t expected, uint64_t key) {
  auto* p = reinterpret_cast<unsigned long long*>(entry);
#if defined(NMB_BACKEND_CUDA)
  return atomicCAS_system(p, static_cast<unsigned long long>(expected), static_cast<unsigned long long>(key));
#else
  return atomicCAS(p, static_cast<unsigned long long>(expected), static_cast<unsigned long long>(key));
#endif
}
}  // namespace tile_detail

// Slot of a tile, or -1 when it is absent (or was claimed without a slot).
NMB_TILE_DI int32_t lookupTileSlot(uint64_t key, const uint64_t* hashKeys,
                                                  const int32_t* hashSlots, int32_t hashMask) {
  if (hashMask < 0 || key == kEmptyTileKey) return -1;
  uint32_t index = tileHashStart(key, hashMask);
  for (int64_t probe = 0; probe <= hashMask; ++probe) {
    const uint64_t stored = tile_detail::loadShared(hashKeys + index);
    if (stored == key) return tile_detail::loadShared(hashSlots + index);
    if (stored == kEmptyTileKey) return -1;
    index = (index + 1) & static_cast<uint32_t>(hashMask);
  }
  return -1;
}

// Slot of a tile, claiming a free slot and activating the tile when the key
// is new. Lock-free: any number of threads may claim the same or different
// keys at once; each new key gets exactly one slot. Returns -1 (counted in
// claimOverflow) when the pool is down to the allocation floor, the hash is
// full or the key is not a valid tile; also -1 while another thread that won
// the key has not stored its slot yet (the caller skips the tile this pass).
NMB_TILE_DI int32_t claimTileSlot(uint64_t key, uint64_t* hashKeys, int32_t* hashSlots,
                                                 int32_t hashMask, const int32_t* freeList,
                                                 int32_t* freeCount, int32_t* claimOverflow,
                                                 int32_t* activeList, int32_t* activeCount,
                                                 uint64_t* slotKeys) {
  if (hashMask < 0 || key == kEmptyTileKey) {
    atomicAdd(claimOverflow, 1);
    return -1;
  }
  uint32_t index = tileHashStart(key, hashMask);
  for (int64_t probe = 0; probe <= hashMask; ++probe) {
    const uint64_t stored = tile_detail::loadShared(hashKeys + index);
    if (stored == key) return tile_detail::loadShared(hashSlots + index);
    if (stored == kEmptyTileKey) {
      const uint64_t found = tile_detail::casKey(hashKeys + index, kEmptyTileKey, key);
      if (found == kEmptyTileKey) {
        // This thread won the entry: take the top of the free stack.
        const int32_t old = atomicAdd(freeCount, -1);
        if (old <= g_allocFloor) {
          atomicAdd(freeCount, 1);
          atomicAdd(claimOverflow, 1);
          *static_cast<volatile int32_t*>(hashSlots + index) = -1;
          return -1;
        }
        const int32_t slot = freeList[old - 1];
        *static_cast<volatile int32_t*>(hashSlots + index) = slot;
        slotKeys[slot] = key;
        activeList[atomicAdd(activeCount, 1)] = slot;
        return slot;
      }
      if (found == key) return tile_detail::loadShared(hashSlots + index);
    }
    index = (index + 1) & static_cast<uint32_t>(hashMask);
  }
  atomicAdd(claimOverflow, 1);
  return -1;
}

#endif  // NMB_DEVICE_CODE

// ---- kernels ------------------------------------------------------------------
__global__ void hashInsertActiveKernel(int32_t n, const int32_t* activeList, const uint64_t* slotKeys,
                                       uint64_t* hashKeys, int32_t* hashSlots, int32_t hashMask);
__global__ void initFreeListKernel(int32_t* freeList, int32_t* freeCount, int32_t capacity);
__global__ void releaseSlotsKernel(const int32_t* list, int32_t offset, int32_t count, int32_t* freeList,
                                   int32_t* freeCount, int32_t* idleChecks);

// ---- the tables ------------------------------------------------------------------
// The per-slot tables and cells of one tile grid.
struct TileTables {
  int32_t tileCapacity = 0;
  int32_t hashSize = 0;
  int32_t hashMask = -1;
  DeviceArray hashKeys;           // uint64 x hashSize, all-ones = empty
  DeviceArray hashSlots;          // int32 x hashSize, -1 = claimed without a slot
  DeviceArray slotKeys;           // uint64 x capacity: key of the tile that last got the slot
  DeviceArray freeList;           // int32 x capacity: stack of free slots
  DeviceArray freeCount;          // int32 x 1
  DeviceArray activeList;         // int32 x capacity
  DeviceArray activeCount;        // int32 x 1
  DeviceArray spareActiveList;    // int32 x capacity
  DeviceArray spareActiveCount;   // int32 x 1
  DeviceArray slotMarks;          // int32 x capacity
  DeviceArray idleChecks;         // int32 x capacity
  DeviceArray tileMaxDensity;     // float x capacity
  DeviceArray tileMaxTemperature; // float x capacity
  DeviceArray tileMaxFuel;        // float x capacity
  DeviceArray dilateSource;       // uint64 x capacity
  DeviceArray claimOverflow;      // int32 x 1
  DeviceArray activeBounds;       // int32 x 6
};

// The same tables wherever a grid holds them (a TileTables, or the members of
// a SimSolver): the one place that sizes, allocates, resets and frees them.
struct TileTableRefs {
  int32_t tileCapacity = 0;
  int32_t hashSize = 0;
  DeviceArray* hashKeys = nullptr;
  DeviceArray* hashSlots = nullptr;
  DeviceArray* slotKeys = nullptr;
  DeviceArray* freeList = nullptr;
  DeviceArray* freeCount = nullptr;
  DeviceArray* activeList = nullptr;
  DeviceArray* activeCount = nullptr;
  DeviceArray* spareActiveList = nullptr;
  DeviceArray* spareActiveCount = nullptr;
  DeviceArray* slotMarks = nullptr;
  DeviceArray* idleChecks = nullptr;
  DeviceArray* tileMaxDensity = nullptr;
  DeviceArray* tileMaxTemperature = nullptr;
  DeviceArray* tileMaxFuel = nullptr;
  DeviceArray* dilateSource = nullptr;
  DeviceArray* claimOverflow = nullptr;
  DeviceArray* activeBounds = nullptr;
};
TileTableRefs tileTableRefs(TileTables* t);

// Allocates every table of `refs` for its capacity and hash size; on failure
// the ones allocated are freed and false is returned.
bool allocTileTableRefs(const TileTableRefs& refs);
void freeTileTableRefs(const TileTableRefs& refs);
// Empties the grid on the holder's stream: 0xFF into the hash, slotKeys and
// both active lists, zero counts, marks, idle checks, overflow and maxima, an
// empty box (minimum above maximum) in activeBounds, then the free list as
// capacity - 1 .. 0 from the bottom.
void resetTileTableRefs(const TileTableRefs& refs, void* holder);

// Allocates every table for `capacity` slots (capacity >= 1, hash size as
// tileHashSizeFor); on failure all are freed and false is returned.
bool allocTileTables(TileTables* t, int32_t capacity);
void freeTileTables(TileTables* t);
// resetTileTableRefs on the tables.
void resetTileTables(TileTables* t, void* holder);

// Launchers on the holder's stream.
void launchHashInsertActive(int32_t n, const int32_t* activeList, const uint64_t* slotKeys,
                            uint64_t* hashKeys, int32_t* hashSlots, int32_t hashMask, void* holder);
void launchInitFreeList(int32_t* freeList, int32_t* freeCount, int32_t capacity, void* holder);
void launchReleaseSlots(const int32_t* list, int32_t offset, int32_t count, int32_t* freeList,
                        int32_t* freeCount, int32_t* idleChecks, void* holder);
// Uploads g_allocFloor with a blocking copy.
bool uploadAllocFloor(int32_t floor);
