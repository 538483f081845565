// OpenVDB's points::advectPoints as the reference of the point advection
// bench: the same points through the same velocity field (sampled on a dense
// edge^3 cube of voxel-centred vectors), one forward-Euler step. Built on its
// own as C++17 like the other OpenVDB references.
#pragma once

#include <cstddef>
#include <vector>

using PointAdvectionField = float (*)(float x, float y, float z);

struct PointAdvectionFigures {
  double seconds = 0.0;  // the advection alone (grids built beforehand)
  size_t points = 0;     // points in the advected grid
};

// positions: x, y, z per point in voxel units of the cube.
PointAdvectionFigures runPointAdvectionReference(const std::vector<float>& positions, int edge, PointAdvectionField u,
                                                 PointAdvectionField v, PointAdvectionField w, double dt);
