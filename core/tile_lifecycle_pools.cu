// Channel pool commits and trims, the fire group's switch between private
// pages and the shared zero page, and the end-of-step zero page check.
//
// A fire channel is flagged live only over committed pages that were cleared:
// every range a live fire channel newly commits is zeroed on the stream, and a
// channel whose pages cannot be had is put back on the zero page (or left
// without pages and reported) instead of being flagged live.
#include "nmb_cuda.h"

#include "core/tile_lifecycle.h"

#include "core/channel_pool.h"
#include "core/gpu_memory.h"
#include "core/page_pool.h"
#include "core/sim_solver.h"

#include <algorithm>

namespace {

uint64_t halfBytes(int32_t slots) { return static_cast<uint64_t>(std::max(slots, 0)) * kSimTileValues * 2; }
uint64_t floatBytes(int32_t slots) { return static_cast<uint64_t>(std::max(slots, 0)) * kSimTileValues * 4; }

// Bytes of private pages the pool holds (0 for plain pools and zero-page aliases).
uint64_t privateBytes(ChannelPool* pool) { return pool->pageBacked ? getReservationBytes(pool) : 0; }

// Commits a fire channel for `bytes` and zeros whatever pages the commit added,
// also when it stopped part way: no page of a live fire channel is left
// holding what its previous owner wrote.
bool commitFireCleared(SimSolver* sim, ChannelPool* pool, uint64_t bytes) {
  if (!pool->pageBacked) return commitChannelPool(pool, bytes);
  const uint64_t before = privateBytes(pool);
  const bool ok = commitChannelPool(pool, bytes);
  const uint64_t after = privateBytes(pool);
  if (after > before &&
      memsetDeviceAsync(static_cast<char*>(pool->data) + before, 0, after - before, &sim->stream) != cudaSuccess)
    return false;
  return ok;
}

// Maps the shared zero page over the first `bytes` of a fire channel, giving
// back any private pages first. Plain pools: nothing to do.
bool aliasFireZero(ChannelPool* pool, uint64_t bytes) {
  if (!pool->pageBacked) return true;
  if (privateBytes(pool) > 0) shrinkChannelPool(pool, 0);
  return vmmAliasShared(pool, bytes);
}

// Makes a fire channel private: drops what it maps, commits `bytes` and clears them.
bool makeFirePrivate(SimSolver* sim, ChannelPool* pool, uint64_t bytes) {
  shrinkChannelPool(pool, 0);
  return commitFireCleared(sim, pool, bytes);
}

// Gives back every page of a fire channel after a failed switch. The clears
// of the pages it did get may still be queued on the stream: wait for them
// before the pages are unmapped.
void dropFirePages(SimSolver* sim, ChannelPool* pool) {
  syncCudaStream(&sim->stream);
  shrinkChannelPool(pool, 0);
}

// After a failed switch to private pages: the channel goes back to the zero page.
void backToZeroPage(SimSolver* sim, ChannelPool* pool, uint64_t bytes) {
  dropFirePages(sim, pool);
  aliasFireZero(pool, bytes);
}

uint64_t fireBytes(const SimSolver* sim) { return halfBytes(sim->committedSlots); }

}  // namespace

bool resizeFieldChannels(SimSolver* sim, int32_t slots) {
  if (!sim) return false;
  const uint64_t half = halfBytes(slots);
  const uint64_t flt = floatBytes(slots);
  // Pools are remapped below: nothing may still read them.
  syncCudaStream(&sim->stream);

  bool ok = commitChannelPool(&sim->density, half);
  ok = commitChannelPool(&sim->temperature, half) && ok;

  if (sim->flameLive) {
    ok = commitFireCleared(sim, &sim->flame, half) && ok;
    // Fuel and crackle follow their own flags: a dormant one stays on the zero
    // page, or goes private when that page cannot be mapped.
    struct Member {
      ChannelPool* pool;
      bool* live;
    } members[] = {{&sim->fuel, &sim->fuelLive}, {&sim->crackle, &sim->crackleLive}};
    for (Member& m : members) {
      if (*m.live) {
        ok = commitFireCleared(sim, m.pool, half) && ok;
      } else if (m.pool->pageBacked && !aliasFireZero(m.pool, half)) {
        if (makeFirePrivate(sim, m.pool, half)) {
          *m.live = true;
        } else {
          // Neither the zero page nor private pages: not live, and the step
          // cannot run on this channel.
          dropFirePages(sim, m.pool);
          ok = false;
        }
      }
    }
  } else {
    ChannelPool* group[] = {&sim->fuel, &sim->flame, &sim->crackle};
    bool aliased = true;
    for (ChannelPool* p : group) aliased = aliasFireZero(p, half) && aliased;
    if (!aliased) {
      bool privateOk = true;
      for (ChannelPool* p : group) privateOk = makeFirePrivate(sim, p, half) && privateOk;
      if (privateOk) {
        sim->flameLive = sim->fuelLive = sim->crackleLive = true;
      } else {
        for (ChannelPool* p : group) dropFirePages(sim, p);
        ok = false;
      }
    }
  }

  ok = commitChannelPool(&sim->velocityX, half) && ok;
  ok = commitChannelPool(&sim->velocityY, half) && ok;
  ok = commitChannelPool(&sim->velocityZ, half) && ok;
  if (ok) sim->committedSlots = slots;

  ok = commitChannelPool(&sim->pressureA, flt) && ok;
  ok = commitChannelPool(&sim->pressureB, flt) && ok;
  ok = commitChannelPool(&sim->divergence, flt) && ok;
  if (sim->hasPressureHistory) ok = commitChannelPool(&sim->pressureHistory, half) && ok;
  if (sim->hasColour) {
    ok = commitChannelPool(&sim->colourR, half) && ok;
    ok = commitChannelPool(&sim->colourG, half) && ok;
    ok = commitChannelPool(&sim->colourB, half) && ok;
  }
  return ok;
}

void trimFieldChannels(SimSolver* sim, int32_t slots) {
  if (!sim) return;
  const uint64_t half = halfBytes(slots);
  const uint64_t flt = floatBytes(slots);
  syncCudaStream(&sim->stream);
  ChannelPool* halves[] = {&sim->density,   &sim->temperature, &sim->fuel,      &sim->flame,
                           &sim->crackle,   &sim->velocityX,   &sim->velocityY, &sim->velocityZ};
  for (ChannelPool* p : halves) shrinkChannelPool(p, half);
  shrinkChannelPool(&sim->pressureA, flt);
  shrinkChannelPool(&sim->pressureB, flt);
  shrinkChannelPool(&sim->divergence, flt);
  if (sim->hasPressureHistory) shrinkChannelPool(&sim->pressureHistory, half);
  if (sim->hasColour) {
    shrinkChannelPool(&sim->colourR, half);
    shrinkChannelPool(&sim->colourG, half);
    shrinkChannelPool(&sim->colourB, half);
  }
}

bool enableFlameChannels(SimSolver* sim) {
  if (!sim) return false;
  if (sim->flameLive) return true;
  syncCudaStream(&sim->stream);
  const uint64_t len = fireBytes(sim);
  if (sim->pyroModel) {
    if (!makeFirePrivate(sim, &sim->flame, len)) {
      backToZeroPage(sim, &sim->flame, len);
      return false;
    }
    sim->flameLive = true;
    sim->fuelLive = false;
    sim->crackleLive = false;
  } else {
    ChannelPool* group[] = {&sim->fuel, &sim->flame, &sim->crackle};
    bool ok = true;
    for (ChannelPool* p : group) ok = ok && makeFirePrivate(sim, p, len);
    if (!ok) {
      // All or nothing: the group stays dormant on the zero page.
      for (ChannelPool* p : group) backToZeroPage(sim, p, len);
      return false;
    }
    sim->flameLive = sim->fuelLive = sim->crackleLive = true;
  }
  sim->quietFireChecks = 0;
  return true;
}

bool enableFuelChannel(SimSolver* sim) {
  if (!enableFlameChannels(sim)) return false;
  if (sim->fuelLive) return true;
  syncCudaStream(&sim->stream);
  const uint64_t len = fireBytes(sim);
  if (!makeFirePrivate(sim, &sim->fuel, len)) {
    backToZeroPage(sim, &sim->fuel, len);
    return false;
  }
  sim->fuelLive = true;
  return true;
}

bool releaseFireChannels(SimSolver* sim) {
  if (!sim || !sim->flameLive || !isVmmPoolEnabled()) return true;
  syncCudaStream(&sim->stream);
  const uint64_t len = fireBytes(sim);
  ChannelPool* group[] = {&sim->fuel, &sim->flame, &sim->crackle};
  for (ChannelPool* p : group) shrinkChannelPool(p, 0);
  bool aliased = true;
  for (ChannelPool* p : group) aliased = aliasFireZero(p, len) && aliased;
  if (!aliased) {
    // The zero page cannot be had: the fire stays live on cleared private pages.
    bool ok = true;
    for (ChannelPool* p : group) ok = makeFirePrivate(sim, p, len) && ok;
    if (ok) {
      sim->flameLive = sim->fuelLive = sim->crackleLive = true;
      return true;
    }
    for (ChannelPool* p : group) dropFirePages(sim, p);
    sim->flameLive = sim->fuelLive = sim->crackleLive = false;
    return false;
  }
  ++sim->fireReleases;
  sim->flameLive = sim->fuelLive = sim->crackleLive = false;
  return true;
}

bool checkSharedZeroPage(SimSolver* sim) {
  if (!sim || !sim->tripwireCell.data) return false;
  // With the whole group private no channel reads the zero page.
  if (sim->flameLive && sim->fuelLive && sim->crackleLive) return false;
  const CUdeviceptr page = getSharedZeroPage();
  if (!page) return false;
  const uint64_t pageSize = getVmmPageSize();
  const int32_t words = static_cast<int32_t>(pageSize / 4);
  int32_t* cell = sim->tripwireCell.as<int32_t>();
  NMB_LAUNCH(zeroPageCheckKernel, 1, 1024, 0, holderStream(&sim->stream))
  (reinterpret_cast<const uint32_t*>(page), words, cell);
  int32_t written = 0;
  if (copyDeviceToHostAsync(&written, cell, sizeof(written), &sim->stream) != cudaSuccess) return false;
  if (cudaStreamSynchronize(sim->stream.stream) != cudaSuccess || written == 0) return false;

  ++sim->tripwireCount;
  zeroDeviceArray32(&sim->tripwireCell, &sim->stream);
  memsetDeviceAsync(reinterpret_cast<void*>(page), 0, pageSize, &sim->stream);
  // Whatever wrote the page was writing a fire channel: make the group private.
  enableFuelChannel(sim);
  if (!sim->crackleLive) {
    syncCudaStream(&sim->stream);
    const uint64_t len = fireBytes(sim);
    if (makeFirePrivate(sim, &sim->crackle, len))
      sim->crackleLive = true;
    else
      backToZeroPage(sim, &sim->crackle, len);
  }
  return true;
}
