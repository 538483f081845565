// Whole frames with every force of the force stage on: buoyancy, turbulence,
// heat and wind turbulence, disturbance and shredding (smooth without the
// combustion model, block operations with it, the nearby-smoke field of the
// disturbance control included), the smoke density force, vorticity
// confinement and drag. Page pool, strict device layer.
#include "nmb_cuda.h"

#include "step_fixture.h"

#include <cmath>

#if defined(NMB_BACKEND_CPU)

namespace step_test {
namespace {

constexpr Coord kHotTile{1, 1, 1};

class StepForcesTest : public StepTest {
 protected:
  // A warm, smoky ball in one tile: temperature 6 and density 0.4 at its centre.
  void seedHotBall() {
    const int32_t slot = seedTiles({kHotTile}, 1.0f).at(0);
    std::vector<uint16_t> density(kTileValues, 0), temperature(kTileValues, 0);
    for (int32_t z = 0; z < 32; ++z)
      for (int32_t y = 0; y < 32; ++y)
        for (int32_t x = 0; x < 32; ++x) {
          const float dx = x - 15.5f, dy = y - 15.5f, dz = z - 15.5f;
          const float w = std::exp(-(dx * dx + dy * dy + dz * dz) / 40.0f);
          density[tileValueIndex(0, x, y, z)] = __half_as_ushort(__float2half_rn(0.4f * w));
          temperature[tileValueIndex(0, x, y, z)] = __half_as_ushort(__float2half_rn(6.0f * w));
        }
    write(sim_->density, slot, density);
    write(sim_->temperature, slot, temperature);
  }
  void write(ChannelPool& pool, int32_t slot, const std::vector<uint16_t>& block) {
    auto* dst = static_cast<uint16_t*>(pool.data) + static_cast<uint64_t>(slot) * kTileValues;
    ASSERT_EQ(cudaMemcpy(dst, block.data(), kTileValues * 2, cudaMemcpyHostToDevice), cudaSuccess);
  }
};

TEST_F(StepForcesTest, EveryForceOnKeepsTheFieldsFinite) {
  struct Case {
    const char* name;
    int32_t pyro;
    int32_t actsOn, controlSource;
  };
  const Case cases[] = {
      {"smooth forms", 0, 0, -1},
      {"block operations, speed field spread", 1, 0, 3},
      {"block operations, bulk speed", 1, 1, 3},
      {"block operations, temperature field", 1, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    createSolver(64);
    seedHotBall();
    SimParams p = quietFrame(2, 0.04f);
    p.lift = 1.0f;
    p.densBuoy = -0.2f;
    p.turbStr = 2.0f;
    p.turbScale = 12.0f;
    p.turbSpeed = 1.0f;
    p.turbOctaves = 2;  // two octaves go through the roughness step as well as three
    p.turbRoughness = 0.5f;
    p.heatTurbStr = 1.5f;
    p.heatTurbScale = 8.0f;
    p.heatTurbReach = 0.5f;
    p.windTurbStr = 0.5f;
    p.windTurbScale = 20.0f;
    p.disturbStr = 3.0f;
    p.disturbInvScale = 0.1f;
    p.shredStr = 2.0f;
    p.shredInvScale = 0.2f;
    p.shredVelScale = 5.0f;
    p.anisoInvY = 1.0f;
    p.detailCore = 1.5f;  // the detail weights smooth over the face neighbours
    p.vorticity = 60.0f;
    p.densLo = 0.05f;
    p.densHi = 0.5f;
    p.dragCoeff = 0.5f;
    p.densForce = -0.5f;
    p.pyroModel = c.pyro;
    p.disturbActsOn = c.actsOn;
    p.disturbControl.source = c.controlSource;
    p.disturbControl.rangeMin = 0.0f;
    p.disturbControl.rangeMax = 2.0f;
    p.turbTime = 0.5f;
    ASSERT_TRUE(stepSimulation(sim_, p));
    expectActiveChannelsFinite();
    EXPECT_GT(peakSpeed(kHotTile), 0.05f);
    destroySimSolver(sim_);
    sim_ = nullptr;
  }
}

}  // namespace
}  // namespace step_test

#endif  // NMB_BACKEND_CPU
