// The advection of the emitted points: one thread per live point moves it
// through one substep (ballistic in closed form, or coupled to the fluid,
// turbulence, its emitter's curve and the solids) and writes the segment it
// travelled with its deposit weight and amounts for the substep.
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "nmb_cuda.h"

#include <cstdint>

#include "core/step_frame.h"
#include "sources/curve_records.h"
#include "sources/point_records.h"

// Live point i (from the oldest, ring index (head + i) mod capacity) over the
// substep [ta, tb] into segments[i]. Blocks of 256 threads.
__global__ void pointSegKernel(const NmbSimPoint* points, int32_t capacity, int32_t head, int32_t live,
                               NmbPointState* states, float ta, float tb, const __half* velX, const __half* velY,
                               const __half* velZ, const uint64_t* hashKeys, const int32_t* hashSlots,
                               int32_t hashMask, NmbPointSeg* segments, NmbPointSolids solids,
                               const float* overLife, int32_t overLifeRows, NmbCurveCarrySet carry);
