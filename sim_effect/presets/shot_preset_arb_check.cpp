/*
 * Picks the stored kind from the control id and runs the bytes through that kind's unflatten
 * function, then replaces them with the result, so callers write the reader's version of the value
 * and not the preset's.
 */
#include "sim_effect/presets/shot_preset_arb_check.h"

#include <cstring>

#include "effect_kit/controls/curve.h"
#include "effect_kit/controls/kelvin_range.h"
#include "effect_kit/controls/ramp.h"

namespace {

// The size test comes first, so the copy back fits exactly.
template <typename Value, bool (*Unflatten)(const void*, size_t, int32_t, Value&)>
bool checkAs(int32_t arbId, std::vector<uint8_t>& bytes) {
  if (bytes.size() != sizeof(Value)) return false;
  Value v{};
  if (!Unflatten(bytes.data(), bytes.size(), arbId, v)) return false;
  std::memcpy(bytes.data(), &v, sizeof v);
  return true;
}

}  // namespace

bool isStorableArbValue(int32_t arbId, std::vector<uint8_t>& bytes) {
  if (isRampArbId(arbId)) return checkAs<Ramp, unflattenRamp>(arbId, bytes);
  if (isKelvinArbId(arbId)) return checkAs<KelvinRange, unflattenKelvinRange>(arbId, bytes);
  if (isCurveArbId(arbId)) return checkAs<Curve, unflattenCurve>(arbId, bytes);
  return false;
}
