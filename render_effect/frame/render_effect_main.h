// The render effect's entry point behind the exported EffectMain: the
// registration data, the dispatch of every host command to its handler, and
// the handlers of the entry itself (About, global setup and setdown,
// sequence setup, resetup, setdown and flat copy, the answer to another
// instance's query).
//
// Every command runs inside one catch-all: an integer thrown anywhere in a
// handler (a missing suite throws 516) is the command's result; any other
// exception returns 512.
#pragma once

#include <nmb_host/effect_api.h>

#include "effect_kit/state/render_effect_link.h"  // kRenderEffectMatchName, shared with the simulation effect

inline constexpr const char* kRenderEffectName = "Vortan Render";
inline constexpr const char* kRenderEffectCategory = "Tessaline";
inline constexpr A_u_long kRenderEffectVersion = 0x00081601;  // 1.0.2, release, build 1
static_assert(PF_VERSION(1, 0, 2, PF_Stage_RELEASE, 1) == kRenderEffectVersion);
inline constexpr A_long kRenderEffectOutFlags = PF_OutFlag_SEQUENCE_DATA_NEEDS_FLATTENING | PF_OutFlag_PIX_INDEPENDENT |
                                                PF_OutFlag_CUSTOM_UI | PF_OutFlag_DEEP_COLOR_AWARE |
                                                PF_OutFlag_SEND_UPDATE_PARAMS_UI;
inline constexpr A_long kRenderEffectOutFlags2 =
    PF_OutFlag2_I_USE_3D_CAMERA | PF_OutFlag2_SUPPORTS_SMART_RENDER | PF_OutFlag2_FLOAT_COLOR_AWARE |
    PF_OutFlag2_I_MIX_GUID_DEPENDENCIES | PF_OutFlag2_SUPPORTS_GET_FLATTENED_SEQUENCE_DATA;
static_assert(kRenderEffectOutFlags == 0x06008410 && kRenderEffectOutFlags2 == 0x00A01402);
inline constexpr const char* kRenderEffectKeywords = "VDB, NanoVDB, volume, smoke, fire, playback, render, Vortan";
inline constexpr const char* kRenderEffectDescription =
    "Plays back VDB and NanoVDB volume sequences through the comp camera and lights.";

// A custom-UI event handler.
using RenderEventHandler = PF_Err (*)(PF_InData*, PF_OutData*, PF_ParamDef*[], PF_LayerDef*, PF_EventExtra*);

// Handlers the dispatch calls that live with their own parts of the effect.
// A null entry is a command the effect does not answer yet (0, nothing done).
struct RenderEffectHandlers {
  PF_Err (*userChangedParam)(PF_InData*, PF_OutData*, PF_ParamDef*[], PF_UserChangedParamExtra*) = nullptr;
  PF_Err (*smartPreRender)(PF_InData*, PF_OutData*, PF_PreRenderExtra*) = nullptr;
  PF_Err (*smartRender)(PF_InData*, PF_OutData*, PF_SmartRenderExtra*) = nullptr;
  RenderEventHandler rampUiEvent = nullptr;
  RenderEventHandler kelvinUiEvent = nullptr;
  RenderEventHandler customUiEvent = nullptr;
};
// The table the dispatch uses (tests may swap entries).
RenderEffectHandlers& renderEffectHandlers();

PF_Err renderEffectMain(PF_Cmd cmd, PF_InData* in, PF_OutData* out, PF_ParamDef* params[], PF_LayerDef* output,
                        void* extra);

A_Err registerRenderEffect(void* inPtr, PF_PluginDataCB cb);
A_Err registerRenderEffect3(void* inPtr, PF_PluginDataCB2 cb);

// The About text, lines separated by carriage returns.
void formatRenderAboutText(char* buffer, size_t size);

// The sequence commands and the query answer (dispatched by
// renderEffectMain; declared for the tests).
PF_Err renderEffectSequenceSetup(PF_InData* in, PF_OutData* out);
PF_Err renderEffectSequenceResetup(PF_InData* in, PF_OutData* out);
PF_Err renderEffectSequenceSetdown(PF_InData* in, PF_OutData* out);
PF_Err renderEffectGlobalSetdown();
PF_Err answerInstanceQuery(PF_InData* in, PF_OutData* out, void* extra);
