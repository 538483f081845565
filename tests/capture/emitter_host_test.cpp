// The emitter layer and the stacked instances in stepped simulations: a
// layer emitter on a keyframed solid lays smoke along its path, a
// pinned sphere follows its keyframed Null, moving the pinned layer between
// two renders of one frame restarts the simulation, and a pass-through
// instance above the simulating one adds an emitter whose controls move the
// render-cache key and restart the simulation.
#include "sim_host.h"

#include <cmath>
#include <cstring>

namespace {

using sim_host::SimHost;
using sim_host::simComp;
using sim_host::Frames;
using sim_host::frameRange;
using sim_host::quietControls;

// The entry of the instance at `index` on the effect layer.
SimEntry* entryOf(SimHost& sim, size_t index) {
  SequenceData d{};
  const auto& inst = *sim.host->instances()[index];
  if (inst.sequenceData) std::memcpy(&d, *inst.sequenceData, sizeof d);
  return findSim(simRegistry(), d.simId);
}

TEST(EmitterLayerInHost, LayerEmitterOnAKeyframedSolidEmitsAlongItsPath) {
  // A 6 x 6 white solid crossing the 64 x 36 comp from x 12 to 52 in two
  // frames (0..2): voxel x (12 - 32) x 4 + 128 = 48 to 208, 80 voxels a
  // frame, so each step lays its smoke along the stretch it swept.
  const nlohmann::json moving = {{"keys", {{0, {12, 18, 0}}, {2.0 / 24.0, {52, 18, 0}}}}};
  const nlohmann::json solid = {{"id", 2},        {"type", "solid"},  {"width", 6},
                                {"height", 6},    {"color", {1, 1, 1, 1}}, {"transform", {{"position", moving}}}};
  SimHost sim(simComp({{"Emit From", 5}, {"Layer / Pin", 2}, {"Emit Density", 10}}, nlohmann::json::array({solid})));
  ASSERT_EQ(sim.render(2).err, PF_Err_NONE);
  const SimEntry* e = sim.entry();
  ASSERT_NE(e, nullptr);
  ASSERT_NE(e->solver, nullptr);
  // Smoke in each of three stretches of the path: where the solid started,
  // half way, and where it stands now; none far off it.
  double stretch[3] = {0, 0, 0}, off = 0;
  sim_host::forEachSmokeVoxel(e->solver, 1e-3f, [&](int32_t x, int32_t y, int32_t, float d) {
    if (std::abs(y - 128) > 24) off += d;
    if (x >= 40 && x <= 64) stretch[0] += d;
    if (x >= 116 && x <= 140) stretch[1] += d;
    if (x >= 192 && x <= 216) stretch[2] += d;
  });
  for (int i = 0; i < 3; ++i) EXPECT_GT(stretch[i], 100.0) << "stretch " << i;
  EXPECT_LT(off, 0.05 * (stretch[0] + stretch[1] + stretch[2]));
}

// The pose and restart rules below hold whatever the emitter lays down: their
// emitters claim no tiles, so each step is cheap.
TEST(EmitterLayerInHost, PinnedSphereFollowsItsKeyframedNull) {
  // 64 x 36 comp, s = 4 voxels a comp pixel: x from 10 to 58 over two seconds.
  const nlohmann::json moving = {{"keys", {{0, {10, 18, 0}}, {2, {58, 18, 0}}}}};
  SimHost sim(simComp(quietControls({{"Layer / Pin", 2}}),
                      nlohmann::json::array({{{"id", 2}, {"type", "null"}, {"transform", {{"position", moving}}}}})));
  ASSERT_EQ(sim.render(6).err, PF_Err_NONE);
  const SimEntry* e = sim.entry();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->previousEmitterLayerFrame.frame, 6);
  // Frame 6 is a quarter second in: comp x 16, voxel (16 - 32) x 4 + 128 = 64.
  EXPECT_NEAR(e->previousEmitterLayerFrame.origin[0], 64.0f, 1e-3f);
}

TEST(EmitterLayerInHost, MovingThePinnedLayerRestartsTheFrame) {
  SimHost sim(simComp(quietControls({{"Layer / Pin", 2}}),
                      nlohmann::json::array({{{"id", 2}, {"type", "null"}, {"transform", {{"position", {30, 18, 0}}}}}})));
  ASSERT_EQ(sim.render(3).err, PF_Err_NONE);
  ASSERT_EQ(sim.render(3).err, PF_Err_NONE);
  EXPECT_EQ(sim.stepped(), Frames{});
  sim.host->scene().layerById(2)->position.constant = nlohmann::json::array({34, 18, 0});
  ASSERT_EQ(sim.render(3).err, PF_Err_NONE);
  EXPECT_EQ(sim.stepped(), frameRange(0, 3));
}

TEST(StackedInstancesInHost, PassThroughAboveAddsAnEmitterAndRestartsOnChange) {
  // Both emitters lay points at a rate of 0 (no tiles): the stack and the
  // restart are bookkeeping, whatever the emitters put down.
  nlohmann::json scene = simComp(quietControls());
  nlohmann::json& effects = scene["layers"].back()["effects"];
  nlohmann::json top = nlohmann::json::object();
  top["controls"] = quietControls({{"Pass Through", 1}, {"Size", 4}, {"Emit Density", 3}, {"X", 5}});
  effects.insert(effects.begin(), top);
  SimHost sim(scene);
  ASSERT_EQ(sim.render(2).err, PF_Err_NONE);
  SimEntry* e = entryOf(sim, 1);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->stackedCount, 1);
  EXPECT_FLOAT_EQ(e->stackedEmitters[0].density, 3.0f);
  EXPECT_EQ(e->stackedEmitters[0].stackIdx, 0);
  const std::vector<uint8_t> key = sim.host->lastCacheKey();

  ASSERT_EQ(sim.render(2).err, PF_Err_NONE);
  EXPECT_EQ(sim.stepped(), Frames{});
  ASSERT_EQ(sim.host->changeControl("Emit Density", "5", sim.host->instances()[0]->name).err, PF_Err_NONE);
  ASSERT_EQ(sim.render(2).err, PF_Err_NONE);
  EXPECT_NE(sim.host->lastCacheKey(), key);
  EXPECT_EQ(sim.stepped(), frameRange(0, 2));
  EXPECT_FLOAT_EQ(entryOf(sim, 1)->stackedEmitters[0].density, 5.0f);
}

}  // namespace
