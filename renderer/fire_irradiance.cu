// Fire irradiance: where the multiple-scattering field is not published, a
// stand-in for the fire light scattered into the medium. The fire window
// (the emission source mapped to 0..1 over its range) is blurred up to five
// times, each round blurring the previous result again with twice the
// radius, and the rounds are summed with falling weights into one
// active-indexed volume that the march's glow reads.
#include "nmb_cuda.h"

#include "core/gpu_memory.h"
#include "renderer/apron_fill.h"
#include "renderer/block_axis_blur.h"
#include "renderer/launch_counts.h"
#include "renderer/look_records.h"
#include "renderer/render_stages.h"
#include "renderer/renderer_context.h"
#include "renderer/tile_tables.h"
#include "renderer/volume_sampling.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr int32_t kMaxIrradianceSteps = 5;
constexpr float kMaxIrradianceRadius = 96.0f;

}  // namespace

// Window of the source channel into the core cells of an active-indexed
// volume: clamp((gain x value - low) / max(high - low, 0.001), 0, 1).
__global__ void __launch_bounds__(1024)
    fireIrrWindowKernel(const int32_t* activeList, const __half* source, __half* window, int32_t core,
                        int32_t tileSide, int32_t tileValues, int32_t side, int64_t stride, float low, float high,
                        float gain) {
  const int32_t k = static_cast<int32_t>(blockIdx.x);
  const int32_t slot = activeList[k];
  const int32_t x = static_cast<int32_t>(threadIdx.x), y = static_cast<int32_t>(threadIdx.y);
  if (x >= core || y >= core) return;
  const int32_t a = (tileSide - core) / 2, p = (side - core) / 2;
  const float inv = 1.0f / fmaxf(high - low, 0.001f);
  for (int32_t z = 0; z < core; ++z) {
    float v = 0.0f;
    if (slot >= 0)
      v = __half2float(source[static_cast<uint64_t>(slot) * static_cast<uint64_t>(tileValues) +
                              static_cast<uint64_t>(((z + a) * tileSide + (y + a)) * tileSide + (x + a))]);
    window[static_cast<int64_t>(k) * stride + (static_cast<int64_t>(z + p) * side + (y + p)) * side + (x + p)] =
        __float2half(fminf(fmaxf((gain * v - low) * inv, 0.0f), 1.0f));
  }
}

// accumulator += weight x input over the core cells (stored as half after each add).
__global__ void __launch_bounds__(1024)
    fireIrrAccumKernel(const __half* input, __half* accumulator, float weight, int32_t core, int32_t side,
                       int64_t stride) {
  const int32_t x = static_cast<int32_t>(threadIdx.x), y = static_cast<int32_t>(threadIdx.y);
  if (x >= core || y >= core) return;
  const int32_t p = (side - core) / 2;
  const int64_t base = static_cast<int64_t>(blockIdx.x) * stride;
  for (int32_t z = 0; z < core; ++z) {
    const int64_t at = base + (static_cast<int64_t>(z + p) * side + (y + p)) * side + (x + p);
    accumulator[at] = __float2half(__half2float(accumulator[at]) + weight * __half2float(input[at]));
  }
}

namespace {

// The source channel of the emission spread (shared with the scatter field):
// flame or temperature by the scatter source, with its range.
struct SpreadSource {
  const void* channel;
  float low, high;
};
SpreadSource spreadSource(const RenderFrameInput& f) {
  const ScatterSourceRange r = scatterSourceRange(f);
  return {r.isFlame ? f.flame : f.temperature, r.min, r.max};
}

// The irradiance volume is not valid: when it exists it holds zeros.
cudaError_t clearIrradiance(RendererContext& ctx) {
  ctx.fireIrrValid = 0;
  if (!ctx.fireIrrA.data || ctx.fireIrrA.count == 0) return cudaSuccess;
  return memsetDeviceAsync(ctx.fireIrrA.data, 0, ctx.fireIrrA.count * 2, &ctx);
}

bool onCurrentDevice(const void* p) {
  int device = -1;
  if (cudaGetDevice(&device) != cudaSuccess) return false;
  cudaPointerAttributes attributes{};
  if (cudaPointerGetAttributes(&attributes, p) != cudaSuccess) {
    cudaGetLastError();
    return false;
  }
  return attributes.type == cudaMemoryTypeDevice && attributes.device == device;
}

}  // namespace

cudaError_t bakeFireIrradiance(RendererContext& ctx, const RenderFrameInput& f, bool& tablesDone, bool* valid) {
  bool dummy = false;
  bool& ok = valid ? *valid : dummy;
  ok = false;
  ctx.fireIrrValid = 0;
  if (f.activeCount < 1 || f.tileCapacity < 1 || f.activeList == nullptr || f.slotKeys == nullptr) return cudaSuccess;
  const SpreadSource src = spreadSource(f);
  if (src.channel == nullptr) return cudaSuccess;
  const int32_t n = shadowBlockStride(&f);
  const int64_t cells = static_cast<int64_t>(n) * n * n;
  const uint64_t total = static_cast<uint64_t>(f.activeCount) * static_cast<uint64_t>(cells);
  auto grow = [&]() {
    return growDeviceArray(&ctx.fireIrrA, f.activeCount, f.tileCapacity, static_cast<int>(cells)) &&
           growDeviceArray(&ctx.fireIrrB, f.activeCount, f.tileCapacity, static_cast<int>(cells)) &&
           growDeviceArray(&ctx.fireIrrC, f.activeCount, f.tileCapacity, static_cast<int>(cells));
  };
  if (!bakeTileTables(tablesDone, f, ctx) || !grow()) {
    if (cudaPeekAtLastError() == cudaErrorMemoryAllocation) cudaGetLastError();
    return clearIrradiance(ctx);
  }
  const float scale = f.scatterScale > 0.0f ? f.scatterScale : 1.0f;
  const int32_t r0 = std::max(1, static_cast<int32_t>(scale * f.scatterRadius + 0.5f));
  const int32_t cap = static_cast<int32_t>(std::max(scale, 1.0f) * kMaxIrradianceRadius + 0.5f);
  const int32_t steps = std::clamp(f.scatterBlurSteps, 1, kMaxIrradianceSteps);
  const float falloff = std::clamp(f.scatterFalloff, 0.0f, 1.0f);
  float norm = 0.0f;
  for (int32_t i = 0; i < steps; ++i) norm += std::pow(falloff, static_cast<float>(i));

  const int32_t* hashToActive = ctx.hashToActive.as<const int32_t>();
  const int32_t mask = f.hashKeys ? f.hashMask : -1;
  auto window = [&]() {
    NMB_LAUNCH(fireIrrWindowKernel, f.activeCount, dim3(32, 32, 1), 0, ctx.stream)
    (f.activeList, static_cast<const __half*>(src.channel), ctx.fireIrrB.as<__half>(), f.tileSize, f.tileStride,
     f.voxelsPerTile, n, cells, src.low, src.high, 1.0f);
    noteRenderLaunch(kLaunchFireBake);
    return cudaPeekAtLastError();
  };
  cudaError_t e = window();
  if (e != cudaSuccess) return e;
  // The accumulator must live on this device; otherwise the work arrays are
  // made again here.
  if (!onCurrentDevice(ctx.fireIrrC.data)) {
    freeDeviceArray(&ctx.fireIrrA);
    freeDeviceArray(&ctx.fireIrrB);
    freeDeviceArray(&ctx.fireIrrC);
    if (!grow()) {
      cudaGetLastError();
      return cudaSuccess;
    }
    if ((e = window()) != cudaSuccess) return e;
  }
  if (memsetDeviceAsync(ctx.fireIrrC.data, 0, total * 2, &ctx) != cudaSuccess) {
    // A stream that cannot even clear memory is made anew; no irradiance.
    cudaGetLastError();
    syncCudaStream(&ctx);
    cudaGetLastError();
    destroyCudaStream(&ctx);
    ctx.stream = createCudaStream();
    cudaGetLastError();
    return cudaSuccess;
  }
  __half* current = ctx.fireIrrB.as<__half>();
  __half* other = ctx.fireIrrA.as<__half>();
  for (int32_t i = 0; i < steps; ++i) {
    const int32_t radius = std::min(cap, r0 << std::min(i, 20));
    const __half* in[3] = {current, other, current};
    __half* out[3] = {other, current, other};
    for (int32_t axis = 0; axis < 3; ++axis) {
      e = launchBlockAxisBlurHalf(true, f.activeCount, f.activeList, f.slotKeys, f.hashKeys, hashToActive, mask,
                                  in[axis], out[axis], f.tileSize, n, cells, axis, radius, 1.0f, ctx.stream);
      noteRenderLaunch(kLaunchFireBake);
      if (e != cudaSuccess) return e;
    }
    NMB_LAUNCH(fireIrrAccumKernel, f.activeCount, dim3(32, 32, 1), 0, ctx.stream)
    (other, ctx.fireIrrC.as<__half>(), std::pow(falloff, static_cast<float>(i)) / norm, f.tileSize, n, cells);
    noteRenderLaunch(kLaunchFireBake);
    if ((e = cudaPeekAtLastError()) != cudaSuccess) return e;
    std::swap(current, other);
  }
  e = copyDeviceToDeviceAsync(ctx.fireIrrA.data, ctx.fireIrrC.data, total * 2, &ctx);
  if (e != cudaSuccess) return e;
  e = launchApronFillHalf(true, f.activeCount, f.activeList, f.slotKeys, f.hashKeys, hashToActive, mask,
                          ctx.fireIrrA.as<__half>(), f.tileSize, n, cells, false, ctx.stream);
  noteRenderLaunch(kLaunchFireBake);
  if (e != cudaSuccess) return e;
  ok = cudaPeekAtLastError() == cudaSuccess && ctx.fireIrrA.count >= total;
  ctx.fireIrrValid = ok ? 1 : 0;
  return cudaPeekAtLastError();
}
