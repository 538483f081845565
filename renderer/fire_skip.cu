// Fire skip bounds: an upper bound, per active tile, of the channel that
// drives the fire over the tile and its 26 neighbours, so the ray march can
// leave out the fire work of a whole tile with one lookup when the bound is
// below the emission range. A neighbour that has a slot but is not active
// (its values are unknown here) makes the bound not-a-number: never skipped.
#include "nmb_cuda.h"

#include "core/gpu_memory.h"
#include "renderer/launch_counts.h"
#include "renderer/render_globals.h"
#include "renderer/render_stages.h"
#include "renderer/renderer_context.h"
#include "renderer/tile_tables.h"
#include "renderer/volume_sampling.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr int32_t kSkipBlock = 256;

// Grows a float array to n values with a quarter plus 64 to spare.
bool growFloats(DeviceArray* a, uint64_t n) {
  if (a->data && a->count >= n) return true;
  return allocDeviceArray32(a, n + n / 4 + 64);
}

// Largest |k(1 + t)| + |k(t)| + |k(1 - t)| + |k(2 - t)| of the
// Mitchell-Netravali kernel over t in [0, 1]: the most a cubic lookup can
// gain over the largest magnitude of its taps, per axis.
double mitchellGainBound(double b, double c) {
  auto k = [b, c](double x) {
    x = std::fabs(x);
    const double x2 = x * x, x3 = x2 * x;
    if (x < 1.0) return ((12.0 - 9.0 * b - 6.0 * c) * x3 + (-18.0 + 12.0 * b + 6.0 * c) * x2 + (6.0 - 2.0 * b)) / 6.0;
    if (x < 2.0)
      return ((-b - 6.0 * c) * x3 + (6.0 * b + 30.0 * c) * x2 + (-12.0 * b - 48.0 * c) * x + (8.0 * b + 24.0 * c)) / 6.0;
    return 0.0;
  };
  double w = 0.0;
  for (int i = 0; i <= 4096; ++i) {
    const double t = static_cast<double>(i) / 4096.0;
    w = std::max(w, std::fabs(k(1.0 + t)) + std::fabs(k(t)) + std::fabs(k(1.0 - t)) + std::fabs(k(2.0 - t)));
  }
  return w;
}

}  // namespace

// One 256-thread block per active tile: the largest value (at least 0) and
// the largest magnitude of the tile's whole stored block, apron included.
__global__ void __launch_bounds__(kSkipBlock)
    fireSkipTileMaxKernel(const __half* channel, const int32_t* activeList, int32_t tileValues, float* out) {
  __shared__ float topValue[kSkipBlock / 32];
  __shared__ float topMagnitude[kSkipBlock / 32];
  const int32_t k = static_cast<int32_t>(blockIdx.x);
  const int32_t slot = activeList[k];
  float mx = 0.0f, ma = 0.0f;
  if (channel != nullptr && slot >= 0) {
    const __half* tile = channel + static_cast<uint64_t>(slot) * static_cast<uint64_t>(tileValues);
    for (int32_t i = static_cast<int32_t>(threadIdx.x); i < tileValues; i += kSkipBlock) {
      const float v = __half2float(tile[i]);
      mx = fmaxf(mx, v);
      ma = fmaxf(ma, fabsf(v));
    }
  }
  for (int32_t d = 16; d > 0; d >>= 1) {
    mx = fmaxf(mx, __shfl_down_sync(0xffffffffu, mx, d));
    ma = fmaxf(ma, __shfl_down_sync(0xffffffffu, ma, d));
  }
  const int32_t lane = static_cast<int32_t>(threadIdx.x) & 31, warp = static_cast<int32_t>(threadIdx.x) >> 5;
  if (lane == 0) {
    topValue[warp] = mx;
    topMagnitude[warp] = ma;
  }
  __syncthreads();
  if (threadIdx.x == 0) {
    for (int32_t w = 1; w < kSkipBlock / 32; ++w) {
      mx = fmaxf(mx, topValue[w]);
      ma = fmaxf(ma, topMagnitude[w]);
    }
    out[2 * k] = mx;
    out[2 * k + 1] = ma;
  }
}

// One thread per active tile: bound = a x the neighbourhood's largest value
// + b x its largest magnitude.
__global__ void __launch_bounds__(kSkipBlock)
    fireSkipBoundKernel(const int32_t* activeList, int32_t activeCount, const uint64_t* slotKeys,
                        const uint64_t* hashKeys, const int32_t* hashSlots, const int32_t* hashToActive,
                        int32_t hashMask, const float* tileMax, float a, float b, float* bounds) {
  const int32_t k = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
  if (k >= activeCount) return;
  const int32_t slot = activeList[k];
  const uint64_t key = slot >= 0 ? slotKeys[slot] : kEmptyTileKey;
  if (key == kEmptyTileKey) {
    bounds[k] = nanf("");
    return;
  }
  const int32_t tx = tileKeyX(key), ty = tileKeyY(key), tz = tileKeyZ(key);
  float M = 0.0f, A = 0.0f;
  bool unknown = false;
  for (int32_t j = 0; j < 27; ++j) {
    const int32_t entry =
        findHashEntry(makeTileKey(tx + j % 3 - 1, ty + (j / 3) % 3 - 1, tz + j / 9 - 1), hashKeys, hashMask);
    if (entry < 0 || hashSlots[entry] < 0) continue;
    const int32_t n = hashToActive[entry];
    if (n < 0) {
      unknown = true;
      continue;
    }
    M = fmaxf(M, tileMax[2 * n]);
    A = fmaxf(A, tileMax[2 * n + 1]);
  }
  bounds[k] = unknown ? nanf("") : a * M + b * A;
}

cudaError_t buildFireSkipTables(RendererContext& ctx, const RenderFrameInput& f, bool& tablesDone) {
  ctx.fireSkipTable = nullptr;
  if (f.activeCount < 1 || f.activeList == nullptr || f.slotKeys == nullptr || f.hashKeys == nullptr ||
      f.hashSlots == nullptr || f.hashMask < 0)
    return cudaSuccess;
  // The channel the march's emission reads, and the value below which it emits nothing.
  const void* channel;
  float low, range;
  if (f.hasFlame != 0) {
    channel = (ctx.contrastFlameOut && ctx.contrastFlameSrc == f.flame) ? ctx.contrastFlameOut : f.flame;
    low = f.flameRangeMin;
    range = std::max(f.flameRangeMax - low, 1e-4f);
  } else {
    channel = (ctx.contrastTemperatureOut && ctx.contrastTemperatureSrc == f.temperature) ? ctx.contrastTemperatureOut
                                                                                          : f.temperature;
    low = f.fireRangeMin;
    range = std::max(f.fireRangeMax - low, 0.001f);
  }
  if (!std::isfinite(low) || low < 1e-6f || !std::isfinite(range) || range > 1000000.0f) return cudaSuccess;
  if (!bakeTileTables(tablesDone, f, ctx)) return cudaPeekAtLastError();
  float a = 1.0f, b = 1e-4f;
  const RenderGlobals& g = ctx.globals;
  if (f.cubicFilter != 0 && g.cubicKind == 2 && g.mitchellClamp == 0) {
    const double w = 1.01 * mitchellGainBound(g.mitchellB, g.mitchellC);
    a = 0.0f;
    b = static_cast<float>(w * w * w);
  }
  const uint64_t count = static_cast<uint64_t>(f.activeCount);
  if (!growFloats(&ctx.fireSkipTileMax, 2 * count) || !growFloats(&ctx.fireSkipBounds, count)) {
    cudaGetLastError();  // the out-of-memory error of the refused growth
    return cudaSuccess;
  }
  NMB_LAUNCH(fireSkipTileMaxKernel, f.activeCount, kSkipBlock, 0, ctx.stream)
  (static_cast<const __half*>(channel), f.activeList, f.voxelsPerTile, ctx.fireSkipTileMax.as<float>());
  noteRenderLaunch(kLaunchFireBake);
  NMB_LAUNCH(fireSkipBoundKernel, (f.activeCount + kSkipBlock - 1) / kSkipBlock, kSkipBlock, 0, ctx.stream)
  (f.activeList, f.activeCount, f.slotKeys, f.hashKeys, f.hashSlots, ctx.hashToActive.as<const int32_t>(), f.hashMask,
   ctx.fireSkipTileMax.as<const float>(), a, b, ctx.fireSkipBounds.as<float>());
  noteRenderLaunch(kLaunchFireBake);
  const cudaError_t e = cudaPeekAtLastError();
  if (e != cudaSuccess) return e;
  ctx.fireSkipTable = ctx.fireSkipBounds.as<const float>();
  ctx.fireSkipScale = low;
  return cudaSuccess;
}
