// The per-point rules of the point advection that do not touch the grid:
// the active interval of a substep, the deposit weight with its age fade and
// size correction, the follow rate, the over-life factors and the carry
// velocity of a curve. Host and device, so tests check them on the host.
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "nmb_cuda.h"

#include <cmath>
#include <cstdint>

#include "sources/curve_distance.h"
#include "sources/curve_records.h"
#include "sources/point_records.h"

// Mass factor of a unit splat: a point of radius 1 deposits 4.375 x strength
// per second of its life.
inline constexpr float kPointMassFactor = 4.375f;

// A point is burning once it touched something and has a burn time.
NMB_POINT_HD bool pointBurning(const NmbSimPoint& p, const NmbPointState& s) {
  return p.burnTime > 0.0f && s.burnStart > kNoBurnLimit;
}

// The active interval [t0, t1] of a point in the substep [ta, tb]: from its
// birth to its end of life (or of its burn).
struct PointInterval {
  float t0;
  float t1;
};
NMB_POINT_HD PointInterval pointActiveInterval(const NmbSimPoint& p, bool burning, float burnStart, float ta,
                                               float tb) {
  const float end = burning ? burnStart + p.burnTime : p.birth + p.life;
  return PointInterval{fmaxf(ta, p.birth), fminf(tb, end)};
}

// A point moves in closed form (no fluid, turbulence, solids or curve act on
// it): the advection, its trails and the guide preview all ask this.
NMB_POINT_HD bool pointOnBallisticPath(const NmbSimPoint& p) {
  return fmaxf(p.follow, p.turbulence) <= 0.0f && p.collideWith == 0 && p.followsPath == 0;
}

// Position and velocity of a point on the ballistic path at time t (drag
// pulls it toward its wind velocity).
NMB_POINT_HD void ballisticPointAt(const NmbSimPoint& p, float t, float* x, float* v) {
  const float zero[3] = {0.0f, 0.0f, 0.0f};
  advancePointBallistic(p.position, p.velocity, p.drag, p.gravity, zero, p.wind, t - p.birth, x, v);
}

// Splat radius R = max(size, 1) x max(radius factor, 1).
NMB_POINT_HD float pointRadius(const NmbSimPoint& p) { return fmaxf(p.size, 1.0f) * fmaxf(p.radiusFactor, 1.0f); }

// Deposit weight of the active interval: strength x the interval's share of
// the substep x the fade over the last fifth of the life x 4.375 (r / R)^3.
NMB_POINT_HD float pointWeight(const NmbSimPoint& p, PointInterval iv, float ta, float tb, bool burning,
                               float burnStart) {
  const float f = (iv.t1 - iv.t0) / (tb - ta);
  const float mid = 0.5f * (iv.t0 + iv.t1);
  const float a = burning ? (mid - burnStart) / fmaxf(p.burnTime, 1e-6f) : (mid - p.birth) / fmaxf(p.life, 1e-6f);
  const float g = a < 0.8f ? 1.0f : fmaxf(1.0f - 5.0f * (a - 0.8f), 0.0f);
  const float r = fmaxf(p.size, 0.001f);
  const float k = r / pointRadius(p);
  return p.strength * f * g * kPointMassFactor * k * k * k;
}

// Age fraction of the fade and the over-life curves: the mid time (or the
// burn start of a burning point) over the life, clamped to 0..1.
NMB_POINT_HD float pointLifeFraction(const NmbSimPoint& p, PointInterval iv, bool burning, float burnStart) {
  const float t = burning ? burnStart : 0.5f * (iv.t0 + iv.t1);
  return fminf(fmaxf((t - p.birth) / fmaxf(p.life, 1e-6f), 0.0f), 1.0f);
}

// Rate (1/s) at which the point closes its velocity difference to the fluid:
// the fraction `follow` of it over 0.1 s; 1 behaves as 0.9999.
NMB_POINT_HD float pointFollowRate(float follow) {
  if (follow <= 0.0f) return 0.0f;
  const float c = follow >= 0.9999f ? 0.9999f : follow;
  return -logf(1.0f - c) / 0.1f;
}

// Column c of over-life row `row` (1-based) of `table` at age fraction u.
NMB_POINT_HD float overLifeFactor(const float* table, int32_t row, int32_t column, float u) {
  const float* s = table + (row - 1) * (5 * kOverLifeSamples) + column * kOverLifeSamples;
  const float x = u <= 0.0f ? 0.0f : (u >= 1.0f ? 31.0f : 31.0f * u);
  int32_t i = static_cast<int32_t>(floorf(x));
  if (i > 30) i = 30;
  const float t = x - static_cast<float>(i);
  return s[i] + t * (s[i + 1] - s[i]);
}

// Carry velocity of one prepared curve at p: swirl around every segment and
// flow along the tangent within reach, weighted by the distance falloff
// (and the window when it is on); 0 outside the curve's bounds.
NMB_POINT_HD void curveCarryVelocity(const NmbCurveEntry& c, const float* p, float* out) {
  out[0] = out[1] = out[2] = 0.0f;
  for (int k = 0; k < 3; ++k)
    if (p[k] < c.boundsMin[k] || p[k] > c.boundsMax[k]) return;
  const CurveNearest n = curveNearestPoint(c.points, c.count, c.closed, c.spheres, c.sphereCount, p[0], p[1], p[2]);
  if (n.segment < 0) return;
  const float d = sqrtf(n.distance2);
  const float R = c.influence;
  if (d >= R) return;
  float W = 1.0f;
  if (d > 0.5f * R) {
    const float x = 1.0f - (d - 0.5f * R) / (0.5f * R);
    W = x * x * (3.0f - 2.0f * x);
  }
  if (c.windowOn) W *= curveWindowWeight(n.u, c.windowStart, c.windowEnd, c.windowOffset, c.feather, c.closed);
  if (W <= 0.0f) return;
  float v[3] = {0.0f, 0.0f, 0.0f};
  if (c.swirlStrength != 0.0f) {
    const int32_t segments = c.count - 1 + (c.closed ? 1 : 0);
    for (int32_t i = 0; i < segments; ++i) {
      const float* a = c.points + 4 * i;
      const float* b = c.points + 4 * (i + 1 < c.count ? i + 1 : 0);
      float t[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
      const float l = sqrtf(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]);
      if (l <= 1e-6f) continue;  // a point has no axis to swirl around
      for (float& e : t) e /= l;
      const float r[3] = {p[0] - a[0], p[1] - a[1], p[2] - a[2]};
      const float along = r[0] * t[0] + r[1] * t[1] + r[2] * t[2];
      const float rho2 = fmaxf(r[0] * r[0] + r[1] * r[1] + r[2] * r[2] - along * along, 0.0f) + c.swirlCore;
      if (rho2 <= 0.0f) continue;
      const float la = l - along;
      const float k = c.swirlStrength * (la / sqrtf(la * la + rho2) + along / sqrtf(along * along + rho2)) / rho2;
      v[0] += k * (t[1] * r[2] - t[2] * r[1]);
      v[1] += k * (t[2] * r[0] - t[0] * r[2]);
      v[2] += k * (t[0] * r[1] - t[1] * r[0]);
    }
  }
  const float reach = c.flowRadius;
  if (c.flowSpeed != 0.0f && reach > 0.0f && d < reach) {
    float f = 1.0f;
    if (d > 0.6f * reach) {
      const float y = (reach - d) / (0.4f * reach);
      f = y * y * (3.0f - 2.0f * y);
    }
    float tangent[3];
    curveTangentAt(c.points, c.count, c.closed, n, tangent);
    for (int k = 0; k < 3; ++k) v[k] += c.flowSpeed * f * tangent[k];
  }
  for (int k = 0; k < 3; ++k) out[k] = W * v[k];
}
