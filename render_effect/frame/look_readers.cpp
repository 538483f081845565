#include "render_effect/frame/look_readers.h"

#include "render_effect/frame/render_control_list.h"
#include "sim_effect/frame/control_readers.h"

#include <cstring>

namespace {

// The popup, 0-based.
int32_t popupIndex(const PF_InData* in, int32_t index, int32_t fallback) {
  return readIntParam(in, index, fallback) - 1;
}

void readRamp(const PF_InData* in, int32_t index, const ColourSettings& cs, bool decode, LookRampSlot& slot) {
  slot.present = readRampParam(in, index, cs, decode, slot.ramp);
}

void readKelvin(const PF_InData* in, int32_t index, float fallbackMin, float out[2]) {
  out[0] = fallbackMin;
  out[1] = 3300.0f;
  readKelvinRangeParam(in, index, out[0], out[1]);
}

void copyRampSlot(const LookRampSlot& from, LookRampSlot& to) { std::memcpy(&to, &from, sizeof to); }

}  // namespace

void fillSourceLook(const PF_InData* in, const ColourSettings& cs, SourceLook& l, int32_t frame) {
  using namespace rc;
  std::memset(&l, 0, sizeof l);
  l.referenceDensityMax = readFloatParam(in, kReferenceDensityMax, 0.0f);
  l.referenceDensityMin = readFloatParam(in, kReferenceDensityMin, 0.0f);
  l.referenceTemperatureMax = readFloatParam(in, kReferenceTemperatureMax, 0.0f);
  l.referenceTemperatureMin = readFloatParam(in, kReferenceTemperatureMin, 0.0f);
  l.referenceFlameMax = readFloatParam(in, kReferenceFlameMax, 0.0f);
  l.referenceFlameMin = readFloatParam(in, kReferenceFlameMin, 0.0f);

  l.smokeDensity = readFloatParam(in, kSmokeDensity, 1.0f);
  readColourParamManaged(in, kSmokeColour, cs, l.smokeColour);
  l.smokeColourSource = readIntParam(in, kSmokeColourSource, 1);
  l.opacityRange[0] = readFloatParam(in, kOpacityRangeMin, 0.0f);
  l.opacityRange[1] = readFloatParam(in, kOpacityRangeMax, 100.0f);
  l.shadowDensity = readFloatParam(in, kShadowDensity, 1.0f);
  l.absorption = readFloatParam(in, kAbsorption, 0.0f);
  readColourParamManaged(in, kAbsorptionColour, cs, l.absorptionColour);
  readRamp(in, kColourRamp, cs, true, l.colourRamp);
  readRamp(in, kSourceRange, cs, false, l.sourceRangeRamp);
  readRamp(in, kShadowTint, cs, true, l.shadowTintRamp);
  readRamp(in, kDensityRamp, cs, false, l.densityRamp);
  l.enableControl = readCheckboxParam(in, kEnableControl, 0);
  l.controlField = popupIndex(in, kControlField, 2);
  l.controlRange[0] = readFloatParam(in, kControlRangeMin, 0.0f);
  l.controlRange[1] = readFloatParam(in, kControlRangeMax, 100.0f);
  l.controlScale[0] = readFloatParam(in, kControlScaleMin, 1.0f);
  l.controlScale[1] = readFloatParam(in, kControlScaleMax, 1.0f);
  l.renderSmoke = readCheckboxParam(in, kRenderSmoke, 1);

  l.renderFire = readCheckboxParam(in, kRenderFire, 1);
  l.fireSource = popupIndex(in, kFireSource, 1);
  l.emissionRange[0] = readFloatParam(in, kEmissionRangeMin, 15.0f);
  l.emissionRange[1] = readFloatParam(in, kEmissionRangeMax, 100.0f);
  l.fireIntensity = readFloatParam(in, kFireIntensity, 1.0f);
  l.fireFalloff = readFloatParam(in, kFireFalloff, 1.7f);
  l.fireContrast = readFloatParam(in, kFireContrast, 0.0f);
  readRamp(in, kFireColourRamp, cs, true, l.fireColourRamp);
  readRamp(in, kIntensityRamp, cs, false, l.intensityRamp);
  l.firePhysicality = readFloatParam(in, kFirePhysicality, 1.0f);
  readColourParamManaged(in, kBlackbodyTint, cs, l.blackbodyTint);
  readKelvin(in, kFireKelvinRange, 1000.0f, l.fireKelvin);
  l.enableFireMask = readCheckboxParam(in, kEnableFireMask, 0);
  l.fireMaskField = popupIndex(in, kFireMaskField, 1);
  l.fireMaskCenterWidth[0] = readFloatParam(in, kFireMaskCenter, 50.0f);
  l.fireMaskCenterWidth[1] = readFloatParam(in, kFireMaskWidth, 100.0f);
  l.fireMaskFalloff = readFloatParam(in, kFireMaskFalloff, 1.0f);
  readRamp(in, kFireMaskRamp, cs, false, l.fireMaskRamp);

  l.renderScatter = readCheckboxParam(in, kRenderScatter, 1);
  l.scatterIntensity = readFloatParam(in, kScatterIntensity, 1.0f);
  l.scatterSource = popupIndex(in, kScatterSource, 2);
  l.useFiresRange = readCheckboxParam(in, kUseFiresRange, 1);
  l.scatterSourceRange[0] = readFloatParam(in, kSourceRangeMin, 0.0f);
  l.scatterSourceRange[1] = readFloatParam(in, kSourceRangeMax, 100.0f);
  l.hotCoreScale = readFloatParam(in, kHotCoreScale, 0.0f);
  l.tintWithSmoke = readFloatParam(in, kTintWithSmoke, 0.0f) * 0.01f;
  l.scatterGamma = readFloatParam(in, kScatterGamma, 1.0f);
  l.fixedOne = 1.0f;
  l.fixedOneWord = 1;
  readRamp(in, kScatterColourRamp, cs, true, l.scatterColourRamp);
  l.scatterPhysicality = readFloatParam(in, kScatterPhysicality, 0.0f);
  readColourParamManaged(in, kScatterBlackbodyTint, cs, l.scatterBlackbodyTint);
  readKelvin(in, kScatterKelvinRange, 1600.0f, l.scatterKelvin);
  l.enableScatterMask = readCheckboxParam(in, kEnableScatterMask, 0);
  l.scatterMaskField = popupIndex(in, kScatterMaskField, 1);
  l.scatterMaskCenterWidth[0] = readFloatParam(in, kScatterMaskCenter, 50.0f);
  l.scatterMaskCenterWidth[1] = readFloatParam(in, kScatterMaskWidth, 100.0f);
  l.scatterMaskFalloff = readFloatParam(in, kScatterMaskFalloff, 1.0f);
  readRamp(in, kScatterMaskRamp, cs, false, l.scatterMaskRamp);

  l.breakupPattern = popupIndex(in, kPattern, 1);
  // Reveal, Fire Breakup and Smoke Breakup are not carried: always 0.
  l.breakupScale = readFloatParam(in, kBreakupScale, 16.0f);
  l.breakupDetail = int32_t(readFloatParam(in, kBreakupDetail, 4.0f));
  l.breakupPhase = readFloatParam(in, kMorphSpeed, 1.0f) * float(frame) / 25.0f;
}

void copyLookToRequest(const SourceLook& l, RenderRequest& r) {
  r.referenceRanges[0] = l.referenceDensityMax;
  r.referenceRanges[1] = l.referenceTemperatureMax;
  r.referenceRanges[2] = l.referenceDensityMin;
  r.referenceRanges[3] = l.referenceTemperatureMin;
  r.referenceRanges[4] = l.referenceFlameMax;
  r.referenceRanges[5] = l.referenceFlameMin;
  r.smokeDensity = l.smokeDensity;
  std::memcpy(r.smokeColour, l.smokeColour, sizeof r.smokeColour);
  r.smokeColourSource = l.smokeColourSource;
  std::memcpy(r.opacityRange, l.opacityRange, sizeof r.opacityRange);
  r.shadowDensity = l.shadowDensity;
  r.absorption = l.absorption;
  std::memcpy(r.absorptionColour, l.absorptionColour, sizeof r.absorptionColour);
  copyRampSlot(l.colourRamp, r.colourRamp);
  copyRampSlot(l.sourceRangeRamp, r.sourceRangeRamp);
  copyRampSlot(l.shadowTintRamp, r.shadowTintRamp);
  copyRampSlot(l.densityRamp, r.densityRamp);
  r.enableControl = l.enableControl;
  r.controlField = l.controlField;
  std::memcpy(r.controlRange, l.controlRange, sizeof r.controlRange);
  std::memcpy(r.controlScale, l.controlScale, sizeof r.controlScale);
  r.renderSmoke = l.renderSmoke;
  r.renderFire = l.renderFire;
  r.fireSource = l.fireSource;
  std::memcpy(r.emissionRange, l.emissionRange, sizeof r.emissionRange);
  r.fireIntensity = l.fireIntensity;
  r.fireFalloff = l.fireFalloff;
  r.fireContrast = l.fireContrast;
  copyRampSlot(l.fireColourRamp, r.fireColourRamp);
  copyRampSlot(l.intensityRamp, r.intensityRamp);
  r.firePhysicality = l.firePhysicality;
  std::memcpy(r.blackbodyTint, l.blackbodyTint, sizeof r.blackbodyTint);
  std::memcpy(r.fireKelvin, l.fireKelvin, sizeof r.fireKelvin);
  r.fireMask = {l.enableFireMask, l.fireMaskField, l.fireMaskCenterWidth[0], l.fireMaskCenterWidth[1],
                l.fireMaskFalloff};
  copyRampSlot(l.fireMaskRamp, r.fireMaskRamp);
  r.renderScatter = l.renderScatter;
  r.scatterIntensity = l.scatterIntensity;
  r.scatterSource = l.scatterSource;
  r.useFiresRange = l.useFiresRange;
  std::memcpy(r.scatterSourceRange, l.scatterSourceRange, sizeof r.scatterSourceRange);
  r.hotCoreScale = l.hotCoreScale;
  r.tintWithSmoke = l.tintWithSmoke;
  r.scatterGamma = l.scatterGamma;
  r.fixedOne = l.fixedOne;
  r.fixedOneWord = l.fixedOneWord;
  copyRampSlot(l.scatterColourRamp, r.scatterColourRamp);
  r.scatterPhysicality = l.scatterPhysicality;
  std::memcpy(r.scatterBlackbodyTint, l.scatterBlackbodyTint, sizeof r.scatterBlackbodyTint);
  std::memcpy(r.scatterKelvin, l.scatterKelvin, sizeof r.scatterKelvin);
  r.scatterMask = {l.enableScatterMask, l.scatterMaskField, l.scatterMaskCenterWidth[0], l.scatterMaskCenterWidth[1],
                   l.scatterMaskFalloff};
  copyRampSlot(l.scatterMaskRamp, r.scatterMaskRamp);
  r.breakupPattern = l.breakupPattern;
  std::memcpy(r.breakupAmounts, l.breakupAmounts, sizeof r.breakupAmounts);
  r.breakupScale = l.breakupScale;
  r.breakupDetail = l.breakupDetail;
  r.breakupPhase = l.breakupPhase;
}

void lookOfRequest(const RenderRequest& r, SourceLook& l) {
  std::memset(&l, 0, sizeof l);
  l.referenceDensityMax = r.referenceRanges[0];
  l.referenceTemperatureMax = r.referenceRanges[1];
  l.referenceDensityMin = r.referenceRanges[2];
  l.referenceTemperatureMin = r.referenceRanges[3];
  l.referenceFlameMax = r.referenceRanges[4];
  l.referenceFlameMin = r.referenceRanges[5];
  l.smokeDensity = r.smokeDensity;
  std::memcpy(l.smokeColour, r.smokeColour, sizeof l.smokeColour);
  l.smokeColourSource = r.smokeColourSource;
  std::memcpy(l.opacityRange, r.opacityRange, sizeof l.opacityRange);
  l.shadowDensity = r.shadowDensity;
  l.absorption = r.absorption;
  std::memcpy(l.absorptionColour, r.absorptionColour, sizeof l.absorptionColour);
  copyRampSlot(r.colourRamp, l.colourRamp);
  copyRampSlot(r.sourceRangeRamp, l.sourceRangeRamp);
  copyRampSlot(r.shadowTintRamp, l.shadowTintRamp);
  copyRampSlot(r.densityRamp, l.densityRamp);
  l.enableControl = r.enableControl;
  l.controlField = r.controlField;
  std::memcpy(l.controlRange, r.controlRange, sizeof l.controlRange);
  std::memcpy(l.controlScale, r.controlScale, sizeof l.controlScale);
  l.renderSmoke = r.renderSmoke;
  l.renderFire = r.renderFire;
  l.fireSource = r.fireSource;
  std::memcpy(l.emissionRange, r.emissionRange, sizeof l.emissionRange);
  l.fireIntensity = r.fireIntensity;
  l.fireFalloff = r.fireFalloff;
  l.fireContrast = r.fireContrast;
  copyRampSlot(r.fireColourRamp, l.fireColourRamp);
  copyRampSlot(r.intensityRamp, l.intensityRamp);
  l.firePhysicality = r.firePhysicality;
  std::memcpy(l.blackbodyTint, r.blackbodyTint, sizeof l.blackbodyTint);
  std::memcpy(l.fireKelvin, r.fireKelvin, sizeof l.fireKelvin);
  l.enableFireMask = r.fireMask.enable;
  l.fireMaskField = r.fireMask.field;
  l.fireMaskCenterWidth[0] = r.fireMask.centre;
  l.fireMaskCenterWidth[1] = r.fireMask.width;
  l.fireMaskFalloff = r.fireMask.falloff;
  copyRampSlot(r.fireMaskRamp, l.fireMaskRamp);
  l.renderScatter = r.renderScatter;
  l.scatterIntensity = r.scatterIntensity;
  l.scatterSource = r.scatterSource;
  l.useFiresRange = r.useFiresRange;
  std::memcpy(l.scatterSourceRange, r.scatterSourceRange, sizeof l.scatterSourceRange);
  l.hotCoreScale = r.hotCoreScale;
  l.tintWithSmoke = r.tintWithSmoke;
  l.scatterGamma = r.scatterGamma;
  l.fixedOne = r.fixedOne;
  l.fixedOneWord = r.fixedOneWord;
  copyRampSlot(r.scatterColourRamp, l.scatterColourRamp);
  l.scatterPhysicality = r.scatterPhysicality;
  std::memcpy(l.scatterBlackbodyTint, r.scatterBlackbodyTint, sizeof l.scatterBlackbodyTint);
  std::memcpy(l.scatterKelvin, r.scatterKelvin, sizeof l.scatterKelvin);
  l.enableScatterMask = r.scatterMask.enable;
  l.scatterMaskField = r.scatterMask.field;
  l.scatterMaskCenterWidth[0] = r.scatterMask.centre;
  l.scatterMaskCenterWidth[1] = r.scatterMask.width;
  l.scatterMaskFalloff = r.scatterMask.falloff;
  copyRampSlot(r.scatterMaskRamp, l.scatterMaskRamp);
  l.breakupPattern = r.breakupPattern;
  std::memcpy(l.breakupAmounts, r.breakupAmounts, sizeof l.breakupAmounts);
  l.breakupScale = r.breakupScale;
  l.breakupDetail = r.breakupDetail;
  l.breakupPhase = r.breakupPhase;
}

void fillRequestLook(const PF_InData* in, RenderRequest& request, int32_t frame) {
  SourceLook look;
  fillSourceLook(in, request.converter.settings, look, frame);
  copyLookToRequest(look, request);
}
