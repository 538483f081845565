// The force stage in its order: buoyancy alone when every other force is
// off, a hot blob that rises straight up and stays symmetric (through the
// pressure and advection stages), and the wind's drift added around the
// solids and removed again.
#include "nmb_cuda.h"

#include "force_fixture.h"

#include "step/pressure_stage.h"
#include "step/solver_stages.h"
#include "solver/transport_stage.h"
#include "solver/velocity_forces.h"

#include <cmath>

namespace transport_test {
namespace {

using ForceStageTest = ForceTest;

TEST_F(ForceStageTest, EveryForceOffLeavesBuoyancyAlone) {
  activateTiles({{0, 0, 0}, {0, 1, 0}});
  params_.lift = 0.3f;
  params_.densBuoy = -0.5f;
  params_.dt = 0.5f;
  uploadFrameConstants();
  auto t = [](int32_t x, int32_t y, int32_t) { return 0.1f * ((x + y) % 40); };
  auto d = [](int32_t, int32_t y, int32_t z) { return 0.01f * ((y * 3 + z) % 50); };
  setHalf(sim_->temperature, t);
  setHalf(sim_->density, d);
  setVelocity([](int32_t, int32_t y, int32_t) { return 0.2f * (y % 7); }, [](int32_t, int32_t, int32_t) { return 1.0f; },
              [](int32_t x, int32_t, int32_t) { return -0.1f * (x % 5); });
  const Velocity before = readVelocity();
  runForceStage(sim_, params_, 0);
  const Velocity after = readVelocity();
  EXPECT_EQ(after.u.cores, before.u.cores);
  EXPECT_EQ(after.w.cores, before.w.cores);
  int32_t mismatches = 0;
  after.v.forEach([&](int32_t x, int32_t y, int32_t z, float vy) {
    const float expected = halfRound(1.0f + 0.5f * (0.3f * halfRound(t(x, y, z)) - 0.5f * halfRound(d(x, y, z))));
    if (vy != expected) ++mismatches;
  });
  EXPECT_EQ(mismatches, 0);
}

// Drag scales each voxel's velocity by 1 / (1 + dt k |v|), |v| from its own
// three components, on a field that differs per voxel and per axis.
TEST_F(ForceStageTest, DragSlowsEachVoxelByItsOwnSpeed) {
  activateTiles({{0, 0, 0}});
  const VoxelFn u = [](int32_t x, int32_t y, int32_t z) { return 0.3f * ((x + 2 * y) % 7) - 0.5f + 0.01f * z; };
  const VoxelFn v = [](int32_t x, int32_t y, int32_t z) { return 1.5f - 0.1f * ((3 * y + z) % 11) + 0.02f * x; };
  const VoxelFn w = [](int32_t x, int32_t y, int32_t z) { return -0.2f * ((y + 5 * z) % 6) + 0.03f * x; };
  setVelocity(u, v, w);
  const float k = 0.8f, dt = 0.5f;
  launchDrag(1, sim_->activeList.as<int32_t>(), halfOf(sim_->velocityX), halfOf(sim_->velocityY),
             halfOf(sim_->velocityZ), k, dt, sim_->stream.stream);
  const Velocity after = readVelocity();
  after.u.forEach([&](int32_t x, int32_t y, int32_t z, float got) {
    const float a = halfRound(u(x, y, z)), b = halfRound(v(x, y, z)), c = halfRound(w(x, y, z));
    const float scale = 1.0f / (1.0f + dt * k * std::sqrt(a * a + b * b + c * c));
    ASSERT_EQ(got, halfRound(a * scale)) << x << "," << y << "," << z;
    ASSERT_EQ(after.v.at(x, y, z), halfRound(b * scale)) << x << "," << y << "," << z;
    ASSERT_EQ(after.w.at(x, y, z), halfRound(c * scale)) << x << "," << y << "," << z;
  });
}

// A hot blob on a vertical axis of a domain of 3 x 2 x 2 tiles away from the
// origin (x 32 .. 127, y -32 .. 31, z -64 .. -1), pushed by buoyancy alone,
// projected and carried for several substeps: its centre of heat stays on
// the axis (x = 80, z = -32), it rises, and the field stays mirror-symmetric
// about the two vertical planes through the axis.
TEST_F(ForceStageTest, HotBlobRisesStraightUpAndStaysSymmetric) {
  constexpr double kAxisX = 80.0, kAxisZ = -32.0, kStartY = -14.0;
  std::vector<Coord> tiles;
  for (int32_t z = -2; z < 0; ++z)
    for (int32_t y = -1; y < 1; ++y)
      for (int32_t x = 1; x < 4; ++x) tiles.push_back({x, y, z});
  activateTiles(tiles);
  params_.lift = 0.15f;
  params_.dt = 1.0f;
  params_.jacobiIters = 30;
  params_.farFieldAlpha = 0.0f;
  uploadFrameConstants();
  auto blob = [&](int32_t x, int32_t y, int32_t z) {
    const double dx = x + 0.5 - kAxisX, dy = y + 0.5 - kStartY, dz = z + 0.5 - kAxisZ;
    return static_cast<float>(10.0 * std::exp(-(dx * dx + dy * dy + dz * dz) / 30.0));
  };
  setHalf(sim_->temperature, blob);
  setHalf(sim_->density, [&](int32_t x, int32_t y, int32_t z) { return 0.1f * blob(x, y, z); });
  setUniformVelocity(0.0f, 0.0f, 0.0f);
  auto centre = [](const HostField& f, double c[3]) {
    double m = 0.0;
    c[0] = c[1] = c[2] = 0.0;
    f.forEach([&](int32_t x, int32_t y, int32_t z, float v) {
      m += v;
      c[0] += v * (x + 0.5);
      c[1] += v * (y + 0.5);
      c[2] += v * (z + 0.5);
    });
    for (int a = 0; a < 3; ++a) c[a] /= m;
  };
  double start[3];
  centre(readHalf(sim_->temperature), start);
  for (int32_t s = 0; s < 4; ++s) {
    runForceStage(sim_, params_, 0);
    runPressureStage(sim_, params_, 0);
    runAdvectionStage(step());
    refreshAprons();
  }
  const HostField t = readHalf(sim_->temperature);
  const Velocity v = readVelocity();
  ASSERT_TRUE(t.allFinite() && v.u.allFinite() && v.v.allFinite() && v.w.allFinite());
  double end[3];
  centre(t, end);
  EXPECT_NEAR(end[0], kAxisX, 0.02);
  EXPECT_NEAR(end[2], kAxisZ, 0.02);
  EXPECT_GT(end[1], start[1] + 1.5);
  // Mirror symmetry about the planes x = 80 and z = -32, up to the half
  // roundings at mirrored sample positions that the rising flow amplifies.
  const int32_t mirrorX = 2 * static_cast<int32_t>(kAxisX) - 1, mirrorZ = 2 * static_cast<int32_t>(kAxisZ) - 1;
  const float peak = t.max();
  double worst = 0.0;
  t.forEach([&](int32_t x, int32_t y, int32_t z, float value) {
    worst = std::fmax(worst, std::fabs(value - t.at(mirrorX - x, y, z)));
    worst = std::fmax(worst, std::fabs(value - t.at(x, y, mirrorZ - z)));
  });
  EXPECT_LT(worst, 0.02 * peak);
  // The rising column carries no net flow along x nor along z.
  double alongX = 0.0, alongZ = 0.0, upward = 0.0;
  v.u.forEach([&](int32_t x, int32_t y, int32_t z, float u) {
    alongX += u;
    alongZ += v.w.at(x, y, z);
    upward += v.v.at(x, y, z);
  });
  EXPECT_GT(upward, 0.0);
  EXPECT_LT(std::fabs(alongX), 0.02 * upward);
  EXPECT_LT(std::fabs(alongZ), 0.02 * upward);
}

// The wind's drift goes on before the floor and colliders and comes off after:
// with solids that touch nothing, the velocity comes back within the two
// half roundings; without a wind or without solids it is never added. A wind
// along each axis alone counts as a wind, and each velocity component differs.
TEST_F(ForceStageTest, WindDriftAddedAroundTheSolidsAndRemoved) {
  activateTiles({{0, 0, 0}});
  uploadFrameConstants();
  auto field = [](int32_t x, int32_t y, int32_t z) { return 3.0f * std::sin(0.2f * x + 0.1f * y) - 0.05f * z; };
  const VoxelFn fields[3] = {field, [&](int32_t x, int32_t y, int32_t z) { return 0.5f - field(y, z, x); },
                             [&](int32_t x, int32_t y, int32_t z) { return field(z, x, y) + 1.25f; }};
  struct Case {
    float wind[3];
    int32_t floorOn;
    bool exact;
  };
  const Case cases[] = {{{2.0f, 0.0f, 0.0f}, 1, false},
                        {{0.0f, -1.5f, 0.0f}, 1, false},
                        {{0.0f, 0.0f, 0.75f}, 1, false},
                        {{0.0f, 0.0f, 0.0f}, 1, true},
                        {{2.0f, -1.5f, 0.75f}, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "wind " << c.wind[0] << "," << c.wind[1] << "," << c.wind[2] << " floor "
                                      << c.floorOn);
    for (int a = 0; a < 3; ++a) params_.wind[a] = c.wind[a];
    params_.floorOn = c.floorOn;
    params_.floorY = -1000.0f;  // far below: the floor changes nothing here
    frame_.shiftVelocity[0] = 41.7f;
    frame_.shiftVelocity[1] = -3.1f;
    frame_.shiftVelocity[2] = 0.6f;
    setVelocity(fields[0], fields[1], fields[2]);
    const Velocity before = readVelocity();
    runForceStage(sim_, params_, 0);
    const Velocity after = readVelocity();
    const HostField* b[3] = {&before.u, &before.v, &before.w};
    const HostField* a[3] = {&after.u, &after.v, &after.w};
    for (int32_t k = 0; k < 3; ++k) {
      int32_t outside = 0, changed = 0;
      b[k]->forEach([&](int32_t x, int32_t y, int32_t z, float v0) {
        const float v1 = a[k]->at(x, y, z);
        if (v1 != v0) ++changed;
        if (std::fabs(v1 - v0) > halfUlp(v0 + frame_.shiftVelocity[k]) + halfUlp(v0)) ++outside;
      });
      EXPECT_EQ(outside, 0) << "component " << k;
      if (c.exact) EXPECT_EQ(changed, 0) << "component " << k;
      if (!c.exact && k == 0) EXPECT_GT(changed, 0);  // the drift really went through half rounding
    }
  }
}

}  // namespace
}  // namespace transport_test
