// Point bursts: the binning of an exploding emitter's points by direction,
// the held level, and the expansion source written inside the reach, on the
// strict device layer.
#include "nmb_cuda.h"

#include "step_fixture.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "core/frame_constants.h"
#include "core/sim_utils.h"
#include "core/step_frame.h"
#include "step/step_stages.h"
#include "sources/point_bursts.h"
#include "sources/points_frame.h"
#include "sources/services.h"

#if defined(NMB_BACKEND_CPU)

namespace {

constexpr float kCentre = 112.0f;  // inside tile (3, 3, 3)
constexpr float kShell = 10.0f;    // distance of every point from the centre

class PointBursts : public step_test::StepTest {
 protected:
  void SetUp() override {
    StepTest::SetUp();
    ASSERT_TRUE(createSimSolver(&sim_, 256, 96, false, false));
    params_ = step_test::quietFrame(1, 0.1f);
    const float zero[3] = {0.0f, 0.0f, 0.0f};
    ASSERT_EQ(uploadPointFieldOffset(zero, &sim_->stream), cudaSuccess);
    params_.burstOn[0] = 1;
    params_.inflateGas[0] = 0.5f;  // strength 1.5
    params_.burstRadius[0] = 0.5f;  // taken as 2
    for (int a = 0; a < 3; ++a) params_.burstCentre[0][a] = kCentre;
    const std::vector<uint64_t> keys = {makeTileKey(3, 3, 3)};
    step_test::claimTiles(sim_, keys);
    ASSERT_TRUE(resizeFieldChannels(sim_, usedSlots()));
    ASSERT_EQ(cudaMemset(sim_->pressureA.data, 0, size_t(usedSlots()) * kTileValues * 4), cudaSuccess);
  }
  void TearDown() override {
    params_.newPoints = nullptr;
    StepTest::TearDown();
  }

  struct Mover {
    float d[3];   // unit direction from the centre
    float speed;  // along d
  };
  // Points of emitter slot 1 on a sphere around the centre (a Fibonacci
  // lattice), moving radially at `speed`.
  void shell(int32_t n, float speed) {
    std::vector<Mover> movers(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
      const float y = 1.0f - 2.0f * (i + 0.5f) / n, r = std::sqrt(1.0f - y * y);
      const float phi = 2.39996323f * i;
      movers[size_t(i)] = Mover{{r * std::cos(phi), y, r * std::sin(phi)}, speed};
    }
    place(movers);
  }
  // The movers as live points of emitter slot 1 at kShell from the centre, in
  // order; their segments end where they sit.
  void place(const std::vector<Mover>& movers) {
    const int32_t n = static_cast<int32_t>(movers.size());
    points_.assign(size_t(n), NmbSimPoint{});
    std::vector<NmbPointSeg> segs(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
      const float* d = movers[size_t(i)].d;
      const float speed = movers[size_t(i)].speed;
      NmbSimPoint& p = points_[size_t(i)];
      p.life = 10.0f;
      p.size = 1.0f;
      p.emitterSlot = 1;
      p.colour[0] = -1.0f;
      NmbPointSeg& s = segs[size_t(i)];
      for (int a = 0; a < 3; ++a) {
        s.end[a] = s.start[a] = kCentre + kShell * d[a];
        s.velocity[a] = speed * d[a];
      }
      s.weight = 1.0f;
      s.push = 1.0f;
      s.radius = 1.0f;
    }
    params_.newPoints = points_.data();
    params_.newPointCount = n;
    PointsFrameSummary summary;
    runPointsFrame(sim_, params_, &summary);
    params_.newPoints = nullptr;
    params_.newPointCount = 0;
    ASSERT_TRUE(growPointSegments(sim_, n, false));
    ASSERT_EQ(cudaMemcpy(sim_->pointSegments.data, segs.data(), segs.size() * sizeof(NmbPointSeg),
                         cudaMemcpyHostToDevice),
              cudaSuccess);
  }
  void pass() {
    StepFrameValues f{};
    f.activeCount = activeCount();
    sim_->stepFrame = &f;
    runPointBurstStage(sim_, params_);
    sim_->stepFrame = nullptr;
    syncCudaStream(&sim_->stream);
    ASSERT_TRUE(checkCudaError(nullptr));
  }
  float expansionAt(int32_t x, int32_t y, int32_t z) {
    const int32_t slot = lookup({tileOfVoxel(x), tileOfVoxel(y), tileOfVoxel(z)});
    float v = -1.0f;
    EXPECT_EQ(cudaMemcpy(&v, static_cast<float*>(sim_->pressureA.data) +
                                 tileValueIndex(slot, localOfVoxel(x), localOfVoxel(y), localOfVoxel(z)),
                         4, cudaMemcpyDeviceToHost),
              cudaSuccess);
    return v;
  }
  std::vector<float> table() {
    std::vector<float> t(static_cast<size_t>(kBurstTableValues));
    EXPECT_EQ(cudaMemcpy(t.data(), sim_->burstTable.data, t.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
    return t;
  }

  SimParams params_{};
  std::vector<NmbSimPoint> points_;
};

// Points moving outward: full expansion up to 0.85 x their reach along every
// axis, speed x strength / reach; nothing at 1.2 x the reach.
TEST_F(PointBursts, ExpansionIsFullInsideTheReachAndNoneBeyond) {
  shell(20000, 5.0f);
  pass();
  const float full = 5.0f * 1.5f / kShell;
  const int32_t c = static_cast<int32_t>(kCentre);
  const int32_t inside = static_cast<int32_t>(0.85f * kShell), beyond = static_cast<int32_t>(1.2f * kShell);
  const int32_t axes[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
  for (const auto& a : axes) {
    EXPECT_NEAR(expansionAt(c + inside * a[0], c + inside * a[1], c + inside * a[2]), full, 1e-3f);
    EXPECT_NEAR(expansionAt(c + 4 * a[0], c + 4 * a[1], c + 4 * a[2]), full, 1e-3f);
    EXPECT_EQ(expansionAt(c + beyond * a[0], c + beyond * a[1], c + beyond * a[2]), 0.0f);
  }
  const std::vector<float> t = table();
  EXPECT_NEAR(t[kBurstCellValues + 1], kShell, 1e-3f);  // the slot's reach
  EXPECT_GT(t[kBurstCellValues], 0.0f);                 // its held level
}

// Points moving inward add nothing, though their cells hold weight and reach;
// the held level then decays by exp(-0.5 dt) per pass without points.
TEST_F(PointBursts, InwardBurstAddsNothingAndHeldLevelDecays) {
  shell(6000, -5.0f);
  pass();
  const int32_t c = static_cast<int32_t>(kCentre);
  for (int32_t d : {0, 3, 8}) EXPECT_EQ(expansionAt(c + d, c, c), 0.0f);
  std::vector<float> t = table();
  const float level = t[kBurstCellValues];
  EXPECT_GT(level, 0.0f);
  EXPECT_NEAR(t[kBurstCellValues + 1], kShell, 1e-3f);

  // Nothing binned: every live point's segment has weight 0.
  const std::vector<NmbPointSeg> empty(static_cast<size_t>(sim_->pointCount), NmbPointSeg{});
  ASSERT_EQ(cudaMemcpy(sim_->pointSegments.data, empty.data(), empty.size() * sizeof(NmbPointSeg),
                       cudaMemcpyHostToDevice),
            cudaSuccess);
  pass();
  t = table();
  EXPECT_NEAR(t[kBurstCellValues], level * std::exp(-0.05f), 1e-4f * level);
  EXPECT_EQ(t[kBurstCellValues + 1], 0.0f);
}

// Every live point is binned, the one past a whole block of 256 too: 256
// points move inward on the -x side and one more outward on the +x side,
// which only that last point can expand.
TEST_F(PointBursts, PointPastAWholeBlockIsBinned) {
  std::vector<Mover> movers(256, Mover{{-1.0f, 0.0f, 0.0f}, -5.0f});
  movers.push_back(Mover{{1.0f, 0.0f, 0.0f}, 5.0f});
  place(movers);
  pass();
  const int32_t c = static_cast<int32_t>(kCentre);
  EXPECT_GT(expansionAt(c + 4, c, c), 0.0f);
  EXPECT_EQ(expansionAt(c - 4, c, c), 0.0f);
}

// Beyond the centres of a face's edge cells the burst holds the edge cell: on
// the +x face, points at 5 in the edge row (and column) and at 1 in the next
// one give 5 x strength / reach past the edge, on each minor axis, never more.
TEST_F(PointBursts, FaceEdgeHoldsTheEdgeCell) {
  std::vector<Mover> movers;
  const float edge = -0.85f, next = -0.6f;  // minor over major: cell 0 and cell 1 of eight
  const float bends[4][3] = {{1.0f, 0.0f, edge}, {1.0f, 0.0f, next}, {1.0f, edge, 0.0f}, {1.0f, next, 0.0f}};
  for (int32_t b = 0; b < 4; ++b) {
    const float l = std::sqrt(bends[b][0] * bends[b][0] + bends[b][1] * bends[b][1] + bends[b][2] * bends[b][2]);
    for (int32_t copy = 0; copy < 4; ++copy)
      movers.push_back(Mover{{bends[b][0] / l, bends[b][1] / l, bends[b][2] / l}, b % 2 == 0 ? 5.0f : 1.0f});
  }
  place(movers);
  pass();
  const int32_t c = static_cast<int32_t>(kCentre);
  const float held = 5.0f * 1.5f / kShell;
  EXPECT_NEAR(expansionAt(c + 5, c, c - 5), held, 1e-3f);  // v = -1, past the edge row's centre
  EXPECT_NEAR(expansionAt(c + 5, c - 5, c), held, 1e-3f);  // u = -1, past the edge column's centre
}

// Without an enabled burst slot no buffer is made and nothing runs; a grid
// reset clears the held levels.
TEST_F(PointBursts, NoSlotTouchesNoBufferAndResetClearsLevels) {
  params_.inflateGas[0] = 0.0f;  // flagged, but no strength
  shell(100, 5.0f);
  pass();
  EXPECT_EQ(sim_->burstBins.data, nullptr);
  EXPECT_EQ(sim_->burstTable.data, nullptr);

  params_.inflateGas[0] = 0.5f;
  shell(1000, 5.0f);
  pass();
  ASSERT_GT(table()[kBurstCellValues], 0.0f);
  resetSparseGrid(sim_);
  syncCudaStream(&sim_->stream);
  EXPECT_EQ(table()[kBurstCellValues], 0.0f);
}

}  // namespace

#endif  // NMB_BACKEND_CPU
