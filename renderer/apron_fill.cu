#include "nmb_cuda.h"

#include "renderer/apron_fill.h"

#include "renderer/volume_sampling.h"

template <class T, bool ByActive>
__global__ void __launch_bounds__(1024)
    fireIrrHaloKernel(const int32_t* activeList, const uint64_t* slotKeys, const uint64_t* hashKeys,
                      const int32_t* table, int32_t hashMask, T* volume, int32_t core, int32_t side, int64_t stride,
                      int32_t keep) {
  const int32_t k = static_cast<int32_t>(blockIdx.x);
  const int32_t slot = activeList[k];
  if (slot < 0) return;  // the same for the whole block
  const uint64_t key = slotKeys[slot];
  if (key == kEmptyTileKey) return;
  const int32_t tx = tileKeyX(key), ty = tileKeyY(key), tz = tileKeyZ(key);
  const int32_t p = (side - core) / 2;
  const int64_t base = static_cast<int64_t>(ByActive ? k : slot) * stride;
  const int32_t cells = side * side * side;
  const int32_t threads = static_cast<int32_t>(blockDim.x * blockDim.y);
  for (int32_t c = static_cast<int32_t>(threadIdx.y * blockDim.x + threadIdx.x); c < cells; c += threads) {
    const int32_t cx = c % side, cy = (c / side) % side, cz = c / (side * side);
    const int32_t lx = cx - p, ly = cy - p, lz = cz - p;
    if (lx >= 0 && lx < core && ly >= 0 && ly < core && lz >= 0 && lz < core) continue;
    int64_t src = -1;
    if (hashMask >= 0) {
      const int32_t vx = tx * core + lx, vy = ty * core + ly, vz = tz * core + lz;
      const int32_t nx = vx >= 0 ? vx / core : -((-vx + core - 1) / core);
      const int32_t ny = vy >= 0 ? vy / core : -((-vy + core - 1) / core);
      const int32_t nz = vz >= 0 ? vz / core : -((-vz + core - 1) / core);
      const int32_t entry = findHashEntry(makeTileKey(nx, ny, nz), hashKeys, hashMask);
      const int32_t owner = entry >= 0 ? table[entry] : -1;
      if (owner >= 0) {
        const int32_t ox = vx - nx * core + p, oy = vy - ny * core + p, oz = vz - nz * core + p;
        src = static_cast<int64_t>(owner) * stride + (static_cast<int64_t>(oz) * side + oy) * side + ox;
      }
    }
    if (src >= 0) {
      volume[base + c] = volume[src];
    } else if (!keep) {
      volume[base + c] = T(0.0f);
    }
  }
}

template __global__ void fireIrrHaloKernel<__half, true>(const int32_t*, const uint64_t*, const uint64_t*,
                                                         const int32_t*, int32_t, __half*, int32_t, int32_t, int64_t,
                                                         int32_t);
template __global__ void fireIrrHaloKernel<__half, false>(const int32_t*, const uint64_t*, const uint64_t*,
                                                          const int32_t*, int32_t, __half*, int32_t, int32_t, int64_t,
                                                          int32_t);

cudaError_t launchApronFillHalf(bool byActive, int32_t activeCount, const int32_t* activeList,
                                const uint64_t* slotKeys, const uint64_t* hashKeys, const int32_t* table,
                                int32_t hashMask, __half* volume, int32_t core, int32_t side, int64_t stride,
                                bool keep, cudaStream_t stream) {
  if (activeCount <= 0 || volume == nullptr) return cudaSuccess;
  if (hashMask >= 0 && (hashKeys == nullptr || table == nullptr)) hashMask = -1;
  auto kernel = byActive ? fireIrrHaloKernel<__half, true> : fireIrrHaloKernel<__half, false>;
  NMB_LAUNCH(kernel, activeCount, dim3(32, 32, 1), 0, stream)
  (activeList, slotKeys, hashKeys, table, hashMask, volume, core, side, stride, keep ? 1 : 0);
  return cudaPeekAtLastError();
}
