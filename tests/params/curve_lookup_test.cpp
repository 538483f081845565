// The 32-sample curve lookup: the segment trunc(31 t), at most 30, read
// linearly between its two samples, with t clamped to 0..1.
#include <gtest/gtest.h>

#include <cmath>

#include "core/curve_lookup.h"

TEST(CurveLookup, InterpolatesInsideTheSegmentOfT) {
  // Samples 7 + i^2: every segment has its own slope and no sample is zero,
  // so a wrong segment, a wrong end or a dropped term shows.
  float samples[32];
  for (int i = 0; i < 32; ++i) samples[i] = 7.0f + static_cast<float>(i * i);
  auto sample = [](float i) { return 7.0f + i * i; };
  struct Case {
    const char* name;
    float t, expected;
  };
  const Case cases[] = {
      {"first sample", 0.0f, sample(0)},
      {"inside the first segment", 0.6f / 31.0f, sample(0) + 0.6f * (sample(1) - sample(0))},
      {"a quarter into segment 10", 10.25f / 31.0f, sample(10) + 0.25f * (sample(11) - sample(10))},
      {"half way", 0.5f, sample(15) + 0.5f * (sample(16) - sample(15))},
      {"inside the last segment", 30.75f / 31.0f, sample(30) + 0.75f * (sample(31) - sample(30))},
      {"t = 1 reads the last sample through segment 30", 1.0f, sample(31)},
      {"below 0 clamps to the first sample", -0.4f, sample(0)},
      {"above 1 clamps to the last sample", 1.7f, sample(31)},
  };
  for (const Case& c : cases) EXPECT_NEAR(curveLookup32(samples, c.t), c.expected, 2e-3f) << c.name;
}
