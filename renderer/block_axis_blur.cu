#include "nmb_cuda.h"

#include "renderer/block_axis_blur.h"

#include "renderer/volume_sampling.h"

template <class T, bool ByActive>
__global__ void __launch_bounds__(1024)
    fireIrrBlurAxisKernel(const int32_t* activeList, const uint64_t* slotKeys, const uint64_t* hashKeys,
                          const int32_t* table, int32_t hashMask, const T* in, T* out, int32_t core, int32_t side,
                          int64_t stride, int32_t axis, int32_t radius, float weight) {
  const int32_t k = static_cast<int32_t>(blockIdx.x);
  const int32_t slot = activeList[k];
  if (slot < 0) return;  // the same for the whole block
  const uint64_t key = slotKeys[slot];
  if (key == kEmptyTileKey) return;
  const int32_t x = static_cast<int32_t>(threadIdx.x), y = static_cast<int32_t>(threadIdx.y);
  if (x >= core || y >= core) return;
  const int32_t tile[3] = {tileKeyX(key), tileKeyY(key), tileKeyZ(key)};
  const int32_t p = (side - core) / 2;
  const int64_t own = static_cast<int64_t>(ByActive ? k : slot) * stride;
  const float scale = weight / static_cast<float>(2 * radius + 1);
  for (int32_t z = 0; z < core; ++z) {
    const int32_t cell[3] = {x, y, z};
    const int64_t at = own + (static_cast<int64_t>(z + p) * side + (y + p)) * side + (x + p);
    if (radius < 0) {
      out[at] = T(0.0f);
      continue;
    }
    // Samples walk the axis in order, so the neighbour tile changes rarely:
    // keep the last one found.
    int32_t cachedShift = 0;
    int64_t cachedBase = own;
    float sum = 0.0f;
    for (int32_t o = -radius; o <= radius; ++o) {
      const int32_t g = cell[axis] + o;
      const int32_t shift = g >= 0 ? g / core : -((-g + core - 1) / core);
      if (shift != cachedShift) {
        cachedShift = shift;
        cachedBase = -1;
        if (hashMask >= 0) {
          int32_t t[3] = {tile[0], tile[1], tile[2]};
          t[axis] += shift;
          const int32_t entry = findHashEntry(makeTileKey(t[0], t[1], t[2]), hashKeys, hashMask);
          const int32_t owner = entry >= 0 ? table[entry] : -1;
          if (owner >= 0) cachedBase = static_cast<int64_t>(owner) * stride;
        }
      }
      if (cachedBase < 0) continue;
      int32_t c[3] = {cell[0], cell[1], cell[2]};
      c[axis] = g - shift * core;
      sum += __half2float(in[cachedBase + (static_cast<int64_t>(c[2] + p) * side + (c[1] + p)) * side + (c[0] + p)]);
    }
    out[at] = __float2half(sum * scale);
  }
}

template __global__ void fireIrrBlurAxisKernel<__half, true>(const int32_t*, const uint64_t*, const uint64_t*,
                                                             const int32_t*, int32_t, const __half*, __half*, int32_t,
                                                             int32_t, int64_t, int32_t, int32_t, float);
template __global__ void fireIrrBlurAxisKernel<__half, false>(const int32_t*, const uint64_t*, const uint64_t*,
                                                              const int32_t*, int32_t, const __half*, __half*,
                                                              int32_t, int32_t, int64_t, int32_t, int32_t, float);

cudaError_t launchBlockAxisBlurHalf(bool byActive, int32_t activeCount, const int32_t* activeList,
                                    const uint64_t* slotKeys, const uint64_t* hashKeys, const int32_t* table,
                                    int32_t hashMask, const __half* in, __half* out, int32_t core, int32_t side,
                                    int64_t stride, int32_t axis, int32_t radius, float weight, cudaStream_t stream) {
  if (activeCount <= 0 || in == nullptr || out == nullptr) return cudaSuccess;
  if (axis < 0 || axis > 2 || core < 1 || core > 32) return cudaErrorInvalidValue;
  if (hashMask >= 0 && (hashKeys == nullptr || table == nullptr)) hashMask = -1;
  auto kernel = byActive ? fireIrrBlurAxisKernel<__half, true> : fireIrrBlurAxisKernel<__half, false>;
  NMB_LAUNCH(kernel, activeCount, dim3(32, 32, 1), 0, stream)
  (activeList, slotKeys, hashKeys, table, hashMask, in, out, core, side, stride, axis, radius, weight);
  return cudaPeekAtLastError();
}
