// Band limit, flow filter, snap shift and continuity scaling.
#include "nmb_cuda.h"

#include "transport_fixture.h"

#include "solver/band_limit.h"
#include "solver/continuity_scale.h"
#include "core/surface_distance.h"
#include "solver/velocity_advection.h"

#include <cmath>

namespace transport_test {
namespace {

float checkerboard(int32_t x, int32_t y, int32_t z) { return ((x + y + z) & 1) ? -0.125f : 0.125f; }
float smoothBase(int32_t x, int32_t y, int32_t z) { return 0.5f + 0.1f * std::sin(0.2f * x + 0.1f * y - 0.15f * z); }

struct CorrectionCase {
  const char* name;
  float (*correction)(int32_t, int32_t, int32_t);
  bool removed;  // the band limit takes the whole correction out
};

// The band limit keeps only the low-passed part of a correction: a
// voxel-scale checkerboard goes entirely, a constant stays entirely; for
// density and for each velocity component alike.
TEST_F(TransportTest, BandLimitRemovesACheckerboardAndKeepsAConstant) {
  activate({{0, 0, 0}, {1, 0, 0}});
  const CorrectionCase cases[] = {
      {"checkerboard", checkerboard, true},
      {"constant", [](int32_t, int32_t, int32_t) { return 0.125f; }, false},
  };
  const int32_t* list = sim_->activeList.as<int32_t>();
  for (const CorrectionCase& c : cases) {
    auto corrected = [&](int32_t x, int32_t y, int32_t z) { return smoothBase(x, y, z) + c.correction(x, y, z); };
    auto expectResult = [&](const HostField& got, const char* what) {
      float worst = 0.0f;
      got.forEach([&](int32_t x, int32_t y, int32_t z, float v) {
        const float want = c.removed ? smoothBase(x, y, z) : halfRound(corrected(x, y, z));
        worst = std::fmax(worst, std::fabs(v - want));
      });
      EXPECT_LT(worst, 1e-3f) << c.name << " " << what;
    };
    // Density: the correction field covers the whole blocks, aprons included.
    setHalf(sim_->density, corrected);
    fillFloatBlocks(sim_->divergence, c.correction);
    launchScalarBandLimit(activeCount(), list, halfOf(sim_->density), floatOf(sim_->divergence), 1.0f,
                          sim_->stream.stream);
    expectResult(readHalf(sim_->density), "density");
    // Velocity: the same correction on every component.
    setVelocity(corrected, corrected, corrected);
    fillFloatBlocks(sim_->pressureA, c.correction);
    fillFloatBlocks(sim_->pressureB, c.correction);
    fillFloatBlocks(sim_->divergence, c.correction);
    launchVelDeltaBandLimit(activeCount(), list, halfOf(sim_->velocityX), halfOf(sim_->velocityY),
                            halfOf(sim_->velocityZ), floatOf(sim_->pressureA), floatOf(sim_->pressureB),
                            floatOf(sim_->divergence), 1.0f, sim_->stream.stream);
    expectResult(readHalf(sim_->velocityX), "velocity x");
    expectResult(readHalf(sim_->velocityY), "velocity y");
    expectResult(readHalf(sim_->velocityZ), "velocity z");
  }
}

// Equal away from the open border (where the zero apron enters the filter).
void expectInteriorEqual(const HostField& got, const HostField& want) {
  got.forEach([&](int32_t x, int32_t y, int32_t z, float v) {
    if (x > 0 && x < 31 && y > 0 && y < 31 && z > 0 && z < 31) ASSERT_EQ(v, want.at(x, y, z)) << x << "," << y << "," << z;
  });
}

// With no flow the filter smooths along x (ties go to x): a pattern that
// varies along y only is left alone, one along x is smoothed 1-2-1.
TEST_F(TransportTest, FlowFilterSmoothsAlongTheFlowAxis) {
  activate({{0, 0, 0}});
  setUniformVelocity(0.0f, 0.0f, 0.0f);
  auto alongY = [](int32_t, int32_t y, int32_t) { return (y & 1) ? 1.0f : 0.5f; };
  auto alongX = [](int32_t x, int32_t, int32_t) { return (x & 1) ? 1.0f : 0.5f; };
  const int32_t* list = sim_->activeList.as<int32_t>();
  setHalf(sim_->density, alongY);
  const HostField before = readHalf(sim_->density);
  launchFlowBinom(1, list, halfOf(sim_->density), halfOf(sim_->velocityX), halfOf(sim_->velocityY),
                  halfOf(sim_->velocityZ), 0.15f, 1, sim_->stream.stream);
  expectInteriorEqual(readHalf(sim_->density), before);
  setHalf(sim_->density, alongX);
  launchFlowBinom(1, list, halfOf(sim_->density), halfOf(sim_->velocityX), halfOf(sim_->velocityY),
                  halfOf(sim_->velocityZ), 0.15f, 1, sim_->stream.stream);
  const HostField after = readHalf(sim_->density);
  // Interior voxel with x odd: s = 0.25 * 0.5 + 0.5 * 1 + 0.25 * 0.5 = 0.75.
  EXPECT_FLOAT_EQ(after.at(5, 7, 9), halfRound(1.0f + 0.15f * (0.75f - 1.0f)));
  EXPECT_FLOAT_EQ(after.at(6, 7, 9), halfRound(0.5f + 0.15f * (0.75f - 0.5f)));
  // With a flow along z the x pattern is left alone.
  setUniformVelocity(0.0f, 0.0f, 1.0f);
  setHalf(sim_->density, alongX);
  const HostField still = readHalf(sim_->density);
  launchFlowBinom(1, list, halfOf(sim_->density), halfOf(sim_->velocityX), halfOf(sim_->velocityY),
                  halfOf(sim_->velocityZ), 0.15f, 1, sim_->stream.stream);
  expectInteriorEqual(readHalf(sim_->density), still);
}

// The flow filter takes its 1-2-1 taps along the axis of the largest flow
// component, whichever that is and whatever its sign; ties go to the earlier
// axis (x before y before z). A pattern that varies along every axis with a
// different period shows which axis the taps took.
TEST_F(TransportTest, FlowFilterPicksTheAxisOfTheLargestComponent) {
  activate({{0, 0, 0}});
  auto pattern = [](int32_t x, int32_t y, int32_t z) {
    return 0.25f + 0.125f * (x & 1) + 0.25f * ((y % 3) == 0) + 0.0625f * (z & 3);
  };
  struct Case {
    float u, v, w;
    int32_t axis;  // the axis the taps should take
  };
  const Case cases[] = {
      // One component ahead; the other two in both orders between them.
      {0.75f, -0.25f, 0.5f, 0},   {0.5f, -0.875f, 0.25f, 1},   {-0.375f, 0.125f, -0.75f, 2},
      {0.625f, 0.5f, -0.125f, 0}, {0.125f, -0.875f, 0.5f, 1},  {-0.125f, 0.375f, -0.75f, 2},
      // Ties.
      {0.5f, -0.5f, 0.25f, 0},    {0.25f, 0.5f, -0.5f, 1},     {-0.5f, 0.25f, 0.5f, 0},
  };
  const float amount = 0.5f;
  const int32_t* list = sim_->activeList.as<int32_t>();
  for (const Case& c : cases) {
    setUniformVelocity(c.u, c.v, c.w);
    setHalf(sim_->density, pattern);
    launchFlowBinom(1, list, halfOf(sim_->density), halfOf(sim_->velocityX), halfOf(sim_->velocityY),
                    halfOf(sim_->velocityZ), amount, 1, sim_->stream.stream);
    const HostField after = readHalf(sim_->density);
    after.forEach([&](int32_t x, int32_t y, int32_t z, float v) {
      if (x < 1 || x > 30 || y < 1 || y > 30 || z < 1 || z > 30) return;
      const int32_t e[3] = {c.axis == 0, c.axis == 1, c.axis == 2};
      const float f = halfRound(pattern(x, y, z));
      const float s = 0.25f * halfRound(pattern(x - e[0], y - e[1], z - e[2])) + 0.5f * f +
                      0.25f * halfRound(pattern(x + e[0], y + e[1], z + e[2]));
      ASSERT_NEAR(v, f + amount * (s - f), 2e-3f)
          << "flow " << c.u << "," << c.v << "," << c.w << " at " << x << "," << y << "," << z;
    });
  }
}

// The snap shift moves content by whole voxels across tile borders; with a
// floor, content moving down piles up above it (mode 1) instead of entering
// it, and the total is kept.
TEST_F(TransportTest, SnapShiftMovesContentButNotIntoTheFloor) {
  activate({{0, 0, 0}, {0, 1, 0}});
  auto slab = [](int32_t x, int32_t y, int32_t z) {
    return (y >= 20 && y < 40 && x > 2 && x < 29 && z > 2 && z < 29) ? 0.5f + 0.01f * x : 0.0f;
  };
  // No surfaces: an exact move by one voxel per launch, across the y border.
  setHalf(sim_->density, slab);
  const TransportStep free = step();
  for (int32_t k = 0; k < 3; ++k) stepWindSnapShift(free, halfOf(sim_->density), 0, 1, 1, 1);
  const HostField moved = readHalf(sim_->density);
  moved.forEach([&](int32_t x, int32_t y, int32_t z, float v) { ASSERT_EQ(v, halfRound(slab(x, y - 3, z))); });
  // A floor at y = 16: ten shifts down; nothing enters y < 16, the mass stays.
  setHalf(sim_->density, slab);
  const double before = readHalf(sim_->density).sum();
  const TransportStep floored = step(floorSurfaces(16.0f));
  for (int32_t k = 0; k < 10; ++k) stepWindSnapShift(floored, halfOf(sim_->density), 0, 1, 1, -1);
  const HostField after = readHalf(sim_->density);
  after.forEach([&](int32_t x, int32_t y, int32_t z, float v) {
    if (y < 16) ASSERT_EQ(v, 0.0f) << x << "," << y << "," << z;
  });
  EXPECT_NEAR(after.sum(), before, 1e-3 * before);
  EXPECT_GT(after.at(10, 16, 10), after.at(10, 30, 10)) << "content should pile up on the floor";
}

// A box collider in the way of a shift along x: with mode 0 (the velocity's
// and the plain scalars' mode) voxels inside the box keep their value and
// nothing is pulled in from inside it.
TEST_F(TransportTest, SnapShiftKeepsSolidVoxelsUnderACollider) {
  activate({{0, 0, 0}});
  const float centre[3] = {16.0f, 17.5f, 14.0f}, half[3] = {4.0f, 5.5f, 3.0f};
  const NmbAdvectSurfaces box = boxSurfaces(centre, half);
  auto field = [](int32_t x, int32_t y, int32_t z) { return 0.1f + 0.01f * (x + 2 * y + 3 * z); };
  setHalf(sim_->temperature, field);
  stepWindSnapShift(step(box), halfOf(sim_->temperature), 0, 0, 0, 1);
  const HostField after = readHalf(sim_->temperature);
  after.forEach([&](int32_t x, int32_t y, int32_t z, float v) {
    const float d0 = surfaceDistance(x + 0.5f, y + 0.5f, z + 0.5f, box);
    const float d1 = surfaceDistance(x - 0.5f, y + 0.5f, z + 0.5f, box);
    const float want = (d0 < 0.0f || d1 < 0.0f) ? field(x, y, z) : (x == 0 ? 0.0f : field(x - 1, y, z));
    ASSERT_EQ(v, halfRound(want)) << x << "," << y << "," << z;
  });
}

// Mode 1 (the mass-keeping mode) against a collider, along each axis and
// direction: a voxel outside takes its source unless the source is inside,
// and keeps its own value when the voxel it would move into is inside.
TEST_F(TransportTest, SnapShiftKeepsMassAgainstAColliderOnEveryAxis) {
  activate({{0, 0, 0}});
  const float centre[3] = {14.0f, 17.0f, 15.0f}, half[3] = {3.0f, 5.0f, 4.0f};
  const NmbAdvectSurfaces box = boxSurfaces(centre, half);
  auto field = [](int32_t x, int32_t y, int32_t z) { return 0.1f + 0.01f * (x + 2 * y + 3 * z); };
  struct Case {
    int32_t axis, shift;
  };
  const Case cases[] = {{0, 1}, {0, -1}, {1, 1}, {1, -1}, {2, 1}, {2, -1}};
  for (const Case& c : cases) {
    setHalf(sim_->density, field);
    stepWindSnapShift(step(box), halfOf(sim_->density), 0, 1, c.axis, c.shift);
    const HostField after = readHalf(sim_->density);
    const int32_t e[3] = {c.axis == 0 ? c.shift : 0, c.axis == 1 ? c.shift : 0, c.axis == 2 ? c.shift : 0};
    after.forEach([&](int32_t x, int32_t y, int32_t z, float v) {
      const float own = halfRound(field(x, y, z));
      const int32_t s[3] = {x - e[0], y - e[1], z - e[2]};
      const bool inTile = s[0] >= 0 && s[0] < 32 && s[1] >= 0 && s[1] < 32 && s[2] >= 0 && s[2] < 32;
      const float source = inTile ? halfRound(field(s[0], s[1], s[2])) : 0.0f;
      const float d0 = surfaceDistance(x + 0.5f, y + 0.5f, z + 0.5f, box);
      const float d1 = surfaceDistance(x - e[0] + 0.5f, y - e[1] + 0.5f, z - e[2] + 0.5f, box);
      const float d2 = surfaceDistance(x + e[0] + 0.5f, y + e[1] + 0.5f, z + e[2] + 0.5f, box);
      const float want = d0 < 0.0f ? own : halfRound((d1 < 0.0f ? 0.0f : source) + (d2 < 0.0f ? own : 0.0f));
      ASSERT_EQ(v, want) << "axis " << c.axis << " shift " << c.shift << " at " << x << "," << y << "," << z;
    });
  }
}

// Near a collider the continuity scaling fades with the surface distance
// measured at the voxel centre, on every axis of an uneven box.
TEST_F(TransportTest, ContinuityFadesWithTheDistanceFromTheVoxelCentre) {
  activate({{0, 0, 0}});
  const float centre[3] = {12.0f, 15.0f, 17.0f}, half[3] = {3.0f, 5.0f, 4.0f};
  const NmbAdvectSurfaces box = boxSurfaces(centre, half);
  __half* channels[5] = {halfOf(sim_->density), nullptr, nullptr, nullptr, nullptr};
  setHalf(sim_->density, [](int32_t, int32_t, int32_t) { return 0.75f; });
  // Staggered divergence 0.125 - 0.0625 + 0.25 (all exact in half).
  setVelocity([](int32_t x, int32_t, int32_t) { return 0.125f * x; },
              [](int32_t, int32_t y, int32_t) { return -0.0625f * y; },
              [](int32_t, int32_t, int32_t z) { return 0.25f * z; });
  const float dt = 1.2f, offset = 1.0f, width = 3.0f;
  launchContinuityScale(1, sim_->activeList.as<int32_t>(), halfOf(sim_->velocityX), halfOf(sim_->velocityY),
                        halfOf(sim_->velocityZ), channels, dt, 0.5f, 0, 1, box, sim_->slotKeys.as<uint64_t>(), offset,
                        width, sim_->stream.stream);
  const HostField after = readHalf(sim_->density);
  int faded = 0;
  after.forEach([&](int32_t x, int32_t y, int32_t z, float v) {
    if (x > 30 || y > 30 || z > 30) return;  // the clamped apron bends the divergence there
    const float dist = surfaceDistance(x + 0.5f, y + 0.5f, z + 0.5f, box);
    const float fade = std::clamp((dist - offset) / width, 0.0f, 1.0f);
    const float e = std::clamp(dt * 0.3125f * fade, -0.5f, 0.5f);
    ASSERT_NEAR(v, 0.75f * std::exp(-e), 1e-3f) << x << "," << y << "," << z;
    faded += fade > 0.0f && fade < 1.0f;
  });
  EXPECT_GT(faded, 100);
}

// Continuity scaling: a divergence-free flow leaves the channels alone; an
// expanding flow thins them by exp(-dt div), clamped; near the floor the
// scaling fades out; null channels are skipped.
TEST_F(TransportTest, ContinuityScalesByTheDivergence) {
  activate({{0, 0, 0}});
  auto constant = [](int32_t, int32_t, int32_t) { return 0.75f; };
  const int32_t* list = sim_->activeList.as<int32_t>();
  __half* channels[5] = {halfOf(sim_->density), nullptr, halfOf(sim_->fuel), nullptr, nullptr};
  auto run = [&](const NmbAdvectSurfaces& s, float dt) {
    launchContinuityScale(1, list, halfOf(sim_->velocityX), halfOf(sim_->velocityY), halfOf(sim_->velocityZ),
                          channels, dt, 0.5f, 0, 1, s, sim_->slotKeys.as<uint64_t>(), 4.0f, 2.0f, sim_->stream.stream);
  };
  setHalf(sim_->density, constant);
  setHalf(sim_->fuel, constant);
  setUniformVelocity(3.0f, -1.0f, 0.5f);
  run(NmbAdvectSurfaces{}, 1.0f);
  EXPECT_EQ(readHalf(sim_->density).min(), 0.75f);
  EXPECT_EQ(readHalf(sim_->density).max(), 0.75f);
  // u = 0.1 x: div = 0.1 everywhere inside the core.
  setVelocity([](int32_t x, int32_t, int32_t) { return 0.1f * x; }, [](int32_t, int32_t, int32_t) { return 0.0f; },
              [](int32_t, int32_t, int32_t) { return 0.0f; });
  setHalf(sim_->temperature, constant);
  run(NmbAdvectSurfaces{}, 1.0f);
  const HostField thinned = readHalf(sim_->density);
  EXPECT_NEAR(thinned.at(10, 10, 10), 0.75f * std::exp(-0.1f), 1e-3f);
  EXPECT_NEAR(readHalf(sim_->fuel).at(3, 20, 10), 0.75f * std::exp(-0.1f), 1e-3f);
  EXPECT_EQ(readHalf(sim_->temperature).max(), 0.75f);  // not among the channels
  // A long step: the exponent is clamped to 0.5.
  setHalf(sim_->density, constant);
  run(NmbAdvectSurfaces{}, 20.0f);
  EXPECT_NEAR(readHalf(sim_->density).at(10, 10, 10), 0.75f * std::exp(-0.5f), 1e-3f);
  // A floor at y = 8: no scaling within 4 voxels of it, full from 6 on.
  setHalf(sim_->density, constant);
  run(floorSurfaces(8.0f), 1.0f);
  const HostField nearFloor = readHalf(sim_->density);
  EXPECT_EQ(nearFloor.at(10, 9, 10), 0.75f);   // distance 1.5
  EXPECT_EQ(nearFloor.at(10, 3, 10), 0.75f);   // inside the floor
  EXPECT_NEAR(nearFloor.at(10, 20, 10), 0.75f * std::exp(-0.1f), 1e-3f);
}

}  // namespace
}  // namespace transport_test
