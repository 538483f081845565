// Test volumes for the merge: NvdbStates built directly on the device from
// tile coordinates and a value per voxel (apron from the neighbouring tiles,
// 0 where there is none), and a merged state read back to the host.
#pragma once

#include "nmb_cuda.h"

#include "core/tile_grid.h"
#include "volume_io/half_float.h"
#include "render_effect/loading/nvdb_state.h"

#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace mergetest {

using VoxelFn = std::function<float(int32_t, int32_t, int32_t)>;

struct Fields {
  VoxelFn density;
  VoxelFn colour[3];    // all set or none
  VoxelFn velocity[3];  // all set or none
  VoxelFn temperature;  // may be empty
};

// A source state holding `tiles` (tile coordinates) with the fields given.
inline std::unique_ptr<NvdbState> makeSource(const std::vector<std::array<int32_t, 3>>& tiles, const Fields& f,
                                             const double originInVoxels[3] = nullptr) {
  auto s = std::make_unique<NvdbState>();
  resetNvdbState(s.get());
  const int32_t n = int32_t(tiles.size());
  std::map<uint64_t, int32_t> slots;
  for (int32_t i = 0; i < n; ++i) slots[makeTileKey(tiles[i][0], tiles[i][1], tiles[i][2])] = i;
  auto upload = [&](DeviceArray& pool, const VoxelFn& fn) {
    std::vector<uint16_t> host(size_t(n) * kNvdbTileValues, 0);
    for (int32_t i = 0; i < n; ++i)
      for (int32_t lz = -1; lz <= 32; ++lz)
        for (int32_t ly = -1; ly <= 32; ++ly)
          for (int32_t lx = -1; lx <= 32; ++lx) {
            const int32_t x = tiles[i][0] * 32 + lx, y = tiles[i][1] * 32 + ly, z = tiles[i][2] * 32 + lz;
            if (!slots.count(makeTileKey(tileOfVoxel(x), tileOfVoxel(y), tileOfVoxel(z)))) continue;
            host[nvdbTileIndex(i, lx, ly, lz)] = floatToHalfBits(fn(x, y, z));
          }
    growNvdbArray(&pool, host.size(), 2);
    copyHostToDeviceAsync(pool.data, host.data(), host.size() * 2, nullptr);
    cudaDeviceSynchronize();
  };
  upload(s->density, f.density);
  if (f.temperature) {
    upload(s->temperature, f.temperature);
    s->hasTemperature = true;
  }
  if (f.colour[0]) {
    upload(s->colourX, f.colour[0]);
    upload(s->colourY, f.colour[1]);
    upload(s->colourZ, f.colour[2]);
    s->hasColour = true;
  }
  if (f.velocity[0]) {
    upload(s->velocityX, f.velocity[0]);
    upload(s->velocityY, f.velocity[1]);
    upload(s->velocityZ, f.velocity[2]);
    s->hasVelocity = true;
  }
  int32_t hashCapacity = 16;
  while (hashCapacity < 4 * std::max(n, 1)) hashCapacity *= 2;
  std::vector<uint64_t> keys(size_t(hashCapacity), kEmptyTileKey);
  std::vector<int32_t> hslots(size_t(hashCapacity), -1);
  for (auto [key, slot] : slots) {
    uint32_t at = tileHashStart(key, hashCapacity - 1);
    while (keys[at] != kEmptyTileKey) at = (at + 1) & uint32_t(hashCapacity - 1);
    keys[at] = key;
    hslots[at] = slot;
  }
  allocDeviceArray64(&s->hashKeys, uint64_t(hashCapacity));
  allocDeviceArray32(&s->hashSlots, uint64_t(hashCapacity));
  copyHostToDeviceAsync(s->hashKeys.data, keys.data(), keys.size() * 8, nullptr);
  copyHostToDeviceAsync(s->hashSlots.data, hslots.data(), hslots.size() * 4, nullptr);
  cudaDeviceSynchronize();
  s->tileCount = n;
  s->tileCapacity = n;
  s->hashCapacity = hashCapacity;
  s->hashMask = hashCapacity - 1;
  if (originInVoxels)
    for (int a = 0; a < 3; ++a) s->originInVoxels[a] = originInVoxels[a];
  return s;
}

// A merged state on the host: value of a channel at a voxel (apron reachable
// with local -1 and 32), NaN where the merged volume has no tile.
struct Merged {
  std::map<uint64_t, int32_t> slots;
  std::vector<uint16_t> pools[9];  // density, temperature, flame, colour x/y/z, velocity x/y/z
  std::vector<uint8_t> sourceId;

  explicit Merged(NvdbState& m) {
    std::vector<uint64_t> keys(size_t(m.tileCount));
    if (m.tileCount) {
      copyDeviceToHostAsync(keys.data(), m.slotToKey.data, keys.size() * 8, &m.stream);
      syncCudaStream(&m.stream);
    }
    for (int32_t i = 0; i < m.tileCount; ++i) slots[keys[size_t(i)]] = i;
    const DeviceArray* arrays[9] = {&m.density, &m.temperature, &m.flame,     &m.colourX,  &m.colourY,
                                    &m.colourZ, &m.velocityX,   &m.velocityY, &m.velocityZ};
    const size_t values = size_t(m.tileCount) * kNvdbTileValues;
    for (int c = 0; c < 9; ++c) {
      if (!arrays[c]->data || arrays[c]->count < values || values == 0) continue;
      pools[c].resize(values);
      copyDeviceToHostAsync(pools[c].data(), arrays[c]->data, values * 2, &m.stream);
    }
    if (m.hasSourceId && values) {
      sourceId.resize(values);
      copyDeviceToHostAsync(sourceId.data(), m.sourceId.data, values, &m.stream);
    }
    syncCudaStream(&m.stream);
  }
  // Voxel (x, y, z) of tile (tx, ty, tz), local coordinates -1..32.
  float at(int c, int32_t tx, int32_t ty, int32_t tz, int32_t lx, int32_t ly, int32_t lz) const {
    auto it = slots.find(makeTileKey(tx, ty, tz));
    if (it == slots.end() || pools[c].empty()) return std::nanf("");
    return halfBitsToFloat(pools[c][nvdbTileIndex(it->second, lx, ly, lz)]);
  }
  float value(int c, int32_t x, int32_t y, int32_t z) const {
    return at(c, tileOfVoxel(x), tileOfVoxel(y), tileOfVoxel(z), localOfVoxel(x), localOfVoxel(y), localOfVoxel(z));
  }
  int32_t id(int32_t x, int32_t y, int32_t z) const {
    auto it = slots.find(makeTileKey(tileOfVoxel(x), tileOfVoxel(y), tileOfVoxel(z)));
    if (it == slots.end() || sourceId.empty()) return -1;
    return sourceId[nvdbTileIndex(it->second, localOfVoxel(x), localOfVoxel(y), localOfVoxel(z))];
  }
};

}  // namespace mergetest
