// Curve: the 72-byte value of a curve control (a graph of up to eight points
// over 0..1), its default fills and its evaluation by monotone cubic Hermite
// interpolation (Fritsch-Carlson, SIAM J. Numer. Anal. 17(2), 1980).
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int32_t kCurveVersion = 1;
inline constexpr int32_t kCurveMaxPoints = 8;

struct Curve {
  int32_t version;  // 1
  int32_t count;    // points in use, 2..8
  float x[kCurveMaxPoints];  // x[0] = 0, x[count-1] = 1, strictly increasing
  float y[kCurveMaxPoints];  // 0..1
};
static_assert(sizeof(Curve) == 72);

// Arbitrary-data ids of the curve controls: 2019..2029.
bool isCurveArbId(int32_t id);

void fillCurveRising(Curve& c);     // (0, 0) (1, 1)
void fillCurveFalling(Curve& c);    // (0, 1) (1, 0)
void fillCurveConstant(Curve& c);   // (0, 1) (1, 1)
void fillCurveDefault5(Curve& c);   // five points from 0.5 up to 1
void fillCurveDefaultMulti(Curve& c);  // seven-point bell, 0 at both ends
// 2020 five-point, 2022 bell, 2023..2027 and 2029 constant, 2028 falling,
// any other id rising.
void fillCurveDefaultForId(Curve& c, int32_t id);

// A value a reader may use: version 1 and 2..8 points.
bool isUsableCurve(const Curve& c);
// Everything a stored value must satisfy: usable, x from exactly 0 to
// exactly 1 strictly increasing, every used y in 0..1.
bool isValidCurve(const Curve& c);

// Value at t of the monotone cubic through (x[k], y[k]), k < min(count, 8),
// with t clamped to the points' span and the result to 0..1. Fewer than two
// points: t clamped to 0..1. Never overshoots a flat run.
float evalCurve(const float* x, const float* y, int32_t count, float t);
// n samples at i / (n - 1) (n = 1: the value at 0; n <= 0: nothing). A null
// or unusable curve samples as the identity t.
void sampleCurve(const Curve* c, float* values, int32_t n);

// Between two keyframes at t: equal counts blend every x and y of a copy of
// the left; different counts give 8 points at k/7 sampled from both. One side
// null: a copy of the other; both null: Rising.
void interpolateCurves(const Curve* left, const Curve* right, float t, Curve& out);

// Reads a stored value: a short or invalid value gives the id's default.
// True when the stored points were kept.
bool unflattenCurve(const void* bytes, size_t size, int32_t id, Curve& out);
