// Scalar advection: moves the half-precision scalar channels (density,
// temperature, fuel, flame, crackle) along the velocity field, one substep at
// a time, tile by tile.
//
// Three schemes and the mass bookkeeping around them:
//   * semi-Lagrangian into a float scratch field with the monotone cubic
//     sample (trilinear near tile borders and walls), followed by a per-tile
//     fix that makes the high-order part mass-neutral;
//   * a conservative MacCormack correction of that result: limited to the
//     range of its source voxels, clipped at zero, and rescaled per tile and
//     then over the whole channel so the total follows the unlimited
//     correction; a positivity pass with the same rescaling;
//   * in-place trilinear semi-Lagrangian advection through an eight-slice
//     write-back ring, for the other channels.
//
// Kernels: one 32 x 32 block per active tile (grid = active tile count),
// thread (x, y) walking the core column (x, y, 0..31). Launchers queue on the
// given stream and return the launch's error code.
//
// Mass cells (`massSums`, four signed 64-bit integers, 2^20 units per unit):
// [0] mass added by the last rescale, [1] channel total after it,
// [2] magnitude removed or added by the limiter or the clip, [3] |[0]|.
// The caller zeroes them before each correction.
//
// Overrun cell (`windShiftCell`, int32, may be null): the in-place kernels
// and the MacCormack limiter add the number of backtraces that reached a
// slice more than seven below the one being computed. The in-place kernels
// pull such a backtrace up to the oldest slice the ring still holds, so they
// never read a value this launch has already written.
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "nmb_cuda.h"

#include "core/sim_params.h"

#include <cstdint>

// Semi-Lagrangian advection of `source` into the float field `destination`
// (core voxels). highOrder 0: clamped trilinear only. highOrder 1: the
// monotone cubic, blended toward trilinear near the surfaces when they are
// active (floor on or a collider) and `slotKeys` is given.
template <class TIn, class TOut>
__global__ void advectScalarTileKernel(const int32_t* activeList, const TIn* source, const __half* velX,
                                       const __half* velY, const __half* velZ, TOut* destination, float dt,
                                       int32_t useStaggered, int32_t highOrder, NmbAdvectSurfaces surfaces,
                                       const uint64_t* slotKeys);

// Makes each tile's high-order deviation from trilinear (advected - T)
// sum to zero by scaling down whichever sign is in excess.
__global__ void tapNeutralTileKernel(const int32_t* activeList, const __half* source, const __half* velX,
                                     const __half* velY, const __half* velZ, float* advected, float dt,
                                     int32_t useStaggered);

// Conservative MacCormack correction. `channel` holds the values before the
// advection and receives the corrected, tile-rescaled values; `advected` is
// the semi-Lagrangian result with refreshed aprons; `corrected` receives the
// limited values before the tile factor; `errorScratch` is left at 0 in the
// core. Instantiated for Conservative = true.
template <bool Conservative>
__global__ void macCormackScalarConsKernel(const int32_t* activeList, __half* channel, const float* advected,
                                           const __half* velX, const __half* velY, const __half* velZ, float dt,
                                           float strength, float errorSmoothing, int32_t useStaggered,
                                           long long* massSums, float boundLow, float boundHigh,
                                           int32_t highOrder, NmbAdvectSurfaces surfaces, const uint64_t* slotKeys,
                                           float* corrected, float* errorScratch, int32_t* windShiftCell);

// Scales every core voxel of the channel so its total returns to the total
// before the last limiting or clipping (from massSums), within the bounds.
__global__ void conservativeGlobalRescaleKernel(const int32_t* activeList, __half* channel, const long long* massSums,
                                                float boundLow, float boundHigh);

// Clips negatives to zero and rescales each tile toward its signed total.
__global__ void conservativePositivityKernel(const int32_t* activeList, __half* channel, long long* massSums,
                                             float boundLow, float boundHigh);

// In-place trilinear semi-Lagrangian advection through the eight-slice ring.
__global__ void advectScalarInPlaceKernel(const int32_t* activeList, __half* channel, const __half* velX,
                                          const __half* velY, const __half* velZ, float dt, int32_t useStaggered,
                                          int32_t* windShiftCell);

// ---- launchers --------------------------------------------------------------------
// `surfaces` null passes an all-zero record (no floor, no collider).
cudaError_t launchAdvectScalarTile(int32_t activeCount, const int32_t* activeList, const __half* source,
                                   const __half* velX, const __half* velY, const __half* velZ, float* destination,
                                   float dt, int32_t useStaggered, int32_t highOrder,
                                   const NmbAdvectSurfaces* surfaces, const uint64_t* slotKeys, cudaStream_t stream);
cudaError_t launchTapNeutralTile(int32_t activeCount, const int32_t* activeList, const __half* source,
                                 const __half* velX, const __half* velY, const __half* velZ, float* advected,
                                 float dt, int32_t useStaggered, cudaStream_t stream);
cudaError_t launchMacCormackScalarCons(int32_t activeCount, const int32_t* activeList, __half* channel,
                                       const float* advected, const __half* velX, const __half* velY,
                                       const __half* velZ, float dt, float strength, float errorSmoothing,
                                       int32_t useStaggered, long long* massSums, float boundLow, float boundHigh,
                                       int32_t highOrder, const NmbAdvectSurfaces& surfaces,
                                       const uint64_t* slotKeys, float* corrected, float* errorScratch,
                                       int32_t* windShiftCell, cudaStream_t stream);
cudaError_t launchConservativeGlobalRescale(int32_t activeCount, const int32_t* activeList, __half* channel,
                                            const long long* massSums, float boundLow, float boundHigh,
                                            cudaStream_t stream);
cudaError_t launchConservativePositivity(int32_t activeCount, const int32_t* activeList, __half* channel,
                                         long long* massSums, float boundLow, float boundHigh, cudaStream_t stream);
cudaError_t launchAdvectScalarInPlace(int32_t activeCount, const int32_t* activeList, __half* channel,
                                      const __half* velX, const __half* velY, const __half* velZ, float dt,
                                      int32_t useStaggered, int32_t* windShiftCell, cudaStream_t stream);
