/*
 * Gives each value type its word in a preset file; writer and reader share these words, so
 * changing one makes saved entries unrecognisable.
 */
#include "effect_kit/controls/render_preset_key.h"

const char* renderPresetTypeName(RenderPresetValueType type) {
  switch (type) {
    case RenderPresetValueType::Int: return "int";
    case RenderPresetValueType::Bool: return "bool";
    case RenderPresetValueType::Angle: return "angle";
    case RenderPresetValueType::Colour: return "color";
    case RenderPresetValueType::Ramp: return "ramp";
    case RenderPresetValueType::Kelvin: return "kelvin";
    default: return "float";
  }
}
