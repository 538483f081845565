/*
 * Blurs in two passes of one line routine: rows go from the grid into a scratch plane and columns
 * from there back into the grid, so neither pass reads a sample it has already overwritten.
 */
#include "sim_effect/capture/box_blur.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace {

// One line of n samples at `stride` from `in` into `out` (same stride).
void blurLine(const float* in, float* out, int32_t n, ptrdiff_t stride, int32_t e, double f,
              std::vector<double>& prefix) {
  prefix.assign(size_t(n) + 1, 0.0);
  for (int32_t i = 0; i < n; ++i) prefix[size_t(i) + 1] = prefix[size_t(i)] + double(in[i * stride]);
  for (int32_t i = 0; i < n; ++i) {
    // With radius 1.5 (e = 1, f = 0.5) an inner sample has weight 3 + 2 * 0.5 = 4; at i = 0 the
    // window is 0 .. 1 plus half of sample 2, weight 2.5.
    const int32_t lo = std::max(i - e, 0), hi = std::min(i + e, n - 1);
    double sum = prefix[size_t(hi) + 1] - prefix[size_t(lo)];
    double weight = double(hi - lo + 1);
    if (f > 0.0) {
      if (i - e - 1 >= 0) {
        sum += f * double(in[(i - e - 1) * stride]);
        weight += f;
      }
      if (i + e + 1 < n) {
        sum += f * double(in[(i + e + 1) * stride]);
        weight += f;
      }
    }
    out[i * stride] = float(sum / weight);
  }
}

}  // namespace

void boxBlurFractional(float* grid, int32_t width, int32_t height, double radius) {
  if (!grid || !(radius > 0.0) || width <= 0 || height <= 0) return;
  // The cap keeps the conversion inside the int32 range.
  const int32_t e = int32_t(std::min(radius, 1e9));
  const double f = radius - double(e);
  std::vector<float> scratch(size_t(width) * size_t(height));
  std::vector<double> prefix;
  for (int32_t y = 0; y < height; ++y)
    blurLine(grid + size_t(y) * size_t(width), scratch.data() + size_t(y) * size_t(width), width, 1, e, f, prefix);
  for (int32_t x = 0; x < width; ++x) blurLine(scratch.data() + x, grid + x, height, width, e, f, prefix);
}
