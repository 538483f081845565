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

inline constexpr const char* kEffectName = "Vortan";
inline constexpr const char* kEffectMatchName = "VTSM Vortan";
inline constexpr const char* kEffectCategory = "Tessaline";
inline constexpr const char* kEffectEntryPoint = "EffectMain";
inline constexpr A_long kEffectApiMajor = 13;
inline constexpr A_long kEffectApiMinor = 29;
inline constexpr A_long kEffectReservedInfo = 8;
inline constexpr A_u_long kEffectVersion = 0x00081601;  // 1.0.2, release, build 1
static_assert(PF_VERSION(1, 0, 2, PF_Stage_RELEASE, 1) == kEffectVersion);
inline constexpr A_long kEffectOutFlags = PF_OutFlag_NON_PARAM_VARY | PF_OutFlag_SEQUENCE_DATA_NEEDS_FLATTENING |
                                          PF_OutFlag_PIX_INDEPENDENT | PF_OutFlag_CUSTOM_UI |
                                          PF_OutFlag_DEEP_COLOR_AWARE | PF_OutFlag_SEND_UPDATE_PARAMS_UI;
inline constexpr A_long kEffectOutFlags2 = PF_OutFlag2_I_USE_3D_CAMERA | PF_OutFlag2_SUPPORTS_SMART_RENDER |
                                           PF_OutFlag2_FLOAT_COLOR_AWARE | PF_OutFlag2_I_MIX_GUID_DEPENDENCIES |
                                           PF_OutFlag2_SUPPORTS_GET_FLATTENED_SEQUENCE_DATA;
static_assert(kEffectOutFlags == 0x06008414 && kEffectOutFlags2 == 0x00a01402);
inline constexpr const char* kEffectSupportUrl = "https://tessaline.example/vortan/support";
inline constexpr const char* kEffectKeywords =
    "smoke, fire, flame, explosion, pyro, fluid, simulation, volumetric, volume, VDB, NanoVDB, particles, Vortan";
inline constexpr const char* kEffectDescription =
    "GPU smoke, fire and explosion simulation, rendered in After Effects through the comp camera and lights.";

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
