// The cyclic permutation of the axes that the axis-permutation tests apply to
// a whole input: x -> y -> z -> x. What lay along x lies along y afterwards, so
// a point or vector (x, y, z) becomes (z, x, y), a dense field of nx x ny x nz
// samples becomes one of nz x nx x ny, and a rotation or frame R becomes
// P R P^T. Code with no preferred axis (advection, projection, emission, the
// tile writers, the merge, the export, the renderer) must give the cycled
// output for the cycled input. Header-only; read by the tests alone.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

namespace axis_cycle {

// A point, vector or extent with .x .y .z members moved one axis on.
template <class V>
V cycle(const V& v) {
  V o = v;
  o.x = v.z;
  o.y = v.x;
  o.z = v.y;
  return o;
}

// The same for three values in an array (x, y, z order).
template <class T>
std::array<T, 3> cycle(const std::array<T, 3>& a) {
  return {a[2], a[0], a[1]};
}

// In place on three values in a C array.
template <class T>
void cycleInPlace(T v[3]) {
  const T z = v[2];
  v[2] = v[1];
  v[1] = v[0];
  v[0] = z;
}

// The axis an input axis becomes: x (0) -> y (1) -> z (2) -> x.
inline int cycledAxis(int axis) { return (axis + 1) % 3; }

// A 3 x 3 row-major matrix R (a rotation, a frame's axes as columns, a
// scale) conjugated by the permutation: P R P^T, which maps cycled vectors as
// R maps the originals.
template <class T>
std::array<T, 9> cycleMatrix(const std::array<T, 9>& r) {
  std::array<T, 9> o{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) o[cycledAxis(i) * 3 + cycledAxis(j)] = r[i * 3 + j];
  }
  return o;
}

// A dense scalar field of n[0] x n[1] x n[2] samples (x fastest) cycled: the
// result has n[2] x n[0] x n[1] samples and out(k, i, j) = in(i, j, k).
template <class T>
std::vector<T> cycleDense(const std::vector<T>& in, const std::array<int, 3>& n) {
  std::vector<T> out(in.size());
  const std::array<int, 3> m = cycle(n);
  for (int k = 0; k < n[2]; ++k) {
    for (int j = 0; j < n[1]; ++j) {
      for (int i = 0; i < n[0]; ++i) {
        const size_t src = (static_cast<size_t>(k) * n[1] + j) * n[0] + i;
        const size_t dst = (static_cast<size_t>(j) * m[1] + i) * m[0] + k;
        out[dst] = in[src];
      }
    }
  }
  return out;
}

// A dense vector field given as its three component fields (x, y, z), cycled
// in position and in components: the new x component is the old z one, moved.
template <class T>
std::array<std::vector<T>, 3> cycleDenseVector(const std::array<std::vector<T>, 3>& c, const std::array<int, 3>& n) {
  return {cycleDense(c[2], n), cycleDense(c[0], n), cycleDense(c[1], n)};
}

}  // namespace axis_cycle
