#include "renderer/render_frame.h"

#include "core/debug_log.h"
#include "core/gpu_memory.h"
#include "renderer/gpu_probe.h"
#include "renderer/look_records.h"
#include "renderer/raymarch_args.h"
#include "renderer/render_globals.h"
#include "renderer/render_stages.h"
#include "renderer/tile_tables.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

namespace {

constexpr uint64_t kBandReserveBytes = 64ull << 20;
constexpr int32_t kBandRowMultiple = 16;
constexpr int32_t kMinBandRows = 64;

uint64_t pixelCount(int32_t width, int32_t height) {
  return static_cast<uint64_t>(std::max(width, 0)) * static_cast<uint64_t>(std::max(height, 0));
}

// ---- origin rebase ------------------------------------------------------------
void rebaseOrigin(RenderFrameInput& f) {
  const float* o = f.origin;
  if (o[0] == 0.0f && o[1] == 0.0f && o[2] == 0.0f) return;
  for (int k = 0; k < 3; ++k) f.camera.position[k] -= o[k];
  for (int k = 0; k < 3; ++k) f.firstCard.centre[k] -= o[k];
  for (NMB_CardGpu& c : f.otherCards)
    for (int k = 0; k < 3; ++k) c.centre[k] -= o[k];
  const int32_t lights = std::clamp(f.lights.count, 0, kMaxSceneLights);
  for (int32_t i = 0; i < lights; ++i) {
    f.lights.posX[i] -= o[0];
    f.lights.posY[i] -= o[1];
    f.lights.posZ[i] -= o[2];
  }
  const int32_t cutters = std::clamp(f.cutters.count, 0, kMaxCutters);
  for (int32_t i = 0; i < cutters; ++i) {
    f.cutters.centreX[i] -= o[0];
    f.cutters.centreY[i] -= o[1];
    f.cutters.centreZ[i] -= o[2];
  }
}

// ---- looks ----------------------------------------------------------------------
void prepareLooks(RendererContext& ctx, RenderFrameInput& f, bool geometry) {
  ctx.looks.resize(kLookSlots);
  ctx.lookRamps.resize(kLookSlots);
  ctx.multiLook = (f.sourceId != nullptr && f.sourceLooks != nullptr && f.sourceLookCount >= 2) ? 1 : 0;
  ctx.anyLookRendersSmoke = f.renderSmoke;
  ctx.lookFlameChannel = nullptr;
  if (!ctx.multiLook) return;
  LookRecord& own = ctx.looks[0];
  packLookRecords(f, &own, &ctx.lookRamps[0]);
  std::memcpy(own.sourceTintA, f.sourceTintA, sizeof(own.sourceTintA));
  std::memcpy(own.sourceTintB, f.sourceTintB, sizeof(own.sourceTintB));
  const int32_t used = std::min(f.sourceLookCount, kLookSlots);
  for (int32_t k = 1; k < kLookSlots; ++k) {
    ctx.looks[k] = k < used ? f.sourceLooks[k] : own;
    ctx.lookRamps[k] = (k < used && f.sourceLookRamps) ? f.sourceLookRamps[k] : ctx.lookRamps[0];
  }
  bool anyFlame = false, anyScatter = false;
  for (int32_t k = 0; k < used; ++k) {
    if (ctx.looks[k].renderSmoke) ctx.anyLookRendersSmoke = 1;
    anyFlame = anyFlame || ctx.looks[k].flamePresent != 0;
    anyScatter = anyScatter || ctx.looks[k].scatterOn != 0;
  }
  if (anyFlame) {
    ctx.lookFlameChannel = f.flame ? f.flame : f.auxFireChannel;
  } else {
    for (LookRecord& l : ctx.looks) l.flamePresent = 0;
  }
  if (!geometry && anyScatter) f.scatterOn = 1;
}

// In order on the renderer's stream, and finished before the host may change
// the looks again.
cudaError_t uploadLooks(RendererContext& ctx) {
  for (LookRampSet& set : ctx.lookRamps)
    for (NMB_RampGpu& r : set.ramp) clampRampStops(&r);
  cudaError_t e = cudaMemcpyToSymbolAsync(g_look, ctx.looks.data(), sizeof(LookRecord) * kLookSlots, 0,
                                          cudaMemcpyHostToDevice, ctx.stream);
  if (e == cudaSuccess)
    e = cudaMemcpyToSymbolAsync(g_lookRamps, ctx.lookRamps.data(), sizeof(LookRampSet) * kLookSlots, 0,
                                cudaMemcpyHostToDevice, ctx.stream);
  syncCudaStream(&ctx);
  return e;
}

bool breakupWanted(const RendererContext& ctx, const RenderFrameInput& f) {
  if (f.breakupReveal > 0.0f || f.smokeBreakup > 0.0f || f.fireBreakup > 0.0f) return true;
  if (!ctx.multiLook) return false;
  for (const LookRecord& l : ctx.looks)
    if (l.breakupReveal > 0.0f || l.smokeBreakup > 0.0f || l.fireBreakup > 0.0f) return true;
  return false;
}

void clearBreakupAmounts(RendererContext& ctx, RenderFrameInput& f) {
  f.breakupReveal = 0.0f;
  f.smokeBreakup = 0.0f;
  f.fireBreakup = 0.0f;
  for (LookRecord& l : ctx.looks) {
    l.breakupReveal = 0.0f;
    l.smokeBreakup = 0.0f;
    l.fireBreakup = 0.0f;
  }
}

bool hasTileTables(const RenderFrameInput& f) {
  return f.activeList != nullptr && f.slotKeys != nullptr && f.activeCount >= 1 && f.tileCapacity >= 1;
}

// The flame source of the fire contrast (and of its memory estimate).
const void* contrastFlameSource(const RendererContext& ctx, const RenderFrameInput& f) {
  if (ctx.multiLook) return ctx.lookFlameChannel;
  return (f.renderFire != 0 && f.hasFlame != 0) ? f.flame : nullptr;
}

// ---- host image -----------------------------------------------------------------
float* prepareHostImage(RendererContext& ctx, uint64_t floats) {
  if (ctx.hostPinned && ctx.hostPinnedCapacity >= floats) return ctx.hostPinned;
  if (ctx.hostPinned) cudaFreeHost(ctx.hostPinned);
  ctx.hostPinned = nullptr;
  ctx.hostPinnedCapacity = 0;
  float* p = nullptr;
  if (cudaHostAlloc(&p, floats * sizeof(float), cudaHostAllocDefault) == cudaSuccess && p) {
    std::memset(p, 0, floats * sizeof(float));
    ctx.hostPinned = p;
    ctx.hostPinnedCapacity = floats;
    return p;
  }
  cudaGetLastError();
  if (ctx.hostFallback.size() < floats) ctx.hostFallback.resize(floats);
  return ctx.hostFallback.data();
}

// ---- stream check -----------------------------------------------------------------
std::mutex g_probeMutex;
void* g_streamProbe = nullptr;
constexpr uint64_t kStreamProbeBytes = 16;

// Clears a small device buffer on the context's stream; when the stream is
// broken it is recreated. Returns true when the stream was recreated.
bool checkRendererStream(RendererContext& ctx) {
  std::lock_guard<std::mutex> lock(g_probeMutex);
  if (!g_streamProbe) g_streamProbe = trackedMalloc(kStreamProbeBytes);
  if (!g_streamProbe) return false;
  if (memsetDeviceAsync(g_streamProbe, 0, kStreamProbeBytes, &ctx) == cudaSuccess) return false;
  cudaGetLastError();
  syncCudaStream(&ctx);
  cudaGetLastError();
  destroyCudaStream(&ctx);
  ctx.stream = createCudaStream();
  cudaGetLastError();
  if (memsetDeviceAsync(g_streamProbe, 0, kStreamProbeBytes, &ctx) != cudaSuccess) {
    cudaGetLastError();
    trackedFree(g_streamProbe);
    g_streamProbe = trackedMalloc(kStreamProbeBytes);
  }
  return true;
}

// Runs dropStaleScratchLoan when the frame leaves, whatever the path.
struct LoanScope {
  RendererContext& ctx;
  ScratchLoan loan{};
  bool borrowed = false;
  bool armed = false;
  ~LoanScope() {
    if (armed) dropStaleScratchLoan(&ctx, loan, borrowed);
  }
};

uint64_t strideCube(const RenderFrameInput& f) {
  const uint64_t s = static_cast<uint64_t>(std::max(shadowBlockStride(&f), 0));
  return s * s * s;
}

uint64_t arrayShortfall(const DeviceArray& a, uint64_t wantBytes, uint32_t elementBytes) {
  const uint64_t have = a.count * elementBytes;
  return wantBytes > have ? wantBytes - have : 0;
}

}  // namespace

bool checkRenderAbort(const RenderFrameInput* in) {
  return in && in->abortCallback && in->abortCallback(in->abortUser) != 0;
}

float emptyGeometryValue(const RenderFrameInput& f) {
  if (f.outputPass == kPassDepthRaw) return std::max(f.depthNear, f.depthFar);
  if (f.outputPass == kPassDepth) {
    if (std::fabs(f.depthFar - f.depthNear) <= 0.000001f) return 0.0f;
    const float v = (f.depthFar - std::max(f.depthNear, f.depthFar)) / (f.depthFar - f.depthNear);
    return std::clamp(v, 0.0f, 1.0f);
  }
  return 0.0f;
}

int32_t computeBandRows(const RendererContext& ctx, const RenderFrameInput& f, bool geometry) {
  const int32_t width = f.width, height = f.height;
  uint64_t later = 0;
  if (hasTileTables(f)) {
    const uint64_t a = static_cast<uint64_t>(f.activeCount);
    const uint64_t m = std::min<uint64_t>(static_cast<uint64_t>(f.tileCapacity), a + a / 8 + 64);
    const uint64_t v = static_cast<uint64_t>(std::max(f.voxelsPerTile, 0));
    if (frameWantsShadow(&f) && ctx.d_shadowVox.count < a * v)
      later += arrayShortfall(ctx.d_shadowVox, 2 * m * v, 2);
    if (f.scatterOn != 0 && f.tileSize > 0 && f.tileSize % 2 == 0) {
      const ScatterPoolSizes s = computePoolSizes(&f);
      const uint64_t p = (s.s0 + s.s1 + s.s2 + s.s3) / a;
      const uint64_t have = 2 * (ctx.pool0.count + ctx.pool1.count + ctx.pool2.count + ctx.pool3.count);
      if (have < 2 * a * p && 2 * p * m > have) later += 2 * p * m - have;
    } else if (f.scatterRadius > 0.0f && f.scatterOn != 0 && f.temperature) {
      for (const DeviceArray* irr : {&ctx.fireIrrA, &ctx.fireIrrB, &ctx.fireIrrC})
        if (irr->count < a * v) later += arrayShortfall(*irr, 2 * m * v, 2);
    }
    const uint64_t h = 2 * static_cast<uint64_t>(f.tileCapacity) * v;
    const int32_t rD = static_cast<int32_t>(std::lround(f.smoothDensityRadius));
    const int32_t rT = static_cast<int32_t>(std::lround(std::max(f.smoothTemperatureRadius, f.smoothFireRadius)));
    const int32_t rF = static_cast<int32_t>(std::lround(f.smoothFireRadius));
    const bool smoothD = rD >= 1, smoothT = rT >= 1, smoothF = rF >= 1 && f.auxFireChannel != nullptr;
    if (smoothD) later += arrayShortfall(ctx.smoothDensity, h, 2);
    if (smoothT) later += arrayShortfall(ctx.smoothTemperature, h, 2);
    if (smoothF) later += arrayShortfall(ctx.smoothFlame, h, 2);
    if (smoothD || smoothT || smoothF) later += arrayShortfall(ctx.smoothScratch, h, 2);
    if (f.fireContrast > 0.0f && !geometry && (f.renderFire != 0 || ctx.multiLook)) {
      const void* flameSource = contrastFlameSource(ctx, f);
      if (flameSource) later += arrayShortfall(ctx.contrastFlame, h, 2);
      if (f.temperature && (ctx.multiLook || !flameSource)) later += arrayShortfall(ctx.contrastTemperature, h, 2);
    }
  }

  int32_t rows = height;
  const uint64_t pixels = pixelCount(width, height);
  if ((ctx.outputWidth < width || ctx.outputRows < height || later > 0) && pixels > 0) {
    uint64_t freeBytes = 0;
    if (queryVramBytes(&freeBytes, nullptr)) {
      uint64_t avail = 0;
      if (freeBytes > kBandReserveBytes && later < freeBytes - kBandReserveBytes)
        avail = freeBytes - kBandReserveBytes - later;
      if (avail < pixels * 16) {
        const uint64_t rowBytes = static_cast<uint64_t>(width) * 16;
        uint64_t r = avail / rowBytes;
        r -= r % kBandRowMultiple;
        r = std::max<uint64_t>(r, kMinBandRows);
        rows = static_cast<int32_t>(std::min<uint64_t>(r, static_cast<uint64_t>(height)));
      }
    }
  }
  rows = std::max(rows, 1);
  if (f.maxBandRows >= 1) rows = std::min(f.maxBandRows, height);
  return rows;
}

RenderResult renderFrame(RendererContext* ctx, const RenderFrameInput* in, float** out) {
  if (!ctx || !in || !out) return RenderResult::kFailed;
  RenderFrameInput f = *in;
  LoanScope loanScope{*ctx};
  ScratchLoan loan = ctx->pendingLoan;
  ctx->pendingLoan = ScratchLoan{};

  rebaseOrigin(f);

  const bool geometry = isGeometryPass(f.outputPass);
  ctx->aborted = 0;
  ctx->fireSkipTable = nullptr;
  ctx->rowFlagsValid = 0;
  if (geometry) {
    f.shadowsOn = 0;
    f.scatterOn = 0;
    f.scatterRadius = 0.0f;
    f.aoIntensity = 0.0f;
    f.pathTrace = 0;
  }
  if (f.width <= 0 || f.height <= 0) return RenderResult::kFailed;

  prepareLooks(*ctx, f, geometry);

  cudaSetDevice(getCudaDevice());
  makeGpuContextCurrent();

  // A frame that fails takes its error with it, so the next frame starts clean.
  auto fail = [&]() {
    syncCudaStream(ctx);
    checkCudaError(nullptr);
    return RenderResult::kFailed;
  };
  // A refused launch or any pending GPU error fails the frame: errors are
  // taken here, at each stage, before an allocation failure could clear them.
  auto stageFailed = [](cudaError_t e) { return e != cudaSuccess || cudaPeekAtLastError() != cudaSuccess; };

  fillRenderGlobals(f, &ctx->globals);
  if (stageFailed(uploadRenderGlobals(&ctx->globals, ctx))) return fail();

  const int32_t width = f.width, height = f.height;
  const uint64_t floats = pixelCount(width, height) * 4;
  float* image = prepareHostImage(*ctx, floats);

  if (f.testRamp != 0) {
    *out = image;
    // The test image never writes into lent scratch memory: that may belong
    // to the simulation again.
    if (ctx->output.borrowed) freeDeviceArray(&ctx->output);
    if (ctx->output.count < floats && !allocDeviceArray32(&ctx->output, floats)) {
      ctx->outputWidth = ctx->outputRows = 0;
      return fail();
    }
    ctx->outputWidth = width;
    ctx->outputRows = height;
    if (stageFailed(memsetDeviceAsync(ctx->output.data, 0, floats * 4, ctx))) return fail();
    if (stageFailed(launchTestRamp(*ctx, f))) return fail();
    if (stageFailed(copyDeviceToHostAsync(image, ctx->output.data, floats * 4, ctx))) return fail();
    syncCudaStream(ctx);
    return checkCudaError(nullptr) ? RenderResult::kRendered : RenderResult::kFailed;
  }

  if (f.boundsValid == 0) {
    const float v = geometry ? emptyGeometryValue(f) : 0.0f;
    for (uint64_t p = 0; p < floats; p += 4) {
      image[p] = geometry ? 1.0f : 0.0f;
      image[p + 1] = image[p + 2] = image[p + 3] = v;
    }
    // The globals upload reads the context's host copy.
    syncCudaStream(ctx);
    *out = image;
    return checkCudaError(nullptr) ? RenderResult::kRendered : RenderResult::kFailed;
  }

  if (checkRendererStream(*ctx) && stageFailed(uploadRenderGlobals(&ctx->globals, ctx))) return fail();

  if (isScratchLoanStale(loan)) {
    ++ctx->staleLoanCount;
    loan = ScratchLoan{};
  }
  loanScope.loan = loan;
  loanScope.borrowed = planRendererMemory(ctx, &f, &loan, width, height, geometry);
  loanScope.armed = true;
  if (!geometry) shrinkRendererPools(ctx, &f);

  const bool imageStages = f.quality == kQualityPoints || f.quality == kQualityPreview;
  const int32_t bandRows = imageStages ? height : computeBandRows(*ctx, f, geometry);
  if (bandRows < ctx->outputRows) ctx->outputRows = 0;
  const uint64_t bandFloats = static_cast<uint64_t>(bandRows) * static_cast<uint64_t>(width) * 4;
  if (ctx->outputWidth < width || ctx->outputRows < bandRows || !ctx->output.data ||
      ctx->output.count < bandFloats) {
    if (!allocDeviceArray32(&ctx->output, bandFloats)) {
      ctx->outputWidth = ctx->outputRows = 0;
      return fail();
    }
    ctx->outputWidth = width;
    ctx->outputRows = bandRows;
  }

  float light[3] = {f.lightDir[0], f.lightDir[1], f.lightDir[2]};
  float len = std::sqrt(light[0] * light[0] + light[1] * light[1] + light[2] * light[2]);
  if (len < 0.000001f) len = 1.0f;
  for (float& c : light) c /= len;

  auto interrupted = [&]() {
    ctx->aborted = 1;
    *out = image;
    syncCudaStream(ctx);
    return checkCudaError(nullptr) ? RenderResult::kInterrupted : RenderResult::kFailed;
  };
  if (checkRenderAbort(&f)) return interrupted();

  // Breakup detail baked into density and temperature.
  if (ctx->multiLook && stageFailed(uploadLooks(*ctx))) return fail();
  // The bake judges only its own work: an error pending before it skips the
  // bake and is left for the frame's final check; a refused growth or launch
  // of its own is taken back, and the frame renders from the unbaked channels
  // with the breakup amounts kept (the detail march then applies them).
  int32_t slotRange = 0;
  if (breakupWanted(*ctx, f) && f.density && f.temperature && hasTileTables(f) &&
      cudaPeekAtLastError() == cudaSuccess) {
    if (!measureSlotRange(*ctx, f, &slotRange)) {
      if (cudaPeekAtLastError() != cudaSuccess) return fail();
    } else {
      const uint64_t need = static_cast<uint64_t>(slotRange) * static_cast<uint64_t>(std::max(f.voxelsPerTile, 0));
      const bool grown =
          ensureHalfValues(&ctx->breakupDensity, need) && ensureHalfValues(&ctx->breakupTemperature, need);
      if (grown && !stageFailed(bakeBreakupDetail(*ctx, f, slotRange))) {
        f.density = ctx->breakupDensity.data;
        f.temperature = ctx->breakupTemperature.data;
        clearBreakupAmounts(*ctx, f);
      } else {
        cudaGetLastError();
      }
    }
  }
  if (ctx->multiLook && stageFailed(uploadLooks(*ctx))) return fail();

  // Smoothed copies of density, temperature and the second fire channel.
  const int32_t rD = static_cast<int32_t>(std::lround(f.smoothDensityRadius));
  const int32_t rT = static_cast<int32_t>(std::lround(std::max(f.smoothTemperatureRadius, f.smoothFireRadius)));
  const int32_t rF = static_cast<int32_t>(std::lround(f.smoothFireRadius));
  if ((rD >= 1 || rT >= 1 || rF >= 1) && hasTileTables(f) && measureSlotRange(*ctx, f, &slotRange)) {
    const uint64_t want = static_cast<uint64_t>(slotRange) * static_cast<uint64_t>(std::max(f.voxelsPerTile, 0));
    struct Smooth {
      const void** field;
      DeviceArray* out;
      int32_t radius;
    };
    const Smooth smooth[] = {{&f.density, &ctx->smoothDensity, rD},
                             {&f.temperature, &ctx->smoothTemperature, rT},
                             {&f.auxFireChannel, &ctx->smoothFlame, rF}};
    for (const Smooth& s : smooth) {
      if (s.radius < 1 || !*s.field) continue;
      if (stageFailed(blurFireIrradiance(*ctx, f, *s.field, s.out, s.radius, slotRange))) return fail();
      if (s.out->data && s.out->count >= want) *s.field = s.out->data;
    }
  }
  if (cudaPeekAtLastError() != cudaSuccess) return fail();

  // Fire contrast.
  ctx->contrastTemperatureSrc = ctx->contrastTemperatureOut = nullptr;
  ctx->contrastFlameSrc = ctx->contrastFlameOut = nullptr;
  const float contrast = std::clamp(f.fireContrast, 0.0f, 1.0f);
  if (contrast > 0.0f && !geometry && hasTileTables(f) && measureSlotRange(*ctx, f, &slotRange)) {
    const void* flameSource = contrastFlameSource(*ctx, f);
    bool lookFireWithoutFlame = false;
    if (ctx->multiLook)
      for (int32_t k = 0; k < std::min(f.sourceLookCount, kLookSlots); ++k)
        lookFireWithoutFlame = lookFireWithoutFlame || (ctx->looks[k].renderFire && !ctx->looks[k].flamePresent);
    // With one look and the fire off there is nothing to sharpen.
    const bool contrastTemperature =
        ctx->multiLook ? lookFireWithoutFlame : (f.renderFire != 0 && flameSource == nullptr);
    const void* temperatureSource = contrastTemperature ? f.temperature : nullptr;
    const float radius = f.fireContrastRadius > 0.0f ? std::clamp(f.fireContrastRadius, 0.05f, 8.0f) : 1.0f;
    if (flameSource) {
      ctx->contrastFlameSrc = flameSource;
      if (stageFailed(applyFireContrast(*ctx, f, flameSource, &ctx->contrastFlame, 4.0f * contrast, radius,
                                        slotRange, &ctx->contrastFlameOut)))
        return fail();
    }
    if (temperatureSource) {
      ctx->contrastTemperatureSrc = temperatureSource;
      if (stageFailed(applyFireContrast(*ctx, f, temperatureSource, &ctx->contrastTemperature, 4.0f * contrast,
                                        radius, slotRange, &ctx->contrastTemperatureOut)))
        return fail();
    }
  }
  if (cudaPeekAtLastError() != cudaSuccess) return fail();

  // Cards.
  ctx->shadowValid = 0;
  if (stageFailed(uploadCardMattes(*ctx, f))) return fail();
  if (stageFailed(uploadCardConstants(*ctx, f))) return fail();

  // Lighting bakes; the tile tables are built by whichever stage asks first.
  bool tablesDone = false;
  bool scatterBuilt = false;
  bool fireIrrValid = false;
  if (!geometry) {
    ShadowBakeOutcome shadow = ShadowBakeOutcome::kNotWanted;
    if (stageFailed(bakeShadowVolume(*ctx, f, tablesDone, &shadow))) return fail();
    if (shadow == ShadowBakeOutcome::kNotAllocated)
      logPrint("SHADOWBAKE SKIPPED — d_shadowVox or its active index did not allocate (need %zu values, %d active "
               "tiles); per-sample shadow march this frame",
               static_cast<size_t>(static_cast<uint64_t>(std::max(f.activeCount, 0)) * strideCube(f)),
               f.activeCount);
    if (ctx->aborted) return interrupted();
    if (f.scatterOn != 0 && stageFailed(buildScatterField(*ctx, f, tablesDone, &scatterBuilt))) return fail();
    if (ctx->aborted) return interrupted();
  }
  const int32_t scatModel = scatterBuilt ? 1 : 0;
  if (scatModel != ctx->scatModel || scatModel != 0) {
    if (stageFailed(setScatterModel(ctx, scatModel))) return fail();
  }
  if (!geometry && !scatterBuilt && f.scatterRadius > 0.0f && f.scatterOn != 0 && f.temperature &&
      hasTileTables(f)) {
    if (stageFailed(bakeFireIrradiance(*ctx, f, tablesDone, &fireIrrValid))) return fail();
  }
  ctx->fireIrrValid = fireIrrValid ? 1 : 0;

  // The image, by quality.
  const uint64_t imageBytes = floats * 4;
  if (f.quality == kQualityPoints || f.quality == kQualityPreview) {
    if (stageFailed(memsetDeviceAsync(ctx->output.data, 0, imageBytes, ctx))) return fail();
    if (f.quality == kQualityPoints) {
      if (hasTileTables(f) && stageFailed(renderVoxelPoints(*ctx, f))) return fail();
    } else {
      if (stageFailed(renderPreview(*ctx, f, std::max(48, f.marchSteps / 3)))) return fail();
    }
    if (stageFailed(copyDeviceToHostAsync(image, ctx->output.data, imageBytes, ctx))) return fail();
  } else {
    // Render detail moves the fire's sample points, so its frames get no bounds.
    const bool fireSkip = !geometry && !ctx->multiLook && !chooseRaymarchVariant(*ctx, f).detail &&
                          f.pathTrace == 0 && f.nbr27 == nullptr &&
                          (f.fireIntensity > 0.0f || f.fireSkipGate > 0.0f) &&
                          static_cast<float>(f.tileSize) >
                              static_cast<float>(f.marchLength) / static_cast<float>(std::max(1, f.marchSteps)) *
                                      0.5f +
                                  5.0f &&
                          f.slotKeys != nullptr;
    if (fireSkip && bakeTileTables(tablesDone, f, *ctx)) {
      if (stageFailed(buildFireSkipTables(*ctx, f, tablesDone))) return fail();
    }
    if (cudaPeekAtLastError() != cudaSuccess) return fail();
    if (stageFailed(buildCardCone(*ctx, f, !geometry))) return fail();

    const bool progress = f.progressCallback != nullptr && bandRows < height;
    const bool composite = f.composite != 0 && bandRows >= height && !geometry &&
                           (f.transparentBackground != 0 || f.inputPixels != nullptr);
    const int samples = geometry ? std::max(f.pixelSamples, f.quality == kQualityFinal ? 4 : 1) : f.pixelSamples;
    bool composited = false;
    for (int32_t y0 = 0; y0 < height; y0 += bandRows) {
      const int32_t rows = std::min(bandRows, height - y0);
      const uint64_t bandBytes = static_cast<uint64_t>(rows) * static_cast<uint64_t>(width) * 16;
      // Pixels no ray reaches stay transparent black.
      if (stageFailed(memsetDeviceAsync(ctx->output.data, 0, bandBytes, ctx))) return fail();
      const dim3 grid((width + 15) / 16, (rows + 15) / 16, 1);
      if (stageFailed(launchSparseRaymarch(grid, dim3(16, 16, 1), *ctx, f, light[0], light[1], light[2], samples, y0,
                                           rows)))
        return fail();
      if (composite) composited = compositeOverInputLayer(ctx, &f, width, height);
      if (stageFailed(copyDeviceToHostAsync(image + static_cast<uint64_t>(y0) * static_cast<uint64_t>(width) * 4,
                                            ctx->output.data, bandBytes, ctx)))
        return fail();
      if (composited) {
        ctx->rowFlags.resize(static_cast<size_t>(height));
        if (stageFailed(copyDeviceToHostAsync(ctx->rowFlags.data(), ctx->rowFlagsDevice.data,
                                              static_cast<uint64_t>(height) * 4, ctx)))
          return fail();
      }
      if (progress) {
        syncCudaStream(ctx);
        f.progressCallback(f.progressUser, y0 + rows, height);
      }
      if (checkRenderAbort(&f)) {
        ctx->aborted = 1;
        break;
      }
    }
    ctx->rowFlagsValid = (composited && !ctx->aborted) ? 1 : 0;
  }

  syncCudaStream(ctx);
  if (!checkCudaError(nullptr)) {
    ctx->rowFlagsValid = 0;
    return RenderResult::kFailed;
  }
  *out = image;
  return ctx->aborted ? RenderResult::kInterrupted : RenderResult::kRendered;
}
