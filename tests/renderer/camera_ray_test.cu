// The camera rays of the render kernels against points worked out by hand:
// a perspective camera turned 17 degrees about y and 3 about x, with an
// image plane 1.3 away and a 0.72 x 0.47 comp (every term of the ray and of
// its inverse shows); the orthographic view of a box with three different
// sizes through a 48 x 30 image; the slab clip of rays whose entry and
// exit lie on different axes, and of rays running along a face; the pixel
// index and frame coordinate at the ends of their ranges.
#include "nmb_cuda.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "renderer/camera_ray.h"
#include "turned_camera.h"

namespace {

// One query a thread: a perspective ray at (u, v) and its inverse at a point
// 37 voxels along it; out: direction, origin, (u, v) back.
__global__ void perspectiveKernel(CameraView c, const float* uv, int n, float* out) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= n) return;
  const CameraRay r = perspectiveRay(c, uv[2 * i], uv[2 * i + 1]);
  float* o = out + 8 * i;
  for (int k = 0; k < 3; ++k) {
    o[k] = r.d[k];
    o[3 + k] = r.o[k];
  }
  float u = -1.0f, v = -1.0f;
  projectToFrame(c, r.o[0] + 37.0f * r.d[0], r.o[1] + 37.0f * r.d[1], r.o[2] + 37.0f * r.d[2], u, v);
  o[6] = u;
  o[7] = v;
}

__global__ void projectKernel(CameraView c, const float* p, int n, float* out) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= n) return;
  float u = -1.0f, v = -1.0f;
  out[3 * i + 2] = projectToFrame(c, p[3 * i], p[3 * i + 1], p[3 * i + 2], u, v) ? 1.0f : 0.0f;
  out[3 * i] = u;
  out[3 * i + 1] = v;
}

__global__ void orthographicKernel(float* out) {
  const float lo[3] = {2.0f, 3.0f, 1.0f}, hi[3] = {29.0f, 17.0f, 30.0f};
  const float half = orthographicHalfExtent(lo, hi);
  const CameraRay r = orthographicRay(15.5f, 10.0f, half, 32.0f, 40.5f, 7.5f, 48, 30);
  out[0] = half;
  for (int k = 0; k < 3; ++k) {
    out[1 + k] = r.o[k];
    out[4 + k] = r.d[k];
  }
}

__global__ void clipKernel(const float* rays, int n, float* out) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= n) return;
  const float lo[3] = {2.0f, 3.0f, 1.0f}, hi[3] = {29.0f, 17.0f, 30.0f};
  CameraRay r;
  for (int k = 0; k < 3; ++k) {
    r.o[k] = rays[6 * i + k];
    r.d[k] = rays[6 * i + 3 + k];
  }
  float t0 = 0.0f, t1 = 0.0f;
  out[3 * i + 2] = clipRay(r, lo, hi, t0, t1) ? 1.0f : 0.0f;
  out[3 * i] = t0;
  out[3 * i + 1] = t1;
}

// One query a thread: the pixel index of (position, size) and the frame
// coordinate of (pixel, window, frame, size).
__global__ void pixelKernel(const float* q, int n, float* out) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= n) return;
  const float* c = q + 6 * i;
  out[2 * i] = static_cast<float>(pixelIndex(c[0], static_cast<int32_t>(c[1])));
  out[2 * i + 1] = frameCoordinate(c[2], c[3], c[4], static_cast<int32_t>(c[5]));
}

template <class T>
T* toDevice(const std::vector<T>& v) {
  T* p = nullptr;
  cudaMalloc(&p, v.size() * sizeof(T));
  cudaMemcpy(p, v.data(), v.size() * sizeof(T), cudaMemcpyHostToDevice);
  return p;
}

std::vector<float> fromDevice(float* p, size_t n) {
  std::vector<float> v(n);
  cudaMemcpy(v.data(), p, n * sizeof(float), cudaMemcpyDeviceToHost);
  cudaFree(p);
  return v;
}

// The camera turned 17 degrees about y after 3 about x, at (36.25, 19.5, 80.75).
CameraView turnedCamera(double yaw, double pitch) {
  CameraView c{};
  turnedCameraRows(yaw, pitch, c.right, c.up, c.forward);
  c.position[0] = 36.25f;
  c.position[1] = 19.5f;
  c.position[2] = 80.75f;
  c.imagePlane = 1.3f;
  c.compWidth = 0.72f;
  c.compHeight = 0.47f;
  return c;
}

TEST(CameraRay, PerspectiveRayAndItsInverseByHand) {
  const CameraView c = turnedCamera(17.0, 3.0);
  // Worked out by hand: d = right W (u - 1/2) + up H (v - 1/2) + forward f,
  // its y negated, made unit.
  struct Case {
    float u, v;
    float d[3];
  };
  const Case cases[] = {
      {0.13f, 0.71f, {-0.4755549f, -0.1252002f, -0.8707310f}},
      {0.86f, 0.22f, {-0.1003688f, 0.0475810f, -0.9938119f}},
  };
  std::vector<float> uv;
  for (const Case& k : cases) uv.insert(uv.end(), {k.u, k.v});
  const int n = static_cast<int>(uv.size() / 2);
  float* duv = toDevice(uv);
  float* dout = toDevice(std::vector<float>(size_t(8 * n), 0.0f));
  NMB_LAUNCH(perspectiveKernel, 1, 32, 0, nullptr)(c, duv, n, dout);
  const std::vector<float> out = fromDevice(dout, size_t(8 * n));
  cudaFree(duv);
  for (int i = 0; i < n; ++i) {
    const float* o = &out[size_t(8 * i)];
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(o[k], cases[i].d[k], 2e-6f) << "ray " << i << " axis " << k;
      EXPECT_EQ(o[3 + k], c.position[k]) << "ray " << i << " starts at the camera";
    }
    EXPECT_NEAR(o[6], cases[i].u, 2e-6f) << "ray " << i << ": u back";
    EXPECT_NEAR(o[7], cases[i].v, 2e-6f) << "ray " << i << ": v back";
  }
}

TEST(CameraRay, ProjectionOfVoxelCentresByHand) {
  const CameraView c = turnedCamera(17.0, 3.0);
  // u = f sx / sz / W + 1/2, v = f sy / sz / H + 1/2 with q = (X - Cx, -(Y - Cy), Z - Cz).
  struct Case {
    float p[3];
    float u, v;
    bool seen;
  };
  const Case cases[] = {
      {{5.5f, 27.5f, 9.5f}, 0.297886f, 0.065783f, true},
      {{24.5f, 6.5f, 22.5f}, 0.675118f, 0.957773f, true},
      {{13.5f, 15.5f, 3.5f}, 0.518583f, 0.492457f, true},
      {{27.5f, 21.5f, 14.5f}, 0.802269f, 0.270750f, true},
      {{36.25f, 19.5f, 90.0f}, 0, 0, false},  // behind the camera
  };
  std::vector<float> pts;
  for (const Case& k : cases) pts.insert(pts.end(), k.p, k.p + 3);
  const int n = static_cast<int>(pts.size() / 3);
  float* dp = toDevice(pts);
  float* dout = toDevice(std::vector<float>(size_t(3 * n), 0.0f));
  NMB_LAUNCH(projectKernel, 1, 32, 0, nullptr)(c, dp, n, dout);
  const std::vector<float> out = fromDevice(dout, size_t(3 * n));
  cudaFree(dp);
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(out[size_t(3 * i + 2)] != 0.0f, cases[i].seen) << "point " << i;
    if (!cases[i].seen) continue;
    EXPECT_NEAR(out[size_t(3 * i)], cases[i].u, 2e-5f) << "point " << i;
    EXPECT_NEAR(out[size_t(3 * i + 1)], cases[i].v, 2e-5f) << "point " << i;
  }
}

TEST(CameraRay, OrthographicViewOfAnUnevenBox) {
  float* dout = toDevice(std::vector<float>(7, 0.0f));
  NMB_LAUNCH(orthographicKernel, 1, 1, 0, nullptr)(dout);
  const std::vector<float> out = fromDevice(dout, 7);
  // 1.1 x max(27, 14) / 2; the 30 rows are the nearer edge.
  EXPECT_FLOAT_EQ(out[0], 14.85f);
  EXPECT_NEAR(out[1], 15.5f + 14.85f * (81.0f - 48.0f) / 30.0f, 1e-5f);
  EXPECT_NEAR(out[2], 10.0f + 14.85f * (30.0f - 15.0f) / 30.0f, 1e-5f);
  EXPECT_EQ(out[3], 32.0f);
  EXPECT_EQ(out[4], 0.0f);
  EXPECT_EQ(out[5], 0.0f);
  EXPECT_EQ(out[6], -1.0f);
}

TEST(CameraRay, SlabClipEntersAndLeavesOnDifferentAxes) {
  // Box (2, 3, 1) .. (29, 17, 30); unit directions.
  const std::vector<float> rays = {
      -4.0f, 2.5f,  40.0f, 0.3100389f,  0.1200151f, -0.9431184f,  // in through x, out through z
      33.0f, -2.0f, 12.0f, -0.8029512f, 0.5713306f, 0.1698551f,   // in through y, out through y
      33.0f, 20.0f, 12.0f, -0.8029512f, 0.0f,       0.5960990f,   // parallel to y above the box
      10.0f, 10.0f, 10.0f, 0.0f,        0.0f,       0.0f,         // no direction
      2.0f,  10.0f, 40.0f, 0.0f,        0.0f,       -1.0f,        // down z on the low x face
      29.0f, 10.0f, 40.0f, 0.0f,        0.0f,       -1.0f,        // down z on the high x face
      10.0f, 3.0f,  40.0f, 0.0f,        0.0f,       -1.0f,        // down z on the low y face
      10.0f, 17.0f, 40.0f, 0.0f,        0.0f,       -1.0f,        // down z on the high y face
      1.99f, 10.0f, 40.0f, 0.0f,        0.0f,       -1.0f,        // down z just below the low x face
      10.0f, 17.01f, 40.0f, 0.0f,       0.0f,       -1.0f,        // down z just above the high y face
      10.0f, 10.0f, 10.0f, 0.0f,        0.0f,       -1.0f,        // starts inside: entry behind it
      10.0f, 10.0f, -5.0f, 0.0f,        0.0f,       -1.0f,        // the box wholly behind it
  };
  struct Want {
    bool hit;
    float t0, t1;
  };
  const Want want[] = {{true, 19.352410f, 41.352179f},
                       {true, 8.751500f, 33.255700f},
                       {false, 0, 0},
                       {false, 0, 0},
                       {true, 10.0f, 39.0f},
                       {true, 10.0f, 39.0f},
                       {true, 10.0f, 39.0f},
                       {true, 10.0f, 39.0f},
                       {false, 0, 0},
                       {false, 0, 0},
                       {true, -20.0f, 9.0f},
                       {false, 0, 0}};
  const int n = static_cast<int>(rays.size() / 6);
  float* dr = toDevice(rays);
  float* dout = toDevice(std::vector<float>(size_t(3 * n), 0.0f));
  NMB_LAUNCH(clipKernel, 1, 32, 0, nullptr)(dr, n, dout);
  const std::vector<float> out = fromDevice(dout, size_t(3 * n));
  cudaFree(dr);
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(out[size_t(3 * i + 2)] != 0.0f, want[i].hit) << "ray " << i;
    if (!want[i].hit) continue;
    EXPECT_NEAR(out[size_t(3 * i)], want[i].t0, 1e-4f) << "ray " << i;
    EXPECT_NEAR(out[size_t(3 * i + 1)], want[i].t1, 1e-4f) << "ray " << i;
  }
}

// Pixel index: inside [0, size) only, both ends exact, a position a hair
// below 0 is outside (not truncated to 0) and non-finite ones are outside.
// Frame coordinate: the window offset counts, and a frame size of 0 or
// below means the render is the whole frame.
TEST(CameraRay, PixelIndexAndFrameCoordinateAtTheirEnds) {
  const float nan = std::nanf("");
  struct Case {
    float position, size;
    int32_t index;
    float pixel, window, frame, width;
    float u;
  };
  const Case cases[] = {
      {0.0f, 30, 0, 3.5f, 21.0f, 64.0f, 40, 24.5f / 64.0f},
      {-0.25f, 30, -1, 3.5f, 0.0f, 0.0f, 40, 3.5f / 40.0f},
      {29.75f, 30, 29, 0.5f, 0.0f, -1.0f, 40, 0.5f / 40.0f},
      {30.0f, 30, -1, 39.5f, 24.0f, 64.0f, 40, 63.5f / 64.0f},
      {47.5f, 48, 47, 12.25f, 5.0f, 0.0f, 48, 17.25f / 48.0f},
      {48.0f, 48, -1, 12.25f, 5.0f, 17.0f, 48, 17.25f / 17.0f},
      {nan, 30, -1, 0.5f, 0.0f, 0.0f, 1, 0.5f},
      {3e9f, 30, -1, 0.5f, 2.0f, 8.0f, 1, 2.5f / 8.0f},
  };
  std::vector<float> q;
  for (const Case& c : cases) q.insert(q.end(), {c.position, c.size, c.pixel, c.window, c.frame, c.width});
  const int n = static_cast<int>(q.size() / 6);
  float* dq = toDevice(q);
  float* dout = toDevice(std::vector<float>(size_t(2 * n), 0.0f));
  NMB_LAUNCH(pixelKernel, 1, 32, 0, nullptr)(dq, n, dout);
  const std::vector<float> out = fromDevice(dout, size_t(2 * n));
  cudaFree(dq);
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(out[size_t(2 * i)], static_cast<float>(cases[i].index)) << "position " << cases[i].position;
    EXPECT_FLOAT_EQ(out[size_t(2 * i + 1)], cases[i].u) << "case " << i;
  }
}

}  // namespace
