// The shot-preset controls of the simulation effect: "Shot Preset" (5), "Save
// Shot Preset..." (6) and "Load Shot Preset..." (7). They choose the preset,
// ask before animated controls are replaced and hand it to the shot-preset
// operations with the controls those never touch.
#pragma once

#include <nmb_host/effect_api.h>

#include <cstdint>
#include <span>

inline constexpr int32_t kShotPresetPopup = 5;
inline constexpr int32_t kSaveShotPresetButton = 6;
inline constexpr int32_t kLoadShotPresetButton = 7;

// The controls shot presets neither save nor set, in the order the shot
// operations get them.
std::span<const int32_t> shotPresetSkipList();

// Carries out a change of index 5, 6 or 7 (nothing for any other index).
// True when a preset was applied, so that the simulation restarts.
bool shotPresetAction(PF_InData* in, PF_OutData* out, PF_ParamDef* params[], int32_t index);

// Shows the summary a shot preset left for later once, when the change is
// one of a layer control; the summary is emptied.
void showPendingShotPresetMessage(PF_ParamDef* params[], int32_t index);
