// The trail record of a frame: which point slots leave trails, their
// settings with the copy count cut so that live points x (copies + 1) stays
// within the segment budget, and the taper sums of each slot.
#pragma once

#include <cstdint>

#include "core/sim_params.h"
#include "core/sim_solver.h"
#include "sources/trail_record.h"

inline constexpr int32_t kTrailSegmentBudget = 4000000;  // live points x segments per point

// The record for `live` points; *capped is set when the budget lowered the
// largest copy count. With no slot on the record is all zero.
NmbPointTrailFrame buildPointTrailFrame(const SimParams& params, int32_t live, bool* capped);

// The step's trail set-up of a frame, after the point ring is brought to the
// frame: builds the record for the live points into sim->trailFrame, counts a
// capped frame in sim->trailCapHits and grows the segment and trail factor
// arrays to live x m records. Trails are on (sim->trailsOn, m in
// sim->trailSegmentCount) only when some slot is on, points are live and the
// arrays could grow; otherwise the record is all zero and m is 1.
void preparePointTrails(SimSolver* sim, const SimParams& params);
