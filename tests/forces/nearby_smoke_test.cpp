// Nearby-smoke fields, bulk speed, front gate, smoke density force, drag and
// the uniform velocity shift.
#include "nmb_cuda.h"

#include "force_fixture.h"

#include "solver/nearby_smoke.h"
#include "step/solver_stages.h"
#include "solver/velocity_forces.h"

#include <cmath>
#include <cstring>

namespace transport_test {
namespace {

using NearbySmokeTest = ForceTest;

// Smoke in the voxels with x < 8 of tile (0, 0, 0), whose temperature is
// 3 - x (negative beyond x = 3), with density 0.049 at x = 8 (not smoke).
float smokeDensity(int32_t x, int32_t, int32_t) { return x < 8 ? 0.06f + 0.01f * x : (x == 8 ? 0.049f : 0.0f); }
float smokeTemperature(int32_t x, int32_t, int32_t) { return 3.0f - static_cast<float>(x); }

// A box of smoke (x < 6, 4 <= y < 20, 9 <= z < 21; density 0.049 next to
// it at x = 6 is not smoke) whose temperature rises along y and z at rates
// of their own and falls along x (negative at x = 5 near y = 4): the
// seeded and spread field equals a host reference of the rule on every voxel
// (seed max(T, 0) on smoke, else unknown; 8 passes giving each unknown voxel
// the mean of its known face neighbours; nothing known outside the two tiles).
TEST_F(NearbySmokeTest, FieldSeedsOnSmokeAndSpreadsEightVoxels) {
  activateTiles({{0, 0, 0}, {1, 0, 0}});
  auto smoke = [](int32_t x, int32_t y, int32_t z) { return x < 6 && y >= 4 && y < 20 && z >= 9 && z < 21; };
  const VoxelFn density = [&](int32_t x, int32_t y, int32_t z) {
    return smoke(x, y, z) ? 0.07f : (smoke(x - 1, y, z) ? 0.049f : 0.03f);
  };
  const VoxelFn temperature = [](int32_t x, int32_t y, int32_t z) {
    return 1.5f - 0.75f * float(x) + 0.25f * float(y) + 0.125f * float(z - 9);
  };
  setHalf(sim_->density, density);
  setHalf(sim_->temperature, temperature);
  spreadNearbySmokeField(sim_, activeCount(), halfPool(sim_->temperature));
  const HostField f = readFloat(sim_->divergence);

  constexpr int32_t W = 64, H = 32, D = 32;
  auto index = [](int32_t x, int32_t y, int32_t z) { return size_t((z * H + y) * W + x); };
  std::vector<float> a(size_t(W * H * D)), b(a.size());
  for (int32_t z = 0; z < D; ++z)
    for (int32_t y = 0; y < H; ++y)
      for (int32_t x = 0; x < W; ++x)
        a[index(x, y, z)] = smoke(x, y, z) ? std::max(halfRound(temperature(x, y, z)), 0.0f) : -1.0f;
  for (int pass = 0; pass < 8; ++pass) {
    for (int32_t z = 0; z < D; ++z)
      for (int32_t y = 0; y < H; ++y)
        for (int32_t x = 0; x < W; ++x) {
          const float own = a[index(x, y, z)];
          if (own >= 0.0f) {
            b[index(x, y, z)] = own;
            continue;
          }
          const int32_t n[6][3] = {{x - 1, y, z}, {x + 1, y, z}, {x, y - 1, z}, {x, y + 1, z}, {x, y, z - 1}, {x, y, z + 1}};
          float sum = 0.0f;
          int32_t count = 0;
          for (const auto& c : n) {
            if (c[0] < 0 || c[0] >= W || c[1] < 0 || c[1] >= H || c[2] < 0 || c[2] >= D) continue;
            const float v = a[index(c[0], c[1], c[2])];
            if (v >= 0.0f) sum += v, ++count;
          }
          b[index(x, y, z)] = count > 0 ? sum / float(count) : -1.0f;
        }
    std::swap(a, b);
  }
  int32_t known = 0, wrong = 0;
  f.forEach([&](int32_t x, int32_t y, int32_t z, float got) {
    const float want = a[index(x, y, z)];
    known += want >= 0.0f;
    if (std::fabs(got - want) > 1e-5f * std::max(1.0f, std::fabs(want)) && ++wrong <= 5)
      ADD_FAILURE() << "at " << x << "," << y << "," << z << ": " << got << ", reference " << want;
  });
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(known, 6 * 16 * 12) << "the field reaches past the smoke";
}

// Smoke in a box of x < 8, y < 20, z < 12: the speed spreads eight face
// steps from it along every axis, and no further.
TEST_F(NearbySmokeTest, SpeedSeedsOnSmokeAndSpreadsEightVoxels) {
  activateTiles({{0, 0, 0}, {1, 0, 0}});
  setHalf(sim_->density, [](int32_t x, int32_t y, int32_t z) { return x < 8 && y < 20 && z < 12 ? 0.1f : 0.0f; });
  setUniformVelocity(2.0f, 3.0f, 6.0f);  // speed 7, every component counted
  const float* result = spreadNearbySmokeSpeed(sim_, activeCount());
  ASSERT_EQ(result, floatPool(sim_->divergence));
  const HostField f = readFloat(sim_->divergence);
  struct Probe {
    Coord at;
    float speed;
  };
  const Probe probes[] = {{{3, 5, 5}, 7.0f},   {{15, 5, 5}, 7.0f}, {{16, 5, 5}, 0.0f},  {{3, 27, 5}, 7.0f},
                          {{3, 28, 5}, 0.0f},  {{3, 5, 19}, 7.0f}, {{3, 5, 20}, 0.0f},  {{10, 22, 13}, 7.0f},
                          {{11, 22, 13}, 0.0f}};
  for (const Probe& p : probes)
    EXPECT_NEAR(f.at(p.at.x, p.at.y, p.at.z), p.speed, 1e-5f) << p.at.x << "," << p.at.y << "," << p.at.z;
}

// The bulk speed is the length of the 5 x 5 x 5 mean velocity: a uniform
// field keeps its speed (the clamped aprons hold it at tile borders); equal
// and opposite halves cancel where the cube straddles them evenly. Each
// component steps along two axes, one of them z (the axis the mean slides
// along), at different places, so every plane of every component counts.
TEST_F(NearbySmokeTest, BulkSpeedOfTheMeanVelocity) {
  activateTiles({{0, 0, 0}});
  setUniformVelocity(2.0f, -3.0f, 6.0f);  // speed 7, every component counted
  computeBulkSpeed(sim_, activeCount(), floatPool(sim_->pressureB));
  const HostField b = readFloat(sim_->pressureB);
  EXPECT_NEAR(b.min(), 7.0f, 1e-5f);
  EXPECT_NEAR(b.max(), 7.0f, 1e-5f);
  setVelocity([](int32_t x, int32_t, int32_t) { return x < 16 ? 1.0f : -1.0f; },
              [](int32_t, int32_t, int32_t) { return 0.0f; }, [](int32_t, int32_t, int32_t) { return 0.0f; });
  computeBulkSpeed(sim_, activeCount(), floatPool(sim_->pressureB));
  const HostField c = readFloat(sim_->pressureB);
  EXPECT_NEAR(c.at(15, 9, 9), 0.2f, 1e-5f);  // columns 13..17: three +1, two -1
  EXPECT_NEAR(c.at(10, 9, 9), 1.0f, 1e-5f);

  const VoxelFn u = [](int32_t x, int32_t, int32_t z) { return (x < 16 ? 1.0f : -1.0f) + (z < 12 ? 0.5f : 0.0f); };
  const VoxelFn v = [](int32_t, int32_t y, int32_t z) { return (y < 20 ? 2.0f : -2.0f) + (z < 14 ? 0.0f : 1.0f); };
  const VoxelFn w = [](int32_t x, int32_t, int32_t z) { return (z < 10 ? 0.75f : -0.25f) + (x < 13 ? 0.5f : 0.0f); };
  setVelocity(u, v, w);
  computeBulkSpeed(sim_, activeCount(), floatPool(sim_->pressureB));
  const HostField d = readFloat(sim_->pressureB);
  for (const Coord& p : {Coord{15, 19, 12}, Coord{13, 21, 14}, Coord{14, 18, 10}, Coord{10, 5, 11}}) {
    double mean[3] = {0.0, 0.0, 0.0};
    for (int32_t k = -2; k <= 2; ++k)
      for (int32_t j = -2; j <= 2; ++j)
        for (int32_t i = -2; i <= 2; ++i) {
          mean[0] += u(p.x + i, p.y + j, p.z + k) / 125.0;
          mean[1] += v(p.x + i, p.y + j, p.z + k) / 125.0;
          mean[2] += w(p.x + i, p.y + j, p.z + k) / 125.0;
        }
    const double want = std::sqrt(mean[0] * mean[0] + mean[1] * mean[1] + mean[2] * mean[2]);
    EXPECT_NEAR(d.at(p.x, p.y, p.z), want, 1e-5) << p.x << "," << p.y << "," << p.z;
  }
}

// The staggered and the central divergence differ for a curved field; the
// gate is min(D / 2, 1) where D > 0 and 0 where the flow converges.
TEST_F(NearbySmokeTest, FrontGateStaggeredAndCentral) {
  activateTiles({{0, 0, 0}});
  setVelocity([](int32_t x, int32_t, int32_t) { return 0.01f * x * x - (x > 24 ? 0.1f * (x - 24) * (x - 24) : 0.0f); },
              [](int32_t, int32_t, int32_t) { return 0.0f; }, [](int32_t, int32_t, int32_t) { return 0.0f; });
  const HostField u = readHalf(sim_->velocityX);
  for (int32_t staggered : {1, 0}) {
    params_.useStaggered = staggered;
    const float* gate = buildFrontGate(sim_, params_, activeCount(), nullptr);
    ASSERT_EQ(gate, floatPool(sim_->divergence));
    const HostField g = readFloat(sim_->divergence);
    for (int32_t x : {5, 10, 20}) {
      const float d = staggered ? u.at(x + 1, 3, 3) - u.at(x, 3, 3) : (u.at(x + 1, 3, 3) - u.at(x - 1, 3, 3)) * 0.5f;
      EXPECT_NEAR(g.at(x, 3, 3), std::fmin(d / 2.0f, 1.0f), 1e-6f) << x << " staggered " << staggered;
    }
    EXPECT_EQ(g.at(28, 3, 3), 0.0f);
  }
  // With a nearby-smoke field in divergence the gate goes to pressureB.
  EXPECT_EQ(buildFrontGate(sim_, params_, activeCount(), floatPool(sim_->divergence)), floatPool(sim_->pressureB));
}

TEST_F(NearbySmokeTest, SwitchesNeedFireAndDisturbance) {
  struct Case {
    int32_t pyro;
    float disturb;
    int32_t actsOn, source;
    bool spread, bulk, field;
  };
  const Case cases[] = {
      {1, 1.0f, 0, 3, true, false, false}, {1, 1.0f, 1, 3, false, true, false}, {1, 1.0f, 0, 1, false, false, true},
      {1, 1.0f, 0, 2, false, false, true}, {1, 1.0f, 2, 1, false, false, false}, {0, 1.0f, 0, 3, false, false, false},
      {1, 0.0f, 0, 3, false, false, false}, {1, 1.0f, 0, 0, false, false, false},
  };
  for (const Case& c : cases) {
    params_.pyroModel = c.pyro;
    params_.disturbStr = c.disturb;
    params_.disturbActsOn = c.actsOn;
    params_.disturbControl.source = c.source;
    const NearbySmokeSwitches s = nearbySmokeSwitches(params_);
    EXPECT_EQ(s.speedSpread, c.spread);
    EXPECT_EQ(s.bulkSpeed, c.bulk);
    EXPECT_EQ(s.smokeField, c.field);
  }
  // A flame source without a live flame pool builds nothing.
  activateTiles({{0, 0, 0}});
  params_.pyroModel = 1;
  params_.disturbStr = 1.0f;
  params_.disturbActsOn = 0;
  params_.disturbControl.source = 2;
  sim_->flameLive = false;
  EXPECT_EQ(buildNearbySmoke(sim_, params_, activeCount()).field, nullptr);
  // A temperature source builds the spread field of the temperature.
  setHalf(sim_->density, smokeDensity);
  setHalf(sim_->temperature, smokeTemperature);
  params_.disturbControl.source = 1;
  const NearbySmoke built = buildNearbySmoke(sim_, params_, activeCount());
  EXPECT_EQ(built.field, floatPool(sim_->divergence));
  EXPECT_EQ(built.kind, 1u);
  sync();
  EXPECT_EQ(readFloat(sim_->divergence).at(2, 5, 5), 1.0f);
}

TEST_F(NearbySmokeTest, SmokeDensityForceRampsAndFadesWithHeat) {
  activateTiles({{0, 0, 0}});
  // x: density ramp; y: temperature.
  setHalf(sim_->density, [](int32_t x, int32_t, int32_t) { return 0.002f + 0.002f * x; });
  setHalf(sim_->temperature, [](int32_t, int32_t y, int32_t) { return static_cast<float>(y); });
  struct Case {
    float strength, peak;
  };
  // A rising force (below 1 too) acts on all smoke whatever the emitter's heat.
  const Case cases[] = {{2.0f, 0.0f}, {-2.0f, 0.0f}, {-2.0f, 40.0f}, {0.5f, 40.0f}, {2.0f, 40.0f}};
  for (const Case c : cases) {
    setUniformVelocity(0.0f, 1.0f, 0.0f);
    params_.densForce = c.strength;
    params_.dt = 0.5f;
    sim_->peakEmitTemperature = c.peak;
    applySmokeDensityForce(sim_, params_, activeCount());
    const HostField v = readHalf(sim_->velocityY);
    const HostField d = readHalf(sim_->density);
    const float inv = smokeDensityInverseReference(c.strength, c.peak);
    EXPECT_EQ(inv, c.strength < 0.0f && c.peak > 0.0f ? 0.1f : 0.0f);
    v.forEach([&](int32_t x, int32_t y, int32_t z, float vy) {
      const float t = std::fmin(std::fmax((d.at(x, y, z) - 0.002f) / 0.018f, 0.0f), 1.0f);
      const float h = std::fmin(std::fmax(y * inv, 0.0f), 1.0f);
      const float w = t * t * (3 - 2 * t) * (1 - h * h * (3 - 2 * h));
      const float expected = w > 0.0f ? halfRound(1.0f + 0.5f * c.strength * w) : 1.0f;
      ASSERT_NEAR(vy, expected, 1e-6f) << x << "," << y;
    });
    // Full push on dense cool smoke; none at x = 0 (density 0.002).
    EXPECT_EQ(v.at(0, 0, 0), 1.0f);
    EXPECT_EQ(v.at(20, 0, 0), halfRound(1.0f + 0.5f * c.strength));
  }
}

TEST_F(NearbySmokeTest, DragSlowsTowardTheLimit) {
  activateTiles({{0, 0, 0}});
  setVelocity([](int32_t x, int32_t, int32_t) { return x == 0 ? 0.0f : 1000.0f; },
              [](int32_t x, int32_t, int32_t) { return x == 1 ? 3.0f : 0.0f; },
              [](int32_t x, int32_t, int32_t) { return x == 1 ? 4.0f : 0.0f; });
  params_.dragCoeff = 1.0f;
  params_.dt = 0.1f;
  applyDrag(sim_, params_, activeCount());
  const Velocity v = readVelocity();
  EXPECT_EQ(v.u.at(0, 0, 0), 0.0f);  // at rest stays at rest
  // |v| = sqrt(1000^2 + 25): every component by one factor 1 / (1 + 0.1 |v|).
  const float k = 1.0f / (1.0f + 0.1f * std::sqrt(1000.0f * 1000.0f + 25.0f));
  EXPECT_NEAR(v.u.at(1, 0, 0), halfRound(1000.0f * k), 1e-6f);
  EXPECT_NEAR(v.w.at(1, 0, 0), halfRound(4.0f * k), 1e-6f);
  EXPECT_LT(v.u.at(5, 0, 0), 10.0f);  // below the limit 1 / (dt c)
  EXPECT_GT(v.u.at(5, 0, 0), 9.8f);
  // Then one apron layer of every component by the clamping rule: past the
  // tile's high x, y and z faces each repeats its slowed core voxel.
  struct Face {
    ChannelPool* pool;
    Coord apron, core;
  };
  const Face faces[] = {{&sim_->velocityX, {32, 5, 5}, {31, 5, 5}},
                        {&sim_->velocityY, {1, 32, 5}, {1, 31, 5}},
                        {&sim_->velocityZ, {1, 5, 32}, {1, 5, 31}}};
  for (const Face& f : faces) {
    const std::vector<uint8_t> raw = readBlocks(*f.pool, 2);
    auto value = [&](const Coord& c) {
      __half h;
      std::memcpy(&h, raw.data() + 2 * size_t(kTileCoreOffset + (c.z * 36 + c.y) * 36 + c.x), 2);
      return __half2float(h);
    };
    EXPECT_NE(value(f.core), 0.0f);
    EXPECT_EQ(value(f.apron), value(f.core)) << f.core.x << "," << f.core.y << "," << f.core.z;
  }
}

TEST_F(NearbySmokeTest, UniformVelocityRoundTripWithinHalfRounding) {
  activateTiles({{0, 0, 0}});
  auto field = [](int32_t x, int32_t y, int32_t z) { return std::sin(0.3f * x) * 40.0f + 0.01f * y - 0.5f * z; };
  setVelocity(field, field, field);
  const Velocity before = readVelocity();
  const float u[3] = {37.3f, -0.7f, 12.9f};
  const int32_t* list = sim_->activeList.as<int32_t>();
  launchAddUniformVelocity(activeCount(), list, halfPool(sim_->velocityX), halfPool(sim_->velocityY),
                           halfPool(sim_->velocityZ), u[0], u[1], u[2], sim_->stream.stream);
  const Velocity shifted = readVelocity();
  EXPECT_NEAR(shifted.u.at(3, 4, 5), before.u.at(3, 4, 5) + u[0], 2.0f * halfUlp(before.u.at(3, 4, 5) + u[0]));
  launchAddUniformVelocity(activeCount(), list, halfPool(sim_->velocityX), halfPool(sim_->velocityY),
                           halfPool(sim_->velocityZ), -u[0], -u[1], -u[2], sim_->stream.stream);
  const Velocity after = readVelocity();
  const HostField* b[3] = {&before.u, &before.v, &before.w};
  const HostField* a[3] = {&after.u, &after.v, &after.w};
  for (int32_t c = 0; c < 3; ++c) {
    int32_t outside = 0;
    b[c]->forEach([&](int32_t x, int32_t y, int32_t z, float v0) {
      // One rounding after the add, one after the subtraction.
      const float bound = halfUlp(v0 + u[c]) + halfUlp(v0);
      if (std::fabs(a[c]->at(x, y, z) - v0) > bound) ++outside;
    });
    EXPECT_EQ(outside, 0) << "component " << c;
  }
}

}  // namespace
}  // namespace transport_test
