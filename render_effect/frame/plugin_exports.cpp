// The exports of the VortanRender plug-in module: the entry point, the two
// registration functions, the idle-memory release the simulation effect
// calls, and the hybrid-graphics hint. Everything else stays hidden.
#include "render_effect/frame/layer_registry.h"
#include "render_effect/frame/render_effect_main.h"

NMB_PLUGIN_EXPORT PF_Err EffectMain(PF_Cmd cmd, PF_InData* in, PF_OutData* out, PF_ParamDef* params[],
                                    PF_LayerDef* output, void* extra) {
  return renderEffectMain(cmd, in, out, params, output, extra);
}

NMB_PLUGIN_EXPORT A_Err PluginDataEntryFunction2(void* inPtr, PF_PluginDataCB cb, void*, const A_char*,
                                                 const A_char*) {
  return registerRenderEffect(inPtr, cb);
}

NMB_PLUGIN_EXPORT A_Err PluginDataEntryFunction3(void* inPtr, PF_PluginDataCB2 cb, void*, const A_char*,
                                                 const A_char*) {
  return registerRenderEffect3(inPtr, cb);
}

// Frees GPU memory of layers idle for at least minIdleMs (oldest first) until
// bytesWanted came free, then the renderer when it is idle too. Never waits:
// 0 at once while a render holds the effect or for another device.
NMB_PLUGIN_EXPORT uint64_t VortanRender_ReleaseIdleVram(uint64_t bytesWanted, int64_t minIdleMs,
                                                        int32_t deviceOrdinal) {
  try {
    return releaseIdleVram(bytesWanted, minIdleMs, deviceOrdinal);
  } catch (...) {
    return 0;
  }
}

// Asks hybrid-graphics drivers to run the process on the NVIDIA GPU.
NMB_PLUGIN_EXPORT const uint32_t NvOptimusEnablementCuda = 1;
