// Tile activation and pool commit, at the head of every substep: the page
// budget and allocation floor, the hash rebuilt from the active list, the
// marks of emitters, curves and points, the dilation around content, the
// commit of the channel pools up to the highest slot in use (releasing the
// multigrid hierarchy and asking other simulations for memory when it fails,
// then rolling back or clipping), and the clearing and seeding of new tiles.
// Also the continuity pass that runs later in the substep.
#include "nmb_cuda.h"

#include "step/step_internal.h"

#include "core/debug_log.h"
#include "core/gpu_memory.h"
#include "core/page_pool.h"
#include "core/sim_solver.h"
#include "core/sim_utils.h"
#include "core/tile_grid.h"
#include "core/tile_lifecycle.h"
#include "core/tuning.h"
#include "solver/continuity_scale.h"
#include "sources/emitter_packing.h"
#include "sources/services.h"

#include <algorithm>

namespace {

constexpr uint64_t kMiB = 1ull << 20;

// Bytes one more slot costs now: channels still on the shared zero page cost nothing.
int64_t slotBytesNow(const SimSolver* sim) {
  int64_t bytes = tileBytesFor(sim->hasColour, sim->flameLive, sim->hasPressureHistory);
  if (sim->flameLive) {
    if (!sim->fuelLive) bytes -= kSimHalfChannelSlotBytes;
    if (tuning::crackleChannelOn && !sim->crackleLive) bytes -= kSimHalfChannelSlotBytes;
  }
  return bytes;
}

uint64_t freeDeviceBytes() {
  uint64_t freeBytes = 0, total = 0;
  queryVramFreeTotal(&freeBytes, &total);
  return freeBytes;
}

void rebuildHash(SimSolver* sim, int32_t count) {
  if (count <= 0) return;
  launchHashInsertActive(count, sim->activeList.as<int32_t>(), sim->slotKeys.as<uint64_t>(),
                         sim->hashKeys.as<uint64_t>(), sim->hashSlots.as<int32_t>(), sim->hashMask, &sim->stream);
}

// The allocation floor of this substep's claims (page pool on).
int32_t allocationFloor(SimSolver* sim, int32_t activeCount) {
  const int64_t tileBytes = slotBytesNow(sim);
  uint64_t headroom = commitHeadroom(sim);
  if (activeCount < sim->tileCapacity) {
    const uint64_t want = static_cast<uint64_t>(std::max(activeCount / 8, 64)) * static_cast<uint64_t>(tileBytes);
    if (headroom < want) {
      const bool raised = vmmAutoRaiseBudget();
      headroom = commitHeadroom(sim);
      const SimLowVramCallback callback = getLowVramCallback();
      if ((!raised || headroom < want) && callback) {
        if (callback(sim, want - headroom) > 0) {
          vmmAutoRaiseBudget();
          headroom = commitHeadroom(sim);
        }
      }
    }
    // A clipped pool may grow again once the device has a step's worth of room more than at the clip.
    if (sim->tileCeiling > 0 && activeCount >= sim->tileCeiling) {
      const uint64_t freeNow = freeDeviceBytes();
      if (freeNow >= want + sim->freeVramAtClip) {
        logPrint("VRAM: %zu MB free now (%zu MB when the pool clipped at %d tiles) -- the sim may grow again",
                 static_cast<size_t>(freeNow / kMiB), static_cast<size_t>(sim->freeVramAtClip / kMiB),
                 sim->tileCeiling);
        sim->tileCeiling = 0;
      }
    }
  }
  int64_t allowed = sim->tileCapacity;
  if (tileBytes > 0) {
    const uint64_t fromBudget = headroom / static_cast<uint64_t>(tileBytes);
    allowed = std::min<int64_t>(allowed, activeCount + static_cast<int64_t>(std::min<uint64_t>(fromBudget, INT32_MAX)));
  } else {
    allowed = std::min<int64_t>(allowed, activeCount);
  }
  if (sim->tileCeiling > 0 && sim->tileCeiling < allowed) allowed = sim->tileCeiling;
  return static_cast<int32_t>(std::max<int64_t>(sim->tileCapacity - allowed, 0));
}

void markMainEmitter(SimSolver* sim, const SimParams& p, const StepFrameValues& f) {
  if (f.layerUsable) {
    if (tileBoxEmpty(f.layerBox)) return;
    BoxMarkRequest r{};
    r.box = f.layerBox;
    for (int a = 0; a < 3; ++a) {
      r.current.origin[a] = p.layerPos[a];
      r.current.right[a] = p.layerRight[a];
      r.current.up[a] = p.layerUp[a];
      r.current.normal[a] = p.layerNormal[a];
      r.previous.origin[a] = p.layerPrevPlane[0][a];
      r.previous.right[a] = p.layerPrevPlane[1][a];
      r.previous.up[a] = p.layerPrevPlane[2][a];
      r.previous.normal[a] = p.layerPrevPlane[3][a];
    }
    r.coverage = sim->layerCoverage.as<float>();
    r.reach = p.layerHalfThick + 0.5f * std::max(p.layerHalfThick * p.emitSoftness, 0.5f) + 2.0f;
    launchMarkBoxTiles(sim, r);
    return;
  }
  if (tileBoxEmpty(f.primaryBox)) return;
  if (p.emitInterp) {
    BoxMarkRequest r{};
    r.box = f.primaryBox;
    launchMarkBoxTiles(sim, r);
  } else {
    launchMarkEmitterTiles(sim, f.primaryBox, p.emitPos, tuning::emitterBoxScale * p.emitRadius);
  }
}

void markStackedEmitters(SimSolver* sim, const SimParams& p) {
  const int32_t n = std::clamp(p.stackedCount, 0, kMaxStackedEmitters);
  for (int32_t k = 0; k < n; ++k) {
    const StackedEmitter& e = p.stacked[k];
    const bool sources = e.density > 0.0f || e.temperature > 0.0f || e.fuel > 0.0f ||
                         (p.pyroModel && p.clampEmitFlame && p.stackedSlotTail[k] > 0.0f);
    if (!sources || e.points != 0 || e.shape == 5) continue;
    if (e.layer) {
      EmitterBoxPlacement current, previous;
      stackedEmitterPlacements(e, &current, &previous);
      BoxMarkRequest r{};
      if (!colliderSweptBounds(current, previous, &r.box)) continue;
      launchMarkBoxTiles(sim, r);
    } else {
      // Its bounding radius (the largest half extent), 1 when not positive.
      const float radius = e.maxHalfExtentA > 0.0f ? e.maxHalfExtentA : 1.0f;
      float lo[3], hi[3];
      for (int a = 0; a < 3; ++a) {
        lo[a] = e.pos[a] - radius;
        hi[a] = e.pos[a] + radius;
      }
      const TileBox box = tileBoxOfVoxels(lo, hi);
      if (!tileBoxEmpty(box)) launchMarkEmitterTiles(sim, box, e.pos, radius);
    }
  }
}

void markPoints(SimSolver* sim) {
  if (sim->pointCount <= 0) return;
  if (sim->pointListCounters.data) zeroDeviceArray32(&sim->pointListCounters, &sim->stream);
  launchPointTileMarks(sim, false);
  launchPointTileMarks(sim, true);
}

void dilate(SimSolver* sim, const StepFrameValues& f) {
  const int32_t n = f.previousActive;
  if (n <= 0) return;
  // The second launch reaches the neighbours the first one claimed; a claim
  // the first refused is tried (and counted) again.
  for (int pass = 0; pass < 2; ++pass)
    launchDilateActiveTiles(n, sim->activeList.as<int32_t>(), sim->slotKeys.as<uint64_t>(),
                            sim->tileMaxDensity.as<float>(), sim->tileMaxTemperature.as<float>(),
                            sim->tileMaxFuel.as<float>(), tuning::dilateDensity, tuning::dilateTemperature,
                            sim->hashKeys.as<uint64_t>(), sim->hashSlots.as<int32_t>(), sim->hashMask,
                            sim->freeList.as<int32_t>(), sim->freeCount.as<int32_t>(),
                            sim->claimOverflow.as<int32_t>(), sim->activeCount.as<int32_t>(),
                            sim->slotMarks.as<int32_t>(), sim->dilateSource.as<uint64_t>(), 1, f.cull, &sim->stream);
}

void buildPointLists(SimSolver* sim, StepFrameValues& f) {
  f.pointEntries = 0;
  if (sim->pointCount <= 0 || f.activeCount <= 0 || !sim->pointListCounters.data) return;
  int32_t entries = 0;
  if (copyDeviceToHostAsync(&entries, sim->pointListCounters.data, sizeof(entries), &sim->stream) != cudaSuccess)
    return;
  if (cudaStreamSynchronize(sim->stream.stream) != cudaSuccess || entries <= 0) return;
  if (sim->pointList.count < static_cast<uint64_t>(entries)) {
    const uint64_t grown = static_cast<uint64_t>(entries) + static_cast<uint64_t>(entries) / 2 + 4096;
    if (!allocDeviceArray32(&sim->pointList, grown)) {
      // No lists, so no point splat this substep.
      if (!f.pointListRefusalLogged)
        logPrint("POINTS: point list could not grow to %d (tile, segment) pairs -- no point splat this substep",
                 entries);
      f.pointListRefusalLogged = true;
      return;
    }
  }
  buildPointTileLists(sim, entries);
  f.pointEntries = entries;
}

// Returns the activation's new tiles to the free list and rebuilds the hash
// from the tiles active before it: the tables are as they were at its start.
void rollBackActivation(SimSolver* sim, int32_t activeCount, int32_t previousActive) {
  const int32_t n = activeCount - previousActive;
  if (n > 0)
    launchReleaseSlots(sim->activeList.as<int32_t>(), previousActive, n, sim->freeList.as<int32_t>(),
                       sim->freeCount.as<int32_t>(), sim->idleChecks.as<int32_t>(), &sim->stream);
  // The copy takes its bytes at the call; the wait below ends the rollback.
  const int32_t count = previousActive;
  copyHostToDeviceAsync(sim->activeCount.data, &count, sizeof(count), &sim->stream);
  fillDeviceArray64(&sim->hashKeys, 0xFF, &sim->stream);
  rebuildHash(sim, previousActive);
  syncCudaStream(&sim->stream);
}

// Commits the pools for the active tiles. False when they could not be
// committed and the activation was rolled back without a clip.
bool commitPool(SimSolver* sim, StepFrameValues& f) {
  const int32_t slots = readSlotHighWater(sim, f.activeCount) + 1;
  if (slots <= 0) return true;
  bool ok = resizeFieldChannels(sim, slots);
  if (!ok && sim->mgHierarchy) {
    logPrint("Part B: page budget exhausted mapping %d slots -- releasing the MG hierarchy and retrying", slots);
    releaseMgHierarchy(sim);
    ok = resizeFieldChannels(sim, slots);
  }
  const SimLowVramCallback callback = getLowVramCallback();
  if (!ok && callback) {
    const uint64_t slotBytes = static_cast<uint64_t>(tileBytesFor(sim->hasColour, sim->flameLive, sim->hasPressureHistory));
    const uint64_t bytes = slotBytes * static_cast<uint64_t>(std::max(slots - sim->committedSlots, tuning::commitSpareSlots));
    logPrint("Part B: commit failed mapping %d slots -- asking idle sims to release memory", slots);
    if (callback(sim, bytes) > 0) {
      vmmAutoRaiseBudget();
      ok = resizeFieldChannels(sim, slots);
    }
  }
  if (ok) {
    trimFieldChannels(sim, slots + tuning::commitSpareSlots);
    return true;
  }

  sim->outOfVram = true;
  logPrint("Part B: tile pool commit FAILED for %d slots \u2014 rolling back activation %d->%d and aborting step "
           "(VRAM exhausted)",
           slots, f.activeCount, f.previousActive);
  const int32_t dropped = f.activeCount - f.previousActive;
  rollBackActivation(sim, f.activeCount, f.previousActive);
  if (!sim->clipAllowed) return false;

  sim->outOfVram = false;
  sim->shortfallTiles += std::max(dropped, 0);
  if (sim->tileCeiling == 0 || f.previousActive < sim->tileCeiling) sim->tileCeiling = std::max(f.previousActive, 1);
  sim->freeVramAtClip = freeDeviceBytes();
  logPrint("Part B: clip on pool full -- continuing with %d tiles (%d dropped), tile ceiling now %d",
           f.previousActive, dropped, sim->tileCeiling);
  f.activeCount = f.previousActive;
  return true;
}

}  // namespace

void prepareTileBudget(SimSolver* sim, StepFrameValues& f) {
  const int32_t floor = isVmmPoolEnabled() ? allocationFloor(sim, f.activeCount) : 0;
  launchSetAllocFloor(floor, &sim->stream);
  fillDeviceArray64(&sim->hashKeys, 0xFF, &sim->stream);
  fillDeviceArray32(&sim->hashSlots, 0xFF, &sim->stream);
  rebuildHash(sim, f.activeCount);
}

ActivationOutcome activateTiles(SimSolver* sim, const SimParams& p, StepFrameValues& f) {
  zeroDeviceArray32(&sim->slotMarks, &sim->stream);
  zeroDeviceArray64(&sim->dilateSource, &sim->stream);
  f.previousActive = f.activeCount;

  markMainEmitter(sim, p, f);
  markStackedEmitters(sim, p);
  claimCurveTiles(sim);
  markPoints(sim);
  dilate(sim, f);
  readActiveCount(sim, &f.activeCount);
  buildPointLists(sim, f);

  if (isVmmPoolEnabled() && f.activeCount > 0 && !commitPool(sim, f)) return ActivationOutcome::Failed;

  const int32_t added = f.activeCount - f.previousActive;
  if (added > 0) {
    zeroNewSlots(sim, f.previousActive, added);
    seedNewTileVelocity(sim, f.previousActive, added);
  }
  return f.activeCount > 0 ? ActivationOutcome::Active : ActivationOutcome::NoTiles;
}

void runContinuityPass(SimSolver* sim, const SimParams& p, const StepFrameValues& f,
                       const NmbAdvectSurfaces& surfaces) {
  __half* density = static_cast<__half*>(sim->density.data);
  __half* fuel = liveFuel(sim);
  const bool solids = surfaces.floorOn != 0 || surfaces.colliderCount > 0;
  __half* const channels[5] = {density, fuel, nullptr, nullptr, nullptr};
  launchContinuityScale(f.activeCount, sim->activeList.as<int32_t>(), static_cast<const __half*>(sim->velocityX.data),
                        static_cast<const __half*>(sim->velocityY.data),
                        static_cast<const __half*>(sim->velocityZ.data), channels, p.dt,
                        tuning::continuityMaxExponent, 0, p.useStaggered, surfaces,
                        solids ? sim->slotKeys.as<uint64_t>() : nullptr, tuning::continuitySurfaceOffset,
                        tuning::continuitySurfaceWidth, sim->stream.stream);
  __half* scaled[2] = {density, fuel};
  haloFillHalfList(stepHaloTables(sim, f.activeCount), 0, 2, scaled, 2);
}

HaloTables stepHaloTables(SimSolver* sim, int32_t activeCount) { return solverHaloTables(sim, activeCount); }
