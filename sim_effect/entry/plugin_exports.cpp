// The exports of the Vortan plug-in module: the entry point, the two
// registration functions and the hybrid-graphics hint. Everything else of
// the module stays hidden.
#include "sim_effect/entry/effect_main.h"

NMB_PLUGIN_EXPORT PF_Err EffectMain(PF_Cmd cmd, PF_InData* in, PF_OutData* out, PF_ParamDef* params[],
                                    PF_LayerDef* output, void* extra) {
  return effectMain(cmd, in, out, params, output, extra);
}

NMB_PLUGIN_EXPORT A_Err PluginDataEntryFunction2(void* inPtr, PF_PluginDataCB cb, void*, const A_char*,
                                                 const A_char*) {
  return registerEffect(inPtr, cb);
}

NMB_PLUGIN_EXPORT A_Err PluginDataEntryFunction3(void* inPtr, PF_PluginDataCB2 cb, void*, const A_char*,
                                                 const A_char*) {
  return registerEffect3(inPtr, cb);
}

// Asks hybrid-graphics drivers to run the process on the NVIDIA GPU.
NMB_PLUGIN_EXPORT const uint32_t NvOptimusEnablementCuda = 1;
