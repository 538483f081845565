#include "render_effect/frame/look_readers.h"

#include "render_effect/frame/render_control_list.h"
#include "render_effect/frame/stacked_readers.h"
#include "sim_effect/frame/control_readers.h"

#include <cstring>

namespace {

// This instance's controls through the host's checkout at the current time.
struct OwnReader {
  const PF_InData* in;
  const ColourSettings& cs;
  float real(int32_t index, float fallback) const { return readFloatParam(in, index, fallback); }
  int32_t whole(int32_t index, float fallback) const { return int32_t(readFloatParam(in, index, fallback)); }
  int32_t popup(int32_t index, int32_t fallback) const { return readIntParam(in, index, fallback); }
  int32_t checkbox(int32_t index, int32_t fallback) const { return readCheckboxParam(in, index, fallback); }
  void colour(int32_t index, float rgb[3]) const { readColourParamManaged(in, index, cs, rgb); }
  void kelvin(int32_t index, float fallbackMin, float out[2]) const {
    out[0] = fallbackMin;
    out[1] = 3300.0f;
    readKelvinRangeParam(in, index, out[0], out[1]);
  }
  int32_t ramp(int32_t index, bool decode, NMB_RampGpu& ramp) const { return readRampParam(in, index, cs, decode, ramp); }
};

// Another instance's controls through its parameter streams at the comp
// time of the current time (expressions applied); doubles converted as a
// popup (v + 0.5, truncated), a checkbox (v != 0) and a whole number
// ((int)(float)v).
struct StackedReader {
  const PF_InData* in;
  AEGP_EffectRefH effect;
  const ColourSettings& cs;
  float real(int32_t index, float fallback) const { return float(stackedFloatValue(in, effect, index, fallback)); }
  int32_t whole(int32_t index, float fallback) const {
    return int32_t(float(stackedFloatValue(in, effect, index, fallback)));
  }
  int32_t popup(int32_t index, int32_t fallback) const {
    return int32_t(stackedFloatValue(in, effect, index, fallback) + 0.5);
  }
  int32_t checkbox(int32_t index, int32_t fallback) const {
    return stackedFloatValue(in, effect, index, fallback) != 0.0 ? 1 : 0;
  }
  void colour(int32_t index, float rgb[3]) const { stackedColourParam(in, effect, index, cs, rgb); }
  void kelvin(int32_t index, float fallbackMin, float out[2]) const {
    out[0] = fallbackMin;
    out[1] = 3300.0f;
    stackedKelvinValue(in, effect, index, out[0], out[1]);
  }
  int32_t ramp(int32_t index, bool decode, NMB_RampGpu& ramp) const {
    return stackedRampValue(in, effect, index, ramp, cs, decode) ? 1 : 0;
  }
};

void copyRampSlot(const LookRampSlot& from, LookRampSlot& to) { std::memcpy(&to, &from, sizeof to); }

// The look controls through a reader, with the defaults for failed reads.
template <typename Reader>
void fillLook(const Reader& rd, SourceLook& l, int32_t frame) {
  using namespace rc;
  std::memset(&l, 0, sizeof l);
  l.referenceDensityMax = rd.real(kReferenceDensityMax, 0.0f);
  l.referenceDensityMin = rd.real(kReferenceDensityMin, 0.0f);
  l.referenceTemperatureMax = rd.real(kReferenceTemperatureMax, 0.0f);
  l.referenceTemperatureMin = rd.real(kReferenceTemperatureMin, 0.0f);
  l.referenceFlameMax = rd.real(kReferenceFlameMax, 0.0f);
  l.referenceFlameMin = rd.real(kReferenceFlameMin, 0.0f);

  l.smokeDensity = rd.real(kSmokeDensity, 1.0f);
  rd.colour(kSmokeColour, l.smokeColour);
  l.smokeColourSource = rd.popup(kSmokeColourSource, 1);
  l.opacityRange[0] = rd.real(kOpacityRangeMin, 0.0f);
  l.opacityRange[1] = rd.real(kOpacityRangeMax, 100.0f);
  l.shadowDensity = rd.real(kShadowDensity, 1.0f);
  l.absorption = rd.real(kAbsorption, 0.0f);
  rd.colour(kAbsorptionColour, l.absorptionColour);
  l.colourRamp.present = rd.ramp(kColourRamp, true, l.colourRamp.ramp);
  l.sourceRangeRamp.present = rd.ramp(kSourceRange, false, l.sourceRangeRamp.ramp);
  l.shadowTintRamp.present = rd.ramp(kShadowTint, true, l.shadowTintRamp.ramp);
  l.densityRamp.present = rd.ramp(kDensityRamp, false, l.densityRamp.ramp);
  l.enableControl = rd.checkbox(kEnableControl, 0);
  l.controlField = rd.popup(kControlField, 2) - 1;
  l.controlRange[0] = rd.real(kControlRangeMin, 0.0f);
  l.controlRange[1] = rd.real(kControlRangeMax, 100.0f);
  l.controlScale[0] = rd.real(kControlScaleMin, 1.0f);
  l.controlScale[1] = rd.real(kControlScaleMax, 1.0f);
  l.renderSmoke = rd.checkbox(kRenderSmoke, 1);

  l.renderFire = rd.checkbox(kRenderFire, 1);
  l.fireSource = rd.popup(kFireSource, 1) - 1;
  l.emissionRange[0] = rd.real(kEmissionRangeMin, 15.0f);
  l.emissionRange[1] = rd.real(kEmissionRangeMax, 100.0f);
  l.fireIntensity = rd.real(kFireIntensity, 1.0f);
  l.fireFalloff = rd.real(kFireFalloff, 1.7f);
  l.fireContrast = rd.real(kFireContrast, 0.0f);
  l.fireColourRamp.present = rd.ramp(kFireColourRamp, true, l.fireColourRamp.ramp);
  l.intensityRamp.present = rd.ramp(kIntensityRamp, false, l.intensityRamp.ramp);
  l.firePhysicality = rd.real(kFirePhysicality, 1.0f);
  rd.colour(kBlackbodyTint, l.blackbodyTint);
  rd.kelvin(kFireKelvinRange, 1000.0f, l.fireKelvin);
  l.enableFireMask = rd.checkbox(kEnableFireMask, 0);
  l.fireMaskField = rd.popup(kFireMaskField, 1) - 1;
  l.fireMaskCenterWidth[0] = rd.real(kFireMaskCenter, 50.0f);
  l.fireMaskCenterWidth[1] = rd.real(kFireMaskWidth, 100.0f);
  l.fireMaskFalloff = rd.real(kFireMaskFalloff, 1.0f);
  l.fireMaskRamp.present = rd.ramp(kFireMaskRamp, false, l.fireMaskRamp.ramp);

  l.renderScatter = rd.checkbox(kRenderScatter, 1);
  l.scatterIntensity = rd.real(kScatterIntensity, 1.0f);
  l.scatterSource = rd.popup(kScatterSource, 2) - 1;
  l.useFiresRange = rd.checkbox(kUseFiresRange, 1);
  l.scatterSourceRange[0] = rd.real(kSourceRangeMin, 0.0f);
  l.scatterSourceRange[1] = rd.real(kSourceRangeMax, 100.0f);
  l.hotCoreScale = rd.real(kHotCoreScale, 0.0f);
  l.tintWithSmoke = rd.real(kTintWithSmoke, 0.0f) * 0.01f;
  l.scatterGamma = rd.real(kScatterGamma, 1.0f);
  l.fixedOne = 1.0f;
  l.fixedOneWord = 1;
  l.scatterColourRamp.present = rd.ramp(kScatterColourRamp, true, l.scatterColourRamp.ramp);
  l.scatterPhysicality = rd.real(kScatterPhysicality, 0.0f);
  rd.colour(kScatterBlackbodyTint, l.scatterBlackbodyTint);
  rd.kelvin(kScatterKelvinRange, 1600.0f, l.scatterKelvin);
  l.enableScatterMask = rd.checkbox(kEnableScatterMask, 0);
  l.scatterMaskField = rd.popup(kScatterMaskField, 1) - 1;
  l.scatterMaskCenterWidth[0] = rd.real(kScatterMaskCenter, 50.0f);
  l.scatterMaskCenterWidth[1] = rd.real(kScatterMaskWidth, 100.0f);
  l.scatterMaskFalloff = rd.real(kScatterMaskFalloff, 1.0f);
  l.scatterMaskRamp.present = rd.ramp(kScatterMaskRamp, false, l.scatterMaskRamp.ramp);

  l.breakupPattern = rd.popup(kPattern, 1) - 1;
  // Reveal, Fire Breakup and Smoke Breakup are not carried: always 0.
  l.breakupScale = rd.real(kBreakupScale, 16.0f);
  l.breakupDetail = rd.whole(kBreakupDetail, 4.0f);
  l.breakupPhase = rd.real(kMorphSpeed, 1.0f) * float(frame) / 25.0f;
}


}  // namespace

void fillSourceLook(const PF_InData* in, const ColourSettings& cs, SourceLook& look, int32_t frame) {
  fillLook(OwnReader{in, cs}, look, frame);
}

void readStackedSourceLook(const PF_InData* in, AEGP_EffectRefH effect, const ColourSettings& cs, SourceLook& look,
                           int32_t frame) {
  fillLook(StackedReader{in, effect, cs}, look, frame);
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
