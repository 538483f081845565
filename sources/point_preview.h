// Point guides: after a frame has been stepped, the effect's render draws
// the emitted points and their trails over the image. These read the point
// ring of the last stepped frame, thin it by a whole-number stride, and hand
// back the visible records (point guide: x, y, z, display size, age
// fraction; trail guide: start xyz, end xyz, display radius, age fraction,
// taper of the copy, sampled point index).
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "nmb_cuda.h"

#include <cstdint>
#include <vector>

#include "core/sim_solver.h"
#include "sources/point_records.h"
#include "sources/trail_record.h"

inline constexpr int32_t kPointGuideFloats = 5;
inline constexpr int32_t kTrailGuideFloats = 10;
inline constexpr int32_t kPointGuideLimit = 400000;  // points the render asks for
inline constexpr int32_t kTrailGuideLimit = 300000;  // trail segments the render asks for

// The stride that keeps `items` within `limit` samples, and the samples it
// gives for `live` points: ceil(items / limit) and ceil(live / stride).
struct PreviewThinning {
  int32_t stride;
  int32_t count;
};
PreviewThinning previewThinning(int64_t items, int64_t live, int32_t limit);

// Fills `out` with 5 floats per visible sampled point and returns their
// number. 0 with `out` empty when the simulation is missing, no point is
// live, maxPoints <= 0, the scratch cannot be allocated or the kernel cannot
// be launched. Synchronises the simulation's stream.
int32_t collectPointPreview(SimSolver* sim, std::vector<float>& out, int32_t maxPoints);

// The same with 10 floats per visible trail segment of the last stepped
// frame. 0 also when that frame had no trails or the segment array holds
// fewer than live x m records.
int32_t collectPointTrailPreview(SimSolver* sim, std::vector<float>& out, int32_t maxSegments);

// Sample j (point j x stride from the oldest) at time `time`: one record,
// invisible (size -1) unless the point is alive then. 256 threads a block.
__global__ void pointPreviewKernel(const NmbSimPoint* points, int32_t capacity, int32_t head, int32_t live,
                                   int32_t stride, const NmbPointState* states, float time, const float* overLife,
                                   int32_t overLifeRows, float* out, int32_t count);

// Sample j: records j x m .. j x m + m - 1, one per trail copy of the point
// that carries weight, the rest invisible (radius -1). 256 threads a block.
__global__ void pointPreviewTrailKernel(const NmbSimPoint* points, int32_t capacity, int32_t head, int32_t live,
                                        int32_t stride, const NmbPointState* states, const NmbPointSeg* segments,
                                        int32_t m, float time, const float* overLife, int32_t overLifeRows,
                                        const NMB_GRID_CONSTANT NmbPointTrailFrame frame, float* out, int32_t count);
