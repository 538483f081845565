// The render settings of the simulation effect (its look) as they travel to
// and from render presets: each dotted key tied to one control and to the
// kind of value stored under it. Handed with its length to the render-preset
// operations (save and load of presets) and to the export hand-off, which
// writes a render preset next to an exported sequence.
#pragma once

#include <cstdint>
#include <span>

#include "effect_kit/controls/render_preset_key.h"

// The 90 entries in their stored order.
std::span<const RenderPresetKey> renderSettingsTable();
