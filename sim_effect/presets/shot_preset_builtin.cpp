// The five built-in shots of the Shot Preset popup. Their control values,
// keys and Null layers are constant preset text; their A lines are the
// controls' own default ramps, kelvin ranges and curves, encoded once.
#include <array>
#include <string>

#include "effect_kit/controls/curve.h"
#include "effect_kit/controls/kelvin_range.h"
#include "sim_effect/presets/script_bridge.h"
#include "sim_effect/presets/shot_presets.h"
#include "effect_kit/controls/ramp.h"

namespace {

struct BuiltInArbControl {
  const char* matchName;
  int32_t arbId;
};

#include "sim_effect/presets/shot_preset_builtin_texts.inc"

constexpr size_t kShotCount = sizeof kBuiltInShotTexts / sizeof kBuiltInShotTexts[0];
static_assert(kShotCount == 5);

// The A line of a control's default value.
std::string defaultArbLine(const BuiltInArbControl& c) {
  std::string hex;
  size_t size = 0;
  if (isRampArbId(c.arbId)) {
    Ramp r{};
    newDefaultRamp(r, c.arbId);
    hex = hexEncode(&r, size = sizeof r);
  } else if (isKelvinArbId(c.arbId)) {
    KelvinRange k{};
    newDefaultKelvinRange(k, c.arbId);
    hex = hexEncode(&k, size = sizeof k);
  } else {
    Curve cv{};
    fillCurveDefaultForId(cv, c.arbId);
    hex = hexEncode(&cv, size = sizeof cv);
  }
  return std::string("A|") + c.matchName + "|" + std::to_string(size) + "|" + hex + "\n";
}

}  // namespace

const char* builtInShotPresetText(int32_t value) {
  static const std::array<std::string, kShotCount> texts = [] {
    std::string arbLines;
    for (const BuiltInArbControl& c : kBuiltInShotArbControls) arbLines += defaultArbLine(c);
    std::array<std::string, kShotCount> t;
    for (size_t i = 0; i < kShotCount; ++i) t[i] = std::string(kBuiltInShotTexts[i]) + arbLines;
    return t;
  }();
  if (value < 2 || value > int32_t(kShotCount) + 1) return nullptr;
  return texts[size_t(value - 2)].c_str();
}
