#include "nmb_cuda.h"

#include "solver/mg_sparse_level.h"

#include "core/tile_grid.h"
#include "solver/mg_fine_level.h"
#include "solver/mg_transfer.h"
#include "solver/pressure_operator.h"
#include "solver/transport_sampling.h"

namespace {

constexpr int32_t kEdge = kMgL1Edge;
constexpr int32_t kRow = kMgL1Edge;
constexpr int32_t kPlane = kMgL1Edge * kMgL1Edge;
constexpr int32_t kCells = kPlane * kMgL1Edge;
// L1 cells per axis of a tile's L2 block.
constexpr int32_t kL2PerTile = kMgL1Edge / 2;

NMB_TR_DI int32_t cellIndex(int32_t i, int32_t j, int32_t k) { return (k * kRow + j) * kRow + i; }
NMB_TR_DI float* tileCells(float* l1, int32_t slot) { return l1 + static_cast<int64_t>(slot) * kCells; }
NMB_TR_DI const float* tileCells(const float* l1, int32_t slot) { return l1 + static_cast<int64_t>(slot) * kCells; }

// Sum of the present neighbours of L1 cell (i, j, k) of a tile: inside
// directly, across a tile face from the neighbour tile at the wrapped index.
// A neighbour in a missing tile holds farFieldWeight x the cell's own value,
// as on the fine level, so it moves into the diagonal: returns the sum and
// sets `diagonal` to 6 - farFieldWeight x (missing neighbours).
NMB_TR_DI float l1NeighbourSum(const float* l1, const float* own, const pressure::FaceSlots& nb, int32_t i,
                               int32_t j, int32_t k, float w, float& diagonal) {
  const int32_t c = cellIndex(i, j, k);
  float sum = 0.0f;
  int32_t missing = 0;
  auto across = [&](int32_t face, int32_t index) {
    if (nb.s[face] >= 0) {
      sum += tileCells(l1, nb.s[face])[index];
    } else {
      ++missing;
    }
  };
  if (i > 0) sum += own[c - 1]; else across(0, cellIndex(kEdge - 1, j, k));
  if (i < kEdge - 1) sum += own[c + 1]; else across(1, cellIndex(0, j, k));
  if (j > 0) sum += own[c - kRow]; else across(2, cellIndex(i, kEdge - 1, k));
  if (j < kEdge - 1) sum += own[c + kRow]; else across(3, cellIndex(i, 0, k));
  if (k > 0) sum += own[c - kPlane]; else across(4, cellIndex(i, j, kEdge - 1));
  if (k < kEdge - 1) sum += own[c + kPlane]; else across(5, cellIndex(i, j, 0));
  diagonal = 6.0f - w * static_cast<float>(missing);
  return sum;
}

}  // namespace

__global__ void __launch_bounds__(256) l1ZeroSparseKernel(const int32_t* activeList, float* l1Solution) {
  float* cells = tileCells(l1Solution, activeList[blockIdx.x]);
  for (int32_t k = 0; k < kEdge; ++k) cells[cellIndex(threadIdx.x, threadIdx.y, k)] = 0.0f;
}

__global__ void __launch_bounds__(256) l1SmoothSparseKernel(const int32_t* activeList, const int32_t* faceNeighbours,
                                                            float* l1Solution, const float* l1Rhs, int32_t colour,
                                                            float farFieldWeight) {
  const int32_t slot = activeList[blockIdx.x];
  const int32_t i = threadIdx.x, j = threadIdx.y;
  const pressure::FaceSlots nb = pressure::loadFaceSlots(faceNeighbours, slot);
  float* x = tileCells(l1Solution, slot);
  const float* b = tileCells(l1Rhs, slot);
  for (int32_t k = (colour ^ i ^ j) & 1; k < kEdge; k += 2) {
    const int32_t c = cellIndex(i, j, k);
    float diagonal;
    const float sum = l1NeighbourSum(l1Solution, x, nb, i, j, k, farFieldWeight, diagonal);
    x[c] = (sum - b[c]) / diagonal;
  }
}

__global__ void __launch_bounds__(256)
    restrictL1ToL2SparseKernel(const int32_t* activeList, const uint64_t* slotKeys, const int32_t* faceNeighbours,
                               const float* l1Solution, const float* l1Rhs, float* l2b, int32_t originX,
                               int32_t originY, int32_t originZ, int32_t nx, int32_t ny, int32_t nz,
                               float farFieldWeight) {
  const int32_t ci = threadIdx.x, cj = threadIdx.y;
  if (ci >= kL2PerTile || cj >= kL2PerTile) return;
  const int32_t slot = activeList[blockIdx.x];
  const uint64_t key = slotKeys[slot];
  const int32_t gi = (tileKeyX(key) * kTileSize - originX) / 4 + ci;
  const int32_t gj = (tileKeyY(key) * kTileSize - originY) / 4 + cj;
  const int32_t gk0 = (tileKeyZ(key) * kTileSize - originZ) / 4;
  if (gi < 0 || gi >= nx || gj < 0 || gj >= ny) return;
  const pressure::FaceSlots nb = pressure::loadFaceSlots(faceNeighbours, slot);
  const float* x = tileCells(l1Solution, slot);
  const float* b = tileCells(l1Rhs, slot);
  const float scale = g_mgRScale;
  for (int32_t ck = 0; ck < kL2PerTile; ++ck) {
    const int32_t gk = gk0 + ck;
    if (gk < 0 || gk >= nz) continue;
    float sum = 0.0f;
#pragma unroll
    for (int32_t c = 0; c < 8; ++c) {
      const int32_t i = 2 * ci + (c & 1), j = 2 * cj + ((c >> 1) & 1), k = 2 * ck + (c >> 2);
      const int32_t n = cellIndex(i, j, k);
      float diagonal;
      const float q = l1NeighbourSum(l1Solution, x, nb, i, j, k, farFieldWeight, diagonal);
      sum += b[n] - (q - diagonal * x[n]);
    }
    l2b[(static_cast<int64_t>(gk) * ny + gj) * nx + gi] = scale * sum;
  }
}

__global__ void __launch_bounds__(256)
    prolongL2ToL1SparseKernel(const int32_t* activeList, const uint64_t* slotKeys, float* l1Solution,
                              const float* l2x, const uint8_t* l2Mask, int32_t originX, int32_t originY,
                              int32_t originZ, int32_t nx, int32_t ny, int32_t nz, float ghostWeight) {
  const int32_t slot = activeList[blockIdx.x];
  const uint64_t key = slotKeys[slot];
  const int32_t i = threadIdx.x, j = threadIdx.y;
  const int32_t gi = (tileKeyX(key) * kTileSize - originX) / 2 + i;
  const int32_t gj = (tileKeyY(key) * kTileSize - originY) / 2 + j;
  const int32_t gk0 = (tileKeyZ(key) * kTileSize - originZ) / 2;
  float* x = tileCells(l1Solution, slot);
  for (int32_t k = 0; k < kEdge; ++k)
    x[cellIndex(i, j, k)] += mg::denseTrilinear(l2x, l2Mask, nx, ny, nz, gi, gj, gk0 + k, ghostWeight);
}

cudaError_t launchL1Zero(int32_t activeCount, const int32_t* activeList, float* l1Solution, cudaStream_t stream) {
  if (activeCount <= 0) return cudaSuccess;
  NMB_LAUNCH(l1ZeroSparseKernel, activeCount, dim3(kEdge, kEdge), 0, stream)(activeList, l1Solution);
  return cudaPeekAtLastError();
}

cudaError_t launchL1Smooth(int32_t activeCount, const int32_t* activeList, const int32_t* faceNeighbours,
                           float* l1Solution, const float* l1Rhs, int32_t colour, float farFieldWeight,
                           cudaStream_t stream) {
  if (activeCount <= 0) return cudaSuccess;
  NMB_LAUNCH(l1SmoothSparseKernel, activeCount, dim3(kEdge, kEdge), 0, stream)
  (activeList, faceNeighbours, l1Solution, l1Rhs, colour, farFieldWeight);
  return cudaPeekAtLastError();
}

cudaError_t launchRestrictL1ToL2(int32_t activeCount, const int32_t* activeList, const uint64_t* slotKeys,
                                 const int32_t* faceNeighbours, const float* l1Solution, const float* l1Rhs,
                                 float* l2b, const int32_t origin[3], const int32_t dims[3], float farFieldWeight,
                                 cudaStream_t stream) {
  if (activeCount <= 0) return cudaSuccess;
  NMB_LAUNCH(restrictL1ToL2SparseKernel, activeCount, dim3(kEdge, kEdge), 0, stream)
  (activeList, slotKeys, faceNeighbours, l1Solution, l1Rhs, l2b, origin[0], origin[1], origin[2], dims[0], dims[1],
   dims[2], farFieldWeight);
  return cudaPeekAtLastError();
}

cudaError_t launchProlongL2ToL1(int32_t activeCount, const int32_t* activeList, const uint64_t* slotKeys,
                                float* l1Solution, const float* l2x, const uint8_t* l2Mask, const int32_t origin[3],
                                const int32_t dims[3], float ghostWeight, cudaStream_t stream) {
  if (activeCount <= 0) return cudaSuccess;
  NMB_LAUNCH(prolongL2ToL1SparseKernel, activeCount, dim3(kEdge, kEdge), 0, stream)
  (activeList, slotKeys, l1Solution, l2x, l2Mask, origin[0], origin[1], origin[2], dims[0], dims[1], dims[2],
   ghostWeight);
  return cudaPeekAtLastError();
}
