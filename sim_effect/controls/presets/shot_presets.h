// Shot presets (".vshot" files): every control of a simulation instance with
// its keys, expressions and linked Null layers, saved and applied through the
// host's scripting. The skip list names controls a shot preset never touches
// (buttons, the preset popups themselves, the reset nonce).
#pragma once

#include <nmb_host/effect_api.h>

#include <atomic>
#include <string>

// Set while the host runs a shot preset's script: control changes it causes
// are not acted on.
extern std::atomic<bool> g_shotPresetApplying;

// A summary left by a preset that made or moved Null layers, shown once on the
// next layer-control change; empty when none is pending (guarded by
// g_effectMutex).
extern std::string g_pendingShotPresetMessage;

// Asks for a ".vshot" file and writes every control outside the skip list; a
// non-empty message afterwards reports a failure or a result.
void saveShotPreset(PF_InData* in, PF_ParamDef* params[], int32_t paramCount, int32_t aegpId, const int32_t* skip,
                    int32_t skipCount, int32_t nonceIndex, std::string& message);

// Asks for a ".vshot" file and reads it whole into text, with its display
// name: false when cancelled or unreadable (a non-empty message says why).
bool loadShotPresetFile(std::string& text, std::string& name, std::string& message);

// The text of a built-in shot for a Shot Preset popup value (2 Smoke Plume,
// 3 Candle, 4 Log Fire, 5 Incense, 6 Explosion), or null.
const char* builtInShotPresetText(int32_t value);

// Counts the controls outside the skip list that have keyframes and those that
// have expressions.
void countAnimatedControls(PF_InData* in, PF_ParamDef* params[], int32_t paramCount, int32_t aegpId,
                           const int32_t* skip, int32_t skipCount, int32_t& keyframed, int32_t& expressions);

// Applies a shot preset text (controls, keys, expressions, ramps and graphs,
// linked Null layers), replacing everything or the settings only: false when
// the text is not a shot preset or the script fails (message says why). When
// Null layers are made or moved, the summary goes to g_pendingShotPresetMessage
// instead of message.
bool applyShotPreset(PF_InData* in, PF_ParamDef* params[], int32_t paramCount, int32_t aegpId, const int32_t* skip,
                     int32_t skipCount, int32_t nonceIndex, const std::string& text, bool settingsOnly,
                     std::string& message);
