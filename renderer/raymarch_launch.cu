// Host side of the ray march: the variant choice, the argument block of one
// row band and launchSparseRaymarch (ramp uploads, card constants, channel
// choice, launch on the renderer's stream).
#include "renderer/raymarch_args.h"

#include "core/gpu_memory.h"
#include "renderer/launch_counts.h"
#include "renderer/raymarch_kernel.h"
#include "renderer/render_stages.h"
#include "renderer/renderer_context.h"

#include <algorithm>
#include <cstring>

namespace {

const __half* asHalf(const void* p) { return static_cast<const __half*>(p); }

// A smoothed copy replaces its channel when its radius asks for it and it has storage.
const void* smoothedOr(const void* channel, const DeviceArray& copy, float radius) {
  return (radius >= 0.5f && copy.data != nullptr && copy.count > 0) ? copy.data : channel;
}

bool anyDetail(const RendererContext& ctx, const RenderFrameInput& f) {
  if (f.curlDisplace > 0.0f || f.breakupReveal > 0.0f || f.smokeBreakup > 0.0f) return true;
  if (f.useVelocity != 0 && (f.fireDetail > 0.0f || f.smokeDetail > 0.0f)) return true;
  if (f.edgeDisplace > 0.0f || f.edgeNoise > 0.0f) return true;
  if (ctx.multiLook)
    for (const LookRecord& l : ctx.looks)
      if (l.breakupReveal > 0.0f || l.smokeBreakup > 0.0f) return true;
  return false;
}

}  // namespace

RaymarchVariant chooseRaymarchVariant(const RendererContext& ctx, const RenderFrameInput& f) {
  RaymarchVariant v{};
  v.mode = std::clamp(f.quality, 0, 2);
  if (v.mode == kQualityFast && f.scatterSamples > 0) v.mode = kQualityStandard;
  v.geometry = isGeometryPass(f.outputPass);
  if (v.geometry) v.mode = 0;
  v.multiLook = ctx.multiLook != 0;
  v.detail = anyDetail(ctx, f);
  if (!v.detail && !v.multiLook && !v.geometry) {
    const bool noLights = std::clamp(f.lights.count, 0, kMaxSceneLights) == 0;
    v.lean = noLights && f.hasColour == 0 && !(f.fuelGateAmount > 0.0f) && (ctx.scatModel == 1 || f.scatterOn == 0);
  }
  return v;
}

void fillRaymarchArgs(const RendererContext& ctx, const RenderFrameInput& f, float lightDirX, float lightDirY,
                      float lightDirZ, int pixelSamples, int firstRow, int rowCount, RaymarchArgs* a) {
  std::memset(a, 0, sizeof(*a));
  const bool multi = ctx.multiLook != 0;
  a->density = asHalf(smoothedOr(f.density, ctx.smoothDensity, f.smoothDensityRadius));
  a->temperature = asHalf(smoothedOr(f.temperature, ctx.smoothTemperature,
                                   std::max(f.smoothTemperatureRadius, f.smoothFireRadius)));
  a->fuel = asHalf(f.fuel);
  a->auxFire = asHalf(smoothedOr(f.auxFireChannel, ctx.smoothFlame, f.smoothFireRadius));
  a->sourceId = multi ? f.sourceId : nullptr;
  if (f.hasColour != 0) {
    a->colour[0] = asHalf(f.colourR);
    a->colour[1] = asHalf(f.colourG);
    a->colour[2] = asHalf(f.colourB);
  }
  a->hasColour = (f.hasColour != 0 && f.colourR && f.colourG && f.colourB) ? 1 : 0;
  a->hashKeys = f.hashKeys;
  a->hashSlots = f.hashSlots;
  a->hashMask = (f.hashKeys && f.hashSlots) ? f.hashMask : -1;
  a->tileCore = f.tileSize;
  a->tileStored = f.tileStride;
  a->tileValues = f.voxelsPerTile;
  a->marchLength = f.marchLength;
  for (int k = 0; k < 3; ++k) {
    a->boundsMin[k] = static_cast<float>(f.boundsMin[k]);
    a->boundsMax[k] = static_cast<float>(f.boundsMax[k]);
  }
  a->output = ctx.output.as<float>();
  a->width = f.width;
  a->height = f.height;
  a->marchSteps = f.marchSteps;
  a->sparse = f.sparseTiles;
  a->smokeDensity = f.smokeDensity;
  std::memcpy(a->smokeColour, f.smokeColour, sizeof(a->smokeColour));
  a->smoke = f.smokeValues;
  a->smokeRampOn = f.smokeRampOn;
  a->colourRangeRampOn = f.colourRangeRampOn;
  a->shadowRampOn = f.shadowRampOn;
  a->fireRangeMin = f.fireRangeMin;
  a->fireRangeMax = f.fireRangeMax;
  a->fireIntensity = f.fireIntensity;
  a->fireFalloff = f.fireFalloff;
  a->fireDensityCoupling = f.fireDensityCoupling;
  a->fireDensityScale = f.fireDensityScale;
  a->fireOpacity = f.fireOpacity;
  a->renderSmoke = multi ? ctx.anyLookRendersSmoke : f.renderSmoke;
  a->renderFire = f.renderFire;
  a->fuelGateCentre = f.fuelGateCentre;
  a->fuelGateAmount = f.fuelGateAmount;
  a->fireExposure = f.fireExposure;
  a->fireSoftClip = f.fireSoftClip;
  a->fireToneMapOff = f.fireToneMapOff;
  a->fireRampOn = f.fireRampOn;
  a->fireIntensityRampOn = f.fireIntensityRampOn;
  a->firePhysicality = f.fireValues[kFirePhysicality];
  a->fireTint[0] = f.fireValues[kFireColourR];
  a->fireTint[1] = f.fireValues[kFireColourG];
  a->fireTint[2] = f.fireValues[kFireColourB];
  a->fireKelvinLow = f.fireValues[kFireKelvinLow];
  a->fireKelvinHigh = f.fireValues[kFireKelvinHigh];
  a->glowGain = f.fireSkipGate;
  a->smokeFireInteraction = f.smokeFireInteraction;
  a->densityGamma = f.densityGamma;
  a->fireIrradiance = (ctx.fireIrrValid != 0 && f.fireIntensity > 0.0f) ? asHalf(ctx.fireIrrA.data) : nullptr;
  a->fireLight = f.fireIntensity;
  if (multi) {
    a->flameSource = asHalf(ctx.lookFlameChannel);
    a->flamePresent = ctx.lookFlameChannel != nullptr ? 1 : 0;
  } else {
    a->flameSource = f.hasFlame != 0 ? asHalf(f.flame) : nullptr;
    a->flamePresent = f.hasFlame;
  }
  a->contrastTemperature = (ctx.contrastTemperatureOut && ctx.contrastTemperatureSrc == a->temperature)
                               ? asHalf(ctx.contrastTemperatureOut)
                               : a->temperature;
  a->emissionField = (ctx.contrastFlameOut && ctx.contrastFlameSrc == a->flameSource) ? asHalf(ctx.contrastFlameOut)
                                                                                        : a->flameSource;
  a->flameRangeMin = f.flameRangeMin;
  a->flameRangeMax = f.flameRangeMax;
  a->keyDir[0] = lightDirX;
  a->keyDir[1] = lightDirY;
  a->keyDir[2] = lightDirZ;
  std::memcpy(a->keyColour, f.lightColour, sizeof(a->keyColour));
  std::memcpy(a->ambientColour, f.ambientColour, sizeof(a->ambientColour));
  a->shadowStepFactor = f.shadowStepScale > 0.0f ? f.shadowStepScale : 1.5f;
  a->shadowSteps = f.shadowSteps;
  a->anisotropy = f.scatterAnisotropy;
  a->backScatter = f.backScatter;
  a->scatterFill = f.scatterFill;
  a->scatterSpread = f.scatterSpread;
  a->lightPenetration = f.lightPenetration;
  a->internalGlow = f.internalGlow;
  a->pixelSamples = pixelSamples;
  a->scatterSamples = f.scatterSamples;
  a->aoIntensity = f.aoIntensity;
  a->aoRadius = f.aoRadius;
  a->aoSamples = f.aoSamples;
  a->lights = f.lights;
  a->lights.count = std::clamp(a->lights.count, 0, kMaxSceneLights);
  a->cutters = f.cutters;
  a->cutters.count = std::clamp(a->cutters.count, 0, kMaxCutters);
  const CapturedCamera& cam = f.camera;
  a->cameraValid = cam.valid;
  for (int k = 0; k < 3; ++k) {
    a->cameraPos[k] = cam.position[k];
    a->cameraRight[k] = cam.rotation[0][k];
    a->cameraUp[k] = cam.rotation[1][k];
    a->cameraForward[k] = cam.rotation[2][k];
  }
  a->imagePlane = cam.imagePlaneDistance;
  a->compWidth = cam.compWidth;
  a->compHeight = cam.compHeight;
  a->frameWidth = f.frameWidth;
  a->frameHeight = f.frameHeight;
  a->windowX = f.windowX;
  a->windowY = f.windowY;
  a->curlDisplace = f.curlDisplace;
  a->breakupReveal = f.breakupReveal;
  a->smokeBreakup = f.smokeBreakup;
  a->breakupScale = f.breakupScale;
  a->breakupOctaves = f.breakupOctaves;
  a->breakupPhase = f.breakupPhase;
  a->breakupPattern = f.breakupPattern;
  a->fireBreakup = f.fireBreakup;
  a->velFrames = f.velFrames;
  a->velFrameCount = f.velFrameCount;
  a->useVelocity = f.useVelocity;
  a->fireDetail = f.fireDetail;
  a->smokeDetail = f.smokeDetail;
  a->advectionTempMask = f.advectionTempMask;
  a->velDetailScale = f.velDetailScale;
  a->velDetailOctaves = f.velDetailOctaves;
  a->advectionDepth = f.advectionDepth;
  a->advectionStep = f.advectionStep;
  a->detailEverywhere = f.detailEverywhere;
  a->bakedShadowsOn = f.shadowsOn;
  a->shadowVox = ctx.shadowValid != 0 ? asHalf(ctx.d_shadowVox.data) : nullptr;
  // The tables are current only when a stage of this frame built them.
  const bool tables = ctx.shadowValid != 0 || ctx.fireIrrValid != 0 || ctx.scatModel != 0 || ctx.fireSkipTable;
  a->hashToActive = tables ? ctx.hashToActive.as<const int32_t>() : nullptr;
  a->shadowSide = shadowBlockStride(&f);
  a->shadowCells = a->shadowSide * a->shadowSide * a->shadowSide;
  a->edgeDisplace = f.edgeDisplace;
  a->edgeDisplaceScale = f.edgeDisplaceScale;
  a->cubic = f.cubicFilter;
  a->edgeNoise = f.edgeNoise;
  a->edgeNoiseScale = f.edgeNoiseScale;
  a->skipEmptyLightTiles = f.skipEmptyLightTiles;
  a->fireSkipTable = ctx.fireSkipTable;
  a->fireSkipThreshold = ctx.fireSkipScale;
  a->firstRow = firstRow;
  a->rowCount = rowCount;
}

cudaError_t launchSparseRaymarch(dim3 grid, dim3 block, RendererContext& ctx, const RenderFrameInput& frame,
                                 float lightDirX, float lightDirY, float lightDirZ, int pixelSamples, int firstRow,
                                 int rowCount) {
  // Ramp stop counts are clamped to the 32 entries a ramp holds.
  NMB_RampGpu ramps[kMarchRampCount] = {frame.smokeRamp, frame.colourRangeRamp, frame.shadowRamp, frame.fireRamp,
                                        frame.fireIntensityRamp};
  const NMB_RampGpu* order[kMarchRampCount];
  for (int32_t k = 0; k < kMarchRampCount; ++k) {
    clampRampStops(&ramps[k]);
    order[k] = &ramps[k];
  }
  cudaError_t e = uploadMarchRamps(order, ctx.stream);
  // The uploads read this function's locals: they finish before it returns.
  syncCudaStream(&ctx);
  if (e != cudaSuccess) return e;
  e = uploadCardConstants(ctx, frame);
  if (e != cudaSuccess) return e;
  const int32_t index = raymarchVariantIndex(chooseRaymarchVariant(ctx, frame));
  RaymarchArgs args;
  fillRaymarchArgs(ctx, frame, lightDirX, lightDirY, lightDirZ, pixelSamples, firstRow, rowCount, &args);
  e = launchRaymarchVariant(index, grid, block, ctx.stream, args);
  noteRenderLaunch(kLaunchMarch);
  return e;
}
