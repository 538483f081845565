/*
 * Owns the simulations and decides which one belongs to which effect instance. The link is kept in
 * three places: the instance's sequence data, a map from layer id to simulation id, and the owner
 * key in the entry; getOrCreateSimEntry brings them into agreement. The registry and the map each
 * have their own mutex, held only for a single lookup or change, while the setdown and resetup
 * commands also run under g_effectMutex. An entry starts without a solver, which ensureSolver
 * creates or replaces when the settings call for it.
 */
#include "sim_effect/simulation/sim_registry.h"

#include "core/debug_log.h"
#include "core/gpu_memory.h"
#include "core/sim_solver.h"
#include "effect_kit/controls/host_handle.h"
#include "effect_kit/display/gpu_status.h"
#include "effect_kit/state/effect_state.h"

#include <nmb_host/suite_handler.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

// ---------------------------------------------------------------- sequence data

SequenceBinding readSequenceBinding(const void* bytes, size_t size) {
  // Missing bytes, a block that is too short and another version all give the default binding. The
  // copy into a local avoids relying on the alignment of the host's bytes.
  SequenceBinding b;
  if (!bytes || size < sizeof(SequenceData)) return b;
  SequenceData d;
  std::memcpy(&d, bytes, sizeof d);
  if (d.version != kSequenceDataVersion) return b;
  b.simId = d.simId;
  b.seed = d.seed;
  return b;
}

namespace {

SequenceBinding readInstanceBinding(const PF_InData* in) {
  if (!in || !in->sequence_data) return {};
  HostHandleLock lock(in, in->sequence_data, sizeof(SequenceData));
  return readSequenceBinding(lock.data(), lock.size());
}

// ---------------------------------------------------------------- instance map

struct InstanceSimMap {
  std::mutex mutex;
  // Layer id to simulation id; neither side is ever 0, as bindInstanceToSim refuses it.
  std::map<int32_t, uint32_t> bindings;
};

InstanceSimMap& instanceSimMap() {
  static InstanceSimMap map;
  return map;
}

}  // namespace

// ---------------------------------------------------------------- registry

SimRegistry& simRegistry() {
  static SimRegistry registry;
  return registry;
}

// The lock covers only the lookup. The registry keeps ownership and removeSim ends the entry's
// life, so a caller must keep removals out while it uses the pointer.
SimEntry* findSim(SimRegistry& registry, uint32_t simId) {
  if (simId == 0) return nullptr;
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto it = registry.entries.find(simId);
  return it == registry.entries.end() ? nullptr : it->second.get();
}

SimEntry* obtainSimEntry(SimRegistry& registry, uint32_t simId) {
  if (simId == 0) return nullptr;
  std::lock_guard<std::mutex> lock(registry.mutex);
  // The lookup inserts an empty slot for a new id and fills it under the same lock, so two callers
  // asking for one id get the same entry.
  auto& slot = registry.entries[simId];
  if (!slot) {
    slot = std::make_unique<SimEntry>();
    // The defaults go in before the id, because constructSimEntry assigns a whole SimEntry and
    // would wipe an id set earlier.
    constructSimEntry(*slot);
    slot->id = simId;
  }
  return slot.get();
}

void removeSim(SimRegistry& registry, uint32_t simId) {
  if (simId == 0) return;
  // The entry is moved out under the lock and destroyed after it is released, so lookups do not
  // wait for the solver to be freed and can no longer find the entry.
  std::unique_ptr<SimEntry> detached;
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto it = registry.entries.find(simId);
    if (it == registry.entries.end()) return;
    detached = std::move(it->second);
    registry.entries.erase(it);
  }
  destroySimEntry(*detached);
}

// Returns a copy so that callers can remove entries while walking it: removeSim takes the same
// mutex and erases from the map.
std::vector<uint32_t> snapshotSimIds(SimRegistry& registry) {
  std::lock_guard<std::mutex> lock(registry.mutex);
  std::vector<uint32_t> ids;
  ids.reserve(registry.entries.size());
  for (const auto& [id, entry] : registry.entries) ids.push_back(id);
  return ids;
}

// The layer bindings stay, so a bound id can name a simulation that no longer exists until it is
// obtained again.
void dropAllSims(SimRegistry& registry) {
  for (uint32_t id : snapshotSimIds(registry)) removeSim(registry, id);
}

// ---------------------------------------------------------------- bindings

uint32_t simIdForInstance(int32_t key) {
  if (key == 0) return 0;
  InstanceSimMap& m = instanceSimMap();
  std::lock_guard<std::mutex> lock(m.mutex);
  auto it = m.bindings.find(key);
  return it == m.bindings.end() ? 0 : it->second;
}

void bindInstanceToSim(int32_t key, uint32_t simId) {
  if (key == 0 || simId == 0) return;
  InstanceSimMap& m = instanceSimMap();
  std::lock_guard<std::mutex> lock(m.mutex);
  // Replaces an earlier binding of the layer; a simulation that no layer names any more is then
  // open to collectUnusedSims.
  m.bindings[key] = simId;
}

std::vector<uint32_t> liveBoundSimIds() {
  InstanceSimMap& m = instanceSimMap();
  std::lock_guard<std::mutex> lock(m.mutex);
  std::vector<uint32_t> ids;
  ids.reserve(m.bindings.size());
  for (const auto& [key, id] : m.bindings) ids.push_back(id);
  return ids;
}

void unbindSim(uint32_t simId) {
  InstanceSimMap& m = instanceSimMap();
  std::lock_guard<std::mutex> lock(m.mutex);
  // The map is keyed by layer, so it is searched by value and every layer bound to the simulation
  // is released.
  std::erase_if(m.bindings, [simId](const auto& kv) { return kv.second == simId; });
}

std::atomic<uint32_t> g_simIdCounter{1};

uint32_t newSimId() {
  uint32_t id = g_simIdCounter.fetch_add(1);
  // After 2^32 ids the counter wraps; 0 stays reserved for "not bound".
  while (id == 0) id = g_simIdCounter.fetch_add(1);
  return id;
}

void raiseSimIdCounter(uint32_t restoredId) {
  // UINT32_MAX is left out because adding 1 would wrap to 0.
  if (restoredId == 0 || restoredId == UINT32_MAX) return;
  const uint32_t wanted = restoredId + 1;
  uint32_t current = g_simIdCounter.load();
  // Only ever raises the counter: at 5, a restored id of 9 moves it to 10 and a restored id of 3
  // leaves it. A failed exchange reloads `current`, so the loop also ends when another thread has
  // raised it far enough.
  while (current < wanted && !g_simIdCounter.compare_exchange_weak(current, wanted)) {
  }
}

// The engine is shared between callers and not thread-safe, hence the mutex. A 0 is drawn again
// because the entries use 0 for "no seed yet".
uint64_t newSimSeed() {
  static std::mutex mutex;
  static std::mt19937_64 engine(std::random_device{}());
  std::lock_guard<std::mutex> lock(mutex);
  uint64_t seed = 0;
  while (seed == 0) seed = engine();
  return seed;
}

// ---------------------------------------------------------------- instance binding

int32_t effectLayerId(const PF_InData* in) {
  // Every failure gives 0, which the callers treat as an unknown layer: it is never bound and
  // finds no simulation.
  if (!in || !in->effect_ref || !in->pica_basicP) return 0;
  SuiteScope<AEGP_PFInterfaceSuite1> pfi(in->pica_basicP, kAEGPPFInterfaceSuite, kAEGPPFInterfaceSuiteVersion1);
  SuiteScope<AEGP_LayerSuite15> layers(in->pica_basicP, kAEGPLayerSuite, kAEGPLayerSuiteVersion15);
  AEGP_LayerH layer = nullptr;
  if (pfi->AEGP_GetEffectLayer(in->effect_ref, &layer) != 0 || !layer) return 0;
  AEGP_LayerIDVal id = 0;
  if (layers->AEGP_GetLayerID(layer, &id) != 0) return 0;
  return int32_t(id);
}

void writeSequenceSimId(const PF_InData* in, uint32_t simId, uint64_t seed) {
  if (!in || !in->sequence_data) return;
  HostHandleLock lock(in, in->sequence_data, sizeof(SequenceData));
  if (!lock.data()) return;
  // The whole record is replaced, so a caller that changes only the id or only the seed must pass
  // the other one as well.
  const SequenceData d{kSequenceDataVersion, simId, seed};
  std::memcpy(lock.data(), &d, sizeof d);
}

// Tries the id in the sequence data first, then the layer's binding, and creates a new simulation
// last.
SimEntry* getOrCreateSimEntry(PF_InData* in) {
  SimRegistry& registry = simRegistry();
  const int32_t key = effectLayerId(in);
  const SequenceBinding stored = readInstanceBinding(in);

  auto createNew = [&]() {
    const uint32_t id = newSimId();
    const uint64_t seed = newSimSeed();
    writeSequenceSimId(in, id, seed);
    SimEntry* e = obtainSimEntry(registry, id);
    e->seed = seed;
    // Without a layer id the entry stays ownerless, and a later call that knows the layer claims
    // it.
    if (key != 0) {
      e->ownerKey = key;
      bindInstanceToSim(key, id);
    }
    return e;
  };

  if (stored.simId != 0) {
    SimEntry* existing = findSim(registry, stored.simId);
    // Both owners must be known and differ. If layer 7 owns simulation 3 and layer 12 arrives with
    // id 3 in its data, layer 12 gets a new id, written over its own copy.
    if (existing && existing->ownerKey != 0 && key != 0 && existing->ownerKey != key) {
      // The sequence data came with a duplicated layer: the copy gets a
      // simulation of its own, starting empty.
      return createNew();
    }
    // Obtained rather than found: a stored id may have no entry yet, and then an empty one is made
    // under that same id.
    SimEntry* e = obtainSimEntry(registry, stored.simId);
    // A seed already in the entry wins over the stored one, and a new one is drawn only when both
    // are 0. The sequence data is rewritten below if it disagrees.
    if (e->seed == 0) e->seed = stored.seed != 0 ? stored.seed : newSimSeed();
    if (key != 0) {
      if (e->ownerKey == 0) e->ownerKey = key;
      bindInstanceToSim(key, stored.simId);
    }
    if (e->seed != stored.seed) writeSequenceSimId(in, stored.simId, e->seed);
    return e;
  }
  if (stored.seed != 0 && key != 0) {
    const uint32_t bound = simIdForInstance(key);
    if (bound != 0) {
      SimEntry* e = obtainSimEntry(registry, bound);
      if (e->seed == 0) e->seed = stored.seed;
      writeSequenceSimId(in, bound, e->seed);
      return e;
    }
  }
  return createNew();
}

SimEntry* findSimEntryForInstance(const PF_InData* in) {
  return findSim(simRegistry(), simIdForInstance(effectLayerId(in)));
}

// Creates nothing. The stored id counts only if its entry belongs to this layer, so a duplicated
// layer is not handed the original's simulation; otherwise the layer's binding decides.
SimEntry* findOwnSimEntry(const PF_InData* in) {
  SimRegistry& registry = simRegistry();
  const int32_t key = effectLayerId(in);
  const SequenceBinding stored = readInstanceBinding(in);
  if (stored.simId != 0 && key != 0) {
    SimEntry* named = findSim(registry, stored.simId);
    if (named && named->ownerKey == key) return named;
  }
  return findSim(registry, simIdForInstance(key));
}

void collectUnusedSims(uint32_t keepId) {
  std::vector<uint32_t> bound = liveBoundSimIds();
  // Sorted for the binary search below; repeated ids do no harm there.
  std::sort(bound.begin(), bound.end());
  SimRegistry& registry = simRegistry();
  for (uint32_t id : snapshotSimIds(registry)) {
    // A keepId of 0 spares nothing extra, since no entry has that id.
    if (id == keepId || std::binary_search(bound.begin(), bound.end(), id)) continue;
    removeSim(registry, id);
  }
}

// ---------------------------------------------------------------- sequence commands

PF_Err sequenceResetup(PF_InData* in, PF_OutData* out) {
  if (!in || !in->utils) return PF_Err_BAD_CALLBACK_PARAM;
  std::lock_guard<std::mutex> effectLock(g_effectMutex);
  // Copied out before the output handle is resized or written, which may be the same handle.
  const SequenceBinding b = readInstanceBinding(in);
  // Keeps newSimId from giving the restored id to another instance.
  if (b.simId != 0) raiseSimIdCounter(b.simId);
  if (!out) return PF_Err_NONE;
  PF_Handle h = out->sequence_data;
  if (!h) {
    h = newHostHandle(in, sizeof(SequenceData));
    if (!h) return PF_Err_OUT_OF_MEMORY;
  } else if (hostHandleSize(in, h) < sizeof(SequenceData)) {
    if (!in->utils->host_resize_handle || in->utils->host_resize_handle(sizeof(SequenceData), &h) != PF_Err_NONE)
      return PF_Err_NONE;  // the host's handle stays as it was
  }
  out->sequence_data = h;
  HostHandleLock lock(in, h, sizeof(SequenceData));
  if (lock.data()) {
    const SequenceData d{kSequenceDataVersion, b.simId, b.seed};
    std::memcpy(lock.data(), &d, sizeof d);
  }
  return PF_Err_NONE;
}

// Takes the mutex and leaves the work to sequenceSetdownHeld, which is for callers that already
// hold it; std::mutex must not be locked twice by one thread.
PF_Err sequenceSetdown(PF_InData* in, PF_OutData* out) {
  std::lock_guard<std::mutex> effectLock(g_effectMutex);
  return sequenceSetdownHeld(in, out);
}

PF_Err sequenceSetdownHeld(PF_InData* in, PF_OutData* out) {
  uint32_t simId = simIdForInstance(effectLayerId(in));
  // Falls back to the sequence data when the layer is unknown or has no binding.
  if (simId == 0) simId = readInstanceBinding(in).simId;
  if (simId != 0) {
    removeSim(simRegistry(), simId);
    unbindSim(simId);
  }
  // Runs after the unbinding and removes every entry that no layer is bound to, including those
  // created without a layer id.
  collectUnusedSims(0);
  if (in && in->sequence_data) {
    disposeHostHandle(in, in->sequence_data);
    in->sequence_data = nullptr;
  }
  if (out) out->sequence_data = nullptr;
  return PF_Err_NONE;
}

// ---------------------------------------------------------------- solver

namespace {
void logBannerOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    logPrint("=== Vortan%s v%d.%d.%d (%s, CUDA, %s) ===", "", 1, 0, 2, "public", "vdb+nvdb");
    char os[256];
    osDescription(os, sizeof os);
    logPrint("host: %s", os);
    if (rendererServices().formatGpuInfoLine) {
      char gpu[512];
      rendererServices().formatGpuInfoLine(gpu, sizeof gpu);
      logPrint("%s", gpu);
    }
  });
}

// Why the solver could not be created, and what the user can change: its
// memory hardly depends on the resolution (the tile pool has a floor of its
// own), so a lower Voxel Scale would not make it fit; the colour channels of
// Color From Layer do add to it.
std::string solverProblemText(bool colour) {
  char text[320];
  std::snprintf(text, sizeof text,
                "the simulation could not be created: the GPU has too little free memory for it. %sFree GPU memory "
                "(close other programs that use the GPU) or render on a GPU with more memory.",
                colour ? "Turn off Color From Layer (its colour channels need more memory), or: " : "");
  return text;
}

}  // namespace

bool ensureSolver(SimEntry& entry, int32_t voxelScale, bool colour, bool extraChannel) {
  const int32_t resolution = voxelScaleResolution(voxelScale);
  SimSolver* s = entry.solver;
  // Resolution, colour channels and pressure history are fixed when the solver is created, so a
  // change in any of them replaces it and loses the simulated state.
  const bool fits = s && s->resolution == resolution && entry.colourChannels == colour &&
                    s->hasPressureHistory == extraChannel;
  if (!fits) {
    if (s) {
      // The old solver goes first so that the two do not need GPU memory at once. If the creation
      // then fails, the entry has no solver and the next call tries again.
      destroySimSolver(s);
      entry.solver = nullptr;
    }
    logBannerOnce();
    SimSolver* created = nullptr;
    if (!createSimSolver(&created, resolution, 0, colour, extraChannel) || !created) {
      uint64_t freeBytes = 0, totalBytes = 0;
      queryVramFreeTotal(&freeBytes, &totalBytes);
      logPrint("sim %u: solver create FAILED at %d^3 (VRAM %zu/%zu MB free) \xE2\x80\x94 try a lower Voxel Scale.",
             entry.id, resolution, size_t(freeBytes >> 20), size_t(totalBytes >> 20));
      // The user hears of it once, in words that hold at any Voxel Scale;
      // every frame without the simulation reports it to the host. Without
      // a usable GPU its own notice and window say why.
      const std::string problem = gpuStatus() == 0 ? solverProblemText(colour) : std::string();
      if (!problem.empty() && problem != entry.solverProblem) logWarning("%s", problem.c_str());
      entry.solverProblem = problem;
      return false;
    }
    setSimClipAllowed(created, true);
    entry.solver = created;
    entry.colourChannels = colour;
    entry.voxelScale = voxelScale;
    // Marks the new solver as empty, so the catch-up begins with the warm-up or frame 0.
    created->lastFrame = -1;
    // Forgetting the text lets a later failure warn again, even with the same words.
    entry.solverProblem.clear();
    entry.faultLatched = false;
    entry.failedFrame = -1;
    resetCaptureList(entry.captureList);
  }
  // The result also depends on the shared renderer: on false the entry may still hold a usable
  // solver.
  return ensureSharedRenderer();
}

// ---------------------------------------------------------------- entry life

void resetCaptureList(CaptureList& list) {
  // No requested frame is -1, so captureListPlanes finds no match in a reset list. Clearing the
  // vectors keeps their capacity for the next capture.
  list.frame = -1;
  list.frameSeconds = 0.0f;
  list.alpha.clear();
  list.red.clear();
  list.green.clear();
  list.blue.clear();
  list.width = 0;
  list.height = 0;
  list.hasPixels = false;
  list.hasColour = false;
}

// Overwrites the solver pointer without destroying the solver, so it is meant for an entry that
// has none.
void constructSimEntry(SimEntry& entry) {
  // The member initialisers of SimEntry are its defaults.
  entry = SimEntry{};
}

void destroySimEntry(SimEntry& entry) {
  destroySimSolver(entry.solver);
  // Cleared at once so that the entry does not keep a pointer to the destroyed solver.
  entry.solver = nullptr;
  entry.lastEditName.clear();
  entry.lastEditName.shrink_to_fit();
  freeColliderSdfCache(entry.colliderSdfs);
  freeOcclusionMatteCache(entry.occlusionMattes);
  for (auto& p : entry.stackedPixels) p = StackedPixels{};
  for (auto& c : entry.stackedCurves) c = StackedCurveBlock{};
  // A fresh list is assigned instead of calling resetCaptureList, which would keep the planes'
  // memory.
  entry.captureList = CaptureList{};
}
