// The export's hand-off to the render effect: after a sequence export, writes
// the instance's look as a render preset next to the sequence, leaves the
// sequence and preset paths with a fresh token in VORTAN_EXPORT_HANDOFF and
// schedules a host script that adds VortanRender to the layer after the
// simulation effect, copies a few controls across, switches the simulation
// effect off and sets the render effect's hidden "Export Handoff" control to
// the token. The render effect takes the variable when the token matches.
#pragma once

#include <nmb_host/effect_api.h>

#include "effect_kit/state/render_effect_link.h"

#include <cstdint>
#include <span>
#include <string>

struct SimEntry;

// Tokens run from 1 to this, written in decimal.
inline constexpr uint32_t kHandOffTokenRange = 16000000;

// One control copied from the simulation effect into the render effect, by
// disk id (both controls carry the same name).
struct HandOffCopyPair {
  int32_t simDiskId;
  int32_t renderDiskId;
};
static_assert(sizeof(HandOffCopyPair) == 8);

// "Output Pass", "Depth Near", "Depth Far" and the four occlusion layers.
std::span<const HandOffCopyPair> handOffCopyPairs();

// The text that the export shows when scripting is off or the plug-in has no
// AEGP id (also the start of the other "cannot hand on" messages).
extern const char* const kHandOffNoScriptingMessage;

// Called by the export on the UI thread with g_effectMutex released: true
// when the script was scheduled, the variable set and the instance's
// simulation reset (its GPU pages given back); otherwise false with the
// reason in message, the variable unset (or untouched when no script ran).
// Refuses, before writing anything, a path holding "|", an empty volume path,
// a path the render effect would not take or a variable longer than it reads.
// The variable names both files by their absolute paths.
// entry may be null (nothing to reset).
bool handOffExportToRenderEffect(PF_InData* in, PF_ParamDef* params[], SimEntry* entry,
                                 const std::string& volumePath, const std::string& presetPath, std::string& message);

// The hand-off script: the global function that does the work 100 ms later
// (found by comp item id, layer id or else the 1-based layer index), the copy
// calls in the order of pairs, and the scheduling of the function.
void buildHandOffScript(std::string& script, int32_t compId, int32_t layerId, int32_t layerIndex, int32_t token,
                        const HandOffCopyPair* pairs, int32_t pairCount);

// The next token: drawn from a random source, 1..kHandOffTokenRange, never
// the one drawn just before.
int32_t nextHandOffToken();
