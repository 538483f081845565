// Values given for controls (in the scene, by --set or --change), checked
// against the plug-in's definitions as the host's own controls take them:
// a value of the wrong kind, an unknown popup choice or a missing layer is
// refused with the value's path; a number beyond a slider's valid range is
// clamped to it, as the slider does, with a warning.
#include "host_internal.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

namespace vhost::detail {

using nlohmann::json;

namespace {

[[noreturn]] void refuse(const std::string& path, const std::string& what) {
  throw std::runtime_error(path + ": " + what);
}

std::string shown(const json& v) { return v.dump(); }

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

}  // namespace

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
