// Diffusion and colour transport: explicit diffusion of a half channel
// (temperature, density, and the velocity components for viscosity), and the
// density-weighted advection and diffusion of the optional colour channels,
// so colour follows the smoke instead of spreading into empty space.
//
// Kernels: one 32 x 32 block per active tile, each thread walking its z
// column, overwriting their channels in place. The diffusion kernels write
// slice z - 1 after slice z is computed (a two-slice ring), so every stencil
// read sees values from before the launch; the colour advection uses an
// eight-slice ring, pulls backtraces that reach further back than the ring
// up to its oldest slice and counts them in `windShiftCell` (may be null).
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "nmb_cuda.h"

#include <cstdint>

// c += amount x (mean of the six face neighbours - c); needs the inner apron.
__global__ void diffuseScalarKernel(const int32_t* activeList, __half* channel, float amount);
// Each colour channel moves toward the density-weighted mean of its six face
// neighbours (weights max(density, 0)); voxels without neighbour density are
// left alone. Needs the inner aprons of the colours and the density.
__global__ void diffuseColorWeightedRGBKernel(const int32_t* activeList, __half* red, __half* green, __half* blue,
                                              const __half* density, float amount);
// Semi-Lagrangian colour advection whose trilinear weights are multiplied by
// the corner densities; plain trilinear where there is no density.
__global__ void advectColorWeightedRGBKernel(const int32_t* activeList, __half* red, __half* green, __half* blue,
                                             const __half* density, const __half* velX, const __half* velY,
                                             const __half* velZ, float dt, int32_t useStaggered,
                                             int32_t* windShiftCell);

cudaError_t launchDiffuseScalar(int32_t activeCount, const int32_t* activeList, __half* channel, float amount,
                                cudaStream_t stream);
cudaError_t launchDiffuseColorWeightedRGB(int32_t activeCount, const int32_t* activeList, __half* red, __half* green,
                                          __half* blue, const __half* density, float amount, cudaStream_t stream);
cudaError_t launchAdvectColorWeightedRGB(int32_t activeCount, const int32_t* activeList, __half* red, __half* green,
                                         __half* blue, const __half* density, const __half* velX, const __half* velY,
                                         const __half* velZ, float dt, int32_t useStaggered, int32_t* windShiftCell,
                                         cudaStream_t stream);

// Passes of an explicit diffusion of `amount`: max(1, ceil(2 x amount)), each
// of amount / passes (keeps every pass stable).
int32_t diffusionPasses(float amount);
