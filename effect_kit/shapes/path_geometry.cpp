/*
 * Builds cubic Bezier vertex lists from host mask outlines or from rectangle, ellipse and star
 * parameters, and turns such lists into polylines. The generators write tangents as offsets from
 * their vertex, and flattenBezierPath adds them back to get control points. The rectangle, ellipse
 * and star lists do not repeat their first vertex, so they must be flattened with closed set to
 * get their last side. Nothing is kept between calls.
 */
#include "effect_kit/shapes/path_geometry.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {
// Limits n, not the vertex count: a star at this limit has 200,000 vertices.
constexpr double kMaxStarPoints = 100000.0;
}  // namespace

bool readMaskOutline(const AEGP_MaskOutlineSuite3& suite, AEGP_MaskOutlineValH outline,
                     std::vector<BezierVertex>& vertices, bool& closed) {
  vertices.clear();
  closed = false;
  if (!outline) return false;
  A_Boolean open = 0;
  A_long segments = 0;
  if (suite.AEGP_IsMaskOutlineOpen(outline, &open) != 0 ||
      suite.AEGP_GetMaskOutlineNumSegments(outline, &segments) != 0 || segments <= 0)
    return false;
  // Set before the vertices are read, so it can be true even when the result is false.
  closed = !open;
  // Three segments need 4 vertices when open but 3 when closed, where the last segment returns to
  // the first vertex.
  const A_long count = open ? segments + 1 : segments;
  vertices.reserve(size_t(count));
  for (A_long i = 0; i < count; ++i) {
    AEGP_MaskVertex v{};
    if (suite.AEGP_GetMaskOutlineVertexInfo(outline, i, &v) != 0) break;
    vertices.push_back({v.x, v.y, v.tan_in_x, v.tan_in_y, v.tan_out_x, v.tan_out_y});
  }
  // A closed outline of one segment has a single vertex and is turned down here.
  return vertices.size() >= 2;
}

void rectEllipsePath(double cx, double cy, double width, double height, std::vector<BezierVertex>& vertices) {
  const double rx = std::fabs(width) * 0.5, ry = std::fabs(height) * 0.5;
  const double kx = rx * kBezierKappa, ky = ry * kBezierKappa;
  // The in-tangent points back against the direction of travel and the out-tangent forward. A
  // width of 200 gives rx 100 and kx about 55.19.
  vertices = {{cx, cy - ry, -kx, 0.0, kx, 0.0},
              {cx + rx, cy, 0.0, -ky, 0.0, ky},
              {cx, cy + ry, kx, 0.0, -kx, 0.0},
              {cx - rx, cy, 0.0, ky, 0.0, -ky}};
}

void roundedRectPolygon(double cx, double cy, double width, double height, double roundness,
                        std::vector<BezierVertex>& vertices) {
  const double hw = std::fabs(width) * 0.5, hh = std::fabs(height) * 0.5;
  // A 100 by 60 rectangle with roundness 80 gets r = 30. A NaN roundness gives 0, because std::max
  // keeps its first argument when the comparison fails.
  const double r = std::max(0.0, std::min(roundness, std::min(hw, hh)));
  const double L = cx - hw, R = cx + hw, T = cy - hh, B = cy + hh;
  if (!(r > 0.0)) {
    vertices = {{R, T, 0, 0, 0, 0}, {R, B, 0, 0, 0, 0}, {L, B, 0, 0, 0, 0}, {L, T, 0, 0, 0, 0}};
    return;
  }
  const double k = r * kBezierKappa;
  // Each corner has two vertices, with a tangent only on the side facing the arc, so the sides
  // between corners stay straight. The closing segment draws the top-right corner. When r is half
  // the shorter side, vertices coincide in pairs but there are still 8.
  vertices = {{R, T + r, 0.0, -k, 0.0, 0.0}, {R, B - r, 0.0, 0.0, 0.0, k},
              {R - r, B, k, 0.0, 0.0, 0.0},  {L + r, B, 0.0, 0.0, -k, 0.0},
              {L, B - r, 0.0, k, 0.0, 0.0},  {L, T + r, 0.0, 0.0, 0.0, -k},
              {L + r, T, -k, 0.0, 0.0, 0.0}, {R - r, T, 0.0, 0.0, k, 0.0}};
}

void starPolygon(int type, double points, double cx, double cy, double rotationDeg, double innerRadius,
                 double outerRadius, double innerRoundness, double outerRoundness,
                 std::vector<BezierVertex>& vertices) {
  vertices.clear();
  constexpr double pi = std::numbers::pi;
  // The floor is taken in double and limited before it becomes an int: a
  // count that is not a number, or a runaway one from an expression, would
  // otherwise be undefined or ask for billions of vertices.
  const double floored = std::isfinite(points) ? std::floor(points) : 3.0;
  const int n = int(std::clamp(floored, 3.0, kMaxStarPoints));
  const bool polygon = type == 2;
  const int count = polygon ? n : 2 * n;
  vertices.reserve(size_t(count));
  // A star of 5 points steps by 36 degrees, a polygon of 5 by 72.
  const double step = 2.0 * pi / count;
  // With y down, minus a quarter turn points up, and growing angles run clockwise on screen.
  double angle = rotationDeg * pi / 180.0 - pi / 2.0;
  for (int i = 0; i < count; ++i, angle += step) {
    const bool inner = !polygon && (i % 2) == 1;
    const double radius = inner ? innerRadius : outerRadius;
    const double roundness = inner ? innerRoundness : outerRoundness;
    const double px = radius * std::cos(angle), py = radius * std::sin(angle);
    // Uses n, not count, for stars too: radius 100, n = 5 and roundness 100 give about 31.4.
    const double length = radius * 2.0 * pi / (4.0 * n) * roundness * 0.01;
    const double norm = std::sqrt(px * px + py * py);
    double tx = 0.0, ty = 0.0;
    // A radius of 0 has no direction; the test avoids dividing by 0 and leaves the tangents at 0.
    if (norm > 0.0) {
      tx = -py / norm * length;
      ty = px / norm * length;
    }
    vertices.push_back({cx + px, cy + py, -tx, -ty, tx, ty});
  }
}

void flattenBezierPath(const std::vector<BezierVertex>& vertices, bool closed, const Affine2D& transform,
                       Polyline& polyline) {
  polyline.clear();
  const size_t v = vertices.size();
  if (v < 2) return;
  const size_t segments = closed ? v : v - 1;
  polyline.reserve(segments * kFlattenSamples + 1);
  for (size_t i = 0; i < segments; ++i) {
    const BezierVertex& from = vertices[i];
    // The remainder wraps only for the closing segment, which ends at vertex 0.
    const BezierVertex& to = vertices[(i + 1) % v];
    const double p0x = from.x, p0y = from.y;
    const double p1x = from.x + from.outX, p1y = from.y + from.outY;
    const double p3x = to.x, p3y = to.y;
    const double p2x = to.x + to.inX, p2y = to.y + to.inY;
    // Later segments skip their start, which the segment before has already added as its end.
    const int first = i == 0 ? 0 : 1;
    // The closing segment stops one sample short of the first point. Four closed vertices give 25
    // + 24 + 24 + 23 = 96 points.
    const int last = closed && i + 1 == segments ? kFlattenSamples - 1 : kFlattenSamples;
    for (int j = first; j <= last; ++j) {
      // The Bernstein sum written as P0 + sum of w_i (P_i - P0) (the weights
      // sum to 1): a coordinate that stays constant along a segment stays
      // exact, and the end points are the vertices themselves, so a
      // rectangle's bounds are its corners to the last bit.
      double x = p3x, y = p3y;
      if (j == 0) {
        x = p0x;
        y = p0y;
      } else if (j < kFlattenSamples) {
        const double t = double(j) / kFlattenSamples, u = 1.0 - t;
        const double w1 = 3.0 * u * u * t, w2 = 3.0 * u * t * t, w3 = t * t * t;
        x = p0x + (w1 * (p1x - p0x) + w2 * (p2x - p0x) + w3 * (p3x - p0x));
        y = p0y + (w1 * (p1y - p0y) + w2 * (p2y - p0y) + w3 * (p3y - p0y));
      }
      // An affine transform can be applied to the samples instead of the control points with the
      // same curve as result.
      polyline.push_back(transform.apply(x, y));
    }
  }
}

void reversePolyline(Polyline& polyline, bool closed) {
  // Also keeps begin() + 1 below from passing the end of an empty list.
  if (polyline.size() < 2) return;
  // Points p0 p1 p2 p3 become p0 p3 p2 p1, so the start stays in place.
  if (closed) std::reverse(polyline.begin() + 1, polyline.end());
  else std::reverse(polyline.begin(), polyline.end());
}
