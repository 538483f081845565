// Tile writers of a frame load: the CPU passes that turn the sparse grids of
// one file into host staging tiles in the 34^3 layout of NvdbState: tile
// discovery, writing each voxel into its tile (directly, refined by an up-res
// factor with a uniform cubic B-spline, or averaged down by a reduction
// factor), and the one-voxel apron copied from the 26 neighbour tiles.
//
// Leaves and active tiles of internal nodes are both walked, as 8^3 blocks
// (VolumeBlock), so a volume stored as tiles does not load hollow. Passes
// that run on several loader threads write disjoint elements: every output
// voxel belongs to one 8^3 block (8 is a multiple of 2 and 4), and every
// up-res output voxel, apron or averaged element to one tile.
#pragma once

#include "render_effect/loading/half_range.h"
#include "volume_io/vdb_adapter.h"

#include <atomic>
#include <cstdint>
#include <unordered_map>
#include <vector>

// Staged fields, in upload order.
enum LoadField : int32_t {
  kFieldDensity = 0,
  kFieldTemperature,
  kFieldFlame,
  kFieldColourX,
  kFieldColourY,
  kFieldColourZ,
  kFieldVelocityX,
  kFieldVelocityY,
  kFieldVelocityZ,
  kLoadFieldCount
};

enum class GridRole { Density, Temperature, Flame };

// Values that count as present outside the density.
constexpr float kExtraVoxelThreshold = 0.0001f;

// What a staged tile may hold is what halfRangeValue gives (half_range.h):
// no value read from a grid reaches a tile as it is unless it is a number
// within the half range, and the replacement happens before any filtering
// or averaging, so that one bad value cannot spread through the up-res
// filter, the reduction average or the apron into the voxels around it.
// The frame is not refused: a simulation that blew up in a few voxels, or a
// raw or Blosc chunk with a few garbled values (which no codec check can
// tell from data), still renders, and the load warns once per file naming
// each grid that held such values and how many staged voxels read them
// (loadNvdbFrame). A garbled Zip chunk is refused before this, by the
// file's walk.
// Kinds of value replaced, as bits: not a number, or clamped into half range.
constexpr uint32_t kReplacedNaN = 1u;
constexpr uint32_t kReplacedClamped = 2u;
// v as staged, and the kind of replacement made (0 for none) into *kinds.
inline float stageableValue(float v, uint32_t* kinds) {
  if (v <= kHalfMax && v >= -kHalfMax) return v;
  *kinds |= v != v ? kReplacedNaN : kReplacedClamped;
  return halfRangeValue(v);
}

// Host map from TileKey to slot, slots in discovery order.
struct HostTileTable {
  struct KeyHash {
    size_t operator()(uint64_t key) const;
  };
  std::unordered_map<uint64_t, int32_t, KeyHash> slots;
  std::vector<uint64_t> keys;  // in slot order

  void reserve(size_t keyCount, size_t tableCount);
  int32_t find(uint64_t key) const;  // -1 when absent
  void insert(uint64_t key);         // appended when absent
};

// Inserts the tile of voxel (x, y, z) when absent.
void insertTileKey(HostTileTable* table, int32_t x, int32_t y, int32_t z);

// A colour or velocity source: three scalar grids, one grid of 3-vectors, or
// nothing.
struct VectorSource {
  const VolumeGridHandle* component[3] = {nullptr, nullptr, nullptr};
  const VolumeGridHandle* vector = nullptr;
  bool present() const { return vector || component[0]; }
};

// Up-res occupancy: the occupied source voxels dilated by 2 voxels along
// every axis (the 5^3 cube) and clipped to the source bounds, kept as 8^3
// bricks of bits keyed by their brick coordinates relative to the bounds, so
// that its size and the work on it follow the active voxels, not the box.
// With it, per axis, the source voxel of every output coordinate of the
// output bounds (the mapping is separable and never decreases).
struct UpresOccupancy {
  struct Brick {
    uint64_t rows[8] = {};  // word lz, bit ly * 8 + lx
  };
  struct KeyHash {
    size_t operator()(uint64_t key) const;
  };
  std::unordered_map<uint64_t, Brick, KeyHash> bricks;
  int32_t base[3] = {0, 0, 0};                // brick coordinates of the source bounds' minimum
  std::vector<int32_t> sourceOf[3];           // per axis, indexed by output coordinate - outputMin
  uint64_t bytes() const;                     // host bytes held (an estimate of the map's nodes)
};

// What the passes of one load share; read-only during the passes except the
// staging arrays, of which each pass writes only its own elements.
struct LoadContext {
  int32_t reduction = 1;  // 1, 2 or 4
  int32_t upres = 1;      // 1..4, 1 whenever reduction > 1
  float inverse = 1.0f;   // 1 / upres
  uint64_t loadStamp = 0;
  HostTileTable* table = nullptr;
  int32_t sourceMin[3] = {0, 0, 0};
  int32_t sourceMax[3] = {0, 0, 0};
  int32_t outputMin[3] = {0, 0, 0};
  int32_t outputMax[3] = {0, 0, 0};
  const VolumeGridHandle* density = nullptr;
  const VolumeGridHandle* temperature = nullptr;
  const VolumeGridHandle* flame = nullptr;
  bool temperatureAligned = false;
  bool flameAligned = false;
  VectorSource colour;
  VectorSource velocity;
  bool present[kLoadFieldCount] = {};
  std::vector<uint16_t> staging[kLoadFieldCount];  // tileCount x 39,304 halves per present field
  std::vector<float> accumulators[kLoadFieldCount];  // reduction only
  std::vector<uint8_t> sampleCounts;                 // reduction only
  UpresOccupancy occupancy;                          // up-res only
  int64_t maxBlocks = 0;                             // most 8^3 blocks one grid walk may list
  // Per field, staged voxels that read a NaN, and that read a value clamped
  // into half range (stageableValue); written by the passes.
  std::atomic<int64_t> replacedNaN[kLoadFieldCount] = {};
  std::atomic<int64_t> replacedClamped[kLoadFieldCount] = {};
};

// A new load stamp from the process-wide counter.
uint64_t nextLoadStamp();

// The fields a load stages, set from the grids of the context.
void markPresentFields(LoadContext* ctx);
// Bytes of host staging (halves, accumulators, counts) for a tile count.
uint64_t stagingBytes(const LoadContext& ctx, int64_t tileCount);
// Allocates the staging of tileCount tiles (all half 0, accumulators and
// counts 0 when reducing); false when memory runs out.
bool allocateStaging(LoadContext* ctx, int64_t tileCount);

// Per-thread grid samplers.
struct LoadSamplers {
  explicit LoadSamplers(const LoadContext& ctx);
  VolumeSampler density, temperature, flame;
  VolumeSampler colour[3], colourVector;
  VolumeSampler velocity[3], velocityVector;
};

// Tile discovery from the blocks of one grid (no up-res). False when the grid
// has more blocks than the context allows.
bool discoverLeafTiles(LoadContext* ctx, const VolumeGridHandle* grid, GridRole role);
// Occupancy of a source voxel: density active, or aligned temperature active
// with |t| > 0.0001, or aligned flame active with f > 0.0001.
bool isSourceVoxelOccupied(const LoadContext& ctx, LoadSamplers& s, int32_t x, int32_t y, int32_t z);
// Up-res: the sparse occupancy of the source, dilated by 2 voxels. False
// when the grids have more blocks than the context allows, or the dilated
// bricks would hold more than maxBytes.
bool buildOccupancy(LoadContext* ctx, uint64_t maxBytes = ~0ull);
// Up-res: inserts the tiles of every output voxel whose source voxel is
// occupied, in the order in which a z, y, x scan of the output bounds would
// meet them; only the tiles over the occupied bricks are looked at.
void discoverUpresTiles(LoadContext* ctx);

// Writes one output voxel of every present field (see the .cpp).
void storeVoxelInTile(LoadContext* ctx, LoadSamplers& s, int32_t x, int32_t y, int32_t z, int32_t sx, int32_t sy,
                      int32_t sz, const float* densityValue);
// Uniform cubic B-spline of a scalar grid at a position in source voxels,
// of the values as staged (stageableValue); the kinds of the values replaced
// are added to *kinds when it is given.
float sampleCubicBSpline(VolumeSampler& grid, float px, float py, float pz, uint32_t* kinds = nullptr);

// Density pass without up-res; false only without a density grid.
bool writeDensityLeaves(LoadContext* ctx);
// Voxels of an aligned temperature or flame grid outside the density.
void writeExtraVoxels(LoadContext* ctx, GridRole role);
// Up-res fill of every occupied output voxel, on the loader threads, each
// taking the next tile not yet taken. A tile's source footprint is read once
// per scalar grid (one 8^3 block at a time) and the filter runs on that copy;
// what is staged is what storeVoxelInTile stages, to the bit, whatever the
// thread count.
void writeUpresVoxels(LoadContext* ctx);
// Reduction: turns the accumulators of tiles [begin, end) into halves.
void averageReducedVoxels(LoadContext* ctx, int64_t begin, int64_t end);
// Apron of tiles [begin, end) of one field from the neighbours' cores.
void fillTileApron(uint16_t* staging, const HostTileTable& table, int64_t begin, int64_t end);
