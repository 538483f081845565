// Breakup detail bake: once per frame the breakup pattern, evaluated at each
// voxel traced back along the velocity frames, thins the temperature (fire
// breakup), the hot smoke (reveal) and the cool smoke (smoke breakup) into
// two half-precision copies in the source's slot layout. The frame then
// renders from the copies with the breakup amounts cleared, so the march
// does not evaluate the pattern per sample.
#include "nmb_cuda.h"

#include "core/gpu_memory.h"
#include "renderer/apron_fill.h"
#include "renderer/launch_counts.h"
#include "renderer/look_records.h"
#include "renderer/render_noise.h"
#include "renderer/render_stages.h"
#include "renderer/renderer_context.h"
#include "renderer/smoke_shading.h"
#include "renderer/velocity_trace.h"

#include <algorithm>

// One 32 x 32 block per active tile; each thread owns one (x, y) column of
// the core and walks z. Only core voxels are written.
template <bool MultiLook>
__global__ void __launch_bounds__(1024)
    breakupBakeKernel(const int32_t* activeList, const uint64_t* slotKeys, const __half* density,
                      const __half* temperature, __half* outDensity, __half* outTemperature, const uint64_t* hashKeys,
                      const int32_t* hashSlots, int32_t hashMask, int32_t core, int32_t side, int32_t values,
                      int32_t pattern, float invSize, float phase, int32_t octaves, float reveal, float smokeBreakup,
                      float fireBreakup, float tMin, float tMax, const NMB_VelFrameGpu* frames, int32_t frameCount,
                      int32_t traceSteps, float traceDt, const uint8_t* sourceId) {
  (void)hashKeys;
  (void)hashSlots;
  (void)hashMask;
  const int32_t slot = activeList[blockIdx.x];
  if (slot < 0) return;
  const uint64_t key = slotKeys[slot];
  if (key == kEmptyTileKey) return;
  const int32_t x = static_cast<int32_t>(threadIdx.x), y = static_cast<int32_t>(threadIdx.y);
  if (x >= core || y >= core) return;
  const int32_t tx = tileKeyX(key), ty = tileKeyY(key), tz = tileKeyZ(key);
  const int32_t a = (side - core) / 2;
  const uint64_t base = static_cast<uint64_t>(slot) * static_cast<uint64_t>(values);
  BreakupSettings s{pattern, octaves, invSize, phase, reveal, smokeBreakup, fireBreakup, tMin, tMax};
#pragma unroll 1
  for (int32_t z = 0; z < core; ++z) {
    const uint64_t at = base + static_cast<uint64_t>(((z + a) * side + (y + a)) * side + (x + a));
    const float d = __half2float(density[at]);
    const float t = __half2float(temperature[at]);
    if (MultiLook && sourceId != nullptr) {
      const LookRecord& l = g_look[lookIndexOf(sourceId[at])];
      s = BreakupSettings{l.breakupPattern, l.breakupOctaves, detailInverseSize(l.breakupScale), l.breakupPhase,
                          l.breakupReveal, l.smokeBreakup, l.fireBreakup, l.fireRangeMin, l.fireRangeMax};
    }
    float fT = 1.0f, fD = 1.0f;
    if (s.fireBreakup > 0.0f || s.reveal > 0.0f || s.smokeBreakup > 0.0f) {
      float p[3] = {static_cast<float>(tx * core + x), static_cast<float>(ty * core + y),
                    static_cast<float>(tz * core + z)};
      traceVelocityBack(frames, frameCount, traceSteps, traceDt, core, side, values, p);
      breakupFactors(s, p[0] * s.invSize, p[1] * s.invSize, p[2] * s.invSize, breakupHeat(t, s.tMin, s.tMax), &fT,
                     &fD);
    }
    outDensity[at] = __float2half(d * fD);
    outTemperature[at] = __float2half(t * fT);
  }
}

cudaError_t bakeBreakupDetail(RendererContext& ctx, const RenderFrameInput& f, int32_t slotRange) {
  if (slotRange < 1 || f.activeCount < 1 || f.activeList == nullptr || f.slotKeys == nullptr ||
      f.density == nullptr || f.temperature == nullptr)
    return cudaSuccess;
  const uint64_t need = static_cast<uint64_t>(slotRange) * static_cast<uint64_t>(std::max(f.voxelsPerTile, 0));
  if (ctx.breakupDensity.count < need || ctx.breakupTemperature.count < need) return cudaErrorInvalidValue;
  // Tiles in the hash that are not active are never baked: they read as 0
  // rather than as stale memory.
  cudaError_t e = memsetDeviceAsync(ctx.breakupDensity.data, 0, need * 2, &ctx);
  if (e == cudaSuccess) e = memsetDeviceAsync(ctx.breakupTemperature.data, 0, need * 2, &ctx);
  if (e != cudaSuccess) return e;
  const int32_t mask = (f.hashKeys && f.hashSlots) ? f.hashMask : -1;
  const bool perSource = ctx.multiLook != 0;
  auto kernel = perSource ? breakupBakeKernel<true> : breakupBakeKernel<false>;
  NMB_LAUNCH(kernel, f.activeCount, dim3(f.tileSize, f.tileSize, 1), 0, ctx.stream)
  (f.activeList, f.slotKeys, static_cast<const __half*>(f.density), static_cast<const __half*>(f.temperature),
   ctx.breakupDensity.as<__half>(), ctx.breakupTemperature.as<__half>(), f.hashKeys, f.hashSlots, mask, f.tileSize,
   f.tileStride, f.voxelsPerTile, f.breakupPattern, detailInverseSize(f.breakupScale), f.breakupPhase,
   f.breakupOctaves, f.breakupReveal, f.smokeBreakup, f.fireBreakup, f.fireRangeMin, f.fireRangeMax, f.velFrames,
   f.velFrameCount, f.advectionDepth, f.advectionStep, perSource ? f.sourceId : nullptr);
  noteRenderLaunch(kLaunchDetailBake);
  e = cudaPeekAtLastError();
  if (e != cudaSuccess) return e;
  DeviceArray* outs[2] = {&ctx.breakupDensity, &ctx.breakupTemperature};
  for (DeviceArray* out : outs) {
    e = launchApronFillHalf(false, f.activeCount, f.activeList, f.slotKeys, f.hashKeys, f.hashSlots, mask,
                            out->as<__half>(), f.tileSize, f.tileStride, f.voxelsPerTile, false, ctx.stream);
    noteRenderLaunch(kLaunchDetailBake);
    if (e != cudaSuccess) return e;
  }
  return cudaSuccess;
}
