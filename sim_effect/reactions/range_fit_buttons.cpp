/*
 * Handles buttons that measure a range in the running simulation and write it into a pair of
 * minimum and maximum controls. A table or a set of fixed indexes ties each button to its
 * controls. The solver is found and measured under g_effectMutex, and the controls are written
 * after the lock is released. Each handler returns false before its first write when there is no
 * solver or no usable range, so a failed fit leaves the controls as they were.
 */
#include "sim_effect/reactions/range_fit_buttons.h"

#include <algorithm>
#include <mutex>

#include "step/field_fits.h"
#include "core/sim_solver.h"
#include "effect_kit/controls/control_change.h"
#include "sim_effect/controls/control_list.h"
#include "effect_kit/state/effect_state.h"
#include "sim_effect/simulation/sim_registry.h"

namespace {

// Passed to both calls of fitReferenceRanges, so the reference and the source buttons measure
// temperature in the same way.
constexpr float kDensityFloor = 1e-4f;

// Reference-range buttons and the controls they write.
struct ReferenceFit {
  int32_t button;
  int32_t minIndex, maxIndex;
};
constexpr ReferenceFit kReferenceFits[] = {
    {368, 369, 370},  // Fit Density -> Reference Density Min / Max
    {371, 372, 373},  // Fit Temperature -> Reference Temperature Min / Max
    {374, 375, 376},  // Fit Flame -> Reference Flame Min / Max
};

// Control-range buttons: field popup (0 = the flame, fixed), the region code
// (-1 = from "Acts On"), the range controls, the cap and whether the values
// are scaled to percent.
struct ControlFit {
  int32_t button;
  int32_t fieldIndex;
  int32_t region;
  int32_t minIndex, maxIndex;
  // Applied after any scaling, so it is in the unit of the controls: percent for scaled rows, the
  // field's own values for the others.
  float cap;
  bool scaled;
};
constexpr int32_t kRegionFromActsOn = -1;
constexpr ControlFit kControlFits[] = {
    {216, 211, 0, 212, 213, 10000.0f, true},                  // Dissipation Field
    {289, 286, 0, 287, 288, 10000.0f, true},                  // Turb Field
    {321, 316, kRegionFromActsOn, 317, 318, 10000.0f, true},  // Disturbance Field, "Acts On" (315)
    {236, 0, 4, 234, 235, 20.0f, false},                      // Heat Flame Range
    {249, 0, 4, 247, 248, 20.0f, false},                      // Soot Flame Range
};
constexpr int32_t kActsOnIndex = 315;

// Field codes of the solver's fits.
constexpr int32_t kFieldDensity = 0;
constexpr int32_t kFieldTemperature = 1;
constexpr int32_t kFieldFlame = 2;
constexpr int32_t kFieldSpeed = 3;
// Field popup "Off|Density|Speed|Temperature|Flame" -> field code (-1 none).
constexpr int32_t kFieldOfChoice[] = {-1, -1, kFieldDensity, kFieldSpeed, kFieldTemperature, kFieldFlame};

// "Acts On" "Air Around Smoke|Inside Smoke|Everywhere" -> region code.
int32_t regionOfActsOn(const PF_ParamDef* actsOn, int32_t field) {
  // A missing popup counts as the first choice. That choice is the only one whose region depends
  // on the field: code 1 for density, 5 for the rest.
  const int32_t choice = actsOn ? actsOn->u.pd.value : 1;
  if (choice == 2) return 2;
  if (choice == 3) return 3;
  return field == kFieldDensity ? 1 : 5;
}

// Source-range fit inputs.
constexpr int32_t kScatterSourceIndex = 447;
constexpr int32_t kUseFiresRangeIndex = 448;
constexpr int32_t kSourceRangeMinIndex = 450;
constexpr int32_t kSourceRangeMaxIndex = 451;
constexpr int32_t kReferenceTemperatureMinIndex = 372;
constexpr int32_t kReferenceTemperatureMaxIndex = 373;
constexpr int32_t kFlameHeatIndex = 232;
// Zero-based, compared with the popup value minus 1, so it stands for the popup's second entry.
constexpr int32_t kSourceTemperature = 1;

// The fallback is used only when the control cannot be had; a control set to 0 returns 0.
float floatOr(PF_ParamDef* params[], int32_t index, float fallback) {
  const PF_ParamDef* p = paramAt(params, kControlCount, index);
  return p ? float(p->u.fs_d.value) : fallback;
}

}  // namespace

bool isControlRangeFitButton(int32_t index) {
  return std::any_of(std::begin(kControlFits), std::end(kControlFits),
                     [index](const ControlFit& f) { return f.button == index; });
}

bool fitReferenceRangeButton(PF_InData* in, PF_ParamDef* params[], int32_t button) {
  const ReferenceFit* fit = nullptr;
  for (const ReferenceFit& f : kReferenceFits)
    if (f.button == button) fit = &f;
  if (!fit) return false;
  float lo = 0.0f, hi = 0.0f;
  bool ok = false;
  {
    std::lock_guard<std::mutex> lock(g_effectMutex);
    SimEntry* entry = findOwnSimEntry(in);
    if (entry && entry->solver) {
      // The flame has its own fit. The other two buttons share one call that measures density and
      // temperature together, and each takes its own pair from the result.
      if (button == 374) {
        ok = fitFlameReferenceRange(entry->solver, &lo, &hi);
      } else {
        ReferenceRanges ranges;
        ok = fitReferenceRanges(entry->solver, kDensityFloor, &ranges);
        lo = button == 368 ? ranges.densityMin : ranges.temperatureMin;
        hi = button == 368 ? ranges.densityMax : ranges.temperatureMax;
      }
    }
  }
  // An empty field with a maximum of 0 is refused, and written this way the test also refuses a
  // NaN.
  if (!ok || !(hi > 0.0f)) return false;
  writeFloatParam(params, kControlCount, fit->minIndex, lo);
  writeFloatParam(params, kControlCount, fit->maxIndex, hi);
  return true;
}

bool fitSourceRangeButton(PF_InData* in, PF_ParamDef* params[]) {
  const PF_ParamDef* sourceParam = paramAt(params, kControlCount, kScatterSourceIndex);
  const int32_t source = sourceParam ? sourceParam->u.pd.value - 1 : kSourceTemperature;
  // Read before the lock is taken. A missing reference gives 0, which the code below treats as not
  // set.
  const float referenceMax = floatOr(params, kReferenceTemperatureMaxIndex, 0.0f);
  const float referenceMin = floatOr(params, kReferenceTemperatureMinIndex, 0.0f);
  const float flameHeat = floatOr(params, kFlameHeatIndex, 140.0f);

  float lo = 0.0f, hi = 0.0f;
  bool ok = false;
  {
    std::lock_guard<std::mutex> lock(g_effectMutex);
    SimEntry* entry = findOwnSimEntry(in);
    SimSolver* solver = entry ? entry->solver : nullptr;
    if (solver) {
      // A source other than temperature needs a flame field; without one the fit falls through to
      // temperature.
      if (source != kSourceTemperature && getSimFlame(solver)) {
        float flameMin = 0.0f, flameMax = 0.0f;
        ok = fitFlameReferenceRange(solver, &flameMin, &flameMax);
        // Flame values become percent: 0.2 to 1.5 gives 20 to 150.
        lo = flameMin * 100.0f;
        hi = flameMax * 100.0f;
      } else {
        ReferenceRanges ranges;
        ok = fitReferenceRanges(solver, kDensityFloor, &ranges) && ranges.temperatureMax > 0.0f;
        if (ok) {
          // The value that counts as 100 percent is the reference maximum when it is set, else the
          // flame heat when the simulation has fire, else 100.
          float reference = 100.0f;
          if (referenceMax > 1e-4f)
            reference = referenceMax;
          else if (simHasFire(solver) && flameHeat > 1e-4f)
            reference = flameHeat;
          // Maps base to 0 and reference to 100. With a reference of 20 to 220 the scale is 2, so
          // measured temperatures of 60 to 260 give 20 to 120. The base is used only when it lies
          // below the reference, which keeps the scale above 0 for the divisions.
          const float base = referenceMin > 0.0f && reference > referenceMin ? referenceMin : 0.0f;
          const float scale = (reference - base) * 0.01f;
          lo = (ranges.temperatureMin - base) / scale;
          hi = (ranges.temperatureMax - base) / scale;
        }
      }
    }
  }
  if (!ok) return false;
  // The lower end stops at 399.9 to leave room for the gap of 0.1 under the limit of 400: a fit of
  // 450 to 500 becomes 399.9 to 400, and one of -5 to 80 becomes 0 to 80.
  const float low = std::min(399.9f, std::max(0.0f, lo));
  const float high = std::min(400.0f, std::max(low + 0.1f, hi));
  writeFloatParam(params, kControlCount, kSourceRangeMinIndex, low);
  writeFloatParam(params, kControlCount, kSourceRangeMaxIndex, high);
  // Cleared only after a successful fit, together with the new range.
  writeCheckboxParam(params, kControlCount, kUseFiresRangeIndex, false);
  return true;
}

bool fitControlRangeButton(PF_InData* in, PF_ParamDef* params[], int32_t button) {
  const ControlFit* fit = nullptr;
  for (const ControlFit& f : kControlFits)
    if (f.button == button) fit = &f;
  if (!fit) return false;

  // Stays the flame for rows whose fieldIndex is 0, which have no popup to read.
  int32_t field = kFieldFlame;
  if (fit->fieldIndex != 0) {
    const PF_ParamDef* popup = paramAt(params, kControlCount, fit->fieldIndex);
    const int32_t choice = popup ? popup->u.pd.value : 0;
    // The bounds check protects the table lookup. A missing popup reads as 0, which like "Off"
    // maps to -1 and ends the call before the lock is taken.
    field = choice >= 0 && choice < int32_t(std::size(kFieldOfChoice)) ? kFieldOfChoice[choice] : -1;
    if (field < 0) return false;
  }
  const int32_t region =
      fit->region == kRegionFromActsOn ? regionOfActsOn(paramAt(params, kControlCount, kActsOnIndex), field) : fit->region;

  float lo = 0.0f, hi = 0.0f;
  bool ok = false;
  {
    std::lock_guard<std::mutex> lock(g_effectMutex);
    SimEntry* entry = findOwnSimEntry(in);
    if (entry && entry->solver) {
      ok = fitControlRange(entry->solver, field, region, 95.0f, &lo, &hi, 5.0f);
      // Scaled rows hold percent. The flame is multiplied by 100, while another field is divided
      // by its own measure n: with n = 4, a fit of 1 to 3 becomes 25 to 75. An n of 0 fails the
      // fit instead of dividing by zero.
      if (ok && fit->scaled) {
        if (field == kFieldFlame) {
          lo *= 100.0f;
          hi *= 100.0f;
        } else {
          const float n = fitControlRangeMinMax(entry->solver, field);
          ok = n > 0.0f;
          if (ok) {
            lo *= 100.0f / n;
            hi *= 100.0f / n;
          }
        }
      }
    }
  }
  if (!ok) return false;
  // Negative values rise to 0 and the cap bounds both ends: under a cap of 20, a fit of 2 to 35
  // becomes 2 to 20. A fit with equal ends is widened, so 3 and 3 become 3 and 3.01.
  const float low = std::min(fit->cap, std::max(0.0f, lo));
  const float high = std::min(fit->cap, std::max(low + 0.01f, hi));
  writeFloatParam(params, kControlCount, fit->minIndex, low);
  writeFloatParam(params, kControlCount, fit->maxIndex, high);
  return true;
}
