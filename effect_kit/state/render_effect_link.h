// What the simulation effect knows of the render effect VortanRender, a
// separate plug-in the host may have loaded into the same process. Nothing of
// it is linked: its idle-memory export is looked up by module and export name
// at the time of each call, and the export hand-off reaches it through the
// host (a script that adds it to the layer and sets its hidden control).
#pragma once

#include <cstddef>
#include <cstdint>

// The render effect's module file name as the host loads it; the look-up
// only finds it when it is already loaded and never loads it.
inline constexpr const char* kRenderEffectModuleName = "VortanRender.aex";

// VortanRender_ReleaseIdleVram(bytesWanted, minimumIdleMilliseconds, cudaDevice)
// frees, longest idle first, the volumes of render layers not shown for at
// least minimumIdleMilliseconds until bytesWanted is reached (and its
// renderer when that is not enough and it has been idle as long). It answers
// 0 without waiting when its effect mutex is busy or it renders on another
// device. The result is the growth of the device's free memory.
inline constexpr const char* kRenderEffectReleaseExport = "VortanRender_ReleaseIdleVram";
extern "C" {
typedef uint64_t (*RenderEffectReleaseIdleVram)(uint64_t bytesWanted, uint64_t minimumIdleMilliseconds,
                                                int32_t cudaDevice);
}

// The render effect as the export hand-off script addresses it.
inline constexpr const char* kRenderEffectMatchName = "VTRD Vortan Render";
inline constexpr const char* kExportHandoffVariable = "VORTAN_EXPORT_HANDOFF";
// Hidden float "Export Handoff": set to the hand-off token, the render effect
// takes the variable when the token matches (1 to 2,079 characters, "token|
// volume path|preset path"), clears it and loads the volume and the preset.
inline constexpr int32_t kRenderExportHandoffDiskId = 217;
inline constexpr size_t kExportHandoffMaxChars = 2079;
