// The points frame driver: once per step, before the first substep, it
// retires the batches of points whose life is over, appends the frame's new
// points to the device ring (growing it when needed), gives them their GPU
// state and over-life rows, and sums up the live points for the step.
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "nmb_cuda.h"

#include <cstdint>
#include <deque>

#include "core/sim_solver.h"
#include "core/step_frame.h"
#include "sources/point_records.h"

// Capacity the ring grows to for `needed` points: nothing below the current
// capacity, else max(2 x capacity, needed + needed / 4), at least 65,536.
int64_t pointRingGrowthCapacity(int64_t capacity, int64_t needed);

// Makes the ring hold at least `needed` points, keeping the live points in
// ring order (moved to the start, head 0). False with the ring unchanged
// when an allocation fails.
bool growPointBuffers(SimSolver* sim, int64_t needed);

// The 1-based table row holding this 160-float over-life row: 0 when every
// sample is 1.0 (no factors) or when the 32 rows are taken or cannot be
// allocated. Identical rows share one row.
int32_t uploadOverLifeTable(SimSolver* sim, const float* row);

// The batch record of `count` new points: expiry, push figures, flags and the
// per-point times and heat amounts. `lifeMap` gives the over-life row of each
// emitter slot.
PointSpawnBatch buildSpawnBatch(const NmbSimPoint* points, int32_t count, const NmbPointLifeMap& lifeMap);

// The summary over the queued batches for the frame [t0, t1] with `live`
// points in the ring.
void summarisePointBatches(const std::deque<PointSpawnBatch>& batches, int32_t live, float t0, float t1,
                           PointsFrameSummary* summary);

// Over-life row of slot id k (1..8) from the life map; any other id, negative
// too, has none.
NMB_POINT_HD int32_t lifeRowOfSlot(int32_t slotId, const NmbPointLifeMap& map) {
  return slotId >= 1 && slotId <= 8 ? map.row[slotId - 1] : 0;
}

// Gives `count` new points from ring index `first` (wrapping at `capacity`)
// their life row and their initial state.
__global__ void pointStateInitKernel(NmbSimPoint* points, int32_t capacity, int32_t first, int32_t count,
                                     NmbPointState* states, NmbPointLifeMap lifeMap);
