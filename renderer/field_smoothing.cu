// Field smoothing: a box-smoothed copy of one slot-indexed channel (density,
// temperature or the second fire channel), three one-axis box blurs through
// the tile hash and an apron refresh, so the march reads smooth fields.
#include "nmb_cuda.h"

#include "core/gpu_memory.h"
#include "renderer/apron_fill.h"
#include "renderer/block_axis_blur.h"
#include "renderer/launch_counts.h"
#include "renderer/render_stages.h"
#include "renderer/renderer_context.h"

#include <algorithm>

cudaError_t blurFireIrradiance(RendererContext& ctx, const RenderFrameInput& f, const void* channel, DeviceArray* out,
                               int32_t radius, int32_t slotRange) {
  if (channel == nullptr || out == nullptr || radius <= 0 || slotRange < 1 || f.activeCount < 1 ||
      f.activeList == nullptr || f.slotKeys == nullptr)
    return cudaSuccess;
  const uint64_t need = static_cast<uint64_t>(slotRange) * static_cast<uint64_t>(std::max(f.voxelsPerTile, 0));
  if (!ensureHalfValues(out, need) || !ensureHalfValues(&ctx.smoothScratch, need)) {
    cudaGetLastError();  // the out-of-memory error of the refused growth
    return cudaSuccess;
  }
  // A tile in the hash that is not active is read by its neighbours' later
  // passes but never blurred: it reads as 0 rather than as stale memory.
  cudaError_t e = memsetDeviceAsync(out->data, 0, need * 2, &ctx);
  if (e == cudaSuccess) e = memsetDeviceAsync(ctx.smoothScratch.data, 0, need * 2, &ctx);
  if (e != cudaSuccess) return e;
  const int32_t mask = (f.hashKeys && f.hashSlots) ? f.hashMask : -1;
  const __half* source = static_cast<const __half*>(channel);
  __half* result = out->as<__half>();
  __half* scratch = ctx.smoothScratch.as<__half>();
  struct Pass {
    const __half* in;
    __half* out;
  };
  const Pass passes[3] = {{source, result}, {result, scratch}, {scratch, result}};
  for (int32_t axis = 0; axis < 3; ++axis) {
    e = launchBlockAxisBlurHalf(false, f.activeCount, f.activeList, f.slotKeys, f.hashKeys, f.hashSlots, mask,
                                passes[axis].in, passes[axis].out, f.tileSize, f.tileStride, f.voxelsPerTile, axis,
                                radius, 1.0f, ctx.stream);
    noteRenderLaunch(kLaunchFireBake);
    if (e != cudaSuccess) return e;
  }
  e = launchApronFillHalf(false, f.activeCount, f.activeList, f.slotKeys, f.hashKeys, f.hashSlots, mask, result,
                          f.tileSize, f.tileStride, f.voxelsPerTile, false, ctx.stream);
  noteRenderLaunch(kLaunchFireBake);
  return e;
}
