// The host side of the robust field maxima: the percentile walk over the
// histogram and the log range of its bins.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/fit_histogram.h"

TEST(FitHistogram, PercentileIsTheFirstBinWhereTheRunningSumReachesIt) {
  // 100 values in three bins of different weight, none at either end.
  uint64_t bins[fit::kBins] = {};
  bins[3] = 10;
  bins[7] = 30;
  bins[200] = 60;
  struct Case {
    double percent;
    int32_t bin;
  };
  const Case cases[] = {{0.0, 0},  {5.0, 3},    {10.0, 3},   {10.5, 7},
                        {40.0, 7}, {40.01, 200}, {100.0, 200}, {100.5, -1}};
  for (const Case& c : cases) EXPECT_EQ(fit::percentileBin(bins, c.percent), c.bin) << c.percent;

  const uint64_t empty[fit::kBins] = {};
  EXPECT_EQ(fit::percentileBin(empty, 50.0), -1);
}

TEST(FitHistogram, LogRangeSpreadsTheBinsEvenlyInLog) {
  // 0.5 .. 8 spans ln 16: every 128 bins double the value.
  fit::LogRange r;
  ASSERT_TRUE(fit::logRangeOf(0.5f, 8.0f, &r));
  EXPECT_FLOAT_EQ(r.logMin, std::log(0.5f));
  EXPECT_FLOAT_EQ(r.binsPerLog, 512.0f / std::log(16.0f));
  struct Edge {
    int32_t bin;
    float lower, upper;
  };
  const Edge edges[] = {{0, 0.5f, 0.5f * std::exp2(1.0f / 128.0f)},
                        {127, 0.5f * std::exp2(127.0f / 128.0f), 1.0f},
                        {128, 1.0f, std::exp2(1.0f / 128.0f)},
                        {511, 8.0f * std::exp2(-1.0f / 128.0f), 8.0f}};
  for (const Edge& e : edges) {
    EXPECT_NEAR(r.lowerEdge(e.bin), e.lower, 1e-5f * e.lower) << e.bin;
    EXPECT_NEAR(r.upperEdge(e.bin), e.upper, 1e-5f * e.upper) << e.bin;
  }

  // The low end must lie below the high end in log.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const auto& ends : {std::pair{8.0f, 0.5f}, std::pair{2.0f, 2.0f}, std::pair{-1.0f, 4.0f}, std::pair{1.0f, nan}}) {
    fit::LogRange untouched{3.0f, 5.0f};
    EXPECT_FALSE(fit::logRangeOf(ends.first, ends.second, &untouched)) << ends.first << " " << ends.second;
    EXPECT_EQ(untouched.logMin, 3.0f);
    EXPECT_EQ(untouched.binsPerLog, 5.0f);
  }
}
