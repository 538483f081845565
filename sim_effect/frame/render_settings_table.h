// The render settings of the simulation effect (its look) as they travel to
// and from render presets: each dotted key tied to one control and to the
// kind of value stored under it. Handed with its length to the render-preset
// operations (save and load of presets) and to the export hand-off, which
// writes a render preset next to an exported sequence.
#pragma once

#include <cstdint>
#include <span>

// The kind of value stored under a key (stored as int32).
enum class RenderValueType : int32_t {
  Float = 0,
  Int = 1,
  Bool = 2,
  Angle = 3,
  Colour = 4,
  Ramp = 5,
  Kelvin = 6,
};

struct RenderSettingEntry {
  const char* key;        // dotted key, e.g. "scatter.backScatter"
  int32_t controlIndex;   // the simulation effect's control
  RenderValueType type;
};

inline constexpr int32_t kRenderSettingCount = 90;

// The 90 entries in their stored order.
std::span<const RenderSettingEntry> renderSettingsTable();
