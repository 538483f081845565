// One row of an effect's render-preset key table: a dotted key of the render
// preset files, the kind of value stored under it and the control of that
// effect it names. Both effects have the same 90 rows in the same order; only
// the control indices differ. Render presets save and load through these
// tables, and a row with a negative index is skipped.
#pragma once

#include <cstdint>

// The kind of value stored under a key (a signed 32-bit word).
enum class RenderPresetValueType : int32_t {
  Float = 0,   // "float": float slider
  Int = 1,     // "int": popup or whole-number slider
  Bool = 2,    // "bool": checkbox
  Angle = 3,   // "angle": angle control
  Colour = 4,  // "color": colour control
  Ramp = 5,    // "ramp": ramp control
  Kelvin = 6,  // "kelvin": kelvin-range control
};

struct RenderPresetKey {
  const char* key;      // dotted key, e.g. "scatter.backScatter"
  int32_t paramIndex;   // the effect's control; negative = skipped
  RenderPresetValueType type;
};

inline constexpr int32_t kRenderPresetKeyCount = 90;

// The word that stands for a value type in a preset file: "int", "bool",
// "angle", "color", "ramp" or "kelvin" for 1 to 6, "float" for every other
// value.
const char* renderPresetTypeName(RenderPresetValueType type);
