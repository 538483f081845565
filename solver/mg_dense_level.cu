#include "nmb_cuda.h"

#include "solver/mg_dense_level.h"

#include "solver/mg_fine_level.h"
#include "solver/mg_transfer.h"

namespace {

constexpr int32_t kThreads = 256;

int32_t blocksFor(int64_t cells) { return static_cast<int32_t>((cells + kThreads - 1) / kThreads); }

// Cell of the flat thread index, or false past the last cell.
NMB_TR_DI bool cellOf(int32_t nx, int32_t ny, int32_t nz, int32_t& i, int32_t& j, int32_t& k, int64_t& index) {
  index = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (index >= static_cast<int64_t>(nx) * ny * nz) return false;
  i = static_cast<int32_t>(index % nx);
  const int64_t rest = index / nx;
  j = static_cast<int32_t>(rest % ny);
  k = static_cast<int32_t>(rest / ny);
  return true;
}

// Sum of the masked neighbours of masked cell (i, j, k). A neighbour outside
// the mask or the dims lies outside the active tiles and holds
// farFieldWeight x the cell's own value, the fine level's rule, so it moves
// into the diagonal: returns the sum and sets `diagonal` to
// 6 - farFieldWeight x (missing neighbours).
NMB_TR_DI float denseNeighbourSum(const float* x, const uint8_t* mask, int32_t nx, int32_t ny, int32_t nz, int32_t i,
                                  int32_t j, int32_t k, int64_t index, float w, float& diagonal) {
  const int64_t plane = static_cast<int64_t>(nx) * ny;
  float sum = 0.0f;
  int32_t missing = 0;
  auto take = [&](bool inside, int64_t n) {
    if (inside && mask[n]) {
      sum += x[n];
    } else {
      ++missing;
    }
  };
  take(i > 0, index - 1);
  take(i < nx - 1, index + 1);
  take(j > 0, index - nx);
  take(j < ny - 1, index + nx);
  take(k > 0, index - plane);
  take(k < nz - 1, index + plane);
  diagonal = 6.0f - w * static_cast<float>(missing);
  return sum;
}

}  // namespace

__global__ void __launch_bounds__(256) denseSmoothKernel(float* x, const float* b, const uint8_t* mask, int32_t nx,
                                                         int32_t ny, int32_t nz, int32_t colour,
                                                         float farFieldWeight) {
  int32_t i, j, k;
  int64_t index;
  if (!cellOf(nx, ny, nz, i, j, k, index)) return;
  if (((i + j + k) & 1) != colour || !mask[index]) return;
  float diagonal;
  const float sum = denseNeighbourSum(x, mask, nx, ny, nz, i, j, k, index, farFieldWeight, diagonal);
  x[index] = (sum - b[index]) / diagonal;
}

__global__ void __launch_bounds__(256)
    denseRestrictKernel(const float* x, const float* b, const uint8_t* mask, int32_t nx, int32_t ny, int32_t nz,
                        float* coarseB, const uint8_t* coarseMask, int32_t cnx, int32_t cny, int32_t cnz,
                        float farFieldWeight) {
  int32_t ci, cj, ck;
  int64_t cindex;
  if (!cellOf(cnx, cny, cnz, ci, cj, ck, cindex)) return;
  if (!coarseMask[cindex]) {
    coarseB[cindex] = 0.0f;
    return;
  }
  float sum = 0.0f;
  for (int32_t c = 0; c < 8; ++c) {
    const int32_t i = 2 * ci + (c & 1), j = 2 * cj + ((c >> 1) & 1), k = 2 * ck + (c >> 2);
    if (i >= nx || j >= ny || k >= nz) continue;
    const int64_t index = (static_cast<int64_t>(k) * ny + j) * nx + i;
    if (!mask[index]) continue;
    float diagonal;
    const float q = denseNeighbourSum(x, mask, nx, ny, nz, i, j, k, index, farFieldWeight, diagonal);
    sum += b[index] - (q - diagonal * x[index]);
  }
  coarseB[cindex] = g_mgRScale * sum;
}

__global__ void __launch_bounds__(256) denseProlongKernel(float* x, const uint8_t* mask, int32_t nx, int32_t ny,
                                                          int32_t nz, const float* coarseX,
                                                          const uint8_t* coarseMask, int32_t cnx, int32_t cny,
                                                          int32_t cnz, float ghostWeight) {
  int32_t i, j, k;
  int64_t index;
  if (!cellOf(nx, ny, nz, i, j, k, index) || !mask[index]) return;
  x[index] += mg::denseTrilinear(coarseX, coarseMask, cnx, cny, cnz, i, j, k, ghostWeight);
}

cudaError_t launchDenseSmooth(float* x, const float* b, const uint8_t* mask, MgDims dims, int32_t colour,
                              float farFieldWeight, cudaStream_t stream) {
  if (dims.cells() <= 0) return cudaSuccess;
  NMB_LAUNCH(denseSmoothKernel, blocksFor(dims.cells()), kThreads, 0, stream)
  (x, b, mask, dims.nx, dims.ny, dims.nz, colour, farFieldWeight);
  return cudaPeekAtLastError();
}

cudaError_t launchDenseRestrict(const float* x, const float* b, const uint8_t* mask, MgDims dims, float* coarseB,
                                const uint8_t* coarseMask, MgDims coarse, float farFieldWeight, cudaStream_t stream) {
  if (coarse.cells() <= 0) return cudaSuccess;
  NMB_LAUNCH(denseRestrictKernel, blocksFor(coarse.cells()), kThreads, 0, stream)
  (x, b, mask, dims.nx, dims.ny, dims.nz, coarseB, coarseMask, coarse.nx, coarse.ny, coarse.nz, farFieldWeight);
  return cudaPeekAtLastError();
}

cudaError_t launchDenseProlong(float* x, const uint8_t* mask, MgDims dims, const float* coarseX,
                               const uint8_t* coarseMask, MgDims coarse, float ghostWeight, cudaStream_t stream) {
  if (dims.cells() <= 0) return cudaSuccess;
  NMB_LAUNCH(denseProlongKernel, blocksFor(dims.cells()), kThreads, 0, stream)
  (x, mask, dims.nx, dims.ny, dims.nz, coarseX, coarseMask, coarse.nx, coarse.ny, coarse.nz, ghostWeight);
  return cudaPeekAtLastError();
}
