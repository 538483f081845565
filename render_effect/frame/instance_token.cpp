/*
 * Keeps the instance tokens on one layer distinct and carries the registry's data over when a
 * token changes. refreshInstanceToken collects the tokens of the other instances and returns early
 * when its own is nonzero and unique. Otherwise it draws a fresh one, moves or duplicates what the
 * old key led to, and writes the parameter last, when the maps already know the new key.
 */
#include "render_effect/frame/instance_token.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <random>
#include <vector>

#include "render_effect/frame/layer_registry.h"
#include "render_effect/frame/layer_sources.h"
#include "render_effect/frame/render_control_list.h"
#include "render_effect/frame/render_effect_main.h"
#include "render_effect/frame/stacked_readers.h"
#include "sim_effect/capture/layer_effects.h"
#include "effect_kit/controls/control_change.h"
#include "effect_kit/state/effect_state.h"
#include "sim_effect/simulation/sim_registry.h"

namespace {

// A token value as an integer truncated towards zero; 0 when not finite.
int32_t truncatedToken(double value) {
  if (!std::isfinite(value)) return 0;
  // The clamp comes before the cast because converting a double outside the int32_t range is
  // undefined; 3e9 becomes 2147483647.
  return int32_t(std::clamp(std::trunc(value), -2147483648.0, 2147483647.0));
}

}  // namespace

int32_t drawInstanceToken(std::span<const int32_t> taken) {
  static std::mutex mutex;
  static std::mt19937 engine(std::random_device{}());
  std::lock_guard<std::mutex> lock(mutex);
  for (;;) {
    // The remainder runs from 0 to 16777213, so adding 1 gives 1 to 16777214 and never 0, which
    // stands for no token.
    const int32_t token = int32_t(engine() % uint32_t(kMaxDrawnInstanceToken)) + 1;
    if (std::find(taken.begin(), taken.end(), token) == taken.end()) return token;
  }
}

void refreshInstanceToken(const PF_InData* in, PF_ParamDef* params[]) {
  PF_ParamDef* tokenParam = paramAt(params, kRenderControlCount, rc::kInstanceToken);
  if (!tokenParam || g_aegpPluginId.load() == 0) return;
  const uint32_t hostLayer = uint32_t(effectLayerId(in));
  if (hostLayer == 0) return;
  const int32_t token = truncatedToken(tokenParam->u.fs_d.value);
  const int32_t own = ownEffectIndex(in);

  std::vector<int32_t> others;
  bool collision = false;
  forEachLayerEffectNamed(in, kRenderEffectMatchName, rc::kInstanceToken,
                          [&](AEGP_EffectRefH effect, int32_t position, int32_t) {
    if (position == own) return true;
    const int32_t other = truncatedToken(stackedFloatValue(in, effect, rc::kInstanceToken, 0.0));
    others.push_back(other);
    if (token != 0 && other == token) collision = true;
    return true;
  });
  if (token != 0 && !collision) return;

  const int32_t fresh = drawInstanceToken(others);
  // A nonzero token alone decides the key, so a duplicate's old key is also that of the instance
  // it shares the token with. With token 0 the key comes from the effect's position.
  const uint64_t oldKey = instanceKey(hostLayer, token, own);
  const uint64_t newKey = instanceKey(hostLayer, fresh, own);
  // Looked up before the mutex is taken below, since findLayerIdForKey locks the same
  // non-recursive mutex.
  const uint32_t oldId = findLayerIdForKey(oldKey);
  if (!collision) {
    // The instance keeps its layer id under the new key.
    std::lock_guard<std::mutex> lock(g_instanceLayerMutex);
    if (oldId != 0) g_instanceLayerIds[newKey] = oldId;
    g_instanceLayerIds.erase(oldKey);
  } else {
    // A copy of another instance: its own id, starting with the same volume.
    const uint32_t newId = layerIdForKey(newKey, nullptr);
    if (oldId != 0 && newId != oldId) {
      std::lock_guard<std::mutex> lock(g_sourceInfoMutex);
      const auto it = g_layerSourceInfo.find(oldId);
      if (it != g_layerSourceInfo.end()) {
        // Taken out first because the insertion on the next line may rehash the map and invalidate
        // the iterator.
        const LayerSourceInfo copy = it->second;
        g_layerSourceInfo[newId] = copy;
      }
    }
  }
  writeFloatParam(params, kRenderControlCount, rc::kInstanceToken, double(fresh));
}
