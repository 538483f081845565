// Band limit, flow filter and snap shift: three small field filters of the
// transport stage.
//   * The band limit keeps only the smooth part of a MacCormack correction
//     (the five-tap low-pass [-1, 2, 6, 2, -1] / 8 per axis), so the correction
//     sharpens features without adding voxel-scale noise.
//   * The flow filter smooths a scalar 1-2-1 along the axis of the local flow.
//   * The snap shift moves a half channel by whole voxels along one axis
//     inside each tile, keeping content out of the floor and the colliders.
//
// Kernels: one 32 x 32 block per active tile, each thread walking its z
// column. The in-place ones write through a ring of two slices (slice z after
// slice z + 1 is computed), so reads of the slice below see old values.
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "nmb_cuda.h"

#include "core/sim_params.h"

#include <cstdint>

// output = channel - advected (core voxels).
__global__ void scalarDeltaKernel(const int32_t* activeList, const __half* channel, const float* advected,
                                  float* output);
// channel += amount x (L(correction) - correction); the correction needs
// refreshed two-layer aprons.
__global__ void scalarBandLimitKernel(const int32_t* activeList, __half* channel, const float* correction,
                                      float amount);
// f += amount x (0.25 f(prev) + 0.5 f + 0.25 f(next) - f) along the axis of the
// largest centred velocity component (ties to x, then y); needs the inner
// apron layer.
__global__ void flowBinomKernel(const int32_t* activeList, __half* channel, const __half* velX, const __half* velY,
                                const __half* velZ, float amount, int32_t useStaggered);
// Moves the channel by `shift` voxels along `axis` (0 x, 1 y, 2 z), reading
// the source from the tile's block (the inner apron must be current; exact
// along z for shifts -2..+1). With active surfaces a voxel inside a solid
// keeps its value; mode 0 keeps the value where the source is solid, any
// other mode also keeps content that would move into a solid ahead.
__global__ void windSnapShiftKernel(const int32_t* activeList, const uint64_t* slotKeys, __half* channel,
                                    int32_t axis, int32_t shift, int32_t surfaceMode, NmbAdvectSurfaces surfaces);

cudaError_t launchScalarDelta(int32_t activeCount, const int32_t* activeList, const __half* channel,
                              const float* advected, float* output, cudaStream_t stream);
cudaError_t launchScalarBandLimit(int32_t activeCount, const int32_t* activeList, __half* channel,
                                  const float* correction, float amount, cudaStream_t stream);
cudaError_t launchFlowBinom(int32_t activeCount, const int32_t* activeList, __half* channel, const __half* velX,
                            const __half* velY, const __half* velZ, float amount, int32_t useStaggered,
                            cudaStream_t stream);
cudaError_t launchWindSnapShift(int32_t activeCount, const int32_t* activeList, const uint64_t* slotKeys,
                                __half* channel, int32_t axis, int32_t shift, int32_t surfaceMode,
                                const NmbAdvectSurfaces& surfaces, cudaStream_t stream);
