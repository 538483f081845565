/*
 * Turns one frame's settings and the solver's current state into the flat input struct the
 * renderer reads. fillRenderFrameInput zeroes that struct, derives the reference ranges first and
 * then converts the record's percentages and 512-based amounts with them. The solver supplies the
 * channels, tile tables, bounds and active count, while the host frame supplies the output size,
 * window offset and input pixels. Several later values depend on earlier ones: the flame pointer
 * decides whether fire is drawn and the bounds feed the sparse test, so the order of the
 * assignments matters.
 */
#include "sim_effect/entry/render_input_fill.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/host_callbacks.h"
#include "core/sim_solver.h"
#include "effect_kit/display/colour_blits.h"
#include "sim_effect/record/frame_record.h"

namespace {

constexpr int32_t kTileEdge = 32;
// A stored tile is 36 voxels on an edge, four more than the 32 it covers, so addressing inside a
// tile must use this stride and not kTileEdge.
constexpr int32_t kStoredTileEdge = 36;

// Field 1 selects flame and 2 temperature; any other number falls back to density.
float referenceMax(const ReferenceRanges& rr, int32_t field) {
  return field == 1 ? rr.flameMax : field == 2 ? rr.temperatureMax : rr.densityMax;
}

// Centre and width arrive as percentages and leave as fractions (50 becomes 0.5), while falloff
// passes through unscaled. valueScale brings the chosen field onto the same 0 to 1 scale: a
// density maximum of 10 gives 0.1. The floor of 0.0001 prevents a division by zero.
void fillMask(RenderMaskRecord& m, int32_t on, int32_t field, float centre, float width, float falloff,
              const ReferenceRanges& rr) {
  m.enable = on;
  m.field = field;
  m.centre = centre * 0.01f;
  m.width = width * 0.01f;
  m.falloff = falloff;
  m.valueScale = 1.0f / std::max(referenceMax(rr, field), 0.0001f);
}

// The ramp is copied even when the slot is not valid, so readers must test the flag before using
// it.
void copyRamp(int32_t& on, NMB_RampGpu& ramp, const RampSlot& slot) {
  on = slot.valid;
  ramp = slot.ramp;
}

}  // namespace

// Each maximum is settled before its minimum, because a minimum is accepted only when it is above
// 0 and below that maximum; otherwise it becomes 0. This keeps every span positive. With a stored
// density maximum of 0 and minimum of 2, the range is 2 to 10 and the span 0.08, so 25 percent
// maps to 0.08 * 25 + 2 = 4.
ReferenceRanges referenceRanges(const FrameRecord& r, bool fire) {
  ReferenceRanges rr{};
  rr.densityMax = r.referenceDensityMax > 0.0001f ? r.referenceDensityMax : 10.0f;
  rr.densityMin = r.referenceDensityMin > 0.0f && r.referenceDensityMin < rr.densityMax ? r.referenceDensityMin : 0.0f;
  rr.densitySpan = (rr.densityMax - rr.densityMin) * 0.01f;
  // An unset temperature maximum takes the record's flameHeat once the simulation has fire, and
  // 100 otherwise.
  rr.temperatureMax = r.referenceTemperatureMax > 0.0001f ? r.referenceTemperatureMax
                      : fire && r.flameHeat > 0.0001f   ? r.flameHeat
                                                        : 100.0f;
  // The comparison uses the maximum chosen above, fallback included: a stored minimum of 500
  // against a fallback maximum of 100 is dropped to 0.
  rr.temperatureMin = r.referenceTemperatureMin > 0.0f && r.referenceTemperatureMin < rr.temperatureMax
                          ? r.referenceTemperatureMin
                          : 0.0f;
  rr.temperatureSpan = (rr.temperatureMax - rr.temperatureMin) * 0.01f;
  rr.flameMax = r.referenceFlameMax > 0.0001f ? r.referenceFlameMax : 1.0f;
  rr.flameMin = r.referenceFlameMin > 0.0f && r.referenceFlameMin < rr.flameMax ? r.referenceFlameMin : 0.0f;
  rr.flameSpan = (rr.flameMax - rr.flameMin) * 0.01f;
  return rr;
}

// Odd sizes round up when halved, so 255 gives 128 and a resolution of 1 stays 1.
int32_t renderResolutionFor(int32_t res, int32_t quality) {
  return quality == kQualityFast ? (res + 1) / 2 : res;
}

// Qualities other than Final return the full resolution here, Fast included, unlike
// renderResolutionFor. The 0.5 rounds to nearest: 255 * 1.5 is 382.5 and gives 383.
int32_t marchResolutionFor(int32_t res, int32_t quality) {
  if (quality != kQualityFinal) return res;
  return int32_t(float(renderResolutionFor(res, quality)) * 1.5f + 0.5f);
}

// A resolution of 512 gives 96 and 1024 gives 192. At 256 and below the result stays at 48, also
// for a resolution of 0.
int32_t shadowBakeSizeFor(int32_t res) {
  const float k = float(res) / 512.0f;
  return std::clamp(int32_t(std::lround(96.0f * k)), 48, 192);
}

// The bounds are three minima followed by three maxima, with the maxima counted as inside the box:
// 0 to 95 with an edge of 32 spans 95 / 32 + 1 = 3 tiles. A 3 x 3 x 3 box has 27 tiles, so 16
// active ones (0.59) count as sparse and 17 (0.63) do not. The product is taken in 64 bits so that
// large boxes do not overflow.
int32_t sparseVolumeFor(const int32_t b[6], int32_t activeCount, int32_t t) {
  if (activeCount < 1 || t < 1) return 0;
  const int64_t box = int64_t((b[3] - b[0]) / t + 1) * int64_t((b[4] - b[1]) / t + 1) * int64_t((b[5] - b[2]) / t + 1);
  return box > 0 && double(activeCount) / double(box) < 0.6 ? 1 : 0;
}

void fillRenderFrameInput(RenderFrameInput& in, const FrameRecord& r, SimSolver* solver, const RenderHostFrame& host) {
  // Fields not assigned below rely on this zeroing, for example the colour pointers when the
  // solver has no colour.
  std::memset(&in, 0, sizeof in);
  const int32_t res = solver ? solver->resolution : 0;
  const float k = float(res) / 512.0f;
  // Amounts multiplied by invK grow as the resolution falls: the factor is 2 at 256 and 0.5 at
  // 1024. Without a solver res is 0, and invK becomes 0 instead of dividing by zero, which also
  // zeroes smoke density, scatter scale and fire intensity.
  const float invK = k > 0.0f ? 1.0f / k : 0.0f;
  const ReferenceRanges rr = referenceRanges(r, simHasFire(solver));

  // Channels and the fire and mask looks.
  in.density = getSimDensity(solver);
  in.temperature = getSimTemperature(solver);
  // The flame channel is bound only for fire source 0, and hasFlame follows the pointer, so a
  // missing channel and another source look the same to the code below.
  in.flame = r.fireSource == 0 ? getSimFlame(solver) : nullptr;
  in.hasFlame = in.flame ? 1 : 0;
  // The emission percentages are converted here into flame units; the fire range further down
  // converts the same two percentages into temperature units.
  in.flameRangeMin = rr.flameSpan * r.emissionRangeMin + rr.flameMin;
  in.flameRangeMax = rr.flameSpan * r.emissionRangeMax + rr.flameMin;
  in.outputPass = r.outputPass;
  fillMask(in.scatterMask, r.scatterMaskOn, r.scatterMaskField, r.scatterMaskCentre, r.scatterMaskWidth,
           r.scatterMaskFalloff, rr);
  fillMask(in.fireMask, r.fireMaskOn, r.fireMaskField, r.fireMaskCentre, r.fireMaskWidth, r.fireMaskFalloff, rr);
  copyRamp(in.fireMaskRampOn, in.fireMaskRamp, r.fireMaskRamp);
  in.scatterTone[0] = r.hotCoreScale;
  in.scatterTone[1] = r.tintWithSmoke;
  in.scatterTone[2] = r.scatterGamma;
  in.scatterTone[3] = r.scatterGain;
  in.scatterOwnColour = r.scatterFixedA;
  copyRamp(in.scatterRampOn, in.scatterRamp, r.scatterColourRamp);
  in.scatterColourSet[0] = r.scatterPhysicality;
  in.scatterColourSet[1] = r.scatterKelvinMin;
  in.scatterColourSet[2] = r.scatterKelvinMax;
  for (int i = 0; i < 3; ++i) in.scatterColourSet[3 + i] = r.scatterBlackbodyTint[i];
  in.densityControl.enable = r.densityControlOn;
  in.densityControl.field = r.densityControlField;
  in.densityControl.rangeMin = r.densityControlRangeMin * 0.01f;
  in.densityControl.rangeMax = r.densityControlRangeMax * 0.01f;
  in.densityControl.scaleMin = r.densityControlScaleMin;
  in.densityControl.scaleMax = r.densityControlScaleMax;
  in.densityControl.valueScale = 1.0f / std::max(referenceMax(rr, r.densityControlField), 0.0001f);
  // A Flame fire source without live flame has no fire to render or scatter.
  const bool deadFlame = r.fireSource == 0 && !in.flame;
  in.scatterOn = deadFlame ? 0 : r.renderScatter;
  in.fireHue[0] = 3.45f;
  in.fireHue[1] = -1.0f;
  in.fireHue[2] = 6.0f;
  // Fades from 1 at a firePhysicality of 0 to 0 at 0.5 and above, eased by a smoothstep. A value
  // of 0.375 gives o = 0.25 and a result of 2.5 * 0.0625 = 0.156.
  const float o = std::clamp((0.5f - r.firePhysicality) * 2.0f, 0.0f, 1.0f);
  in.fireHue[3] = (3.0f - 2.0f * o) * o * o;
  in.scatterSource = r.scatterSource;
  // The pair -1, -1 stands in place of an own range. The reference minima are never negative, so
  // percentages of 0 or more cannot produce it by accident.
  if (r.useFiresRange) {
    in.scatterSourceMin = -1.0f;
    in.scatterSourceMax = -1.0f;
  } else if (in.hasFlame && r.scatterSource != 1) {
    // The range must be in the units of the field it is compared with: flame units when a flame
    // channel is bound and the source is not 1, temperature units in the other branch.
    in.scatterSourceMin = rr.flameSpan * r.scatterSourceRangeMin + rr.flameMin;
    in.scatterSourceMax = rr.flameSpan * r.scatterSourceRangeMax + rr.flameMin;
  } else {
    in.scatterSourceMin = rr.temperatureSpan * r.scatterSourceRangeMin + rr.temperatureMin;
    in.scatterSourceMax = rr.temperatureSpan * r.scatterSourceRangeMax + rr.temperatureMin;
  }
  in.voxelScaleFactor = k;
  copyRamp(in.densityRampOn, in.densityRamp, r.densityRamp);
  in.fuel = getSimFuel(solver);

  // Tile tables.
  in.hashKeys = getSimHashKeys(solver);
  in.hashSlots = getSimHashSlots(solver);
  in.hashMask = getSimHashMask(solver);
  in.nbr27 = nullptr;  // the simulation keeps no 27-neighbour table
  in.tileSize = kTileEdge;
  in.tileStride = kStoredTileEdge;
  in.voxelsPerTile = kStoredTileEdge * kStoredTileEdge * kStoredTileEdge;
  in.marchLength = res;

  // Bounds and output.
  int32_t bounds[6] = {};
  // The zeroed array leaves defined values if the read writes nothing; consumers should go by
  // boundsValid, since six zeros also describe a real one-voxel box.
  in.boundsValid = readSimActiveBounds(solver, bounds) ? 1 : 0;
  for (int i = 0; i < 3; ++i) {
    in.boundsMin[i] = bounds[i];
    in.boundsMax[i] = bounds[3 + i];
  }
  in.width = host.outputWidth;
  in.height = host.outputHeight;
  in.frameWidth = host.layerWidth;
  in.frameHeight = host.layerHeight;
  // The request's offset applies only when the layer exceeds the output by more than two pixels,
  // so small rounding differences do not shift the picture. A layer 1920 wide with a 1919 output
  // keeps 0, while a 960 output takes requestLeft.
  in.windowX = host.layerWidth - 2.0f > float(host.outputWidth) ? host.requestLeft : 0;
  in.windowY = host.layerHeight - 2.0f > float(host.outputHeight) ? host.requestTop : 0;
  in.abortCallback = abortCallback;
  in.abortUser = host.hostContext;
  in.progressCallback = progressCallback;
  in.progressUser = host.hostContext;
  in.smoothDensityRadius = r.smoothSmoke;
  in.smoothTemperatureRadius = r.smoothTemperature;
  in.smoothFireRadius = r.smoothFire;
  in.marchSteps = renderResolutionFor(res, r.renderQuality);

  // Smoke look.
  in.smokeDensity = r.smokeDensity * 0.4f * invK;
  for (int i = 0; i < 3; ++i) in.smokeColour[i] = r.smokeColour[i];
  const int32_t activeCount = readSimActiveCount(solver);
  // Needs the bounds read earlier and the same active count that is handed to the renderer below,
  // so that the flag and the list length agree.
  in.sparseTiles = sparseVolumeFor(bounds, activeCount, kTileEdge);
  in.skipEmptyLightTiles = 1;
  in.shadowSkipEmptyTiles = 1;
  if (hasColourContent(solver)) {
    in.colourR = getSimColourR(solver);
    in.colourG = getSimColourG(solver);
    in.colourB = getSimColourB(solver);
  }
  in.hasColour = in.colourR ? 1 : 0;

  // Scatter.
  in.scatterScale = r.scatterIntensity * 0.25f * invK;
  in.scatterRadius = r.scatterRadius;
  in.fireScatterCrunch = r.fireScatterCrunch;
  in.scatterBlurSteps = int32_t(r.blurSteps + 0.5f);
  in.scatterFalloff = r.stepFalloff;
  in.smokeFireInteraction = r.smokeFireInteraction;
  in.densityGamma = r.densityGamma;
  in.flatLighting = r.smokeFixedA;
  in.fireSkipGate = r.smokeFixedB;

  // Fire look.
  in.fireRangeMin = rr.temperatureSpan * r.emissionRangeMin + rr.temperatureMin;
  in.fireRangeMax = rr.temperatureSpan * r.emissionRangeMax + rr.temperatureMin;
  in.fireRefMin = rr.temperatureMin;
  in.fireRefMax = rr.temperatureMax;
  in.fireValues[kFirePhysicality] = r.firePhysicality;
  in.fireValues[kFireColourR] = r.blackbodyTint[0];
  in.fireValues[kFireColourG] = r.blackbodyTint[1];
  in.fireValues[kFireColourB] = r.blackbodyTint[2];
  in.fireValues[kFireKelvinLow] = r.fireKelvinMin;
  in.fireValues[kFireKelvinHigh] = r.fireKelvinMax;
  in.fireIntensity = r.fireIntensity * 0.12f * invK;
  in.fireFalloff = r.fireFalloff;
  in.fireDensityCoupling = r.densityWeight;
  in.fireDensityScale = r.densityReference;
  in.fuelGateAmount = r.reaction;
  in.renderSmoke = r.renderSmoke;
  // Must use the same deadFlame test as scatterOn, or light would be scattered from a fire that is
  // not drawn.
  in.renderFire = deadFlame ? 0 : r.renderFire;
  in.fuelGateCentre = r.ignitionTemp;
  in.fireOpacity = r.fireSolidity;
  in.fireExposure = r.exposure;
  in.fireSoftClip = r.softClip;
  in.fireToneMapOff = 1;
  in.smokeValues.colourSource = r.smokeColourSource;
  in.smokeValues.opacityMin = rr.densitySpan * r.opacityRangeMin + rr.densityMin;
  in.smokeValues.opacityMax = rr.densitySpan * r.opacityRangeMax + rr.densityMin;
  in.smokeValues.colourRangeMin = rr.densityMin;
  in.smokeValues.colourRangeMax = rr.densityMax;
  in.smokeValues.shadowDensity = r.shadowDensity;
  in.smokeValues.absorption = r.absorption * 4.0f;
  for (int i = 0; i < 3; ++i) in.smokeValues.absorptionColour[i] = r.absorptionColour[i];
  copyRamp(in.fireRampOn, in.fireRamp, r.fireColourRamp);
  copyRamp(in.smokeRampOn, in.smokeRamp, r.smokeColourRamp);
  copyRamp(in.colourRangeRampOn, in.colourRangeRamp, r.sourceRangeRamp);
  copyRamp(in.fireIntensityRampOn, in.fireIntensityRamp, r.intensityRamp);
  copyRamp(in.shadowRampOn, in.shadowRamp, r.shadowTintRamp);
  copyRamp(in.scatterMaskRampOn, in.scatterMaskRamp, r.scatterMaskRamp);

  // Render detail. Reveal and smoke breakup stay 0 in this effect, so no
  // velocity frames are made and their count and flags stay 0.
  in.breakupReveal = r.reveal;
  in.smokeBreakup = r.smokeBreakup;
  // Scale and radius settings are multiplied by k, the opposite of the densities: a breakupScale
  // of 8 becomes 4 at resolution 256.
  in.breakupScale = r.breakupScale * k;
  in.breakupOctaves = r.breakupDetail;
  in.breakupPhase = r.morphPhase;
  in.breakupPattern = r.breakupPattern;
  in.fireBreakup = r.fireBreakup;
  in.cubicFilter = 1;
  in.smokeReserved = r.smokeFixedC;
  in.tileCapacity = getSimTileCapacity(solver);
  in.shadowsOn = 1;

  // Lighting and shading.
  for (int i = 0; i < 3; ++i) {
    in.lightDir[i] = r.ownLightDirection[i];
    in.lightColour[i] = r.ownLightColour[i];
    in.ambientColour[i] = r.ambientColour[i];
  }
  in.shadowStepScale = r.shadowStepSize > 0.0f ? r.shadowStepSize : 1.5f;
  in.shadowSteps = shadowBakeSizeFor(res);
  in.scatterAnisotropy = r.scatterAnisotropy;
  in.backScatter = r.backScatter;
  in.scatterFill = r.scatterFill;
  in.scatterSpread = r.scatterSpread;
  in.lightPenetration = r.lightPenetration;
  in.internalGlow = r.internalGlow;
  in.pixelSamples = r.pixelSamples;
  in.scatterSamples = r.scatterSamples;
  in.lights = r.lights;
  in.firstCard = r.occluder;
  in.quality = r.renderQuality;
  in.pathTrace = r.pathTrace;
  in.activeList = getSimActiveList(solver);
  in.slotKeys = getSimSlotKeys(solver);
  in.activeCount = activeCount;
  in.pointDensityThreshold = 0.01f;
  in.aoIntensity = r.aoIntensity;
  in.aoRadius = r.aoRadius * k;
  in.aoSamples = r.aoDirections;
  in.camera = r.camera;
  in.renderSharpness = r.renderSharpness;
  in.marchStepsFinal = marchResolutionFor(res, r.renderQuality);
  // A comp of 1920 x 1080 at resolution 256 gives 1920 / 256 = 7.5. Without a valid camera or a
  // resolution the value is 0, which also avoids the division by zero.
  in.compPixelsPerVoxel =
      r.camera.valid && res > 0 ? std::max(r.camera.compWidth, r.camera.compHeight) / float(res) : 0.0f;
  in.depthNear = r.depthNear;
  in.depthFar = r.depthFar;

  // Composite over the input layer.
  const bool dataPass = isGeometryPass(r.outputPass);
  const PF_EffectWorld* input = host.input && host.input->data ? host.input : nullptr;
  if (input && !r.transparentBackground && !dataPass) in.inputPixels = static_cast<const float*>(input->data);
  // Compositing needs a float output, an input at least as large as the output, no geometry pass
  // and no active colour conversion. It is decided apart from inputPixels, which also depends on
  // the transparent background setting.
  in.composite = host.outputFloat && !dataPass && !colourConversionActive(&r.colourSettings) && input &&
                         input->width >= host.outputWidth && input->height >= host.outputHeight
                     ? 1
                     : 0;
  in.inputRowBytes = input ? input->rowbytes : 0;
  // This follows the pixels actually bound, not the record's switch, so a missing input or a
  // geometry pass counts as transparent too.
  in.transparentBackground = in.inputPixels ? 0 : 1;
  for (int i = 0; i < 3; ++i) in.otherCards[i] = r.otherOccluders[i];
  in.fireContrast = r.fireContrast;
  in.sizeScale = k;
  getSimDomainOrigin(solver, in.origin);
  for (int c = 0; c < kRenderCards; ++c) {
    for (int i = 0; i < 3; ++i) in.cardBoxDepth[c][i] = r.occluderExtrusion[c][i];
    for (int i = 0; i < 2; ++i) in.cardMeshShape[c][i] = r.occluderShape[c][i];
  }
  // The card's shadow needs both switches. Softness is squared and quartered, so 2 gives 1 and 1
  // gives 0.25, which makes low settings finer to adjust.
  const bool cardShadow = r.occludeFromLayer && r.shadowTheSmoke;
  in.cardShadowSmoke = cardShadow ? 1.0f : 0.0f;
  in.cardShadowSoftness = cardShadow ? r.shadowSoftness * r.shadowSoftness * 0.25f : 0.0f;
}
