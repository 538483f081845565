// The render effect's table of render-preset keys: the 90 dotted keys of the
// render preset files, each with its value type and the control of this
// effect it names. Presets save and load through it; controls no key names
// are neither saved nor loaded.
#pragma once

#include <cstdint>
#include <span>

#include "effect_kit/controls/render_preset_key.h"

// The rows in file order.
std::span<const RenderPresetKey> renderPresetKeys();
