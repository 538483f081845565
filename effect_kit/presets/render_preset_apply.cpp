// Render presets against an effect's controls: applying a file's entries
// through a key table, saying what could not be kept as written, and
// collecting the controls' values into a file.
#include <nmb_os/printable.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "effect_kit/controls/host_handle.h"
#include "effect_kit/controls/kelvin_range.h"
#include "effect_kit/presets/render_preset_file.h"
#include "effect_kit/presets/render_preset_notes.h"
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

// What applying an entry took otherwise than written, in a user's words.
using Said = std::vector<std::string>;

std::string controlName(const PF_ParamDef& p) {
  return "\"" + nmbos::printableName(std::string(p.name, strnlen(p.name, sizeof p.name))) + "\"";
}

// Says a value held to lo..hi: "[what ]X lies outside RANGE: clamped to Y",
// RANGE the words for lo..hi.
void sayHeld(double value, double lo, double hi, const std::string& what, const std::string& range, Said& said) {
  const double held = std::clamp(value, lo, hi);
  if (held == value) return;
  said.push_back((what.empty() ? "" : what + " ") + presetNumberText(value) + " lies outside " + range +
                 ": clamped to " + presetNumberText(held));
}

// The words for a control's valid range: the valid range of "Name" (lo to hi).
std::string validRange(const PF_ParamDef& p, double lo, double hi) {
  return "the valid range of " + controlName(p) + " (" + presetNumberText(lo) + " to " + presetNumberText(hi) + ")";
}

bool sayNotFinite(float v, Said& said) {
  if (std::isfinite(v)) return false;
  said.push_back(presetNumberText(v) + " is not a finite number: skipped, the control keeps its value");
  return true;
}

// A float or int row: the value held to the control's range, then stored
// (whole numbers for int rows and whole-number controls). The rounding is
// said unless the value was written with another type word (said already,
// with the number the row takes).
bool applyNumber(PF_ParamDef& p, float value, bool wholeNumber, bool sayRounding, Said& said) {
  double lo, hi;
  if (!numericRange(p, lo, hi) || sayNotFinite(value, said)) return false;
  sayHeld(value, lo, hi, "", validRange(p, lo, hi), said);
  const double v = std::clamp(double(value), lo, hi);
  const bool whole = wholeNumber || isWholeNumberControl(p);
  if (sayRounding && whole && double(roundHalfUp(v)) != v)
    said.push_back(presetNumberText(v) + " is not a whole number: taken as " + std::to_string(roundHalfUp(v)));
  setNumber(p, v, whole);
  return true;
}

bool applyBool(PF_ParamDef& p, float value, bool sayRounding, Said& said) {
  if (sayNotFinite(value, said)) return false;
  const int32_t on = value > 0.5f ? 1 : 0;
  if (sayRounding && value != 0.0f && value != 1.0f)
    said.push_back(presetNumberText(value) + " is not 0 or 1: taken as " + std::to_string(on));
  if (p.param_type == PF_Param_CHECKBOX) {
    p.u.bd.value = on;
    return true;
  }
  return applyNumber(p, float(on), true, false, said);
}

bool applyAngle(PF_ParamDef& p, float degrees, Said& said) {
  if (p.param_type != PF_Param_ANGLE || sayNotFinite(degrees, said)) return false;
  double lo = -kAngleLimitDegrees, hi = kAngleLimitDegrees;
  if (p.u.ad.valid_min < p.u.ad.valid_max) {
    lo = std::max(lo, p.u.ad.valid_min / 65536.0);
    hi = std::min(hi, p.u.ad.valid_max / 65536.0);
  }
  sayHeld(degrees, lo, hi, "", validRange(p, lo, hi), said);
  const float d = float(std::clamp(double(degrees), lo, hi));
  const float fixed = d * 65536.0f + (d < 0.0f ? -0.5f : 0.5f);
  p.u.ad.value = PF_Fixed(std::trunc(fixed));
  return true;
}

A_u_char colourByte(float v) { return A_u_char(std::clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f); }

bool applyColour(PF_ParamDef& p, const float* v, Said& said) {
  if (p.param_type != PF_Param_COLOR) return false;
  if (sayNotFinite(v[0], said) || sayNotFinite(v[1], said) || sayNotFinite(v[2], said)) return false;
  const char* channels[] = {"red", "green", "blue"};
  for (int c = 0; c < 3; ++c) sayHeld(v[c], 0.0, 1.0, channels[c], "0 to 1", said);
  p.u.cd.value = PF_Pixel8{255, colourByte(v[0]), colourByte(v[1]), colourByte(v[2])};
  return true;
}

bool applyKelvin(PF_InData* in, PF_ParamDef& p, const float* v, Said& said) {
  if (p.param_type != PF_Param_ARBITRARY_DATA) return false;
  if (sayNotFinite(v[0], said) || sayNotFinite(v[1], said)) return false;
  HostHandleLock lock(in, p.u.arb_d.value, sizeof(KelvinRange));
  auto* k = lock.as<KelvinRange>();
  if (!k) return false;
  const std::string range = presetNumberText(kKelvinLowest) + " to " + presetNumberText(kKelvinHighest) + " K";
  sayHeld(v[0], kKelvinLowest, kKelvinHighest, "the first end", range, said);
  sayHeld(v[1], kKelvinLowest, kKelvinHighest, "the second end", range, said);
  const float a = std::clamp(v[0], kKelvinLowest, kKelvinHighest);
  const float b = std::clamp(v[1], kKelvinLowest, kKelvinHighest);
  if (a > b) said.push_back("its first end lies above its second: the range is stored from low to high");
  k->minKelvin = std::min(a, b);
  k->maxKelvin = std::max(a, b);
  return true;
}

// "stop 2" or "stops 1, 3 and 4" (1-based, the file's order).
std::string stopNumbers(const std::vector<int32_t>& stops) {
  std::string text = stops.size() == 1 ? "stop " : "stops ";
  for (size_t i = 0; i < stops.size(); ++i)
    text += (i == 0 ? "" : i + 1 == stops.size() ? " and " : ", ") + std::to_string(stops[i] + 1);
  return text;
}

// Says what a ramp entry breaks of what the ramp control makes (too few
// stops, a stop not finite: skipped; a position or colour outside 0 to 1, an
// unknown blend, stops out of order: mended): false when it is skipped.
bool sayRampProblems(const NMB_RampGpu& r, Said& said) {
  if (r.count < 2) {
    said.push_back("a ramp takes at least 2 stops and the line gives " + std::to_string(r.count) +
                   ": skipped, the control keeps its ramp");
    return false;
  }
  const int32_t n = std::min(r.count, kRampStops);
  std::vector<int32_t> notFinite, position, colour, blend;
  for (int32_t i = 0; i < n; ++i) {
    const float c[3] = {r.red[i], r.green[i], r.blue[i]};
    if (!std::isfinite(r.position[i]) || !std::all_of(c, c + 3, [](float x) { return std::isfinite(x); }))
      notFinite.push_back(i);
    if (!(r.position[i] >= 0.0f && r.position[i] <= 1.0f)) position.push_back(i);
    if (!std::all_of(c, c + 3, [](float x) { return x >= 0.0f && x <= 1.0f; })) colour.push_back(i);
    if (r.blend[i] < kRampBlendHold || r.blend[i] > kRampBlendCosine) blend.push_back(i);
  }
  if (!notFinite.empty()) {
    said.push_back(stopNumbers(notFinite) + (notFinite.size() == 1 ? " holds" : " hold") +
                   " a number that is not finite: skipped, the control keeps its ramp");
    return false;
  }
  auto lie = [](const std::vector<int32_t>& s) { return s.size() == 1 ? " lies" : " lie"; };
  if (!position.empty())
    said.push_back("the position of " + stopNumbers(position) + lie(position) + " outside 0 to 1: clamped to it");
  if (!colour.empty())
    said.push_back("the colour of " + stopNumbers(colour) + lie(colour) + " outside 0 to 1: clamped to it");
  if (!blend.empty())
    said.push_back("the blend of " + stopNumbers(blend) + (blend.size() == 1 ? " is" : " are") +
                   " not 0 hold, 1 linear or 2 cosine: taken as linear");
  for (int32_t i = 1; i < n; ++i)
    if (std::clamp(r.position[i], 0.0f, 1.0f) < std::clamp(r.position[i - 1], 0.0f, 1.0f)) {
      said.push_back("the stops are not in order of position: sorted");
      break;
    }
  return true;
}

bool applyRamp(PF_InData* in, PF_ParamDef& p, const RenderPresetEntry& e, Said& said) {
  if (p.param_type != PF_Param_ARBITRARY_DATA) return false;
  Said problems;
  if (!sayRampProblems(e.ramp, problems)) {
    said.insert(said.end(), problems.begin(), problems.end());
    return false;
  }
  if (!applyPresetRamp(in, &p, e)) return false;  // the value could not be reached
  said.insert(said.end(), problems.begin(), problems.end());
  return true;
}

// Says an entry written with another type word than its row's, and how the
// row reads its numbers.
void sayOtherType(const RenderPresetEntry& e, RenderPresetValueType type, Said& said) {
  if (e.type == int32_t(type)) return;
  said.push_back("written as " + presetValueText(e, RenderPresetValueType(e.type)) + ", where this key takes " +
                 renderPresetTypeName(type) + ": taken as " + presetValueText(e, type));
}

// Applies one entry by the row's type: true when the control changed.
bool applyEntry(PF_InData* in, PF_ParamDef& p, RenderPresetValueType type, const RenderPresetEntry& e, Said& said) {
  sayOtherType(e, type, said);
  const bool asWritten = e.type == int32_t(type);
  switch (type) {
    case RenderPresetValueType::Float: return applyNumber(p, e.v[0], false, asWritten, said);
    case RenderPresetValueType::Int: return applyNumber(p, e.v[0], true, asWritten, said);
    case RenderPresetValueType::Bool: return applyBool(p, e.v[0], asWritten, said);
    case RenderPresetValueType::Angle: return applyAngle(p, e.v[0], said);
    case RenderPresetValueType::Colour: return applyColour(p, e.v, said);
    case RenderPresetValueType::Ramp: return applyRamp(in, p, e, said);
    case RenderPresetValueType::Kelvin: return applyKelvin(in, p, e.v, said);
  }
  return false;
}

// The file line of an entry of the array.
int32_t entryLine(const RenderPresetEntry& e, const RenderPresetEntry* entries, const RenderPresetReading& reading) {
  const size_t i = size_t(&e - entries);
  return i < reading.entryLines.size() ? reading.entryLines[i] : 0;
}

// The colour gain of older files: a key no control takes any longer, which
// those files hold as the plug-in wrote them.
constexpr const char* kOlderColourGainKey = "scatter.colourGain";

// Notes each entry no row applies: a key no control of the table takes, and
// a key given again (the first of its name is the one applied).
void sayEntriesNoRowTakes(const RenderPresetEntry* entries, int32_t count, std::span<const RenderPresetKey> table,
                          RenderPresetReading& reading) {
  for (int32_t i = 0; i < count; ++i) {
    const RenderPresetEntry& e = entries[i];
    const RenderPresetEntry* first = findPresetEntry(entries, count, e.name);
    const bool known = std::any_of(table.begin(), table.end(), [&](const RenderPresetKey& row) {
      return row.key && !std::strncmp(row.key, e.name, kRenderPresetNameChars);
    });
    const int32_t line = entryLine(e, entries, reading);
    if (first != &e)
      reading.notes.push_back({line, e.name, "the key is given on line " +
                                                 std::to_string(entryLine(*first, entries, reading)) +
                                                 " already, whose value is taken: this one is skipped"});
    else if (!known && std::strncmp(e.name, kOlderColourGainKey, kRenderPresetNameChars))
      reading.notes.push_back({line, e.name, "no control takes this key: skipped"});
  }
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
                              const std::string& path, std::string& error, std::vector<std::string>* notes) {
  std::vector<RenderPresetEntry> array = newEntryArray();
  RenderPresetEntry* entries = array.data();
  RenderPresetReading reading;
  const int32_t count = readRenderPreset(entries, kRenderPresetMaxEntries, path, error, &reading);
  if (count < 0) return -1;
  renameLegacyPresetKeys(entries, count);
  sayEntriesNoRowTakes(entries, count, table, reading);
  int32_t changed = 0;
  for (const RenderPresetKey& row : table) {
    PF_ParamDef* p = controlAt(in, params, row.paramIndex);
    if (!p || (p->ui_flags & PF_PUI_INVISIBLE)) continue;
    const RenderPresetEntry* e = findPresetEntry(entries, count, row.key);
    if (!e) continue;
    std::vector<std::string> said;
    const bool applied = applyEntry(in, *p, row.type, *e, said);
    for (std::string& text : said) reading.notes.push_back({entryLine(*e, entries, reading), e->name, std::move(text)});
    if (!applied) continue;
    p->uu.change_flags |= PF_ChangeFlag_CHANGED_VALUE;
    ++changed;
  }
  if (notes) *notes = presetNoteLines(path, std::move(reading.notes));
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
