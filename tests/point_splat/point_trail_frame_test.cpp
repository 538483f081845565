// The frame's trail record: slots on or off, and the copy cap that keeps live
// points x (copies + 1) within the segment budget.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "step/point_trail_frame.h"
#include "point_words.h"

namespace {

// The block is zeroed first, so every slot but slot 0 stays off and unset settings read as 0.
std::unique_ptr<SimParams> trailParams(int32_t copies, float length) {
  auto p = std::make_unique<SimParams>();
  std::memset(p.get(), 0, sizeof(SimParams));
  p->substeps = 2;
  p->dt = 0.02f;
  p->trailSlotUsed[0] = 1;
  // The count is kept as integer bits in a float word; a plain assignment would convert it to a
  // float value.
  storeWord(&p->trailSettings[0][0], copies);
  p->trailSettings[0][1] = length;
  for (int i = 0; i < 32; ++i) p->trailSettings[0][9 + i] = 1.0f;
  return p;
}

TEST(PointTrailFrame, CopiesAreCutToTheSegmentBudget) {
  struct Case {
    int32_t live, asked, copies;
    bool capped;
  };
  // Live points times (copies + 1) decides the cut: 300,000 x 13 = 3.9 million fits, while x 14 =
  // 4.2 million does not.
  const Case cases[] = {
      {500000, 16, 7, true}, {1000000, 16, 3, true}, {300000, 16, 12, true},
      {100000, 16, 16, false}, {1000000, 2, 2, false}, {4000000, 5, 0, true},
  };
  for (const Case& c : cases) {
    const auto p = trailParams(c.asked, 1.0f);
    bool capped = false;
    const NmbPointTrailFrame f = buildPointTrailFrame(*p, c.live, &capped);
    // A slot cut to 0 copies by the cap stays on, unlike one that asked for none.
    EXPECT_EQ(f.slotOn[0], 1) << c.live;
    EXPECT_EQ(static_cast<int32_t>(f.trail[0][0]), c.copies) << c.live;
    EXPECT_EQ(f.subIntervals, c.copies + 1) << c.live;
    EXPECT_EQ(capped, c.capped) << c.live;
    EXPECT_LE(int64_t(c.live) * f.subIntervals, kTrailSegmentBudget + int64_t(c.live));
    // 2 substeps of 0.02 each.
    EXPECT_FLOAT_EQ(f.frameDuration, 0.04f);
    // A flat taper: every copy counts fully.
    EXPECT_FLOAT_EQ(f.curveMeanA[0], static_cast<float>(c.copies + 1));
  }
}

TEST(PointTrailFrame, SlotWithoutLengthOrCopiesIsOff) {
  for (const auto& p : {trailParams(8, 0.0f), trailParams(0, 1.0f)}) {
    // Starts true so the check below proves the call clears it.
    bool capped = true;
    const NmbPointTrailFrame f = buildPointTrailFrame(*p, 1000, &capped);
    EXPECT_EQ(f.slotOn[0], 0);
    EXPECT_EQ(f.subIntervals, 0);
    EXPECT_FALSE(capped);
  }
}

}  // namespace
