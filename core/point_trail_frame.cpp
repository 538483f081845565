/*
 * Two passes build the record: the first copies the settings of slots that leave a trail and finds
 * the largest copy count, the second lowers the counts to a shared cap. Slots that are off stay
 * zero. Taper sums come last, from the final settings.
 */
#include "core/point_trail_frame.h"

#include <algorithm>
#include <cstring>

#include "sources/emitter_motion.h"

namespace {
constexpr int kCopiesWord = 0;
constexpr int kLengthWord = 1;
constexpr int kBlurWord = 3;

// Integer settings sit bit for bit in float words, so a numeric cast would misread them.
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
    const int32_t copies = std::clamp(wordInt(w[kCopiesWord]), 0, kMaxTrailCopyCount);
    const bool on = p.trailSlotUsed[k] != 0 && w[kLengthWord] > 0.0f && (copies > 0 || wordInt(w[kBlurWord]) != 0);
    if (!on) continue;
    any = true;
    f.slotOn[k] = 1;
    std::memcpy(f.trail[k], w, sizeof(f.trail[k]));
    f.trail[k][kCopiesWord] = static_cast<uint32_t>(copies);
    largest = std::max(largest, copies);
  }
  if (!any) return NmbPointTrailFrame{};
  if (live > 0) {
    // With 1,000,000 live points the cap is 4 - 1 = 3; above 4,000,000 the quotient is 0 and the
    // clamp lifts -1 to 0.
    const int32_t cap = std::clamp(kTrailSegmentBudget / live - 1, 0, kMaxTrailCopyCount);
    if (largest > cap) {
      for (int32_t k = 0; k < kPointSlots; ++k)
        if (f.slotOn[k]) f.trail[k][kCopiesWord] = std::min<uint32_t>(f.trail[k][kCopiesWord], uint32_t(cap));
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
