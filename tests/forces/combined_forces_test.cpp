// The combined forces: buoyancy on both paths as the formula says, the tile
// skip of the full path, the turbulence terms where the noise puts them,
// the control specs, block pushes and turns, and the kernel's argument table.
#include "nmb_cuda.h"

#include "force_fixture.h"

#include "core/block_ops.h"
#include "solver/combined_forces.h"
#include "core/curl_noise.h"

#include <cmath>

namespace transport_test {
namespace {

class CombinedForcesTest : public ForceTest {
 protected:
  void run() {
    uploadFrameConstants();
    scanMaxima();
    applyCombinedForces(sim_, params_, frame_);
    sync();
  }
};

float temperatureAt(int32_t x, int32_t, int32_t z) { return 2.0f + 0.75f * (x % 13) + 0.1f * (z % 5); }
float densityAt(int32_t, int32_t y, int32_t z) { return 0.02f * (y % 17) + 0.01f * (z % 3); }

// Buoyancy adds dt (lift T + densBuoy rho) to the y velocity on both paths:
// the buoyancy-only kernel, and the full kernel when its other terms add
// nothing (a disturbance that turns a velocity at rest).
TEST_F(CombinedForcesTest, BuoyancyScalesWithTemperatureAndDensity) {
  struct Case {
    float lift, densBuoy, dt;
    bool full;
  };
  const Case cases[] = {{0.5f, 0.0f, 0.25f, false}, {0.0f, -3.0f, 0.25f, false}, {1.5f, 2.0f, 0.1f, false},
                        {0.5f, 0.0f, 0.25f, true},  {0.0f, -3.0f, 0.25f, true},  {1.5f, 2.0f, 0.1f, true}};
  activateTiles({{0, 0, 0}, {1, 0, 0}});
  for (const Case& c : cases) {
    clearForces();
    params_.lift = c.lift;
    params_.densBuoy = c.densBuoy;
    params_.dt = c.dt;
    if (c.full) params_.disturbStr = 1.0f;
    ASSERT_EQ(buoyancyOnly(params_), !c.full);
    setHalf(sim_->temperature, temperatureAt);
    setHalf(sim_->density, densityAt);
    setUniformVelocity(0.0f, 0.0f, 0.0f);
    run();
    const Velocity v = readVelocity();
    int32_t mismatches = 0;
    v.v.forEach([&](int32_t x, int32_t y, int32_t z, float vy) {
      const float t = halfRound(temperatureAt(x, y, z)), rho = halfRound(densityAt(x, y, z));
      if (vy != halfRound(c.dt * (c.lift * t + c.densBuoy * rho))) ++mismatches;
    });
    EXPECT_EQ(mismatches, 0) << "lift " << c.lift << " densBuoy " << c.densBuoy << " full " << c.full;
    EXPECT_EQ(v.u.min(), 0.0f);
    EXPECT_EQ(v.u.max(), 0.0f);
    EXPECT_EQ(v.w.min(), 0.0f);
    EXPECT_EQ(v.w.max(), 0.0f);
  }
}

// A tile whose maxima are density 0.0005 and temperature 0.9 gets nothing on
// the full path, but its buoyancy on the buoyancy-only path.
TEST_F(CombinedForcesTest, FullPathSkipsQuietTiles) {
  activateTiles({{0, 0, 0}, {2, 0, 0}});
  auto quietOrHot = [](int32_t x, int32_t, int32_t) { return x < 32 ? 0.9f : 5.0f; };
  auto thin = [](int32_t, int32_t, int32_t) { return 0.0005f; };
  for (bool full : {false, true}) {
    clearForces();
    params_.lift = 1.0f;
    params_.dt = 1.0f;
    if (full) params_.windTurbStr = 0.5f;
    setHalf(sim_->temperature, quietOrHot);
    setHalf(sim_->density, thin);
    setUniformVelocity(0.0f, 0.0f, 0.0f);
    run();
    const Velocity v = readVelocity();
    EXPECT_EQ(v.v.at(5, 5, 5), full ? 0.0f : halfRound(halfRound(0.9f)));
    EXPECT_EQ(v.u.at(5, 5, 5), 0.0f);
    // The hot tile moves on both paths.
    EXPECT_NE(v.v.at(70, 5, 5), 0.0f);
  }
}

// Turbulence puts dt x strength x 6 x curlNoise(q) at each voxel, p the
// voxel's grid position plus the seed offset. The wind's q = p windFreq is
// fixed in the grid; the smoke's q = (p - drift) turbFreq moves with the
// noise drift, and without detail settings it has one strength from thin to
// dense smoke.
TEST_F(CombinedForcesTest, TurbulenceFollowsTheNoise) {
  struct Case {
    const char* name;
    float windStr, turbStr;
    float drift[3];  // what the smoke's noise subtracts from p
  };
  const float noiseDrift[3] = {12.0f, -4.0f, 6.0f};
  const Case cases[] = {
      {"wind turbulence", 0.25f, 0.0f, {0.0f, 0.0f, 0.0f}},
      {"smoke turbulence", 0.0f, 0.25f, {noiseDrift[0], noiseDrift[1], noiseDrift[2]}},
  };
  activateTiles({{0, 0, 0}, {-1, 1, 0}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    params_.windTurbStr = c.windStr;
    params_.windTurbScale = 48.0f;
    params_.windTurbSpeed = 2.0f;
    params_.windTurbRoughness = 0.5f;
    params_.turbStr = c.turbStr;
    params_.turbScale = 48.0f;
    params_.turbSpeed = 2.0f;
    params_.turbRoughness = 0.5f;
    params_.turbOctaves = 2;
    params_.dt = 0.5f;
    frame_.substepClock = 1.5f;
    frame_.noiseOffset[0] = 100.0f;
    frame_.noiseOffset[1] = -20.0f;
    frame_.noiseOffset[2] = 7.0f;
    for (int a = 0; a < 3; ++a) sim_->noiseDrift[a] = noiseDrift[a];
    setHalf(sim_->temperature, [](int32_t, int32_t, int32_t) { return 10.0f; });
    // 0.02 to 1: below, across and above the density window of the detail weights.
    setHalf(sim_->density, [](int32_t x, int32_t y, int32_t z) {
      return 0.02f + 0.98f / 12.0f * static_cast<float>(((x + 2 * y + 3 * z) % 13 + 13) % 13);
    });
    setUniformVelocity(0.0f, 0.0f, 0.0f);
    run();
    const Velocity v = readVelocity();
    const float exponent = 0.5f * 0.6666667f;
    double worst = 0.0;
    v.u.forEach([&](int32_t x, int32_t y, int32_t z, float u) {
      if ((x + y + z) % 97 != 0) return;
      const float f = 1.0f / 48.0f;
      const force_noise::Vec3 q{(x + 100.0f - c.drift[0]) * f, (y - 20.0f - c.drift[1]) * f,
                                (z + 7.0f - c.drift[2]) * f};
      const force_noise::Vec3 n = force_noise::curlNoise(q, 3.0f, 2, exponent);
      const float k = 0.5f * 0.25f * 6.0f;
      worst = std::fmax(worst, std::fabs(u - k * n.x) / (halfUlp(k * n.x) * 2.0f));
      worst = std::fmax(worst, std::fabs(v.v.at(x, y, z) - k * n.y) / (halfUlp(k * n.y) * 2.0f));
      worst = std::fmax(worst, std::fabs(v.w.at(x, y, z) - k * n.z) / (halfUlp(k * n.z) * 2.0f));
    });
    EXPECT_LE(worst, 1.0);
    // The discrete field is divergence-free up to the differencing error.
    double divergence = 0.0, slope = 0.0;
    int32_t samples = 0;
    v.u.forEach([&](int32_t x, int32_t y, int32_t z, float) {
      if (x < 2 || x > 29 || ((y & 31) < 2) || ((y & 31) > 29) || z < 2 || z > 29) return;
      const double d = (v.u.at(x + 1, y, z) - v.u.at(x - 1, y, z)) + (v.v.at(x, y + 1, z) - v.v.at(x, y - 1, z)) +
                       (v.w.at(x, y, z + 1) - v.w.at(x, y, z - 1));
      divergence += std::fabs(d) * 0.5;
      slope += (std::fabs(v.u.at(x, y + 1, z) - v.u.at(x, y - 1, z)) + std::fabs(v.v.at(x + 1, y, z) - v.v.at(x - 1, y, z))) * 0.25;
      ++samples;
    });
    ASSERT_GT(samples, 10000);
    EXPECT_LT(divergence, 0.05 * slope);
  }
}

// A control spec scales the turbulence by the voxel's field: density below
// rangeMin switches it off, above rangeMax gives the whole amplitude.
TEST_F(CombinedForcesTest, ControlSpecGatesTurbulence) {
  activateTiles({{0, 0, 0}});
  params_.turbStr = 0.5f;
  params_.turbScale = 10.0f;
  params_.dt = 1.0f;
  params_.turbControl.source = 0;
  params_.turbControl.rangeMin = 0.2f;
  params_.turbControl.rangeMax = 0.4f;
  setHalf(sim_->density, [](int32_t x, int32_t, int32_t) { return x < 16 ? 0.1f : 0.5f; });
  run();
  const Velocity v = readVelocity();
  float thin = 0.0f, thick = 0.0f;
  v.u.forEach([&](int32_t x, int32_t y, int32_t z, float u) {
    const float m = std::fabs(u) + std::fabs(v.v.at(x, y, z)) + std::fabs(v.w.at(x, y, z));
    (x < 16 ? thin : thick) = std::fmax(x < 16 ? thin : thick, m);
  });
  EXPECT_EQ(thin, 0.0f);
  EXPECT_GT(thick, 0.1f);
}

// With the combustion model the disturbance is a block operation: a push by
// the block noise B x strength x gain x gate where the smoke passes its threshold.
TEST_F(CombinedForcesTest, BlockDisturbancePushesAlongTheBlockNoise) {
  activateTiles({{0, 0, 0}});
  params_.pyroModel = 1;
  params_.disturbStr = 0.8f;
  params_.disturbActsOn = 1;  // gate: a step at density 0.05
  params_.dt = 0.5f;
  params_.turbTime = 0.9f;
  frame_.noiseOffset[0] = 3.0f;
  frame_.noiseOffset[1] = -5.0f;
  frame_.noiseOffset[2] = 2.0f;
  setHalf(sim_->density, [](int32_t x, int32_t, int32_t) { return x < 20 ? 0.01f : 0.3f; });
  run();
  const BlockOpEntry e = makeBlockOpEntry(BlockOpContext{sim_->resolution, params_.turbTime},
                                          frameBlockOpRequest(params_, 0), false);
  ASSERT_EQ(e.enabled, 1);
  ASSERT_EQ(e.rotate, 0);
  const Velocity v = readVelocity();
  v.u.forEach([&](int32_t x, int32_t y, int32_t z, float u) {
    if ((x * 7 + y * 3 + z) % 41 != 0) return;
    if (x < 20) {
      EXPECT_EQ(u, 0.0f);
      return;
    }
    const force_noise::Vec3 b = force_noise::blockNoise(force_noise::Vec3{x + 3.0f, y - 5.0f, z + 2.0f}, e.blockVox,
                                                        e.lac, e.rough, e.octaves, e.pulse, e.salt);
    const float k = 0.5f * 0.8f * e.gain;
    EXPECT_NEAR(u, k * b.x, 2.0f * halfUlp(k * b.x) + 1e-6f);
    EXPECT_NEAR(v.v.at(x, y, z), k * b.y, 2.0f * halfUlp(k * b.y) + 1e-6f);
    EXPECT_NEAR(v.w.at(x, y, z), k * b.z, 2.0f * halfUlp(k * b.z) + 1e-6f);
  });
}

// Turns (the smooth disturbance with the rotate switch, the block shredding)
// change the direction of a moving voxel but keep its speed, and leave a
// voxel at rest at rest.
TEST_F(CombinedForcesTest, TurnsKeepTheSpeed) {
  activateTiles({{0, 0, 0}});
  for (int32_t fire : {0, 1}) {
    clearForces();
    params_.pyroModel = fire;
    params_.dt = 0.2f;
    if (fire) {
      params_.shredStr = 2.0f;  // block shredding: gated by the flame
      sim_->fireSeen = true;
      setHalf(sim_->flame, [](int32_t, int32_t, int32_t) { return 0.8f; });
    } else {
      params_.disturbStr = 2.0f;  // smooth disturbance, turned
      params_.disturbInvScale = 0.2f;
    }
    setHalf(sim_->density, [](int32_t, int32_t, int32_t) { return 0.5f; });
    setHalf(sim_->temperature, [](int32_t, int32_t, int32_t) { return 3.0f; });
    setVelocity([](int32_t x, int32_t, int32_t) { return x < 16 ? 0.0f : 2.0f; },
                [](int32_t x, int32_t, int32_t) { return x < 16 ? 0.0f : 1.0f; },
                [](int32_t x, int32_t, int32_t) { return x < 16 ? 0.0f : -2.0f; });
    run();
    const Velocity v = readVelocity();
    double turned = 0.0;
    int32_t speedErrors = 0, moved = 0;
    v.u.forEach([&](int32_t x, int32_t y, int32_t z, float u) {
      const float b = v.v.at(x, y, z), c = v.w.at(x, y, z);
      if (x < 16) {
        if (u != 0.0f || b != 0.0f || c != 0.0f) ++moved;
        return;
      }
      if (std::fabs(std::sqrt(u * u + b * b + c * c) - 3.0f) > 4.0f * halfUlp(3.0f)) ++speedErrors;
      turned += std::fabs(u - 2.0f) + std::fabs(b - 1.0f) + std::fabs(c + 2.0f);
    });
    EXPECT_EQ(moved, 0) << "fire " << fire;
    EXPECT_EQ(speedErrors, 0) << "fire " << fire;
    EXPECT_GT(turned, 100.0) << "fire " << fire;
    sim_->fireSeen = false;
  }
}

// Smooth shredding turns a moving voxel by a gate of |grad T| against the
// reference temperature: on a gentle slope (gate well below 1) halving the
// reference about doubles the small turn, and the speed is kept.
TEST_F(CombinedForcesTest, SmoothShreddingFollowsTheGradientAgainstTheReference) {
  activateTiles({{0, 0, 0}});
  double turn[2] = {0.0, 0.0};
  const float references[2] = {30.0f, 60.0f};
  for (int r = 0; r < 2; ++r) {
    clearForces();
    params_.pyroModel = 0;
    params_.dt = 0.5f;
    params_.shredStr = 2.0f;
    params_.shredInvScale = 0.1f;
    params_.shredVelScale = 0.0f;
    params_.heatTurbGateRef = references[r];
    setHalf(sim_->density, [](int32_t, int32_t, int32_t) { return 0.5f; });
    // |grad T| = |(0.5, 0.25, 0.125)|, every value exact in half.
    setHalf(sim_->temperature,
            [](int32_t x, int32_t y, int32_t z) { return 20.0f + 0.5f * x + 0.25f * y + 0.125f * z; });
    setUniformVelocity(2.0f, 1.0f, -2.0f);
    run();
    const Velocity v = readVelocity();
    v.u.forEach([&](int32_t x, int32_t y, int32_t z, float u) {
      if (x < 2 || x > 29 || y < 2 || y > 29 || z < 2 || z > 29) return;
      const float b = v.v.at(x, y, z), c = v.w.at(x, y, z);
      ASSERT_NEAR(std::sqrt(u * u + b * b + c * c), 3.0f, 4.0f * halfUlp(3.0f)) << x << "," << y << "," << z;
      turn[r] += std::fabs(u - 2.0f) + std::fabs(b - 1.0f) + std::fabs(c + 2.0f);
    });
  }
  EXPECT_GT(turn[1], 10.0);
  EXPECT_GT(turn[0], 1.7 * turn[1]);
  EXPECT_LT(turn[0], 2.3 * turn[1]);
}

// The shredding gate reads |grad T| on every axis alike: the same slope along
// x, y or z turns each voxel by the same amount (the noise is the same, only
// the direction of the slope differs); a flat temperature turns nothing.
TEST_F(CombinedForcesTest, SmoothShreddingReadsTheSlopeOnEveryAxis) {
  activateTiles({{0, 0, 0}});
  struct Case {
    const char* name;
    float slope[3];
  };
  const Case cases[] = {{"along x", {0.5f, 0.0f, 0.0f}},
                        {"along y", {0.0f, 0.5f, 0.0f}},
                        {"along z", {0.0f, 0.0f, 0.5f}},
                        {"flat", {0.0f, 0.0f, 0.0f}}};
  std::vector<Velocity> runs;
  for (const Case& c : cases) {
    clearForces();
    params_.dt = 0.5f;
    params_.shredStr = 2.0f;
    params_.shredInvScale = 0.1f;
    params_.shredVelScale = 0.0f;
    params_.heatTurbGateRef = 30.0f;
    setHalf(sim_->density, [](int32_t, int32_t, int32_t) { return 0.5f; });
    setHalf(sim_->temperature, [&](int32_t x, int32_t y, int32_t z) {
      return 20.0f + c.slope[0] * x + c.slope[1] * y + c.slope[2] * z;  // exact in half
    });
    setUniformVelocity(2.0f, 1.0f, -2.0f);
    run();
    runs.push_back(readVelocity());
  }
  auto interior = [](int32_t x, int32_t y, int32_t z) { return x > 1 && x < 30 && y > 1 && y < 30 && z > 1 && z < 30; };
  for (size_t k = 0; k < runs.size(); ++k) {
    double turned = 0.0;
    int32_t differs = 0;
    runs[k].u.forEach([&](int32_t x, int32_t y, int32_t z, float u) {
      if (!interior(x, y, z)) return;
      const float b = runs[k].v.at(x, y, z), c = runs[k].w.at(x, y, z);
      turned += std::fabs(u - 2.0f) + std::fabs(b - 1.0f) + std::fabs(c + 2.0f);
      if (u != runs[0].u.at(x, y, z) || b != runs[0].v.at(x, y, z) || c != runs[0].w.at(x, y, z)) ++differs;
    });
    if (k < 3) {
      EXPECT_GT(turned, 10.0) << cases[k].name;
      EXPECT_EQ(differs, 0) << cases[k].name << " against " << cases[0].name;
    } else {
      EXPECT_EQ(turned, 0.0) << cases[k].name;
    }
  }
}

// The noise drift moves the turbulence, the heat turbulence, the smooth
// disturbance and the smooth shredding on every axis alike: drifting by D
// gives what moving the grid's seed offset by -D gives (every position and
// offset a whole number, so both are exact).
TEST_F(CombinedForcesTest, NoiseDriftMovesEveryNoiseOnEveryAxis) {
  activateTiles({{0, 0, 0}, {-1, 0, 0}});
  struct Case {
    const char* name;
    float SimParams::*strength;
  };
  const Case cases[] = {{"turbulence", &SimParams::turbStr},
                        {"heat turbulence", &SimParams::heatTurbStr},
                        {"smooth disturbance", &SimParams::disturbStr},
                        {"smooth shredding", &SimParams::shredStr}};
  const float drift[3] = {3.0f, -5.0f, 11.0f};
  for (const Case& c : cases) {
    Velocity runs[3];
    for (int32_t r = 0; r < 3; ++r) {
      clearForces();
      params_.*c.strength = 1.5f;
      params_.turbScale = 6.0f;
      params_.heatTurbScale = 5.0f;
      params_.heatTurbGateRef = 30.0f;
      params_.disturbInvScale = 0.15f;
      params_.shredInvScale = 0.15f;
      params_.shredVelScale = 0.0f;
      params_.dt = 0.5f;
      frame_.substepClock = 0.75f;
      // r = 0: drift D; r = 1: the seed offset moved by -D instead; r = 2: neither.
      for (int32_t a = 0; a < 3; ++a) {
        sim_->noiseDrift[a] = r == 0 ? drift[a] : 0.0f;
        frame_.noiseOffset[a] = r == 1 ? -drift[a] : 0.0f;
      }
      setHalf(sim_->density, [](int32_t, int32_t, int32_t) { return 0.5f; });
      setHalf(sim_->temperature,
              [](int32_t x, int32_t y, int32_t z) { return 20.0f + 0.5f * x + 0.25f * y + 0.125f * z; });
      setUniformVelocity(2.0f, 1.0f, -2.0f);
      run();
      runs[r] = readVelocity();
    }
    EXPECT_EQ(runs[0].u.cores, runs[1].u.cores) << c.name;
    EXPECT_EQ(runs[0].v.cores, runs[1].v.cores) << c.name;
    EXPECT_EQ(runs[0].w.cores, runs[1].w.cores) << c.name;
    EXPECT_NE(runs[0].u.cores, runs[2].u.cores) << c.name << ": the drift moves the noise";
  }
  for (float& d : sim_->noiseDrift) d = 0.0f;
}

// The detail pass of the turbulence weighs face neighbours of density and
// temperature: the stage refreshes their aprons itself, so stale aprons give
// the same forces as fresh ones, whether the smoke or the heat turbulence
// asks for the detail.
TEST_F(CombinedForcesTest, DetailTurbulenceRefreshesTheApronsItReads) {
  activateTiles({{0, 0, 0}, {1, 0, 0}});
  auto density = [](int32_t x, int32_t y, int32_t z) { return 0.1f + 0.02f * ((x + 2 * y + 3 * z) % 13); };
  auto temperature = [](int32_t x, int32_t y, int32_t z) { return 1.0f + 0.25f * ((3 * x + y + z) % 9); };
  const float strengths[][2] = {{1.5f, 0.0f}, {0.0f, 1.5f}};
  for (const auto& str : strengths) {
    Velocity runs[2];
    for (int stale = 0; stale < 2; ++stale) {
      clearForces();
      params_.turbStr = str[0];
      params_.heatTurbStr = str[1];
      params_.turbScale = 4.0f;
      params_.heatTurbScale = 4.0f;
      params_.detailCore = 2.0f;
      params_.detailEdge = 0.5f;
      params_.dt = 0.5f;
      if (stale) {
        // Right cores; the aprons outside the two tiles hold values of no voxel.
        auto inside = [](int32_t x, int32_t y, int32_t z) {
          return x >= 0 && x < 64 && y >= 0 && y < 32 && z >= 0 && z < 32;
        };
        fillHalfBlocks(sim_->density, [&](int32_t x, int32_t y, int32_t z) {
          return inside(x, y, z) ? density(x, y, z) : 0.9f;
        });
        fillHalfBlocks(sim_->temperature, [&](int32_t x, int32_t y, int32_t z) {
          return inside(x, y, z) ? temperature(x, y, z) : 9.0f;
        });
      } else {
        setHalf(sim_->density, density);
        setHalf(sim_->temperature, temperature);
      }
      setUniformVelocity(0.0f, 0.0f, 0.0f);
      run();
      runs[stale] = readVelocity();
    }
    ASSERT_GT(runs[0].u.max() - runs[0].u.min(), 0.01f) << "the turbulence acts";
    EXPECT_EQ(runs[1].u.cores, runs[0].u.cores) << str[0] << "," << str[1];
    EXPECT_EQ(runs[1].v.cores, runs[0].v.cores) << str[0] << "," << str[1];
    EXPECT_EQ(runs[1].w.cores, runs[0].w.cores) << str[0] << "," << str[1];
  }
}

// The argument table: frequencies, phases, octave clamp, roughness exponents,
// the reference temperature and the gates, on scales at and past their
// thresholds.
TEST_F(CombinedForcesTest, KernelArgumentsFromTheParameters) {
  activateTiles({{0, 0, 0}});
  struct Case {
    float turbScale, heatScale, gateRef;
    int32_t octaves;
    float turbFreq, heatFreq, refTemperature;
    int32_t clampedOctaves;
  };
  const Case cases[] = {
      {4.0f, 2.0f, 80.0f, 3, 0.25f, 0.5f, 80.0f, 3},
      {0.001f, 0.001f, 0.0f, 0, 1.0f, 0.0f, 150.0f, 1},  // tiny scales; no gate reference: the emitter's
      {0.0f, 0.0f, -1.0f, 9, 1.0f, 0.0f, 150.0f, 6},
  };
  for (const Case& c : cases) {
    params_.turbScale = c.turbScale;
    params_.heatTurbScale = c.heatScale;
    params_.heatTurbGateRef = c.gateRef;
    params_.emitTemperature = 150.0f;
    params_.turbOctaves = c.octaves;
    params_.turbRoughness = 0.25f;
    params_.heatTurbReach = 0.01f;
    params_.turbSpeed = 3.0f;
    frame_.substepClock = 0.5f;
    const ApplyForcesArgs a = makeApplyForcesArgs(sim_, params_, frame_, nullptr);
    EXPECT_FLOAT_EQ(a.turbFreq, c.turbFreq);
    EXPECT_FLOAT_EQ(a.heatFreq, c.heatFreq);
    EXPECT_FLOAT_EQ(a.refTemperature, c.refTemperature);
    EXPECT_EQ(a.octaves, c.clampedOctaves);
    EXPECT_FLOAT_EQ(a.turbRoughExp, 0.75f * 0.6666667f);
    EXPECT_FLOAT_EQ(a.heatReachExp, 20.0f);
    EXPECT_FLOAT_EQ(a.turbPhase, 1.5f);
    EXPECT_EQ(a.gates.amount, 2.0f);
    EXPECT_EQ(a.densitySkip, 0.001f);
    EXPECT_EQ(a.temperatureSkip, 1.0f);
  }
}

// Every argument from a parameter of its own: each strength, scale, speed and
// roughness different from the others, the noise drift and seed offset
// different on every axis, so an argument taken from a neighbour's parameter
// or axis shows.
TEST_F(CombinedForcesTest, EveryKernelArgumentFromItsOwnParameter) {
  activateTiles({{0, 0, 0}});
  SimParams& p = params_;
  p.dt = 0.037f;
  p.lift = 1.9f, p.densBuoy = -0.45f;
  p.turbStr = 2.3f, p.turbScale = 8.0f, p.turbSpeed = 1.25f, p.turbOctaves = 4, p.turbRoughness = 0.1f;
  p.windTurbStr = 3.7f, p.windTurbScale = 12.5f, p.windTurbSpeed = 0.75f, p.windTurbRoughness = 0.4f;
  p.heatTurbStr = 5.1f, p.heatTurbScale = 20.0f, p.heatTurbSpeed = 2.5f, p.heatTurbRoughness = 0.7f;
  p.heatTurbReach = 0.8f, p.heatTurbGateRef = 64.0f, p.emitTemperature = 150.0f;
  p.disturbStr = 6.3f, p.disturbInvScale = 0.085f;
  p.shredStr = 0.27f, p.shredInvScale = 0.115f, p.shredVelScale = 21.0f;
  p.anisoInvY = 0.4f;
  sim_->noiseDrift[0] = 1.5f, sim_->noiseDrift[1] = -2.75f, sim_->noiseDrift[2] = 4.25f;
  frame_.noiseOffset[0] = 17.0f, frame_.noiseOffset[1] = -31.0f, frame_.noiseOffset[2] = 43.0f;
  frame_.substepClock = 1.6f;
  float gateField = 0.0f;
  const ApplyForcesArgs a = makeApplyForcesArgs(sim_, p, frame_, &gateField);
  auto rough = [](float r) { return (1.0f - r) * 0.6666667f; };
  struct Arg {
    const char* name;
    float got, want;
  };
  const Arg args[] = {
      {"dt", a.dt, 0.037f},
      {"lift", a.lift, 1.9f},
      {"densBuoy", a.densBuoy, -0.45f},
      {"turbStr", a.turbStr, 2.3f},
      {"turbFreq", a.turbFreq, 1.0f / 8.0f},
      {"turbPhase", a.turbPhase, 1.6f * 1.25f},
      {"turbRoughExp", a.turbRoughExp, rough(0.1f)},
      {"driftX", a.driftX, 1.5f},
      {"driftY", a.driftY, -2.75f},
      {"driftZ", a.driftZ, 4.25f},
      {"windStr", a.windStr, 3.7f},
      {"windFreq", a.windFreq, 1.0f / 12.5f},
      {"windPhase", a.windPhase, 1.6f * 0.75f},
      {"windRoughExp", a.windRoughExp, rough(0.4f)},
      {"heatStr", a.heatStr, 5.1f},
      {"refTemperature", a.refTemperature, 64.0f},
      {"heatFreq", a.heatFreq, 1.0f / 20.0f},
      {"heatPhase", a.heatPhase, 1.6f * 2.5f},
      {"heatReachExp", a.heatReachExp, 1.0f / 0.8f},
      {"heatRoughExp", a.heatRoughExp, rough(0.7f)},
      {"disturbStr", a.disturbStr, 6.3f},
      {"disturbFreq", a.disturbFreq, 0.085f},
      {"shredStr", a.shredStr, 0.27f},
      {"shredFreq", a.shredFreq, 0.115f},
      {"shredVelScale", a.shredVelScale, 21.0f},
      {"anisoY", a.anisoY, 0.4f},
      {"seedX", a.seedX, 17.0f},
      {"seedY", a.seedY, -31.0f},
      {"seedZ", a.seedZ, 43.0f},
      {"gates.divScale", a.gates.divScale, 0.0f},
  };
  for (const Arg& g : args) EXPECT_FLOAT_EQ(g.got, g.want) << g.name;
  EXPECT_EQ(a.octaves, 4);
  EXPECT_EQ(a.gates.gateField, &gateField);
  EXPECT_EQ(a.activeList, sim_->activeList.as<int32_t>());
  EXPECT_EQ(a.slotKeys, sim_->slotKeys.as<uint64_t>());
  EXPECT_EQ(static_cast<const void*>(a.density), sim_->density.data);
  EXPECT_EQ(static_cast<const void*>(a.temperature), sim_->temperature.data);
  EXPECT_EQ(static_cast<const void*>(a.velX), sim_->velocityX.data);
  EXPECT_EQ(static_cast<const void*>(a.velY), sim_->velocityY.data);
  EXPECT_EQ(static_cast<const void*>(a.velZ), sim_->velocityZ.data);
  EXPECT_EQ(a.tileMaxDensity, sim_->tileMaxDensity.as<float>());
  EXPECT_EQ(a.tileMaxTemperature, sim_->tileMaxTemperature.as<float>());
}

}  // namespace
}  // namespace transport_test
