// NvdbState: the GPU-resident copy of one loaded volume frame of the render
// effect (one per render layer, Combine source and merged result): tiled
// half-precision field pools of 34^3 values per tile (32^3 core plus a
// one-voxel apron), the device tile hash shared with the simulation's tile
// grid (core/tile_grid.h), the tables the volume renderer reads, and what
// decides whether the next request can reuse the frame already held (the
// path, the factors, and the file's version when it was read).
//
// The arrays only grow; shrinkNvdbState gives the field pools back after three
// loads in a row that needed less than half of them. Not thread-safe: the
// render effect uses a state only under its effect-wide lock.
#pragma once

#include "core/device_array.h"
#include "core/gpu_memory.h"
#include "volume_io/file_version.h"

#include <cstdint>
#include <string>

constexpr int32_t kNvdbTileSize = 32;       // core voxels along a tile edge
constexpr int32_t kNvdbTileDim = 34;        // stored values along a tile edge
constexpr int32_t kNvdbTileValues = 39304;  // 34^3 values per tile and field
constexpr int32_t kNvdbTileCoreOffset = 1191;  // element of core voxel (0,0,0) in its block
constexpr int32_t kNvdbOccluderMattes = 4;

// Element of local voxel (lx, ly, lz), each -1..32, of the tile in slot s.
inline uint64_t nvdbTileIndex(int32_t slot, int32_t lx, int32_t ly, int32_t lz) {
  return static_cast<uint64_t>(slot) * kNvdbTileValues +
         static_cast<uint64_t>(lz * (kNvdbTileDim * kNvdbTileDim) + ly * kNvdbTileDim + lx + kNvdbTileCoreOffset);
}

struct NvdbState {
  int32_t tileSize = kNvdbTileSize;
  int32_t tileDim = kNvdbTileDim;
  int32_t tileValues = kNvdbTileValues;
  int32_t tileCapacity = 0;
  int32_t tileCount = 0;
  int32_t hashCapacity = 0;
  int32_t hashMask = 0;
  int32_t underUsedLoads = 0;
  CudaStreamHolder stream;

  DeviceArray density;      // half
  DeviceArray temperature;  // half
  DeviceArray colourX, colourY, colourZ;  // half
  DeviceArray sourceId;     // uint8, filled by the merge only
  DeviceArray flame;        // half
  DeviceArray velocityX, velocityY, velocityZ;  // half

  bool hasTemperature = false;
  bool hasColour = false;
  bool hasSourceId = false;
  bool hasFlame = false;
  bool hasVelocity = false;
  bool wantVelocity = false;
  bool velocityWantedAtLoad = false;

  int32_t upresRequested = 1;
  int32_t upresLoaded = 1;
  int32_t reductionRequested = 1;
  int32_t reductionLoaded = 1;

  DeviceArray hashKeys;    // uint64 x hashCapacity
  DeviceArray hashSlots;   // int32 x hashCapacity
  DeviceArray activeList;  // int32 x tileCapacity: i below tileCount, -1 beyond
  DeviceArray slotToKey;   // uint64 x tileCapacity: key of slot i below tileCount, 0 beyond

  int32_t boundsMin[3] = {0, 0, 0};
  int32_t boundsMax[3] = {0, 0, 0};
  int32_t boundsValid = 0;
  int32_t longestExtent = 0;
  double voxelSize = 1.0;
  double origin[3] = {0.0, 0.0, 0.0};
  double originInVoxels[3] = {0.0, 0.0, 0.0};
  // The file's density voxels are rotated or sheared: its world bounds are
  // no box in index space (the volume is drawn axis-aligned in its index
  // space all the same).
  int32_t voxelsTurned = 0;

  int32_t metaResolution = 0;
  float refDensityMax = 0.0f;
  float refTemperatureMax = 0.0f;
  float refDensityMin = 0.0f;
  float refTemperatureMin = 0.0f;
  float fileDensityFitMax = 0.0f;
  float fileTemperatureFitMax = 0.0f;

  std::string loadedPath;
  // Of the file at loadedPath, looked at before it was read; not known when
  // the file was too new for its version to stand for the bytes read. The
  // frame is held only while the file is still at a known loadedVersion.
  VolumeFileVersion loadedVersion;

  // Occluder mattes of the render effect's scene capture (4-byte pixels).
  DeviceArray matte;
  int32_t matteWidth = 0;
  int32_t matteHeight = 0;
  uint32_t matteHash = 0;
  DeviceArray extraMattes[kNvdbOccluderMattes - 1];
  int32_t extraMatteWidths[kNvdbOccluderMattes - 1] = {0, 0, 0};
  int32_t extraMatteHeights[kNvdbOccluderMattes - 1] = {0, 0, 0};
  uint32_t extraMatteHashes[kNvdbOccluderMattes - 1] = {0, 0, 0};

  NvdbState() = default;
  NvdbState(const NvdbState&) = delete;
  NvdbState& operator=(const NvdbState&) = delete;
  // Frees every owned array (not the stream: run freeNvdbState first).
  ~NvdbState();
};

// A new constructed state owned by the caller (delete it, or destroyNvdbState
// and delete); it has no stream until resetNvdbState or the first load.
NvdbState* createNvdbState();
// Prepares a state for use: clears counts, flags, settings and the loaded
// path, keeps the arrays, creates the stream when there is none. False only
// for a null state.
bool resetNvdbState(NvdbState* state);
// Device bytes held by the pools, the source ids, the hash, the active list,
// the slot keys and matte 0 (the extra mattes are not counted).
uint64_t nvdbStateVramBytes(const NvdbState* state);
// Three-strike shrink, called by a load or merge once it knows the tile
// capacity it needs and before it grows a pool.
void shrinkNvdbState(NvdbState* state, int32_t tileCapacityNeeded);
// Frees the fourteen field and table arrays of a state whose data is no
// longer needed; the next request for its frame loads again.
void freeNvdbStateFieldPools(NvdbState* state);
// Releases the GPU resources of a state (layer release, idle release,
// setdown): the nine half pools, the hash, the active list, matte 0, the
// stream. The source ids, slot keys and extra mattes stay until destruction.
void freeNvdbState(NvdbState* state);
// Frees every owned array of the state (not its stream).
void destroyNvdbState(NvdbState* state);

// Grow-only reallocation: the array is reallocated (contents dropped) only
// when it holds fewer than `needed` elements of `elementBytes` (1, 2, 4, 8).
bool growNvdbArray(DeviceArray* array, uint64_t needed, int32_t elementBytes);
