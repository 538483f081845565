// The geometry of Get Camera: the convex hull of the projected corner rays,
// its collapse to 16 edges, the bounding planes and the spread of the
// sampled frames.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "sim_effect/capture/get_camera.h"

namespace {

// Only the ratios of width, height and distance shape the view: with the defaults a corner ray
// leaves the axis by 32/96 = 1/3 sideways and 18/96 = 3/16 up or down.
struct Camera {
  double position[3];  // cull frame
  double yaw, pitch;   // degrees: turn about the vertical, then tilt
  double width = 64.0, height = 36.0, distance = 96.0;
};

// A camera looking along +z (turned by yaw and pitch) in the cull frame,
// sampled as the capture does: corner rays from the image's right and down
// axes and its viewing axis.
CameraSample sampleOf(const Camera& c) {
  // With yaw and pitch both 0 the axes come out as view (0, 0, 1), right (1, 0, 0) and up (0, 1,
  // 0). A positive yaw turns the view towards +x, a positive pitch towards +y.
  const double y = c.yaw * M_PI / 180.0, p = c.pitch * M_PI / 180.0;
  // Cull frame (y up): right, up and view axes.
  const double view[3] = {std::sin(y) * std::cos(p), std::sin(p), std::cos(y) * std::cos(p)};
  const double right[3] = {std::cos(y), 0.0, -std::sin(y)};
  // The cross product view x right, in that order; swapping the operands would point up downwards
  // and mirror the corners vertically.
  const double up[3] = {view[1] * right[2] - view[2] * right[1], view[2] * right[0] - view[0] * right[2],
                        view[0] * right[1] - view[1] * right[0]};
  CameraSample s{};
  for (int k = 0; k < 3; ++k) s.position[k] = c.position[k];
  // Corners run round the image from top left to bottom left. The y sign counts downwards, so the
  // sum below subtracts the up term.
  const double signs[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};  // image x right, y down
  for (int corner = 0; corner < 4; ++corner)
    for (int k = 0; k < 3; ++k)
      s.corners[corner][k] = signs[corner][0] * c.width * 0.5 * right[k] -
                             signs[corner][1] * c.height * 0.5 * up[k] + c.distance * view[k];
  return s;
}

// A plane is an outward normal and an offset: the result is negative inside, zero on the plane and
// positive outside. It is a distance only if the normal has unit length.
double planeSide(const float plane[4], const double x[3]) {
  return plane[0] * x[0] + plane[1] * x[1] + plane[2] * x[2] - plane[3];
}

// Every camera position and a point one unit along every corner ray lies
// inside every plane.
void expectInsideEveryPlane(const std::vector<CameraSample>& samples, const float planes[][4], int32_t count) {
  for (const CameraSample& s : samples) {
    for (int32_t i = 0; i < count; ++i) EXPECT_LE(planeSide(planes[i], s.position), 1e-5) << "plane " << i;
    for (const auto& corner : s.corners) {
      // The corner rays are about 100 units long, so they are scaled to length 1 to keep the
      // tolerance comparable with the one for the positions.
      const double len = std::sqrt(corner[0] * corner[0] + corner[1] * corner[1] + corner[2] * corner[2]);
      const double x[3] = {s.position[0] + corner[0] / len, s.position[1] + corner[1] / len,
                           s.position[2] + corner[2] / len};
      for (int32_t i = 0; i < count; ++i) EXPECT_LE(planeSide(planes[i], x), 1e-5) << "plane " << i;
    }
  }
}

// Twice the signed area: positive for a counter-clockwise polygon.
double signedArea2(const std::vector<HullPoint>& poly) {
  double a = 0.0;
  for (size_t i = 0; i < poly.size(); ++i) {
    const HullPoint& p = poly[i];
    const HullPoint& q = poly[(i + 1) % poly.size()];
    a += p.u * q.v - q.u * p.v;
  }
  return a;
}

// Expects a counter-clockwise polygon: a point right of an edge gives a negative cross product and
// is rejected once it passes eps, so points on an edge count as inside. An empty polygon accepts
// every point, so check its size first.
bool insideConvex(const std::vector<HullPoint>& poly, HullPoint x, double eps) {
  for (size_t i = 0; i < poly.size(); ++i) {
    const HullPoint& a = poly[i];
    const HullPoint& b = poly[(i + 1) % poly.size()];
    if ((b.u - a.u) * (x.v - a.v) - (x.u - a.u) * (b.v - a.v) < -eps) return false;
  }
  return true;
}

// Vertices start at (radius, 0) and run counter-clockwise, the order that insideConvex needs.
std::vector<HullPoint> regularPolygon(int n, double radius) {
  std::vector<HullPoint> p;
  for (int i = 0; i < n; ++i) p.push_back({radius * std::cos(2 * M_PI * i / n), radius * std::sin(2 * M_PI * i / n)});
  return p;
}

}  // namespace

TEST(CameraHull, SquareWithInnerAndEdgePointsKeepsOnlyItsCornersCounterClockwise) {
  const std::vector<HullPoint> points = {{0.5, 0.5}, {1, 1}, {0, 0}, {1, 0}, {0.5, 0}, {0, 1}, {0.25, 0.75}, {0, 0.5}};
  const std::vector<HullPoint> hull = sortCameraSamples(points);
  ASSERT_EQ(hull.size(), 4u);
  EXPECT_DOUBLE_EQ(hull[0].u, 0.0);
  EXPECT_DOUBLE_EQ(hull[0].v, 0.0);
  EXPECT_GT(signedArea2(hull), 0.0);
  for (const HullPoint& p : hull) EXPECT_TRUE((p.u == 0 || p.u == 1) && (p.v == 0 || p.v == 1));
}

TEST(CameraHull, FewerThanThreePointsComeBackSorted) {
  // The first coordinate decides the order: (1, 5) comes before (2, 1) although its v is larger.
  const std::vector<HullPoint> two = sortCameraSamples({{2, 1}, {1, 5}});
  ASSERT_EQ(two.size(), 2u);
  EXPECT_DOUBLE_EQ(two[0].u, 1.0);
  EXPECT_TRUE(sortCameraSamples({}).empty());
}

TEST(CameraHull, CollinearPointsLeaveTwoEnds) {
  const std::vector<HullPoint> hull = sortCameraSamples({{0, 0}, {1, 1}, {2, 2}, {3, 3}});
  EXPECT_LT(hull.size(), 3u);
}

TEST(CameraHull, CollapseRemovesOneVertexAndContainsTheOldHull) {
  // Vertex 5 is then moved to just outside the chord between its neighbours, which leaves the
  // polygon convex but almost flat there.
  std::vector<HullPoint> hull = regularPolygon(20, 1.0);
  // One short edge: collapsing it adds the least area.
  hull[5] = {0.5 * (hull[4].u + hull[6].u) * 1.0001, 0.5 * (hull[4].v + hull[6].v) * 1.0001};
  // Four collapses, from 20 vertices to 16, each compared with the hull just before it.
  while (hull.size() > 16) {
    const std::vector<HullPoint> before = hull;
    ASSERT_TRUE(collapseHullEdge(hull));
    ASSERT_EQ(hull.size(), before.size() - 1);
    EXPECT_GT(signedArea2(hull), 0.0);
    // A convex polygon that contains all the old vertices contains the whole old hull, so testing
    // the vertices is enough.
    for (const HullPoint& p : before) EXPECT_TRUE(insideConvex(hull, p, 1e-12));
  }
}

TEST(CameraHull, TriangleAndEmptyHullCannotCollapse) {
  std::vector<HullPoint> triangle = {{0, 0}, {1, 0}, {0, 1}};
  // Dropping a vertex from a triangle would leave no area, so the call has to refuse and keep all
  // three.
  EXPECT_FALSE(collapseHullEdge(triangle));
  EXPECT_EQ(triangle.size(), 3u);
  std::vector<HullPoint> none;
  EXPECT_FALSE(collapseHullEdge(none));
}

TEST(CameraBound, StillCameraGivesFourSidePlanesThroughItsPosition) {
  // Five identical samples add no spread, so the expected planes are just the four sides of one
  // view pyramid, with the camera at its apex.
  const Camera cam{{0.1, -0.2, -1.5}, 0.0, 0.0};
  const std::vector<CameraSample> samples(5, sampleOf(cam));
  float planes[kCameraCullMaxPlanes][4] = {};
  ASSERT_EQ(boundCameraPlanes(samples, planes), 4);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(planeSide(planes[i], cam.position), 0.0, 1e-6);
  expectInsideEveryPlane(samples, planes, 4);
  // A point far ahead on the axis is inside, one behind the camera is not.
  const double ahead[3] = {0.1, -0.2, 10.0};
  for (int i = 0; i < 4; ++i) EXPECT_LT(planeSide(planes[i], ahead), 0.0);
  // Half a unit ahead of the camera the view reaches only 0.5 / 3 = 0.17 sideways, while this
  // point is 4.9 off the axis. Being outside one plane is enough to be culled.
  const double wide[3] = {5.0, -0.2, -1.0};
  bool outside = false;
  for (int i = 0; i < 4; ++i) outside |= planeSide(planes[i], wide) > 0.0;
  EXPECT_TRUE(outside);
}

TEST(CameraBound, MovingCameraTakesItsOffsetsFromTheExtremePositions) {
  std::vector<CameraSample> samples;
  // Eleven positions from x = -0.5 to 0.5 with the same orientation: the ray directions coincide,
  // so still four planes, and only the offsets depend on the movement.
  for (int k = 0; k <= 10; ++k) samples.push_back(sampleOf({{-0.5 + 0.1 * k, 0.0, -1.5}, 0.0, 0.0}));
  float planes[kCameraCullMaxPlanes][4] = {};
  const int32_t count = boundCameraPlanes(samples, planes);
  ASSERT_EQ(count, 4);
  expectInsideEveryPlane(samples, planes, count);
  // Each plane touches the path at one of its ends.
  for (int i = 0; i < count; ++i) {
    const double first = planeSide(planes[i], samples.front().position);
    const double last = planeSide(planes[i], samples.back().position);
    // The signed distance changes linearly along the straight path, so its maximum is at an end.
    // Zero there means that the plane holds the whole path without slack.
    EXPECT_NEAR(std::max(first, last), 0.0, 1e-6);
  }
}

TEST(CameraBound, UnboundableViewsGiveNoPlanes) {
  struct Case {
    const char* what;
    std::vector<CameraSample> samples;
  };
  std::vector<CameraSample> pan;
  // The first and last views point in opposite directions, so no half-space holds all the rays and
  // no cone can bound them.
  for (int k = 0; k <= 18; ++k) pan.push_back(sampleOf({{0, 0, -1.5}, 10.0 * k, 0.0}));
  Camera flat{{0, 0, -1.5}, 0.0, 0.0};
  flat.height = 0.0;  // every corner ray in one plane
  CameraSample zero = sampleOf({{0, 0, 0}, 0.0, 0.0});
  // A ray of zero length has no direction to project; one such corner must void the whole result.
  zero.corners[2][0] = zero.corners[2][1] = zero.corners[2][2] = 0.0;
  const Case cases[] = {
      {"no samples", {}},
      {"a pan of 180 degrees", pan},
      {"collinear projected corners", {sampleOf(flat), sampleOf(flat)}},
      {"a corner ray of no length", {zero}},
  };
  for (const Case& c : cases) {
    float planes[kCameraCullMaxPlanes][4] = {};
    EXPECT_EQ(boundCameraPlanes(c.samples, planes), 0) << c.what;
  }
}

TEST(CameraBound, EverySampleAndItsRaysLieInsideEveryPlane) {
  std::mt19937 rng(7);
  // Turns of up to 35 degrees on both axes tilt the view at most about 48 degrees from +z, and a
  // corner ray adds about 21. All rays stay below 90 degrees, so a bound exists in every trial.
  std::uniform_real_distribution<double> pos(-1.0, 1.0), turn(-35.0, 35.0);
  std::uniform_int_distribution<int> count(1, 60);
  for (int trial = 0; trial < 200; ++trial) {
    std::vector<CameraSample> samples;
    const int n = count(rng);
    for (int k = 0; k < n; ++k) samples.push_back(sampleOf({{pos(rng), pos(rng), pos(rng) - 2.0}, turn(rng), turn(rng)}));
    float planes[kCameraCullMaxPlanes][4] = {};
    const int32_t planesFound = boundCameraPlanes(samples, planes);
    // Fewer than three planes cannot enclose a cone. Both limits are asserted before the planes
    // are read.
    ASSERT_GE(planesFound, 3) << "trial " << trial;
    ASSERT_LE(planesFound, kCameraCullMaxPlanes);
    expectInsideEveryPlane(samples, planes, planesFound);
    for (int32_t i = 0; i < planesFound; ++i) {
      // Unit normals make planeSide a true distance, which the tolerance of expectInsideEveryPlane
      // relies on.
      const double len = std::sqrt(planes[i][0] * planes[i][0] + planes[i][1] * planes[i][1] + planes[i][2] * planes[i][2]);
      EXPECT_NEAR(len, 1.0, 1e-5);
    }
    // The EXPECT checks do not end the loop by themselves; this stops at the first bad trial and
    // names it.
    if (::testing::Test::HasFailure()) FAIL() << "trial " << trial;
  }
}

TEST(CameraSampleFrames, SpreadEvenlyWithFirstAndLast) {
  struct Case {
    int32_t frames, samples;
  };
  // The cases cover a single frame, where first and last sample are the same, one sample per
  // frame, and more frames than samples.
  for (const Case c : {Case{1, 1}, Case{7, 7}, Case{4000, 4000}, Case{4001, 4000}, Case{10000, 4000}}) {
    EXPECT_EQ(cameraSampleFrame(0, c.samples, c.frames), 0);
    EXPECT_EQ(cameraSampleFrame(c.samples - 1, c.samples, c.frames), c.frames - 1);
    // Strictly rising means no frame is sampled twice. At 4001 frames the spacing is 4000 / 3999,
    // barely over 1, so a rounding slip would show here.
    for (int32_t k = 1; k < c.samples; ++k)
      ASSERT_GT(cameraSampleFrame(k, c.samples, c.frames), cameraSampleFrame(k - 1, c.samples, c.frames))
          << c.frames << " frames, sample " << k;
  }
  // Half away from zero: 9999 * 1 / 3999 = 2.50037...
  EXPECT_EQ(cameraSampleFrame(1, 4000, 10000), 3);
  // The last of three samples over four frames: 3 * 2 / 2 = 3, with nothing to round.
  EXPECT_EQ(cameraSampleFrame(2, 3, 4), 3);
  EXPECT_EQ(cameraSampleFrame(1, 3, 4), 2);  // 1.5 rounds up
}
