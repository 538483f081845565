// A layer's pose in voxel space worked out by the mapping rule alone from
// the host's own layer-to-world matrix: a local point p lies at p M in the
// comp; comp (x, y, z) lies at voxel ((x - W/2) s + R/2, (H/2 - y) s + R/2,
// z s + R/2) with s = R / max(W, H); row k of M is the layer's k axis with
// its scale, and a comp direction keeps x and z and flips y. The capture
// tests compare what the plug-in records with these.
#pragma once

#include <host.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace layer_pose {

using Vec = std::array<double, 3>;

struct Pose {
  A_Matrix4 m{};
  double width = 0.0, height = 0.0, resolution = 256.0;

  double s() const { return resolution / std::max(width, height); }
  // The voxel position of the local point p.
  Vec voxel(const Vec& p) const {
    double w[3];
    for (int c = 0; c < 3; ++c) w[c] = p[0] * m.mat[0][c] + p[1] * m.mat[1][c] + p[2] * m.mat[2][c] + m.mat[3][c];
    const double half = resolution * 0.5;
    return {(w[0] - width * 0.5) * s() + half, (height * 0.5 - w[1]) * s() + half, w[2] * s() + half};
  }
  // Comp pixels per layer pixel along the layer's axis k.
  double rowLength(int k) const {
    return std::sqrt(m.mat[k][0] * m.mat[k][0] + m.mat[k][1] * m.mat[k][1] + m.mat[k][2] * m.mat[k][2]);
  }
  // The layer's axis k as a unit voxel direction.
  Vec axis(int k) const {
    const double l = rowLength(k);
    return {m.mat[k][0] / l, -m.mat[k][1] / l, m.mat[k][2] / l};
  }
};

// The pose of scene layer `id` at `seconds` of comp time in a W x H comp at
// base resolution R.
inline Pose poseOf(const vhost::HostSession& host, unsigned id, double seconds, double width, double height,
                   double resolution = 256.0) {
  Pose p;
  p.m = vhost::layerToWorld(host.scene(), *host.scene().layerById(id), seconds);
  p.width = width;
  p.height = height;
  p.resolution = resolution;
  return p;
}

inline Vec scaled(const Vec& v, double k) { return {v[0] * k, v[1] * k, v[2] * k}; }
inline Vec cross(const Vec& a, const Vec& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// Expects each of the three floats at v within tol of e.
inline void expectNear(const float* v, const Vec& e, double tol, const char* what) {
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(v[k], e[k], tol) << what << " [" << k << "]";
}

}  // namespace layer_pose
