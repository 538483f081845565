/*
 * Walks the effects on the calling effect's layer, picks those with a given match name and hands
 * each to a callback with its position. The position comes from layerEffectPosition, which climbs
 * from one of the effect's controls to the effect's own stream. An unreadable position does not
 * stop the walk: the callback receives -1.
 */
#include "sim_effect/capture/layer_effects.h"

#include <nmb_host/suite_handler.h>

#include <cstring>

#include "sim_effect/capture/aegp_refs.h"
#include "effect_kit/state/effect_state.h"

namespace {

AEGP_PluginID pluginId() { return AEGP_PluginID(g_aegpPluginId.load()); }


}  // namespace

int32_t layerEffectPosition(const PF_InData* in, AEGP_EffectRefH effect, int32_t control) {
  if (!in || !effect) return -1;
  SuiteScope<AEGP_StreamSuite11> streams(in->pica_basicP, kAEGPStreamSuite, kAEGPStreamSuiteVersion11);
  SuiteScope<AEGP_DynamicStreamSuite5> dynamic(in->pica_basicP, kAEGPDynamicStreamSuite,
                                               kAEGPDynamicStreamSuiteVersion5);
  // The handles come after the suite scopes, so they are destroyed while the stream suite is still
  // held.
  StreamHandle stream(streams.get()), parent(streams.get());
  if (streams->AEGP_GetNewEffectStreamByIndex(pluginId(), effect, control, &stream.ref) != 0 || !stream.ref)
    return -1;
  if (dynamic->AEGP_GetNewParentStreamRef(pluginId(), stream.ref, &parent.ref) != 0 || !parent.ref) return -1;
  A_long index = -1;
  // The index is asked of the parent stream, not the control, so the answer is the effect's place
  // among its siblings.
  if (dynamic->AEGP_GetStreamIndexInParent(parent.ref, &index) != 0) return -1;
  return int32_t(index);
}

bool forEachLayerEffectNamed(const PF_InData* in, const char* matchName, int32_t positionControl,
                             const std::function<bool(AEGP_EffectRefH effect, int32_t position, int32_t layerIndex)>& visit) {
  if (!in || !matchName) return false;
  SuiteScope<AEGP_PFInterfaceSuite1> pf(in->pica_basicP, kAEGPPFInterfaceSuite, kAEGPPFInterfaceSuiteVersion1);
  SuiteScope<AEGP_EffectSuite4> effects(in->pica_basicP, kAEGPEffectSuite, kAEGPEffectSuiteVersion4);
  AEGP_LayerH layer = nullptr;
  if (pf->AEGP_GetEffectLayer(in->effect_ref, &layer) != 0 || !layer) return false;
  A_long count = 0;
  if (effects->AEGP_GetLayerNumEffects(layer, &count) != 0) return false;
  for (A_long i = 0; i < count; ++i) {
    // Scoped to one pass of the loop, so continue and break release the reference too; a callback
    // must not keep it.
    EffectRef effect(effects.get());
    // An effect that cannot be read is skipped, and the walk still ends with true.
    if (effects->AEGP_GetLayerEffectByIndex(pluginId(), layer, i, &effect.ref) != 0 || !effect.ref) continue;
    AEGP_InstalledEffectKey key{};
    A_char name[AEGP_MAX_STREAM_MATCH_NAME_SIZE + 1] = {};
    if (effects->AEGP_GetInstalledKeyFromLayerEffect(effect.ref, &key) != 0 ||
        effects->AEGP_GetEffectMatchName(key, name) != 0 || std::strcmp(name, matchName) != 0)
      continue;
    if (!visit(effect.ref, layerEffectPosition(in, effect.ref, positionControl), int32_t(i))) break;
  }
  return true;
}
