// Render presets (".nbrp" files): the look of a volume saved from either
// effect and loaded into either effect. Each effect passes its own key table
// (the 90 dotted keys mapped to its controls) and its effect name, which titles
// the dialogs.
#pragma once

#include <nmb_host/effect_api.h>

#include <span>
#include <string>

#include "sim_effect/controls/render_preset_key.h"

// Asks for a file in a save dialog titled with the effect name and writes the
// current look controls into it through the table; reports its own failures
// in a message window.
void saveRenderPresetDialog(PF_InData* in, PF_ParamDef* params[], std::span<const RenderPresetKey> table,
                            const char* effectName);

// Asks for a render-preset file and applies it to the controls through the
// table: true when values were applied (the caller then makes the host render
// again); failures are reported in a message window.
bool loadRenderPresetDialog(PF_InData* in, PF_ParamDef* params[], std::span<const RenderPresetKey> table,
                            const char* effectName);

// Writes the current look controls into a render-preset file at path: false
// with a one-line reason in error when it cannot.
bool writeRenderPresetFromParams(PF_InData* in, PF_ParamDef* params[], std::span<const RenderPresetKey> table,
                                 const std::string& path, std::string& error);
