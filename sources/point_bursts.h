// Point bursts: the points of an exploding emitter push the gas outward. The
// points of each burst slot are binned by direction around the burst centre
// (six cube faces of 8 x 8 cells) as fixed-point sums, each cell gets a mean
// outward speed and a reach, and the expansion kernel writes an expansion
// source into pressureA inside the region the points have reached.
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "nmb_cuda.h"

#include <cstddef>
#include <cstdint>

#include "core/sim_params.h"
#include "sources/point_records.h"

inline constexpr int32_t kBurstSlots = 8;
inline constexpr int32_t kBurstCells = 384;  // 6 faces x 8 x 8
inline constexpr int32_t kBurstBinValues = kBurstSlots * kBurstCells * 4;              // 12,288 uint64
inline constexpr int32_t kBurstCellValues = kBurstSlots * kBurstCells * 3;             // 9,216 floats
inline constexpr int32_t kBurstTableValues = kBurstCellValues + 2 * kBurstSlots;       // 9,232 floats
inline constexpr float kBurstReachPad = 1.15f;         // the expansion reaches 1.15 x the reach
inline constexpr float kBurstTileReach = 27.712812f;   // 16 sqrt(3)

// Per point slot (0 main emitter, 1..7 stacked), passed by value (196 bytes).
struct NmbBurstFrame {
  int32_t burstOn[kBurstSlots];
  float centre[kBurstSlots][3];
  float radius[kBurstSlots];    // at least 2 voxels
  float strength[kBurstSlots];  // 3 x inflate gas
  float keep;                   // decay of the held level per pass: exp(-0.5 dt)
};
static_assert(sizeof(NmbBurstFrame) == 196);
static_assert(offsetof(NmbBurstFrame, keep) == 192);

// The frame's burst slots from the parameters; false when none is on.
bool buildBurstFrame(const SimParams& params, NmbBurstFrame* frame);

__global__ void pointBurstBinKernel(const NmbSimPoint* points, int32_t capacity, int32_t head, int32_t live,
                                    const NmbPointSeg* segments, NmbBurstFrame frame, unsigned long long* bins);
__global__ void pointBurstFinaliseKernel(const unsigned long long* bins, float* table, NmbBurstFrame frame);
__global__ void pointBurstExpandKernel(const int32_t* activeList, const uint64_t* slotKeys, float* expansion,
                                       const float* table, NmbBurstFrame frame, float rateCap);
