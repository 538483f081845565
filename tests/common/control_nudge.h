// Moves one control of an effect instance in the headless host to another
// valid value and back, whatever its kind: the table-driven tests that walk
// every control of an effect (what a change reaches, what it must move) use
// it. A float moves a third of the way towards the far end of its slider,
// an angle turns, a popup takes another choice, a checkbox flips, a colour
// takes three different components, a layer control names a given layer, a
// ramp recolours its first stop, a kelvin range moves its minimum and a
// curve bends. Header-only; read by the tests alone.
#pragma once

#include <host.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "effect_kit/controls/curve.h"
#include "effect_kit/controls/kelvin_range.h"
#include "effect_kit/controls/ramp.h"

namespace control_nudge {

// What nudge() changed, for restore().
struct Saved {
  int32_t index = -1;
  vhost::Animated value;
  std::vector<uint8_t> arbBytes;
};

// The slot's value as a number: the scene's constant, else the definition's.
inline double currentNumber(const vhost::EffectInstance::Slot& slot) {
  const PF_ParamDef& d = slot.def;
  if (slot.value.constant.is_number()) return slot.value.constant.get<double>();
  switch (d.param_type) {
    case PF_Param_FLOAT_SLIDER: return d.u.fs_d.value;
    case PF_Param_ANGLE: return PF_FixedToDouble(d.u.ad.value);
    case PF_Param_CHECKBOX: return d.u.bd.value;
    case PF_Param_POPUP: return d.u.pd.value;
    default: return 0.0;
  }
}

// A float a third of the way from its value towards the far end of its slider.
inline double movedFloat(const PF_ParamDef& d, double now) {
  const double lo = d.u.fs_d.slider_min, hi = d.u.fs_d.slider_max;
  return hi - now > 1e-3 ? now + (hi - now) / 3.0 : now - (now - lo) / 3.0;
}

// Arbitrary data of a known size changed in place; false for an unknown size.
inline bool movedArbitrary(std::vector<uint8_t>& bytes) {
  if (bytes.size() == sizeof(Ramp)) {
    Ramp r;
    std::memcpy(&r, bytes.data(), sizeof r);
    r.stops[0].red = r.stops[0].red > 0.5f ? 0.15f : 0.85f;
    r.stops[0].green = 0.35f;
    std::memcpy(bytes.data(), &r, sizeof r);
    return true;
  }
  if (bytes.size() == sizeof(KelvinRange)) {
    KelvinRange k;
    std::memcpy(&k, bytes.data(), sizeof k);
    k.minKelvin = k.minKelvin + 100.0f < k.maxKelvin ? k.minKelvin + 100.0f : k.minKelvin - 100.0f;
    std::memcpy(bytes.data(), &k, sizeof k);
    return true;
  }
  if (bytes.size() == sizeof(Curve)) {
    const Curve bent{1, 3, {0.0f, 0.4f, 1.0f}, {0.2f, 0.9f, 0.1f}};
    std::memcpy(bytes.data(), &bent, sizeof bent);
    return true;
  }
  return false;
}

// Gives control `index` another value; `layerId` is the layer a layer
// control then names. False (nothing changed) for a control without a value
// of its own (groups, buttons) or of a kind this does not move.
inline bool nudge(vhost::HostSession& host, vhost::EffectInstance& inst, int32_t index, unsigned layerId,
                  Saved& saved) {
  vhost::EffectInstance::Slot& slot = inst.params[size_t(index)];
  const PF_ParamDef& d = slot.def;
  saved = Saved{index, slot.value, {}};
  const double now = currentNumber(slot);
  switch (d.param_type) {
    case PF_Param_FLOAT_SLIDER: slot.value.constant = movedFloat(d, now); return true;
    case PF_Param_ANGLE: slot.value.constant = now + 37.0; return true;
    case PF_Param_CHECKBOX: slot.value.constant = now != 0.0 ? 0 : 1; return true;
    case PF_Param_POPUP:
      if (d.u.pd.num_choices < 2) return false;
      slot.value.constant = now == 1.0 ? 2 : 1;
      return true;
    case PF_Param_COLOR: slot.value.constant = nlohmann::json::array({0.91, 0.23, 0.57}); return true;
    case PF_Param_LAYER: slot.value.constant = layerId; return true;
    case PF_Param_ARBITRARY_DATA: {
      const vhost::HostHandle* h = vhost::hostHandleOf(slot.arbValue);
      if (!h) return false;
      const auto* p = static_cast<const uint8_t*>(h->ptr);
      saved.arbBytes.assign(p, p + h->size);
      std::vector<uint8_t> moved = saved.arbBytes;
      if (!movedArbitrary(moved)) return false;
      return host.loadArbitraryBytes("#" + std::to_string(index), moved).err == PF_Err_NONE;
    }
    default: return false;
  }
}

// Puts back what nudge() changed.
inline void restore(vhost::HostSession& host, vhost::EffectInstance& inst, const Saved& saved) {
  if (saved.index < 0) return;
  inst.params[size_t(saved.index)].value = saved.value;
  if (!saved.arbBytes.empty()) host.loadArbitraryBytes("#" + std::to_string(saved.index), saved.arbBytes);
}

}  // namespace control_nudge
