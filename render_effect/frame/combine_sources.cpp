/*
 * Walks the render-effect instances on the current layer and turns those that pass through into
 * CombineSource entries. For each one it sends the instance query, reads the controls into a
 * StackedInstanceInfo, and takes the file from the shared g_layerSourceInfo map or, failing that,
 * from the query's answer. Entries the caller already had in the list are kept and count towards
 * the limit.
 */
#include "render_effect/frame/combine_sources.h"

#include <nmb_host/suite_handler.h>

#include <cmath>
#include <mutex>
#include <string>

#include "render_effect/frame/layer_registry.h"
#include "render_effect/frame/look_readers.h"
#include "render_effect/frame/render_control_list.h"
#include "render_effect/frame/render_effect_main.h"
#include "render_effect/frame/render_sequence_data.h"
#include "render_effect/frame/stacked_readers.h"
#include "sim_effect/capture/comp_space.h"
#include "sim_effect/capture/layer_effects.h"
#include "effect_kit/state/effect_state.h"
#include "sim_effect/simulation/sim_registry.h"

namespace {

// The host's command that carries the instance query.
constexpr PF_Cmd kInstanceQueryCommand = PF_Cmd(17);

AEGP_PluginID pluginId() { return AEGP_PluginID(g_aegpPluginId.load()); }

// Cuts towards zero, so 2.9 gives 2 and -2.9 gives -2. NaN and infinity give 0, as converting them
// to an integer is undefined.
int32_t truncated(double v) { return std::isfinite(v) ? int32_t(v) : 0; }

// What one instance above says about itself.
struct StackedInstanceInfo {
  bool passThrough = false;
  int32_t token = 0;
  bool timeOverride = false;
  int32_t overrideFrame = 0;
  int32_t frameOffset = 0;
  uint32_t linkLayerId = 0;
};

StackedInstanceInfo readInstanceInfo(const PF_InData* in, AEGP_EffectRefH effect) {
  StackedInstanceInfo s;
  s.passThrough = stackedFloatValue(in, effect, rc::kPassThrough, 0.0) != 0.0;
  s.token = truncated(stackedFloatValue(in, effect, rc::kInstanceToken, 0.0));
  s.timeOverride = stackedFloatValue(in, effect, rc::kTimeOverride, 0.0) != 0.0;
  s.overrideFrame = truncated(stackedFloatValue(in, effect, rc::kOverrideFrame, 0.0));
  s.frameOffset = truncated(stackedFloatValue(in, effect, rc::kGlobalFrameOffset, 0.0));
  s.linkLayerId = effectLinkLayerId(in, effect);
  return s;
}

}  // namespace

uint32_t effectLinkLayerId(const PF_InData* in, AEGP_EffectRefH effect) {
  uint32_t id = 0;
  layerControlIdAtCompTime(in, pluginId(), effect, rc::kLinkLayer, id);
  return id;
}

void collectCombineSources(const PF_InData* in, std::vector<CombineSource>& sources, const ColourSettings& converter) {
  if (!in || pluginId() == 0) return;
  const uint32_t hostLayer = uint32_t(effectLayerId(in));
  // Marks where this call's entries begin, so the erase below spares those of the caller.
  const size_t start = sources.size();
  const int32_t own = ownEffectIndex(in);
  SuiteScope<AEGP_EffectSuite4> effects(in->pica_basicP, kAEGPEffectSuite, kAEGPEffectSuiteVersion4);
  const A_Time now{in->current_time, in->time_scale};
  // A current time of 3003 with a step of 1001 is frame 3; the test avoids a division by zero.
  const int32_t currentFrame = in->time_step != 0 ? int32_t(in->current_time / in->time_step) : 0;

  forEachLayerEffectNamed(in, kRenderEffectMatchName, rc::kInstanceToken,
                          [&](AEGP_EffectRefH effect, int32_t position, int32_t) {
    if (own >= 0 && position == own) return false;  // only the instances above this one
    InstanceQuery query{};
    query.magic = kInstanceQueryMagic;
    const A_Err queried = effects->AEGP_EffectCallGeneric(pluginId(), effect, &now, kInstanceQueryCommand, &query);
    const StackedInstanceInfo info = readInstanceInfo(in, effect);
    // Instances with token 0 cannot be told apart by token, so their position goes into the key;
    // with any other token -1 takes its place.
    const int32_t where = info.token == 0 ? position : -1;
    const uint32_t layerId = hostLayer != 0 ? findLayerIdForKey(instanceKey(hostLayer, info.token, where)) : 0;

    // With own known, a stack of pass-through, rendering and pass-through instances keeps only the
    // last one's source, because the middle one takes the first. The walk then goes on.
    if (!info.passThrough) {
      // It renders itself, and with it everything above it.
      if (own >= 0) sources.erase(sources.begin() + std::ptrdiff_t(start), sources.end());
      return true;
    }
    SourceLook look{};
    // The look is read at the override frame when one is set, so it matches the frame that will be
    // shown.
    readStackedSourceLook(in, effect, converter, look, info.timeOverride ? info.overrideFrame : currentFrame);

    CombineSource source;
    {
      // The lock covers only the copying; source owns its path string afterwards.
      std::lock_guard<std::mutex> lock(g_sourceInfoMutex);
      const auto it = layerId != 0 ? g_layerSourceInfo.find(layerId) : g_layerSourceInfo.end();
      if (it != g_layerSourceInfo.end() && !it->second.path.empty()) {
        source.path = it->second.path;
        source.isSequence = it->second.isSequence;
        source.firstFrame = it->second.firstFrame;
      }
    }
    // The map wins, and the query's answer counts only if the call returned 0 and found is set.
    if (source.path.empty() && queried == 0 && query.found) {
      source.path = std::string(storedPathView(query.path));
      source.isSequence = query.isSequence;
      source.firstFrame = query.firstFrame;
    }
    // The walk continues even when the list is full, since a rendering instance further down may
    // still erase entries and make room.
    if (source.path.empty() || sources.size() >= kMaxCombineSources) return true;
    source.transformLayerId = info.linkLayerId;
    source.frameOffset = info.frameOffset;
    source.timeOverride = info.timeOverride ? 1 : 0;
    source.overrideFrame = info.overrideFrame;
    source.stacked = 1;
    source.look = look;
    sources.push_back(std::move(source));
    return true;
  });
}
