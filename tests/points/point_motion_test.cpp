// The advection of the points through one substep: closed-form flight, the
// deposit weight with its fades and size rules, contacts with the floor and a
// collider (die, stick, bounce), and the curve carry velocity.
#include "nmb_cuda.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "core/channel_pool.h"
#include "core/frame_constants.h"
#include "core/gpu_memory.h"
#include "core/sim_solver.h"
#include "core/tile_grid.h"
#include "nmb/testing.h"
#include "sources/point_advection.h"
#include "sources/points_frame.h"
#include "sources/services.h"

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
  p.velocity[0] = 10.0f;
  spawn({p});
  const std::vector<NmbPointSeg> s = step(1.0f, 1.1f);
  EXPECT_FLOAT_EQ(s[0].start[0], 32.0f);
  EXPECT_NEAR(s[0].end[0], 32.5f, 1e-4f);
  EXPECT_FLOAT_EQ(s[0].end[1], 32.0f);
  EXPECT_FLOAT_EQ(s[0].velocity[0], 10.0f);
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
  box.half[0] = box.half[1] = box.half[2] = 8.0f;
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
  // The box moves by (2, 1, 0) in the next substep: so does the point.
  solids_.collider[0].centre[0] += 2.0f;
  solids_.collider[0].centre[1] += 1.0f;
  const std::vector<NmbPointSeg> s = step(0.1f, 0.2f);
  EXPECT_NEAR(s[0].end[0] - s[0].start[0], 2.0f, 1e-4f);
  EXPECT_NEAR(s[0].end[1] - s[0].start[1], 1.0f, 1e-4f);
  EXPECT_NEAR(s[0].velocity[0], 20.0f, 1e-3f);
  EXPECT_NEAR(s[0].velocity[1], 10.0f, 1e-3f);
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

}  // namespace

#endif
