// Divergence and projection of the staggered velocity on the active tiles.
//
// The velocity value stored at a voxel is the velocity through its low face
// on that axis. The divergence of a voxel reads its own low faces and the low
// faces of its +x, +y, +z neighbours (for a core edge voxel that is the first
// apron layer, as the last velocity refresh left it). The projection
// subtracts the pressure gradient across each voxel's own low faces, reading
// pressure across tile faces through the face-neighbour table; a missing
// neighbour tile holds `farFieldWeight` x the voxel's own pressure.
//
// Kernels: one 32 x 32 block per active tile, thread (x, y) walking z = 0..31
// of the core. Launchers skip a count of 0 or less and return the launch error.
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "nmb_cuda.h"

#include <cstdint>

// divergence = (u(x+1) - u(x)) + (v(y+1) - v(y)) + (w(z+1) - w(z)) - expansion,
// summed in this order; cores only.
__global__ void divergenceTileKernel(const int32_t* activeList, const __half* velX, const __half* velY,
                                     const __half* velZ, const float* expansion, float* divergence);
// Writes `value` into the core of every active tile; the apron is untouched.
__global__ void clearTileKernel(const int32_t* activeList, float* buffer, float value);
// u(x) -= s (p(x) - q(x-1)), likewise v and w, rounded to half in place; cores only.
__global__ void projectFusedKernel(const int32_t* activeList, const int32_t* faceNeighbours, const float* pressure,
                                   __half* velX, __half* velY, __half* velZ, float gradientScale,
                                   float farFieldWeight);

cudaError_t launchDivergenceTile(int32_t activeCount, const int32_t* activeList, const __half* velX,
                                 const __half* velY, const __half* velZ, const float* expansion, float* divergence,
                                 cudaStream_t stream);
cudaError_t launchClearTile(int32_t activeCount, const int32_t* activeList, float* buffer, float value,
                            cudaStream_t stream);
cudaError_t launchProjectFused(int32_t activeCount, const int32_t* activeList, const int32_t* faceNeighbours,
                               const float* pressure, __half* velX, __half* velY, __half* velZ, float gradientScale,
                               float farFieldWeight, cudaStream_t stream);
