// The advection of the points through one substep: closed-form flight, the
// deposit weight with its fades and size rules, contacts with the floor and a
// collider (die, stick, bounce), and the curve carry velocity and its
// integration along a point's flight; a scene and a
// curve cycled x -> y -> z -> x move and carry every point cycled.
#include "nmb_cuda.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "core/channel_pool.h"
#include "core/frame_constants.h"
#include "core/gpu_memory.h"
#include "core/sim_solver.h"
#include "core/sim_utils.h"
#include "core/tile_grid.h"
#include "nmb/testing.h"
#include "sources/point_advection.h"
#include "sources/point_motion.h"
#include "sources/points_frame.h"
#include "sources/services.h"
#include "tests/common/axis_cycle.h"

#if defined(NMB_BACKEND_CPU)

namespace {

NmbSimPoint basicPoint() {
  NmbSimPoint p{};
  p.position[0] = p.position[1] = p.position[2] = 32.0f;
  p.life = 10.0f;
  p.size = 1.0f;
  p.strength = 1.0f;
  p.radiusFactor = 1.0f;
  p.density = 1.0f;
  p.temperature = 2.0f;
  p.flame = 3.0f;
  p.push = 1.0f;
  p.colour[0] = p.colour[1] = p.colour[2] = -1.0f;
  return p;
}

class PointMotion : public ::testing::Test {
 protected:
  void SetUp() override {
    nmb::testing::resetHooks();
    ASSERT_TRUE(createSimSolver(&sim_, 64, 64, false, false));
    params_ = std::make_unique<SimParams>();
    params_->substeps = 1;
    params_->dt = 0.1f;
    const float offset[3] = {0.0f, 0.0f, 0.0f};
    ASSERT_EQ(uploadPointFieldOffset(offset, &sim_->stream), cudaSuccess);
    std::memset(&solids_, 0, sizeof(solids_));
  }
  void TearDown() override {
    destroySimSolver(sim_);
    nmb::testing::resetHooks();
  }
  // Puts the points into the ring (as the frame driver does).
  void spawn(std::vector<NmbSimPoint> points) {
    points_ = std::move(points);
    params_->newPoints = points_.data();
    params_->newPointCount = static_cast<int32_t>(points_.size());
    PointsFrameSummary s;
    runPointsFrame(sim_, *params_, &s);
    syncCudaStream(&sim_->stream);
  }
  std::vector<NmbPointSeg> step(float ta, float tb) {
    launchPointMotion(sim_, solids_, ta, tb);
    std::vector<NmbPointSeg> segs(size_t(sim_->pointCount));
    EXPECT_EQ(cudaMemcpyAsync(segs.data(), sim_->pointSegments.data, segs.size() * sizeof(NmbPointSeg),
                              cudaMemcpyDeviceToHost, sim_->stream.stream),
              cudaSuccess);
    syncCudaStream(&sim_->stream);
    return segs;
  }
  NmbPointState state(int32_t i) {
    NmbPointState s;
    EXPECT_EQ(cudaMemcpy(&s, sim_->pointStates.as<NmbPointState>() + i, sizeof(s), cudaMemcpyDeviceToHost),
              cudaSuccess);
    return s;
  }
  SimSolver* sim_ = nullptr;
  std::unique_ptr<SimParams> params_;
  std::vector<NmbSimPoint> points_;
  NmbPointSolids solids_;
};

TEST_F(PointMotion, BallisticPointBornMidSubstep) {
  NmbSimPoint p = basicPoint();
  p.birth = 1.05f;
  const float at[3] = {32.0f, 27.0f, 36.0f}, v[3] = {10.0f, -4.0f, 6.0f}, end[3] = {32.5f, 26.8f, 36.3f};
  for (int a = 0; a < 3; ++a) {
    p.position[a] = at[a];
    p.velocity[a] = v[a];
  }
  spawn({p});
  const std::vector<NmbPointSeg> s = step(1.0f, 1.1f);
  // Half the substep's flight from its birth position.
  for (int a = 0; a < 3; ++a) {
    EXPECT_FLOAT_EQ(s[0].start[a], at[a]) << a;
    EXPECT_NEAR(s[0].end[a], end[a], 1e-4f) << a;
    EXPECT_FLOAT_EQ(s[0].velocity[a], v[a]) << a;
  }
  EXPECT_NEAR(s[0].weight, 0.5f * kPointMassFactor, 1e-4f);
  EXPECT_EQ(s[0].radius, 1.0f);
  EXPECT_EQ(s[0].temperature, 2.0f);
}

TEST_F(PointMotion, WeightFollowsSizeAgeAndOverLife) {
  struct Case {
    const char* name;
    float size;
    float birth;       // the substep is [0.85, 0.95], the life 1
    float overLifeSize;  // size column of the point's over-life row; 0 = no row
    float radius;
    float weight;      // over strength x 4.375
  };
  const Case cases[] = {
      {"size 0.5 splats with radius 1", 0.5f, 0.5f, 0.0f, 1.0f, 0.125f},
      {"age 0.9 fades to a half", 1.0f, 0.0f, 0.0f, 1.0f, 0.5f},
      {"past its life: nothing", 1.0f, -0.2f, 0.0f, 1.0f, 0.0f},
      {"size over life 0.5 on size 4", 4.0f, 0.5f, 0.5f, 2.0f, 1.0f},
      {"size over life 0.5 on size 1", 1.0f, 0.5f, 0.5f, 1.0f, 1.0f / 8.0f},
  };
  std::vector<NmbSimPoint> pts;
  for (const Case& c : cases) {
    NmbSimPoint p = basicPoint();
    p.life = 1.0f;
    p.size = c.size;
    p.birth = c.birth;
    p.lifeRow = c.overLifeSize > 0.0f ? 1 : 0;
    pts.push_back(p);
  }
  // Slot 1's row: every column 1 except the size column.
  params_->pointSlotUsed[0] = 1;
  for (int col = 0; col < kOverLifeCurves; ++col)
    for (int i = 0; i < kCurveSamples; ++i) params_->pointOverLife[0][col][i] = col == 3 ? 0.5f : 1.0f;
  spawn(pts);
  // The points were born before the substep: their state holds the spawn values.
  const std::vector<NmbPointSeg> seg = step(0.85f, 0.95f);
  for (size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(cases[k].name);
    EXPECT_NEAR(seg[k].weight, cases[k].weight * kPointMassFactor, 1e-4f);
    if (cases[k].weight > 0.0f) EXPECT_FLOAT_EQ(seg[k].radius, cases[k].radius);
  }
}

TEST_F(PointMotion, FollowRateAndFade) {
  EXPECT_NEAR(pointFollowRate(1.0f), 92.103f, 0.01f);
  EXPECT_EQ(pointFollowRate(0.0f), 0.0f);
  EXPECT_NEAR(pointFollowRate(0.5f), std::log(2.0f) / 0.1f, 1e-4f);
  // Fade with age 1 at the middle of the life halves the amounts and the push.
  NmbSimPoint p = basicPoint();
  p.life = 1.0f;
  p.fadeWithAge = 1.0f;
  spawn({p});
  const std::vector<NmbPointSeg> s = step(0.45f, 0.55f);
  EXPECT_NEAR(s[0].density, 0.5f, 1e-5f);
  EXPECT_NEAR(s[0].flame, 1.5f, 1e-5f);
  EXPECT_NEAR(s[0].push, 0.5f, 1e-5f);
}

TEST_F(PointMotion, FloorContactDieBounceAndBurn) {
  solids_.floorOn = 1;
  solids_.floorY = 20.0f;
  NmbSimPoint base = basicPoint();
  base.position[1] = 21.0f;
  base.velocity[0] = 3.0f;
  base.velocity[1] = -100.0f;
  base.collideWith = 1;
  NmbSimPoint die = base, bounce = base, stop = base;
  die.onContact = 2.0f;
  bounce.bounce = 1.0f;
  bounce.burnTime = 5.0f;
  stop.friction = 1.0f;
  spawn({die, bounce, stop});
  const std::vector<NmbPointSeg> first = step(0.0f, 0.1f);
  EXPECT_GT(first[0].weight, 0.0f);
  EXPECT_GT(state(0).dead, 0.5f);
  // Bounce 1, friction 0: the normal component is reflected exactly.
  const NmbPointState b = state(1);
  EXPECT_EQ(b.velocity[0], 3.0f);
  EXPECT_EQ(b.velocity[1], 100.0f);
  EXPECT_FLOAT_EQ(b.position[1] + 0.5f, 20.0f);  // pushed back onto the surface
  EXPECT_FLOAT_EQ(b.burnStart, 0.1f);
  EXPECT_FLOAT_EQ(b.contactTime, 0.1f);
  // Friction 1, bounce 0: stopped on the surface.
  const NmbPointState st = state(2);
  EXPECT_EQ(st.velocity[0], 0.0f);
  EXPECT_EQ(st.velocity[1], 0.0f);
  const std::vector<NmbPointSeg> later = step(0.1f, 0.2f);
  EXPECT_EQ(later[0].weight, 0.0f);  // the dead point deposits no more
  EXPECT_EQ(later[1].push, 0.0f);    // the burning point pushes nothing
  EXPECT_GT(later[1].weight, 0.0f);
}

TEST_F(PointMotion, AStuckPointFollowsAMovingCollider) {
  NMB_Collider box{};
  box.kind = kColliderBox;
  box.centre[0] = 32.0f, box.centre[1] = 16.0f, box.centre[2] = 32.0f;
  box.half[0] = 7.0f;
  box.half[1] = 8.0f;
  box.half[2] = 9.0f;
  box.axisX[0] = box.axisY[1] = box.axisZ[2] = 1.0f;
  solids_.colliderCount = 1;
  solids_.collider[0] = box;
  NmbSimPoint p = basicPoint();
  p.position[1] = 25.0f;
  p.velocity[1] = -50.0f;
  p.collideWith = 2;
  p.onContact = 1.0f;
  spawn({p});
  step(0.0f, 0.1f);
  const NmbPointState stuck = state(0);
  ASSERT_EQ(stuck.attached, 1);
  EXPECT_EQ(stuck.velocity[1], 0.0f);
  // The box moves by (2, 1, -1.5) in the next substep: so does the point.
  const float move[3] = {2.0f, 1.0f, -1.5f};
  for (int a = 0; a < 3; ++a) solids_.collider[0].centre[a] += move[a];
  const std::vector<NmbPointSeg> s = step(0.1f, 0.2f);
  for (int a = 0; a < 3; ++a) {
    EXPECT_NEAR(s[0].end[a] - s[0].start[a], move[a], 1e-4f) << a;
    EXPECT_NEAR(s[0].velocity[a], move[a] / 0.1f, 1e-3f) << a;
  }
  EXPECT_EQ(state(0).attached, 1);
  // A collider index beyond the count lets it go.
  solids_.colliderCount = 0;
  step(0.2f, 0.3f);
  EXPECT_EQ(state(0).attached, 0);
}

// Tile (0, 0, 0) holds a uniform flow of 5 along x (every stored value, the
// apron too); no other tile exists. A point that follows the fluid fully takes
// the flow inside the tile and sees no fluid where the tiles are missing.
TEST_F(PointMotion, FollowsTheGridVelocityThroughTheTileHash) {
  std::vector<uint16_t> block(kTileValues, __half_as_ushort(__float2half_rn(5.0f)));
  const std::vector<uint16_t> still(kTileValues, 0);
  for (ChannelPool* pool : {&sim_->velocityX, &sim_->velocityY, &sim_->velocityZ}) {
    ASSERT_TRUE(commitChannelPool(pool, block.size() * 2));
    const void* values = pool == &sim_->velocityX ? block.data() : still.data();
    ASSERT_EQ(cudaMemcpy(pool->data, values, block.size() * 2, cudaMemcpyHostToDevice), cudaSuccess);
  }
  std::vector<uint64_t> keys(size_t(sim_->hashSize), kEmptyTileKey);
  std::vector<int32_t> slots(size_t(sim_->hashSize), -1);
  const uint64_t key = makeTileKey(0, 0, 0);
  keys[tileHashStart(key, sim_->hashMask)] = key;
  slots[tileHashStart(key, sim_->hashMask)] = 0;
  ASSERT_EQ(cudaMemcpy(sim_->hashKeys.data, keys.data(), keys.size() * 8, cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(sim_->hashSlots.data, slots.data(), slots.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
  NmbSimPoint inside = basicPoint();
  inside.position[0] = inside.position[1] = inside.position[2] = 16.0f;
  inside.follow = 1.0f;
  inside.birth = -1.0f;
  NmbSimPoint outside = inside;
  outside.position[0] = 200.0f;  // tile (6, 0, 0) does not exist
  NmbSimPoint edge = inside;
  edge.position[0] = 30.9f;  // half its x samples fall in the missing tile (1, 0, 0)
  spawn({inside, outside, edge});
  step(0.0f, 0.1f);
  EXPECT_NEAR(state(0).velocity[0], 5.0f, 1e-3f);  // 1 - e^(-9.21) of the way
  EXPECT_EQ(state(0).velocity[1], 0.0f);
  EXPECT_EQ(state(1).velocity[0], 0.0f);
  EXPECT_NEAR(state(2).velocity[0], 5.0f * 0.6f, 1e-2f);  // corners at x = 31 (0.6) and 32 (0.4, missing)
}

// The carry velocity of a straight curve along x from (0, 0, 0) to (32, 0, 0).
struct LineCurve {
  float pts[8] = {0, 0, 0, 0, 32, 0, 0, 1};
  NmbCurveEntry entry{};
  LineCurve() {
    entry.points = pts;
    entry.count = 2;
    entry.influence = 8.0f;
    entry.flowSpeed = 5.0f;
    entry.flowRadius = 4.0f;
    entry.windowStart = 0.0f;
    entry.windowEnd = 1.0f;
    for (int k = 0; k < 3; ++k) {
      entry.boundsMin[k] = (k == 0 ? 0.0f : 0.0f) - 8.0f;
      entry.boundsMax[k] = (k == 0 ? 32.0f : 0.0f) + 8.0f;
    }
  }
};

TEST(CurveCarry, FlowAlongTheTangentFadingWithDistance) {
  LineCurve c;
  float v[3];
  const float near[3] = {10, 1, 0};
  curveCarryVelocity(c.entry, near, v);
  EXPECT_FLOAT_EQ(v[0], 5.0f);
  EXPECT_EQ(v[1], 0.0f);
  const float edge[3] = {10, 7, 0};  // beyond the flow radius: nothing to carry
  curveCarryVelocity(c.entry, edge, v);
  EXPECT_EQ(v[0], 0.0f);
  const float outside[3] = {10, 9, 0};  // outside the bounds
  curveCarryVelocity(c.entry, outside, v);
  EXPECT_EQ(v[0], 0.0f);
  // A window of width 0 blocks the carry.
  c.entry.windowOn = 1;
  c.entry.windowEnd = 0.0f;
  curveCarryVelocity(c.entry, near, v);
  EXPECT_EQ(v[0], 0.0f);
}

TEST(CurveCarry, SwirlCirclesTheCurveAndVanishesOnIt) {
  LineCurve c;
  c.entry.flowSpeed = 0.0f;
  c.entry.swirlStrength = 2.0f;
  c.entry.swirlCore = 1.0f;
  float v[3];
  const float on[3] = {16, 0, 0};
  curveCarryVelocity(c.entry, on, v);
  EXPECT_EQ(v[0], 0.0f);
  EXPECT_EQ(v[1], 0.0f);
  EXPECT_EQ(v[2], 0.0f);
  const float above[3] = {16, 2, 0};
  curveCarryVelocity(c.entry, above, v);
  EXPECT_EQ(v[0], 0.0f);
  EXPECT_EQ(v[1], 0.0f);
  EXPECT_GT(v[2], 0.0f);  // x cross y: around the curve
  // Two identical nodes: no axis, no swirl.
  c.pts[4] = 0.0f;
  curveCarryVelocity(c.entry, above, v);
  EXPECT_EQ(v[2], 0.0f);
}

// The carry over a substep of h, written from its rule: D' = carry velocity at
// x0 + (x1 - x0) t / h + D, D(0) = 0, by RK4 in ceil(2 h |swirl| / core)
// steps (1..16), in double.
std::array<double, 3> carryOverSubstep(const NmbCurveEntry& c, const double* x0, const double* x1, double h) {
  const int n = std::clamp(static_cast<int>(std::ceil(2.0 * h * std::fabs(c.swirlStrength) / c.swirlCore)), 1, 16);
  const double hs = h / n;
  std::array<double, 3> D{};
  auto f = [&](double t, const std::array<double, 3>& d) {
    float q[3], v[3];
    for (int a = 0; a < 3; ++a) q[a] = static_cast<float>(x0[a] + (x1[a] - x0[a]) * t / h + d[size_t(a)]);
    curveCarryVelocity(c, q, v);
    return std::array<double, 3>{v[0], v[1], v[2]};
  };
  auto plus = [](const std::array<double, 3>& d, double s, const std::array<double, 3>& k) {
    return std::array<double, 3>{d[0] + s * k[0], d[1] + s * k[1], d[2] + s * k[2]};
  };
  for (int j = 0; j < n; ++j) {
    const double t = j * hs;
    const auto k1 = f(t, D);
    const auto k2 = f(t + 0.5 * hs, plus(D, 0.5 * hs, k1));
    const auto k3 = f(t + 0.5 * hs, plus(D, 0.5 * hs, k2));
    const auto k4 = f(t + hs, plus(D, hs, k3));
    for (size_t a = 0; a < 3; ++a) D[a] += hs / 6.0 * (k1[a] + 2.0 * k2[a] + 2.0 * k3[a] + k4[a]);
  }
  return D;
}

// A point that follows its emitter's curve and flies several voxels in the
// substep, through the swirl close around the curve: the carry is integrated
// along its flight, not at its start.
TEST_F(PointMotion, TheCurveCarryIsIntegratedAlongTheFlight) {
  LineCurve line;
  line.entry.swirlStrength = 40.0f;
  line.entry.swirlCore = 1.0f;
  float* pts = nullptr;
  ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&pts), sizeof line.pts), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(pts, line.pts, sizeof line.pts, cudaMemcpyHostToDevice), cudaSuccess);
  NmbCurveCarrySet carry{};
  carry.entry[0] = line.entry;
  carry.entry[0].points = pts;
  carry.mask = 1;

  NmbSimPoint p = basicPoint();
  const float at[3] = {9.0f, 3.5f, -2.5f}, v[3] = {70.0f, -45.0f, 30.0f};
  for (int a = 0; a < 3; ++a) {
    p.position[a] = at[a];
    p.velocity[a] = v[a];
  }
  p.emitterSlot = 1;
  p.followsPath = 1;
  spawn({p});
  ASSERT_TRUE(growPointSegments(sim_, sim_->pointCount, false));
  const float h = 0.1f;
  NMB_LAUNCH(pointSegKernel, 1, 256, 0, sim_->stream.stream)
  (sim_->pointRecords.as<NmbSimPoint>(), sim_->pointCapacity, sim_->pointHead, sim_->pointCount,
   sim_->pointStates.as<NmbPointState>(), 0.0f, h, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
   sim_->pointSegments.as<NmbPointSeg>(), solids_, nullptr, 0, carry);
  NmbPointSeg seg{};
  ASSERT_EQ(cudaMemcpy(&seg, sim_->pointSegments.data, sizeof seg, cudaMemcpyDeviceToHost), cudaSuccess);
  ASSERT_TRUE(checkCudaError(nullptr));
  cudaFree(pts);

  double x0[3], x1[3];
  for (int a = 0; a < 3; ++a) {
    x0[a] = at[a];
    x1[a] = at[a] + double(v[a]) * h;
  }
  const std::array<double, 3> D = carryOverSubstep(line.entry, x0, x1, h);
  for (int a = 0; a < 3; ++a) {
    EXPECT_NEAR(seg.start[a], x0[a], 1e-5) << a;
    EXPECT_NEAR(seg.end[a], x1[a] + D[size_t(a)], 2e-3) << a;
  }
  EXPECT_GT(std::hypot(D[1], D[2]), 1.0);  // the swirl carries it more than a voxel around the curve
}

// A rotation of `degrees` about the unit axis (1, 2, 3) / sqrt 14, row-major.
std::array<float, 9> skewRotation(float degrees) {
  const double n[3] = {1.0 / std::sqrt(14.0), 2.0 / std::sqrt(14.0), 3.0 / std::sqrt(14.0)};
  const double a = degrees * M_PI / 180.0, c = std::cos(a), s = std::sin(a);
  const double k[3][3] = {{0, -n[2], n[1]}, {n[2], 0, -n[0]}, {-n[1], n[0], 0}};
  std::array<float, 9> r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[size_t(3 * i + j)] = float((i == j ? c : 0.0) + (1 - c) * n[i] * n[j] + s * k[i][j]);
  return r;
}

// Point motion has no preferred axis once gravity is off: points, wind, the
// grid's face velocities, the field offset and rotated box colliders cycled
// x -> y -> z -> x give cycled segments and states, through a bounce, a stick
// that follows its collider's move, the fluid's pull and drag to the wind.
TEST_F(PointMotion, ACycledSceneMovesEveryPointCycled) {
  const std::array<float, 9> rotation = skewRotation(35.0f);
  auto column = [&](const std::array<float, 9>& r, int j) {
    return std::array<float, 3>{r[size_t(j)], r[size_t(3 + j)], r[size_t(6 + j)]};
  };
  // Face velocities of the two tiles along x, different in every component.
  auto face = [](int c, float x, float y, float z) {
    const float v[3] = {0.3f + 0.05f * y - 0.02f * z + 0.01f * x, -0.4f + 0.03f * z + 0.02f * x,
                        0.6f - 0.04f * x + 0.015f * y};
    return v[c];
  };
  struct Outcome {
    std::vector<NmbPointSeg> first, second;
    std::vector<NmbPointState> states;
  } outcome[2];
  for (int cyc = 0; cyc < 2; ++cyc) {
    TearDown();
    SetUp();
    auto cv = [cyc](std::array<float, 3> v) { return cyc ? axis_cycle::cycle(v) : v; };
    auto put = [](float* to, const std::array<float, 3>& v) {
      for (int a = 0; a < 3; ++a) to[a] = v[size_t(a)];
    };
    const std::array<float, 3> offset = cv({1.5f, -2.25f, 0.75f});
    ASSERT_EQ(uploadPointFieldOffset(offset.data(), &sim_->stream), cudaSuccess);
    // Tiles (0, 0, 0) and (1, 0, 0), cycled.
    const std::array<int32_t, 3> tiles[2] = {{0, 0, 0},
                                             cyc ? std::array<int32_t, 3>{0, 1, 0} : std::array<int32_t, 3>{1, 0, 0}};
    ChannelPool* pools[3] = {&sim_->velocityX, &sim_->velocityY, &sim_->velocityZ};
    for (int k = 0; k < 3; ++k) {
      std::vector<uint16_t> block(2 * size_t(kTileValues), 0);
      // Channel k of the cycled scene holds the uncycled component before it.
      const int from = cyc ? (k + 2) % 3 : k;
      for (int t = 0; t < 2; ++t)
        for (int32_t lz = 0; lz < 32; ++lz)
          for (int32_t ly = 0; ly < 32; ++ly)
            for (int32_t lx = 0; lx < 32; ++lx) {
              const float x = float(32 * tiles[t][0] + lx), y = float(32 * tiles[t][1] + ly),
                          z = float(32 * tiles[t][2] + lz);
              const float v = cyc ? face(from, y, z, x) : face(from, x, y, z);
              block[tileValueIndex(t, lx, ly, lz)] = __half_as_ushort(__float2half_rn(v));
            }
      ASSERT_TRUE(commitChannelPool(pools[k], block.size() * 2));
      ASSERT_EQ(cudaMemcpy(pools[k]->data, block.data(), block.size() * 2, cudaMemcpyHostToDevice), cudaSuccess);
    }
    std::vector<uint64_t> keys(size_t(sim_->hashSize), kEmptyTileKey);
    std::vector<int32_t> slots(size_t(sim_->hashSize), -1);
    for (int t = 0; t < 2; ++t) {
      const uint64_t key = makeTileKey(tiles[t][0], tiles[t][1], tiles[t][2]);
      uint32_t at = tileHashStart(key, sim_->hashMask);
      while (keys[at] != kEmptyTileKey) at = (at + 1) & uint32_t(sim_->hashMask);
      keys[at] = key;
      slots[at] = t;
    }
    ASSERT_EQ(cudaMemcpy(sim_->hashKeys.data, keys.data(), keys.size() * 8, cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(sim_->hashSlots.data, slots.data(), slots.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);

    // Two boxes of three different half sizes, turned about a skew axis; each
    // of a box's own axes is cycled as a vector and keeps its half size.
    auto axis = [&](int j) { return cv(column(rotation, j)); };
    const std::array<float, 3> centres[2] = {cv({40.5f, 30.25f, 24.75f}), cv({22.0f, 44.5f, 36.25f})};
    const std::array<float, 3> halves[2] = {{6.0f, 3.5f, 9.0f}, {4.0f, 7.0f, 2.5f}};
    solids_.colliderCount = 2;
    for (int b = 0; b < 2; ++b) {
      NMB_Collider& box = solids_.collider[b];
      box = NMB_Collider{};
      box.kind = kColliderBox;
      put(box.centre, centres[b]);
      put(box.half, halves[b]);
      put(box.axisX, axis(0));
      put(box.axisY, axis(1));
      put(box.axisZ, axis(2));
    }
    auto along = [&](const std::array<float, 3>& c, int first, float s, int second, float s2) {
      const std::array<float, 3> u = axis(first), w = axis(second);
      return std::array<float, 3>{c[0] + s * u[0] + s2 * w[0], c[1] + s * u[1] + s2 * w[1],
                                  c[2] + s * u[2] + s2 * w[2]};
    };
    auto velocityAlong = [&](int first, float s, int second, float s2) {
      return along({0, 0, 0}, first, s, second, s2);
    };

    NmbSimPoint follower = basicPoint();
    put(follower.position, cv({20.3f, 12.7f, 9.1f}));
    put(follower.velocity, cv({1.5f, -2.0f, 0.7f}));
    put(follower.wind, cv({0.3f, -0.8f, 1.1f}));
    follower.follow = 0.6f;
    follower.drag = 0.4f;
    follower.birth = -1.0f;
    NmbSimPoint bouncer = basicPoint();
    put(bouncer.position, along(centres[0], 1, 5.5f, 0, 1.0f));
    put(bouncer.velocity, velocityAlong(1, -40.0f, 2, 6.0f));
    bouncer.collideWith = 2;
    bouncer.bounce = 0.6f;
    bouncer.friction = 0.3f;
    bouncer.birth = -1.0f;
    NmbSimPoint sticker = basicPoint();
    put(sticker.position, along(centres[1], 2, 4.5f, 0, -1.5f));
    put(sticker.velocity, velocityAlong(2, -35.0f, 0, 5.0f));
    sticker.collideWith = 2;
    sticker.onContact = 1.0f;
    sticker.birth = -1.0f;
    NmbSimPoint flier = basicPoint();
    put(flier.position, cv({30.0f, 20.0f, 10.0f}));
    put(flier.velocity, cv({3.0f, -1.0f, 2.0f}));
    put(flier.wind, cv({1.0f, 2.0f, -3.0f}));
    flier.drag = 0.5f;
    for (NmbSimPoint* p : {&follower, &bouncer, &sticker, &flier}) p->gravity = 0.0f;
    spawn({follower, bouncer, sticker, flier});
    outcome[cyc].first = step(0.0f, 0.1f);
    const std::array<float, 3> move = cv({2.0f, 1.0f, -0.5f});
    for (int a = 0; a < 3; ++a) solids_.collider[1].centre[a] += move[size_t(a)];
    outcome[cyc].second = step(0.1f, 0.2f);
    for (int32_t i = 0; i < 4; ++i) outcome[cyc].states.push_back(state(i));
  }
  auto expectCycled = [](const float* plain, const float* cycled, const char* what, size_t i) {
    const std::array<float, 3> want = axis_cycle::cycle(std::array<float, 3>{plain[0], plain[1], plain[2]});
    for (int a = 0; a < 3; ++a)
      EXPECT_NEAR(cycled[a], want[size_t(a)], 2e-4f * (1.0f + std::fabs(want[size_t(a)])))
          << what << " of point " << i << " axis " << a;
  };
  for (int pass = 0; pass < 2; ++pass) {
    const std::vector<NmbPointSeg>& a = pass ? outcome[0].second : outcome[0].first;
    const std::vector<NmbPointSeg>& b = pass ? outcome[1].second : outcome[1].first;
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
      expectCycled(a[i].start, b[i].start, "start", i);
      expectCycled(a[i].end, b[i].end, "end", i);
      expectCycled(a[i].velocity, b[i].velocity, "velocity", i);
      EXPECT_NEAR(b[i].weight, a[i].weight, 1e-5f) << i;
    }
  }
  for (size_t i = 0; i < 4; ++i) {
    const NmbPointState& a = outcome[0].states[i];
    const NmbPointState& b = outcome[1].states[i];
    expectCycled(a.position, b.position, "position", i);
    expectCycled(a.velocity, b.velocity, "state velocity", i);
    EXPECT_EQ(b.attached, a.attached) << i;
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(b.attach[k], a.attach[k], 1e-4f) << i;
  }
  // The scene reaches every rule: the bounce and the stick touched their boxes.
  EXPECT_EQ(outcome[0].states[1].contactTime, 0.1f);
  EXPECT_EQ(outcome[0].states[2].attached, 2);
}

// The curve carry has no preferred axis: a skew, open three-node curve with a
// partial window, swirl and flow, cycled with its bounds, carries a cycled
// point at the cycled velocity.
TEST(CurveCarry, ACycledCurveCarriesCycled) {
  // x, y, z and the arc-length fraction of each node.
  float plain[12] = {3, 5, 8, 0, 21, 9, 2, 0.4908f, 27, 24, 14, 1};
  float cycled[12];
  std::memcpy(cycled, plain, sizeof plain);
  for (int i = 0; i < 3; ++i) axis_cycle::cycleInPlace(cycled + 4 * i);
  NmbCurveEntry e[2]{};
  for (int c = 0; c < 2; ++c) {
    e[c].points = c ? cycled : plain;
    e[c].count = 3;
    e[c].swirlStrength = 6.0f;
    e[c].swirlCore = 2.25f;
    e[c].flowSpeed = 4.0f;
    e[c].flowRadius = 5.0f;
    e[c].influence = 9.0f;
    e[c].windowOn = 1;
    e[c].windowStart = 0.2f;
    e[c].windowEnd = 0.85f;
    e[c].windowOffset = 0.05f;
    e[c].feather = 0.1f;
    std::array<float, 3> lo = {3 - 9.0f, 5 - 9.0f, 2 - 9.0f}, hi = {27 + 9.0f, 24 + 9.0f, 14 + 9.0f};
    if (c) {
      lo = axis_cycle::cycle(lo);
      hi = axis_cycle::cycle(hi);
    }
    for (int a = 0; a < 3; ++a) {
      e[c].boundsMin[a] = lo[size_t(a)];
      e[c].boundsMax[a] = hi[size_t(a)];
    }
  }
  int32_t carried = 0;
  for (float s = 0.0f; s <= 1.0f; s += 0.05f) {
    const std::array<float, 3> q = {3.5f + 22.0f * s, 4.0f + 14.0f * s * s, 9.0f - 3.0f * s};
    const std::array<float, 3> cq = axis_cycle::cycle(q);
    float v[3], cvel[3];
    curveCarryVelocity(e[0], q.data(), v);
    curveCarryVelocity(e[1], cq.data(), cvel);
    const std::array<float, 3> want = axis_cycle::cycle(std::array<float, 3>{v[0], v[1], v[2]});
    carried += v[0] != 0.0f || v[1] != 0.0f || v[2] != 0.0f;
    for (int a = 0; a < 3; ++a)
      EXPECT_NEAR(cvel[a], want[size_t(a)], 1e-4f * (1.0f + std::fabs(want[size_t(a)]))) << s << " " << a;
  }
  EXPECT_GT(carried, 8);
}

}  // namespace

#endif
