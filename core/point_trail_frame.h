// The trail record of a frame: which point slots leave trails, their
// settings with the copy count cut so that live points x (copies + 1) stays
// within the segment budget, and the taper sums of each slot.
#pragma once

#include <cstdint>

#include "core/sim_params.h"
#include "core/sim_solver.h"

inline constexpr int32_t kTrailSegmentBudget = 4000000;  // live points x segments per point
inline constexpr int32_t kMaxTrailCopyCount = 16;

// The record for `live` points; *capped is set when the budget lowered the
// largest copy count. With no slot on the record is all zero.
NmbPointTrailFrame buildPointTrailFrame(const SimParams& params, int32_t live, bool* capped);
