// Who the simulation effect is to the host: its names, category, entry
// point, API and effect versions, out flags and the texts of its About box
// and effects panel. The match name is also how the effect finds its other
// instances on a layer and how its preset scripts find it: one definition.
#pragma once

#include <nmb_host/effect_api.h>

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
