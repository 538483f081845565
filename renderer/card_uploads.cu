// The cards' constants and matte mip chains: the per-frame uploads of the
// card records and settings to the card globals, and the chains of 2 x 2
// box-filtered levels of each card matte that the light paths read at the
// width of their cone when cards shadow the smoke.
#include <cstring>

#include "core/debug_log.h"
#include "nmb_cuda.h"
#include "renderer/card_host.h"
#include "renderer/march_cards.h"
#include "renderer/render_stages.h"
#include "renderer/renderer_context.h"

namespace {

// Sources of the fixed card constants; kept in static storage because the
// copies are asynchronous.
const float kCardSmokeMinRadius = 1.5f;
const float kCardSmokeMinTransmit = 0.001f;

// A card whose matte gets a chain: on, with a matte of at least 2 x 2.
bool cardHasMatteChain(const NMB_CardGpu &c) {
  return c.on != 0 && c.matte != 0 && c.matteWidth > 1 && c.matteHeight > 1;
}

}  // namespace

// Each destination pixel is the mean of the source pixels of its 2 x 2 block
// that lie inside the source.
__global__ void cardMatteDownsampleKernel(const float *src, int srcWidth, int srcHeight, float *dst, int dstWidth,
                                          int dstHeight) {
  const int x = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  const int y = static_cast<int>(blockIdx.y * blockDim.y + threadIdx.y);
  if (x >= dstWidth || y >= dstHeight) return;
  float sum = 0.0f;
  int n = 0;
  for (int k = 0; k < 4; ++k) {
    const int sx = 2 * x + (k & 1), sy = 2 * y + (k >> 1);
    if (sx < srcWidth && sy < srcHeight) {
      sum += src[static_cast<int64_t>(sy) * srcWidth + sx];
      ++n;
    }
  }
  dst[static_cast<int64_t>(y) * dstWidth + x] = n > 0 ? sum / static_cast<float>(n) : 0.0f;
}

const NMB_CardGpu &frameCard(const RenderFrameInput &f, int32_t i) {
  return i == 0 ? f.firstCard : f.otherCards[i - 1];
}

uint64_t cardMattePoolFloats(const RenderFrameInput &f) {
  if (!(f.cardShadowSmoke > 0.0f)) return 0;
  uint64_t count = 0;
  for (int32_t i = 0; i < kRenderCards; ++i) {
    const NMB_CardGpu &c = frameCard(f, i);
    if (!cardHasMatteChain(c)) continue;
    int64_t w = c.matteWidth, h = c.matteHeight;
    for (int32_t k = 1; k < kCardMatteLevels && (w > 1 || h > 1); ++k) {
      w = (w + 1) / 2;
      h = (h + 1) / 2;
      count += static_cast<uint64_t>(w * h);
    }
  }
  return count;
}

cudaError_t uploadCardMattes(RendererContext &ctx, const RenderFrameInput &f) {
  CardMatteChain chains[kRenderCards];
  std::memset(chains, 0, sizeof(chains));
  std::memcpy(ctx.cardMattes, chains, sizeof(chains));
  const uint64_t count = cardMattePoolFloats(f);
  if (count == 0) return cudaSuccess;
  // Level 0 of every chain is the card's own matte; without the pool the
  // chains stop there, so the shadow is read at full resolution (hard edged)
  // rather than not at all.
  for (int32_t i = 0; i < kRenderCards; ++i) {
    const NMB_CardGpu &c = frameCard(f, i);
    if (!cardHasMatteChain(c)) continue;
    chains[i].level[0] = c.matte;
    chains[i].width[0] = c.matteWidth;
    chains[i].height[0] = c.matteHeight;
    chains[i].count = 1;
  }
  if (ctx.cardMattePool.count < count && !allocDeviceArray32(&ctx.cardMattePool, count)) {
    cudaGetLastError();
    logPrintLevel(1,
                  "CARD MATTES: %zu floats did not allocate -- a matte card's "
                  "Shadow the Smoke is hard this frame",
                  static_cast<size_t>(count));
    std::memcpy(ctx.cardMattes, chains, sizeof(chains));
    return cudaSuccess;
  }
  float *next = ctx.cardMattePool.as<float>();
  for (int32_t i = 0; i < kRenderCards; ++i) {
    const NMB_CardGpu &c = frameCard(f, i);
    if (!cardHasMatteChain(c)) continue;
    CardMatteChain &chain = chains[i];
    for (int32_t k = 1; k < kCardMatteLevels && (chain.width[k - 1] > 1 || chain.height[k - 1] > 1); ++k) {
      const int32_t w = (chain.width[k - 1] + 1) / 2, h = (chain.height[k - 1] + 1) / 2;
      chain.level[k] = reinterpret_cast<uint64_t>(next);
      chain.width[k] = w;
      chain.height[k] = h;
      const dim3 block(16, 16, 1);
      const dim3 grid((w + 15) / 16, (h + 15) / 16, 1);
      NMB_LAUNCH(cardMatteDownsampleKernel, grid, block, 0, ctx.stream)
      (reinterpret_cast<const float *>(chain.level[k - 1]), chain.width[k - 1], chain.height[k - 1], next, w, h);
      if (cudaError_t e = cudaPeekAtLastError(); e != cudaSuccess) return e;
      next += static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
      chain.count = k + 1;
    }
  }
  std::memcpy(ctx.cardMattes, chains, sizeof(chains));
  return cudaSuccess;
}

cudaError_t uploadCardConstants(RendererContext &ctx, const RenderFrameInput &f) {
  cudaStream_t s = ctx.stream;
  const auto H2D = cudaMemcpyHostToDevice;
  cudaError_t e = cudaMemcpyToSymbolAsync(g_rmCardSmokeConeTan, &f.cardShadowSoftness, 4, 0, H2D, s);
  if (e == cudaSuccess) e = cudaMemcpyToSymbolAsync(g_rmCardSmokeMinRadius, &kCardSmokeMinRadius, 4, 0, H2D, s);
  if (e == cudaSuccess) e = cudaMemcpyToSymbolAsync(g_rmCardSmokeMinTransmit, &kCardSmokeMinTransmit, 4, 0, H2D, s);
  if (e == cudaSuccess) e = cudaMemcpyToSymbolAsync(g_rmCardMattes, ctx.cardMattes, sizeof(ctx.cardMattes), 0, H2D, s);
  if (e == cudaSuccess) e = cudaMemcpyToSymbolAsync(g_rmCards, &f.firstCard, sizeof(NMB_CardGpu), 0, H2D, s);
  if (e == cudaSuccess)
    e = cudaMemcpyToSymbolAsync(g_rmCards, f.otherCards, sizeof(f.otherCards), sizeof(NMB_CardGpu), H2D, s);
  if (e == cudaSuccess)
    e = cudaMemcpyToSymbolAsync(g_rmCardBoxDepth, f.cardBoxDepth, sizeof(f.cardBoxDepth), 0, H2D, s);
  if (e == cudaSuccess)
    e = cudaMemcpyToSymbolAsync(g_rmCardMeshShape, f.cardMeshShape, sizeof(f.cardMeshShape), 0, H2D, s);
  if (e == cudaSuccess) e = cudaMemcpyToSymbolAsync(g_rmCardShadowSmoke, &f.cardShadowSmoke, 4, 0, H2D, s);
  return e;
}
