/*
 * Reads the look controls into a SourceLook and moves that look to and from a RenderRequest.
 * fillLook holds the one list of controls, defaults and conversions; it is a template over a
 * reader, so OwnReader and StackedReader must offer the same methods and differ only in where a
 * value comes from. forEachLookField likewise holds the one list of field pairs, and the direction
 * of a copy is decided by the lambda passed to it. A new look control therefore needs a line in
 * both lists.
 */
#include "render_effect/frame/look_readers.h"

#include "render_effect/frame/render_control_list.h"
#include "render_effect/frame/stacked_readers.h"
#include "sim_effect/controls/control_readers.h"

#include <cstring>

namespace {

// This instance's controls through the host's checkout at the current time.
struct OwnReader {
  // Both readers only borrow the in-data and the colour settings, and live as temporaries for the
  // length of one fillLook call.
  const PF_InData* in;
  const ColourSettings& cs;
  float real(int32_t index, float fallback) const { return readFloatParam(in, index, fallback); }
  // Truncates toward zero, so 4.9 reads as 4. The fallback is a float because it passes through
  // the same float read as real().
  int32_t whole(int32_t index, float fallback) const { return int32_t(readFloatParam(in, index, fallback)); }
  int32_t popup(int32_t index, int32_t fallback) const { return readIntParam(in, index, fallback); }
  int32_t checkbox(int32_t index, int32_t fallback) const { return readCheckboxParam(in, index, fallback); }
  void colour(int32_t index, float rgb[3]) const { readColourParamManaged(in, index, cs, rgb); }
  // The two ends are seeded before the read, which receives them by reference, so they hold the
  // default range going in. The upper default of 3300 is shared, while the lower one comes from
  // the caller: 1000 for fire, 1600 for scatter.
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
  // The effect reference is only used here, not disposed; it stays the caller's and must remain
  // valid until fillLook returns.
  const PF_InData* in;
  AEGP_EffectRefH effect;
  const ColourSettings& cs;
  float real(int32_t index, float fallback) const { return float(stackedFloatValue(in, effect, index, fallback)); }
  int32_t whole(int32_t index, float fallback) const {
    // The step through float matters: 3.99999999 becomes 4.0f and then 4, whereas truncating the
    // double directly would give 3. This keeps the result in line with OwnReader, which starts
    // from a float.
    return int32_t(float(stackedFloatValue(in, effect, index, fallback)));
  }
  int32_t popup(int32_t index, int32_t fallback) const {
    // Adding 0.5 before truncating rounds to the nearest choice, so a stream value of 1.9999 still
    // selects 2.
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

// The look controls through a reader, with the defaults for failed reads.
template <typename Reader>
void fillLook(const Reader& rd, SourceLook& l, int32_t frame) {
  using namespace rc;
  // Clears padding and the fields without a control, such as breakupAmounts. sourceKeyHash hashes
  // a SourceLook as raw bytes, so leftover stack bytes would give equal looks different hashes.
  std::memset(&l, 0, sizeof l);
  // Reference values stay in field units; they are not percents, and their default is 0.
  l.referenceDensityMax = rd.real(kReferenceDensityMax, 0.0f);
  l.referenceDensityMin = rd.real(kReferenceDensityMin, 0.0f);
  l.referenceTemperatureMax = rd.real(kReferenceTemperatureMax, 0.0f);
  l.referenceTemperatureMin = rd.real(kReferenceTemperatureMin, 0.0f);
  l.referenceFlameMax = rd.real(kReferenceFlameMax, 0.0f);
  l.referenceFlameMin = rd.real(kReferenceFlameMin, 0.0f);

  l.smokeDensity = rd.real(kSmokeDensity, 1.0f);
  rd.colour(kSmokeColour, l.smokeColour);
  // Kept as the popup's own 1-based number; the other popups in this function have 1 subtracted.
  l.smokeColourSource = rd.popup(kSmokeColourSource, 1);
  // Ranges stay in percent here. fillSourceFrameInput maps them into the volume's field ranges,
  // which are not known at this point.
  l.opacityRange[0] = rd.real(kOpacityRangeMin, 0.0f);
  l.opacityRange[1] = rd.real(kOpacityRangeMax, 100.0f);
  l.shadowDensity = rd.real(kShadowDensity, 1.0f);
  l.absorption = rd.real(kAbsorption, 0.0f);
  rd.colour(kAbsorptionColour, l.absorptionColour);
  // The flag after the index asks for colour decoding. It is true for ramps that hold colours
  // (smoke colour, shadow tint, fire and scatter colour) and false for those whose stops are plain
  // amounts, which a colour conversion would distort.
  l.colourRamp.present = rd.ramp(kColourRamp, true, l.colourRamp.ramp);
  l.sourceRangeRamp.present = rd.ramp(kSourceRange, false, l.sourceRangeRamp.ramp);
  l.shadowTintRamp.present = rd.ramp(kShadowTint, true, l.shadowTintRamp.ramp);
  l.densityRamp.present = rd.ramp(kDensityRamp, false, l.densityRamp.ramp);
  l.enableControl = rd.checkbox(kEnableControl, 0);
  // After the subtraction the fields read 0 density, 1 flame, 2 temperature, the coding
  // fieldMaximum expects. The fallback 2 thus means flame here, while the masks' fallback 1 means
  // density.
  l.controlField = rd.popup(kControlField, 2) - 1;
  l.controlRange[0] = rd.real(kControlRangeMin, 0.0f);
  l.controlRange[1] = rd.real(kControlRangeMax, 100.0f);
  l.controlScale[0] = rd.real(kControlScaleMin, 1.0f);
  l.controlScale[1] = rd.real(kControlScaleMax, 1.0f);
  l.renderSmoke = rd.checkbox(kRenderSmoke, 1);

  l.renderFire = rd.checkbox(kRenderFire, 1);
  // Becomes 0 for flame, the value fillSourceFrameInput tests before it uses the flame grid.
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
  // Turned into a fraction here, 50 becoming 0.5, because fillSourceFrameInput passes it on
  // unscaled.
  l.tintWithSmoke = rd.real(kTintWithSmoke, 0.0f) * 0.01f;
  l.scatterGamma = rd.real(kScatterGamma, 1.0f);
  // These two have no control behind them; the constants travel through the request to the
  // renderer's scatter inputs.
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
  // Read as a float and truncated, since the renderer takes it as an octave count.
  l.breakupDetail = rd.whole(kBreakupDetail, 4.0f);
  // The phase grows with the frame: speed 1 at frame 50 gives 2.0, and frame 0 gives 0 at any
  // finite speed. Equal controls therefore still produce different looks on different frames
  // unless the speed is 0.
  l.breakupPhase = rd.real(kMorphSpeed, 1.0f) * float(frame) / 25.0f;
}


// Every value the look and the request both hold, as (look, request) pairs
// handed to `pair`: the one list both copies walk, each in its direction.
template <typename Look, typename Request, typename Pair>
void forEachLookField(Look& l, Request& r, Pair&& pair) {
  // The request keeps its reference values in one array whose order differs from the look's
  // members, so each index is spelled out. A field left out of this list would keep its old value
  // in the request when copying one way, and would read as zero in the look when copying the
  // other.
  pair(l.referenceDensityMax, r.referenceRanges[0]);
  pair(l.referenceTemperatureMax, r.referenceRanges[1]);
  pair(l.referenceDensityMin, r.referenceRanges[2]);
  pair(l.referenceTemperatureMin, r.referenceRanges[3]);
  pair(l.referenceFlameMax, r.referenceRanges[4]);
  pair(l.referenceFlameMin, r.referenceRanges[5]);
  pair(l.smokeDensity, r.smokeDensity);
  pair(l.smokeColour, r.smokeColour);
  pair(l.smokeColourSource, r.smokeColourSource);
  pair(l.opacityRange, r.opacityRange);
  pair(l.shadowDensity, r.shadowDensity);
  pair(l.absorption, r.absorption);
  pair(l.absorptionColour, r.absorptionColour);
  pair(l.colourRamp, r.colourRamp);
  pair(l.sourceRangeRamp, r.sourceRangeRamp);
  pair(l.shadowTintRamp, r.shadowTintRamp);
  pair(l.densityRamp, r.densityRamp);
  pair(l.enableControl, r.enableControl);
  pair(l.controlField, r.controlField);
  pair(l.controlRange, r.controlRange);
  pair(l.controlScale, r.controlScale);
  pair(l.renderSmoke, r.renderSmoke);
  pair(l.renderFire, r.renderFire);
  pair(l.fireSource, r.fireSource);
  pair(l.emissionRange, r.emissionRange);
  pair(l.fireIntensity, r.fireIntensity);
  pair(l.fireFalloff, r.fireFalloff);
  pair(l.fireContrast, r.fireContrast);
  pair(l.fireColourRamp, r.fireColourRamp);
  pair(l.intensityRamp, r.intensityRamp);
  pair(l.firePhysicality, r.firePhysicality);
  pair(l.blackbodyTint, r.blackbodyTint);
  pair(l.fireKelvin, r.fireKelvin);
  // The request groups a mask's values in a record, where the look keeps loose members and a
  // centre/width array; the array is split into elements so that each float meets its named
  // counterpart.
  pair(l.enableFireMask, r.fireMask.enable);
  pair(l.fireMaskField, r.fireMask.field);
  pair(l.fireMaskCenterWidth[0], r.fireMask.centre);
  pair(l.fireMaskCenterWidth[1], r.fireMask.width);
  pair(l.fireMaskFalloff, r.fireMask.falloff);
  pair(l.fireMaskRamp, r.fireMaskRamp);
  pair(l.renderScatter, r.renderScatter);
  pair(l.scatterIntensity, r.scatterIntensity);
  pair(l.scatterSource, r.scatterSource);
  pair(l.useFiresRange, r.useFiresRange);
  pair(l.scatterSourceRange, r.scatterSourceRange);
  pair(l.hotCoreScale, r.hotCoreScale);
  pair(l.tintWithSmoke, r.tintWithSmoke);
  pair(l.scatterGamma, r.scatterGamma);
  pair(l.fixedOne, r.fixedOne);
  pair(l.fixedOneWord, r.fixedOneWord);
  pair(l.scatterColourRamp, r.scatterColourRamp);
  pair(l.scatterPhysicality, r.scatterPhysicality);
  pair(l.scatterBlackbodyTint, r.scatterBlackbodyTint);
  pair(l.scatterKelvin, r.scatterKelvin);
  pair(l.enableScatterMask, r.scatterMask.enable);
  pair(l.scatterMaskField, r.scatterMask.field);
  pair(l.scatterMaskCenterWidth[0], r.scatterMask.centre);
  pair(l.scatterMaskCenterWidth[1], r.scatterMask.width);
  pair(l.scatterMaskFalloff, r.scatterMask.falloff);
  pair(l.scatterMaskRamp, r.scatterMaskRamp);
  pair(l.breakupPattern, r.breakupPattern);
  // No control fills these, so a look from fillLook carries zeros and overwrites whatever the
  // request held.
  pair(l.breakupAmounts, r.breakupAmounts);
  pair(l.breakupScale, r.breakupScale);
  pair(l.breakupDetail, r.breakupDetail);
  pair(l.breakupPhase, r.breakupPhase);
}

// A value, array or ramp slot copied whole; both sides of one type.
template <typename T>
void copyField(const T& from, T& to) {
  // T is deduced from both sides, so a pair with different types or array lengths, such as
  // float[2] against float[3], does not compile. The byte copy also needs T to be trivially
  // copyable.
  std::memcpy(&to, &from, sizeof(T));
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
  // The look is const here, so a copy in the wrong direction would fail to compile.
  forEachLookField(l, r, [](const auto& look, auto& request) { copyField(look, request); });
}

void lookOfRequest(const RenderRequest& r, SourceLook& l) {
  // Clears the padding too, which the field copies do not touch, and lets callers pass an
  // uninitialised look.
  std::memset(&l, 0, sizeof l);
  forEachLookField(l, r, [](auto& look, const auto& request) { copyField(request, look); });
}

void fillRequestLook(const PF_InData* in, RenderRequest& request, int32_t frame) {
  SourceLook look;
  // The request's converter must be set before this call, because colours and ramps are decoded
  // with it. Request members outside the shared list are left as they were.
  fillSourceLook(in, request.converter.settings, look, frame);
  copyLookToRequest(look, request);
}
