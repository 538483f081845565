// Path geometry: flattening, the parametric rectangle, ellipse and star
// items, mask outlines from the host's outline suite, reversal and the
// affine transform.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "effect_kit/shapes/path_geometry.h"

namespace {

std::vector<BezierVertex> straight(std::initializer_list<std::pair<double, double>> points) {
  std::vector<BezierVertex> v;
  for (const auto& [x, y] : points) v.push_back({x, y, 0, 0, 0, 0});
  return v;
}

bool sameVertices(const std::vector<BezierVertex>& a, const std::vector<BezierVertex>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].x != b[i].x || a[i].y != b[i].y || a[i].inX != b[i].inX || a[i].inY != b[i].inY ||
        a[i].outX != b[i].outX || a[i].outY != b[i].outY)
      return false;
  return true;
}

// A host mask outline whose vertex reads fail from a given index on.
struct FakeOutline {
  bool open = false;
  A_long segments = 0;
  A_long failFrom = 1 << 30;
  A_Err openErr = 0;
};
FakeOutline* asFake(AEGP_MaskOutlineValH h) { return reinterpret_cast<FakeOutline*>(h); }
const AEGP_MaskOutlineSuite3 kFakeOutlineSuite = {
    [](AEGP_MaskOutlineValH h, A_Boolean* open) -> A_Err {
      *open = asFake(h)->open;
      return asFake(h)->openErr;
    },
    [](AEGP_MaskOutlineValH h, A_long* n) -> A_Err {
      *n = asFake(h)->segments;
      return 0;
    },
    [](AEGP_MaskOutlineValH h, A_long which, AEGP_MaskVertex* v) -> A_Err {
      if (which >= asFake(h)->failFrom) return 1;
      *v = {double(which), 10.0 * which, 1, 2, 3, 4};
      return 0;
    }};

}  // namespace

TEST(PathGeometry, FlattenedPointCounts) {
  const auto square = straight({{0, 0}, {10, 0}, {10, 10}, {0, 10}});
  const struct {
    size_t vertices;
    bool closed;
    size_t points;
  } cases[] = {{2, true, 48}, {2, false, 25}, {3, false, 49}, {4, true, 96}, {4, false, 73}, {1, true, 0}, {0, false, 0}};
  for (const auto& c : cases) {
    const std::vector<BezierVertex> v(square.begin(), square.begin() + long(c.vertices));
    Polyline out = {{7, 7}};  // cleared first
    flattenBezierPath(v, c.closed, Affine2D::identity(), out);
    EXPECT_EQ(out.size(), c.points) << c.vertices << (c.closed ? " closed" : " open");
    if (out.empty()) continue;
    EXPECT_EQ(out.front().x, 0.0);
    EXPECT_EQ(out.front().y, 0.0);
    const PathPoint last = out.back();
    if (c.closed) {
      EXPECT_FALSE(last.x == 0.0 && last.y == 0.0) << "the closing sample is left out";
    } else {
      EXPECT_EQ(last.x, v.back().x);
      EXPECT_EQ(last.y, v.back().y);
    }
  }
}

TEST(PathGeometry, FlatteningSamplesTheCubicThroughTheTransform) {
  // One segment from (0, 0) to (24, 0) leaving along (6, 12) and arriving
  // from (-3, 18) off its end, so the control points are (6, 12) and
  // (21, 18): its middle sample is the cubic at t = 1/2,
  // (0 + 3 (6, 12) + 3 (21, 18) + (24, 0)) / 8 = (13.125, 11.25).
  const std::vector<BezierVertex> v = {{0, 0, 0, 0, 6, 12}, {24, 0, -3, 18, 0, 0}};
  Polyline out;
  flattenBezierPath(v, false, Affine2D::identity(), out);
  ASSERT_EQ(out.size(), 25u);
  EXPECT_NEAR(out[12].x, 13.125, 1e-12);
  EXPECT_NEAR(out[12].y, 11.25, 1e-12);

  // x' = 2 x - 0.25 y + 5, y' = 0.5 x + 3 y - 1: a shear in both directions.
  const Affine2D sheared{2, 0.5, -0.25, 3, 5, -1};
  flattenBezierPath(v, false, sheared, out);
  EXPECT_NEAR(out[12].x, 28.4375, 1e-12);
  EXPECT_NEAR(out[12].y, 39.3125, 1e-12);
}

TEST(PathGeometry, AffineCompositionAppliesTheInnerFirst) {
  const Affine2D outer{0, 1, -1, 0, 10, 20};  // a quarter turn, then a move
  const Affine2D inner{2, 0, 0, 3, 1, 1};
  const Affine2D both = outer.after(inner);
  for (const auto& [x, y] : {std::pair{0.0, 0.0}, {1.0, 0.0}, {-3.0, 7.5}}) {
    const PathPoint once = inner.apply(x, y);
    const PathPoint twice = outer.apply(once.x, once.y);
    const PathPoint direct = both.apply(x, y);
    EXPECT_DOUBLE_EQ(direct.x, twice.x);
    EXPECT_DOUBLE_EQ(direct.y, twice.y);
  }
}

TEST(PathGeometry, EllipseStartsAtTheTopClockwiseAndHugsItsCurve) {
  std::vector<BezierVertex> e;
  rectEllipsePath(10, 20, 200, 100, e);
  ASSERT_EQ(e.size(), 4u);
  // From the top (y down) clockwise on screen, each tangent along its own
  // radius: kx = 100 kappa across, ky = 50 kappa down.
  const double kx = 100 * kBezierKappa, ky = 50 * kBezierKappa;
  const std::vector<BezierVertex> want = {
      {10, -30, -kx, 0, kx, 0}, {110, 20, 0, -ky, 0, ky}, {10, 70, kx, 0, -kx, 0}, {-90, 20, 0, ky, 0, -ky}};
  EXPECT_TRUE(sameVertices(e, want));
  Polyline pts;
  flattenBezierPath(e, true, Affine2D::identity(), pts);
  ASSERT_EQ(pts.size(), 96u);
  for (const PathPoint& p : pts) {
    const double r = std::hypot((p.x - 10) / 100, (p.y - 20) / 50);
    EXPECT_NEAR(r, 1.0, 3e-4) << "a kappa quarter stays within 0.03 % of the ellipse";
  }
}

TEST(PathGeometry, NegativeSizesEqualTheirAbsoluteValues) {
  const struct {
    double w, h;
  } sizes[] = {{-120, 80}, {120, -80}, {-120, -80}};
  std::vector<BezierVertex> want, got;
  for (const auto& s : sizes) {
    rectEllipsePath(5, 6, 120, 80, want);
    rectEllipsePath(5, 6, s.w, s.h, got);
    EXPECT_TRUE(sameVertices(got, want)) << "ellipse " << s.w << " x " << s.h;
    roundedRectPolygon(5, 6, 120, 80, 15, want);
    roundedRectPolygon(5, 6, s.w, s.h, 15, got);
    EXPECT_TRUE(sameVertices(got, want)) << "rectangle " << s.w << " x " << s.h;
  }
}

TEST(PathGeometry, RectangleRoundnessIsClampedAndZeroGivesFourCorners) {
  const struct {
    double roundness;
    size_t vertices;
    double radius;  // expected corner radius
  } cases[] = {{0, 4, 0}, {-5, 4, 0}, {10, 8, 10}, {40, 8, 40}, {1000, 8, 40} /* half the shorter side */};
  // Centred off the origin, at a different place on each axis: left -93,
  // right 107, top -43, bottom 37.
  const double L = -93, R = 107, T = -43, B = 37;
  for (const auto& c : cases) {
    std::vector<BezierVertex> v;
    roundedRectPolygon(7, -3, 200, 80, c.roundness, v);
    ASSERT_EQ(v.size(), c.vertices) << c.roundness;
    if (c.vertices == 4) {
      const std::vector<BezierVertex> corners = straight({{R, T}, {R, B}, {L, B}, {L, T}});
      EXPECT_TRUE(sameVertices(v, corners)) << c.roundness;
      continue;
    }
    // Each corner drawn by the out-tangent of one vertex and the in-tangent
    // of the next, clockwise from the right side's top.
    const double r = c.radius, k = r * kBezierKappa;
    const std::vector<BezierVertex> want = {
        {R, T + r, 0, -k, 0, 0}, {R, B - r, 0, 0, 0, k}, {R - r, B, k, 0, 0, 0}, {L + r, B, 0, 0, -k, 0},
        {L, B - r, 0, k, 0, 0},  {L, T + r, 0, 0, 0, -k}, {L + r, T, -k, 0, 0, 0}, {R - r, T, 0, 0, k, 0}};
    EXPECT_TRUE(sameVertices(v, want)) << c.roundness;
  }
}

TEST(PathGeometry, StarPointCountsAndShape) {
  const struct {
    int type;
    double points;
    size_t vertices;
    double cx, cy, rotation;  // degrees
  } cases[] = {{1, 2.9, 6, 0, 0, 0},    {1, 7.9, 14, 0, 0, 0},     {2, 7.9, 7, 0, 0, 0},
               {2, 1, 3, 0, 0, 0},      {1, -4, 6, 0, 0, 0},       {2, 5, 5, 0, 0, 0},
               {1, 4, 8, 12, -7, 30},   {2, 5, 5, -20, 35, -110}};
  for (const auto& c : cases) {
    std::vector<BezierVertex> v;
    starPolygon(c.type, c.points, c.cx, c.cy, c.rotation, 50, 100, 0, 0, v);
    ASSERT_EQ(v.size(), c.vertices) << c.points;
    if (c.rotation == 0) {
      EXPECT_NEAR(v[0].x, c.cx, 1e-12) << "the first vertex points up";
      EXPECT_NEAR(v[0].y, c.cy - 100.0, 1e-12);
    }
    for (size_t i = 0; i < v.size(); ++i) {
      // Up turned by the rotation, then equal steps round the centre.
      const double angle =
          (c.rotation - 90) * std::numbers::pi / 180 + 2 * std::numbers::pi * double(i) / double(v.size());
      const double r = c.type != 2 && i % 2 ? 50.0 : 100.0;
      EXPECT_NEAR(v[i].x, c.cx + r * std::cos(angle), 1e-9) << c.points << " vertex " << i;
      EXPECT_NEAR(v[i].y, c.cy + r * std::sin(angle), 1e-9) << c.points << " vertex " << i;
      EXPECT_EQ(v[i].outX, 0.0) << "roundness 0 has no tangent";
      EXPECT_EQ(v[i].inY, 0.0);
    }
  }
}

TEST(PathGeometry, StarPointCountsThatAreNotNumbersStayBounded) {
  std::vector<BezierVertex> v;
  starPolygon(1, std::nan(""), 0, 0, 0, 50, 100, 0, 0, v);
  EXPECT_EQ(v.size(), 6u) << "no count: the smallest star";
  starPolygon(2, 1e300, 0, 0, 0, 50, 100, 0, 0, v);
  EXPECT_EQ(v.size(), 100000u) << "a runaway count is limited, not allocated";
}

TEST(PathGeometry, StarRoundnessTangentsRunAlongTheCircle) {
  std::vector<BezierVertex> v;
  starPolygon(1, 5, 10, 10, 0, 40, 100, 20, 50, v);
  // Outer: 100 x 2 pi / 20 x 0.5, along +x at the top vertex (travel clockwise on screen).
  const double outer = 100 * 2 * std::numbers::pi / 20 * 0.5;
  EXPECT_NEAR(v[0].outX, outer, 1e-9);
  EXPECT_NEAR(v[0].outY, 0.0, 1e-9);
  EXPECT_NEAR(v[0].inX, -outer, 1e-9);
  const double inner = 40 * 2 * std::numbers::pi / 20 * 0.2;
  EXPECT_NEAR(std::hypot(v[1].outX, v[1].outY), inner, 1e-9);
  EXPECT_NEAR(v[1].outX * (v[1].x - 10) + v[1].outY * (v[1].y - 10), 0.0, 1e-9) << "tangent to the circle";

  starPolygon(1, 5, 0, 0, 0, 0, 0, 100, 100, v);
  for (const BezierVertex& b : v) EXPECT_TRUE(b.outX == 0 && b.outY == 0 && b.inX == 0 && b.inY == 0) << "radius 0";
}

TEST(PathGeometry, MaskOutlineReads) {
  const struct {
    const char* what;
    FakeOutline outline;
    bool ok;
    size_t vertices;
    bool closed;
  } cases[] = {
      {"closed, 3 segments", {false, 3}, true, 3, true},
      {"open, 2 segments", {true, 2}, true, 3, false},
      {"read fails at vertex 1", {false, 4, 1}, false, 1, true},
      {"read fails at vertex 3", {false, 4, 3}, true, 3, true},
      {"no segment", {false, 0}, false, 0, false},
      {"open query fails", {true, 3, 1 << 30, 7}, false, 0, false},
  };
  for (const auto& c : cases) {
    FakeOutline outline = c.outline;
    std::vector<BezierVertex> v = straight({{9, 9}});
    bool closed = !c.closed;
    EXPECT_EQ(readMaskOutline(kFakeOutlineSuite, reinterpret_cast<AEGP_MaskOutlineValH>(&outline), v, closed), c.ok)
        << c.what;
    ASSERT_EQ(v.size(), c.vertices) << c.what;
    EXPECT_EQ(closed, c.closed) << c.what;
    for (size_t i = 0; i < v.size(); ++i) {
      // The host's vertex i is (i, 10 i) with tangents in (1, 2), out (3, 4).
      const BezierVertex want{double(i), 10.0 * double(i), 1, 2, 3, 4};
      EXPECT_TRUE(sameVertices({v[i]}, {want})) << c.what << " vertex " << i << ": copied as they come";
    }
  }
  std::vector<BezierVertex> v;
  bool closed = true;
  EXPECT_FALSE(readMaskOutline(kFakeOutlineSuite, nullptr, v, closed));
  EXPECT_FALSE(closed);
}

TEST(PathGeometry, Reversal) {
  const Polyline square = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  Polyline p = square;
  reversePolyline(p, true);
  const Polyline closedWant = {{0, 0}, {0, 1}, {1, 1}, {1, 0}};
  for (size_t i = 0; i < p.size(); ++i) EXPECT_TRUE(p[i].x == closedWant[i].x && p[i].y == closedWant[i].y) << i;
  p = square;
  reversePolyline(p, false);
  for (size_t i = 0; i < p.size(); ++i) EXPECT_TRUE(p[i].x == square[3 - i].x && p[i].y == square[3 - i].y) << i;
  Polyline one = {{5, 5}};
  reversePolyline(one, true);
  EXPECT_EQ(one.size(), 1u);
}
