// Voxel points: the cheapest picture of a tiled volume. Every core voxel
// whose density is above the point threshold is projected to one pixel (the
// inverse of the march's camera ray, or of its orthographic view) and adds
// its opacity and premultiplied colour there with float atomic adds;
// pointResolveKernel then caps the summed opacity at 1. The colour stays
// additive (it may exceed alpha and 1). No march and no lighting.
#include "nmb_cuda.h"

#include "core/tile_grid.h"
#include "renderer/camera_ray.h"
#include "renderer/launch_counts.h"
#include "renderer/render_stages.h"
#include "renderer/renderer_context.h"

#include <cstring>

namespace {

// sparsePointKernel's arguments in their order; the frame window follows.
struct VoxelPointArgs {
  const __half* density;
  const __half* temperature;  // null: no fire term
  const __half* colour[3];
  int32_t hasColour;
  const int32_t* activeList;
  const uint64_t* slotKeys;
  int32_t activeCount;
  int32_t tileCore;
  int32_t tileStored;
  int32_t tileValues;
  float* image;
  int32_t width, height;
  float smokeDensity;
  float threshold;
  float smokeColour[3];
  float fireRangeMin, fireRangeMax;
  float fireIntensity;
  float fireColour[3];
  int32_t cameraValid;
  CameraView camera;
  float boundsMin[3], boundsMax[3];
  // The rendered rectangle inside the whole frame (camera view only).
  float frameWidth, frameHeight;
  float windowX, windowY;
};

// Image pixel of the point (X, Y, Z) through the camera, as an index into
// the image (-1: behind the camera or outside the image).
NMB_RENDER_DI int64_t cameraPixel(const VoxelPointArgs& a, float X, float Y, float Z) {
  float u, v;
  if (!projectToFrame(a.camera, X, Y, Z, u, v)) return -1;
  const float W = a.frameWidth > 0.0f ? a.frameWidth : static_cast<float>(a.width);
  const float H = a.frameHeight > 0.0f ? a.frameHeight : static_cast<float>(a.height);
  const int32_t col = pixelIndex(u * W - a.windowX, a.width);
  const int32_t row = pixelIndex(v * H - a.windowY, a.height);
  if (col < 0 || row < 0) return -1;
  return static_cast<int64_t>(row) * a.width + col;
}

// Image pixel of the column (X, Y) in the orthographic view of the bounds.
NMB_RENDER_DI int64_t orthographicPixel(const VoxelPointArgs& a, float X, float Y) {
  const float cx = (a.boundsMin[0] + a.boundsMax[0]) / 2.0f, cy = (a.boundsMin[1] + a.boundsMax[1]) / 2.0f;
  const float r = orthographicHalfExtent(a.boundsMin, a.boundsMax);
  const float m = static_cast<float>(min(a.width, a.height));
  const int32_t col = pixelIndex(((X - cx) / r * m + static_cast<float>(a.width)) / 2.0f, a.width);
  const int32_t row = pixelIndex((static_cast<float>(a.height) - (Y - cy) / r * m) / 2.0f, a.height);
  if (col < 0 || row < 0) return -1;
  return static_cast<int64_t>(row) * a.width + col;
}

// One 32 x 32 block per active tile, one thread per voxel column (x, y)
// walking z through the tile's core.
__global__ void __launch_bounds__(1024) sparsePointKernel(const VoxelPointArgs a) {
  const int32_t b = static_cast<int32_t>(blockIdx.x);
  if (b >= a.activeCount || a.density == nullptr) return;
  const int32_t slot = a.activeList[b];
  if (slot < 0) return;
  const int32_t n = a.tileCore;
  const int32_t tx = static_cast<int32_t>(threadIdx.x), ty = static_cast<int32_t>(threadIdx.y);
  if (tx >= n || ty >= n) return;
  const uint64_t key = a.slotKeys[slot];
  const int32_t kx = tileKeyX(key), ky = tileKeyY(key), kz = tileKeyZ(key);
  const int32_t apron = (a.tileStored - n) / 2;
  const float X = static_cast<float>(kx * n + tx) + 0.5f;
  const float Y = static_cast<float>(ky * n + ty) + 0.5f;
  const bool fire = a.fireIntensity > 0.0f && a.fireRangeMax > a.fireRangeMin && a.temperature != nullptr;
  const float w = fire ? 1.0f / (a.fireRangeMax - a.fireRangeMin) : 0.0f;
  const bool camera = a.cameraValid != 0;
  const int64_t columnPixel = camera ? -1 : orthographicPixel(a, X, Y);
  if (!camera && columnPixel < 0) return;
  const uint64_t base = static_cast<uint64_t>(slot) * static_cast<uint64_t>(a.tileValues) +
                        static_cast<uint64_t>((apron * a.tileStored + ty + apron) * a.tileStored + tx + apron);
  const uint64_t plane = static_cast<uint64_t>(a.tileStored) * static_cast<uint64_t>(a.tileStored);
  for (int32_t z = 0; z < n; ++z) {
    const uint64_t i = base + static_cast<uint64_t>(z) * plane;
    const float d = __half2float(a.density[i]);
    if (!(d > a.threshold)) continue;
    const int64_t pixel = camera ? cameraPixel(a, X, Y, static_cast<float>(kz * n + z) + 0.5f) : columnPixel;
    if (pixel < 0) continue;
    const float alpha = 1.0f - expf(-d * a.smokeDensity);
    float c[3] = {a.smokeColour[0], a.smokeColour[1], a.smokeColour[2]};
    if (a.hasColour != 0) {
      const float r = __half2float(a.colour[0][i]), g = __half2float(a.colour[1][i]), bl = __half2float(a.colour[2][i]);
      if (fmaxf(r, fmaxf(g, bl)) > 0.001f) {
        c[0] = r;
        c[1] = g;
        c[2] = bl;
      }
    }
    for (int32_t k = 0; k < 3; ++k) c[k] *= alpha;
    if (fire) {
      const float f = (__half2float(a.temperature[i]) - a.fireRangeMin) * w;
      if (f > 0.0f) {
        const float m = fminf(f, 1.0f);
        const float e = a.fireIntensity * m * m;
        for (int32_t k = 0; k < 3; ++k) c[k] += e * a.fireColour[k];
      }
    }
    float* px = a.image + static_cast<uint64_t>(pixel) * 4;
    atomicAdd(px, alpha);
    atomicAdd(px + 1, c[0]);
    atomicAdd(px + 2, c[1]);
    atomicAdd(px + 3, c[2]);
  }
}

// Caps the summed opacity of every pixel at 1; colour is left additive.
__global__ void __launch_bounds__(256) pointResolveKernel(float* image, int width, int height) {
  const int32_t x = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
  const int32_t y = static_cast<int32_t>(blockIdx.y * blockDim.y + threadIdx.y);
  if (x >= width || y >= height) return;
  float* a = image + (static_cast<uint64_t>(y) * static_cast<uint64_t>(width) + static_cast<uint64_t>(x)) * 4;
  if (*a > 1.0f) *a = 1.0f;
}

}  // namespace

cudaError_t renderVoxelPoints(RendererContext& ctx, const RenderFrameInput& f) {
  if (f.density == nullptr || f.activeList == nullptr || f.slotKeys == nullptr || f.activeCount < 1)
    return cudaSuccess;
  VoxelPointArgs a;
  std::memset(&a, 0, sizeof(a));
  a.density = static_cast<const __half*>(f.density);
  a.temperature = static_cast<const __half*>(f.temperature);
  a.hasColour = (f.hasColour != 0 && f.colourR && f.colourG && f.colourB) ? 1 : 0;
  if (a.hasColour) {
    a.colour[0] = static_cast<const __half*>(f.colourR);
    a.colour[1] = static_cast<const __half*>(f.colourG);
    a.colour[2] = static_cast<const __half*>(f.colourB);
  }
  a.activeList = f.activeList;
  a.slotKeys = f.slotKeys;
  a.activeCount = f.activeCount;
  a.tileCore = f.tileSize;
  a.tileStored = f.tileStride;
  a.tileValues = f.voxelsPerTile;
  a.image = ctx.output.as<float>();
  a.width = f.width;
  a.height = f.height;
  a.smokeDensity = f.smokeDensity;
  a.threshold = f.pointDensityThreshold;
  std::memcpy(a.smokeColour, f.smokeColour, sizeof(a.smokeColour));
  a.fireRangeMin = f.fireRangeMin;
  a.fireRangeMax = f.fireRangeMax;
  a.fireIntensity = f.fireIntensity;
  a.fireColour[0] = f.fireValues[kFireColourR];
  a.fireColour[1] = f.fireValues[kFireColourG];
  a.fireColour[2] = f.fireValues[kFireColourB];
  a.cameraValid = f.camera.valid;
  a.camera = cameraViewOf(f.camera);
  for (int32_t k = 0; k < 3; ++k) {
    a.boundsMin[k] = static_cast<float>(f.boundsMin[k]);
    a.boundsMax[k] = static_cast<float>(f.boundsMax[k]);
  }
  a.frameWidth = f.frameWidth;
  a.frameHeight = f.frameHeight;
  a.windowX = static_cast<float>(f.windowX);
  a.windowY = static_cast<float>(f.windowY);

  NMB_LAUNCH(sparsePointKernel, dim3(static_cast<uint32_t>(f.activeCount), 1, 1), dim3(32, 32, 1), 0, ctx.stream)(a);
  noteRenderLaunch(kLaunchMarch);
  const cudaError_t e = cudaPeekAtLastError();
  if (e != cudaSuccess) return e;
  const dim3 grid((f.width + 15) / 16, (f.height + 15) / 16, 1);
  NMB_LAUNCH(pointResolveKernel, grid, dim3(16, 16, 1), 0, ctx.stream)(a.image, f.width, f.height);
  noteRenderLaunch(kLaunchMarch);
  return cudaPeekAtLastError();
}
