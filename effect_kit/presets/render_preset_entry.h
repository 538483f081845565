// RenderPresetEntry: one value of a render preset as it is read from or
// written to a ".nbrp" file: the dotted key, the type word's value and the
// numbers (up to four scalars, or a whole ramp in the renderer's column
// layout).
#pragma once

#include <cstddef>
#include <cstdint>

#include "renderer/ramp_gpu.h"
#include "effect_kit/controls/render_preset_key.h"

inline constexpr int32_t kRenderPresetNameChars = 48;   // 47 significant + terminator
inline constexpr int32_t kRenderPresetMaxEntries = 256;  // entries one file may fill
inline constexpr size_t kRenderPresetLineChars = 4096;  // longest line, terminator included

struct RenderPresetEntry {
  char name[kRenderPresetNameChars];  // dotted key, zero-terminated
  int32_t type;  // RenderPresetValueType
  // float, int, bool, angle (degrees): v[0]; color: v[0..2] red, green, blue
  // in 0..1; kelvin: v[0], v[1] the two ends of the range.
  float v[4];
  NMB_RampGpu ramp;  // ramp entries only; count = complete stops read
};
static_assert(sizeof(RenderPresetEntry) == 712);
static_assert(offsetof(RenderPresetEntry, ramp) == 68);
