/*
 * Builds, checks, evaluates, blends and reads back curve values. The default fills go through
 * fillPoints, and sampling and the blending of unequal counts both rest on evalCurve, so a change
 * there alters drawn, sampled and interpolated curves together. evalCurve accepts damaged points
 * and still stays inside its arrays, while unflattenCurve replaces values that fail isValidCurve
 * by the id's default.
 */
#include "effect_kit/controls/curve.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

template <size_t N>
void fillPoints(Curve& c, const float (&pts)[N][2]) {
  static_assert(N >= 2 && N <= kCurveMaxPoints);
  // Zeroing the unused entries gives equal fills equal bytes, which the bytewise comparison of
  // curve values needs.
  std::memset(&c, 0, sizeof c);
  c.version = kCurveVersion;
  c.count = int32_t(N);
  for (size_t i = 0; i < N; ++i) {
    c.x[i] = pts[i][0];
    c.y[i] = pts[i][1];
  }
}

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

}  // namespace

bool isCurveArbId(int32_t id) { return id >= 2019 && id <= 2029; }

void fillCurveRising(Curve& c) { fillPoints(c, {{0.0f, 0.0f}, {1.0f, 1.0f}}); }
void fillCurveFalling(Curve& c) { fillPoints(c, {{0.0f, 1.0f}, {1.0f, 0.0f}}); }
void fillCurveConstant(Curve& c) { fillPoints(c, {{0.0f, 1.0f}, {1.0f, 1.0f}}); }
void fillCurveDefault5(Curve& c) {
  // The y values follow 0.5 + 0.5 * (3x^2 - 2x^3): x = 0.15 gives 0.5 + 0.5 * 0.06075 = 0.530375.
  fillPoints(c, {{0.0f, 0.5f}, {0.15f, 0.530375f}, {0.5f, 0.75f}, {0.85f, 0.969625f}, {1.0f, 1.0f}});
}
void fillCurveDefaultMulti(Curve& c) {
  // The bell's y values are the exact floats of its first save, not
  // symmetric in the last bits.
  fillPoints(c, {{0.0f, 0.0f},
                 {0.2f, 0.35200003f},
                 {0.35f, 0.784f},
                 {0.5f, 1.0f},
                 {0.65f, 0.78400004f},
                 {0.8f, 0.35199997f},
                 {1.0f, 0.0f}});
}

void fillCurveDefaultForId(Curve& c, int32_t id) {
  switch (id) {
    case 2020: fillCurveDefault5(c); break;
    case 2022: fillCurveDefaultMulti(c); break;
    case 2023:
    case 2024:
    case 2025:
    case 2026:
    case 2027:
    case 2029: fillCurveConstant(c); break;
    case 2028: fillCurveFalling(c); break;
    default: fillCurveRising(c); break;
  }
}

bool isUsableCurve(const Curve& c) {
  return c.version == kCurveVersion && c.count >= 2 && c.count <= kCurveMaxPoints;
}

bool isValidCurve(const Curve& c) {
  if (!isUsableCurve(c)) return false;
  if (c.x[0] != 0.0f || c.x[c.count - 1] != 1.0f) return false;
  for (int32_t i = 0; i < c.count; ++i) {
    // Written as a negated range test so that a NaN, which fails each comparison, is rejected; the
    // x test below works the same way.
    if (!(c.y[i] >= 0.0f && c.y[i] <= 1.0f)) return false;
    if (i > 0 && !(c.x[i] > c.x[i - 1])) return false;
  }
  return true;
}

float evalCurve(const float* x, const float* y, int32_t count, float t) {
  if (count < 2 || !x || !y) return clamp01(t);
  // The slope and tangent arrays hold eight entries, so a larger count must be cut before the
  // loops.
  const int32_t n = std::min(count, kCurveMaxPoints);
  // Not std::clamp: a damaged value may hold x[0] > x[n-1].
  if (t < x[0]) t = x[0];
  if (t > x[n - 1]) t = x[n - 1];
  float d[kCurveMaxPoints];
  float m[kCurveMaxPoints];
  for (int32_t k = 0; k + 1 < n; ++k) {
    const float gap = x[k + 1] - x[k];
    // Points that coincide or run backwards get slope 0 instead of a division by a zero or
    // negative gap.
    d[k] = gap > 1e-6f ? (y[k + 1] - y[k]) / gap : 0.0f;
  }
  m[0] = d[0];
  m[n - 1] = d[n - 2];
  // Where the slope changes sign or is zero the tangent is 0, so a peak or dip stays exactly at
  // its point.
  for (int32_t k = 1; k + 1 < n; ++k) m[k] = d[k - 1] * d[k] <= 0.0f ? 0.0f : 0.5f * (d[k - 1] + d[k]);
  // Fritsch-Carlson: limit (alpha, beta) to the circle of radius 3 so the
  // cubic stays monotone on every segment.
  for (int32_t k = 0; k + 1 < n; ++k) {
    if (d[k] == 0.0f) {
      m[k] = m[k + 1] = 0.0f;
      continue;
    }
    const float a = m[k] / d[k];
    const float b = m[k + 1] / d[k];
    const float r2 = a * a + b * b;
    // For (0, 0) (0.5, 0.1) (1, 1) the slopes are 0.2 and 1.8 and the middle tangent starts at
    // 1.0. On the first segment a = 1 and b = 5, so r2 = 26 and s is about 0.588, which lowers the
    // middle tangent to about 0.588.
    if (r2 > 9.0f) {
      const float s = 3.0f / std::sqrt(r2);
      m[k] = s * a * d[k];
      m[k + 1] = s * b * d[k];
    }
  }
  // The last segment is preset for a t that matches no segment, as a NaN would.
  int32_t k = n - 2;
  for (int32_t i = 0; i + 1 < n; ++i)
    if (t <= x[i + 1]) {
      k = i;
      break;
    }
  const float h = x[k + 1] - x[k];
  // A segment of no usable width returns its right end's y, since dividing by h would blow up.
  if (!(h > 1e-6f)) return y[k + 1];
  const float u = (t - x[k]) / h;
  const float u2 = u * u, u3 = u2 * u;
  // u runs 0..1 within the segment, so the tangents are scaled by its width h. Two points rising
  // from 0 to 1 give 0.140625 + 0.15625 - 0.046875 = 0.25 at t = 0.25, a straight line.
  const float v = (2.0f * u3 - 3.0f * u2 + 1.0f) * y[k] + (u3 - 2.0f * u2 + u) * h * m[k] +
                  (-2.0f * u3 + 3.0f * u2) * y[k + 1] + (u3 - u2) * h * m[k + 1];
  return clamp01(v);
}

void sampleCurve(const Curve* c, float* values, int32_t n) {
  if (n <= 0 || !values) return;
  const float* x = c ? c->x : nullptr;
  const float* y = c ? c->y : nullptr;
  const int32_t count = c ? c->count : 0;
  // Handled apart because i / (n - 1) would be 0 / 0.
  if (n == 1) {
    values[0] = evalCurve(x, y, count, 0.0f);
    return;
  }
  for (int32_t i = 0; i < n; ++i) values[i] = evalCurve(x, y, count, float(i) / float(n - 1));
}

void interpolateCurves(const Curve* left, const Curve* right, float t, Curve& out) {
  if (!left && !right) {
    fillCurveRising(out);
    return;
  }
  if (!left || !right) {
    out = left ? *left : *right;
    return;
  }
  if (left->count == right->count) {
    out = *left;
    // Equal counts may still both be damaged, so the loop bound is limited; version, count and
    // unused entries stay as in the left value.
    const int32_t n = std::clamp(left->count, 0, kCurveMaxPoints);
    for (int32_t i = 0; i < n; ++i) {
      out.x[i] = left->x[i] + (right->x[i] - left->x[i]) * t;
      out.y[i] = left->y[i] + (right->y[i] - left->y[i]) * t;
    }
    return;
  }
  std::memset(&out, 0, sizeof out);
  out.version = kCurveVersion;
  out.count = kCurveMaxPoints;
  for (int32_t k = 0; k < kCurveMaxPoints; ++k) {
    // Seven steps join eight points, so x ends exactly on 0 and 1 as isValidCurve demands.
    const float p = float(k) / 7.0f;
    const float a = evalCurve(left->x, left->y, left->count, p);
    const float b = evalCurve(right->x, right->y, right->count, p);
    out.x[k] = p;
    out.y[k] = a + (b - a) * t;
  }
}

bool unflattenCurve(const void* bytes, size_t size, int32_t id, Curve& out) {
  if (bytes && size >= sizeof(Curve)) {
    // Copied first and checked in place; if the check fails, the default fill overwrites the whole
    // record.
    std::memcpy(&out, bytes, sizeof out);
    if (isValidCurve(out)) return true;
  }
  fillCurveDefaultForId(out, id);
  return false;
}
