// The rows (right, up, forward) of a camera looking down -z, turned by
// `pitch` degrees about x and then by `yaw` about y.
#pragma once

#include <cmath>

inline void turnedCameraRows(double yaw, double pitch, float right[3], float up[3], float forward[3]) {
  const double a = yaw * M_PI / 180.0, b = pitch * M_PI / 180.0;
  const double base[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, -1}};
  float* rows[3] = {right, up, forward};
  for (int r = 0; r < 3; ++r) {
    const double x = base[r][0], y = base[r][1] * std::cos(b) - base[r][2] * std::sin(b),
                 z = base[r][1] * std::sin(b) + base[r][2] * std::cos(b);
    rows[r][0] = static_cast<float>(x * std::cos(a) + z * std::sin(a));
    rows[r][1] = static_cast<float>(y);
    rows[r][2] = static_cast<float>(-x * std::sin(a) + z * std::cos(a));
  }
}
