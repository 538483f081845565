/*
 * Both entry points end in fillSourceFrameInput. A RenderRequest is first unpacked into a
 * SourceLook by lookOfRequest, so the scaling rules exist once. The fill then runs top to bottom
 * over one RenderFrameInput, and the order matters in one place: the flame decision made first is
 * read back later, when the scatter range picks its field. Masks and the density control are
 * normalised by a field's maximum, while emission, opacity and scatter ranges become absolute
 * field values.
 */
#include "render_effect/frame/look_input.h"

#include "render_effect/frame/look_readers.h"
#include "render_effect/loading/nvdb_state.h"

#include <algorithm>
#include <cstring>

namespace {

// The field's maximum a mask or the density control normalises by: 1 flame,
// 2 temperature, anything else density.
float fieldMaximum(const FieldRanges& r, int32_t field) {
  return field == 1 ? r.flameMax : field == 2 ? r.temperatureMax : r.densityMax;
}

// Centre and width go from percent to fractions, and valueScale brings the field's maximum to 1:
// with flameMax 4 and field 1 the scale is 0.25, and a centre of 50 becomes 0.5. The 0.0001 floor
// keeps an empty field, whose maximum is 0, from dividing by zero; the scale then stops at 10000.
void fillMask(RenderMaskRecord& m, int32_t enable, int32_t field, float centre, float width, float falloff,
              const FieldRanges& r) {
  m.enable = enable;
  m.field = field;
  m.centre = centre / 100.0f;
  m.width = width / 100.0f;
  m.falloff = falloff;
  m.valueScale = 1.0f / std::max(fieldMaximum(r, field), 0.0001f);
}

// The table is copied even when present is 0, so a reader of the ramp has to test the flag first.
void copyRamp(int32_t& present, NMB_RampGpu& ramp, const LookRampSlot& slot) {
  present = slot.present;
  std::memcpy(&ramp, &slot.ramp, sizeof ramp);
}

}  // namespace

void fillSourceFrameInput(const SourceLook& l, const FieldRanges& r, float s, const NvdbState* state,
                          RenderFrameInput& in) {
  // A step scale of 0 gives 0 here, which turns smoke, fire and scatter intensity off instead of
  // making them infinite.
  const float invS = s != 0.0f ? 1.0f / s : 0.0f;
  // Flame needs the 0-based source 0, a state, its flag and actual data. If one is missing, the
  // pointer is null and hasFlame is 0, which also sends the scatter range below to temperature.
  const bool flame = l.fireSource == 0 && state && state->hasFlame && state->flame.data;
  in.flame = flame ? state->flame.data : nullptr;
  in.hasFlame = flame ? 1 : 0;
  // Percent to field value: with flamePerPercent 0.02 and flameMin 0, an emission start of 15
  // becomes 0.3. The flame and temperature ranges are both filled, whichever source is in use.
  in.flameRangeMin = l.emissionRange[0] * r.flamePerPercent + r.flameMin;
  in.flameRangeMax = l.emissionRange[1] * r.flamePerPercent + r.flameMin;
  in.fireRangeMin = l.emissionRange[0] * r.temperaturePerPercent + r.temperatureMin;
  in.fireRangeMax = l.emissionRange[1] * r.temperaturePerPercent + r.temperatureMin;
  in.fireRefMin = r.temperatureMin;
  in.fireRefMax = r.temperatureMax;

  in.smokeDensity = l.smokeDensity * 0.4f * invS;
  std::memcpy(in.smokeColour, l.smokeColour, sizeof in.smokeColour);
  in.smokeValues.colourSource = l.smokeColourSource;
  // Opacity percents are placed inside the density span: for densities 1 to 5, 25 % is 1 + 4 * 25
  // / 100 = 2.
  const float densitySpan = r.densityMax - r.densityMin;
  in.smokeValues.opacityMin = r.densityMin + densitySpan * l.opacityRange[0] / 100.0f;
  in.smokeValues.opacityMax = r.densityMin + densitySpan * l.opacityRange[1] / 100.0f;
  in.smokeValues.colourRangeMin = r.densityMin;
  in.smokeValues.colourRangeMax = r.densityMax;
  in.smokeValues.shadowDensity = l.shadowDensity;
  in.smokeValues.absorption = l.absorption * 4.0f;
  std::memcpy(in.smokeValues.absorptionColour, l.absorptionColour, sizeof l.absorptionColour);
  in.renderSmoke = l.renderSmoke;
  in.renderFire = l.renderFire;

  in.fireIntensity = l.fireIntensity * 0.12f * invS;
  in.fireFalloff = l.fireFalloff;
  in.fireContrast = l.fireContrast;
  in.fireValues[kFirePhysicality] = l.firePhysicality;
  in.fireValues[kFireColourR] = l.blackbodyTint[0];
  in.fireValues[kFireColourG] = l.blackbodyTint[1];
  in.fireValues[kFireColourB] = l.blackbodyTint[2];
  in.fireValues[kFireKelvinLow] = l.fireKelvin[0];
  in.fireValues[kFireKelvinHigh] = l.fireKelvin[1];
  // Smoothstep of how far below 0.5 the physicality is.
  const float c = std::clamp((0.5f - l.firePhysicality) * 2.0f, 0.0f, 1.0f);
  // Physicality 0.5 and above gives 0, 0.25 gives 0.5, and 0 gives 1.
  in.fireHue[3] = (3.0f - 2.0f * c) * c * c;

  fillMask(in.scatterMask, l.enableScatterMask, l.scatterMaskField, l.scatterMaskCenterWidth[0],
           l.scatterMaskCenterWidth[1], l.scatterMaskFalloff, r);
  fillMask(in.fireMask, l.enableFireMask, l.fireMaskField, l.fireMaskCenterWidth[0], l.fireMaskCenterWidth[1],
           l.fireMaskFalloff, r);
  in.densityControl.enable = l.enableControl;
  in.densityControl.field = l.controlField;
  in.densityControl.rangeMin = l.controlRange[0] / 100.0f;
  in.densityControl.rangeMax = l.controlRange[1] / 100.0f;
  in.densityControl.scaleMin = l.controlScale[0];
  in.densityControl.scaleMax = l.controlScale[1];
  in.densityControl.valueScale = 1.0f / std::max(fieldMaximum(r, l.controlField), 0.0001f);

  in.scatterOn = l.renderScatter;
  in.scatterScale = l.scatterIntensity * 0.25f * invS;
  in.scatterSource = l.scatterSource;
  // With the fire's range in use, both ends are -1 and the scatter percents are not read.
  // Otherwise flame positions need hasFlame from above and a scatter source other than 1
  // (temperature), so a flame choice without a usable grid falls back to temperature.
  if (l.useFiresRange) {
    in.scatterSourceMin = -1.0f;
    in.scatterSourceMax = -1.0f;
  } else if (in.hasFlame == 1 && l.scatterSource != 1) {
    in.scatterSourceMin = l.scatterSourceRange[0] * r.flamePerPercent + r.flameMin;
    in.scatterSourceMax = l.scatterSourceRange[1] * r.flamePerPercent + r.flameMin;
  } else {
    in.scatterSourceMin = l.scatterSourceRange[0] * r.temperaturePerPercent + r.temperatureMin;
    in.scatterSourceMax = l.scatterSourceRange[1] * r.temperaturePerPercent + r.temperatureMin;
  }
  in.scatterTone[0] = l.hotCoreScale;
  in.scatterTone[1] = l.tintWithSmoke;
  in.scatterTone[2] = l.scatterGamma;
  in.scatterTone[3] = l.fixedOne;
  in.scatterOwnColour = l.fixedOneWord;
  in.scatterColourSet[0] = l.scatterPhysicality;
  in.scatterColourSet[1] = l.scatterKelvin[0];
  in.scatterColourSet[2] = l.scatterKelvin[1];
  for (int i = 0; i < 3; ++i) in.scatterColourSet[3 + i] = l.scatterBlackbodyTint[i];

  copyRamp(in.fireMaskRampOn, in.fireMaskRamp, l.fireMaskRamp);
  copyRamp(in.scatterRampOn, in.scatterRamp, l.scatterColourRamp);
  copyRamp(in.densityRampOn, in.densityRamp, l.densityRamp);
  copyRamp(in.fireRampOn, in.fireRamp, l.fireColourRamp);
  copyRamp(in.smokeRampOn, in.smokeRamp, l.colourRamp);
  copyRamp(in.colourRangeRampOn, in.colourRangeRamp, l.sourceRangeRamp);
  copyRamp(in.fireIntensityRampOn, in.fireIntensityRamp, l.intensityRamp);
  copyRamp(in.shadowRampOn, in.shadowRamp, l.shadowTintRamp);
  copyRamp(in.scatterMaskRampOn, in.scatterMaskRamp, l.scatterMaskRamp);

  in.breakupPattern = l.breakupPattern;
  // The look's breakupAmounts are not consulted. The scale below is multiplied by s, where the
  // intensities are divided by it: 16 at s = 2 becomes 32.
  in.breakupReveal = 0.0f;
  in.fireBreakup = 0.0f;
  in.smokeBreakup = 0.0f;
  in.breakupScale = l.breakupScale * s;
  in.breakupOctaves = l.breakupDetail;
  in.breakupPhase = l.breakupPhase;
  in.voxelScaleFactor = s;  // the step scale travels here; the renderer does not read it
}

void fillRenderFrameInput(const RenderRequest& request, const FieldRanges& ranges, float s, const NvdbState* state,
                          RenderFrameInput& in) {
  // Left uninitialised because lookOfRequest clears the whole struct before filling it.
  SourceLook look;
  lookOfRequest(request, look);
  fillSourceFrameInput(look, ranges, s, state, in);
}
