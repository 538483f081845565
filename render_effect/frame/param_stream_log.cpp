/*
 * Resolves each listed layer control and logs the result. One reference to the calling effect is
 * taken up front, shared by the lookups in the loop and disposed after it.
 */
#include "render_effect/frame/param_stream_log.h"

#include <nmb_host/suite_handler.h>

#include "core/debug_log.h"
#include "sim_effect/capture/comp_space.h"

void logParamStreams(const PF_InData* in, uint32_t pluginId, const int32_t* indices, const char* const* names,
                     int32_t count, const char* deliverableName) {
  // The level test comes before any suite is acquired, so a quiet log costs almost nothing.
  if (!in || pluginId == 0 || count <= 0 || currentLogLevel() < 2) return;
  const AEGP_PluginID plugin = AEGP_PluginID(pluginId);
  SuiteScope<AEGP_PFInterfaceSuite1> pf(in->pica_basicP, kAEGPPFInterfaceSuite, kAEGPPFInterfaceSuiteVersion1);
  SuiteScope<AEGP_EffectSuite4> effects(in->pica_basicP, kAEGPEffectSuite, kAEGPEffectSuiteVersion4);
  AEGP_EffectRefH own = nullptr;
  // On failure the loop still runs with a null reference, and the disposal is skipped.
  if (pf->AEGP_GetNewEffectForEffect(plugin, in->effect_ref, &own) != 0) own = nullptr;
  for (int32_t k = 0; k < count; ++k) {
    uint32_t layer = 0;
    if (layerControlIdAtCompTime(in, pluginId, own, indices[k], layer))
      logPrintLevel(2, "%s: param stream %s (control %d): layer %u", deliverableName, names[k], indices[k], layer);
    else
      logPrintLevel(2, "%s: param stream %s (control %d): unreadable", deliverableName, names[k], indices[k]);
  }
  if (own) effects->AEGP_DisposeEffect(own);
}
