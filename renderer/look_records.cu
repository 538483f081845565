#include "renderer/look_records.h"

#include <algorithm>
#include <cstring>

__device__ LookRecord g_look[kLookSlots];
__device__ LookRampSet g_lookRamps[kLookSlots];

LookTint computeNormalisedTint(const RenderFrameInput& in) {
  const LookTint white{1.0f, 1.0f, 1.0f};
  if (in.scatterRampOn == 0 || in.scatterRamp.count < 1) return white;
  const int32_t last = std::min(in.scatterRamp.count, kRampStops) - 1;
  const LookTint c{in.scatterRamp.red[last], in.scatterRamp.green[last], in.scatterRamp.blue[last]};
  const float top = std::max(c.r, std::max(c.g, c.b));
  if (!(top > 0.02f)) return white;
  return {c.r / top, c.g / top, c.b / top};
}

ScatterSourceRange scatterSourceRange(const RenderFrameInput& in) {
  ScatterSourceRange s{};
  if (in.scatterSource == 2) s.isFlame = in.flame != nullptr ? 1 : 0;
  else if (in.scatterSource == 0) s.isFlame = in.hasFlame != 0 ? 1 : 0;
  s.min = in.scatterSourceMin >= 0.0f ? in.scatterSourceMin : (s.isFlame ? in.flameRangeMin : in.fireRangeMin);
  s.max = in.scatterSourceMax >= 0.0f ? in.scatterSourceMax : (s.isFlame ? in.flameRangeMax : in.fireRangeMax);
  return s;
}

void packLookRecords(const RenderFrameInput& in, LookRecord* look, LookRampSet* ramps) {
  if (look) {
    LookRecord& l = *look;
    std::memset(&l, 0, sizeof(l));
    l.smokeDensity = in.smokeDensity;
    std::memcpy(l.smokeColour, in.smokeColour, sizeof(l.smokeColour));
    l.smokeValues = in.smokeValues;
    l.smokeRampOn = in.smokeRampOn;
    l.colourRangeRampOn = in.colourRangeRampOn;
    l.shadowRampOn = in.shadowRampOn;
    l.densityRampOn = in.densityRampOn;
    l.densityControl = in.densityControl;
    l.renderSmoke = in.renderSmoke;
    l.renderFire = in.renderFire;
    l.flamePresent = (in.hasFlame != 0 && in.flame != nullptr) ? 1 : 0;
    l.fireRangeMin = in.fireRangeMin;
    l.fireRangeMax = in.fireRangeMax;
    l.flameRangeMin = in.flameRangeMin;
    l.flameRangeMax = in.flameRangeMax;
    const bool refRange = in.fireRefMax > in.fireRefMin;
    l.fireRefBase = refRange ? in.fireRefMin : 0.0f;
    l.fireRefInvSpan = refRange ? 1.0f / (in.fireRefMax - in.fireRefMin) : -1.0f;
    l.fireIntensity = in.fireIntensity;
    l.fireFalloff = in.fireFalloff;
    l.firePhysicality = in.fireValues[kFirePhysicality];
    l.fireKelvinLow = in.fireValues[kFireKelvinLow];
    l.fireKelvinHigh = in.fireValues[kFireKelvinHigh];
    l.fireColour[0] = in.fireValues[kFireColourR];
    l.fireColour[1] = in.fireValues[kFireColourG];
    l.fireColour[2] = in.fireValues[kFireColourB];
    l.fireRampOn = in.fireRampOn;
    l.fireIntensityRampOn = in.fireIntensityRampOn;
    l.fireMask = in.fireMask;
    l.fireMaskRampOn = in.fireMaskRampOn;
    l.scatterOn = in.scatterOn;
    l.fireSkipGate = in.fireSkipGate;
    const ScatterSourceRange s = scatterSourceRange(in);
    l.scatterSourceIsFlame = s.isFlame;
    l.scatterSourceMin = s.min;
    l.scatterSourceMax = s.max;
    std::memcpy(l.scatterTone, in.scatterTone, sizeof(l.scatterTone));
    l.scatterOwnColour = in.scatterOwnColour != 0 ? 1 : 0;
    l.scatterRampOn = in.scatterRampOn;
    std::memcpy(l.scatterColourSet, in.scatterColourSet, sizeof(l.scatterColourSet));
    const LookTint tint = computeNormalisedTint(in);
    l.normalisedTint[0] = tint.r;
    l.normalisedTint[1] = tint.g;
    l.normalisedTint[2] = tint.b;
    l.scatterMask = in.scatterMask;
    l.scatterMaskRampOn = in.scatterMaskRampOn;
    l.breakupPattern = in.breakupPattern;
    l.breakupOctaves = in.breakupOctaves;
    l.breakupReveal = in.breakupReveal;
    l.smokeBreakup = in.smokeBreakup;
    l.fireBreakup = in.fireBreakup;
    l.breakupScale = in.breakupScale;
    l.breakupPhase = in.breakupPhase;
    for (int32_t c = 0; c < 3; ++c) {
      l.sourceTintA[c] = 1.0f;
      l.sourceTintB[c] = 1.0f;
    }
  }
  if (ramps) {
    std::memset(ramps, 0, sizeof(*ramps));
    ramps->ramp[kLookRampSmoke] = in.smokeRamp;
    ramps->ramp[kLookRampColourRange] = in.colourRangeRamp;
    ramps->ramp[kLookRampShadow] = in.shadowRamp;
    ramps->ramp[kLookRampDensity] = in.densityRamp;
    ramps->ramp[kLookRampFire] = in.fireRamp;
    ramps->ramp[kLookRampFireIntensity] = in.fireIntensityRamp;
    ramps->ramp[kLookRampFireMask] = in.fireMaskRamp;
    ramps->ramp[kLookRampScatterColour] = in.scatterRamp;
    ramps->ramp[kLookRampScatterMask] = in.scatterMaskRamp;
  }
}

void freeLookRecordVector(std::vector<LookRecord>* v) {
  if (v) std::vector<LookRecord>().swap(*v);
}

void freeLookRampVector(std::vector<LookRampSet>* v) {
  if (v) std::vector<LookRampSet>().swap(*v);
}
