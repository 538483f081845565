// The render effect's table of render-preset keys: the 90 dotted keys of the
// render preset files, each with its value type and the control of this
// effect it names. Presets save and load through it; controls no key names
// are neither saved nor loaded.
#pragma once

#include <cstdint>
#include <span>

// How a preset value is written and which kind of control takes it.
enum class PresetValueType : uint8_t {
  Float = 0,   // "float": float slider
  Int = 1,     // "int": popup or whole-number slider
  Bool = 2,    // "bool": checkbox
  Angle = 3,   // "angle": angle control
  Colour = 4,  // "color": colour control
  Ramp = 5,    // "ramp": ramp control
  Kelvin = 6,  // "kelvin": kelvin-range control
};

struct RenderPresetKey {
  const char* key;
  PresetValueType type;
  int16_t controlIndex;
};

inline constexpr int32_t kRenderPresetKeyCount = 90;

// The rows in file order.
std::span<const RenderPresetKey> renderPresetKeys();
