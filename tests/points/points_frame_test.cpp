// The point ring of the frame driver: where new points land, growth in ring
// order, the 1,000,000 cap, batch retirement, the over-life rows, the state
// of new points and the frame summary.
#include "nmb_cuda.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/sim_solver.h"
#include "nmb/testing.h"
#include "sources/points_frame.h"
#include "sources/services.h"

#if defined(NMB_BACKEND_CPU)

namespace {

// A point whose birth field carries its tag, so its ring slot can be found.
NmbSimPoint taggedPoint(float tag) {
  NmbSimPoint p{};
  p.birth = tag;
  p.life = 1e6f;
  p.size = 1.0f;
  p.strength = 1.0f;
  p.radiusFactor = 1.0f;
  p.colour[0] = p.colour[1] = p.colour[2] = -1.0f;
  return p;
}

std::vector<NmbSimPoint> taggedPoints(int32_t n, float firstTag) {
  std::vector<NmbSimPoint> v(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) v[size_t(i)] = taggedPoint(firstTag + float(i));
  return v;
}

class PointRing : public ::testing::Test {
 protected:
  void SetUp() override {
    nmb::testing::resetHooks();
    ASSERT_TRUE(createSimSolver(&sim_, 64, 64, false, false));
    params_ = std::make_unique<SimParams>();
    params_->substeps = 1;
    params_->dt = 1.0f / 24.0f;
  }
  void TearDown() override {
    destroySimSolver(sim_);
    nmb::testing::resetHooks();
  }
  // Steps the driver with `points` as the frame's new points at time t0.
  PointsFrameSummary frame(std::vector<NmbSimPoint>& points, float t0 = 0.0f) {
    params_->newPoints = points.empty() ? nullptr : points.data();
    params_->newPointCount = static_cast<int32_t>(points.size());
    params_->pointTimeBase = t0;
    PointsFrameSummary s;
    runPointsFrame(sim_, *params_, &s);
    syncCudaStream(&sim_->stream);
    return s;
  }
  std::vector<NmbSimPoint> ring() {
    std::vector<NmbSimPoint> v(size_t(sim_->pointCapacity));
    EXPECT_EQ(cudaMemcpy(v.data(), sim_->pointRecords.data, v.size() * sizeof(NmbSimPoint), cudaMemcpyDeviceToHost),
              cudaSuccess);
    return v;
  }
  std::vector<NmbPointState> states() {
    std::vector<NmbPointState> v(size_t(sim_->pointCapacity));
    EXPECT_EQ(cudaMemcpy(v.data(), sim_->pointStates.data, v.size() * sizeof(NmbPointState), cudaMemcpyDeviceToHost),
              cudaSuccess);
    return v;
  }
  // A ring of 65,536 entries whose `live` points start at `head`, in one
  // batch that never expires.
  void placeLive(int32_t head, int32_t live) {
    ASSERT_TRUE(growPointBuffers(sim_, 1));
    ASSERT_EQ(sim_->pointCapacity, kMinRingCapacity);
    sim_->pointHead = head;
    sim_->pointCount = live;
    PointSpawnBatch b;
    b.count = live;
    b.expiry = 1e9f;
    sim_->spawnBatches.push_back(b);
  }
  SimSolver* sim_ = nullptr;
  std::unique_ptr<SimParams> params_;
};

TEST_F(PointRing, NewPointsFollowTheLivePointsAndWrap) {
  struct Case {
    int32_t live;
    int32_t firstSlot;  // ring index of the first new point
  };
  for (const Case c : {Case{10000, 4464}, Case{2000, 62000}}) {
    SCOPED_TRACE(c.live);
    sim_->spawnBatches.clear();
    placeLive(60000, c.live);
    std::vector<NmbSimPoint> fresh = taggedPoints(5000, 1.0f);
    frame(fresh);
    EXPECT_EQ(sim_->pointCount, c.live + 5000);
    EXPECT_EQ(sim_->pointHead, 60000);
    const std::vector<NmbSimPoint> r = ring();
    for (int32_t i = 0; i < 5000; ++i) {
      const int32_t slot = (c.firstSlot + i) % kMinRingCapacity;
      ASSERT_EQ(r[size_t(slot)].birth, 1.0f + float(i)) << "point " << i;
    }
  }
  // The wrapped case ends at 1,463.
  EXPECT_EQ((62000 + 4999) % kMinRingCapacity, 1463);
}

TEST_F(PointRing, GrowthDoublesWithAFloorAndKeepsRingOrder) {
  EXPECT_EQ(pointRingGrowthCapacity(0, 10), 65536);
  EXPECT_EQ(pointRingGrowthCapacity(65536, 100000), 131072);
  EXPECT_EQ(pointRingGrowthCapacity(65536, 200000), 250000);
  EXPECT_EQ(pointRingGrowthCapacity(131072, 131072), 131072);

  // 10,000 live points from head 60,000 (wrapping); every slot tagged by its index.
  placeLive(60000, 10000);
  std::vector<NmbSimPoint> fill = taggedPoints(kMinRingCapacity, 0.0f);
  ASSERT_EQ(cudaMemcpy(sim_->pointRecords.data, fill.data(), fill.size() * sizeof(NmbSimPoint),
                       cudaMemcpyHostToDevice),
            cudaSuccess);
  ASSERT_TRUE(growPointBuffers(sim_, 100000));
  EXPECT_EQ(sim_->pointCapacity, 131072);
  EXPECT_EQ(sim_->pointHead, 0);
  EXPECT_GE(sim_->pointSegmentCapacity, 131072);
  const std::vector<NmbSimPoint> r = ring();
  for (int32_t k = 0; k < 10000; ++k) ASSERT_EQ(r[size_t(k)].birth, float((60000 + k) % kMinRingCapacity)) << k;
}

TEST_F(PointRing, AFailedGrowthLeavesTheRingAndDropsTheFrame) {
  placeLive(0, 0);
  sim_->spawnBatches.clear();
  std::vector<NmbSimPoint> a = taggedPoints(100, 0.0f);
  frame(a);
  ASSERT_EQ(sim_->pointCount, 100);
  void* before = sim_->pointRecords.data;
  nmb::testing::failAllocationsAbove(sim_->pointCapacity * sizeof(NmbSimPoint));  // no room for a bigger ring
  std::vector<NmbSimPoint> big = taggedPoints(70000, 1000.0f);
  frame(big);
  nmb::testing::resetHooks();
  EXPECT_EQ(sim_->pointCount, 100);
  EXPECT_EQ(sim_->pointCapacity, kMinRingCapacity);
  EXPECT_EQ(sim_->pointRecords.data, before);
  EXPECT_EQ(sim_->spawnBatches.size(), 1u);
}

TEST_F(PointRing, TheCapKeepsTheNewestMillion) {
  std::vector<NmbSimPoint> old = taggedPoints(1000, -5.0f);
  frame(old);
  std::vector<NmbSimPoint> fresh(1500000, taggedPoint(0.0f));
  for (size_t i = 0; i < fresh.size(); ++i) fresh[i].birth = float(i);
  frame(fresh);
  EXPECT_EQ(sim_->pointCount, kMaxRingPoints);
  ASSERT_EQ(sim_->spawnBatches.size(), 1u);  // the older batch is retired before it expires
  EXPECT_EQ(sim_->spawnBatches.front().count, kMaxRingPoints);
  std::vector<NmbSimPoint> r(2);
  const NmbSimPoint* base = sim_->pointRecords.as<NmbSimPoint>();
  const int32_t s = sim_->pointHead;
  ASSERT_EQ(cudaMemcpy(&r[0], base + s, sizeof(NmbSimPoint), cudaMemcpyDeviceToHost), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(&r[1], base + (s + kMaxRingPoints - 1) % sim_->pointCapacity, sizeof(NmbSimPoint),
                       cudaMemcpyDeviceToHost),
            cudaSuccess);
  EXPECT_EQ(r[0].birth, 500000.0f);
  EXPECT_EQ(r[1].birth, 1499999.0f);
}

TEST_F(PointRing, ABatchWaitsBehindAnUnexpiredFrontBatch) {
  std::vector<NmbSimPoint> a = taggedPoints(10, 0.0f), b = taggedPoints(20, 0.0f);
  for (auto& p : a) p.life = 5.0f;  // expires at 5 + its birth (up to 14)
  for (auto& p : b) p.life = 1.0f;  // expires at 20 at the latest
  for (auto& p : b) p.birth = 0.0f;
  frame(a, 0.0f);
  frame(b, 0.0f);
  ASSERT_EQ(sim_->spawnBatches.size(), 2u);
  std::vector<NmbSimPoint> none;
  frame(none, 2.0f);  // b has expired, a has not: both stay
  EXPECT_EQ(sim_->pointCount, 30);
  frame(none, 14.0f);  // a expires, then b behind it
  EXPECT_EQ(sim_->pointCount, 0);
  EXPECT_EQ(sim_->pointHead, 0);
}

TEST_F(PointRing, OverLifeRowsAreSharedAndLimited) {
  std::vector<float> ones(kOverLifeRowFloats, 1.0f);
  EXPECT_EQ(uploadOverLifeTable(sim_, ones.data()), 0);
  std::vector<float> row(kOverLifeRowFloats, 0.5f);
  EXPECT_EQ(uploadOverLifeTable(sim_, row.data()), 1);
  EXPECT_EQ(uploadOverLifeTable(sim_, row.data()), 1);
  for (int32_t r = 2; r <= 32; ++r) {
    row[0] = float(r) / 100.0f;
    EXPECT_EQ(uploadOverLifeTable(sim_, row.data()), r);
  }
  row[0] = 0.99f;
  EXPECT_EQ(uploadOverLifeTable(sim_, row.data()), 0);  // the table is full
  std::vector<float> table(kOverLifeTableFloats);
  ASSERT_EQ(cudaMemcpy(table.data(), sim_->overLifeTable.data, table.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(table[kOverLifeRowFloats * 31], 32.0f / 100.0f);
  EXPECT_EQ(table[kOverLifeRowFloats * 31 + 1], 0.5f);
}

TEST_F(PointRing, NewPointsGetTheirStateAndLifeRow) {
  // Slots 1 and 3 have curves; slot 2's are all 1.
  for (int32_t k : {0, 1, 2}) {
    params_->pointSlotUsed[k] = 1;
    for (int c = 0; c < kOverLifeCurves; ++c)
      for (int i = 0; i < kCurveSamples; ++i) params_->pointOverLife[k][c][i] = k == 1 ? 1.0f : 0.25f;
  }
  std::vector<NmbSimPoint> pts = taggedPoints(7, 0.0f);
  const int32_t ids[7] = {1, 2, 3, 0, 9, -1, -2147483647};
  for (int i = 0; i < 7; ++i) {
    pts[size_t(i)].lifeRow = ids[i];
    pts[size_t(i)].position[0] = float(i);
    pts[size_t(i)].velocity[1] = float(-i);
  }
  const PointsFrameSummary s = frame(pts);
  EXPECT_EQ(s.anyOverLife, 1);
  const std::vector<NmbSimPoint> r = ring();
  const std::vector<NmbPointState> st = states();
  const int32_t rows[7] = {1, 0, 1, 0, 0, 0, 0};  // slots 1 and 3 share one row
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(r[size_t(i)].lifeRow, rows[i]) << i;
    EXPECT_EQ(st[size_t(i)].position[0], float(i));
    EXPECT_EQ(st[size_t(i)].velocity[1], float(-i));
    EXPECT_EQ(st[size_t(i)].dead, 0.0f);
    EXPECT_EQ(st[size_t(i)].burnStart, kNoBurnStart);
    EXPECT_EQ(st[size_t(i)].contactTime, kNoBurnStart);
    EXPECT_EQ(st[size_t(i)].attached, 0);
  }
}

TEST_F(PointRing, SummaryOfTheLivePoints) {
  std::vector<NmbSimPoint> pts = taggedPoints(3, 0.0f);
  for (auto& p : pts) {
    p.birth = 0.0f;
    p.push = 0.5f;
    p.life = 2.0f;
  }
  pts[0].flame = 3.0f;
  pts[0].temperature = 7.0f;
  pts[1].velocity[0] = 10.0f;
  pts[2].birth = 5.0f;  // born after the frame: its heat does not count
  pts[2].flame = 100.0f;
  pts[2].fadeWithAge = 0.5f;
  PointsFrameSummary s = frame(pts);
  EXPECT_EQ(s.pointHeat, 3.0f);
  EXPECT_EQ(s.pointTemperature, 7.0f);
  EXPECT_FLOAT_EQ(s.maxPointSpeed, 5.0f);
  EXPECT_EQ(s.uniformBlend, 0.5f);
  EXPECT_EQ(s.anyBlendOverride, 1);
  EXPECT_EQ(s.carriesColour, 0);
  EXPECT_EQ(s.anyOverLife, 0);
  // A batch with another push: no common push.
  std::vector<NmbSimPoint> other = taggedPoints(1, 0.0f);
  other[0].push = 1.0f;
  other[0].colour[0] = 0.2f;
  s = frame(other);
  EXPECT_EQ(s.uniformBlend, -1.0f);
  EXPECT_EQ(s.carriesColour, 1);
}

TEST(PointBallistic, FallsUnderGravityAndRelaxesUnderDrag) {
  const float zero[3] = {0, 0, 0}, at[3] = {2, -1, 5}, v0[3] = {1, 4, -2};
  float p[3], v[3];
  // One second under gravity 9.8 down y: x + v t - (0, 4.9, 0).
  advancePointBallistic(at, v0, 0.0f, 9.8f, zero, zero, 1.0f, p, v);
  const float fallen[3] = {3.0f, -1.9f, 3.0f}, falling[3] = {1.0f, -5.8f, -2.0f};
  for (int a = 0; a < 3; ++a) {
    EXPECT_NEAR(p[a], fallen[a], 1e-5f) << a;
    EXPECT_NEAR(v[a], falling[a], 1e-5f) << a;
  }
  // With drag k the velocity relaxes to the target wind W:
  // x + W t + (v - W) (1 - e^(-k t)) / k, here after e^(-40).
  const float target[3] = {3.0f, -1.0f, 0.5f};
  advancePointBallistic(at, v0, 2.0f, 0.0f, zero, target, 20.0f, p, v);
  const float drifted[3] = {61.0f, -18.5f, 13.75f};
  for (int a = 0; a < 3; ++a) {
    EXPECT_NEAR(v[a], target[a], 1e-5f) << a;
    EXPECT_NEAR(p[a], drifted[a], 1e-3f) << a;
  }
}

// A batch's fastest push speed is push x the larger of a point's speeds at
// birth and at the end of its life, each the full length of its velocity.
TEST(PointBatch, FastestPushSpeedUsesTheWholeVelocity) {
  struct Case {
    float velocity[3];
    float gravity, life, push;
    float expected;
  };
  const Case cases[] = {
      {{3.0f, 4.0f, 12.0f}, 0.0f, 1.0f, 0.5f, 6.5f},     // |v| = 13 throughout
      {{0.0f, -7.0f, 0.0f}, 0.0f, 2.0f, 1.0f, 7.0f},     // straight down
      {{0.0f, 2.0f, 0.0f}, 1.5f, 4.0f, 2.0f, 8.0f},      // ends at (0, -4, 0)
      {{2.0f, 3.0f, 6.0f}, 0.25f, 4.0f, 0.75f, 5.25f},  // |(2, 3, 6)| = 7 beats |(2, 2, 6)|
  };
  const NmbPointLifeMap map{};
  for (const Case& c : cases) {
    NmbSimPoint p = taggedPoint(0.0f);
    for (int a = 0; a < 3; ++a) p.velocity[a] = c.velocity[a];
    p.gravity = c.gravity;
    p.life = c.life;
    p.push = c.push;
    const PointSpawnBatch b = buildSpawnBatch(&p, 1, map);
    EXPECT_NEAR(b.maxPushSpeed, c.expected, 1e-4f) << c.velocity[0] << "," << c.velocity[1] << "," << c.velocity[2];
  }
}

}  // namespace

#endif
