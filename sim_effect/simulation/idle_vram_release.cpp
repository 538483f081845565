/*
 * Frees GPU memory in two stages, stopping once enough is released. The asking solver is first
 * matched to its registry entry, whose mean step time sets the idle threshold. The render effect
 * is asked next, and only if that falls short are idle simulations collected, sorted and reset one
 * by one. Both passes look entries up by id and skip those that are gone.
 */
#include "sim_effect/simulation/idle_vram_release.h"

#include "core/debug_log.h"
#include "core/gpu_memory.h"
#include "core/host_callbacks.h"
#include "core/sim_solver.h"
#include "effect_kit/state/render_effect_link.h"
#include "sim_effect/simulation/sim_registry.h"

#include <nmb_os/module.h>

#include <algorithm>
#include <vector>

namespace {

constexpr int64_t kIdleFloorMs = 30000;

// A mean step of 10 s gives 40 s, while 5 s gives only 20 s and the 30 s floor applies.
int64_t idleThresholdMs(int64_t meanStepMs) { return std::max<int64_t>(kIdleFloorMs, 4 * meanStepMs); }

// The render effect's export when its module is loaded; null otherwise.
RenderEffectReleaseIdleVram findRenderEffectRelease() {
  void* module = nmbos::getModuleHandle(kRenderEffectModuleName);
  if (!module) return nullptr;
  return reinterpret_cast<RenderEffectReleaseIdleVram>(nmbos::getProcAddress(module, kRenderEffectReleaseExport));
}

struct Candidate {
  uint32_t id;
  int64_t lastShownMs;
  int64_t bytes;
};

}  // namespace

uint64_t releaseIdleSimsForVram(SimSolver* askingSolver, uint64_t bytesWanted) {
  SimRegistry& registry = simRegistry();
  const std::vector<uint32_t> ids = snapshotSimIds(registry);

  // Stays 0 when no entry owns the asking solver; the threshold then starts from the floor.
  uint32_t askingId = 0;
  int64_t askingMeanMs = 0;
  for (uint32_t id : ids) {
    if (id == 0) continue;
    const SimEntry* e = findSim(registry, id);
    if (e && askingSolver && e->solver == askingSolver) {
      askingId = id;
      askingMeanMs = e->meanStepMs;
      break;
    }
  }

  uint64_t freed = 0;
  if (RenderEffectReleaseIdleVram release = findRenderEffectRelease()) {
    freed = release(bytesWanted, uint64_t(idleThresholdMs(askingMeanMs)), getCudaDevice());
    // The render effect may have left its own context current on this thread.
    makeGpuContextCurrent();
  }
  if (freed >= bytesWanted) return freed;

  const int64_t now = steadyClockMs();
  std::vector<Candidate> candidates;
  for (uint32_t id : ids) {
    if (id == 0 || id == askingId) continue;
    SimEntry* e = findSim(registry, id);
    if (!e || !e->solver || e->solver == askingSolver) continue;
    const int64_t bytes = simVramBytes(e->solver);
    if (bytes <= 0) continue;
    // The slower of the two means counts, so a simulation that is costly to replay is kept longer.
    if (e->lastShownMs != 0 && now - e->lastShownMs < idleThresholdMs(std::max(askingMeanMs, e->meanStepMs)))
      continue;
    candidates.push_back({id, e->lastShownMs, bytes});
  }
  // Never-shown entries hold 0 and so sort first; ties keep the snapshot's order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.lastShownMs < b.lastShownMs; });

  for (const Candidate& c : candidates) {
    if (freed >= bytesWanted) break;
    SimEntry* e = findSim(registry, c.id);
    if (!e || !e->solver) continue;
    const double idleSeconds = c.lastShownMs != 0 ? double(now - c.lastShownMs) / 1000.0 : -1.0;
    logPrint("VRAM: sim %u short of room -- releasing idle sim %u (%.0f MB, idle %.0f s); it replays from frame 0 "
             "when next shown",
             askingId, c.id, double(c.bytes) / double(1 << 20), idleSeconds);
    resetSimSolver(e->solver);
    e->faultLatched = false;
    e->failedFrame = -1;
    // Counts the size measured during collection, not a fresh reading after the reset.
    freed += uint64_t(c.bytes);
  }
  return freed;
}
