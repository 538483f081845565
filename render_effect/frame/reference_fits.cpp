/*
 * Turns the measured value range of a layer's loaded volume into control values when a fit button
 * is pressed. fitReferenceRange finds the button's row in kReferenceFits and stores the fitted
 * range as it is, while fitSourceRange picks flame or temperature and converts the fit to percent
 * first. Both look the volume up by layer id, carry two numbers out of the locked block, and write
 * the controls once the mutex is free. Without a usable range they end in refreshControls and the
 * stored values stay.
 */
#include "render_effect/frame/reference_fits.h"

#include <algorithm>
#include <mutex>

#include "render_effect/frame/layer_registry.h"
#include "render_effect/frame/render_control_list.h"
#include "render_effect/frame/render_effect_state.h"
#include "render_effect/frame/volume_actions.h"
#include "render_effect/loading/field_range_fit.h"
#include "effect_kit/controls/control_change.h"

namespace {

enum class FitField { Density, Temperature, Flame };

// A fit button and the Reference controls it fills.
struct ReferenceFit {
  int32_t button;
  FitField field;
  int32_t minControl;
  int32_t maxControl;
};
constexpr ReferenceFit kReferenceFits[] = {
    {37, FitField::Density, rc::kReferenceDensityMin, rc::kReferenceDensityMax},          // Fit Density
    {40, FitField::Temperature, rc::kReferenceTemperatureMin, rc::kReferenceTemperatureMax},  // Fit Temperature
    {43, FitField::Flame, rc::kReferenceFlameMin, rc::kReferenceFlameMax},                // Fit Flame
};

// This is compared with the popup's own 1-based value, whereas the scatter constant below is
// 0-based: fitSourceRange subtracts 1 from that popup first, so its value 2 becomes 1.
constexpr int32_t kFireSourceFlame = 1;            // "Flame|Temperature"
constexpr int32_t kScatterSourceTemperature = 1;   // 0 Follow Emission, 1 Temperature, 2 Flame

const ReferenceFit* referenceFitOf(int32_t button) {
  for (const ReferenceFit& f : kReferenceFits)
    if (f.button == button) return &f;
  return nullptr;
}

bool holdsControls(const PF_InData* in, PF_ParamDef* params[]) {
  return params != nullptr && (!in || in->num_params > 0);
}

}  // namespace

bool isReferenceFitButton(int32_t index) { return referenceFitOf(index) != nullptr; }

void fitReferenceRange(const PF_InData* in, PF_OutData* out, PF_ParamDef* params[], int32_t button) {
  const ReferenceFit* f = referenceFitOf(button);
  // An unknown button gives the same 0 as a missing layer id, so the one test below covers both
  // and f is not null past it.
  const uint32_t layerId = f ? sequenceLayerId(in, params) : 0;
  if (layerId == 0) {
    refreshControls(out);
    return;
  }
  bool fitted = false;
  float lo = 0.0f, hi = 0.0f;
  {
    std::lock_guard<std::mutex> lock(g_renderEffectMutex);
    const auto it = g_layerStates.find(layerId);
    if (it != g_layerStates.end() && it->second) {
      if (f->field == FitField::Flame) {
        fitted = fitFlameRange(it->second.get(), &lo, &hi);
      } else {
        FieldRangeFit fit{};
        fitted = fitDensityTemperatureRanges(it->second.get(), kFitFloor, &fit);
        lo = f->field == FitField::Density ? fit.densityMin : fit.temperatureMin;
        hi = f->field == FitField::Density ? fit.densityMax : fit.temperatureMax;
      }
    }
  }
  // Written as a negation so that a NaN maximum is refused along with zero and negative ones.
  if (!fitted || !(hi > 0.0f)) {
    refreshControls(out);
    return;
  }
  if (!holdsControls(in, params)) {
    forceRerender(out);
    return;
  }
  writeFloatParam(params, kRenderControlCount, f->minControl, double(lo));
  writeFloatParam(params, kRenderControlCount, f->maxControl, double(hi));
  raiseDirtyNonce(in, params);
  forceRerender(out);
}

void temperatureSourceRange(float fittedMin, float fittedMax, double referenceMax, double referenceMin,
                            float storedReferenceMax, double& lo, double& hi) {
  const double top = referenceMax > 0.0001               ? referenceMax
                     : double(storedReferenceMax) > 0.0001 ? double(storedReferenceMax)
                                                           : 100.0;
  const double bottom = referenceMin > 0.0 && referenceMin < top ? referenceMin : 0.0;
  // The bottom lies below the top, so percent is above 0 and can divide. With referenceMin 300 and
  // referenceMax 2300, percent is 20, and a fit of 700 to 1900 gives lo 20 and hi 80.
  const double percent = (top - bottom) * 0.01;
  lo = (double(fittedMin) - bottom) / percent;
  hi = (double(fittedMax) - bottom) / percent;
}

void clampSourceRange(double& lo, double& hi) {
  // max/min in this order also take a NaN bound to the nearest limit.
  lo = std::min(399.9, std::max(0.0, lo));
  // lo has to be settled first because hi is held against it: 50 and 20 become 50 and 50.1, while
  // 500 and 450 become 399.9 and 400.
  hi = std::min(400.0, std::max(lo + 0.1, hi));
}

void fitSourceRange(const PF_InData* in, PF_OutData* out, PF_ParamDef* params[]) {
  const uint32_t layerId = sequenceLayerId(in, params);
  const int32_t scatterSource = popupValue(in, params, rc::kScatterSource, kScatterSourceTemperature + 1) - 1;
  const bool flameFire = popupValue(in, params, rc::kFireSource, 0) == kFireSourceFlame;
  const double referenceMax = floatValue(in, params, rc::kReferenceTemperatureMax, 0.0);
  const double referenceMin = floatValue(in, params, rc::kReferenceTemperatureMin, 0.0);
  if (layerId == 0) {
    refreshControls(out);
    return;
  }
  bool fitted = false;
  double lo = 0.0, hi = 0.0;
  {
    std::lock_guard<std::mutex> lock(g_renderEffectMutex);
    const auto it = g_layerStates.find(layerId);
    NvdbState* state = it != g_layerStates.end() ? it->second.get() : nullptr;
    // With a flame fire, scatter sources 0 and 2 both come here. Once this branch is taken, a
    // failed flame fit does not fall back to the temperature.
    if (state && flameFire && scatterSource != kScatterSourceTemperature && state->hasFlame) {
      float flameMin = 0.0f, flameMax = 0.0f;
      if (fitFlameRange(state, &flameMin, &flameMax)) {
        fitted = true;
        lo = double(flameMin) * 100.0;
        hi = double(flameMax) * 100.0;
      }
    } else if (state) {
      FieldRangeFit fit{};
      if (fitDensityTemperatureRanges(state, kFitFloor, &fit) && fit.temperatureMax > 0.0f) {
        fitted = true;
        temperatureSourceRange(fit.temperatureMin, fit.temperatureMax, referenceMax, referenceMin,
                               state->refTemperatureMax, lo, hi);
      }
    }
  }
  if (!fitted) {
    refreshControls(out);
    return;
  }
  clampSourceRange(lo, hi);
  if (!holdsControls(in, params)) {
    forceRerender(out);
    return;
  }
  writeFloatParam(params, kRenderControlCount, rc::kSourceRangeMin, lo);
  writeFloatParam(params, kRenderControlCount, rc::kSourceRangeMax, hi);
  // The ScatterOwnRange rule enables the two range controls only while this box is off, so the
  // fitted range would otherwise sit greyed out.
  writeCheckboxParam(params, kRenderControlCount, rc::kUseFiresRange, false);
  raiseDirtyNonce(in, params);
  forceRerender(out);
}
