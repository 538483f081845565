// The nearest-point search of a polyline: the sphere-pruned search finds
// exactly what a scan of every segment finds, ties go to the lower segment,
// and the tangent blends the node directions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "sources/polyline_nearest.h"

namespace {

// Points with their arc-length fractions (the closing segment counts on a
// closed curve).
std::vector<float> withArcLength(const std::vector<float>& xyz, bool closed) {
  const int32_t n = static_cast<int32_t>(xyz.size() / 3);
  std::vector<float> pts(4 * size_t(n));
  double total = 0.0;
  std::vector<double> acc(n, 0.0);
  for (int32_t i = 0; i < n; ++i) {
    if (i > 0) {
      const double dx = xyz[3 * i] - xyz[3 * i - 3], dy = xyz[3 * i + 1] - xyz[3 * i - 2],
                   dz = xyz[3 * i + 2] - xyz[3 * i - 1];
      total += std::sqrt(dx * dx + dy * dy + dz * dz);
    }
    acc[i] = total;
  }
  if (closed && n > 1) {
    const double dx = xyz[0] - xyz[3 * n - 3], dy = xyz[1] - xyz[3 * n - 2], dz = xyz[2] - xyz[3 * n - 1];
    total += std::sqrt(dx * dx + dy * dy + dz * dz);
  }
  for (int32_t i = 0; i < n; ++i) {
    for (int a = 0; a < 3; ++a) pts[4 * i + a] = xyz[3 * i + a];
    pts[4 * i + 3] = total > 1e-9 ? static_cast<float>(acc[i] / total) : 0.0f;
  }
  return pts;
}

struct Curve {
  std::vector<float> pts;
  std::vector<float> spheres;
  int32_t n = 0;
  int32_t closed = 0;
  int32_t sphereCount = 0;
};

Curve makeCurve(const std::vector<float>& xyz, bool closed) {
  Curve c;
  c.pts = withArcLength(xyz, closed);
  c.n = static_cast<int32_t>(xyz.size() / 3);
  c.closed = closed ? 1 : 0;
  c.spheres.resize(4 * size_t((c.n + 16) / 16 + 1));
  c.sphereCount = curveSegmentBounds(c.pts.data(), c.n, c.closed, c.spheres.data());
  return c;
}

void expectSame(const CurveNearest& a, const CurveNearest& b) {
  EXPECT_EQ(a.distance2, b.distance2);
  EXPECT_EQ(a.segment, b.segment);
  EXPECT_EQ(a.t, b.t);
  EXPECT_EQ(a.u, b.u);
}

// A random walk (sometimes folding back on itself, sometimes repeating a node)
// so that groups overlap and segments degenerate.
std::vector<float> randomWalk(std::mt19937& rng, int32_t n) {
  std::uniform_real_distribution<float> step(-6.0f, 6.0f);
  std::uniform_int_distribution<int> kind(0, 9);
  std::vector<float> xyz;
  float p[3] = {100.0f, 100.0f, 100.0f};
  for (int32_t i = 0; i < n; ++i) {
    const int k = kind(rng);
    if (k == 0 && i > 0) {
      // repeat the previous node
    } else if (k == 1 && i > 8) {
      for (int a = 0; a < 3; ++a) p[a] = xyz[3 * size_t(i - 8) + a];  // fold back onto an earlier node
    } else {
      for (float& v : p) v += step(rng);
    }
    xyz.insert(xyz.end(), p, p + 3);
  }
  return xyz;
}

TEST(PolylineNearest, PrunedSearchEqualsFullScanOnRandomPolylines) {
  std::mt19937 rng(20261214);
  std::uniform_int_distribution<int32_t> count(2, 256);
  for (int trial = 0; trial < 120; ++trial) {
    const bool closed = trial % 3 == 0;
    const Curve c = makeCurve(randomWalk(rng, trial < 6 ? 2 + trial : count(rng)), closed);
    ASSERT_GT(c.sphereCount, 0);
    // Queries near the curve (around its nodes) and far from it.
    std::uniform_int_distribution<int32_t> node(0, c.n - 1);
    std::normal_distribution<float> jitter(0.0f, 3.0f);
    std::uniform_real_distribution<float> far(-200.0f, 400.0f);
    for (int q = 0; q < 200; ++q) {
      float x, y, z;
      if (q % 4 == 3) {
        x = far(rng), y = far(rng), z = far(rng);
      } else {
        const float* p = &c.pts[4 * size_t(node(rng))];
        x = p[0] + jitter(rng), y = p[1] + jitter(rng), z = p[2] + jitter(rng);
        if (q % 8 == 1) x = p[0], y = p[1], z = p[2];  // exactly on a node: ties between segments
      }
      const CurveNearest pruned = curveNearestPoint(c.pts.data(), c.n, c.closed, c.spheres.data(), c.sphereCount, x, y, z);
      const CurveNearest full = curveNearestPoint(c.pts.data(), c.n, c.closed, nullptr, 0, x, y, z);
      SCOPED_TRACE(testing::Message() << "trial " << trial << " query " << q);
      expectSame(pruned, full);
    }
  }
}

TEST(PolylineNearest, SpheresHoldEveryPointOfTheirGroup) {
  std::mt19937 rng(7);
  for (const bool closed : {false, true}) {
    for (const int32_t n : {2, 3, 16, 17, 18, 33, 256}) {
      const Curve c = makeCurve(randomWalk(rng, n), closed);
      EXPECT_EQ(c.sphereCount, (n + (closed ? 1 : 0) + 14) / 16) << n;
      const int32_t segments = n - 1 + (closed ? 1 : 0);
      for (int32_t s = 0; s < segments; ++s) {
        const float* sp = &c.spheres[4 * size_t(s / 16)];
        for (const int32_t i : {s, (s + 1) % n}) {
          const float* p = &c.pts[4 * size_t(i)];
          const float d = std::sqrt((p[0] - sp[0]) * (p[0] - sp[0]) + (p[1] - sp[1]) * (p[1] - sp[1]) +
                                    (p[2] - sp[2]) * (p[2] - sp[2]));
          EXPECT_LT(d, sp[3]) << "segment " << s << " point " << i;
        }
      }
    }
  }
}

// Equal distances: the lower segment wins, whichever group is searched first.
TEST(PolylineNearest, TiesKeepTheLowerSegment) {
  // A closed square; its centre is equally far from all four sides.
  const Curve square = makeCurve({0, 0, 0, 10, 0, 0, 10, 10, 0, 0, 10, 0}, true);
  const CurveNearest centre =
      curveNearestPoint(square.pts.data(), square.n, 1, square.spheres.data(), square.sphereCount, 5, 5, 0);
  EXPECT_EQ(centre.segment, 0);
  EXPECT_FLOAT_EQ(centre.distance2, 25.0f);
  EXPECT_FLOAT_EQ(centre.u, 0.125f);
  // A shared node: segment 1 ends where segment 2 starts.
  const CurveNearest corner =
      curveNearestPoint(square.pts.data(), square.n, 1, square.spheres.data(), square.sphereCount, 12, 12, 0);
  EXPECT_EQ(corner.segment, 1);
  EXPECT_EQ(corner.t, 1.0f);
  // The closing segment runs to fraction 1.
  const CurveNearest closing =
      curveNearestPoint(square.pts.data(), square.n, 1, square.spheres.data(), square.sphereCount, -1, 2, 0);
  EXPECT_EQ(closing.segment, 3);
  EXPECT_FLOAT_EQ(closing.u, 0.75f + 0.25f * 0.8f);

  // Two long straight runs back to back over the same line, in different
  // sphere groups: the nearest point lies on both, the first run wins.
  std::vector<float> xyz;
  for (int i = 0; i <= 20; ++i) xyz.insert(xyz.end(), {float(i), 0.0f, 0.0f});
  for (int i = 19; i >= 0; --i) xyz.insert(xyz.end(), {float(i), 0.0f, 0.0f});
  const Curve fold = makeCurve(xyz, false);
  ASSERT_GE(fold.sphereCount, 3);
  const CurveNearest onBoth =
      curveNearestPoint(fold.pts.data(), fold.n, 0, fold.spheres.data(), fold.sphereCount, 3.5f, 1.0f, 0.0f);
  EXPECT_EQ(onBoth.segment, 3);
  EXPECT_EQ(onBoth.distance2, 1.0f);
}

TEST(PolylineNearest, FewerThanTwoPointsHaveNoNearestPoint) {
  const float one[4] = {1, 2, 3, 0};
  const CurveNearest r = curveNearestPoint(one, 1, 0, nullptr, 0, 0, 0, 0);
  EXPECT_EQ(r.segment, -1);
  EXPECT_EQ(r.distance2, 1e30f);
  float t[3] = {9, 9, 9};
  curveTangentAt(one, 1, 0, r, t);
  EXPECT_EQ(t[0], 0.0f);
  EXPECT_EQ(t[1], 0.0f);
  EXPECT_EQ(t[2], 0.0f);
}

TEST(PolylineNearest, TangentBlendsTheNodeDirections) {
  // An open L: along x, then along y. The first node's direction is clamped
  // to its own segment; the corner node's is the diagonal.
  const Curve l = makeCurve({0, 0, 0, 10, 0, 0, 10, 10, 0}, false);
  float t[3];
  const CurveNearest start = curveNearestPoint(l.pts.data(), l.n, 0, nullptr, 0, 0, 1, 0);
  curveTangentAt(l.pts.data(), l.n, 0, start, t);
  EXPECT_FLOAT_EQ(t[0], 1.0f);
  EXPECT_FLOAT_EQ(t[1], 0.0f);
  const CurveNearest corner = curveNearestPoint(l.pts.data(), l.n, 0, nullptr, 0, 10, -1, 0);
  curveTangentAt(l.pts.data(), l.n, 0, corner, t);
  EXPECT_FLOAT_EQ(t[0], std::sqrt(0.5f));
  EXPECT_FLOAT_EQ(t[1], std::sqrt(0.5f));
  const CurveNearest middle = curveNearestPoint(l.pts.data(), l.n, 0, nullptr, 0, 5, -1, 0);
  curveTangentAt(l.pts.data(), l.n, 0, middle, t);
  const float len = std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]);
  EXPECT_NEAR(len, 1.0f, 1e-6f);
  EXPECT_GT(t[0], t[1]);
  EXPECT_GT(t[1], 0.0f);
  // A closed square wraps: at its first node the direction runs from the last
  // node to the second.
  const Curve square = makeCurve({0, 0, 0, 10, 0, 0, 10, 10, 0, 0, 10, 0}, true);
  const CurveNearest first = curveNearestPoint(square.pts.data(), 4, 1, nullptr, 0, -1, -1, 0);
  curveTangentAt(square.pts.data(), 4, 1, first, t);
  EXPECT_FLOAT_EQ(t[0], std::sqrt(0.5f));
  EXPECT_FLOAT_EQ(t[1], -std::sqrt(0.5f));
}

}  // namespace
