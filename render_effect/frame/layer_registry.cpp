/*
 * Maps effect instances to layer ids and owns the GPU volumes loaded under each id. Host layer and
 * token, or effect position, form a 64-bit key; the key finds or creates an id, and the id indexes
 * the volume maps. Use stamps order eviction by count, while last-use times decide what
 * releaseIdleVram may free. The volume maps rely on the render lock, which releaseIdleVram tries
 * to take itself and the other functions expect to be held; the id maps have their own mutex.
 */
#include "render_effect/frame/layer_registry.h"

#include "core/debug_log.h"
#include "core/gpu_memory.h"
#include "core/host_callbacks.h"
#include "render_effect/frame/render_control_list.h"
#include "render_effect/frame/render_effect_state.h"
#include "renderer/renderer_context.h"
#include "sim_effect/controls/control_readers.h"
#include "effect_kit/state/effect_state.h"
#include "sim_effect/simulation/sim_registry.h"  // effectLayerId

#include <nmb_host/suite_handler.h>

#include <algorithm>
#include <cmath>
#include <utility>

void NvdbStateDeleter::operator()(NvdbState* state) const {
  if (!state) return;
  // Runs before the delete because it works on the state object that holds the buffers.
  freeNvdbState(state);
  delete state;
}

std::unordered_map<uint32_t, OwnedNvdbState> g_layerStates;
std::unordered_map<uint32_t, uint64_t> g_layerUseStamps;
uint64_t g_layerUseCounter = 0;
std::unordered_map<uint32_t, int64_t> g_layerLastUseMs;
std::unordered_map<uint32_t, std::vector<OwnedNvdbState>> g_combineStates;
std::unordered_map<uint32_t, std::vector<OwnedNvdbState>> g_velocityHistory;
std::unordered_map<uint32_t, OwnedNvdbState> g_mergeStates;

std::mutex g_instanceLayerMutex;
std::unordered_map<uint64_t, uint32_t> g_instanceLayerIds;
std::unordered_map<PF_ProgPtr, uint32_t> g_effectRefLayerIds;
std::atomic<uint32_t> g_layerIdCounter{1};

void stampLayerUse(uint32_t layerId) {
  // The counter is raised before use, so stamps start at 1 and the 0 that evictLayerStates assumes
  // for an unstamped id sorts as oldest.
  g_layerUseStamps[layerId] = ++g_layerUseCounter;
  g_layerLastUseMs[layerId] = steadyClockMs();
}

NvdbState* getOrCreateNvdbState(uint32_t layerId) {
  if (layerId == 0) return nullptr;
  stampLayerUse(layerId);
  evictLayerStates(layerId);
  auto it = g_layerStates.find(layerId);
  if (it != g_layerStates.end()) return it->second.get();
  OwnedNvdbState state(new NvdbState);
  resetNvdbState(state.get());
  // The map keeps ownership. The pointer survives rehashing but dangles once the id is released,
  // evicted or cleared, so it must not outlive the render lock.
  NvdbState* raw = state.get();
  g_layerStates.emplace(layerId, std::move(state));
  return raw;
}

void evictLayerStates(uint32_t currentId) {
  if (g_layerStates.size() <= kMaxLoadedLayers) return;
  std::vector<std::pair<uint64_t, uint32_t>> order;  // (stamp, id)
  for (const auto& [id, state] : g_layerStates) {
    // The layer about to be used is never a candidate, whatever its stamp.
    if (id == currentId) continue;
    auto stamp = g_layerUseStamps.find(id);
    order.emplace_back(stamp == g_layerUseStamps.end() ? 0 : stamp->second, id);
  }
  std::sort(order.begin(), order.end());
  // With six states loaded the excess is 2, so the two lowest stamps among the other layers go.
  const size_t excess = g_layerStates.size() - kMaxLoadedLayers;
  for (size_t i = 0; i < excess && i < order.size(); ++i) {
    releaseLayerState(order[i].second);
    g_layerUseStamps.erase(order[i].second);
  }
}

// Erasing an entry runs NvdbStateDeleter, so the GPU buffers go at once. The use stamp is not
// touched here; evictLayerStates and releaseIdleVram erase it themselves.
void releaseLayerState(uint32_t layerId) {
  if (layerId == 0) return;
  g_layerLastUseMs.erase(layerId);
  g_layerStates.erase(layerId);
  g_combineStates.erase(layerId);
  g_velocityHistory.erase(layerId);
  g_mergeStates.erase(layerId);
}

void clearLayerRegistry() {
  g_layerStates.clear();
  g_combineStates.clear();
  g_velocityHistory.clear();
  g_mergeStates.clear();
}

uint32_t nextLayerId() {
  // The unsigned counter wraps to 0 after 4294967295, and 0 means no layer, so the loop below
  // draws again.
  uint32_t id = g_layerIdCounter.fetch_add(1);
  while (id == 0) id = g_layerIdCounter.fetch_add(1);
  return id;
}

void raiseLayerIdCounterAbove(uint32_t restoredId) {
  // UINT32_MAX is left out because adding 1 to it would set the counter to 0.
  if (restoredId == 0 || restoredId == UINT32_MAX) return;
  uint32_t current = g_layerIdCounter.load();
  // A failed exchange reloads current, so the loop also ends when another thread has raised the
  // counter far enough. Restoring 7 with the counter at 3 sets it to 8; restoring 2 leaves it at
  // 3.
  while (current <= restoredId && !g_layerIdCounter.compare_exchange_weak(current, restoredId + 1)) {
  }
}

uint32_t layerIdForKey(uint64_t key, bool* isNew) {
  // Look-up and insertion share one lock, so two threads asking for the same new key get the same
  // id.
  std::lock_guard<std::mutex> lock(g_instanceLayerMutex);
  auto it = g_instanceLayerIds.find(key);
  if (isNew) *isNew = it == g_instanceLayerIds.end();
  if (it != g_instanceLayerIds.end()) return it->second;
  const uint32_t id = nextLayerId();
  g_instanceLayerIds.emplace(key, id);
  return id;
}

uint32_t findLayerIdForKey(uint64_t key) {
  std::lock_guard<std::mutex> lock(g_instanceLayerMutex);
  auto it = g_instanceLayerIds.find(key);
  return it == g_instanceLayerIds.end() ? 0 : it->second;
}

uint32_t fallbackLayerId(uint32_t storedId) { return storedId != 0 ? storedId : nextLayerId(); }

int32_t ownEffectIndex(const PF_InData* in) {
  if (!in || !in->pica_basicP || !in->effect_ref) return -1;
  SuiteScope<AEGP_PFInterfaceSuite1> pfi(in->pica_basicP, kAEGPPFInterfaceSuite, kAEGPPFInterfaceSuiteVersion1,
                                         nullptr);
  SuiteScope<AEGP_StreamSuite11> streams(in->pica_basicP, kAEGPStreamSuite, kAEGPStreamSuiteVersion11, nullptr);
  SuiteScope<AEGP_DynamicStreamSuite5> dynamic(in->pica_basicP, kAEGPDynamicStreamSuite,
                                               kAEGPDynamicStreamSuiteVersion5, nullptr);
  SuiteScope<AEGP_EffectSuite4> effects(in->pica_basicP, kAEGPEffectSuite, kAEGPEffectSuiteVersion4, nullptr);
  if (!pfi.get() || !streams.get() || !dynamic.get() || !effects.get()) return -1;
  const AEGP_PluginID plugin = AEGP_PluginID(g_aegpPluginId.load());
  AEGP_EffectRefH effect = nullptr;
  // From here on there is no early return: each reference obtained must be disposed before
  // leaving, and a failed step just leaves index at -1.
  if (pfi->AEGP_GetNewEffectForEffect(plugin, in->effect_ref, &effect) != 0 || !effect) return -1;
  int32_t index = -1;
  AEGP_StreamRefH stream = nullptr;
  if (streams->AEGP_GetNewEffectStreamByIndex(plugin, effect, rc::kInstanceToken, &stream) == 0 && stream) {
    AEGP_StreamRefH parent = nullptr;
    // The parent of a control's stream is the group of its effect, and that group's index in its
    // own parent is the effect's position.
    if (dynamic->AEGP_GetNewParentStreamRef(plugin, stream, &parent) == 0 && parent) {
      A_long position = -1;
      if (dynamic->AEGP_GetStreamIndexInParent(parent, &position) == 0) index = int32_t(position);
      streams->AEGP_DisposeStream(parent);
    }
    streams->AEGP_DisposeStream(stream);
  }
  effects->AEGP_DisposeEffect(effect);
  return index;
}

uint64_t instanceKey(uint32_t hostLayerId, int32_t instanceToken, int32_t effectIndex) {
  // Bit 31 keeps the two kinds of key apart. On host layer 5, token 7 gives 0x0000000500000007,
  // while token 0 at position 2 gives 0x0000000580000002.
  const uint32_t low = instanceToken != 0 ? (uint32_t(instanceToken) & 0x7FFFFFFFu)
                                          : (uint32_t(effectIndex) | 0x80000000u);
  return uint64_t(hostLayerId) << 32 | low;
}

namespace {

// The Instance Token as an integer truncated towards zero; 0 when unreadable.
int32_t instanceToken(const PF_InData* in, PF_ParamDef* params[]) {
  double value = 0.0;
  if (params) {
    // An array without the control leaves the value at 0; the host is asked only when no array is
    // given.
    if (params[rc::kInstanceToken]) value = params[rc::kInstanceToken]->u.fs_d.value;
  } else {
    value = readFloatParam(in, rc::kInstanceToken, 0.0f);
  }
  if (!std::isfinite(value)) return 0;
  return int32_t(std::clamp(std::trunc(value), -2147483648.0, 2147483647.0));
}

}  // namespace

uint32_t ensureLayerId(const PF_InData* in, PF_ParamDef* params[], uint32_t storedId, bool) {
  const uint32_t hostLayer = uint32_t(effectLayerId(in));
  if (hostLayer == 0) return fallbackLayerId(storedId);
  const int32_t token = instanceToken(in, params);
  // instanceKey ignores the position when the token is nonzero, so the host look-up is skipped
  // then.
  const int32_t position = token != 0 ? 0 : ownEffectIndex(in);
  const uint32_t id = layerIdForKey(instanceKey(hostLayer, token, position), nullptr);
  // Taken only after layerIdForKey has returned, because that call locks the same mutex.
  std::lock_guard<std::mutex> lock(g_instanceLayerMutex);
  g_effectRefLayerIds[in->effect_ref] = id;
  return id;
}

uint32_t takeEffectRefLayerId(PF_ProgPtr effectRef) {
  std::lock_guard<std::mutex> lock(g_instanceLayerMutex);
  auto it = g_effectRefLayerIds.find(effectRef);
  if (it == g_effectRefLayerIds.end()) return 0;
  const uint32_t id = it->second;
  g_effectRefLayerIds.erase(it);
  return id;
}

namespace {

// Free device bytes now (0 when the measurement fails).
uint64_t freeDeviceBytes() {
  uint64_t freeBytes = 0;
  queryVramFreeTotal(&freeBytes, nullptr);
  return freeBytes;
}

}  // namespace

uint64_t releaseIdleVram(uint64_t bytesWanted, int64_t minIdleMs, int32_t deviceOrdinal) {
  // Never waits: when the render lock is held elsewhere the call returns 0 at once.
  std::unique_lock<std::mutex> lock(g_renderEffectMutex, std::try_to_lock);
  if (!lock.owns_lock()) return 0;
  if (deviceOrdinal != getCudaDevice()) return 0;
  const int64_t now = steadyClockMs();

  // An id may have entries in some of the four maps only, so all are gathered and duplicates
  // removed.
  std::vector<uint32_t> ids;
  for (const auto& kv : g_layerStates) ids.push_back(kv.first);
  for (const auto& kv : g_combineStates) ids.push_back(kv.first);
  for (const auto& kv : g_velocityHistory) ids.push_back(kv.first);
  for (const auto& kv : g_mergeStates) ids.push_back(kv.first);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

  struct Idle {
    int64_t lastUse;
    uint32_t id;
    bool known;
  };
  std::vector<Idle> idle;
  for (uint32_t id : ids) {
    auto it = g_layerLastUseMs.find(id);
    // An id without a recorded time counts as last used at 0, which puts it first in the release
    // order; the log shows its idle time as -1.
    const int64_t last = it == g_layerLastUseMs.end() ? 0 : it->second;
    if (now - last >= minIdleMs) idle.push_back({last, id, it != g_layerLastUseMs.end()});
  }
  std::sort(idle.begin(), idle.end(),
            [](const Idle& a, const Idle& b) { return a.lastUse != b.lastUse ? a.lastUse < b.lastUse : a.id < b.id; });
  const bool rendererIdle = g_renderEffectRenderer && now - g_lastRenderMs >= minIdleMs;
  if (idle.empty() && !rendererIdle) return 0;

  // The caller's context comes back whatever happens here.
  CUcontext callerContext = nullptr;
  cuCtxGetCurrent(&callerContext);
  makeGpuContextCurrent();
  const uint64_t start = freeDeviceBytes();
  uint64_t freed = 0;
  size_t released = 0;
  for (const Idle& layer : idle) {
    if (freed >= bytesWanted) break;
    releaseLayerState(layer.id);
    g_layerUseStamps.erase(layer.id);
    ++released;
    const uint64_t now_free = freeDeviceBytes();
    // Memory freed is measured as growth of free device memory since the start, held at 0 if it
    // shrank. From 1000 MB free, readings of 1300 and then 1500 give totals of 300 and 500 and
    // shares of 300 and 200.
    const uint64_t total = now_free > start ? now_free - start : 0;
    const uint64_t share = total > freed ? total - freed : 0;
    const double idleSeconds = layer.known ? double(now - layer.lastUse) / 1000.0 : -1.0;
    logPrint("VRAM: a Vortan sim is short of room -- Vortan Render released idle layer id=%u (%.0f MB, idle %.0f s); "
             "it reloads its file when next shown",
             layer.id, double(share) / double(1 << 20), idleSeconds);
    freed = total;
  }
  // The renderer goes last, only when every idle layer is released and the total still falls
  // short. With no idle layers both counts are 0, so it can be released alone.
  if (released == idle.size() && freed < bytesWanted && rendererIdle) {
    destroyRenderer(g_renderEffectRenderer);
    g_renderEffectRenderer = nullptr;
    const uint64_t now_free = freeDeviceBytes();
    freed = now_free > start ? now_free - start : 0;
  }
  cuCtxSetCurrent(callerContext);
  return freed;
}
