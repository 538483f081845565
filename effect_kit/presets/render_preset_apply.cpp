// Render presets against an effect's controls: applying a file's entries
// through a key table, and collecting the controls' values into a file.
#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <vector>

#include "effect_kit/controls/host_handle.h"
#include "effect_kit/controls/kelvin_range.h"
#include "effect_kit/presets/render_preset_file.h"
#include "effect_kit/presets/render_presets.h"
#include "effect_kit/controls/ramp.h"

namespace {

// Largest angle a 16.16 value holds, in degrees.
constexpr double kAngleLimitDegrees = 32767.0;

// One zeroed entry array per call.
std::vector<RenderPresetEntry> newEntryArray() { return std::vector<RenderPresetEntry>(kRenderPresetMaxEntries); }

// The control at a table index, or null when the list lacks it.
PF_ParamDef* controlAt(const PF_InData* in, PF_ParamDef* params[], int32_t index) {
  if (!params || index < 0) return nullptr;
  if (in && in->num_params > 0 && index >= in->num_params) return nullptr;
  return params[index];
}

bool isWholeNumberControl(const PF_ParamDef& p) {
  return p.param_type == PF_Param_POPUP || p.param_type == PF_Param_SLIDER || p.param_type == PF_Param_CHECKBOX;
}

// The values a numeric control accepts; false for a control that holds no
// single number.
bool numericRange(const PF_ParamDef& p, double& lo, double& hi) {
  lo = -double(FLT_MAX);
  hi = double(FLT_MAX);
  switch (p.param_type) {
    case PF_Param_FLOAT_SLIDER:
      if (p.u.fs_d.valid_min <= p.u.fs_d.valid_max) lo = p.u.fs_d.valid_min, hi = p.u.fs_d.valid_max;
      return true;
    case PF_Param_SLIDER:
      if (p.u.sd.valid_min <= p.u.sd.valid_max) lo = p.u.sd.valid_min, hi = p.u.sd.valid_max;
      else lo = INT32_MIN, hi = INT32_MAX;
      return true;
    case PF_Param_POPUP:
      lo = 1;
      hi = std::max<double>(1, p.u.pd.num_choices);
      return true;
    case PF_Param_CHECKBOX:
      lo = 0;
      hi = 1;
      return true;
    default: return false;
  }
}

// value + 0.5 truncated toward zero in single precision (the value already
// held to a range that fits an int32).
int32_t roundHalfUp(double v) {
  const float t = std::trunc(float(v) + 0.5f);
  return int32_t(std::clamp<double>(t, INT32_MIN, INT32_MAX));
}

void setNumber(PF_ParamDef& p, double v, bool wholeNumber) {
  switch (p.param_type) {
    case PF_Param_FLOAT_SLIDER: p.u.fs_d.value = wholeNumber ? double(roundHalfUp(v)) : v; break;
    case PF_Param_SLIDER: p.u.sd.value = roundHalfUp(v); break;
    case PF_Param_POPUP: p.u.pd.value = roundHalfUp(v); break;
    case PF_Param_CHECKBOX: p.u.bd.value = roundHalfUp(v); break;
    default: break;
  }
}

double getNumber(const PF_ParamDef& p) {
  switch (p.param_type) {
    case PF_Param_FLOAT_SLIDER: return p.u.fs_d.value;
    case PF_Param_SLIDER: return p.u.sd.value;
    case PF_Param_POPUP: return p.u.pd.value;
    case PF_Param_CHECKBOX: return p.u.bd.value;
    default: return 0.0;
  }
}

// A float or int row: the value held to the control's range, then stored
// (whole numbers for int rows and whole-number controls).
bool applyNumber(PF_ParamDef& p, float value, bool wholeNumber) {
  double lo, hi;
  if (!std::isfinite(value) || !numericRange(p, lo, hi)) return false;
  const double v = std::clamp(double(value), lo, hi);
  setNumber(p, v, wholeNumber || isWholeNumberControl(p));
  return true;
}

bool applyBool(PF_ParamDef& p, float value) {
  if (!std::isfinite(value)) return false;
  if (p.param_type == PF_Param_CHECKBOX) {
    p.u.bd.value = value > 0.5f ? 1 : 0;
    return true;
  }
  return applyNumber(p, value > 0.5f ? 1.0f : 0.0f, true);
}

bool applyAngle(PF_ParamDef& p, float degrees) {
  if (p.param_type != PF_Param_ANGLE || !std::isfinite(degrees)) return false;
  double lo = -kAngleLimitDegrees, hi = kAngleLimitDegrees;
  if (p.u.ad.valid_min < p.u.ad.valid_max) {
    lo = std::max(lo, p.u.ad.valid_min / 65536.0);
    hi = std::min(hi, p.u.ad.valid_max / 65536.0);
  }
  const float d = float(std::clamp(double(degrees), lo, hi));
  const float fixed = d * 65536.0f + (d < 0.0f ? -0.5f : 0.5f);
  p.u.ad.value = PF_Fixed(std::trunc(fixed));
  return true;
}

A_u_char colourByte(float v) { return A_u_char(std::clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f); }

bool applyColour(PF_ParamDef& p, const float* v) {
  if (p.param_type != PF_Param_COLOR) return false;
  if (!std::isfinite(v[0]) || !std::isfinite(v[1]) || !std::isfinite(v[2])) return false;
  p.u.cd.value = PF_Pixel8{255, colourByte(v[0]), colourByte(v[1]), colourByte(v[2])};
  return true;
}

bool applyKelvin(PF_InData* in, PF_ParamDef& p, const float* v) {
  if (p.param_type != PF_Param_ARBITRARY_DATA || !std::isfinite(v[0]) || !std::isfinite(v[1])) return false;
  HostHandleLock lock(in, p.u.arb_d.value, sizeof(KelvinRange));
  auto* k = lock.as<KelvinRange>();
  if (!k) return false;
  const float a = std::clamp(v[0], kKelvinLowest, kKelvinHighest);
  const float b = std::clamp(v[1], kKelvinLowest, kKelvinHighest);
  k->minKelvin = std::min(a, b);
  k->maxKelvin = std::max(a, b);
  return true;
}

// Applies one entry by the row's type: true when the control changed.
bool applyEntry(PF_InData* in, PF_ParamDef& p, RenderPresetValueType type, const RenderPresetEntry& e) {
  switch (type) {
    case RenderPresetValueType::Float: return applyNumber(p, e.v[0], false);
    case RenderPresetValueType::Int: return applyNumber(p, e.v[0], true);
    case RenderPresetValueType::Bool: return applyBool(p, e.v[0]);
    case RenderPresetValueType::Angle: return applyAngle(p, e.v[0]);
    case RenderPresetValueType::Colour: return applyColour(p, e.v);
    case RenderPresetValueType::Ramp: return p.param_type == PF_Param_ARBITRARY_DATA && applyPresetRamp(in, &p, e);
    case RenderPresetValueType::Kelvin: return applyKelvin(in, p, e.v);
  }
  return false;
}

// Fills e from a control by the row's type: false when the row is left out.
bool collectEntry(PF_InData* in, const PF_ParamDef& p, RenderPresetValueType type, RenderPresetEntry& e) {
  switch (type) {
    case RenderPresetValueType::Float:
    case RenderPresetValueType::Int:
    case RenderPresetValueType::Bool: {
      double lo, hi;
      if (!numericRange(p, lo, hi)) return false;
      const double v = getNumber(p);
      e.v[0] = type == RenderPresetValueType::Float ? float(v) : float(roundHalfUp(std::clamp(v, -2e9, 2e9)));
      if (type == RenderPresetValueType::Bool) e.v[0] = e.v[0] != 0.0f ? 1.0f : 0.0f;
      return true;
    }
    case RenderPresetValueType::Angle:
      if (p.param_type != PF_Param_ANGLE) return false;
      e.v[0] = float(p.u.ad.value / 65536.0);
      return true;
    case RenderPresetValueType::Colour:
      if (p.param_type != PF_Param_COLOR) return false;
      e.v[0] = p.u.cd.value.red / 255.0f;
      e.v[1] = p.u.cd.value.green / 255.0f;
      e.v[2] = p.u.cd.value.blue / 255.0f;
      return true;
    case RenderPresetValueType::Ramp: {
      if (p.param_type != PF_Param_ARBITRARY_DATA) return false;
      HostHandleLock lock(in, p.u.arb_d.value, sizeof(Ramp));
      const auto* r = lock.as<Ramp>();
      if (!r) return false;
      const int32_t n = rampStopsInUse(*r);
      if (n == 0) return false;
      e.ramp.count = n;
      for (int32_t i = 0; i < n; ++i) {
        e.ramp.position[i] = r->stops[i].position;
        e.ramp.red[i] = r->stops[i].red;
        e.ramp.green[i] = r->stops[i].green;
        e.ramp.blue[i] = r->stops[i].blue;
        e.ramp.blend[i] = r->stops[i].blend;
      }
      return true;
    }
    case RenderPresetValueType::Kelvin: {
      if (p.param_type != PF_Param_ARBITRARY_DATA) return false;
      HostHandleLock lock(in, p.u.arb_d.value, sizeof(KelvinRange));
      const auto* k = lock.as<KelvinRange>();
      if (!k) return false;
      e.v[0] = k->minKelvin;
      e.v[1] = k->maxKelvin;
      return true;
    }
  }
  return false;
}

}  // namespace

bool applyPresetRamp(PF_InData* in, PF_ParamDef* param, const RenderPresetEntry& entry) {
  if (!param) return false;
  const NMB_RampGpu& src = entry.ramp;
  if (src.count < 2) return false;
  HostHandleLock lock(in, param->u.arb_d.value, sizeof(Ramp));
  auto* r = lock.as<Ramp>();
  if (!r) return false;
  Ramp given = *r;  // the stops past the entry's keep their old contents
  given.count = std::min(src.count, kRampStops);
  for (int32_t i = 0; i < given.count; ++i)
    given.stops[i] = RampStop{src.position[i], src.red[i], src.green[i], src.blue[i], src.blend[i]};
  // A file holds what any editor wrote: the ramp is held to what the control makes.
  const int32_t selected = r->selectedStop, hovered = r->hoveredStop;
  if (!mendRampStops(given)) return false;
  // The control state stays as the control left it (it named stops of the
  // old value, not of the file's order); past the new count it names none.
  given.selectedStop = selected < given.count ? selected : -1;
  given.hoveredStop = hovered < given.count ? hovered : -1;
  *r = given;
  return true;
}

int32_t applyRenderPresetFile(PF_InData* in, PF_ParamDef* params[], std::span<const RenderPresetKey> table,
                              const std::string& path, std::string& error) {
  std::vector<RenderPresetEntry> array = newEntryArray();
  RenderPresetEntry* entries = array.data();
  const int32_t count = readRenderPreset(entries, kRenderPresetMaxEntries, path, error);
  if (count < 0) return -1;
  renameLegacyPresetKeys(entries, count);
  int32_t changed = 0;
  for (const RenderPresetKey& row : table) {
    PF_ParamDef* p = controlAt(in, params, row.paramIndex);
    if (!p || (p->ui_flags & PF_PUI_INVISIBLE)) continue;
    const RenderPresetEntry* e = findPresetEntry(entries, count, row.key);
    if (!e || !applyEntry(in, *p, row.type, *e)) continue;
    p->uu.change_flags |= PF_ChangeFlag_CHANGED_VALUE;
    ++changed;
  }
  return changed;
}

bool writeRenderPresetFromParams(PF_InData* in, PF_ParamDef* params[], std::span<const RenderPresetKey> table,
                                 const std::string& path, std::string& error) {
  std::vector<RenderPresetEntry> array = newEntryArray();
  RenderPresetEntry* entries = array.data();
  int32_t filled = 0;
  for (const RenderPresetKey& row : table) {
    if (filled >= kRenderPresetMaxEntries) break;
    const PF_ParamDef* p = controlAt(in, params, row.paramIndex);
    if (!p) continue;
    RenderPresetEntry& e = entries[filled];
    e = RenderPresetEntry{};
    std::snprintf(e.name, sizeof e.name, "%s", row.key ? row.key : "");
    e.type = int32_t(row.type);
    if (collectEntry(in, *p, row.type, e)) ++filled;
    else e = RenderPresetEntry{};
  }
  return writeRenderPreset(entries, filled, path, error);
}
