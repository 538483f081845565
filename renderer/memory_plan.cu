// The renderer's memory plan: how large the frame's shadow volume, scatter
// pools and output band are, which of them go into the simulation's lent
// scratch buffers, how the per-tile arrays grow, and when oversized ones are
// given back. All sizes are 64-bit: active tiles x a block's values passes
// 2^31 long before the memory runs out.
#include "renderer/renderer_context.h"

#include "core/gpu_memory.h"

#include <algorithm>
#include <array>

__device__ int32_t g_scatModel = 0;

cudaError_t setScatterModel(RendererContext* ctx, int32_t value) {
  if (ctx) ctx->scatModel = value;
  return cudaMemcpyToSymbol(g_scatModel, &value, sizeof(value));
}

namespace {

bool hasTileList(const RenderFrameInput* in) {
  return in->activeList != nullptr && in->slotKeys != nullptr && in->activeCount > 0;
}

uint64_t cube(uint64_t v) { return v * v * v; }

}  // namespace

ScatterPoolSizes computePoolSizes(const RenderFrameInput* in) {
  ScatterPoolSizes s;
  if (!in || in->scatterOn == 0 || in->tileSize <= 0 || (in->tileSize % 2) != 0 || !hasTileList(in)) return s;
  const float scale = in->scatterScale > 0.0f ? in->scatterScale : 1.0f;
  const float reach = in->scatterRadius * scale;
  const int32_t factor = reach >= 3.0f ? 2 : 1;
  const uint64_t b = static_cast<uint64_t>(in->tileSize / factor + 2);
  const uint64_t h = static_cast<uint64_t>(in->activeCount) * cube(b);
  s.s0 = 3 * h;
  s.s1 = reach > 0.0f ? h : 0;
  s.s2 = h;
  s.s3 = (reach > 0.0f && in->scatterBlurSteps > 1) ? 3 * h : 0;
  return s;
}

bool frameWantsShadow(const RenderFrameInput* in) {
  if (!in || in->shadowsOn == 0) return false;
  const int32_t count = in->lights.count;
  if (count < 0) return false;
  if (count == 0) return true;
  for (int32_t i = 0; i < std::min(count, kMaxSceneLights); ++i)
    if (in->lights.castsShadows[i] != 0) return true;
  return false;
}

int32_t shadowBlockStride(const RenderFrameInput* in) {
  return in->tileStride != in->tileSize ? in->tileStride : in->tileSize + 4;
}

uint64_t computePoolNeed(const RenderFrameInput* in) {
  if (!frameWantsShadow(in)) return 0;
  if (in->quality == kQualityPoints || in->quality == kQualityPreview) return 0;
  if (!hasTileList(in) || in->tileCapacity <= 0) return 0;
  const int32_t stride = shadowBlockStride(in);
  if (stride <= 0) return 0;
  return static_cast<uint64_t>(in->activeCount) * cube(static_cast<uint64_t>(stride));
}

bool planRendererMemory(RendererContext* ctx, const RenderFrameInput* in, const ScratchLoan* loan, int width,
                        int height, bool geometryPass) {
  if (!ctx || !in) return false;
  const ScratchLoan empty{};
  const ScratchLoan& l = loan ? *loan : empty;
  const uint64_t shadowNeed = geometryPass ? 0 : computePoolNeed(in);
  const ScatterPoolSizes pools = geometryPass ? ScatterPoolSizes{} : computePoolSizes(in);
  const uint64_t pixels = static_cast<uint64_t>(std::max(width, 0)) * static_cast<uint64_t>(std::max(height, 0));

  struct Request {
    DeviceArray* array;
    uint64_t count;
    uint64_t bytes;
    void* placed;
  };
  std::array<Request, 6> requests = {{
      {&ctx->d_shadowVox, shadowNeed, shadowNeed * 2, nullptr},
      {&ctx->pool0, pools.s0, pools.s0 * 2, nullptr},
      {&ctx->pool2, pools.s3, pools.s3 * 2, nullptr},
      {&ctx->pool1, pools.s1, pools.s1 * 2, nullptr},
      {&ctx->pool3, pools.s2, pools.s2 * 2, nullptr},
      {&ctx->output, pixels * 4, pixels * 16, nullptr},
  }};

  if (scratchLoanHasBuffers(l)) {
    std::array<Request*, 6> order;
    for (size_t i = 0; i < requests.size(); ++i) order[i] = &requests[i];
    std::stable_sort(order.begin(), order.end(), [](const Request* a, const Request* b) { return a->bytes > b->bytes; });
    void* const base[3] = {l.pointerA, l.pointerB, l.pointerC};
    const uint64_t size[3] = {static_cast<uint64_t>(std::max<int64_t>(l.bytesA, 0)),
                              static_cast<uint64_t>(std::max<int64_t>(l.bytesB, 0)),
                              static_cast<uint64_t>(std::max<int64_t>(l.bytesC, 0))};
    uint64_t used[3] = {0, 0, 0};
    for (Request* r : order) {
      if (r->bytes == 0) continue;
      for (int b = 0; b < 3; ++b) {
        if (!base[b]) continue;
        const uint64_t offset = (used[b] + 255) & ~uint64_t{255};
        if (offset <= size[b] && r->bytes <= size[b] - offset) {
          used[b] = offset + r->bytes;
          r->placed = static_cast<char*>(base[b]) + offset;
          break;
        }
      }
    }
  }

  void* const shadowBefore = ctx->d_shadowVox.data;
  void* const pool0Before = ctx->pool0.data;
  bool borrowedAny = false;
  for (Request& r : requests) {
    DeviceArray* a = r.array;
    if (r.placed) {
      borrowedAny = true;
      if (!(a->borrowed && a->data == r.placed && a->count >= r.count)) {
        freeDeviceArray(a);
        a->data = r.placed;
        a->count = r.count;
        a->borrowed = true;
      }
      if (a == &ctx->output) {
        ctx->outputWidth = width;
        ctx->outputRows = height;
      }
    } else if (a->borrowed) {
      a->data = nullptr;
      a->count = 0;
      a->borrowed = false;
      if (a == &ctx->output) ctx->outputWidth = 0;
    }
  }

  const bool loanChanged = l.generation != ctx->lastLoanStamp;
  if (ctx->d_shadowVox.data != shadowBefore || (ctx->d_shadowVox.borrowed && loanChanged)) ctx->shadowKey = 0;
  if (ctx->pool0.data != pool0Before || (ctx->pool0.borrowed && loanChanged)) ctx->scatterKey = 0;
  ctx->lastLoanStamp = l.generation;
  return borrowedAny;
}

void shrinkRendererPools(RendererContext* ctx, const RenderFrameInput* in) {
  if (!ctx || !in) return;
  const ScatterPoolSizes pools = computePoolSizes(in);
  struct Need {
    DeviceArray* array;
    uint64_t need;
    bool isPool;
  };
  const Need needs[] = {
      {&ctx->d_shadowVox, computePoolNeed(in), false},
      {&ctx->pool0, pools.s0, true},
      {&ctx->pool1, pools.s1, true},
      {&ctx->pool2, pools.s3, true},
      {&ctx->pool3, pools.s2, true},
  };
  auto oversized = [](const Need& n) {
    const DeviceArray& a = *n.array;
    return !a.borrowed && a.count > 2 * n.need && (a.count - n.need) * 2 > kShrinkSlackBytes;
  };
  bool any = false;
  for (const Need& n : needs) any = any || oversized(n);
  if (!any) {
    ctx->shrinkStreak = 0;
    return;
  }
  if (++ctx->shrinkStreak < kShrinkFrames) return;
  ctx->shrinkStreak = 0;
  bool poolFreed = false;
  for (const Need& n : needs) {
    if (!oversized(n)) continue;
    // Queued work of the previous frame may still read the array.
    syncCudaStream(ctx);
    freeDeviceArray(n.array);
    if (n.isPool) {
      poolFreed = true;
      ctx->scatterKey = 0;
    } else {
      ctx->shadowKey = 0;
    }
  }
  if (poolFreed) setScatterModel(ctx, 0);
}

bool growDeviceArray(DeviceArray* a, int items, int cap, int perItem) {
  if (!a) return false;
  const uint64_t per = static_cast<uint64_t>(std::max(perItem, 0));
  const uint64_t need = static_cast<uint64_t>(std::max(items, 0)) * per;
  if (a->count >= need && (a->data || need == 0)) return true;
  uint64_t n = static_cast<uint64_t>(std::max(items, 0));
  n = n + n / 8 + 64;
  if (cap > 0) n = std::min(n, static_cast<uint64_t>(cap));
  if (allocDeviceArray16(a, n * per)) return true;
  if (n * per <= need) return false;
  // trackedMalloc has already taken the out-of-memory error.
  return allocDeviceArray16(a, need);
}

bool ensureHalfValues(DeviceArray* a, uint64_t n) {
  if (a->data && a->count >= n) return true;
  return allocDeviceArray16(a, n);
}
