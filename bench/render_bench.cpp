// Ray-march bench: one Standard-quality frame of a 2,000-tile smoke plume
// through renderFrame, with the shadow baked (fresh bake each frame, and the
// reused bake of an unchanged frame) and with the per-sample shadow march,
// beside OpenVDB's tools::VolumeRender of the same volume at the same image
// size, march step and shadow step in the same run.
//
//   render_bench [width height [frames]]     default 192 x 108, 2 frames
//
// 1920 x 1080 is the target size; on the CPU device layer a frame of that
// size takes minutes, so the default is a tenth of it on each axis.
#include "nmb_cuda.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/render_bench/openvdb_reference.h"
#include "core/tile_grid.h"
#include "nmb/testing.h"
#include "renderer/render_frame.h"

namespace {

constexpr int32_t kStride = 36, kValues = kStride * kStride * kStride;

struct Plume {
  std::vector<void*> owned;
  RenderFrameInput frame;
  ~Plume() {
    for (void* p : owned) cudaFree(p);
  }
  template <class T>
  T* upload(const std::vector<T>& v) {
    void* p = nullptr;
    cudaMalloc(&p, v.size() * sizeof(T));
    cudaMemcpy(p, v.data(), v.size() * sizeof(T), cudaMemcpyHostToDevice);
    owned.push_back(p);
    return static_cast<T*>(p);
  }
};

void buildPlume(Plume& plume, int32_t width, int32_t height) {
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
  f.hashMask = hashSize - 1;
  f.activeCount = tiles;
  f.tileCapacity = tiles;
  f.tileSize = 32;
  f.tileStride = kStride;
  f.voxelsPerTile = kValues;
  f.boundsValid = 1;
  f.boundsMax[0] = kTilesX * 32 - 1;
  f.boundsMax[1] = kTilesY * 32 - 1;
  f.boundsMax[2] = kTilesZ * 32 - 1;
  f.width = width;
  f.height = height;
  f.marchLength = kTilesY * 32;
  f.marchSteps = static_cast<int32_t>(f.marchLength / kStep);
  f.marchStepsFinal = f.marchSteps;
  f.quality = kQualityStandard;
  f.pixelSamples = 1;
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

double msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Mean ms of `frames` renderFrame calls; `fresh` clears the shadow key first.
double timeFrames(RendererContext* ctx, const RenderFrameInput& in, int frames, bool fresh, double* alphaSum) {
  double total = 0;
  for (int i = 0; i < frames; ++i) {
    if (fresh) ctx->shadowKey = 0;
    float* image = nullptr;
    const auto t0 = std::chrono::steady_clock::now();
    const RenderResult r = renderFrame(ctx, &in, &image);
    total += msSince(t0);
    if (r != RenderResult::kRendered) std::fprintf(stderr, "renderFrame failed\n");
    if (alphaSum && image) {
      *alphaSum = 0;
      for (int64_t p = 0; p < static_cast<int64_t>(in.width) * in.height; ++p) *alphaSum += image[4 * p];
    }
  }
  return total / frames;
}

}  // namespace

int main(int argc, char** argv) {
  int32_t width = 192, height = 108, frames = 2;
  if (argc >= 3) {
    width = std::max(1, std::atoi(argv[1]));
    height = std::max(1, std::atoi(argv[2]));
  }
  if (argc >= 4) frames = std::max(1, std::atoi(argv[3]));
  nmb::testing::setPoisonFreshMemory(false);
  std::printf("render_bench: %d x %d, Standard, 2,000-tile plume (320 x 640 x 320 voxels), step %.1f, shadow step %.1f, "
              "%d frame(s) each\n",
              width, height, kStep, kStep * kShadowScale, frames);
  Plume plume;
  buildPlume(plume, width, height);
  RendererContext* ctx = nullptr;
  if (!createRenderer(&ctx)) {
    std::fprintf(stderr, "no renderer\n");
    return 1;
  }
  RenderFrameInput in = plume.frame;
  double alpha = 0;
  in.shadowsOn = 1;
  timeFrames(ctx, in, 1, true, nullptr);  // warm-up: buffers and tables
  const double baked = timeFrames(ctx, in, frames, true, &alpha);
  const double reused = timeFrames(ctx, in, frames, false, nullptr);
  in.shadowsOn = 0;
  const double marched = timeFrames(ctx, in, frames, false, nullptr);
  destroyRenderer(ctx);
  const double vdb = timeOpenVdbRender(width, height, frames);
  std::printf("  with the bake (baked each frame)    %10.1f ms/frame\n", baked);
  std::printf("  with the bake (reused, unchanged)   %10.1f ms/frame\n", reused);
  std::printf("  without the bake (marched shadows)  %10.1f ms/frame\n", marched);
  std::printf("  OpenVDB tools::VolumeRender         %10.1f ms/frame\n", vdb);
  std::printf("  ratio renderer / OpenVDB: baked %.2f, reused %.2f, marched %.2f  (mean alpha %.3f)\n", baked / vdb,
              reused / vdb, marched / vdb, alpha / (static_cast<double>(width) * height));
  return 0;
}
