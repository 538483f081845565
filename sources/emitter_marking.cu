#include "nmb_cuda.h"

#include "sources/emitter_marking.h"

#include "core/sim_solver.h"
#include "core/tile_grid.h"
#include "sources/services.h"

#include <cmath>

namespace {

__device__ __forceinline__ void tileOfThread(int32_t i, int32_t tx0, int32_t ty0, int32_t tz0, int32_t nx, int32_t ny,
                                             int32_t* tx, int32_t* ty, int32_t* tz) {
  *tx = tx0 + i % nx;
  *ty = ty0 + (i / nx) % ny;
  *tz = tz0 + i / (nx * ny);
}

// Claims the tile (a key already in the hash keeps its slot) and flags its
// slot as an emitter seed.
__device__ __forceinline__ void claimAndSeed(int32_t tx, int32_t ty, int32_t tz, const NmbTileClaimTables& t) {
  const int32_t slot = claimTileSlot(makeTileKey(tx, ty, tz), t.hashKeys, t.hashSlots, t.hashMask, t.freeList,
                                     t.freeCount, t.claimShortfall, t.activeList, t.activeCount, t.slotKeys);
  if (slot >= 0) t.seedFlags[slot] = 1;
}

__device__ __forceinline__ int32_t rangeThread() {
  return static_cast<int32_t>(blockIdx.x) * static_cast<int32_t>(blockDim.x) + static_cast<int32_t>(threadIdx.x);
}

// Tiles of a range; 0 for a range that marks nothing (non-positive count, or
// more tiles than the marking takes).
int32_t rangeTiles(const TileBox& box) {
  if (tileBoxEmpty(box)) return 0;
  return box.count[0] * box.count[1] * box.count[2];
}

}  // namespace

__global__ void markEmitterTilesKernel(int32_t tx0, int32_t ty0, int32_t tz0, int32_t nx, int32_t ny, int32_t nz,
                                       float cx, float cy, float cz, float radius, NmbTileClaimTables tables) {
  const int32_t i = rangeThread();
  if (i >= nx * ny * nz) return;
  int32_t tx, ty, tz;
  tileOfThread(i, tx0, ty0, tz0, nx, ny, &tx, &ty, &tz);
  // Nearest point of the tile's box to the centre.
  const float lo[3] = {32.0f * tx, 32.0f * ty, 32.0f * tz};
  const float c[3] = {cx, cy, cz};
  float d2 = 0.0f;
  for (int a = 0; a < 3; ++a) {
    const float p = fminf(fmaxf(c[a], lo[a]), lo[a] + 32.0f);
    d2 += (p - c[a]) * (p - c[a]);
  }
  if (d2 > radius * radius) return;
  claimAndSeed(tx, ty, tz, tables);
}

#if defined(NMB_BACKEND_CUDA)
__host__ __device__
#endif
bool planePoseReachesTile(const NmbPlanePose& pose, const float* coverage, int32_t tx, int32_t ty, int32_t tz,
                          float band) {
  const float* r = pose.right;
  const float* u = pose.up;
  const float rr = r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
  const float uu = u[0] * u[0] + u[1] * u[1] + u[2] * u[2];
  if (!(rr >= 1e-6f) || !(uu >= 1e-6f)) return false;
  float uMin = 1e30f, uMax = -1e30f, vMin = 1e30f, vMax = -1e30f, wMin = 1e30f, wMax = -1e30f;
  for (int corner = 0; corner < 8; ++corner) {
    const float d0 = 32.0f * static_cast<float>(tx + (corner & 1)) - pose.origin[0];
    const float d1 = 32.0f * static_cast<float>(ty + ((corner >> 1) & 1)) - pose.origin[1];
    const float d2 = 32.0f * static_cast<float>(tz + ((corner >> 2) & 1)) - pose.origin[2];
    const float cu = (r[0] * d0 + r[1] * d1 + r[2] * d2) / rr;
    const float cv = (u[0] * d0 + u[1] * d1 + u[2] * d2) / uu;
    const float cw = pose.normal[0] * d0 + pose.normal[1] * d1 + pose.normal[2] * d2;
    uMin = fminf(uMin, cu);
    uMax = fmaxf(uMax, cu);
    vMin = fminf(vMin, cv);
    vMax = fmaxf(vMax, cv);
    wMin = fminf(wMin, cw);
    wMax = fmaxf(wMax, cw);
  }
  if (wMin > band || wMax < -band) return false;
  const float u0 = 0.5f * uMin + 0.5f - kCoverageMargin, u1 = 0.5f * uMax + 0.5f + kCoverageMargin;
  const float v0 = 0.5f * vMin + 0.5f - kCoverageMargin, v1 = 0.5f * vMax + 0.5f + kCoverageMargin;
  if (fminf(u1, v1) < 0.0f || fmaxf(u0, v0) > 1.0f) return false;
  // Window cells; the bounds are clamped as floats first so that a far window
  // cannot overflow the integer conversion.
  const float last = static_cast<float>(kCoverageCells - 1);
  const int32_t i0 = static_cast<int32_t>(fminf(fmaxf(truncf(64.0f * u0), 0.0f), last));
  const int32_t i1 = static_cast<int32_t>(fminf(fmaxf(truncf(64.0f * u1), 0.0f), last));
  const int32_t j0 = static_cast<int32_t>(fminf(fmaxf(truncf(64.0f * v0), 0.0f), last));
  const int32_t j1 = static_cast<int32_t>(fminf(fmaxf(truncf(64.0f * v1), 0.0f), last));
  for (int32_t j = j0; j <= j1; ++j)
    for (int32_t i = i0; i <= i1; ++i)
      if (coverage[j * kCoverageCells + i] > kCoverageThreshold) return true;
  return false;
}

__global__ void markBoxTilesKernel(int32_t tx0, int32_t ty0, int32_t tz0, int32_t nx, int32_t ny, int32_t nz,
                                   NmbTileClaimTables tables, const float* coverage, NmbPlanePose current,
                                   NmbPlanePose previous, float band) {
  const int32_t i = rangeThread();
  if (i >= nx * ny * nz) return;
  int32_t tx, ty, tz;
  tileOfThread(i, tx0, ty0, tz0, nx, ny, &tx, &ty, &tz);
  if (coverage && !planePoseReachesTile(current, coverage, tx, ty, tz, band) &&
      !planePoseReachesTile(previous, coverage, tx, ty, tz, band))
    return;
  claimAndSeed(tx, ty, tz, tables);
}

NmbTileClaimTables simClaimTables(SimSolver* sim) {
  NmbTileClaimTables t{};
  t.hashKeys = sim->hashKeys.as<uint64_t>();
  t.hashSlots = sim->hashSlots.as<int32_t>();
  t.hashMask = sim->hashKeys.data ? sim->hashMask : -1;
  t.freeList = sim->freeList.as<int32_t>();
  t.freeCount = sim->freeCount.as<int32_t>();
  t.claimShortfall = sim->claimOverflow.as<int32_t>();
  t.activeList = sim->activeList.as<int32_t>();
  t.activeCount = sim->activeCount.as<int32_t>();
  t.slotKeys = sim->slotKeys.as<uint64_t>();
  t.seedFlags = sim->slotMarks.as<int32_t>();
  return t;
}

void launchMarkEmitterTiles(SimSolver* sim, const TileBox& box, const float centre[3], float radius) {
  const int32_t tiles = sim ? rangeTiles(box) : 0;
  if (tiles <= 0) return;
  const int32_t blocks = (tiles + kMarkThreads - 1) / kMarkThreads;
  NMB_LAUNCH(markEmitterTilesKernel, dim3(blocks), dim3(kMarkThreads), 0, sim->stream.stream)
  (box.first[0], box.first[1], box.first[2], box.count[0], box.count[1], box.count[2], centre[0], centre[1],
   centre[2], radius, simClaimTables(sim));
}

void launchMarkBoxTiles(SimSolver* sim, const BoxMarkRequest& request) {
  const int32_t tiles = sim ? rangeTiles(request.box) : 0;
  if (tiles <= 0) return;
  NmbPlanePose current{}, previous{};
  for (int a = 0; a < 3; ++a) {
    current.origin[a] = request.current.origin[a];
    current.right[a] = request.current.right[a];
    current.up[a] = request.current.up[a];
    current.normal[a] = request.current.normal[a];
    previous.origin[a] = request.previous.origin[a];
    previous.right[a] = request.previous.right[a];
    previous.up[a] = request.previous.up[a];
    previous.normal[a] = request.previous.normal[a];
  }
  const int32_t blocks = (tiles + kMarkThreads - 1) / kMarkThreads;
  const TileBox& b = request.box;
  NMB_LAUNCH(markBoxTilesKernel, dim3(blocks), dim3(kMarkThreads), 0, sim->stream.stream)
  (b.first[0], b.first[1], b.first[2], b.count[0], b.count[1], b.count[2], simClaimTables(sim), request.coverage,
   current, previous, request.reach);
}
