// Surface distance: how far a world position (in voxels) lies from the floor
// and the colliders of one substep, negative inside a solid.
//
// Used per voxel by the transport kernels: the high-order scalar sample
// blends back to trilinear near a surface, the continuity scaling fades out
// near one, and the snap shift keeps content out of solids. Each collider
// kind is an analytic signed distance in the collider's own frame (centre
// plus three unit axes); the layer kind extrudes a 2D distance table.
// Callable from host code as well, so tests can check the shapes directly.
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "nmb_cuda.h"

#include "core/sim_params.h"

#include <cmath>
#include <cstdint>

#if defined(NMB_BACKEND_CUDA)
#define NMB_SURF_HD __host__ __device__ __forceinline__
#else
#define NMB_SURF_HD inline
#endif

// The distance reported when there is nothing to be near.
inline constexpr float kSurfaceFar = 1e30f;
// A layer collider without a usable table is never near.
inline constexpr float kSurfaceLayerFar = 1e18f;

namespace surface_detail {

NMB_SURF_HD float dot3(const float a[3], float x, float y, float z) { return a[0] * x + a[1] * y + a[2] * z; }

// Union of an inside and an outside distance along two directions.
NMB_SURF_HD float combine(float e, float f) {
  const float pe = fmaxf(e, 0.0f);
  const float pf = fmaxf(f, 0.0f);
  return sqrtf(pe * pe + pf * pf) + fminf(fmaxf(e, f), 0.0f);
}

// First-order distance to an ellipse or ellipsoid from its normalised radius
// k0 and the gradient length k1; near the centre (k1 tiny) a scaled radius.
NMB_SURF_HD float ellipticDistance(float k0, float k1, float smallestHalf) {
  return k1 > 1e-6f ? k0 * (k0 - 1.0f) / k1 : (k0 - 1.0f) * smallestHalf;
}

// Bilinear sample of a row-major W x H float table at (u, v), u in [0, W-1]
// and v in [0, H-1]; the far neighbours are clamped to the last column / row.
NMB_SURF_HD float tableSample(const float* table, int32_t w, int32_t h, float u, float v) {
  const int32_t i0 = static_cast<int32_t>(floorf(u));
  const int32_t j0 = static_cast<int32_t>(floorf(v));
  const int32_t i1 = i0 + 1 < w - 1 ? i0 + 1 : w - 1;
  const int32_t j1 = j0 + 1 < h - 1 ? j0 + 1 : h - 1;
  const float fu = u - static_cast<float>(i0);
  const float fv = v - static_cast<float>(j0);
  const float a = table[j0 * w + i0] + (table[j0 * w + i1] - table[j0 * w + i0]) * fu;
  const float b = table[j1 * w + i0] + (table[j1 * w + i1] - table[j1 * w + i0]) * fu;
  return a + (b - a) * fv;
}

// In-plane distance of a layer collider at local (x1, x2): the scaled table
// value inside the table's rectangle, the distance to the rectangle outside
// it. sx, sy are the half sizes (at least 1e-4); the table must be usable.
NMB_SURF_HD float layerDistance2D(const NMB_Collider& c, float x1, float x2, float sx, float sy) {
  const int32_t w = c.gridWidth, h = c.gridHeight;
  const float u = (x1 / sx * 0.5f + 0.5f) * static_cast<float>(w - 1);
  const float v = (x2 / sy * 0.5f + 0.5f) * static_cast<float>(h - 1);
  if (!(u >= 0.0f && u <= static_cast<float>(w - 1) && v >= 0.0f && v <= static_cast<float>(h - 1))) {
    const float o1 = fmaxf(fabsf(x1) - sx, 0.0f), o2 = fmaxf(fabsf(x2) - sy, 0.0f);
    return sqrtf(o1 * o1 + o2 * o2);
  }
  return tableSample(c.distGrid, w, h, u, v) * (2.0f * sx / static_cast<float>(w));
}

// Distance of a capped cone (kind 5) or torus (kind 6) around the y axis in
// its (radial distance q, height y) half plane: radius the mean section
// radius, hh the half height, t the shape ratio.
NMB_SURF_HD float revolvedDistance2D(int32_t kind, float q, float y, float radius, float hh, float t) {
  if (kind == kColliderTorus) {
    const float ring = fmaxf(radius - radius * t, 0.0f);
    const float tube = fmaxf(radius * t, 1e-4f);
    const float ry = y * tube / hh;
    return (sqrtf((q - ring) * (q - ring) + ry * ry) - tube) * fminf(hh / tube, 1.0f);
  }
  float rb, rt;
  if (t < 0.0f) {
    rb = radius;
    rt = radius * fminf(-t, 1.0f);
  } else {
    rb = radius * fminf(t, 1.0f);
    rt = radius;
  }
  const float cax = q - fminf(q, y < 0.0f ? rb : rt);
  const float cay = fabsf(y) - hh;
  const float kx = rt - rb;
  const float s = fminf(fmaxf(((rt - q) * kx + (hh - y) * 2.0f * hh) / (kx * kx + 4.0f * hh * hh), 0.0f), 1.0f);
  const float cbx = q - rt + kx * s;
  const float cby = y - hh + 2.0f * hh * s;
  const float d = sqrtf(fminf(cax * cax + cay * cay, cbx * cbx + cby * cby));
  return (cbx < 0.0f && cay < 0.0f) ? -d : d;
}

}  // namespace surface_detail

// Signed distance (voxels) of world position (px, py, pz) to one collider,
// negative inside. Kinds: 0 ellipsoid, 1 box, 2 plane (solid on the -axisZ
// side), 3 layer (an extruded 2D table), 4 elliptic cylinder along axisY,
// 5 capped cone along axisY, 6 torus around axisY; any other kind is an
// ellipsoid. Half sizes below 1e-4 are taken as 1e-4 where they divide.
NMB_SURF_HD float colliderSignedDistance(float px, float py, float pz, const NMB_Collider& c) {
  using namespace surface_detail;
  const float dx = px - c.centre[0];
  const float dy = py - c.centre[1];
  const float dz = pz - c.centre[2];
  const float x1 = dot3(c.axisX, dx, dy, dz);
  const float x2 = dot3(c.axisY, dx, dy, dz);
  const float x3 = dot3(c.axisZ, dx, dy, dz);
  const float hx = c.half[0], hy = c.half[1], hz = c.half[2];
  const float sx = fmaxf(hx, 1e-4f), sy = fmaxf(hy, 1e-4f), sz = fmaxf(hz, 1e-4f);
  switch (c.kind) {
    case kColliderPlane:
      return x3;
    case kColliderBox: {
      const float q1 = fabsf(x1) - hx, q2 = fabsf(x2) - hy, q3 = fabsf(x3) - hz;
      const float o1 = fmaxf(q1, 0.0f), o2 = fmaxf(q2, 0.0f), o3 = fmaxf(q3, 0.0f);
      return sqrtf(o1 * o1 + o2 * o2 + o3 * o3) + fminf(fmaxf(q1, fmaxf(q2, q3)), 0.0f);
    }
    case kColliderCylinder: {
      const float a = x1 / sx, b = x3 / sz;
      const float ga = x1 / (sx * sx), gb = x3 / (sz * sz);
      const float r = ellipticDistance(sqrtf(a * a + b * b), sqrtf(ga * ga + gb * gb), fminf(sx, sz));
      return combine(r, fabsf(x2) - sy);
    }
    case kColliderLayer: {
      if (c.distGrid == nullptr || c.gridWidth < 1 || c.gridHeight < 1) return kSurfaceLayerFar;
      return combine(layerDistance2D(c, x1, x2, sx, sy), fabsf(x3) - hz);
    }
    case kColliderCone:
    case kColliderTorus: {
      const float radius = sqrtf(sx * sz);
      const float a = x1 / sx, b = x3 / sz;
      return revolvedDistance2D(c.kind, radius * sqrtf(a * a + b * b), x2, radius, sy, c.shapeRatio);
    }
    default: {
      const float a = x1 / sx, b = x2 / sy, e = x3 / sz;
      const float ga = x1 / (sx * sx), gb = x2 / (sy * sy), ge = x3 / (sz * sz);
      return ellipticDistance(sqrtf(a * a + b * b + e * e), sqrtf(ga * ga + gb * gb + ge * ge),
                              fminf(sx, fminf(sy, sz)));
    }
  }
}

// The surfaces count as present for a launch when the floor is on or there
// is at least one collider.
NMB_SURF_HD bool surfacesActive(const NmbAdvectSurfaces& s) { return s.floorOn != 0 || s.colliderCount >= 1; }

// Distance of world position (px, py, pz) to the nearest surface: the floor
// (y - floorY when on) and the first colliderCount (at most 3) colliders;
// kSurfaceFar with neither.
NMB_SURF_HD float surfaceDistance(float px, float py, float pz, const NmbAdvectSurfaces& s) {
  float d = s.floorOn ? py - s.floorY : kSurfaceFar;
  const int32_t n = s.colliderCount < kMaxColliders ? s.colliderCount : kMaxColliders;
  for (int32_t k = 0; k < n; ++k) d = fminf(d, colliderSignedDistance(px, py, pz, s.collider[k]));
  return d;
}
