#include "nmb_cuda.h"

#include "solver/mg_level_masks.h"

#include "core/sim_solver.h"
#include "core/tile_grid.h"
#include "solver/mg_hierarchy.h"

namespace {

constexpr int32_t kFlatThreads = 256;
// L2 cells per axis of one tile.
constexpr int32_t kL2PerTile = kTileSize / 4;

}  // namespace

__global__ void __launch_bounds__(1024) markL2MaskKernel(const int32_t* activeList, const uint64_t* slotKeys,
                                                         uint8_t* mask, int32_t originX, int32_t originY,
                                                         int32_t originZ, int32_t nx, int32_t ny, int32_t nz) {
  const int32_t ci = threadIdx.x, cj = threadIdx.y;
  if (ci >= kL2PerTile || cj >= kL2PerTile) return;
  const uint64_t key = slotKeys[activeList[blockIdx.x]];
  const int32_t i = (tileKeyX(key) * kTileSize - originX) / 4 + ci;
  const int32_t j = (tileKeyY(key) * kTileSize - originY) / 4 + cj;
  const int32_t k0 = (tileKeyZ(key) * kTileSize - originZ) / 4;
  if (i < 0 || i >= nx || j < 0 || j >= ny) return;
  for (int32_t ck = 0; ck < kL2PerTile; ++ck) {
    const int32_t k = k0 + ck;
    if (k >= 0 && k < nz) mask[(static_cast<int64_t>(k) * ny + j) * nx + i] = 1;
  }
}

__global__ void __launch_bounds__(256) denseMaskKernel(const uint8_t* mask, int32_t nx, int32_t ny, int32_t nz,
                                                       uint8_t* coarseMask, int32_t cnx, int32_t cny, int32_t cnz) {
  const int64_t index = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (index >= static_cast<int64_t>(cnx) * cny * cnz) return;
  const int32_t ci = static_cast<int32_t>(index % cnx);
  const int32_t cj = static_cast<int32_t>((index / cnx) % cny);
  const int32_t ck = static_cast<int32_t>(index / (static_cast<int64_t>(cnx) * cny));
  uint8_t covered = 0;
  for (int32_t c = 0; c < 8; ++c) {
    const int32_t i = 2 * ci + (c & 1), j = 2 * cj + ((c >> 1) & 1), k = 2 * ck + (c >> 2);
    if (i < nx && j < ny && k < nz && mask[(static_cast<int64_t>(k) * ny + j) * nx + i]) covered = 1;
  }
  coarseMask[index] = covered;
}

cudaError_t buildMgLevelMasks(SparseMgHierarchy* h, SimSolver* sim, int32_t activeCount, cudaStream_t stream) {
  if (!h || h->levelCount < 2 || activeCount <= 0) return cudaSuccess;
  cudaError_t first = cudaSuccess;
  auto note = [&first](cudaError_t e) {
    if (first == cudaSuccess) first = e;
  };
  const MgLevel& l2 = h->levels[1];
  note(cudaMemsetAsync(l2.mask, 0, static_cast<size_t>(l2.nx) * l2.ny * l2.nz, stream));
  NMB_LAUNCH(markL2MaskKernel, activeCount, dim3(32, 32), 0, stream)
  (sim->activeList.as<int32_t>(), sim->slotKeys.as<uint64_t>(), l2.mask, h->boxOrigin[0], h->boxOrigin[1],
   h->boxOrigin[2], l2.nx, l2.ny, l2.nz);
  note(cudaPeekAtLastError());
  for (int32_t i = 2; i < h->levelCount; ++i) {
    const MgLevel& finer = h->levels[i - 1];
    const MgLevel& level = h->levels[i];
    const int64_t cells = static_cast<int64_t>(level.nx) * level.ny * level.nz;
    NMB_LAUNCH(denseMaskKernel, static_cast<int32_t>((cells + kFlatThreads - 1) / kFlatThreads), kFlatThreads, 0,
               stream)
    (finer.mask, finer.nx, finer.ny, finer.nz, level.mask, level.nx, level.ny, level.nz);
    note(cudaPeekAtLastError());
  }
  return first;
}
