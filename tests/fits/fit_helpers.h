// Host references of the fits: the value-weighted percentile of the values
// a field holds, exactly as the histogram kernels weigh them.
#pragma once

#include "transport_fixture.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace transport_test {

// Smallest value v with (sum of the weights of values <= v) >= percent of the
// total, over the values above `floor`.
inline float weightedPercentile(const HostField& f, float floor, double percent) {
  std::vector<float> values;
  f.forEach([&](int32_t, int32_t, int32_t, float v) {
    if (v > floor) values.push_back(v);
  });
  std::sort(values.begin(), values.end());
  double total = 0.0;
  for (float v : values) total += std::trunc(v * 65536.0 + 0.5);
  double sum = 0.0;
  for (float v : values) {
    sum += std::trunc(v * 65536.0 + 0.5);
    if (sum >= total * percent / 100.0) return v;
  }
  return values.empty() ? 0.0f : values.back();
}

// A bulk of values from 0.5 to 1.5 with five voxels at 100: the outliers
// hold under 1 % of the mass, so the high percentiles fall inside the bulk,
// far below the maximum.
inline float bulkWithOutliers(int32_t x, int32_t y, int32_t z) {
  if (y == 3 && z == 5 && x % 11 == 0 && x < 55) return 100.0f;
  const uint32_t h = (static_cast<uint32_t>(x) * 73856093u) ^ (static_cast<uint32_t>(y) * 19349663u) ^
                     (static_cast<uint32_t>(z) * 83492791u);
  return 0.5f + static_cast<float>(h % 10007u) / 10007.0f;
}

// Width of one of 512 log bins between lo and hi, as a ratio.
inline double binRatio(double lo, double hi) { return std::exp(std::log(hi / lo) / 512.0); }

}  // namespace transport_test
