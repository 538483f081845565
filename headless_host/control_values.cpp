// Values given for controls (in the scene, by --set or --change), checked
// against the plug-in's definitions as the host's own controls take them:
// a value of the wrong kind, an unknown popup choice or a missing layer is
// refused with the value's path; a number beyond a slider's valid range is
// clamped to it, as the slider does, with a warning. Arbitrary-data values
// are given in one of the readable forms of the effects' records (ramp,
// Kelvin range, curve) or as their stored bytes, and shown the same way.
#include "host_internal.h"
#include "json_depth.h"
#include "json_problem.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace vhost::detail {

using nlohmann::json;

namespace {

[[noreturn]] void refuse(const std::string& path, const std::string& what) {
  throw std::runtime_error(path + ": " + what);
}

std::string shown(const json& v) { return shownValue(v); }

std::string controlName(const EffectInstance::Slot& slot, int index) {
  if (!slot.name.empty()) return "\"" + slot.name + "\"";
  if (!slot.label.empty()) return "the button \"" + slot.label + "\"";
  return "control #" + std::to_string(index);
}

std::vector<std::string> choicesOf(const EffectInstance::Slot& slot) {
  std::vector<std::string> out;
  std::stringstream ss(slot.choices);
  std::string item;
  while (std::getline(ss, item, '|')) out.push_back(item);
  return out;
}

std::string numberText(double v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

// ------------------------------------------------------------ arbitrary data

void putI32(std::vector<uint8_t>& b, size_t at, int32_t v) { std::memcpy(&b[at], &v, 4); }
// Every number of a readable form is stored as a 32-bit float: one beyond
// the float range would be stored as an infinity, so it is refused.
void putF32(std::vector<uint8_t>& b, size_t at, double v) {
  const float f = float(v);
  if (!std::isfinite(f))
    throw std::runtime_error(numberText(v) + " lies beyond the 32-bit float each number is stored as (at most " +
                             numberText(double(FLT_MAX)) + " either way)");
  std::memcpy(&b[at], &f, 4);
}
int32_t getI32(const std::vector<uint8_t>& b, size_t at) {
  int32_t v;
  std::memcpy(&v, &b[at], 4);
  return v;
}
float getF32(const std::vector<uint8_t>& b, size_t at) {
  float v;
  std::memcpy(&v, &b[at], 4);
  return v;
}

// ------------------------------------------------------------ the records' rules
// What the effects keep of a stored value: "" for a value within the rules,
// else the first rule it breaks, in words. Outside them the plug-in mends
// the value (a ramp) or replaces it by the control's default.

bool within(float v, float lo, float hi) { return v >= lo && v <= hi; }  // never for a NaN
std::string stopText(int32_t i) { return "stop " + std::to_string(i + 1); }

std::string rampProblem(const std::vector<uint8_t>& b) {
  const int32_t count = getI32(b, 0);
  if (count < 2 || count > 32) return "a ramp has 2 to 32 stops, not " + std::to_string(count);
  for (int32_t i = 0; i < count; ++i) {
    const size_t at = 4 + 20 * size_t(i);
    const float position = getF32(b, at);
    const float colour[3] = {getF32(b, at + 4), getF32(b, at + 8), getF32(b, at + 12)};
    const int32_t blend = getI32(b, at + 16);
    if (!std::isfinite(position) || !std::all_of(colour, colour + 3, [](float c) { return std::isfinite(c); }))
      return stopText(i) + " holds a NaN or an infinity";
    if (!within(position, 0, 1)) return stopText(i) + "'s position lies outside 0 to 1";
    if (!std::all_of(colour, colour + 3, [](float c) { return within(c, 0, 1); }))
      return stopText(i) + "'s colour lies outside 0 to 1";
    if (blend < 0 || blend > 2) return stopText(i) + "'s blend is not 0 hold, 1 linear or 2 cosine";
    if (i > 0 && position < getF32(b, at - 20)) return stopText(i) + " lies before the stop ahead of it";
  }
  return "";
}

std::string kelvinProblem(const std::vector<uint8_t>& b) {
  const float lowest = getF32(b, 0), highest = getF32(b, 4);
  if (!within(lowest, 300, 10000) || !within(highest, 300, 10000)) return "the range lies outside 300 to 10,000 K";
  if (lowest > highest) return "the range is reversed: its minimum lies above its maximum";
  return "";
}

std::string pointText(int32_t i) { return "point " + std::to_string(i + 1); }

std::string curveProblem(const std::vector<uint8_t>& b) {
  const int32_t version = getI32(b, 0), count = getI32(b, 4);
  if (version != 1) return "a curve is of version 1, not " + std::to_string(version);
  if (count < 2 || count > 8) return "a curve has 2 to 8 points, not " + std::to_string(count);
  auto x = [&](int32_t i) { return getF32(b, 8 + 4 * size_t(i)); };
  auto y = [&](int32_t i) { return getF32(b, 40 + 4 * size_t(i)); };
  const std::string fromTo = "the curve does not run from x 0 to x 1: ";
  if (x(0) != 0) return fromTo + pointText(0) + "'s x is " + numberText(x(0)) + ", not 0";
  if (x(count - 1) != 1) return fromTo + pointText(count - 1) + "'s x is " + numberText(x(count - 1)) + ", not 1";
  for (int32_t i = 0; i < count; ++i) {
    if (!within(y(i), 0, 1)) return pointText(i) + "'s y " + numberText(y(i)) + " lies outside 0 to 1";
    if (i > 0 && !(x(i) > x(i - 1)))
      return pointText(i) + "'s x " + numberText(x(i)) + " does not rise above " + pointText(i - 1) + "'s " +
             numberText(x(i - 1)) + ": the points' x rise from point to point";
  }
  return "";
}

// The readable forms of the effects' records: little-endian, the same bytes
// a project holds.
struct ReadableKind {
  const char* key;
  const char* name;   // what a user calls it
  const char* shape;  // how it is written
  size_t bytes;
  size_t minItems, maxItems;
  const char* items;
  std::string (*problem)(const std::vector<uint8_t>&);
  // The plug-in mends a value outside the rules (the host says how it was
  // kept); a value it would replace by its default is refused in this form.
  bool mended;
};
// int32 count, 32 x {pos, r, g, b, int32 blend}, int32 selected, hovered
constexpr ReadableKind kRamp{"stops", "a ramp", "{\"stops\": [[position, r, g, b(, blend)], ...]}", 652, 2, 32,
                             "stops", rampProblem, true};
// float min, max, int32 active, hovered
constexpr ReadableKind kKelvin{"kelvin", "a Kelvin range", "{\"kelvin\": [min, max]}", 16, 2, 2, "entries",
                               kelvinProblem, false};
// int32 version 1, int32 count, float x[8], float y[8]
constexpr ReadableKind kCurve{"points", "a curve", "{\"points\": [[x, y], ...]}", 72, 2, 8, "points",
                              curveProblem, false};
constexpr const ReadableKind* kReadable[] = {&kRamp, &kKelvin, &kCurve};

const ReadableKind* kindOfSize(size_t bytes) {
  for (const ReadableKind* k : kReadable)
    if (k->bytes == bytes) return k;
  return nullptr;
}
const ReadableKind* kindOfValue(const json& v) {
  if (v.is_object() && v.size() == 1)
    for (const ReadableKind* k : kReadable)
      if (v.contains(k->key)) return k;
  return nullptr;
}

std::string lowerCase(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Why an object is no readable form: a form's key with other keys beside it,
// a form's key in other letters' case, or keys no form has. Empty for a value
// that is no object.
std::string objectFormProblem(const json& v) {
  if (!v.is_object()) return "";
  std::string keys;
  for (const auto& [key, item] : v.items()) keys += (keys.empty() ? "" : ", ") + shown(key);
  for (const ReadableKind* k : kReadable)
    if (v.contains(k->key)) {
      std::string others;
      for (const auto& [key, item] : v.items())
        if (key != k->key) others += (others.empty() ? "" : ", ") + shown(key);
      return std::string(k->name) + " holds its key \"" + k->key + "\" alone: " + others + " has no place in it";
    }
  for (const auto& [key, item] : v.items())
    for (const ReadableKind* k : kReadable)
      if (lowerCase(key) == k->key) return "the key " + shown(key) + " is written \"" + k->key + "\", in lower case";
  if (keys.empty()) return "an empty object is no form";
  return "no form has the key" + std::string(v.size() == 1 ? " " : "s ") + keys +
         " (the forms' keys: \"stops\", \"kelvin\" and \"points\")";
}

// The numbers of one entry of a readable value: between lo and hi of them.
std::vector<double> numbersOf(const json& entry, size_t lo, size_t hi, const char* what) {
  if (!entry.is_array() || entry.size() < lo || entry.size() > hi ||
      !std::all_of(entry.begin(), entry.end(), [](const json& c) { return c.is_number(); }))
    throw std::runtime_error(std::string(what) + " " + shown(entry) + " is not " +
                             (lo == hi ? std::to_string(lo) : std::to_string(lo) + " or " + std::to_string(hi)) +
                             " numbers");
  std::vector<double> out;
  for (const json& c : entry) out.push_back(c.get<double>());
  return out;
}

// The stored bytes of a value in any form; throws std::runtime_error saying
// what is wrong with it.
std::vector<uint8_t> storedBytes(const json& value) {
  if (value.is_string()) return hexBytes(value.get<std::string>());
  const ReadableKind* kind = kindOfValue(value);
  if (!kind) throw std::runtime_error("no form of an arbitrary value");
  const json& items = value[kind->key];
  if (!items.is_array() || items.size() < kind->minItems || items.size() > kind->maxItems)
    throw std::runtime_error("\"" + std::string(kind->key) + "\" needs " +
                             (kind->minItems == kind->maxItems ? std::to_string(kind->minItems)
                                                               : std::to_string(kind->minItems) + " to " +
                                                                     std::to_string(kind->maxItems)) +
                             " " + kind->items);
  std::vector<uint8_t> b(kind->bytes, 0);
  if (kind == &kRamp) {
    putI32(b, 0, int32_t(items.size()));
    for (size_t i = 0; i < items.size(); ++i) {
      const std::vector<double> s = numbersOf(items[i], 4, 5, "the stop");  // [position, r, g, b(, blend)]
      const size_t at = 4 + 20 * i;
      for (size_t c = 0; c < 4; ++c) putF32(b, at + 4 * c, s[c]);
      if (s.size() > 4 && (s[4] != std::floor(s[4]) || s[4] < INT32_MIN || s[4] > INT32_MAX))
        throw std::runtime_error("a stop's blend is a whole number: 0 hold, 1 linear, 2 cosine");
      putI32(b, at + 16, s.size() > 4 ? int32_t(s[4]) : 1);  // a stop without a blend is linear
    }
    putI32(b, 644, -1);
    putI32(b, 648, -1);
  } else if (kind == &kKelvin) {
    const std::vector<double> k = numbersOf(items, 2, 2, "the range");
    putF32(b, 0, k[0]);
    putF32(b, 4, k[1]);
    putI32(b, 8, -1);
    putI32(b, 12, -1);
  } else {
    putI32(b, 0, 1);
    putI32(b, 4, int32_t(items.size()));
    for (size_t i = 0; i < items.size(); ++i) {
      const std::vector<double> p = numbersOf(items[i], 2, 2, "the point");
      putF32(b, 8 + 4 * i, p[0]);
      putF32(b, 40 + 4 * i, p[1]);
    }
  }
  return b;
}

// A float as the shortest decimal that reads back as the same float.
json floatNumber(float f) {
  if (!std::isfinite(f)) return nullptr;  // no number of a readable form
  char text[32] = "0";
  for (int digits = 1; digits <= 9; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, double(f));
    if (std::strtof(text, nullptr) == f) break;
  }
  const double v = std::strtod(text, nullptr);
  if (v == std::floor(v) && std::fabs(v) < 1e9) return int64_t(v);  // 1000, not 1000.0
  return v;
}

std::string hexText(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out = "hex:";
  for (uint8_t v : bytes) {
    out += digits[v >> 4];
    out += digits[v & 15];
  }
  return out;
}

}  // namespace

std::vector<uint8_t> arbitraryBytes(const json& value, const std::string& what) {
  try {
    return storedBytes(value);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(what + ": " + e.what());
  }
}

std::string arbitraryForm(size_t storedSize) {
  if (storedSize == 0)
    return "\"hex:...\" stored bytes, a ramp " + std::string(kRamp.shape) + ", a Kelvin range " + kKelvin.shape +
           " or a curve " + kCurve.shape;
  const std::string stored = "its " + std::to_string(storedSize) + " stored bytes as \"hex:...\"";
  const ReadableKind* kind = kindOfSize(storedSize);
  if (!kind) return stored;
  std::string form = std::string(kind->name) + " " + kind->shape;
  if (kind->minItems != kind->maxItems)
    form += " of " + std::to_string(kind->minItems) + " to " + std::to_string(kind->maxItems) + " " + kind->items;
  return form + " or " + stored;
}

std::vector<uint8_t> arbitraryControlBytes(const json& value, const std::string& control, size_t storedSize,
                                           const std::string& path) {
  const std::string refused = path + ": " + control + " takes " + arbitraryForm(storedSize) + ", not " + shown(value);
  const ReadableKind* given = kindOfValue(value);
  const ReadableKind* taken = kindOfSize(storedSize);
  if (given && storedSize && given != taken) throw std::runtime_error(refused + " (" + given->name + ")");
  std::vector<uint8_t> bytes;
  try {
    bytes = storedBytes(value);
  } catch (const std::runtime_error& e) {
    // Of a text or a readable form, what is wrong with it; of an object, why
    // it is no form; anything else is no form at all.
    const std::string why = value.is_string() || given ? e.what() : objectFormProblem(value);
    throw std::runtime_error(why.empty() ? refused : refused + ": " + why);
  }
  if (storedSize && bytes.size() != storedSize)
    throw std::runtime_error(refused + ": " + std::to_string(bytes.size()) + " stored bytes");
  if (given && !given->mended) {
    const std::string problem = given->problem(bytes);
    if (!problem.empty()) throw std::runtime_error(refused + ": " + problem);
  }
  return bytes;
}

json arbitraryValueText(const std::string& text, const std::string& control, size_t storedSize,
                        const std::string& path) {
  if (text.rfind("hex:", 0) == 0) return text;
  try {
    return parseBoundedJson(text);
  } catch (const JsonTooDeep& e) {
    throw std::runtime_error(valueTooDeep(path, e));
  } catch (const json::exception& e) {
    const auto* syntax = dynamic_cast<const json::parse_error*>(&e);
    const auto* overflow = dynamic_cast<const json::out_of_range*>(&e);
    throw std::runtime_error(path + ": " + control + " takes " + arbitraryForm(storedSize) + ", not " +
                             shown(json(text)) + ": the value is not JSON: " +
                             (syntax     ? jsonSyntaxProblem(text, *syntax, "the value")
                              : overflow ? numberOverflowProblem(text, *overflow)
                                         : std::string(e.what())));
  }
}

std::string arbitraryValueProblem(const std::vector<uint8_t>& bytes) {
  const ReadableKind* kind = kindOfSize(bytes.size());
  return kind ? kind->problem(bytes) : "";
}

json readableArbitrary(const std::vector<uint8_t>& bytes) {
  json value;
  if (const ReadableKind* kind = kindOfSize(bytes.size())) {
    json items = json::array();
    if (kind == &kRamp) {
      const int32_t count = getI32(bytes, 0);
      for (int32_t i = 0; count >= 2 && count <= 32 && i < count; ++i) {
        const size_t at = 4 + 20 * size_t(i);
        items.push_back({floatNumber(getF32(bytes, at)), floatNumber(getF32(bytes, at + 4)),
                         floatNumber(getF32(bytes, at + 8)), floatNumber(getF32(bytes, at + 12)),
                         getI32(bytes, at + 16)});
      }
    } else if (kind == &kKelvin) {
      items = {floatNumber(getF32(bytes, 0)), floatNumber(getF32(bytes, 4))};
    } else {
      const int32_t count = getI32(bytes, 4);
      for (int32_t i = 0; count >= 2 && count <= 8 && i < count; ++i)
        items.push_back({floatNumber(getF32(bytes, 8 + 4 * size_t(i))), floatNumber(getF32(bytes, 40 + 4 * size_t(i)))});
    }
    value = {{kind->key, items}};
  }
  // Readable only when the readable form gives exactly these bytes back and
  // is taken back in that form.
  try {
    const ReadableKind* kind = kindOfSize(bytes.size());
    if (!value.is_null() && storedBytes(value) == bytes && (kind->mended || kind->problem(bytes).empty())) return value;
  } catch (const std::runtime_error&) {
  }
  return hexText(bytes);
}

std::string describeRange(const PF_ParamDef& def) {
  if (def.param_type != PF_Param_FLOAT_SLIDER) return "";
  const auto& f = def.u.fs_d;
  std::string text = numberText(f.valid_min) + " to " + numberText(f.valid_max);
  if (f.slider_min != f.valid_min || f.slider_max != f.valid_max)
    text += " (slider " + numberText(f.slider_min) + " to " + numberText(f.slider_max) + ")";
  return text;
}

Animated checkControlValue(HostSession& session, const EffectInstance::Slot& slot, int index, const Animated& value,
                           const std::string& path) {
  const PF_ParamDef& def = slot.def;
  const std::string name = controlName(slot, index);
  auto checkOne = [&](const json& v, const std::string& where) -> json {
    switch (def.param_type) {
      case PF_Param_FLOAT_SLIDER:
      case PF_Param_ANGLE: {
        if (!v.is_number()) refuse(where, name + " takes a number, not " + shown(v));
        const double x = v.get<double>();
        if (!std::isfinite(x)) refuse(where, name + " takes a finite number");
        if (def.param_type == PF_Param_ANGLE) return v;
        const double lo = def.u.fs_d.valid_min, hi = def.u.fs_d.valid_max;
        if (lo < hi && (x < lo || x > hi)) {
          const double c = std::clamp(x, lo, hi);
          session.warn("warning: " + where + ": " + numberText(x) + " lies outside the valid range of " + name + " (" +
                       numberText(lo) + " to " + numberText(hi) + "): clamped to " + numberText(c) +
                       ", as the host's slider does");
          return c;
        }
        return v;
      }
      case PF_Param_CHECKBOX:
        if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
        if (v.is_number() && (v.get<double>() == 0 || v.get<double>() == 1)) return v;
        refuse(where, name + " is a checkbox: true, false, 1 or 0, not " + shown(v));
      case PF_Param_POPUP: {
        const std::vector<std::string> choices = choicesOf(slot);
        std::string list;
        for (size_t i = 0; i < choices.size(); ++i)
          list += (i ? ", " : "") + std::to_string(i + 1) + " \"" + choices[i] + "\"";
        if (v.is_string()) {
          for (size_t i = 0; i < choices.size(); ++i)
            if (choices[i] == v.get<std::string>()) return int(i + 1);
          refuse(where, shown(v) + " is not a choice of " + name + " (" + list + ")");
        }
        if (v.is_number()) {
          const double x = v.get<double>();
          if (x == std::floor(x) && x >= 1 && x <= def.u.pd.num_choices) return v;
        }
        refuse(where, name + " takes one of its choices by name or number 1 to " +
                          std::to_string(def.u.pd.num_choices) + ", not " + shown(v) + " (" + list + ")");
      }
      case PF_Param_COLOR: {
        if (!v.is_array() || v.size() < 3 || v.size() > 4 ||
            !std::all_of(v.begin(), v.end(), [](const json& c) { return c.is_number(); }))
          refuse(where, name + " is a colour: [r, g, b] from 0 to 1, not " + shown(v));
        json out = json::array();
        for (const json& c : v) {
          const double x = c.get<double>(), k = std::clamp(x, 0.0, 1.0);
          if (k != x)
            session.warn("warning: " + where + ": the colour component " + numberText(x) + " of " + name +
                         " lies outside 0 to 1: clamped to " + numberText(k));
          out.push_back(k);
        }
        return out;
      }
      case PF_Param_LAYER: {
        if (v.is_null()) return 0;
        if (v.is_number()) {
          const double x = v.get<double>();
          if (x == 0) return 0;  // none
          if (x == std::floor(x) && x > 0 && session.scene().layerById(unsigned(x))) return v;
          refuse(where, name + " names the layer id " + shown(v) + ", and the comp has no such layer");
        }
        if (v.is_string()) {
          for (const auto& l : session.scene().layers)
            if (l->name == v.get<std::string>()) return v;
          refuse(where, name + " names the layer " + shown(v) + ", and the comp has no layer of that name");
        }
        refuse(where, name + " takes a layer id or name, not " + shown(v));
      }
      case PF_Param_BUTTON:
        refuse(where, name + " is a button: it has no value (press it with --press)");
      case PF_Param_GROUP_START:
      case PF_Param_GROUP_END:
        refuse(where, name + " is a group of controls: it has no value");
      default:
        return v;
    }
  };
  Animated out = value;
  if (!out.constant.is_null()) out.constant = checkOne(out.constant, path);
  for (size_t i = 0; i < out.keys.size(); ++i)
    out.keys[i].value = checkOne(out.keys[i].value, path + ".keys[" + std::to_string(i) + "]");
  return out;
}

}  // namespace vhost::detail
