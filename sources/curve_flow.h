// The velocity the curve flow set asks for at one point: per curve within its
// influence radius R (full up to R / 2, smoothstep to 0 at R), the swirl of
// straight vortex segments with a smoothed core around every segment and the
// flow along the curve's tangent near it, averaged by those weights, with the
// largest weighted hold. Host and device.
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "nmb_cuda.h"

#include "sources/curve_distance.h"
#include "sources/curve_records.h"

struct CurveFlowSample {
  float v[3];  // weighted mean flow, 0 where no curve reaches
  float hold;  // largest weight x hold
};

// Swirl of segment a-b about point p: (e x q) x strength x
// ((L - h) / sqrt((L - h)^2 + rho^2) + h / sqrt(h^2 + rho^2)) / rho^2 added to v.
NMB_CURVE_HD void addSegmentSwirl(const float* a, const float* b, float px, float py, float pz, float strength,
                                  float core, float* v) {
  const float ex0 = b[0] - a[0], ey0 = b[1] - a[1], ez0 = b[2] - a[2];
  const float L = sqrtf(ex0 * ex0 + ey0 * ey0 + ez0 * ez0);
  if (!(L > 1e-6f)) return;  // a segment of no length turns nothing
  const float ex = ex0 / L, ey = ey0 / L, ez = ez0 / L;
  const float qx = px - a[0], qy = py - a[1], qz = pz - a[2];
  const float h = qx * ex + qy * ey + qz * ez;
  const float rho2 = fmaxf(qx * qx + qy * qy + qz * qz - h * h, 0.0f) + core;
  if (!(rho2 > 0.0f)) return;
  const float k = strength * ((L - h) / sqrtf((L - h) * (L - h) + rho2) + h / sqrtf(h * h + rho2)) / rho2;
  v[0] += (ey * qz - ez * qy) * k;
  v[1] += (ez * qx - ex * qz) * k;
  v[2] += (ex * qy - ey * qx) * k;
}

NMB_CURVE_HD CurveFlowSample curveFlowAt(const NmbCurveFlowSet& set, float px, float py, float pz) {
  float V[3] = {0.0f, 0.0f, 0.0f};
  float W = 0.0f, H = 0.0f;
  const int32_t n = set.count < kCurveSetEntries ? set.count : kCurveSetEntries;
  for (int32_t k = 0; k < n; ++k) {
    const NmbCurveEntry& e = set.entry[k];
    if (px < e.boundsMin[0] || py < e.boundsMin[1] || pz < e.boundsMin[2] || px > e.boundsMax[0] ||
        py > e.boundsMax[1] || pz > e.boundsMax[2])
      continue;
    const CurveNearest near = curveNearestPoint(e.points, e.count, e.closed, e.spheres, e.sphereCount, px, py, pz);
    if (near.segment < 0) continue;
    const float D = sqrtf(near.distance2), R = e.influence;
    if (!(D < R)) continue;
    float f = 1.0f;
    if (D > 0.5f * R) {
      const float s = 1.0f - (D - 0.5f * R) / (0.5f * R);
      f = s * s * (3.0f - 2.0f * s);
    }
    if (e.windowOn) f *= curveWindowWeight(near.u, e.windowStart, e.windowEnd, e.windowOffset, e.feather, e.closed);
    float v[3] = {0.0f, 0.0f, 0.0f};
    if (e.swirlStrength != 0.0f) {
      const int32_t segments = e.count - 1 + (e.closed ? 1 : 0);
      for (int32_t i = 0; i < segments; ++i) {
        const int32_t j = i + 1 < e.count ? i + 1 : 0;
        addSegmentSwirl(e.points + 4 * i, e.points + 4 * j, px, py, pz, e.swirlStrength, e.swirlCore, v);
      }
    }
    if (e.flowSpeed != 0.0f && D < e.flowRadius) {
      const float F = e.flowRadius;
      float g = 1.0f;
      if (D > 0.6f * F) {
        const float s = fminf(fmaxf((F - D) / (0.4f * F), 0.0f), 1.0f);
        g = s * s * (3.0f - 2.0f * s);
      }
      float t[3];
      curveTangentAt(e.points, e.count, e.closed, near, t);
      for (int a = 0; a < 3; ++a) v[a] += t[a] * e.flowSpeed * g;
    }
    for (int a = 0; a < 3; ++a) V[a] += f * v[a];
    W += f;
    H = fmaxf(H, f * e.hold);
  }
  CurveFlowSample out{{0.0f, 0.0f, 0.0f}, H};
  if (W > 0.0f)
    for (int a = 0; a < 3; ++a) out.v[a] = V[a] / W;
  return out;
}
