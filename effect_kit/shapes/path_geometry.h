// Path geometry of shape items and masks: cubic Bezier paths (vertices with
// in- and out-tangents), the parametric rectangle, ellipse and star /
// polygon items that produce them, a 2D affine transform, and flattening a
// path into a polyline.
//
// Everything is in the layer's own coordinates (layer pixels, y down, before
// the layer's transform) and in doubles. Every generator and the flattener
// clears its output first. Only readMaskOutline talks to the host.
#pragma once

#include <nmb_host/suites.h>

#include <cstddef>
#include <vector>

// One vertex of a Bezier path: the point and its tangents as offsets from it
// (incoming control point = point + in-tangent, outgoing = point + out).
// The layout is the host's mask vertex, so host vertices copy as they come.
struct BezierVertex {
  double x = 0.0, y = 0.0;
  double inX = 0.0, inY = 0.0;
  double outX = 0.0, outY = 0.0;
};
static_assert(sizeof(BezierVertex) == sizeof(AEGP_MaskVertex), "a Bezier vertex is a host mask vertex");

// A point of a polyline; a polyline is a flat list of them (16 bytes each).
struct PathPoint {
  double x = 0.0, y = 0.0;
};
static_assert(sizeof(PathPoint) == 16, "points are two packed doubles");
using Polyline = std::vector<PathPoint>;

// 2x3 affine transform: (x, y) -> (a x + c y + tx, b x + d y + ty).
struct Affine2D {
  double a = 1.0, b = 0.0, c = 0.0, d = 1.0, tx = 0.0, ty = 0.0;

  static Affine2D identity() { return {}; }
  PathPoint apply(double x, double y) const { return {a * x + c * y + tx, b * x + d * y + ty}; }
  // This transform after inner (inner applied first): this . inner.
  Affine2D after(const Affine2D& inner) const {
    return {a * inner.a + c * inner.b,          b * inner.a + d * inner.b,
            a * inner.c + c * inner.d,          b * inner.c + d * inner.d,
            a * inner.tx + c * inner.ty + tx,   b * inner.tx + d * inner.ty + ty};
  }
};

// Tangent length of a quarter ellipse per unit radius.
inline constexpr double kBezierKappa = 0.5519150244935106;
// Samples per cubic segment when a path is flattened.
inline constexpr int kFlattenSamples = 24;

// Copies a host mask outline into vertices: closed = not open; an open
// outline has one vertex more than its segments. A failed vertex read ends
// the copy, keeping the vertices read before it. True with at least 2
// vertices; an absent outline, a failed query or no segment gives false.
bool readMaskOutline(const AEGP_MaskOutlineSuite3& suite, AEGP_MaskOutlineValH outline,
                     std::vector<BezierVertex>& vertices, bool& closed);

// The ellipse inscribed in the centred rectangle (signs of the sizes
// ignored): 4 vertices from the top, clockwise on screen.
void rectEllipsePath(double cx, double cy, double width, double height, std::vector<BezierVertex>& vertices);

// The centred rectangle (signs of the sizes ignored): 4 vertices with zero
// tangents from the top-right corner, clockwise, when the corner radius
// (roundness clamped to 0 .. half the shorter side) is 0; otherwise 8
// vertices, each corner a quarter ellipse.
void roundedRectPolygon(double cx, double cy, double width, double height, double roundness,
                        std::vector<BezierVertex>& vertices);

// A star (type other than 2: 2n vertices alternating outer and inner radius)
// or a polygon (type 2: n vertices on the outer radius), n = max(3,
// floor(points)) (a count that is not a number gives 3; n is limited to
// 100,000), the first vertex up at rotation 0 (degrees). Roundness in
// percent gives tangents along the circle of length r 2 pi / (4 n) x
// roundness / 100.
void starPolygon(int type, double points, double cx, double cy, double rotationDeg, double innerRadius,
                 double outerRadius, double innerRoundness, double outerRoundness,
                 std::vector<BezierVertex>& vertices);

// Samples each cubic segment at 24 steps through the transform: an open path
// of v vertices gives 24 (v - 1) + 1 points, a closed one 24 v (its closing
// sample, equal to the first point, left out). Fewer than 2 vertices give
// no points.
void flattenBezierPath(const std::vector<BezierVertex>& vertices, bool closed, const Affine2D& transform,
                       Polyline& polyline);

// Reverses a polyline in place; a closed one keeps its first point and runs
// the other way (p0, pn-1, ..., p1). Fewer than 2 points stay as they are.
void reversePolyline(Polyline& polyline, bool closed);
