// The camera rays of the render kernels and their inverse: the perspective
// ray through the comp camera (right, up and forward rows of its rotation,
// image-plane distance, comp width and height; the vertical axis flipped
// between the comp and the volume), the orthographic view down -z that frames
// a box's x and y extent, the slab clip of a ray against a box, and the
// projection of a volume point back to frame coordinates (the voxel points).
// Frame coordinates u, v run from 0 to 1 across the whole frame; a partial
// render places its pixels in the frame through its window offset.
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "nmb_cuda.h"

#include <cstdint>

#include "renderer/scene_records.h"
#include "renderer/volume_sampling.h"

#if defined(NMB_DEVICE_CODE)

struct CameraRay {
  float o[3], d[3];
};

// The comp camera as the kernels take it: unit axes are not required, the
// ray direction is normalised after the image-plane offset is applied.
struct CameraView {
  float position[3];
  float right[3], up[3], forward[3];
  float imagePlane;
  float compWidth, compHeight;
};

// The kernels' view of a captured camera (rotation rows 0, 1, 2 are right,
// up and forward); filled on the host or in a kernel.
#if defined(NMB_BACKEND_CUDA)
__host__ __device__
#endif
inline CameraView cameraViewOf(const CapturedCamera& cam) {
  CameraView c;
  for (int32_t k = 0; k < 3; ++k) {
    c.position[k] = cam.position[k];
    c.right[k] = cam.rotation[0][k];
    c.up[k] = cam.rotation[1][k];
    c.forward[k] = cam.rotation[2][k];
  }
  c.imagePlane = cam.imagePlaneDistance;
  c.compWidth = cam.compWidth;
  c.compHeight = cam.compHeight;
  return c;
}

// The camera of a kernel's argument record that carries it field by field
// (cameraPos, cameraRight, cameraUp, cameraForward, imagePlane, compWidth,
// compHeight), as the ray march and the preview records do.
template <class Args>
NMB_RENDER_DI CameraView cameraViewOfArgs(const Args& a) {
  CameraView c;
  for (int32_t k = 0; k < 3; ++k) {
    c.position[k] = a.cameraPos[k];
    c.right[k] = a.cameraRight[k];
    c.up[k] = a.cameraUp[k];
    c.forward[k] = a.cameraForward[k];
  }
  c.imagePlane = a.imagePlane;
  c.compWidth = a.compWidth;
  c.compHeight = a.compHeight;
  return c;
}

// Frame coordinate of a pixel position (its centre, plus any jitter) of a
// render `size` pixels across placed at `window` inside a frame of `frame`
// pixels (0 or below: the render is the whole frame).
NMB_RENDER_DI float frameCoordinate(float pixel, float window, float frame, int32_t size) {
  const float whole = frame > 0.0f ? frame : static_cast<float>(size);
  return (window + pixel) / whole;
}

// Perspective ray through frame coordinates (u, v) from the camera position.
// A direction of zero length stays zero, which the slab clip treats as a miss.
NMB_RENDER_DI CameraRay perspectiveRay(const CameraView& c, float u, float v) {
  float d[3];
  for (int32_t k = 0; k < 3; ++k)
    d[k] = c.right[k] * (c.compWidth * (u - 0.5f)) + c.up[k] * (c.compHeight * (v - 0.5f)) + c.forward[k] * c.imagePlane;
  d[1] = -d[1];
  const float len2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
  const float inv = len2 > 0.0f ? rsqrtf(len2) : 0.0f;
  CameraRay r;
  for (int32_t k = 0; k < 3; ++k) {
    r.d[k] = d[k] * inv;
    r.o[k] = c.position[k];
  }
  return r;
}

// Half extent of the orthographic view of a box: 1.1 x half the larger of
// its x and y sizes, at least 1 voxel.
NMB_RENDER_DI float orthographicHalfExtent(const float lo[3], const float hi[3]) {
  return fmaxf(1.1f * fmaxf(hi[0] - lo[0], hi[1] - lo[1]) / 2.0f, 1.0f);
}

// Orthographic ray down -z at pixel position (px, py) of a width x height
// image centred on (cx, cy) with `half` voxels to the nearer image edge;
// it starts at height z0.
NMB_RENDER_DI CameraRay orthographicRay(float cx, float cy, float half, float z0, float px, float py, int32_t width,
                                        int32_t height) {
  const float m = static_cast<float>(min(width, height));
  CameraRay r;
  r.o[0] = cx + half * (2.0f * px - static_cast<float>(width)) / m;
  r.o[1] = cy + half * (static_cast<float>(height) - 2.0f * py) / m;
  r.o[2] = z0;
  r.d[0] = 0.0f;
  r.d[1] = 0.0f;
  r.d[2] = -1.0f;
  return r;
}

// Slab clip of a ray against the box [lo, hi]: an axis the ray runs parallel
// to (|d| below 1e-8) only tests the origin; the others narrow (t0, t1) from
// (-1e30, 1e30). False when the ray misses, the box is behind it, or the ray
// has no direction at all.
NMB_RENDER_DI bool clipRay(const CameraRay& r, const float lo[3], const float hi[3], float& t0, float& t1) {
  t0 = -1e30f;
  t1 = 1e30f;
  bool moves = false;
  for (int32_t k = 0; k < 3; ++k) {
    if (fabsf(r.d[k]) < 1e-8f) {
      if (r.o[k] < lo[k] || r.o[k] > hi[k]) return false;
      continue;
    }
    moves = true;
    float a = (lo[k] - r.o[k]) / r.d[k], b = (hi[k] - r.o[k]) / r.d[k];
    if (a > b) {
      const float t = a;
      a = b;
      b = t;
    }
    t0 = fmaxf(t0, a);
    t1 = fminf(t1, b);
  }
  return moves && !(t1 < t0 || t1 < 0.0f);
}

// Frame coordinates (u, v) of point p seen through the camera: the inverse of
// perspectiveRay for orthonormal camera rows. False when p lies 0.0001 or
// less in front of the camera (behind it, or in its plane).
NMB_RENDER_DI bool projectToFrame(const CameraView& c, float px, float py, float pz, float& u, float& v) {
  const float q[3] = {px - c.position[0], -(py - c.position[1]), pz - c.position[2]};
  const float sx = c.right[0] * q[0] + c.right[1] * q[1] + c.right[2] * q[2];
  const float sy = c.up[0] * q[0] + c.up[1] * q[1] + c.up[2] * q[2];
  const float sz = c.forward[0] * q[0] + c.forward[1] * q[1] + c.forward[2] * q[2];
  if (!(sz > 0.0001f)) return false;
  u = c.imagePlane * sx / sz / c.compWidth + 0.5f;
  v = c.imagePlane * sy / sz / c.compHeight + 0.5f;
  return true;
}

// Pixel index of a pixel position when it lies inside [0, size); -1 outside
// (tested as a float, so far-off and non-finite positions never reach the
// integer conversion).
NMB_RENDER_DI int32_t pixelIndex(float position, int32_t size) {
  if (!(position >= 0.0f && position < static_cast<float>(size))) return -1;
  return min(static_cast<int32_t>(position), size - 1);
}

#endif  // NMB_DEVICE_CODE
