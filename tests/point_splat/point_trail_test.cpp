// Point trails: the frame's set-up (copy cap counted, arrays grown), the
// copies the trail kernel writes behind each point (even split of a flat
// taper, no trail in the birth substep or under half a voxel, a ballistic
// trail on its curved path under gravity and drag), the deposit
// of a trail equal to its head's, and the point guides read back from the
// ring, on the strict device layer.
#include "nmb_cuda.h"

#include "point_words.h"
#include "step_fixture.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/frame_constants.h"
#include "step/point_trail_frame.h"
#include "core/sim_utils.h"
#include "core/step_frame.h"
#include "step/step_stages.h"
#include "sources/point_advection.h"
#include "sources/point_preview.h"
#include "sources/point_splat.h"
#include "sources/points_frame.h"
#include "sources/services.h"
#include "sources/trail_record.h"

#if defined(NMB_BACKEND_CPU)

namespace {

constexpr float kStart = 1.0f;  // the substep under test
constexpr float kEnd = 1.1f;

// A ballistic point of emitter slot 1, born at `birth` at `at`, moving at `v`.
NmbSimPoint movingPoint(const float at[3], const float v[3], float birth, float size) {
  NmbSimPoint p{};
  for (int a = 0; a < 3; ++a) {
    p.position[a] = at[a];
    p.velocity[a] = v[a];
  }
  p.birth = birth;
  p.life = 10.0f;
  p.size = size;
  p.density = 1.0f;
  p.strength = 0.05f;
  p.push = 1.0f;
  p.radiusFactor = 1.0f;
  p.colour[0] = p.colour[1] = p.colour[2] = -1.0f;
  p.emitterSlot = 1;
  p.seed = 1234u;
  return p;
}

class PointTrails : public step_test::StepTest {
 protected:
  void SetUp() override {
    StepTest::SetUp();
    params_ = step_test::quietFrame(1, kEnd - kStart);
    trails(4, 1.0f, kTaperAll, false);
    fresh();
  }
  // A new solver with empty point ring and grid.
  void fresh() {
    if (sim_) destroySimSolver(sim_);
    sim_ = nullptr;
    ASSERT_TRUE(createSimSolver(&sim_, 256, 96, false, false));
    const float zero[3] = {0.0f, 0.0f, 0.0f};
    ASSERT_EQ(uploadPointFieldOffset(zero, &sim_->stream), cudaSuccess);
    ASSERT_TRUE(uploadControlConstants(params_, false));
    const uint64_t slots = static_cast<uint64_t>(sim_->tileCapacity);
    ASSERT_TRUE(allocDeviceArray32(&sim_->pointTileCount, slots));
    ASSERT_TRUE(allocDeviceArray32(&sim_->pointTileOffset, slots));
    ASSERT_TRUE(allocDeviceArray32(&sim_->pointTileCursor, slots));
    ASSERT_TRUE(allocDeviceArray32(&sim_->pointListCounters, 2));
  }
  void TearDown() override {
    if (sim_) sim_->pointCount = 0;
    params_.newPoints = nullptr;
    StepTest::TearDown();
  }

  // A slot's trails (emitter slot + 1 of its points): copies, length in
  // frames, taper mode, velocity blur, a flat taper of 1.
  void trails(int32_t copies, float length, int32_t mode, bool blur, int32_t slot = 0) {
    params_.trailSlotUsed[slot] = 1;
    float* w = params_.trailSettings[slot];
    std::fill(w, w + kTrailSettingWords, 0.0f);
    storeWord(w + kTrailCopiesWord, copies);
    w[kTrailLengthWord] = length;
    storeWord(w + kTrailTaperModeWord, mode);
    storeWord(w + kTrailBlurWord, blur ? 1 : 0);
    for (int i = 0; i < kTrailTaperSamples; ++i) w[kTrailTaperWord + i] = 1.0f;
  }
  void taper(float first, float last) {
    for (int i = 0; i < kTrailTaperSamples; ++i)
      params_.trailSettings[0][kTrailTaperWord + i] = first + (last - first) * static_cast<float>(i) / 31.0f;
  }

  // Puts the points into the ring, sets up the frame's trails and moves the
  // points through the substep [kStart, kEnd].
  void step(std::vector<NmbSimPoint> points) {
    params_.newPoints = points.data();
    params_.newPointCount = static_cast<int32_t>(points.size());
    PointsFrameSummary summary;
    runPointsFrame(sim_, params_, &summary);
    params_.newPoints = nullptr;
    params_.newPointCount = 0;
    preparePointTrails(sim_, params_);
    launchPointMotion(sim_, NmbPointSolids{}, kStart, kEnd);
    sim_->pointFrameEnd = kEnd;
    syncCudaStream(&sim_->stream);
    ASSERT_TRUE(checkCudaError(nullptr));
  }
  std::vector<NmbPointSeg> segments() {
    const size_t n = size_t(sim_->pointCount) * size_t(std::max(sim_->trailSegmentCount, 1));
    std::vector<NmbPointSeg> out(n);
    EXPECT_EQ(cudaMemcpy(out.data(), sim_->pointSegments.data, n * sizeof(NmbPointSeg), cudaMemcpyDeviceToHost),
              cudaSuccess);
    return out;
  }
  std::vector<float> factors() {
    const size_t n = size_t(sim_->pointCount) * size_t(std::max(sim_->trailSegmentCount, 1));
    std::vector<float> out(n);
    EXPECT_EQ(cudaMemcpy(out.data(), sim_->pointSegmentTrail.data, n * 4, cudaMemcpyDeviceToHost), cudaSuccess);
    return out;
  }

  // The activation's marks and lists over the substep's segments, then the
  // "points splat" stage.
  void splat() {
    const int32_t before = activeCount();
    zeroDeviceArray32(&sim_->pointListCounters, &sim_->stream);
    launchPointTileMarks(sim_, false);
    launchPointTileMarks(sim_, true);
    const int32_t after = activeCount();
    if (after > before) {
      ASSERT_TRUE(resizeFieldChannels(sim_, usedSlots()));
      zeroNewSlots(sim_, before, after - before);
    }
    int32_t entries = 0;
    ASSERT_EQ(cudaMemcpy(&entries, sim_->pointListCounters.data, 4, cudaMemcpyDeviceToHost), cudaSuccess);
    ASSERT_GT(entries, 0);
    if (sim_->pointList.count < static_cast<uint64_t>(entries))
      ASSERT_TRUE(allocDeviceArray32(&sim_->pointList, static_cast<uint64_t>(entries)));
    buildPointTileLists(sim_, entries);
    StepFrameValues f{};
    f.activeCount = after;
    f.pointEntries = entries;
    initPointsFrameSummary(&f.points);
    f.points.uniformBlend = 1.0f;
    sim_->stepFrame = &f;
    runPointsSplatStage(sim_, params_, 0);
    sim_->stepFrame = nullptr;
    syncCudaStream(&sim_->stream);
    ASSERT_TRUE(checkCudaError(nullptr));
  }
  // Density over the core voxels of every active tile.
  double totalDensity() {
    syncCudaStream(&sim_->stream);
    std::vector<uint16_t> c(size_t(std::max(usedSlots(), 1)) * kTileValues);
    EXPECT_EQ(cudaMemcpy(c.data(), sim_->density.data, c.size() * 2, cudaMemcpyDeviceToHost), cudaSuccess);
    std::vector<int32_t> active(static_cast<size_t>(activeCount()));
    EXPECT_EQ(cudaMemcpy(active.data(), sim_->activeList.data, active.size() * 4, cudaMemcpyDeviceToHost),
              cudaSuccess);
    double sum = 0.0;
    for (int32_t s : active)
      for (int32_t z = 0; z < 32; ++z)
        for (int32_t y = 0; y < 32; ++y)
          for (int32_t x = 0; x < 32; ++x) sum += halfValue(c[tileValueIndex(s, x, y, z)]);
    return sum;
  }

  // The deposit weight the advection gives a point alive through the substep.
  static float headWeight(const NmbSimPoint& p) {
    return pointWeight(p, PointInterval{kStart, kEnd}, kStart, kEnd, false, 0.0f);
  }

  SimParams params_{};
};

// 16 copies asked for with 500,000, 1,000,000 and 300,000 live points get 7,
// 3 and 12, and every capped frame is counted, even when the arrays then
// cannot grow (trails are off for that frame). A small frame grows them.
TEST_F(PointTrails, CappedFramesAreCountedAndArraysGrow) {
  trails(16, 1.0f, kTaperAll, false);
  struct Case {
    int32_t live, copies;
  };
  const Case cases[] = {{500000, 7}, {1000000, 3}, {300000, 12}};
  int32_t hits = 0;
  for (const Case& c : cases) {
    sim_->pointCount = c.live;
    bool capped = false;
    EXPECT_EQ(static_cast<int32_t>(buildPointTrailFrame(params_, c.live, &capped).trail[0][0]), c.copies);
    nmb::testing::failNthAllocation(1);  // no room for live x m segments here
    preparePointTrails(sim_, params_);
    nmb::testing::failNthAllocation(0);
    EXPECT_EQ(sim_->trailCapHits, ++hits) << c.live;
    EXPECT_FALSE(sim_->trailsOn);
    EXPECT_EQ(sim_->trailSegmentCount, 1);
    EXPECT_EQ(sim_->trailFrame.subIntervals, 0);
  }

  sim_->pointCount = 1000;
  preparePointTrails(sim_, params_);
  EXPECT_EQ(sim_->trailCapHits, hits);
  EXPECT_TRUE(sim_->trailsOn);
  EXPECT_EQ(sim_->trailSegmentCount, 17);
  EXPECT_GE(sim_->pointSegmentCapacity, 17000);
  EXPECT_GE(sim_->pointSegmentTrail.count, 17000u);

  params_.trailSlotUsed[0] = 0;
  preparePointTrails(sim_, params_);
  EXPECT_FALSE(sim_->trailsOn);
  EXPECT_EQ(sim_->trailSegmentCount, 1);
}

// "All" with a flat taper: n copies each weigh w / (n + 1), spaced evenly
// back along the path over the trail length; with velocity blur the two end
// copies weigh half the inner ones and the copies join into one streak.
TEST_F(PointTrails, FlatTaperSplitsTheWeightEvenly) {
  const float at[3] = {0.0f, 96.0f, 104.0f}, v[3] = {100.0f, 30.0f, -20.0f};
  const NmbSimPoint p = movingPoint(at, v, 0.0f, 3.0f);
  const float w = headWeight(p);
  const float trailTime = 1.0f * (kEnd - kStart);  // one frame of one substep
  for (const bool blur : {false, true}) {
    fresh();
    trails(4, 1.0f, kTaperAll, blur);
    step({p});
    ASSERT_TRUE(sim_->trailsOn);
    ASSERT_EQ(sim_->trailSegmentCount, 5);
    const std::vector<NmbPointSeg> s = segments();
    const std::vector<float> heat = factors();
    float sum = 0.0f;
    for (int32_t c = 0; c <= 4; ++c) {
      const float share = blur ? (c == 0 || c == 4 ? 0.125f : 0.25f) : 0.2f;
      EXPECT_NEAR(s[c].weight, share * w, 1e-6f) << c << " blur " << blur;
      EXPECT_FLOAT_EQ(s[c].radius, 3.0f);
      EXPECT_GT(heat[c], 0.0f);
      sum += s[c].weight;
      // Copy c starts and ends c/4 of the trail back (blur: half a step
      // further and nearer) on the path at + v t, the substep being t = 1 .. 1.1.
      const float s0 = static_cast<float>(c) / 4.0f;
      const float hi = blur ? std::min(s0 + 0.125f, 1.0f) : s0, lo = blur ? std::max(s0 - 0.125f, 0.0f) : s0;
      for (int a = 0; a < 3; ++a) {
        EXPECT_NEAR(s[c].start[a], at[a] + v[a] * (kStart - trailTime * hi), 1e-3f) << c << " axis " << a;
        EXPECT_NEAR(s[c].end[a], at[a] + v[a] * (kEnd - trailTime * lo), 1e-3f) << c << " axis " << a;
      }
    }
    EXPECT_NEAR(sum, w, 1e-5f);
  }
}

// Where a point born at `at` with velocity `v` is `t` after its birth under
// gravity g (down y) and drag k toward the wind: the exact solution of
// dv/dt = (0, -g, 0) + k (wind - v), in double.
std::array<double, 6> fallingPointAt(const float at[3], const float v[3], double g, double k, const float wind[3],
                                     double t) {
  std::array<double, 6> out{};
  for (int a = 0; a < 3; ++a) {
    const double terminal = wind[a] - (a == 1 ? g / k : 0.0);
    const double e = std::exp(-k * t);
    out[size_t(a)] = at[a] + terminal * t + (v[a] - terminal) * (1.0 - e) / k;
    out[size_t(3 + a)] = terminal + (v[a] - terminal) * e;
  }
  return out;
}

// A ballistic point under strong gravity and drag toward a wind turns within
// the substep: its copies lie on the curved path c/4 of the trail back, and
// the spread of the trail factors reads the length of the mean of the start
// and end velocities, which differ on every axis.
TEST_F(PointTrails, ABallisticTrailFollowsItsCurvedPath) {
  const float at[3] = {40.0f, 150.0f, 60.0f}, v[3] = {90.0f, 35.0f, -50.0f}, wind[3] = {-30.0f, 10.0f, 45.0f};
  const double g = 900.0, k = 4.0, birth = 0.85;
  NmbSimPoint p = movingPoint(at, v, static_cast<float>(birth), 2.0f);
  p.gravity = static_cast<float>(g);
  p.drag = static_cast<float>(k);
  for (int a = 0; a < 3; ++a) p.wind[a] = wind[a];
  const float w = headWeight(p);
  const double T = 1.0 * (kEnd - kStart), R = 2.0;
  step({p});
  ASSERT_EQ(sim_->trailSegmentCount, 5);
  const std::vector<NmbPointSeg> s = segments();
  const std::vector<float> heat = factors();

  const std::array<double, 6> first = fallingPointAt(at, v, g, k, wind, kStart - birth);
  const std::array<double, 6> last = fallingPointAt(at, v, g, k, wind, kEnd - birth);
  double mean2 = 0.0, head2 = 0.0;
  for (int a = 0; a < 3; ++a) {
    mean2 += std::pow(0.5 * (first[size_t(3 + a)] + last[size_t(3 + a)]), 2);
    head2 += std::pow(last[size_t(a)] - first[size_t(a)], 2);
  }
  const double len0 = std::max(std::sqrt(head2), 2.0 * R);
  const double spread = std::max(len0 * 5.0 / (len0 + std::sqrt(mean2) * T), 1.0);
  ASSERT_GT(spread, 1.2);
  for (int32_t c = 0; c <= 4; ++c) {
    const double back = T * c / 4.0;
    const std::array<double, 6> a0 = fallingPointAt(at, v, g, k, wind, kStart - birth - back);
    const std::array<double, 6> a1 = fallingPointAt(at, v, g, k, wind, kEnd - birth - back);
    double span2 = 0.0;
    for (int a = 0; a < 3; ++a) {
      EXPECT_NEAR(s[c].start[a], a0[size_t(a)], 2e-3) << c << " " << a;
      EXPECT_NEAR(s[c].end[a], a1[size_t(a)], 2e-3) << c << " " << a;
      span2 += std::pow(a1[size_t(a)] - a0[size_t(a)], 2);
    }
    const double want = std::max(std::sqrt(span2), 2.0 * R) / len0 * w / spread;
    EXPECT_NEAR(heat[c], want, 1e-4 * want) << c;
  }
}

// Jitter along slides a copy along the trail, both ends alike: on a straight
// path every copy keeps the head's length on each axis while some leave the
// even spacing they have without jitter.
TEST_F(PointTrails, JitterAlongSlidesCopiesWithoutStretchingThem) {
  const float at[3] = {0.0f, 93.0f, 108.0f}, v[3] = {100.0f, -30.0f, 20.0f};
  const NmbSimPoint p = movingPoint(at, v, 0.0f, 3.0f);
  step({p});
  const std::vector<NmbPointSeg> even = segments();
  fresh();
  params_.trailSettings[0][kTrailAlongWord] = 1.0f;
  step({p});
  ASSERT_EQ(sim_->trailSegmentCount, 5);
  const std::vector<NmbPointSeg> s = segments();
  float slid = 0.0f;
  for (int32_t c = 0; c <= 4; ++c) {
    for (int a = 0; a < 3; ++a)
      EXPECT_NEAR(s[c].end[a] - s[c].start[a], v[a] * (kEnd - kStart), 1e-3f) << "copy " << c << " axis " << a;
    // Slid along the path: the same fraction of v on every axis.
    const float along = (s[c].start[0] - even[c].start[0]) / v[0];
    for (int a = 1; a < 3; ++a)
      EXPECT_NEAR(s[c].start[a] - even[c].start[a], along * v[a], 1e-3f) << "copy " << c << " axis " << a;
    slid = std::max(slid, std::fabs(s[c].start[0] - even[c].start[0]));
  }
  EXPECT_GT(slid, 0.1f);
}

// A point born in this substep has no history behind it: every copy lies on
// its own path from the birth position on. A point moving less than half a
// voxel over its trail keeps its one segment without jitter, and gets copies
// once it is jittered.
TEST_F(PointTrails, NoTrailInTheBirthSubstepOrUnderHalfAVoxel) {
  const float at[3] = {100.0f, 84.0f, 117.0f}, fast[3] = {80.0f, -45.0f, 36.0f};
  step({movingPoint(at, fast, kStart, 3.0f)});
  std::vector<NmbPointSeg> s = segments();
  for (int32_t c = 0; c <= 4; ++c) {
    ASSERT_GT(s[c].weight, 0.0f);
    // Nothing reaches behind the birth: each end lies on the path at + v u
    // with u in 0 .. 0.1 (the substep), the same u on every axis.
    const float u = (s[c].end[0] - at[0]) / fast[0];
    EXPECT_GE(u, -1e-6f) << c;
    EXPECT_LE(u, 0.1f + 1e-6f) << c;
    for (int a = 0; a < 3; ++a) {
      EXPECT_FLOAT_EQ(s[c].start[a], at[a]) << c << " axis " << a;
      EXPECT_NEAR(s[c].end[a], at[a] + fast[a] * u, 1e-3f) << c << " axis " << a;
    }
  }
  fresh();

  const float slow[3] = {2.4f, -2.0f, 2.2f};  // 0.38 voxels over the trail
  const NmbSimPoint p = movingPoint(at, slow, 0.0f, 3.0f);
  step({p});
  s = segments();
  std::vector<float> heat = factors();
  EXPECT_NEAR(s[0].weight, headWeight(p), 1e-6f);
  EXPECT_FLOAT_EQ(heat[0], s[0].weight);
  for (int32_t c = 1; c <= 4; ++c) {
    EXPECT_EQ(s[c].weight, 0.0f) << c;
    EXPECT_EQ(heat[c], 0.0f) << c;
  }
  fresh();

  params_.trailSettings[0][kTrailAcrossWord] = 2.0f;
  step({p});
  s = segments();
  for (int32_t c = 0; c <= 4; ++c) EXPECT_NEAR(s[c].weight, 0.2f * headWeight(p), 1e-6f) << c;
}

// Whatever the taper and its mode, the copies of a trail deposit in all the
// density that the head alone would, also for a point whose emitter asks for
// fewer copies than the frame holds (its spare copies weigh nothing).
TEST_F(PointTrails, TrailDepositsWhatItsHeadWould) {
  const float at[3] = {0.0f, 93.0f, 108.0f}, v[3] = {100.0f, 30.0f, -25.0f};
  std::vector<NmbSimPoint> points = {movingPoint(at, v, 0.0f, 5.0f)};
  const float at2[3] = {40.0f, 0.0f, 120.0f}, v2[3] = {-20.0f, 110.0f, 10.0f};
  points.push_back(movingPoint(at2, v2, 0.0f, 4.0f));
  points.back().seed = 99u;
  points.back().emitterSlot = 2;

  params_.trailSlotUsed[0] = 0;
  step(points);
  ASSERT_FALSE(sim_->trailsOn);
  splat();
  const double head = totalDensity();
  ASSERT_GT(head, 0.0);

  struct Case {
    int32_t mode;
    bool blur;
    float jitterAcross;
  };
  const Case cases[] = {{kTaperAll, false, 0.0f}, {kTaperDensityOnly, true, 0.0f},
                        {kTaperDensityAndScale, false, 1.5f}, {kTaperAll, true, 1.0f}};
  for (const Case& c : cases) {
    fresh();
    trails(6, 1.5f, c.mode, c.blur);
    trails(2, 1.0f, c.mode, c.blur, 1);
    taper(1.0f, 0.8f);
    params_.trailSettings[0][kTrailAcrossWord] = c.jitterAcross;
    step(points);
    ASSERT_TRUE(sim_->trailsOn);
    splat();
    EXPECT_NEAR(totalDensity(), head, 0.02 * head) << "mode " << c.mode << " blur " << c.blur;
  }
}

// ---- guides ------------------------------------------------------------------------------

TEST(PointGuideThinning, StrideKeepsTheSamplesWithinTheLimit) {
  const PreviewThinning a = previewThinning(1000000, 1000000, kPointGuideLimit);
  EXPECT_EQ(a.stride, 3);
  EXPECT_EQ(a.count, 333334);
  const PreviewThinning b = previewThinning(1000, 1000, kPointGuideLimit);
  EXPECT_EQ(b.stride, 1);
  EXPECT_EQ(b.count, 1000);
  // Trail segments: 250,000 points with 4 segments each.
  const PreviewThinning c = previewThinning(1000000, 250000, kTrailGuideLimit);
  EXPECT_EQ(c.stride, 4);
  EXPECT_EQ(c.count, 62500);
}

// Every third point of ten is sampled; a dead point, one not yet born and one
// past its life give no record; a burning point's age runs from its fraction
// at contact to 1 over its burn time.
TEST_F(PointTrails, PointGuidesShowTheLivingSampledPoints) {
  std::vector<NmbSimPoint> points;
  for (int32_t i = 0; i < 10; ++i) {
    const float at[3] = {10.0f * i, 50.0f, 60.0f}, v[3] = {1.0f, 0.0f, 0.0f};
    points.push_back(movingPoint(at, v, 0.0f, 2.0f));
  }
  points[3].collideWith = 1;          // coupled: shown where its state is
  points[6].birth = 5.0f;             // not yet born at the frame's end
  points[9].life = 0.5f;              // past its life
  step(points);
  sim_->pointFrameEnd = 2.0f;
  // Point 3 sits at its state's position; make it burn from t = 1.5 for 1 s.
  NmbPointState st{};
  const int32_t ring3 = (sim_->pointHead + 3) % sim_->pointCapacity;
  ASSERT_EQ(cudaMemcpy(&st, sim_->pointStates.as<NmbPointState>() + ring3, sizeof(st), cudaMemcpyDeviceToHost),
            cudaSuccess);
  st.position[0] = 7.0f;
  st.burnStart = 1.5f;
  NmbSimPoint burner = points[3];
  burner.burnTime = 1.0f;
  ASSERT_EQ(cudaMemcpy(sim_->pointStates.as<NmbPointState>() + ring3, &st, sizeof(st), cudaMemcpyHostToDevice),
            cudaSuccess);
  ASSERT_EQ(cudaMemcpy(sim_->pointRecords.as<NmbSimPoint>() + ring3, &burner, sizeof(burner), cudaMemcpyHostToDevice),
            cudaSuccess);

  std::vector<float> out;
  ASSERT_EQ(collectPointPreview(sim_, out, 4), 2);  // samples 0, 3, 6, 9: 6 unborn, 9 expired
  ASSERT_EQ(out.size(), 10u);
  EXPECT_FLOAT_EQ(out[0], 2.0f);  // point 0 at 0 + 1 x 2 s
  EXPECT_FLOAT_EQ(out[3], 2.0f);
  EXPECT_NEAR(out[4], 0.2f, 1e-6f);
  EXPECT_FLOAT_EQ(out[5], 7.0f);
  const float u0 = 1.5f / 10.0f;
  EXPECT_NEAR(out[9], u0 + 0.5f * (1.0f - u0), 1e-6f);

  // Dead: no record.
  st.dead = 1.0f;
  ASSERT_EQ(cudaMemcpy(sim_->pointStates.as<NmbPointState>() + ring3, &st, sizeof(st), cudaMemcpyHostToDevice),
            cudaSuccess);
  EXPECT_EQ(collectPointPreview(sim_, out, 4), 1);
  EXPECT_EQ(collectPointPreview(sim_, out, 0), 0);
  EXPECT_TRUE(out.empty());
}

// A preview launch that cannot run gives no records, never the ones an
// earlier call left in the scratch.
TEST_F(PointTrails, FailedGuideLaunchGivesNoRecords) {
  const float at[3] = {0.0f, 93.0f, 108.0f}, v[3] = {100.0f, 30.0f, -25.0f};
  step({movingPoint(at, v, 0.0f, 3.0f)});
  std::vector<float> points, trail;
  ASSERT_EQ(collectPointPreview(sim_, points, 100), 1);
  ASSERT_EQ(collectPointTrailPreview(sim_, trail, 100), 5);
  // A device the kernels were not built for refuses every launch.
  nmb::testing::setComputeCapability(6, 1);
  EXPECT_EQ(collectPointPreview(sim_, points, 100), 0);
  EXPECT_TRUE(points.empty());
  EXPECT_EQ(collectPointTrailPreview(sim_, trail, 100), 0);
  EXPECT_TRUE(trail.empty());
  nmb::testing::setComputeCapability(7, 5);
  EXPECT_EQ(collectPointPreview(sim_, points, 100), 1);
}

// Trail guides: one record per weighted copy with the copy's ends, its taper
// and the sample index; none when the last frame had no trails.
TEST_F(PointTrails, TrailGuidesFollowTheCopies) {
  const float at[3] = {0.0f, 96.0f, 104.0f}, v[3] = {100.0f, 30.0f, -20.0f};
  trails(4, 1.0f, kTaperDensityOnly, false);
  taper(1.0f, 0.5f);
  step({movingPoint(at, v, 0.0f, 3.0f)});
  const std::vector<NmbPointSeg> s = segments();
  std::vector<float> out;
  ASSERT_EQ(collectPointTrailPreview(sim_, out, 100), 5);
  for (int32_t c = 0; c <= 4; ++c) {
    const float* r = out.data() + c * kTrailGuideFloats;
    for (int a = 0; a < 3; ++a) {
      EXPECT_FLOAT_EQ(r[a], s[c].start[a]) << c << " axis " << a;
      EXPECT_FLOAT_EQ(r[3 + a], s[c].end[a]) << c << " axis " << a;
    }
    EXPECT_FLOAT_EQ(r[6], 3.0f);  // radius 3 x size 3 / R 3
    EXPECT_NEAR(r[8], 1.0f - 0.5f * c / 4.0f, 1e-5f);
    EXPECT_EQ(r[9], 0.0f);
  }

  params_.trailSlotUsed[0] = 0;
  fresh();
  step({movingPoint(at, v, 0.0f, 3.0f)});
  EXPECT_EQ(collectPointTrailPreview(sim_, out, 100), 0);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(collectPointPreview(sim_, out, 100), 1);
}

// The guides show a point's size through its over-life size curve, trails
// included: a point under one voxel keeps its trail radius relative to its
// shown size.
TEST_F(PointTrails, GuidesShowTheSizeThroughTheOverLifeCurve) {
  params_.pointSlotUsed[0] = 1;
  for (int c = 0; c < kOverLifeCurves; ++c)
    for (int i = 0; i < kCurveSamples; ++i) params_.pointOverLife[0][c][i] = c == 3 ? 0.5f : 1.0f;
  const float at[3] = {0.0f, 93.0f, 108.0f}, v[3] = {100.0f, 30.0f, -25.0f};
  NmbSimPoint p = movingPoint(at, v, 0.0f, 0.8f);
  p.lifeRow = 1;
  step({p});
  const float shown = 0.8f * 0.5f;
  std::vector<float> out;
  ASSERT_EQ(collectPointPreview(sim_, out, 100), 1);
  EXPECT_FLOAT_EQ(out[3], shown);
  const std::vector<NmbPointSeg> s = segments();
  ASSERT_EQ(collectPointTrailPreview(sim_, out, 100), 5);
  for (int32_t c = 0; c <= 4; ++c)  // R = max(radius factor, 1) x max(shown, 1) = 1
    EXPECT_FLOAT_EQ(out[size_t(c) * kTrailGuideFloats + 6], s[size_t(c)].radius * shown) << "copy " << c;
}

}  // namespace

#endif  // NMB_BACKEND_CPU
