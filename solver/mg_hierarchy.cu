#include "nmb_cuda.h"

#include "solver/mg_hierarchy.h"

#include "core/debug_log.h"
#include "core/page_pool.h"
#include "core/tile_lifecycle.h"

#include <algorithm>
#include <cstdio>

namespace {

// The largest hierarchy byte total built so far in the process.
uint64_t g_mgPeakBytes = 0;

void destroyHierarchy(MgHierarchy* base) {
  auto* h = static_cast<SparseMgHierarchy*>(base);
  freeMgHierarchyBuffers(h);
  delete h;
}

template <class T>
void freeBuffer(T*& p) {
  if (p) cudaFree(p);
  p = nullptr;
}

template <class T>
bool allocBuffer(T*& p, uint64_t elements) {
  void* raw = nullptr;
  const bool clean = cudaPeekAtLastError() == cudaSuccess;
  if (cudaMalloc(&raw, elements * sizeof(T)) != cudaSuccess) {
    // The failure is handled here (the solve falls back); an error that was
    // already pending stays for the step to report.
    if (clean) cudaGetLastError();
    return false;
  }
  p = static_cast<T*>(raw);
  return true;
}

uint64_t withHeadroom(uint64_t n) { return n + n / 4 + 64; }

int32_t halfUp(int32_t v) { return (v + 1) / 2; }

// Reduces the active tiles into the solver's bounds cell and reads it back:
// min x, y, z and max x, y, z (one past the end), voxels.
bool measureActiveBox(SimSolver* sim, int32_t activeCount, cudaStream_t stream, int32_t box[6]) {
  std::fill(box, box + 6, 0);
  int32_t* bounds = sim->activeBounds.as<int32_t>();
  if (!bounds || activeCount <= 0) return false;
  launchAabbInit(bounds, &sim->stream);
  launchAabbReduce(activeCount, sim->activeList.as<int32_t>(), sim->slotKeys.as<uint64_t>(), bounds, &sim->stream);
  if (cudaMemcpyAsync(box, bounds, 6 * sizeof(int32_t), cudaMemcpyDeviceToHost, stream) != cudaSuccess) return false;
  if (cudaStreamSynchronize(stream) != cudaSuccess) return false;
  return box[3] - box[0] > 0 && box[4] - box[1] > 0 && box[5] - box[2] > 0;
}

}  // namespace

int32_t mgFineSlots(const SimSolver* sim) {
  int32_t slots = sim->tileCapacity;
  if (isVmmPoolEnabled() && sim->committedSlots > 0) slots = sim->committedSlots;
  return std::max(1, std::min(slots, sim->tileCapacity));
}

void freeMgHierarchyBuffers(SparseMgHierarchy* h) {
  if (!h) return;
  freeBuffer(h->l1Solution);
  freeBuffer(h->l1Rhs);
  for (MgLevel& level : h->levels) {
    freeBuffer(level.x);
    freeBuffer(level.b);
    freeBuffer(level.mask);
  }
  auto destroy = h->destroy;
  *h = SparseMgHierarchy{};
  h->destroy = destroy;
}

bool buildMgHierarchy(SimSolver* sim, SparseMgHierarchy* h, int32_t activeCount, int32_t levelsKnob,
                      cudaStream_t stream) {
  // Keep the buffers and their capacities; everything else starts afresh.
  h->built = false;
  h->levelCount = 0;
  h->residual = nullptr;
  for (MgLevel& level : h->levels) level.nx = level.ny = level.nz = 0;
  const int32_t fineSlots = mgFineSlots(sim);
  h->slotsAtBuild = static_cast<int64_t>(fineSlots) * kSimTileValues;
  h->levelsAtBuild = levelsKnob;

  int32_t box[6];
  if (!measureActiveBox(sim, activeCount, stream, box)) {
    freeMgHierarchyBuffers(h);
    return false;
  }
  for (int32_t a = 0; a < 3; ++a) {
    h->boxOrigin[a] = box[a];
    h->boxExtent[a] = box[a + 3] - box[a];
  }

  // L1: virtual dims only (the cells live per tile slot).
  MgLevel& l1 = h->levels[0];
  l1.nx = halfUp(h->boxExtent[0]);
  l1.ny = halfUp(h->boxExtent[1]);
  l1.nz = halfUp(h->boxExtent[2]);
  const uint64_t l1Needed = static_cast<uint64_t>(fineSlots) * kMgL1CellsPerTile;
  bool ok = true;
  if (h->l1Capacity < l1Needed || !h->l1Solution || !h->l1Rhs) {
    freeBuffer(h->l1Solution);
    freeBuffer(h->l1Rhs);
    h->l1Capacity = 0;
    const uint64_t n = withHeadroom(l1Needed);
    ok = allocBuffer(h->l1Solution, n) && allocBuffer(h->l1Rhs, n);
    if (ok) h->l1Capacity = n;
  }
  if (ok) h->levelCount = 1;

  bool more = ok && levelsKnob != 1 && std::max({l1.nx, l1.ny, l1.nz}) >= kMgCoarsestEdge;
  while (more) {
    const MgLevel& finer = h->levels[h->levelCount - 1];
    const int32_t i = h->levelCount;
    MgLevel& level = h->levels[i];
    level.nx = halfUp(finer.nx);
    level.ny = halfUp(finer.ny);
    level.nz = halfUp(finer.nz);
    const uint64_t n = static_cast<uint64_t>(level.nx) * level.ny * level.nz;
    if (h->levelCapacity[i] < n || !level.x || !level.b || !level.mask) {
      freeBuffer(level.x);
      freeBuffer(level.b);
      freeBuffer(level.mask);
      h->levelCapacity[i] = 0;
      const uint64_t grown = withHeadroom(n);
      if (!(allocBuffer(level.x, grown) && allocBuffer(level.b, grown) && allocBuffer(level.mask, grown))) {
        ok = false;
        break;
      }
      h->levelCapacity[i] = grown;
    }
    h->levelCount += 1;
    more = !(levelsKnob > 0 && h->levelCount >= levelsKnob) &&
           std::max({level.nx, level.ny, level.nz}) >= kMgCoarsestEdge && h->levelCount < kMgMaxLevels;
  }
  if (!ok) {
    freeMgHierarchyBuffers(h);
    return false;
  }

  uint64_t bytes = static_cast<uint64_t>(fineSlots) * kMgL1CellsPerTile * 2 * sizeof(float);
  for (int32_t i = 1; i < h->levelCount; ++i)
    bytes += static_cast<uint64_t>(h->levels[i].nx) * h->levels[i].ny * h->levels[i].nz * 9;
  if (bytes > g_mgPeakBytes && isLogEnabled()) {
    g_mgPeakBytes = bytes;
    const double mib = static_cast<double>(bytes) / 1048576.0;
    std::printf("  [mg-vram] new peak %.0f MiB = L0 scratch %.0f (%zu tiles) + coarse %.0f (sparse L1, virtual "
                "%dx%dx%d, %d levels)\n",
                mib, 0.0, static_cast<size_t>(fineSlots), mib, l1.nx, l1.ny, l1.nz, h->levelCount);
    std::fflush(stdout);
  }
  h->built = true;
  return true;
}

bool ensureMgHierarchy(SimSolver* sim, int32_t activeCount, int32_t levelsKnob, cudaStream_t stream,
                       SparseMgHierarchy** out) {
  *out = nullptr;
  int32_t box[6];
  if (!measureActiveBox(sim, activeCount, stream, box)) return false;
  auto* h = static_cast<SparseMgHierarchy*>(sim->mgHierarchy);
  if (!h) {
    h = new SparseMgHierarchy();
    h->destroy = destroyHierarchy;
    sim->mgHierarchy = h;
  } else {
    const bool sameExtent = box[3] - box[0] == h->boxExtent[0] && box[4] - box[1] == h->boxExtent[1] &&
                            box[5] - box[2] == h->boxExtent[2];
    const bool current = h->built && sameExtent && levelsKnob == h->levelsAtBuild &&
                         h->slotsAtBuild >= static_cast<int64_t>(mgFineSlots(sim)) * kSimTileValues;
    if (current) {
      // A box that moved by whole tiles keeps the hierarchy at its new origin.
      for (int32_t a = 0; a < 3; ++a) h->boxOrigin[a] = box[a];
      *out = h;
      return true;
    }
  }
  if (!buildMgHierarchy(sim, h, activeCount, levelsKnob, stream)) return false;
  *out = h;
  return true;
}
