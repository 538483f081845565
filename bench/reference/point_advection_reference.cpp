/*
 * Converts the flat positions into an OpenVDB point grid, samples the three velocity callbacks
 * into one vector grid, then moves the points through it in a single timed call. Both grids share
 * one unit-voxel transform, so positions, velocities and dt need no scaling between them.
 */
#include "reference/point_advection_reference.h"

#include <chrono>

#include <openvdb/openvdb.h>
#include <openvdb/points/PointAdvect.h>
#include <openvdb/points/PointConversion.h>
#include <openvdb/points/PointCount.h>

PointAdvectionFigures runPointAdvectionReference(const std::vector<float>& positions, int edge, PointAdvectionField u,
                                                 PointAdvectionField v, PointAdvectionField w, double dt) {
  openvdb::initialize();
  const openvdb::math::Transform::Ptr xform = openvdb::math::Transform::createLinearTransform(1.0);
  // Three floats make a point; integer division drops an incomplete trailing triple, so 10 floats
  // give 3 points.
  std::vector<openvdb::Vec3R> pts(positions.size() / 3);
  for (size_t i = 0; i < pts.size(); ++i) pts[i] = openvdb::Vec3R(positions[3 * i], positions[3 * i + 1], positions[3 * i + 2]);
  openvdb::points::PointDataGrid::Ptr grid =
      openvdb::points::createPointDataGrid<openvdb::points::NullCodec, openvdb::points::PointDataGrid>(pts, *xform);

  // The zero background means points outside the cube meet no velocity.
  openvdb::Vec3SGrid::Ptr velocity = openvdb::Vec3SGrid::create(openvdb::Vec3s(0.0f));
  velocity->setTransform(xform);
  auto acc = velocity->getAccessor();
  for (int z = 0; z < edge; ++z)
    for (int y = 0; y < edge; ++y)
      for (int x = 0; x < edge; ++x) {
        const float px = x + 0.5f, py = y + 0.5f, pz = z + 0.5f;
        acc.setValue(openvdb::Coord(x, y, z), openvdb::Vec3s(u(px, py, pz), v(px, py, pz), w(px, py, pz)));
      }

  const auto t0 = std::chrono::steady_clock::now();
  // The points move in place, so the count below describes the grid after the step and is taken
  // once the clock has stopped.
  openvdb::points::advectPoints(*grid, *velocity, /*integrationOrder=*/1, dt, /*timeSteps=*/1);
  PointAdvectionFigures f;
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  f.points = static_cast<size_t>(openvdb::points::pointCount(grid->tree()));
  return f;
}
