// The script bridge of the simulation effect: runs generated JavaScript in
// the host's scripting engine and reads back one text answer, lists this
// instance's controls with their match names, finds the comp, layer and
// instance a script must address, and writes the script prefix that finds
// them again. Runs on the host's UI thread inside a user-changed-param
// command only.
#pragma once

#include <nmb_host/effect_api.h>
#include <nmb_host/suites.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One control of this instance as the shot-preset routines see it.
struct EffectControlInfo {
  int32_t index = 0;
  int32_t paramType = -1;  // host parameter type; -1 without a definition
  bool isValue = false;    // saved and restored by a shot preset
  bool isArbitrary = false;  // ramp, kelvin range or curve (arbitrary data)
  bool isLayer = false;    // a visible layer control linked to a Null layer
  std::string matchName;   // "VTSM Vortan-%04d"; empty when not fetched
  std::string defaultText; // the default as script text; empty for types without one
};

// What a script needs to find this instance again.
struct EffectLookupInfo {
  int32_t compId = 0;
  int32_t layerIndex = 0;  // 1-based
  double markerValue = -1.0;  // value written into the marker control, -1 when none
  std::string markerMatchName;
};

// The answer of a script that failed starts with this.
inline constexpr const char* kScriptErrorPrefix = "ERR|";

// Text of a host memory handle (empty when null or the lock yields nothing);
// the handle is unlocked and freed either way.
std::string takeMemText(const AEGP_MemorySuite1* mem, AEGP_MemHandle h);

// Runs a UTF-8 script; result gets its answer, or "ERR|" and the reason when
// scripting is off, the host reports an error code or error text. True only
// on a clean run (an empty answer is a clean run).
bool runExtendScript(const PF_InData* in, int32_t pluginId, const std::string& script, std::string& result);

// One entry per index 1..paramCount-1 in index order. A missing definition or
// a no-value type (layer, no data, path, group start / end, button) carries no
// value; hidden (invisible UI flag) and excluded indices are neither value
// nor layer controls; a control whose match name cannot be read is no value
// control. False when the host gives no effect reference.
bool collectEffectControls(const PF_InData* in, PF_ParamDef* params[], int32_t paramCount, int32_t pluginId,
                           const int32_t* excluded, int32_t excludedCount, std::vector<EffectControlInfo>& controls);

// Fills info with the comp id and 1-based layer index of this instance. With
// more than one instance of the effect on the layer, or forceMarker, writes a
// fresh marker value into the marker control (and records it) so that a
// script can tell this instance from the others. True when comp and layer
// were found.
bool findEffectLayerAndComp(const PF_InData* in, int32_t pluginId, int32_t markerIndex,
                            const std::vector<EffectControlInfo>& controls, bool forceMarker, EffectLookupInfo& info);

// The script prefix that sets c (the comp), L (the layer), fx (this instance,
// by marker when one was written, else the first on the layer) and st (the
// layer's start time); throws "comp not found" / "Vortan not found on the
// layer". Every value in it is written by the literal encoder.
std::string formatEffectLookupScript(const EffectLookupInfo& info);

// Splits at every separator, keeping empty pieces (an empty text gives one).
std::vector<std::string> splitString(const std::string& text, char separator);

// A control value as a script literal: a number, or [a,b,...] for 2 to 4
// comma-joined numbers; an empty text gives 0. Empty result when the text is
// not such a value.
std::string jsValueLiteral(const std::string& text);

// Key eases "inSpeed:inInfluence:outSpeed:outInfluence;..." as [[a,b],...]
// pairs of the in side (fields 0, 1) or the out side (fields 2, 3). Items with
// fewer than four fields or a field that is not a finite decimal are left
// out; an empty list gives [].
std::string buildJsArrayLiteral(const std::string& list, bool outSide);

// Two lower-case hex digits per byte, high nibble first.
std::string hexEncode(const void* bytes, size_t count);
