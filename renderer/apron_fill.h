// Apron fill of the renderer's baked per-tile volumes: every block cell
// outside the 32^3 core takes the value of the same voxel in the block of the
// tile that owns it. Blocks are addressed by active index (the baked shadow,
// scatter and irradiance volumes) or by tile slot (smoothed channels), with a
// block side of 36 or 34 cells. The solver's halo fill serves the fixed
// 36^3 slot layout of the simulation channels; these volumes have their own
// side and addressing and may keep their own values where no tile owns the
// voxel, so they have this fill.
#pragma once

#include "nmb_cuda.h"

#include <cstdint>

// One 32 x 32 block per active tile (grid = active count), threads striding
// over the block's cells. `table` maps each hash entry to the block index
// (ByActive: the hash-to-active table; otherwise the hash slots); a negative
// entry, a missing tile or a negative hash mask leave the cell 0, or keep its
// value when `keep` is set.
#if defined(NMB_DEVICE_CODE)
template <class T, bool ByActive>
__global__ void fireIrrHaloKernel(const int32_t* activeList, const uint64_t* slotKeys, const uint64_t* hashKeys,
                                  const int32_t* table, int32_t hashMask, T* volume, int32_t core, int32_t side,
                                  int64_t stride, int32_t keep);
#endif

// Launches the half-precision fill on `stream`; the launch error.
cudaError_t launchApronFillHalf(bool byActive, int32_t activeCount, const int32_t* activeList,
                                const uint64_t* slotKeys, const uint64_t* hashKeys, const int32_t* table,
                                int32_t hashMask, __half* volume, int32_t core, int32_t side, int64_t stride,
                                bool keep, cudaStream_t stream);
