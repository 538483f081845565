// Box blur of a fractional radius over a row-major float grid, separable:
// every row, then every column. A radius e + f (e whole, 0 <= f < 1) averages
// the 2e + 1 samples around each one and adds the two next ones at weight f;
// near the edges only the samples inside count and the weights are
// renormalised, so a border is never darkened. Sums come from prefix sums in
// double precision, so the cost does not grow with the radius.
#pragma once

#include <cstdint>

// Blurs `grid` (width x height) in place; nothing happens for a radius not
// above 0 or a size not above 0.
void boxBlurFractional(float* grid, int32_t width, int32_t height, double radius);
