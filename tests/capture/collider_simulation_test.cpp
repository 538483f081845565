// A captured sphere collider in a stepped simulation: placed above the
// emitter it keeps the rising smoke out of its volume, and the plume spreads
// under it and flows up past its sides.
#include "sim_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "capture_scenes.h"
#include "core/tile_grid.h"

namespace {

using sim_host::SimHost;
using sim_host::simComp;

// What the smoke of a simulation holds relative to a sphere.
struct SmokeAroundSphere {
  float inside = 0.0f;          // densest voxel well inside the sphere
  float highest = -1.0f;        // highest smoke row
  double besideAtCentre = 0.0;  // density in the sphere's middle rows, outside its radius
};

SmokeAroundSphere smokeAround(SimSolver* sim, const float centre[3], float radius) {
  SmokeAroundSphere s;
  sim_host::forEachSmokeVoxel(sim, 1e-4f, [&](int32_t x, int32_t y, int32_t z, float d) {
    const float p[3] = {x + 0.5f, y + 0.5f, z + 0.5f};
    const float r = std::sqrt((p[0] - centre[0]) * (p[0] - centre[0]) + (p[1] - centre[1]) * (p[1] - centre[1]) +
                              (p[2] - centre[2]) * (p[2] - centre[2]));
    if (r < radius - 1.5f) s.inside = std::max(s.inside, d);
    s.highest = std::max(s.highest, float(y));
    if (std::fabs(p[1] - centre[1]) < radius * 0.5f && r > radius) s.besideAtCentre += d;
  });
  return s;
}

}  // namespace

// The 64 x 36 comp at R = 256 has 4 voxels a comp pixel. Without a collider
// this plume rises straight up from the emitter at the grid's centre past
// row 160 by frame 5. A Null at 4 % scale 2.5 comp pixels above the emitter
// is a sphere of 50 x 0.04 x 4 = 8 voxels radius centred on row 138: by
// frame 5 the plume has spread under it and climbed past its middle.
TEST(ColliderInTheSimulation, SphereAboveTheEmitterDivertsThePlume) {
  const nlohmann::json sphereNull = nlohmann::json::array(
      {capture_test::null(2, {{"position", {32, 15.5, 0}}, {"anchor", {50, 50, 0}}, {"scale", {4, 4, 4}}})});
  const float centre[3] = {128.0f, 138.0f, 128.0f};
  const float radius = 8.0f;
  const nlohmann::json controls = {
      {"Temp Buoyancy", 400}, {"Size", 24}, {"Collider 1 Shape", 2}, {"Collider 1 Null", 2}};
  SimHost sim(simComp(controls, sphereNull));
  ASSERT_EQ(sim.render(5).err, PF_Err_NONE);
  ASSERT_EQ(sim.entry()->solver->lastFrame, 5);
  const SmokeAroundSphere s = smokeAround(sim.entry()->solver, centre, radius);
  EXPECT_LT(s.inside, 1e-3f) << "no smoke inside the collider";
  EXPECT_GT(s.besideAtCentre, 1.0) << "the plume flows round the sphere";
  EXPECT_GT(s.highest, centre[1]) << "and rises past its middle";
  EXPECT_LT(s.highest, 152.0f) << "held back: the free plume is far higher by now";
}
