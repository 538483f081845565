/*
 * Samples plumeDensity into an OpenVDB fog grid, places an orthographic camera in front of it and
 * returns the mean milliseconds per render. Grid, intersector and renderer are built once before
 * the clock starts, so the figure covers render() alone. Step lengths come from the constants
 * shared with the renderer's frame, which keeps the two timings comparable.
 */
#include "bench/render_bench/openvdb_reference.h"

#include <openvdb/openvdb.h>
#include <openvdb/tools/RayTracer.h>

#include <chrono>

namespace {

double msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

double timeOpenVdbRender(int32_t width, int32_t height, int frames) {
  openvdb::initialize();
  openvdb::FloatGrid::Ptr grid = openvdb::FloatGrid::create(0.0f);
  auto acc = grid->getAccessor();
  for (int32_t z = 0; z < kTilesZ * 32; ++z)
    for (int32_t y = 0; y < kTilesY * 32; ++y)
      for (int32_t x = 0; x < kTilesX * 32; ++x) {
        const float d = plumeDensity(x, y, z);
        // Zero voxels stay inactive, so the intersector, built from the active voxels, can pass
        // over the empty space around the column.
        if (d > 0.0f) acc.setValue(openvdb::Coord(x, y, z), d);
      }
  grid->setGridClass(openvdb::GRID_FOG_VOLUME);
  // The same framing as the renderer's orthographic view: centred on the
  // bounds, looking down -z, width 2 r x width / min(width, height).
  const double bx = kTilesX * 32 - 1, by = kTilesY * 32 - 1, bz = kTilesZ * 32 - 1;
  const double r = std::max(1.1 * std::max(bx, by) / 2.0, 1.0);
  // At 192 x 108, r is 1.1 x 639 / 2 = 351.45 and the frame is 702.9 x 192 / 108 = 1249.6 voxels
  // wide.
  const double frameWidth = 2.0 * r * width / std::min(width, height);
  openvdb::tools::Film film(width, height);
  openvdb::tools::OrthographicCamera camera(film, openvdb::Vec3R(0.0), openvdb::Vec3R(bx / 2, by / 2, bz + 1),
                                            frameWidth);
  using Intersector = openvdb::tools::VolumeRayIntersector<openvdb::FloatGrid>;
  Intersector intersector(*grid);
  openvdb::tools::VolumeRender<Intersector> renderer(intersector, camera);
  renderer.setPrimaryStep(kStep);
  renderer.setShadowStep(kStep * kShadowScale);
  renderer.setScattering(0.3, 0.3, 0.3);
  renderer.setAbsorption(0.0, 0.0, 0.0);
  renderer.setLightDir(-1.0, 1.0, 0.5);
  renderer.setLightColor(1.0, 1.0, 1.0);
  renderer.setCutOff(0.005);
  double total = 0;
  for (int i = 0; i < frames; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    renderer.render(true);
    total += msSince(t0);
  }
  return total / frames;
}

