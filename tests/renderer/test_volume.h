// A small tiled volume on the device for the renderer tests: tiles at given
// tile coordinates, one slot each, with a density channel of stored tiles
// (34^3 values, the loaded-volume layout) and any further channels, the slot
// keys, the active list and a tile hash, and a RenderFrameInput that points
// at them.
#pragma once

#include "nmb_cuda.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "core/tile_grid.h"
#include "renderer/render_frame_input.h"

struct TestTile {
  int32_t x, y, z;
  float density;  // every stored value of the tile
};

// Density of a global voxel (x, y, z); stored values of every tile, aprons
// included, are taken from it so neighbouring tiles agree.
using TestField = std::function<float(int32_t x, int32_t y, int32_t z)>;

class TestVolume {
 public:
  static constexpr int32_t kStride = 34;
  static constexpr int32_t kValues = kStride * kStride * kStride;
  static constexpr int32_t kHashEntries = 64;

  // Slots are given by `slots` (default: 0, 1, 2, ...); capacity is the
  // number of slots the channel holds.
  explicit TestVolume(const std::vector<TestTile>& tiles, std::vector<int32_t> slots = {}, int32_t capacity = 0,
                      const TestField& field = nullptr) {
    if (slots.empty())
      for (size_t i = 0; i < tiles.size(); ++i) slots.push_back(static_cast<int32_t>(i));
    capacity_ = capacity > 0 ? capacity : static_cast<int32_t>(tiles.size());
    std::vector<__half> density(static_cast<size_t>(capacity_) * kValues, __float2half(0.0f));
    std::vector<uint64_t> slotKeys(static_cast<size_t>(capacity_), kEmptyTileKey);
    std::vector<uint64_t> hashKeys(kHashEntries, kEmptyTileKey);
    std::vector<int32_t> hashSlots(kHashEntries, -1);
    for (size_t i = 0; i < tiles.size(); ++i) {
      const int32_t s = slots[i];
      const uint64_t key = makeTileKey(tiles[i].x, tiles[i].y, tiles[i].z);
      if (s >= 0 && s < capacity_) {
        slotKeys[static_cast<size_t>(s)] = key;
        for (int32_t v = 0; v < kValues; ++v) {
          const int32_t a = (kStride - 32) / 2;
          const int32_t x = tiles[i].x * 32 + v % kStride - a, y = tiles[i].y * 32 + (v / kStride) % kStride - a,
                        z = tiles[i].z * 32 + v / (kStride * kStride) - a;
          density[static_cast<size_t>(s) * kValues + v] = __float2half(field ? field(x, y, z) : tiles[i].density);
        }
      }
      uint32_t h = tileHashStart(key, kHashEntries - 1);
      while (hashKeys[h] != kEmptyTileKey) h = (h + 1) & (kHashEntries - 1);
      hashKeys[h] = key;
      hashSlots[h] = s;
    }
    tiles_ = tiles;
    slots_ = slots;
    density_ = upload(density);
    slotKeys_ = upload(slotKeys);
    activeList_ = upload(slots);
    hashKeys_ = upload(hashKeys);
    hashSlots_ = upload(hashSlots);
    activeCount_ = static_cast<int32_t>(tiles.size());
    hashSlotsHost_ = hashSlots;
  }
  ~TestVolume() {
    for (void* p : owned_) cudaFree(p);
  }
  TestVolume(const TestVolume&) = delete;
  TestVolume& operator=(const TestVolume&) = delete;

  // A frame input of the volume: one look, shadows and scatter off.
  RenderFrameInput frame(int32_t width, int32_t height) const {
    RenderFrameInput f;
    std::memset(&f, 0, sizeof(f));
    f.density = density_;
    f.hashKeys = static_cast<const uint64_t*>(hashKeys_);
    f.hashSlots = static_cast<const int32_t*>(hashSlots_);
    f.hashMask = kHashEntries - 1;
    f.tileSize = 32;
    f.tileStride = kStride;
    f.voxelsPerTile = kValues;
    f.tileCapacity = capacity_;
    f.activeList = static_cast<const int32_t*>(activeList_);
    f.slotKeys = static_cast<const uint64_t*>(slotKeys_);
    f.activeCount = activeCount_;
    f.boundsValid = activeCount_ > 0 ? 1 : 0;
    f.boundsMax[0] = f.boundsMax[1] = f.boundsMax[2] = 31;
    f.width = width;
    f.height = height;
    f.marchLength = 64;
    f.marchSteps = 64;
    f.marchStepsFinal = 96;
    f.pixelSamples = 1;
    f.quality = kQualityStandard;
    f.smokeDensity = 1.0f;
    f.renderSmoke = 1;
    f.lightDir[1] = 1.0f;
    return f;
  }

  const void* density() const { return density_; }
  // A further channel of the same tiles (temperature, flame, fuel) with the
  // values of `field`; it lives as long as the volume.
  const void* channel(const TestField& field) {
    std::vector<__half> values(static_cast<size_t>(capacity_) * kValues, __float2half(0.0f));
    for (size_t i = 0; i < tiles_.size(); ++i) {
      const int32_t s = slots_[i];
      if (s < 0 || s >= capacity_) continue;
      const int32_t a = (kStride - 32) / 2;
      for (int32_t v = 0; v < kValues; ++v) {
        const int32_t x = tiles_[i].x * 32 + v % kStride - a, y = tiles_[i].y * 32 + (v / kStride) % kStride - a,
                      z = tiles_[i].z * 32 + v / (kStride * kStride) - a;
        values[static_cast<size_t>(s) * kValues + v] = __float2half(field(x, y, z));
      }
    }
    return upload(values);
  }
  int32_t activeCount() const { return activeCount_; }
  const std::vector<int32_t>& hashSlotsHost() const { return hashSlotsHost_; }

 private:
  template <class T>
  void* upload(const std::vector<T>& v) {
    void* p = nullptr;
    cudaMalloc(&p, v.size() * sizeof(T));
    cudaMemcpy(p, v.data(), v.size() * sizeof(T), cudaMemcpyHostToDevice);
    owned_.push_back(p);
    return p;
  }

  std::vector<void*> owned_;
  std::vector<TestTile> tiles_;
  std::vector<int32_t> slots_;
  void* density_ = nullptr;
  void* slotKeys_ = nullptr;
  void* activeList_ = nullptr;
  void* hashKeys_ = nullptr;
  void* hashSlots_ = nullptr;
  int32_t activeCount_ = 0;
  int32_t capacity_ = 0;
  std::vector<int32_t> hashSlotsHost_;
};
