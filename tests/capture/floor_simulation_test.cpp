// The captured floor reaches the simulation: with a "Floor Null" through the
// emitter, the smoke the catch-up steps stays above the floor's height.
#include "sim_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "capture_scenes.h"
#include "core/tile_grid.h"

namespace {

using sim_host::SimHost;
using sim_host::simComp;

// The lowest voxel row holding density above `threshold`; +infinity when
// none does.
float lowestSmokeRow(SimSolver* sim, float threshold) {
  float lowest = std::numeric_limits<float>::infinity();
  sim_host::forEachSmokeVoxel(sim, threshold,
                              [&](int32_t, int32_t y, int32_t, float) { lowest = std::min(lowest, float(y)); });
  return lowest;
}

}  // namespace

// Sinking smoke from an emitter at the grid centre. The 64 x 36 comp maps
// the Null's comp y 18 to voxel row 128; the floor's fade band (1.5 voxels
// at R = 256) clears every row from 126 down.
TEST(FloorInTheSimulation, SinkingSmokeStopsAtTheFloorNull) {
  const nlohmann::json floorNull = nlohmann::json::array({capture_test::null(2, {{"position", {32, 18, 0}}})});
  const nlohmann::json sinking = {{"Density Buoyancy", -200}, {"Temp Buoyancy", 0}};
  float withoutFloor = 0.0f, withFloor = 0.0f;
  {
    SimHost sim(simComp(sinking, floorNull));
    ASSERT_EQ(sim.render(3).err, PF_Err_NONE);
    withoutFloor = lowestSmokeRow(sim.entry()->solver, 1e-3f);
  }
  {
    nlohmann::json controls = sinking;
    controls["Floor Null"] = 2;
    SimHost sim(simComp(controls, floorNull));
    ASSERT_EQ(sim.render(3).err, PF_Err_NONE);
    withFloor = lowestSmokeRow(sim.entry()->solver, 1e-3f);
  }
  ASSERT_LT(withoutFloor, 126.0f) << "without the floor the smoke sinks below its height";
  ASSERT_TRUE(std::isfinite(withFloor)) << "smoke above the floor remains";
  EXPECT_GE(withFloor, 127.0f) << "nothing below the floor but its fade band";
}
