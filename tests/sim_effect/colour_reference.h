// Plain references for the tests of the output blits and the render effect's
// float composite, written from the published sRGB curve, a row-major matrix
// product and the premultiplied "over" rule, not from the blits.
#pragma once

#include <cmath>

namespace colour_ref {

inline float srgbEncode(float v) {
  const float a = std::fabs(v);
  const float e = a <= 0.0031308f ? 12.92f * a : 1.055f * std::pow(a, 1.0f / 2.4f) - 0.055f;
  return std::copysign(e, v);
}

inline float srgbDecode(float v) {
  const float a = std::fabs(v);
  const float d = a <= 0.04045f ? a / 12.92f : std::pow((a + 0.055f) / 1.055f, 2.4f);
  return std::copysign(d, v);
}

// c = m c, m row-major.
inline void multiply(const float m[9], float c[3]) {
  const float x = c[0], y = c[1], z = c[2];
  for (int i = 0; i < 3; ++i) c[i] = m[3 * i] * x + m[3 * i + 1] * y + m[3 * i + 2] * z;
}

// Premultiplied (alpha, r, g, b) over a background of alpha `bgAlpha` and
// linear colour `bg`: the background shows through what the pixel leaves
// uncovered.
inline void over(float px[4], float bgAlpha, const float bg[3]) {
  const float k = (1.0f - px[0]) * bgAlpha;
  px[0] += k;
  for (int i = 0; i < 3; ++i) px[1 + i] += k * bg[i];
}

// A working space with sRGB transfer and primaries other than Rec.709: an
// asymmetric matrix, so a dropped term or swapped row shows in every channel.
template <typename Settings>
void srgbWideGamut(Settings& s) {
  s.on = 1;
  s.transferMode = 1;  // sRGB
  s.transferGamma = 2.2f;
  s.samePrimaries = 0;
  const float toWorking[9] = {0.62f, 0.31f, 0.07f, 0.08f, 0.86f, 0.06f, 0.02f, 0.11f, 0.87f};
  const float toRender[9] = {1.71f, -0.64f, -0.07f, -0.16f, 1.24f, -0.08f, -0.02f, -0.14f, 1.16f};
  for (int i = 0; i < 9; ++i) {
    s.toWorking[i] = toWorking[i];
    s.toRender[i] = toRender[i];
  }
}

}  // namespace colour_ref
