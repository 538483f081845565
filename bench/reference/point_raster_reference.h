// OpenVDB's points::FrustumRasterizer as the reference of the point splat
// bench: the same spheres (position, radius, velocity) rasterised with
// velocity motion blur over one substep into a density grid of unit voxels,
// accumulated. Built on its own as C++17 like the other OpenVDB references.
#pragma once

#include <cstddef>
#include <vector>

struct PointRasterFigures {
  double seconds = 0.0;    // the rasterisation alone (the point grid built beforehand)
  size_t points = 0;       // points in the rasterised grid
  size_t activeVoxels = 0; // voxels of the density grid
  double total = 0.0;      // sum of the density grid
};

// positions, velocities: x, y, z per point in voxels and voxels per second;
// radii in voxels. The shutter spans dt seconds from the positions on.
PointRasterFigures runPointRasterReference(const std::vector<float>& positions, const std::vector<float>& velocities,
                                           const std::vector<float>& radii, double dt);
