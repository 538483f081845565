// Velocity advection: the staggered velocity (three half channels, voxels per
// second, the value at a voxel sitting on its low face) carried by itself
// once per substep.
//
// MacCormack path: a semi-Lagrangian pass into three float scratch fields, a
// MacCormack correction written back into the velocity channels (a corrected
// value outside the range of its source faces reverts to the plain advected
// value; the gated variant fades the correction out where there is little
// smoke), then a band limit of the correction (only its smooth part is kept).
// Otherwise one in-place semi-Lagrangian pass.
//
// Kernels: one 32 x 32 block per active tile, each thread walking its z
// column. The in-place kernels write back through an eight-slice ring per
// component; a backtrace reaching further back than the ring holds is pulled
// up to its oldest slice and counted in `windShiftCell` (may be null).
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "nmb_cuda.h"

#include <cstdint>

// Gate of the velocity correction, uploaded per substep: the density channel
// (device address, 0 = no gate density) and the density window lo..hi over
// which the correction fades in.
extern __device__ unsigned long long g_velMacGateDens;
extern __device__ float g_velMacGateLo;
extern __device__ float g_velMacGateHi;

// Semi-Lagrangian pass of each component along its face velocity into the
// float outputs (core voxels).
template <class TOut>
__global__ void advectVelocityTileKernel(const int32_t* activeList, const __half* velX, const __half* velY,
                                         const __half* velZ, TOut* outX, TOut* outY, TOut* outZ, float dt,
                                         int32_t useStaggered);

// MacCormack correction of the advected components (refreshed aprons),
// written in place into the velocity channels. `limiterMode` selects the
// limiter; the revert limiter (0) is the only one.
__global__ void macCormackVelocityKernel(const int32_t* activeList, __half* velX, __half* velY, __half* velZ,
                                         const float* advX, const float* advY, const float* advZ, float dt,
                                         float strength, int32_t limiterMode, int32_t* windShiftCell);
// The same with the strength scaled per face by the density gate.
__global__ void macCormackVelocityGatedKernel(const int32_t* activeList, __half* velX, __half* velY, __half* velZ,
                                              const float* advX, const float* advY, const float* advZ, float dt,
                                              float strength, int32_t limiterMode, int32_t* windShiftCell);

// Per component and core voxel: adv = velocity - adv (the correction).
__global__ void velDeltaKernel(const int32_t* activeList, const __half* velX, const __half* velY,
                               const __half* velZ, float* advX, float* advY, float* advZ);

// Per component and core voxel: v += amount x (L(delta) - delta), L the
// five-tap low-pass; the corrections need refreshed two-layer aprons.
__global__ void velDeltaBandLimitKernel(const int32_t* activeList, __half* velX, __half* velY, __half* velZ,
                                        const float* deltaX, const float* deltaY, const float* deltaZ,
                                        float amount);

// In-place semi-Lagrangian pass of each component along its face velocity.
__global__ void advectVelocityInPlaceKernel(const int32_t* activeList, __half* velX, __half* velY, __half* velZ,
                                            float dt, int32_t useStaggered, int32_t* windShiftCell);

// ---- host side ----------------------------------------------------------------------
// Uploads the gate globals on the stream (ordered before later launches) and
// sets the calling thread's gate flag, which makes launchMacCormackVelocity
// pick the gated kernel: on exactly when hi > 0.
cudaError_t uploadVelMacGate(const __half* density, float lo, float hi, cudaStream_t stream);
// The calling thread's gate flag (set by uploadVelMacGate).
bool velMacGateOn();

cudaError_t launchAdvectVelocityTile(int32_t activeCount, const int32_t* activeList, const __half* velX,
                                     const __half* velY, const __half* velZ, float* outX, float* outY, float* outZ,
                                     float dt, int32_t useStaggered, cudaStream_t stream);
cudaError_t launchMacCormackVelocity(int32_t activeCount, const int32_t* activeList, __half* velX, __half* velY,
                                     __half* velZ, const float* advX, const float* advY, const float* advZ, float dt,
                                     float strength, int32_t limiterMode, int32_t* windShiftCell,
                                     cudaStream_t stream);
cudaError_t launchVelDelta(int32_t activeCount, const int32_t* activeList, const __half* velX, const __half* velY,
                           const __half* velZ, float* advX, float* advY, float* advZ, cudaStream_t stream);
cudaError_t launchVelDeltaBandLimit(int32_t activeCount, const int32_t* activeList, __half* velX, __half* velY,
                                    __half* velZ, const float* deltaX, const float* deltaY, const float* deltaZ,
                                    float amount, cudaStream_t stream);
cudaError_t launchAdvectVelocityInPlace(int32_t activeCount, const int32_t* activeList, __half* velX, __half* velY,
                                        __half* velZ, float dt, int32_t useStaggered, int32_t* windShiftCell,
                                        cudaStream_t stream);
