// One-axis box blur of the renderer's per-tile volumes: every core cell of
// every active tile's block becomes the weighted mean of the 2r + 1 core
// values around it along one axis, reading across tile faces through the
// tile hash. Blocks are addressed by active index (the fire irradiance
// volume) or by tile slot (smoothed channels), like the apron fill. Three
// launches (x, y, z) make a separable box blur; aprons are not written.
#pragma once

#include "nmb_cuda.h"

#include <cstdint>

// One 32 x 32 block per active tile; each thread walks the third axis.
// `table` maps each hash entry to its block index (ByActive: the
// hash-to-active table; otherwise the hash slots); a missing tile, a
// negative entry or a negative hash mask reads 0. A negative radius writes
// 0 into every core cell.
#if defined(NMB_DEVICE_CODE)
template <class T, bool ByActive>
__global__ void fireIrrBlurAxisKernel(const int32_t* activeList, const uint64_t* slotKeys, const uint64_t* hashKeys,
                                      const int32_t* table, int32_t hashMask, const T* in, T* out, int32_t core,
                                      int32_t side, int64_t stride, int32_t axis, int32_t radius, float weight);
#endif

// Launches the half-precision blur on `stream`; the launch error.
cudaError_t launchBlockAxisBlurHalf(bool byActive, int32_t activeCount, const int32_t* activeList,
                                    const uint64_t* slotKeys, const uint64_t* hashKeys, const int32_t* table,
                                    int32_t hashMask, const __half* in, __half* out, int32_t core, int32_t side,
                                    int64_t stride, int32_t axis, int32_t radius, float weight, cudaStream_t stream);
