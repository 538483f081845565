// Surface distance: each collider kind's signed distance at known points,
// the floor, and the degenerate cases.
#include "nmb_cuda.h"

#include "core/surface_distance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

NMB_Collider collider(int32_t kind, float cx, float cy, float cz, float hx, float hy, float hz, float ratio = 0.0f) {
  NMB_Collider c{};
  c.kind = kind;
  c.centre[0] = cx;
  c.centre[1] = cy;
  c.centre[2] = cz;
  c.half[0] = hx;
  c.half[1] = hy;
  c.half[2] = hz;
  c.axisX[0] = 1.0f;
  c.axisY[1] = 1.0f;
  c.axisZ[2] = 1.0f;
  c.shapeRatio = ratio;
  return c;
}

struct DistanceCase {
  const char* name;
  NMB_Collider c;
  float p[3];
  float want;
  float tolerance;
};

TEST(SurfaceDistance, CollidersByKind) {
  const DistanceCase cases[] = {
      {"plane at its centre", collider(kColliderPlane, 4, 5, 6, 1, 1, 1), {4, 5, 6}, 0.0f, 0.0f},
      {"plane one unit on the solid side", collider(kColliderPlane, 4, 5, 6, 1, 1, 1), {4, 5, 5}, -1.0f, 0.0f},
      {"plane above", collider(kColliderPlane, 0, 0, 0, 1, 1, 1), {3, -2, 2.5f}, 2.5f, 0.0f},
      {"box centre: minus the smallest half size", collider(kColliderBox, 0, 0, 0, 3, 2, 5), {0, 0, 0}, -2.0f, 0.0f},
      {"box face", collider(kColliderBox, 0, 0, 0, 3, 2, 5), {4, 0, 0}, 1.0f, 1e-6f},
      {"box corner", collider(kColliderBox, 0, 0, 0, 1, 1.5f, 0.5f), {2, 2.5f, 0.25f}, std::sqrt(2.0f), 1e-6f},
      {"sphere outside", collider(kColliderSphere, 0, 0, 0, 2, 2, 2), {5, 0, 0}, 3.0f, 1e-5f},
      {"sphere inside", collider(kColliderSphere, 0, 0, 0, 2, 2, 2), {1, 0, 0}, -1.0f, 1e-5f},
      {"unknown kind is a sphere", collider(42, 0, 0, 0, 2, 2, 2), {0, 4, 0}, 2.0f, 1e-5f},
      {"sphere centre", collider(kColliderSphere, 0, 0, 0, 2, 3, 4), {0, 0, 0}, -2.0f, 1e-6f},
      {"cylinder side", collider(kColliderCylinder, 0, 0, 0, 2, 5, 2), {4, 0, 0}, 2.0f, 1e-5f},
      {"cylinder cap", collider(kColliderCylinder, 0, 0, 0, 2, 5, 2), {0, 7, 0}, 2.0f, 1e-5f},
      {"torus tube centre", collider(kColliderTorus, 0, 0, 0, 4, 1, 4, 0.25f), {3, 0, 0}, -1.0f, 1e-5f},
      {"cone above its top", collider(kColliderCone, 0, 0, 0, 2, 2, 2, 0.5f), {0, 3, 0}, 1.0f, 1e-5f},
      {"layer without a table", collider(kColliderLayer, 0, 0, 0, 2, 2, 2), {0, 0, 0}, 1e18f, 0.0f},
  };
  // Each case where it is written and moved by a different amount on every
  // axis, the collider and the point together: the distance is the same.
  const float moves[2][3] = {{0.0f, 0.0f, 0.0f}, {1.5f, -2.25f, 3.0f}};
  for (const DistanceCase& c : cases)
    for (const auto& m : moves) {
      NMB_Collider moved = c.c;
      for (int a = 0; a < 3; ++a) moved.centre[a] += m[a];
      EXPECT_NEAR(colliderSignedDistance(c.p[0] + m[0], c.p[1] + m[1], c.p[2] + m[2], moved), c.want, c.tolerance)
          << c.name << " moved by " << m[0] << "," << m[1] << "," << m[2];
    }
}

TEST(SurfaceDistance, DegenerateHalfSizeDoesNotDivideByZero) {
  const NMB_Collider flat = collider(kColliderSphere, 0, 0, 0, 2, 0, 2);
  const float d = colliderSignedDistance(0.0f, 1.0f, 0.0f, flat);
  EXPECT_TRUE(std::isfinite(d));
  EXPECT_GT(d, 0.0f);
}

TEST(SurfaceDistance, LayerTableAndItsRectangle) {
  // A 3 x 3 table of -1 (inside everywhere) over a 4 x 4 x 10 box.
  float table[9];
  for (float& v : table) v = -1.0f;
  NMB_Collider c = collider(kColliderLayer, 0, 0, 0, 2, 2, 5);
  c.distGrid = table;
  c.gridWidth = 3;
  c.gridHeight = 3;
  // Inside the rectangle: the table value times 2 sx / W, combined with the slab.
  EXPECT_NEAR(colliderSignedDistance(0.0f, 0.0f, 0.0f, c), -1.0f * 2.0f * 2.0f / 3.0f, 1e-6f);
  // Outside the rectangle: the distance to it.
  EXPECT_NEAR(colliderSignedDistance(5.0f, 0.0f, 0.0f, c), 3.0f, 1e-6f);
}

TEST(SurfaceDistance, FloorAndCollidersTakeTheNearest) {
  NmbAdvectSurfaces none{};
  EXPECT_EQ(surfaceDistance(1.0f, 2.0f, 3.0f, none), kSurfaceFar);
  EXPECT_FALSE(surfacesActive(none));
  NmbAdvectSurfaces s{};
  s.floorOn = 1;
  s.floorY = 10.0f;
  EXPECT_TRUE(surfacesActive(s));
  EXPECT_FLOAT_EQ(surfaceDistance(0.0f, 14.0f, 0.0f, s), 4.0f);
  EXPECT_FLOAT_EQ(surfaceDistance(0.0f, 7.0f, 0.0f, s), -3.0f);
  s.colliderCount = 1;
  s.collider[0] = collider(kColliderBox, 0, 20, 0, 1, 1, 1);
  EXPECT_FLOAT_EQ(surfaceDistance(0.0f, 17.0f, 0.0f, s), 2.0f);
  // Only the first colliderCount colliders count.
  s.collider[1] = collider(kColliderBox, 0, 15, 0, 1, 1, 1);
  EXPECT_FLOAT_EQ(surfaceDistance(0.0f, 15.0f, 0.0f, s), 4.0f);
  // A floor switched off with a collider: the collider alone.
  s.floorOn = 0;
  EXPECT_TRUE(surfacesActive(s));
  EXPECT_FLOAT_EQ(surfaceDistance(0.0f, 0.0f, 0.0f, s), 19.0f);
}

}  // namespace
