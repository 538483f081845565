// Whole frames with every force of the force stage on: buoyancy, turbulence,
// heat and wind turbulence, disturbance and shredding (smooth without the
// combustion model, block operations with it, the nearby-smoke field of the
// disturbance control included), the smoke density force, vorticity
// confinement and drag; and the flow of a curve emitter along its curve.
// Page pool, strict device layer.
#include "nmb_cuda.h"

#include "step_fixture.h"

#include "sources/emit_tile.h"

#include <array>
#include <cmath>

#if defined(NMB_BACKEND_CPU)

namespace step_test {
namespace {

constexpr Coord kHotTile{1, 1, 1};

class StepForcesTest : public StepTest {
 protected:
  // A warm, smoky ball in one tile, off its centre differently on every axis:
  // temperature 6 and density 0.4 at its centre.
  void seedHotBall() {
    const int32_t slot = seedTiles({kHotTile}, 1.0f).at(0);
    std::vector<uint16_t> density(kTileValues, 0), temperature(kTileValues, 0);
    for (int32_t z = 0; z < 32; ++z)
      for (int32_t y = 0; y < 32; ++y)
        for (int32_t x = 0; x < 32; ++x) {
          const float dx = x - 13.5f, dy = y - 18.0f, dz = z - 16.5f;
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

// The three velocity components at world voxel (x, y, z), which must lie in
// an active tile (all coordinates here are positive).
std::array<float, 3> velocityAt(SimSolver* sim, int32_t x, int32_t y, int32_t z) {
  const int32_t slot = lookupTile(sim, makeTileKey(x / 32, y / 32, z / 32));
  if (slot < 0) {
    ADD_FAILURE() << "no active tile at " << x << "," << y << "," << z;
    return {NAN, NAN, NAN};
  }
  std::array<float, 3> v{};
  ChannelPool* pools[] = {&sim->velocityX, &sim->velocityY, &sim->velocityZ};
  for (int a = 0; a < 3; ++a) {
    uint16_t bits = 0;
    const auto* src = static_cast<const uint16_t*>(pools[a]->data) + tileValueIndex(slot, x % 32, y % 32, z % 32);
    EXPECT_EQ(cudaMemcpy(&bits, src, 2, cudaMemcpyDeviceToHost), cudaSuccess);
    v[a] = __half2float(__ushort_as_half(bits));
  }
  return v;
}

// A whole step with the main emitter a straight curve that has flow and a
// full hold: near the curve the velocity is the flow speed along the curve's
// unit tangent (first node towards the last), every component; without flow
// there is none, and far beyond the curve's reach there is none either. The
// curve runs askew across two tiles so that each component differs; the
// projection takes a little off where the tube of flow begins and ends, well
// under the tolerance.
TEST_F(StepForcesTest, CurveFlowPushesAlongTheCurve) {
  struct Case {
    const char* name;
    float from[3], to[3];
    float flowSpeed;
  };
  const Case cases[] = {
      {"first node to last", {40, 50, 60}, {88, 82, 76}, 12.0f},
      {"the same curve, nodes reversed", {88, 82, 76}, {40, 50, 60}, 12.0f},
      {"no flow", {40, 50, 60}, {88, 82, 76}, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    createSolver(256);
    const std::vector<float> nodes = {c.from[0], c.from[1], c.from[2], c.to[0], c.to[1], c.to[2]};
    SimParams p = quietFrame(1, 0.04f);
    p.pointsOnly = 0;
    p.emitShape = kEmitCurve;
    StackedEmitterPack& e = p.curves[0];
    e.nodes = nodes.data();
    e.nodeCount = 2;
    e.shellHalf = 3.0f;
    e.windowEnd = 1.0f;
    e.flowSpeed = c.flowSpeed;
    e.flowWidth = 16.0f;  // full flow within 4.8 voxels of the curve
    e.hold = 1.0f;
    e.reach = 12.0f;
    ASSERT_TRUE(stepSimulation(sim_, p));

    float tangent[3], length = 0.0f;
    for (int a = 0; a < 3; ++a) length += (c.to[a] - c.from[a]) * (c.to[a] - c.from[a]);
    for (int a = 0; a < 3; ++a) tangent[a] = (c.to[a] - c.from[a]) / std::sqrt(length);
    // Voxels on the middle of the curve, on both sides of the tile border at x = 64.
    for (float s : {0.3f, 0.5f, 0.7f}) {
      int32_t q[3];
      for (int a = 0; a < 3; ++a) q[a] = static_cast<int32_t>(std::lround(c.from[a] + s * (c.to[a] - c.from[a])));
      const std::array<float, 3> v = velocityAt(sim_, q[0], q[1], q[2]);
      for (int a = 0; a < 3; ++a)
        EXPECT_NEAR(v[a], c.flowSpeed * tangent[a], 0.4f) << "component " << a << " at " << s;
    }
    // Active voxels some 29 voxels from the curve, past its reach of 12.
    for (const auto& q : {std::array<int32_t, 3>{40, 82, 76}, {90, 50, 60}, {64, 90, 50}}) {
      const std::array<float, 3> v = velocityAt(sim_, q[0], q[1], q[2]);
      for (int a = 0; a < 3; ++a)
        EXPECT_NEAR(v[a], 0.0f, 0.1f) << "component " << a << " at " << q[0] << "," << q[1] << "," << q[2];
    }
    destroySimSolver(sim_);
    sim_ = nullptr;
  }
}

}  // namespace
}  // namespace step_test

#endif  // NMB_BACKEND_CPU
