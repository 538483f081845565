#include "renderer/renderer_context.h"

#include "core/gpu_memory.h"

#include <cstring>
#include <new>

namespace {

// Every device array of the context with its element size, for the release
// and the memory report. `counted` marks those getRendererVramBytes sums.
struct ContextArray {
  DeviceArray RendererContext::*array;
  uint32_t elementBytes;
  bool counted;
};
constexpr ContextArray kContextArrays[] = {
    {&RendererContext::output, 4, true},
    {&RendererContext::d_shadowVox, 2, true},
    {&RendererContext::pool0, 2, true},
    {&RendererContext::pool1, 2, true},
    {&RendererContext::pool2, 2, true},
    {&RendererContext::pool3, 2, true},
    {&RendererContext::shadowBricks, 4, true},
    {&RendererContext::slotToActive, 4, true},
    {&RendererContext::hashToActive, 4, true},
    {&RendererContext::fireSkipTileMax, 4, true},
    {&RendererContext::fireSkipBounds, 4, true},
    {&RendererContext::contentHashes, 8, true},
    {&RendererContext::fireIrrA, 2, true},
    {&RendererContext::fireIrrB, 2, true},
    {&RendererContext::fireIrrC, 2, true},
    {&RendererContext::breakupDensity, 2, true},
    {&RendererContext::breakupTemperature, 2, true},
    {&RendererContext::smoothDensity, 2, true},
    {&RendererContext::smoothTemperature, 2, true},
    {&RendererContext::smoothFlame, 2, true},
    {&RendererContext::smoothScratch, 2, true},
    {&RendererContext::contrastTemperature, 2, true},
    {&RendererContext::contrastFlame, 2, true},
    {&RendererContext::slotMax, 4, true},
    {&RendererContext::preview, 4, true},
    {&RendererContext::compositeInput, 4, true},
    {&RendererContext::rowFlagsDevice, 4, true},
    {&RendererContext::cardMattePool, 4, false},
};

}  // namespace

bool createRenderer(RendererContext** out) {
  if (!out) return false;
  *out = nullptr;
  auto* ctx = new (std::nothrow) RendererContext();
  if (!ctx) return false;
  makeGpuContextCurrent();
  ctx->stream = createCudaStream();
  if (!ctx->stream) {
    releaseRendererBuffers(ctx);
    delete ctx;
    return false;
  }
  trimGpuStackLimit(getCudaDevice());
  *out = ctx;
  return true;
}

void destroyRenderer(RendererContext* ctx) {
  if (!ctx) return;
  // Queued work may still read the buffers.
  syncCudaStream(ctx);
  // The scatter field this renderer published is freed below: withdraw it, so
  // that a renderer made later never reads its planes.
  if (ctx->scatModel != 0 && setScatterModel(ctx, 0) != cudaSuccess) cudaGetLastError();
  freeDeviceArray(&ctx->output);
  freeDeviceArray(&ctx->preview);
  freeCardBuffers(ctx);
  if (ctx->hostPinned) cudaFreeHost(ctx->hostPinned);
  ctx->hostPinned = nullptr;
  ctx->hostPinnedCapacity = 0;
  destroyCudaStream(ctx);
  if (ctx->uploadStream) {
    CudaStreamHolder upload{ctx->uploadStream};
    destroyCudaStream(&upload);
    ctx->uploadStream = nullptr;
  }
  releaseRendererBuffers(ctx);
  delete ctx;
}

void releaseRendererBuffers(RendererContext* ctx) {
  if (!ctx) return;
  freeLookRecordVector(&ctx->looks);
  freeLookRampVector(&ctx->lookRamps);
  for (const ContextArray& a : kContextArrays) freeDeviceArray(&(ctx->*a.array));
  std::vector<int32_t>().swap(ctx->rowFlags);
  std::vector<float>().swap(ctx->hostFallback);
}

void freeCardBuffers(RendererContext* ctx) {
  if (!ctx) return;
  if (ctx->cardConeTexture) cudaDestroyTextureObject(ctx->cardConeTexture);
  ctx->cardConeTexture = 0;
  for (cudaSurfaceObject_t& s : ctx->cardConeSurfaces) {
    if (s) cudaDestroySurfaceObject(s);
    s = 0;
  }
  if (ctx->cardConeArray) cudaFreeMipmappedArray(ctx->cardConeArray);
  ctx->cardConeArray = nullptr;
  std::memset(ctx->cardConeSize, 0, sizeof(ctx->cardConeSize));
  ctx->cardConeLevels = 0;
  ctx->cardConeCell = 0;
}

uint64_t getRendererVramBytes(const RendererContext* ctx) {
  if (!ctx) return 0;
  uint64_t bytes = 0;
  for (const ContextArray& a : kContextArrays) {
    const DeviceArray& d = ctx->*a.array;
    if (a.counted && !d.borrowed) bytes += d.count * a.elementBytes;
  }
  return bytes;
}

void setRendererScratchLoan(RendererContext* ctx, const ScratchLoan* loan) {
  if (!ctx) return;
  ctx->pendingLoan = loan ? *loan : ScratchLoan{};
}

bool scratchLoanHasBuffers(const ScratchLoan& loan) {
  return loan.pointerA || loan.pointerB || loan.pointerC;
}

bool isScratchLoanStale(const ScratchLoan& loan) {
  return loan.generationAddress != nullptr && *loan.generationAddress != loan.generation;
}

void dropStaleScratchLoan(RendererContext* ctx, const ScratchLoan& loan, bool borrowedFromLoan) {
  if (!ctx || !borrowedFromLoan || !isScratchLoanStale(loan)) return;
  ++ctx->staleLoanCount;
  ctx->shadowKey = 0;
  ctx->scatterKey = 0;
}
