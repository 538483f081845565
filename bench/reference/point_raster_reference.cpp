/*
 * Builds a point grid carrying velocity and radius attributes, hands it to OpenVDB's frustum
 * rasterizer with motion blur on, and times the density rasterisation alone. One point index grid
 * drives both the point grid and the two attributes, which keeps each velocity and radius with its
 * own position. The counts and the density sum are gathered after the clock stops.
 */
#include "reference/point_raster_reference.h"

#include <chrono>

#include <openvdb/openvdb.h>
#include <openvdb/points/PointAttribute.h>
#include <openvdb/points/PointConversion.h>
#include <openvdb/points/PointCount.h>
#include <openvdb/points/PointRasterizeFrustum.h>

// Velocities need three floats and radii one float for every point in positions, in the same
// order; dt must not be zero, since it is divided by below.
PointRasterFigures runPointRasterReference(const std::vector<float>& positions, const std::vector<float>& velocities,
                                           const std::vector<float>& radii, double dt) {
  using namespace openvdb;
  initialize();
  const math::Transform::Ptr xform = math::Transform::createLinearTransform(1.0);
  const size_t n = positions.size() / 3;
  std::vector<Vec3R> pts(n);
  std::vector<Vec3s> vel(n);
  for (size_t i = 0; i < n; ++i) {
    pts[i] = Vec3R(positions[3 * i], positions[3 * i + 1], positions[3 * i + 2]);
    vel[i] = Vec3s(velocities[3 * i], velocities[3 * i + 1], velocities[3 * i + 2]);
  }
  const points::PointAttributeVector<Vec3R> wrapper(pts);
  const tools::PointIndexGrid::Ptr index = tools::createPointIndexGrid<tools::PointIndexGrid>(wrapper, *xform);
  points::PointDataGrid::Ptr grid =
      points::createPointDataGrid<points::NullCodec, points::PointDataGrid>(*index, wrapper, *xform);
  // An attribute has to be appended before it can be populated. The names "v" and "pscale" are
  // those the rasterizer settings look up by default for velocity and radius.
  points::appendAttribute<Vec3s>(grid->tree(), "v");
  points::populateAttribute<points::PointDataTree, tools::PointIndexTree, points::PointAttributeVector<Vec3s>>(
      grid->tree(), index->tree(), "v", points::PointAttributeVector<Vec3s>(vel));
  points::appendAttribute<float>(grid->tree(), "pscale");
  points::populateAttribute<points::PointDataTree, tools::PointIndexTree, points::PointAttributeVector<float>>(
      grid->tree(), index->tree(), "pscale", points::PointAttributeVector<float>(radii));

  // One substep of motion: a shutter of one frame at 1 / dt frames a second.
  points::FrustumRasterizerSettings settings(*xform);
  settings.useRadius = true;
  settings.velocityMotionBlur = true;
  // With dt = 0.02 this gives 50 frames a second, so the full-frame shutter lasts 0.02 s and a
  // point at 10 voxels per second streaks over 0.2 voxel.
  settings.framesPerSecond = static_cast<float>(1.0 / dt);
  settings.camera.setShutter(0.0f, 1.0f);
  settings.threaded = true;
  points::FrustumRasterizer<points::PointDataGrid> rasterizer(settings);
  rasterizer.addPoints(grid, /*stream=*/false);

  const auto t0 = std::chrono::steady_clock::now();
  const FloatGrid::Ptr density = rasterizer.rasterizeUniformDensity(points::RasterMode::ACCUMULATE);
  PointRasterFigures f;
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  f.points = static_cast<size_t>(points::pointCount(grid->tree()));
  f.activeVoxels = static_cast<size_t>(density->activeVoxelCount());
  // An active tile is visited once for all its voxels, so its value is weighted by their number; a
  // plain voxel has weight 1.
  for (auto it = density->cbeginValueOn(); it; ++it) f.total += double(*it) * double(it.getVoxelCount());
  return f;
}
