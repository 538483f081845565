// Nearest point of a polyline with per-point arc-length fractions, pruned by
// bounding spheres of 16 segments each, and the arc-length window weight of
// a curve emitter. Host and device.
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "nmb_cuda.h"

#include <cmath>
#include <cstdint>

#if defined(NMB_BACKEND_CUDA)
#define NMB_CURVE_HD __host__ __device__ __forceinline__
#else
#define NMB_CURVE_HD inline
#endif

inline constexpr int32_t kCurveSegmentsPerSphere = 16;

struct CurveNearest {
  float distance2;  // squared distance to the polyline; 1e30 without segments
  float u;          // arc-length fraction at the nearest point
  int32_t segment;  // index of the nearest segment, -1 without segments
  float t;          // its clamped parameter
};

namespace curve_detail {
// Segment i of a polyline of n points (the closing segment n - 1 -> 0 on a
// closed curve, whose end fraction is 1) against point p.
NMB_CURVE_HD void segmentCandidate(const float* pts, int32_t n, int32_t i, float px, float py, float pz,
                                   CurveNearest* best) {
  const float* a = pts + 4 * i;
  const int32_t j = i + 1 < n ? i + 1 : 0;
  const float* b = pts + 4 * j;
  const float ex = b[0] - a[0], ey = b[1] - a[1], ez = b[2] - a[2];
  const float qx = px - a[0], qy = py - a[1], qz = pz - a[2];
  const float len2 = ex * ex + ey * ey + ez * ez;
  float t = 0.0f;
  if (len2 > 1e-12f) t = fminf(fmaxf((qx * ex + qy * ey + qz * ez) / len2, 0.0f), 1.0f);
  const float dx = qx - t * ex, dy = qy - t * ey, dz = qz - t * ez;
  const float d2 = dx * dx + dy * dy + dz * dz;
  // A strictly smaller distance wins; an equal one only for a lower segment.
  if (d2 < best->distance2 || (d2 == best->distance2 && i < best->segment)) {
    const float ub = j == 0 ? 1.0f : b[3];
    best->distance2 = d2;
    best->segment = i;
    best->t = t;
    best->u = a[3] + t * (ub - a[3]);
  }
}

NMB_CURVE_HD void searchGroup(const float* pts, int32_t n, int32_t segments, int32_t g, float px, float py, float pz,
                              CurveNearest* best) {
  const int32_t first = g * kCurveSegmentsPerSphere;
  const int32_t last = first + kCurveSegmentsPerSphere < segments ? first + kCurveSegmentsPerSphere : segments;
  for (int32_t i = first; i < last; ++i) segmentCandidate(pts, n, i, px, py, pz, best);
}

NMB_CURVE_HD float sphereGap(const float* s, float px, float py, float pz, float* centreDistance) {
  const float dx = px - s[0], dy = py - s[1], dz = pz - s[2];
  *centreDistance = sqrtf(dx * dx + dy * dy + dz * dz);
  return *centreDistance - s[3];
}
}  // namespace curve_detail

// Nearest point of the polyline (points: x, y, z, u per point; n points;
// closed adds the segment back to the first point). With spheres the group
// nearest by (centre distance - radius) is searched first, then every other
// group that may still hold a nearer point.
NMB_CURVE_HD CurveNearest curveNearestPoint(const float* pts, int32_t n, int32_t closed, const float* spheres,
                                            int32_t sphereCount, float px, float py, float pz) {
  CurveNearest best{1e30f, 0.0f, -1, 0.0f};
  if (!pts || n < 2) return best;
  const int32_t segments = n - 1 + (closed ? 1 : 0);
  if (!spheres || sphereCount <= 0) {
    for (int32_t i = 0; i < segments; ++i) curve_detail::segmentCandidate(pts, n, i, px, py, pz, &best);
    return best;
  }
  int32_t first = 0;
  float firstGap = 0.0f, cd = 0.0f;
  for (int32_t g = 0; g < sphereCount; ++g) {
    const float gap = curve_detail::sphereGap(spheres + 4 * g, px, py, pz, &cd);
    if (g == 0 || gap < firstGap) {
      firstGap = gap;
      first = g;
    }
  }
  curve_detail::searchGroup(pts, n, segments, first, px, py, pz, &best);
  for (int32_t g = 0; g < sphereCount; ++g) {
    if (g == first) continue;
    const float lower = curve_detail::sphereGap(spheres + 4 * g, px, py, pz, &cd) - (0.01f + 0.00001f * cd);
    if (lower > 0.0f && lower * lower > best.distance2) continue;
    curve_detail::searchGroup(pts, n, segments, g, px, py, pz, &best);
  }
  return best;
}

// Weight of arc-length fraction u in the window [min(start, end), max] moved
// by offset, wrapping on a closed curve, with smoothstep edges of `feather`.
NMB_CURVE_HD float curveWindowWeight(float u, float start, float end, float offset, float feather, int32_t closed) {
  const float lo = fminf(start, end);
  const float width = fmaxf(start, end) - lo;
  if (width <= 1e-6f) return 0.0f;
  if (closed && width >= 0.999999f) return 1.0f;
  float q = u - (lo + offset);
  if (closed) q = q - floorf(q);
  if (q < 0.0f || q > width) return 0.0f;
  if (feather <= 0.0f) return 1.0f;
  const float e = fminf(fminf(q, width - q) / feather, 1.0f);
  return e * e * (3.0f - 2.0f * e);
}
