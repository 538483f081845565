// The layer registry of the render effect: every instance maps to a small
// layer id (host layer id and Instance Token or effect position), and for
// each id the registry keeps the loaded primary volume, the Combine sources,
// the ring of earlier frames and the merged volume with the time and order
// of last use. At most four primary volumes stay loaded.
//
// Maps of volumes are guarded by g_renderEffectMutex (callers hold it); the
// instance maps by g_instanceLayerMutex, taken here for one look-up or
// insertion and never while waiting for the render lock.
#pragma once

#include <nmb_host/effect_api.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "render_effect/loading/nvdb_state.h"

inline constexpr size_t kMaxLoadedLayers = 4;
inline constexpr size_t kVelocityHistoryFrames = 15;

// A state owned by the registry: its GPU buffers freed and the state
// destroyed when the owner goes.
struct NvdbStateDeleter {
  void operator()(NvdbState* state) const;
};
using OwnedNvdbState = std::unique_ptr<NvdbState, NvdbStateDeleter>;

extern std::unordered_map<uint32_t, OwnedNvdbState> g_layerStates;
extern std::unordered_map<uint32_t, uint64_t> g_layerUseStamps;
extern uint64_t g_layerUseCounter;
extern std::unordered_map<uint32_t, int64_t> g_layerLastUseMs;
extern std::unordered_map<uint32_t, std::vector<OwnedNvdbState>> g_combineStates;
extern std::unordered_map<uint32_t, std::vector<OwnedNvdbState>> g_velocityHistory;
extern std::unordered_map<uint32_t, OwnedNvdbState> g_mergeStates;

extern std::mutex g_instanceLayerMutex;
extern std::unordered_map<uint64_t, uint32_t> g_instanceLayerIds;
extern std::unordered_map<PF_ProgPtr, uint32_t> g_effectRefLayerIds;
// Next layer id; starts at 1, 0 is never handed out.
extern std::atomic<uint32_t> g_layerIdCounter;

// The layer's primary state, made and reset for loading on first use; null
// for id 0. Stamps the id's use and last-use time and bounds the loaded
// states first. Render lock held.
NvdbState* getOrCreateNvdbState(uint32_t layerId);
// Stamps an id's use (next stamp) and last-use time, as every look-up does.
void stampLayerUse(uint32_t layerId);
// With more than four primary states, releases the oldest (use stamp, then
// id) other than currentId until four remain. Render lock held.
void evictLayerStates(uint32_t currentId);
// Frees everything the registry holds for one id (last-use time, primary,
// Combine list, history ring, merged state); id 0 does nothing. Render lock
// held.
void releaseLayerState(uint32_t layerId);
// Frees every state of the four volume maps and empties them (global
// setdown). Render lock held.
void clearLayerRegistry();

// A new layer id from g_layerIdCounter (0 skipped).
uint32_t nextLayerId();
// Raises g_layerIdCounter to above a restored id (lock-free).
void raiseLayerIdCounterAbove(uint32_t restoredId);
// The id stored for an instance key; a key not seen yet gets a new id
// (isNew set). isNew may be null.
uint32_t layerIdForKey(uint64_t key, bool* isNew);
// The id stored for an instance key, or 0.
uint32_t findLayerIdForKey(uint64_t key);
// storedId when it is not 0, else a new id.
uint32_t fallbackLayerId(uint32_t storedId);
// This effect's 0-based position among its layer's effects, through the
// stream of its Instance Token control and that stream's parent; -1 when
// the host gives no effect, stream or position.
int32_t ownEffectIndex(const PF_InData* in);
// The instance key: host layer id << 32 | the Instance Token with bit 31
// cleared, or (token 0) ownEffectIndex with bit 31 set.
uint64_t instanceKey(uint32_t hostLayerId, int32_t instanceToken, int32_t effectIndex);
// The instance's layer id: from its host layer and Instance Token (read from
// params when given, else checked out at the current time), recorded for its
// effect reference; fallbackLayerId(storedId) when the host names no layer.
uint32_t ensureLayerId(const PF_InData* in, PF_ParamDef* params[], uint32_t storedId, bool hasPath);
// Forgets and returns the layer id recorded for an effect reference (0 when
// none).
uint32_t takeEffectRefLayerId(PF_ProgPtr effectRef);

// Frees GPU memory of layers idle for at least minIdleMs, oldest first,
// until bytesWanted came free, then the renderer when it too is idle; see
// VortanRender_ReleaseIdleVram. Returns the bytes freed.
uint64_t releaseIdleVram(uint64_t bytesWanted, int64_t minIdleMs, int32_t deviceOrdinal);
