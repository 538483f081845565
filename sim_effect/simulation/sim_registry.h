// The simulations of the effect's instances: the process-wide SimRegistry
// (simId -> owned SimEntry), the InstanceSimMap (layer id -> simId), the
// binding of an instance to its simulation through its sequence data
// (restoring, creating or forking on layer duplication), the sequence
// commands that restore and drop bindings, and ensureSolver.
//
// Locks: the registry, the instance map and the seed generator each have a
// leaf mutex held for one map operation; no entry is destroyed while the
// registry mutex is held. Everything else runs under g_effectMutex.
#pragma once

#include "core/voxel_scale.h"
#include "sim_effect/record/sequence_data.h"
#include "sim_effect/record/sim_entry.h"

#include <nmb_host/effect_api.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

struct SimRegistry {
  std::mutex mutex;
  std::map<uint32_t, std::unique_ptr<SimEntry>> entries;
};

SimRegistry& simRegistry();
SimEntry* findSim(SimRegistry& registry, uint32_t simId);           // null for 0 or absent
SimEntry* obtainSimEntry(SimRegistry& registry, uint32_t simId);    // creates when absent; null for 0
void removeSim(SimRegistry& registry, uint32_t simId);              // destroyed outside the mutex
std::vector<uint32_t> snapshotSimIds(SimRegistry& registry);        // ascending
void dropAllSims(SimRegistry& registry);

// Instance key (layer id, 0 = unknown and never stored) -> simId.
uint32_t simIdForInstance(int32_t key);
void bindInstanceToSim(int32_t key, uint32_t simId);
std::vector<uint32_t> liveBoundSimIds();
// Erases every binding whose value is simId.
void unbindSim(uint32_t simId);

// Next simId (the first is 1; 0 is never issued) and a raise of the counter
// to at least a restored id + 1 (never lowers it).
extern std::atomic<uint32_t> g_simIdCounter;
uint32_t newSimId();
void raiseSimIdCounter(uint32_t restoredId);
// A non-zero seed from one process-wide MT19937-64 seeded once from the
// operating system's random device.
uint64_t newSimSeed();

// The layer id of the instance, 0 when it cannot be known (no host record,
// effect reference, suites or layer). A missing suite throws 516.
int32_t effectLayerId(const PF_InData* in);

// The instance's SimEntry: restored from its sequence data, created, or
// forked when the sequence data names a simulation another layer owns.
// Writes the binding back into the sequence data. Call under g_effectMutex.
SimEntry* getOrCreateSimEntry(PF_InData* in);
// The entry bound to the instance's layer, or null; creates nothing.
SimEntry* findSimEntryForInstance(const PF_InData* in);
// The instance's own entry, or null; creates nothing: the one its sequence
// data names when that entry belongs to the instance's layer (so two
// instances on one layer each find their own), else the layer's binding.
SimEntry* findOwnSimEntry(const PF_InData* in);
// Writes {3, simId, seed} into the instance's sequence handle when it holds
// at least 16 bytes.
void writeSequenceSimId(const PF_InData* in, uint32_t simId, uint64_t seed);
// Destroys every simulation that is neither keepId nor bound to an instance.
void collectUnusedSims(uint32_t keepId);

// Command handlers (they take g_effectMutex themselves).
PF_Err sequenceResetup(PF_InData* in, PF_OutData* out);
PF_Err sequenceSetdown(PF_InData* in, PF_OutData* out);
// The same with g_effectMutex already held by the caller (a setdown that
// reaches the effect while an export on this thread holds the mutex).
PF_Err sequenceSetdownHeld(PF_InData* in, PF_OutData* out);

// Solver of the Voxel Scale popup's resolution (voxelScaleResolution),
// recreated when the shape changed, and the shared renderer. False when
// either cannot be made.
bool ensureSolver(SimEntry& entry, int32_t voxelScale, bool colour, bool extraChannel);

void constructSimEntry(SimEntry& entry);
void destroySimEntry(SimEntry& entry);
void resetCaptureList(CaptureList& list);
