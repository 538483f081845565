// Render presets (".nbrp" files): the look of a volume saved from either
// effect and loaded into either effect. Each effect passes its own key table
// (the 90 dotted keys mapped to its controls) and its effect name, which titles
// the dialogs.
#pragma once

#include <nmb_host/effect_api.h>

#include <span>
#include <string>
#include <vector>

#include "effect_kit/presets/render_preset_entry.h"
#include "effect_kit/controls/render_preset_key.h"

// Asks for a file in a save dialog titled with the effect name and writes the
// current look controls into it through the table; reports its own failures
// in a message window.
void saveRenderPresetDialog(PF_InData* in, PF_ParamDef* params[], std::span<const RenderPresetKey> table,
                            const char* effectName);

// Asks for a render-preset file and applies it to the controls through the
// table: true when values were applied (the caller then makes the host render
// again); failures are reported in a message window, and what the file held
// that could not be kept as written in a warning window (one line per value,
// naming the file and the line). A file the plug-in wrote loads without one.
bool loadRenderPresetDialog(PF_InData* in, PF_ParamDef* params[], std::span<const RenderPresetKey> table,
                            const char* effectName);

// Writes the current look controls into a render-preset file at path: false
// with a one-line reason in error when it cannot.
bool writeRenderPresetFromParams(PF_InData* in, PF_ParamDef* params[], std::span<const RenderPresetKey> table,
                                 const std::string& path, std::string& error);

// Reads the preset file at path and applies its entries to the controls the
// table names: the number of controls changed (each flagged changed), or -1
// with the reader's reason in error. A row is skipped when its index is
// negative or past the list, its control is missing or hidden, the file lacks
// its key, its control is not of the row's kind, or a value is not finite.
// Values are converted by the row's type (not the file's word) after being
// held to the control's valid range: popups and sliders take value + 0.5
// truncated, angles 16.16 degrees, colours 0..1 scaled to 0..255 with alpha
// 255, kelvin ranges both ends in 300..10000 stored in order, ramps through
// applyPresetRamp. With notes, what was taken otherwise than written goes
// into it as lines (presetNoteLines): what the reader said, a key no control
// takes or given twice, a value of another type word than its row's, and a
// value clamped, rounded, mended or skipped. Hidden controls and keys the
// file lacks are left without a word.
int32_t applyRenderPresetFile(PF_InData* in, PF_ParamDef* params[], std::span<const RenderPresetKey> table,
                              const std::string& path, std::string& error, std::vector<std::string>* notes = nullptr);

// Writes a ramp entry into a ramp control's value: false (value unchanged)
// without a lockable value, with fewer than two stops, or with a position or
// colour that is not finite. Takes at most 32 stops and holds them to what the
// ramp control makes (mendRampStops: positions and colours in 0..1, known
// blends, sorted); stops past the count keep their contents.
bool applyPresetRamp(PF_InData* in, PF_ParamDef* param, const RenderPresetEntry& entry);
