/*
 * Turns the per-slot trail settings into one frame record for the trail kernel, lowering copy
 * counts when live points times segments would exceed a budget. The simulation takes the record
 * only once its segment arrays have grown to fit.
 */
#include "step/point_trail_frame.h"

#include <algorithm>
#include <cstring>

#include "core/sim_utils.h"
#include "sources/emitter_motion.h"

namespace {
// Reinterprets the float's bits; a numeric cast would turn a stored 3 into 0.
int32_t wordInt(float w) {
  int32_t v;
  std::memcpy(&v, &w, sizeof(v));
  return v;
}
}  // namespace

NmbPointTrailFrame buildPointTrailFrame(const SimParams& p, int32_t live, bool* capped) {
  NmbPointTrailFrame f{};
  if (capped) *capped = false;
  int32_t largest = 0;
  bool any = false;
  for (int32_t k = 0; k < kPointSlots; ++k) {
    const float* w = p.trailSettings[k];
    const int32_t copies = std::clamp(wordInt(w[kTrailCopiesWord]), 0, kMaxTrailCopies);
    // Velocity blur alone keeps a slot on, even with 0 copies.
    const bool on = p.trailSlotUsed[k] != 0 && w[kTrailLengthWord] > 0.0f && (copies > 0 || wordInt(w[kTrailBlurWord]) != 0);
    if (!on) continue;
    any = true;
    f.slotOn[k] = 1;
    std::memcpy(f.trail[k], w, sizeof(f.trail[k]));
    f.trail[k][kTrailCopiesWord] = static_cast<uint32_t>(copies);
    largest = std::max(largest, copies);
  }
  if (!any) return NmbPointTrailFrame{};
  if (live > 0) {
    // The 1 subtracted is the point's own segment: a quotient of 5 leaves 4 copies.
    const int32_t cap = std::clamp(kTrailSegmentBudget / live - 1, 0, kMaxTrailCopies);
    if (largest > cap) {
      for (int32_t k = 0; k < kPointSlots; ++k)
        if (f.slotOn[k]) f.trail[k][kTrailCopiesWord] = std::min<uint32_t>(f.trail[k][kTrailCopiesWord], uint32_t(cap));
      largest = cap;
      if (capped) *capped = true;
    }
  }
  for (int32_t k = 0; k < kPointSlots; ++k)
    if (f.slotOn[k]) curveMeanOverSubsteps(f.trail[k], &f.curveMeanA[k], &f.curveMeanB[k]);
  f.frameDuration = static_cast<float>(p.substeps) * p.dt;
  f.subIntervals = largest + 1;
  return f;
}

void preparePointTrails(SimSolver* sim, const SimParams& params) {
  if (!sim) return;
  const int32_t live = sim->pointCount;
  bool capped = false;
  NmbPointTrailFrame frame = buildPointTrailFrame(params, live, &capped);
  if (capped) ++sim->trailCapHits;
  // Growth is tested last, so it is attempted only with trails on and live points.
  const bool on = frame.subIntervals >= 1 && live > 0 &&
                  growPointSegments(sim, static_cast<int64_t>(live) * frame.subIntervals, true);
  // Failed growth also ends here, with one segment per point.
  if (!on) frame = NmbPointTrailFrame{};
  sim->trailFrame = frame;
  sim->trailsOn = on;
  sim->trailSegmentCount = on ? frame.subIntervals : 1;
}
