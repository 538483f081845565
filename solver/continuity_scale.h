// Continuity scaling: thins or thickens carried fields by the divergence of
// the velocity, multiplying up to five half channels by exp(-dt div), so
// smoke that the flow compresses gets denser and expanding smoke thinner.
// Near the floor and the colliders the divergence fades out (solid walls
// create spurious divergence there).
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "nmb_cuda.h"

#include "core/sim_params.h"

#include <cstdint>

// Per core voxel: div from the staggered faces (central differences when the
// velocity is centred); with active surfaces and a key table div is scaled
// by clamp((distance - surfaceOffset) / surfaceWidth, 0, 1); e = dt x div, a
// negative e dropped when expansionOnly is set, clamped to [-maxExponent,
// maxExponent]; every non-null channel is multiplied by exp(-e). One 32 x 32
// block per active tile; reads the velocity's upper faces (core or apron).
__global__ void continuityScaleKernel(const int32_t* activeList, const __half* velX, const __half* velY,
                                      const __half* velZ, __half* channel0, __half* channel1, __half* channel2,
                                      __half* channel3, __half* channel4, float dt, float maxExponent,
                                      int32_t expansionOnly, int32_t useStaggered, NmbAdvectSurfaces surfaces,
                                      const uint64_t* slotKeys, float surfaceOffset, float surfaceWidth);

// `channels` holds five pointers (null entries are skipped).
cudaError_t launchContinuityScale(int32_t activeCount, const int32_t* activeList, const __half* velX,
                                  const __half* velY, const __half* velZ, __half* const channels[5], float dt,
                                  float maxExponent, int32_t expansionOnly, int32_t useStaggered,
                                  const NmbAdvectSurfaces& surfaces, const uint64_t* slotKeys, float surfaceOffset,
                                  float surfaceWidth, cudaStream_t stream);
