// The scripts that apply a parsed shot preset: the main script (values, keys
// and expressions in one undo step) and the Null-layer function it schedules
// 100 ms later. Every literal in them comes from the literal encoder; only
// entries that name a control of this instance make a call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim_effect/presets/script_bridge.h"
#include "sim_effect/presets/shot_preset_format.h"

struct ShotApplyPlan {
  std::string mainScript;  // empty when the preset holds nothing this instance can use
  int32_t valueCalls = 0;  // V, K or S calls from the preset's own P lines
  int32_t nullCalls = 0;   // N calls (Replace Everything only)
  int32_t predated = 0;    // value controls the preset does not mention
  int32_t unmatched = 0;   // P and L entries naming no suitable control, and rejected lines
  bool hasNullLines = false;
};

// Builds the calls of both modes over this instance's controls. With no P, L
// or A entry that names a suitable control, the plan holds no script.
// usableArbValues counts the A entries that will be written.
ShotApplyPlan buildShotApplyPlan(const ShotPreset& preset, const std::vector<EffectControlInfo>& controls,
                                 const EffectLookupInfo& lookup, bool settingsOnly, int32_t usableArbValues);

// The small script that leaves the summary for the Null function to show.
std::string buildShotMessageScript(const std::string& summary);
