// The simulation effect's entry point behind the exported EffectMain: the
// registration data, the dispatch of every host command to its handler, the
// small handlers (About, global setup and setdown, sequence setup, flattened
// sequence data) and the event and arbitrary-data chains.
//
// Every command runs inside one catch-all: an integer thrown anywhere in a
// handler (a missing suite throws 516) is the command's result; any other
// exception returns 512.
#pragma once

#include <nmb_host/effect_api.h>

#include "core/sim_solver.h"
#include "sim_effect/record/effect_identity.h"

// A custom-UI event handler (ramps, curves, kelvin ranges, the comp overlay).
using EffectEventHandler = PF_Err (*)(PF_InData*, PF_OutData*, PF_ParamDef*[], PF_LayerDef*, PF_EventExtra*);

// The handlers the dispatch calls that live with their own subsystems. A
// null entry is a command the effect does not answer yet (0, nothing done).
struct EffectHandlers {
  PF_Err (*userChangedParam)(PF_InData*, PF_OutData*, PF_ParamDef*[], PF_UserChangedParamExtra*) = nullptr;
  PF_Err (*updateParamsUi)(PF_InData*, PF_OutData*, PF_ParamDef*[]) = nullptr;
  PF_Err (*smartPreRender)(PF_InData*, PF_OutData*, PF_PreRenderExtra*) = nullptr;
  PF_Err (*smartRender)(PF_InData*, PF_OutData*, PF_SmartRenderExtra*) = nullptr;
  EffectEventHandler rampUiEvent = nullptr;
  EffectEventHandler curveUiEvent = nullptr;
  EffectEventHandler kelvinUiEvent = nullptr;
  EffectEventHandler compOverlayEvent = nullptr;
  // Restarts the simulation after an edit of a simulation ramp or curve.
  PF_Err (*resetSimOnArbParamChange)(PF_InData*, PF_OutData*, PF_ParamDef*[]) = nullptr;
  // Global setup: the VDB library and the simulation core's low-memory hook.
  void (*initVdbLibrary)() = nullptr;
  SimLowVramCallback releaseIdleSimsForVram = nullptr;
};
// The table the dispatch uses (tests may swap entries).
EffectHandlers& effectHandlers();

PF_Err effectMain(PF_Cmd cmd, PF_InData* in, PF_OutData* out, PF_ParamDef* params[], PF_LayerDef* output,
                  void* extra);

// Registration through the host's plug-in data callbacks.
A_Err registerEffect(void* inPtr, PF_PluginDataCB cb);
A_Err registerEffect3(void* inPtr, PF_PluginDataCB2 cb);

// The About text, lines separated by single carriage returns.
void formatAboutText(char* buffer, size_t size);
