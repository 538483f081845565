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

// Asks for a ".vshot" file and writes every control outside the skip list
// (values, keys, expressions through a script, linked Null layers, and the
// ramps, kelvin ranges and curves from params); the file is written only
// after the script answered. message reports the result or the failure;
// empty when the user cancelled. True when a file was written.
bool saveShotPreset(PF_InData* in, PF_ParamDef* params[], int32_t paramCount, int32_t aegpId, const int32_t* skip,
                    int32_t skipCount, int32_t nonceIndex, std::string& message);

// Asks for a ".vshot" file and reads it whole into text, with its display
// name: false when cancelled or unreadable, not a regular file (a pipe is
// never waited on) or over 4 MiB (a non-empty message says why).
bool loadShotPresetFile(std::string& text, std::string& name, std::string& message);

// The text of a built-in shot for a Shot Preset popup value (2 Smoke Plume,
// 3 Candle, 4 Log Fire, 5 Incense, 6 Explosion), or null.
const char* builtInShotPresetText(int32_t value);

// Counts the value controls outside the skip list (not arbitrary data) that
// have keyframes and those that have an enabled expression; false when the
// control list or the effect reference cannot be had.
bool countAnimatedControls(PF_InData* in, PF_ParamDef* params[], int32_t paramCount, int32_t aegpId,
                           const int32_t* skip, int32_t skipCount, int32_t& keyframed, int32_t& expressions);

// Applies a shot preset text (controls, keys, expressions, ramps and graphs,
// linked Null layers), replacing everything or the settings only. Every field
// is checked by its grammar and only checked values reach the scripts; a
// preset of which nothing names a control here runs no script. False when
// the text is not a shot preset, nothing matches, or the script fails
// (message says why); true when anything was applied. When Null layers are
// made or moved, the summary goes to g_pendingShotPresetMessage; otherwise a
// script leaves it for the host to show and message is emptied, or message
// holds it when that script could not run.
bool applyShotPreset(PF_InData* in, PF_ParamDef* params[], int32_t paramCount, int32_t aegpId, const int32_t* skip,
                     int32_t skipCount, int32_t nonceIndex, const std::string& text, bool settingsOnly,
                     std::string& message);
