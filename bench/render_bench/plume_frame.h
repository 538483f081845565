// The render benches' plume as a renderer frame: 2,000 tiles of 36^3 stored
// voxels in one slot each, its tile tables and a Standard-quality frame input
// with a key light, and the timing of renderFrame calls.
#pragma once

#include "nmb_cuda.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/render_bench/openvdb_reference.h"
#include "core/tile_grid.h"
#include "renderer/render_frame.h"
#include "renderer/renderer_context.h"

// Image size and frame count of a render bench from its command line
// ("width height [frames]"), each at least 1; the given defaults otherwise.
struct BenchImageArgs {
  int32_t width, height, frames;
};
// A width alone (argc 2) is ignored and both sizes keep their defaults. Text that atoi reads as 0
// becomes 1, so timeFrames never divides by zero frames when its count comes from here.
inline BenchImageArgs benchImageArgs(int argc, char** argv, BenchImageArgs defaults) {
  BenchImageArgs a = defaults;
  if (argc >= 3) {
    a.width = std::max(1, std::atoi(argv[1]));
    a.height = std::max(1, std::atoi(argv[2]));
  }
  if (argc >= 4) a.frames = std::max(1, std::atoi(argv[3]));
  return a;
}

// 32 voxels plus an apron of 2 on either side make 36 per axis, or 46,656 stored values per tile.
inline constexpr int32_t kStride = 36, kValues = kStride * kStride * kStride;

// Owns the device memory that `frame` points into. A copied RenderFrameInput shares those
// pointers, so the Plume must outlive its use. Pass the Plume by reference: a copy would free the
// same pointers twice.
struct Plume {
  std::vector<void*> owned;
  RenderFrameInput frame;
  ~Plume() {
    for (void* p : owned) cudaFree(p);
  }
  // The returned pointer is recorded in `owned` and freed by the destructor, so callers must not
  // free it.
  template <class T>
  T* upload(const std::vector<T>& v) {
    void* p = nullptr;
    cudaMalloc(&p, v.size() * sizeof(T));
    cudaMemcpy(p, v.data(), v.size() * sizeof(T), cudaMemcpyHostToDevice);
    owned.push_back(p);
    return static_cast<T*>(p);
  }
};

// A channel of the plume's tiles (slot = tile index) with the values of
// `field` at each stored voxel, apron included.
template <class Field>
const void* plumeChannel(Plume& plume, const Field& field) {
  const int32_t tiles = kTilesX * kTilesY * kTilesZ;
  std::vector<__half> values(static_cast<size_t>(tiles) * kValues);
  int32_t slot = 0;
  for (int32_t tz = 0; tz < kTilesZ; ++tz)
    for (int32_t ty = 0; ty < kTilesY; ++ty)
      for (int32_t tx = 0; tx < kTilesX; ++tx, ++slot) {
        __half* block = values.data() + static_cast<size_t>(slot) * kValues;
        for (int32_t v = 0; v < kValues; ++v) {
          // v runs x fastest, then y, then z; the -2 shifts the block to start in the apron. Tile
          // 0 stores x from -2 to 33 and tile 1 from 30 to 65, so the four voxels 30 to 33 are
          // held by both and must get equal values.
          const int32_t x = tx * 32 + v % kStride - 2, y = ty * 32 + (v / kStride) % kStride - 2,
                        z = tz * 32 + v / (kStride * kStride) - 2;
          block[v] = __float2half(field(x, y, z));
        }
      }
  return plume.upload(values);
}

// Fills the density blocks and tile tables on the host, uploads them, then describes them in the
// frame. The whole frame is cleared on the way, so callers set their own fields, such as
// temperature or shadowsOn, afterwards.
inline void buildPlume(Plume& plume, int32_t width, int32_t height) {
  const int32_t tiles = kTilesX * kTilesY * kTilesZ;
  const int32_t hashSize = tileHashSizeFor(tiles);
  std::vector<__half> density(static_cast<size_t>(tiles) * kValues);
  std::vector<uint64_t> slotKeys(tiles), hashKeys(hashSize, kEmptyTileKey);
  std::vector<int32_t> active(tiles), hashSlots(hashSize, -1);
  int32_t slot = 0;
  for (int32_t tz = 0; tz < kTilesZ; ++tz)
    for (int32_t ty = 0; ty < kTilesY; ++ty)
      for (int32_t tx = 0; tx < kTilesX; ++tx, ++slot) {
        const uint64_t key = makeTileKey(tx, ty, tz);
        slotKeys[slot] = key;
        active[slot] = slot;
        // Linear probing: a taken entry moves the key to the next one, wrapping at the end. With
        // 4,096 entries, 4095 + 1 masked by 4095 gives 0. The mask needs a power-of-two size, and
        // the loop needs a free entry to stop at.
        uint32_t h = tileHashStart(key, hashSize - 1);
        while (hashKeys[h] != kEmptyTileKey) h = (h + 1) & static_cast<uint32_t>(hashSize - 1);
        hashKeys[h] = key;
        hashSlots[h] = slot;
        __half* block = density.data() + static_cast<size_t>(slot) * kValues;
        for (int32_t v = 0; v < kValues; ++v) {
          const int32_t x = tx * 32 + v % kStride - 2, y = ty * 32 + (v / kStride) % kStride - 2,
                        z = tz * 32 + v / (kStride * kStride) - 2;
          block[v] = __float2half(plumeDensity(x, y, z));
        }
      }
  RenderFrameInput& f = plume.frame;
  std::memset(&f, 0, sizeof(f));
  f.density = plume.upload(density);
  f.slotKeys = plume.upload(slotKeys);
  f.activeList = plume.upload(active);
  f.hashKeys = plume.upload(hashKeys);
  f.hashSlots = plume.upload(hashSlots);
  // Must belong to the same table size the keys were inserted with, or lookups would start and
  // wrap at other entries.
  f.hashMask = hashSize - 1;
  f.activeCount = tiles;
  f.tileCapacity = tiles;
  f.tileSize = 32;
  f.tileStride = kStride;
  f.voxelsPerTile = kValues;
  f.boundsValid = 1;
  // The highest voxel index, not the count: 319, 639 and 319.
  f.boundsMax[0] = kTilesX * 32 - 1;
  f.boundsMax[1] = kTilesY * 32 - 1;
  f.boundsMax[2] = kTilesZ * 32 - 1;
  f.width = width;
  f.height = height;
  f.marchLength = kTilesY * 32;
  // 640 voxels at a step of 1 give 640 steps; halving kStep would double the count to cover the
  // same length.
  f.marchSteps = static_cast<int32_t>(f.marchLength / kStep);
  f.marchStepsFinal = f.marchSteps;
  f.quality = kQualityStandard;
  f.pixelSamples = 1;
  // Equals the scattering of 0.3 set in timeOpenVdbRender, where absorption is zero. The light
  // direction and colour below match that function too; change both sides together or the ratio
  // loses its meaning.
  f.smokeDensity = 0.3f;
  f.smokeColour[0] = f.smokeColour[1] = f.smokeColour[2] = 1.0f;
  f.smokeValues.colourSource = 1;
  f.smokeValues.shadowDensity = 1.0f;
  f.renderSmoke = 1;
  f.lightDir[0] = -1.0f;
  f.lightDir[1] = 1.0f;
  f.lightDir[2] = 0.5f;
  f.lightColour[0] = f.lightColour[1] = f.lightColour[2] = 1.0f;
  f.ambientColour[0] = f.ambientColour[1] = f.ambientColour[2] = 0.1f;
  f.shadowStepScale = kShadowScale;
  f.shadowSteps = 128;
  f.skipEmptyLightTiles = 1;
  f.shadowSkipEmptyTiles = 1;
  f.cubicFilter = 1;
  f.maxBandRows = height;
}

inline double msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Mean ms of `frames` renderFrame calls; `fresh` clears the shadow key first.
inline double timeFrames(RendererContext* ctx, const RenderFrameInput& in, int frames, bool fresh, double* alphaSum) {
  double total = 0;
  for (int i = 0; i < frames; ++i) {
    // Cleared before the clock starts; without it an unchanged frame could reuse the previous
    // bake.
    if (fresh) ctx->shadowKey = 0;
    float* image = nullptr;
    const auto t0 = std::chrono::steady_clock::now();
    const RenderResult r = renderFrame(ctx, &in, &image);
    total += msSince(t0);
    if (r != RenderResult::kRendered) std::fprintf(stderr, "renderFrame failed\n");
    if (alphaSum && image) {
      *alphaSum = 0;
      // The sum restarts for each frame, so the caller gets the last image's total rather than one
      // over all frames, and divides it by width x height alone. Pixels are four floats apart: p =
      // 2 reads image[8]. The loop runs after the time is taken.
      for (int64_t p = 0; p < static_cast<int64_t>(in.width) * in.height; ++p) *alphaSum += image[4 * p];
    }
  }
  return total / frames;
}
