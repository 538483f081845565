// Fire contrast: a sharpened copy of the channel that drives the fire (flame
// or temperature). Each core voxel loses k times the cubic-sampled Laplacian
// of the field at distance h (seven cubic lookups: the voxel and its six
// axis neighbours), which deepens the valleys and lifts the crests of the
// emission without moving it; the result is kept at 0 or above.
#include "nmb_cuda.h"

#include "core/gpu_memory.h"
#include "renderer/apron_fill.h"
#include "renderer/launch_counts.h"
#include "renderer/render_globals.h"
#include "renderer/render_stages.h"
#include "renderer/renderer_context.h"
#include "renderer/volume_sampling.h"

#include <algorithm>

// One 32 x 32 block per active tile, each thread walking z. `guard` > 0
// would keep the result within the samples' range widened by that fraction.
template <class T>
__global__ void __launch_bounds__(1024)
    fireContrastKernel(const int32_t* activeList, const uint64_t* slotKeys, const uint64_t* hashKeys,
                       const int32_t* hashSlots, int32_t hashMask, const T* in, T* out, int32_t core, int32_t side,
                       int32_t values, float strength, float h, float guard) {
  const int32_t k = static_cast<int32_t>(blockIdx.x);
  const int32_t slot = activeList[k];
  if (slot < 0) return;
  const uint64_t key = slotKeys[slot];
  if (key == kEmptyTileKey) return;
  const int32_t x = static_cast<int32_t>(threadIdx.x), y = static_cast<int32_t>(threadIdx.y);
  if (x >= core || y >= core) return;
  const int32_t tx = tileKeyX(key), ty = tileKeyY(key), tz = tileKeyZ(key);
  const int32_t a = (side - core) / 2;
  const TileVolumeView view{hashKeys, hashSlots, hashMask, core, side, values};
  const CubicFilter cubic{g_rg.cubicKind, g_rg.mitchellB, g_rg.mitchellC, g_rg.mitchellClamp};
  const uint64_t base = static_cast<uint64_t>(slot) * static_cast<uint64_t>(values);
  for (int32_t z = 0; z < core; ++z) {
    const uint64_t at = base + static_cast<uint64_t>(((z + a) * side + (y + a)) * side + (x + a));
    const float v = __half2float(in[at]);
    if (hashMask < 0) {
      out[at] = __float2half(fmaxf(v, 0.0f));
      continue;
    }
    const float px = static_cast<float>(tx * core + x), py = static_cast<float>(ty * core + y),
                pz = static_cast<float>(tz * core + z);
    float centre = 0.0f, around = 0.0f, lo = v, hi = v;
#pragma unroll 1
    for (int32_t n = 0; n < 7; ++n) {
      const float o = n == 0 ? 0.0f : ((n & 1) ? h : -h);
      const int32_t dir = (n - 1) >> 1;
      const float s = sampleCubic(in, view, px + (dir == 0 ? o : 0.0f), py + (dir == 1 ? o : 0.0f),
                                  pz + (dir == 2 ? o : 0.0f), cubic);
      if (n == 0) {
        centre = s;
      } else {
        around += s;
      }
      lo = fminf(lo, s);
      hi = fmaxf(hi, s);
    }
    float result = v - strength * (around - 6.0f * centre);
    if (guard > 0.0f) result = fminf(fmaxf(result, lo - guard * (hi - lo)), hi + guard * (hi - lo));
    out[at] = __float2half(fmaxf(result, 0.0f));
  }
}

template __global__ void fireContrastKernel<__half>(const int32_t*, const uint64_t*, const uint64_t*, const int32_t*,
                                                    int32_t, const __half*, __half*, int32_t, int32_t, int32_t, float,
                                                    float, float);

cudaError_t applyFireContrast(RendererContext& ctx, const RenderFrameInput& f, const void* channel, DeviceArray* out,
                              float strength, float radius, int32_t slotRange, const void** result) {
  if (result) *result = nullptr;
  if (channel == nullptr || out == nullptr || slotRange < 1 || f.activeCount < 1 || f.activeList == nullptr ||
      f.slotKeys == nullptr)
    return cudaSuccess;
  const uint64_t need = static_cast<uint64_t>(slotRange) * static_cast<uint64_t>(std::max(f.voxelsPerTile, 0));
  if (!ensureHalfValues(out, need)) {
    cudaGetLastError();  // the out-of-memory error of the refused growth
    return cudaSuccess;
  }
  // Tiles in the hash that are not active are never sharpened: they read as 0.
  cudaError_t e = memsetDeviceAsync(out->data, 0, need * 2, &ctx);
  if (e != cudaSuccess) return e;
  const int32_t mask = (f.hashKeys && f.hashSlots) ? f.hashMask : -1;
  auto kernel = fireContrastKernel<__half>;
  NMB_LAUNCH(kernel, f.activeCount, dim3(32, 32, 1), 0, ctx.stream)
  (f.activeList, f.slotKeys, f.hashKeys, f.hashSlots, mask, static_cast<const __half*>(channel), out->as<__half>(),
   f.tileSize, f.tileStride, f.voxelsPerTile, strength, radius, 0.0f);
  noteRenderLaunch(kLaunchFireBake);
  e = cudaPeekAtLastError();
  if (e != cudaSuccess) return e;
  e = launchApronFillHalf(false, f.activeCount, f.activeList, f.slotKeys, f.hashKeys, f.hashSlots, mask,
                          out->as<__half>(), f.tileSize, f.tileStride, f.voxelsPerTile, false, ctx.stream);
  noteRenderLaunch(kLaunchFireBake);
  if (e != cudaSuccess) return e;
  if (result) *result = out->data;
  return cudaSuccess;
}
