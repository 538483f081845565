/*
 * Answers every built-in shot lookup with null, whatever the popup value.
 */
#include "sim_effect/controls/presets/shot_presets.h"

const char* builtInShotPresetText(int32_t) { return nullptr; }
