#include "nmb_cuda.h"

#include "solver/mg_fine_level.h"

#include "core/tile_grid.h"
#include "solver/mg_transfer.h"
#include "solver/pressure_operator.h"
#include "solver/transport_sampling.h"

using namespace transport;

__device__ float g_mgRScale = kMgRestrictScale;

namespace {

constexpr int32_t kL1Row = kMgL1Edge;
constexpr int32_t kL1Plane = kMgL1Edge * kMgL1Edge;
constexpr int32_t kL1Cells = kL1Plane * kMgL1Edge;

// Index of neighbour tile offset (dx, dy, dz), each -1..1, in a 27-entry table.
NMB_TR_DI int32_t around(int32_t dx, int32_t dy, int32_t dz) { return ((dz + 1) * 3 + (dy + 1)) * 3 + (dx + 1); }

// Tile offset of an L1 index -1..16 of a tile's 16 cells, and the index
// wrapped into that tile.
NMB_TR_DI int32_t tileStep(int32_t c) { return c < 0 ? -1 : (c >= kMgL1Edge ? 1 : 0); }
NMB_TR_DI int32_t wrapL1(int32_t c) { return c & (kMgL1Edge - 1); }

}  // namespace

__global__ void __launch_bounds__(1024) zeroL0Kernel(const int32_t* activeList, float* x) {
  float* c = tileCore(x, activeList[blockIdx.x]);
  for (int32_t z = 0; z < kTileSize; ++z) c[at(threadIdx.x, threadIdx.y, z)] = 0.0f;
}

__global__ void __launch_bounds__(1024) mgRbgsL0Kernel(const int32_t* activeList, const int32_t* faceNeighbours,
                                                       float* x, const float* b, int32_t colour,
                                                       float farFieldWeight) {
  const int32_t slot = activeList[blockIdx.x];
  const int32_t tx = threadIdx.x, ty = threadIdx.y;
  const pressure::FaceSlots nb = pressure::loadFaceSlots(faceNeighbours, slot);
  float* p = tileCore(x, slot);
  const float* r = tileCore(b, slot);
  // Cells of the other colour are only read, here and in the neighbour tiles.
  for (int32_t z = (colour ^ tx ^ ty) & 1; z < kTileSize; z += 2) {
    const int32_t i = at(tx, ty, z);
    p[i] = (pressure::neighbourSum(x, p, nb, tx, ty, z, p[i], farFieldWeight) - r[i]) * (1.0f / 6.0f);
  }
}

__global__ void __launch_bounds__(1024) mgResidualL0Kernel(const int32_t* activeList, const int32_t* faceNeighbours,
                                                           const float* x, const float* b, float* r,
                                                           float farFieldWeight) {
  const int32_t slot = activeList[blockIdx.x];
  const int32_t tx = threadIdx.x, ty = threadIdx.y;
  const pressure::FaceSlots nb = pressure::loadFaceSlots(faceNeighbours, slot);
  const float* p = tileCore(x, slot);
  const float* rhs = tileCore(b, slot);
  float* out = tileCore(r, slot);
  for (int32_t z = 0; z < kTileSize; ++z) {
    const int32_t i = at(tx, ty, z);
    const float own = p[i];
    out[i] = rhs[i] - (pressure::neighbourSum(x, p, nb, tx, ty, z, own, farFieldWeight) - 6.0f * own);
  }
}

__global__ void __launch_bounds__(256) restrictFineToL1SparseKernel(const int32_t* activeList, const float* r,
                                                                    float* l1Rhs) {
  const int32_t slot = activeList[blockIdx.x];
  const int32_t i = threadIdx.x, j = threadIdx.y;
  const float* res = tileCore(r, slot);
  float* out = l1Rhs + static_cast<int64_t>(slot) * kL1Cells;
  const float scale = g_mgRScale;
  for (int32_t k = 0; k < kMgL1Edge; ++k) {
    const float* c = res + at(2 * i, 2 * j, 2 * k);
    const float sum = ((c[0] + c[1]) + (c[kRow] + c[kRow + 1])) +
                      ((c[kPlane] + c[kPlane + 1]) + (c[kPlane + kRow] + c[kPlane + kRow + 1]));
    out[(k * kL1Row + j) * kL1Row + i] = scale * sum;
  }
}

__global__ void __launch_bounds__(1024)
    prolongL1ToFineSparseKernel(const int32_t* activeList, const uint64_t* slotKeys, const int32_t* faceNeighbours,
                                const uint64_t* hashKeys, const int32_t* hashSlots, int32_t hashMask, float* x,
                                const float* l1Solution, float ghostWeight) {
  // The 27 tiles around this one (the centre is the tile itself): faces from
  // the face table, edges and corners from the tile hash.
  __shared__ int32_t tiles[27];
  const int32_t slot = activeList[blockIdx.x];
  const int32_t tx = threadIdx.x, ty = threadIdx.y;
  const int32_t t = ty * kTileSize + tx;
  if (t < 27) {
    const int32_t dx = t % 3 - 1, dy = (t / 3) % 3 - 1, dz = t / 9 - 1;
    const int32_t off = (dx != 0) + (dy != 0) + (dz != 0);
    int32_t found = slot;
    if (off == 1) {
      const int32_t face = dx != 0 ? (dx > 0) : (dy != 0 ? 2 + (dy > 0) : 4 + (dz > 0));
      found = faceNeighbours[static_cast<int64_t>(slot) * 6 + face];
    } else if (off > 1) {
      const uint64_t key = slotKeys[slot];
      found = lookupTileSlot(makeTileKey(tileKeyX(key) + dx, tileKeyY(key) + dy, tileKeyZ(key) + dz), hashKeys,
                             hashSlots, hashMask);
    }
    tiles[t] = found;
  }
  __syncthreads();

  // The lower L1 cell of a fine cell runs from -1 to 15 across the tile.
  const int32_t bx = mg::coarseBase(tx), by = mg::coarseBase(ty);
  const float fx = mg::coarseUpperWeight(tx), fy = mg::coarseUpperWeight(ty);
  float* p = tileCore(x, slot);
  for (int32_t z = 0; z < kTileSize; ++z) {
    const int32_t bz = mg::coarseBase(z);
    const float fz = mg::coarseUpperWeight(z);
    float sum = 0.0f;
#pragma unroll
    for (int32_t c = 0; c < 8; ++c) {
      const int32_t ci = bx + (c & 1), cj = by + ((c >> 1) & 1), ck = bz + (c >> 2);
      const int32_t s = tiles[around(tileStep(ci), tileStep(cj), tileStep(ck))];
      const float weight = ((c & 1) ? fx : 1.0f - fx) * (((c >> 1) & 1) ? fy : 1.0f - fy) * ((c >> 2) ? fz : 1.0f - fz);
      if (s < 0) {
        // A cell of a missing tile takes the coarse level's far-field value:
        // the weight times the nearest cell of this tile.
        const float* own = l1Solution + static_cast<int64_t>(slot) * kL1Cells;
        sum += weight * ghostWeight *
               own[(mg::clampIndex(ck, kL1Row) * kL1Row + mg::clampIndex(cj, kL1Row)) * kL1Row + mg::clampIndex(ci, kL1Row)];
        continue;
      }
      sum += weight * l1Solution[static_cast<int64_t>(s) * kL1Cells + (wrapL1(ck) * kL1Row + wrapL1(cj)) * kL1Row +
                                 wrapL1(ci)];
    }
    p[at(tx, ty, z)] += sum;
  }
}

cudaError_t launchZeroL0(int32_t activeCount, const int32_t* activeList, float* x, cudaStream_t stream) {
  if (activeCount <= 0) return cudaSuccess;
  NMB_LAUNCH(zeroL0Kernel, activeCount, dim3(32, 32), 0, stream)(activeList, x);
  return cudaPeekAtLastError();
}

cudaError_t launchMgRbgsL0(int32_t activeCount, const int32_t* activeList, const int32_t* faceNeighbours, float* x,
                           const float* b, int32_t colour, float farFieldWeight, cudaStream_t stream) {
  if (activeCount <= 0) return cudaSuccess;
  NMB_LAUNCH(mgRbgsL0Kernel, activeCount, dim3(32, 32), 0, stream)
  (activeList, faceNeighbours, x, b, colour, farFieldWeight);
  return cudaPeekAtLastError();
}

cudaError_t launchMgResidualL0(int32_t activeCount, const int32_t* activeList, const int32_t* faceNeighbours,
                               const float* x, const float* b, float* r, float farFieldWeight, cudaStream_t stream) {
  if (activeCount <= 0) return cudaSuccess;
  NMB_LAUNCH(mgResidualL0Kernel, activeCount, dim3(32, 32), 0, stream)
  (activeList, faceNeighbours, x, b, r, farFieldWeight);
  return cudaPeekAtLastError();
}

cudaError_t launchRestrictFineToL1(int32_t activeCount, const int32_t* activeList, const float* r, float* l1Rhs,
                                   cudaStream_t stream) {
  if (activeCount <= 0) return cudaSuccess;
  NMB_LAUNCH(restrictFineToL1SparseKernel, activeCount, dim3(kMgL1Edge, kMgL1Edge), 0, stream)
  (activeList, r, l1Rhs);
  return cudaPeekAtLastError();
}

cudaError_t launchProlongL1ToFine(int32_t activeCount, const int32_t* activeList, const uint64_t* slotKeys,
                                  const int32_t* faceNeighbours, const uint64_t* hashKeys, const int32_t* hashSlots,
                                  int32_t hashMask, float* x, const float* l1Solution, float ghostWeight,
                                  cudaStream_t stream) {
  if (activeCount <= 0) return cudaSuccess;
  NMB_LAUNCH(prolongL1ToFineSparseKernel, activeCount, dim3(32, 32), 0, stream)
  (activeList, slotKeys, faceNeighbours, hashKeys, hashSlots, hashMask, x, l1Solution, ghostWeight);
  return cudaPeekAtLastError();
}
