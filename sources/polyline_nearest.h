// Nearest point of a polyline with per-point arc-length fractions, pruned by
// bounding spheres of 16 segments each, and the curve tangent at that point.
// Shared by the curve emission, the curve flow and the points that a curve
// carries. Host and device.
//
// Points are 4 floats each: x, y, z and u, the arc length from the first point
// divided by the total length. Spheres are 4 floats each (centre, radius), one
// per group of 16 segments; segment i joins point i to point i + 1, and on a
// closed curve the last segment joins the last point back to the first.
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

// Unit central-difference direction at node i (0 when degenerate): wraps on a
// closed curve, clamps to the end nodes on an open one.
NMB_CURVE_HD void nodeTangent(const float* pts, int32_t n, int32_t closed, int32_t i, float* out) {
  int32_t prev = i - 1, next = i + 1;
  if (closed) {
    if (prev < 0) prev = n - 1;
    if (next >= n) next = 0;
  } else {
    if (prev < 0) prev = 0;
    if (next >= n) next = n - 1;
  }
  const float* a = pts + 4 * prev;
  const float* b = pts + 4 * next;
  const float x = b[0] - a[0], y = b[1] - a[1], z = b[2] - a[2];
  const float len = sqrtf(x * x + y * y + z * z);
  const float k = len > 1e-12f ? 1.0f / len : 0.0f;
  out[0] = x * k;
  out[1] = y * k;
  out[2] = z * k;
}
}  // namespace curve_detail

// Nearest point of the polyline (n points; closed adds the segment back to the
// first point). With spheres the group nearest by (centre distance - radius)
// is searched first, the first such group on ties, then every other group
// whose lower bound does not exclude a nearer point. Without spheres every
// segment is searched. The result does not depend on the pruning.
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

// Unit tangent at a nearest point: the node tangents at the two ends of its
// segment blended by the segment parameter and normalised (0 when they cancel
// or the curve has fewer than two points).
NMB_CURVE_HD void curveTangentAt(const float* pts, int32_t n, int32_t closed, const CurveNearest& at, float* out) {
  out[0] = out[1] = out[2] = 0.0f;
  if (!pts || n < 2 || at.segment < 0) return;
  const int32_t j = at.segment + 1 < n ? at.segment + 1 : 0;
  float ta[3], tb[3];
  curve_detail::nodeTangent(pts, n, closed, at.segment, ta);
  curve_detail::nodeTangent(pts, n, closed, j, tb);
  const float x = ta[0] + at.t * (tb[0] - ta[0]);
  const float y = ta[1] + at.t * (tb[1] - ta[1]);
  const float z = ta[2] + at.t * (tb[2] - ta[2]);
  const float len = sqrtf(x * x + y * y + z * z);
  if (len <= 1e-12f) return;
  out[0] = x / len;
  out[1] = y / len;
  out[2] = z / len;
}

// Bounding spheres of a polyline of n points, one per group of 16 segments:
// (n + closed + 14) / 16 groups, group g covering points 16 g to
// min(16 g + 16, n - 1 + closed) (index n wraps to the first point). The centre
// is the middle of the group's box, the radius its farthest point padded so
// that rounding never prunes a group holding the nearest point. Writes 4
// floats per group into `spheres` and returns the group count (0 for n < 2).
inline int32_t curveSegmentBounds(const float* pts, int32_t n, int32_t closed, float* spheres) {
  if (!pts || n < 2) return 0;
  const int32_t c = closed ? 1 : 0;
  const int32_t groups = (n + c + 14) / kCurveSegmentsPerSphere;
  const int32_t lastPoint = n - 1 + c;
  for (int32_t g = 0; g < groups; ++g) {
    const int32_t first = g * kCurveSegmentsPerSphere;
    const int32_t last = first + kCurveSegmentsPerSphere < lastPoint ? first + kCurveSegmentsPerSphere : lastPoint;
    double lo[3] = {1e300, 1e300, 1e300}, hi[3] = {-1e300, -1e300, -1e300};
    for (int32_t i = first; i <= last; ++i) {
      const float* p = pts + 4 * (i < n ? i : 0);
      for (int a = 0; a < 3; ++a) {
        lo[a] = p[a] < lo[a] ? p[a] : lo[a];
        hi[a] = p[a] > hi[a] ? p[a] : hi[a];
      }
    }
    double centre[3], r2 = 0.0;
    for (int a = 0; a < 3; ++a) centre[a] = 0.5 * (lo[a] + hi[a]);
    for (int32_t i = first; i <= last; ++i) {
      const float* p = pts + 4 * (i < n ? i : 0);
      double d2 = 0.0;
      for (int a = 0; a < 3; ++a) d2 += (p[a] - centre[a]) * (p[a] - centre[a]);
      r2 = d2 > r2 ? d2 : r2;
    }
    for (int a = 0; a < 3; ++a) spheres[4 * g + a] = static_cast<float>(centre[a]);
    spheres[4 * g + 3] = static_cast<float>(std::sqrt(r2) * 1.000001 + 0.001);
  }
  return groups;
}
