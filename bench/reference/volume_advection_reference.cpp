/*
 * Fills dense density, temperature and velocity grids from callbacks sampled at voxel centres,
 * then times OpenVDB's advection of each through that velocity, one after another.
 */
#include "volume_advection_reference.h"

#include <openvdb/openvdb.h>
#include <openvdb/tools/VolumeAdvect.h>

#include <chrono>
#include <functional>

namespace {

double timeOnce(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

VolumeAdvectionFigures runVolumeAdvectionReference(int edge, VolumeAdvectionField densityAt,
                                                   VolumeAdvectionField temperatureAt, VolumeAdvectionField u,
                                                   VolumeAdvectionField v, VolumeAdvectionField w) {
  using namespace openvdb;
  initialize();
  // The box includes both corners: an edge of 64 covers 0 to 63.
  const CoordBBox box(Coord(0), Coord(edge - 1));
  auto scalarGrid = [&](VolumeAdvectionField f) {
    FloatGrid::Ptr g = FloatGrid::create(0.0f);
    // Filling as active, dense voxels lets the active-value iterator reach each voxel and give it
    // its own value; a tile would hold a single value for its whole block.
    g->denseFill(box, 0.0f, true);
    for (auto it = g->beginValueOn(); it; ++it) {
      const Coord c = it.getCoord();
      it.setValue(f(c.x() + 0.5f, c.y() + 0.5f, c.z() + 0.5f));
    }
    return g;
  };
  FloatGrid::Ptr density = scalarGrid(densityAt);
  FloatGrid::Ptr temperature = scalarGrid(temperatureAt);
  Vec3SGrid::Ptr velocity = Vec3SGrid::create(Vec3s(0.0f));
  velocity->denseFill(box, Vec3s(0.0f), true);
  for (auto it = velocity->beginValueOn(); it; ++it) {
    const Coord c = it.getCoord();
    const float x = c.x() + 0.5f, y = c.y() + 0.5f, z = c.z() + 0.5f;
    it.setValue(Vec3s(u(x, y, z), v(x, y, z), w(x, y, z)));
  }
  tools::VolumeAdvection<Vec3SGrid> advection(*velocity);
  // MacCormack is second order and can overshoot; the clamp limiter holds results within the range
  // of nearby source values.
  advection.setIntegrator(tools::Scheme::MAC);
  advection.setLimiter(tools::Scheme::CLAMP);
  VolumeAdvectionFigures out;
  out.density = timeOnce([&] { density = advection.advect<FloatGrid, tools::BoxSampler>(*density, 1.0); });
  out.temperature = timeOnce([&] { temperature = advection.advect<FloatGrid, tools::BoxSampler>(*temperature, 1.0); });
  // Velocity goes last because the advector refers to the grid behind this pointer: assigning the
  // result releases that grid, so no advection may follow.
  out.velocity = timeOnce([&] { velocity = advection.advect<Vec3SGrid, tools::BoxSampler>(*velocity, 1.0); });
  return out;
}
