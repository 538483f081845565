// Cutters of the camera ray: up to twelve analytic shapes (box, plane,
// elliptic cylinder, ellipsoid) that remove the volume inside them, or with
// invert keep only their inside, through a soft edge. The factor multiplies
// the density and the fire of one march step; light paths see the uncut
// volume.
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "renderer/scene_records.h"
#include "renderer/volume_sampling.h"

#if defined(NMB_DEVICE_CODE)

// Signed distance of p to cutter i (negative inside).
NMB_RENDER_DI float cutterDistance(const NMB_CuttersGpu &c, int32_t i, float px, float py, float pz) {
  const float rx = px - c.centreX[i], ry = py - c.centreY[i], rz = pz - c.centreZ[i];
  const float qx = c.rotation[0][0][i] * rx + c.rotation[0][1][i] * ry + c.rotation[0][2][i] * rz;
  const float qy = c.rotation[1][0][i] * rx + c.rotation[1][1][i] * ry + c.rotation[1][2][i] * rz;
  const float qz = c.rotation[2][0][i] * rx + c.rotation[2][1][i] * ry + c.rotation[2][2][i] * rz;
  const float hx = c.halfSizeX[i], hy = c.halfSizeY[i], hz = c.halfSizeZ[i];
  switch (c.shape[i]) {
    case 2:  // plane: the third row is its normal
      return qz;
    case 1: {  // box
      const float ex = fabsf(qx) - hx, ey = fabsf(qy) - hy, ez = fabsf(qz) - hz;
      const float ox = fmaxf(ex, 0.0f), oy = fmaxf(ey, 0.0f), oz = fmaxf(ez, 0.0f);
      return sqrtf(ox * ox + oy * oy + oz * oz) + fminf(fmaxf(ex, fmaxf(ey, ez)), 0.0f);
    }
    case 4: {  // cylinder along y with an elliptic section
      const float sx = fmaxf(hx, 1e-4f), sz = fmaxf(hz, 1e-4f);
      const float ux = qx / sx, uz = qz / sz;
      const float k0 = sqrtf(ux * ux + uz * uz);
      const float vx = qx / (sx * sx), vz = qz / (sz * sz);
      const float k1 = sqrtf(vx * vx + vz * vz);
      const float ra = k1 <= 1e-6f ? (k0 - 1.0f) * fminf(sx, sz) : k0 * (k0 - 1.0f) / k1;
      const float rb = fabsf(qy) - fmaxf(hy, 1e-4f);
      const float oa = fmaxf(ra, 0.0f), ob = fmaxf(rb, 0.0f);
      return sqrtf(oa * oa + ob * ob) + fminf(fmaxf(ra, rb), 0.0f);
    }
    default: {  // ellipsoid
      const float ux = qx / fmaxf(hx, 1e-4f), uy = qy / fmaxf(hy, 1e-4f), uz = qz / fmaxf(hz, 1e-4f);
      return (sqrtf(ux * ux + uy * uy + uz * uz) - 1.0f) * fminf(hx, fminf(hy, hz));
    }
  }
}

// Product of the cutters' keep weights at p: 1 keeps the volume, 0 removes it.
static NMB_RENDER_NOINLINE float cutterKeepFactor(const NMB_CuttersGpu &c, float px, float py, float pz) {
  float keep = 1.0f;
  const int32_t n = min(c.count, kMaxCutters);
#pragma unroll 1
  for (int32_t i = 0; i < n; ++i) {
    const float d = cutterDistance(c, i, px, py, pz);
    const float s = fmaxf(c.softness[i] * 0.5f, 0.001f);
    float w = renderSat((d + s) / (2.0f * s));
    w = w * w * (3.0f - 2.0f * w);
    if (c.invert[i] != 0) w = 1.0f - w;
    keep *= w;
  }
  return keep;
}

// The march's cutter factor: 1 without cutters, with no call made.
NMB_RENDER_DI float marchCutterFactor(const NMB_CuttersGpu &c, float px, float py, float pz) {
  return c.count < 1 ? 1.0f : cutterKeepFactor(c, px, py, pz);
}

#endif  // NMB_DEVICE_CODE
