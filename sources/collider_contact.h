// Contact with a collider at a world position: the signed distance of the
// shared surface distance (negative inside), the outward surface normal in
// world space and the body's own velocity there. The collision kernel reads
// these per voxel; host code can call them too, so tests check the shapes.
//
// Normals per shape, in the collider's local frame l = R (p - c): the box
// the axis of the largest overshoot; the ellipsoid and the elliptic cylinder
// the gradient of the normalised radius; the layer slab the gradient of its
// distance image (or the slab's face); cone and torus central differences of
// their distance in the (radial, height) half plane. World N = R^T n.
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "nmb_cuda.h"

#include "core/surface_distance.h"

namespace collider_detail {

NMB_SURF_HD float signOf(float v) { return v >= 0.0f ? 1.0f : -1.0f; }

// Normalises (a, b, c) in place; false (left as is) when shorter than eps.
NMB_SURF_HD bool normalise3(float& a, float& b, float& c, float eps) {
  const float len = sqrtf(a * a + b * b + c * c);
  if (!(len >= eps)) return false;
  a /= len;
  b /= len;
  c /= len;
  return true;
}

// Local outward normal of collider c at local position (x1, x2, x3).
NMB_SURF_HD void localNormal(const NMB_Collider& c, float x1, float x2, float x3, float n[3]) {
  using namespace surface_detail;
  const float sx = fmaxf(c.half[0], 1e-4f), sy = fmaxf(c.half[1], 1e-4f), sz = fmaxf(c.half[2], 1e-4f);
  n[0] = 0.0f;
  n[1] = 0.0f;
  n[2] = 0.0f;
  switch (c.kind) {
    case kColliderBox: {
      const float q1 = fabsf(x1) - c.half[0], q2 = fabsf(x2) - c.half[1], q3 = fabsf(x3) - c.half[2];
      if (q1 >= q2 && q1 >= q3)
        n[0] = signOf(x1);
      else if (q2 >= q3)
        n[1] = signOf(x2);
      else
        n[2] = signOf(x3);
      return;
    }
    case kColliderPlane:
      n[2] = 1.0f;
      return;
    case kColliderLayer: {
      const int32_t w = c.gridWidth, h = c.gridHeight;
      if (c.distGrid == nullptr || w < 1 || h < 1) {
        n[2] = 1.0f;
        return;
      }
      const float d2 = layerDistance2D(c, x1, x2, sx, sy);
      const float dz = fabsf(x3) - c.half[2];
      if (dz > d2) {
        n[2] = signOf(x3);
        return;
      }
      const float u = (x1 / sx * 0.5f + 0.5f) * static_cast<float>(w - 1);
      const float v = (x2 / sy * 0.5f + 0.5f) * static_cast<float>(h - 1);
      const float uMax = static_cast<float>(w - 1), vMax = static_cast<float>(h - 1);
      const float ul = fminf(fmaxf(u - 1.0f, 0.0f), uMax), ur = fminf(fmaxf(u + 1.0f, 0.0f), uMax);
      const float vl = fminf(fmaxf(v - 1.0f, 0.0f), vMax), vr = fminf(fmaxf(v + 1.0f, 0.0f), vMax);
      const float uc = fminf(fmaxf(u, 0.0f), uMax), vc = fminf(fmaxf(v, 0.0f), vMax);
      n[0] = tableSample(c.distGrid, w, h, ur, vc) - tableSample(c.distGrid, w, h, ul, vc);
      n[1] = tableSample(c.distGrid, w, h, uc, vr) - tableSample(c.distGrid, w, h, uc, vl);
      if (!normalise3(n[0], n[1], n[2], 1e-6f)) {
        n[0] = 0.0f;
        n[1] = 0.0f;
        n[2] = 1.0f;
      }
      return;
    }
    case kColliderCylinder: {
      const float a = x1 / sx, b = x3 / sz;
      const float ga = x1 / (sx * sx), gb = x3 / (sz * sz);
      const float k1 = sqrtf(ga * ga + gb * gb);
      const float d2 = ellipticDistance(sqrtf(a * a + b * b), k1, fminf(sx, sz));
      if (fabsf(x2) - sy > d2) {
        n[1] = signOf(x2);
      } else if (k1 > 1e-6f) {
        n[0] = ga / k1;
        n[2] = gb / k1;
      } else {
        n[0] = 1.0f;
      }
      return;
    }
    case kColliderCone:
    case kColliderTorus: {
      const float radius = sqrtf(sx * sz);
      float rx = x1 / sx, rz = x3 / sz;
      const float q = radius * sqrtf(rx * rx + rz * rz);
      const float t = c.shapeRatio;
      float gr = revolvedDistance2D(c.kind, q + 0.25f, x2, radius, sy, t) -
                 revolvedDistance2D(c.kind, fmaxf(q - 0.25f, 0.0f), x2, radius, sy, t);
      float gy = revolvedDistance2D(c.kind, q, x2 + 0.25f, radius, sy, t) -
                 revolvedDistance2D(c.kind, q, x2 - 0.25f, radius, sy, t);
      const float g = sqrtf(gr * gr + gy * gy);
      if (g < 1e-6f) {
        gr = 0.0f;
        gy = 1.0f;
      } else {
        gr /= g;
        gy /= g;
      }
      float unused = 0.0f;
      if (!normalise3(rx, rz, unused, 1e-12f)) {
        rx = 1.0f;
        rz = 0.0f;
      }
      n[0] = gr * rx;
      n[1] = gy;
      n[2] = gr * rz;
      return;
    }
    default: {
      const float ga = x1 / (sx * sx), gb = x2 / (sy * sy), ge = x3 / (sz * sz);
      const float k1 = sqrtf(ga * ga + gb * gb + ge * ge);
      if (k1 > 1e-6f) {
        n[0] = ga / k1;
        n[1] = gb / k1;
        n[2] = ge / k1;
      } else {
        n[1] = 1.0f;
      }
      return;
    }
  }
}

}  // namespace collider_detail

// A collider has a previous placement (and so a velocity) when its previous
// x axis is at least 0.5 long.
NMB_SURF_HD bool colliderHasPrevious(const NMB_Collider& c) {
  return c.prevAxisX[0] * c.prevAxisX[0] + c.prevAxisX[1] * c.prevAxisX[1] + c.prevAxisX[2] * c.prevAxisX[2] >= 0.25f;
}

// Distance d and outward world normal N of collider c at world position p;
// with a previous placement also the body velocity U at p (the same body
// point moved from the previous placement over the substep, times invDt),
// else U = 0.
NMB_SURF_HD float colliderContact(const NMB_Collider& c, float px, float py, float pz, float invDt, float N[3],
                                  float U[3]) {
  using namespace surface_detail;
  const float d = colliderSignedDistance(px, py, pz, c);
  const float dx = px - c.centre[0], dy = py - c.centre[1], dz = pz - c.centre[2];
  const float x1 = dot3(c.axisX, dx, dy, dz);
  const float x2 = dot3(c.axisY, dx, dy, dz);
  const float x3 = dot3(c.axisZ, dx, dy, dz);
  float n[3];
  collider_detail::localNormal(c, x1, x2, x3, n);
  for (int32_t k = 0; k < 3; ++k) N[k] = c.axisX[k] * n[0] + c.axisY[k] * n[1] + c.axisZ[k] * n[2];
  if (colliderHasPrevious(c)) {
    for (int32_t k = 0; k < 3; ++k) {
      const float previous = c.prevCentre[k] + c.prevAxisX[k] * x1 + c.prevAxisY[k] * x2 + c.prevAxisZ[k] * x3;
      const float p = k == 0 ? px : (k == 1 ? py : pz);
      U[k] = (p - previous) * invDt;
    }
  } else {
    U[0] = U[1] = U[2] = 0.0f;
  }
  return d;
}
