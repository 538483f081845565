// Curve emitters: the tile collection against a brute-force scan (and far
// curves collected per segment), the prepared records of a closed curve and
// of a curve of two identical nodes stamped by the shape kernel, the swirl
// and flow of the lattice, the hold of the velocity blend, the hold factor,
// the tile budget and the node cut; a curve cycled x -> y -> z -> x emits and
// flows cycled.
#include "nmb_cuda.h"

#include "emission_fixture.h"

#include "core/sim_utils.h"
#include "core/tile_grid.h"
#include "sources/curve_emitters.h"
#include "sources/services.h"
#include "core/step_frame.h"
#include "step/solver_stages.h"

#include "tests/common/axis_cycle.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <vector>

namespace emission_test {
namespace {

// ---- tile collection ---------------------------------------------------------------

double bruteDistance2(const float* a, const float* b, const double c[3]) {
  double e[3], q[3], len2 = 0, dq = 0;
  for (int i = 0; i < 3; ++i) {
    e[i] = double(b[i]) - a[i];
    q[i] = c[i] - a[i];
    len2 += e[i] * e[i];
    dq += e[i] * q[i];
  }
  const double t = len2 <= 1e-12 ? 0.0 : std::clamp(dq / len2, 0.0, 1.0);
  double d2 = 0;
  for (int i = 0; i < 3; ++i) d2 += (q[i] - t * e[i]) * (q[i] - t * e[i]);
  return d2;
}

// Every tile of a generous box that lies in some segment's tile range (its
// bounds grown by scale x reach) with its centre within scale x reach +
// 16 sqrt 3 of that segment.
std::vector<int32_t> bruteTiles(const std::vector<CurveReach>& curves, float scale) {
  std::vector<int32_t> out;
  for (int32_t i = -12; i <= 12; ++i)
    for (int32_t j = -12; j <= 12; ++j)
      for (int32_t k = -12; k <= 12; ++k) {
        const double c[3] = {32.0 * i + 16, 32.0 * j + 16, 32.0 * k + 16};
        bool near = false;
        for (const CurveReach& cv : curves) {
          const double r = double(scale) * cv.reach + 27.7128;
          const int32_t segs = cv.count - 1 + (cv.closed ? 1 : 0);
          for (int32_t s = 0; s < segs && !near; ++s) {
            const float* a = cv.points + 4 * s;
            const float* b = cv.points + 4 * ((s + 1) % cv.count);
            const int32_t t[3] = {i, j, k};
            bool inRange = true;
            for (int ax = 0; ax < 3; ++ax) {
              const double lo = std::floor((std::min(a[ax], b[ax]) - double(scale) * cv.reach) / 32.0);
              const double hi = std::floor((std::max(a[ax], b[ax]) + double(scale) * cv.reach) / 32.0);
              inRange = inRange && t[ax] >= lo && t[ax] <= hi;
            }
            near = inRange && bruteDistance2(a, b, c) <= r * r;
          }
        }
        if (near) out.insert(out.end(), {i, j, k});
      }
  return out;
}

TEST(CurveTiles, CollectedTilesEqualABruteForceList) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> pos(-200.0f, 200.0f), reach(0.0f, 40.0f);
  for (int trial = 0; trial < 6; ++trial) {
    std::vector<std::vector<float>> store(2);
    std::vector<CurveReach> curves;
    for (int c = 0; c < 2; ++c) {
      const int32_t n = 2 + trial * 3 + c;
      for (int32_t i = 0; i < n; ++i) store[c].insert(store[c].end(), {pos(rng), pos(rng), pos(rng), 0.0f});
      curves.push_back(CurveReach{store[c].data(), n, (trial + c) % 2, reach(rng)});
    }
    std::vector<int32_t> got;
    collectCurveTiles(curves, trial % 3 == 0 ? 0.5f : 1.0f, &got);
    EXPECT_EQ(got, bruteTiles(curves, trial % 3 == 0 ? 0.5f : 1.0f)) << "trial " << trial;
  }
}

// Two curves far apart make a box too large for the mask: the per-segment
// list gives the same tiles as each curve collected alone, merged in order.
TEST(CurveTiles, FarCurvesAreCollectedPerSegment) {
  const float a[] = {0, 0, 0, 0, 100, 20, 0, 0};
  const float b[] = {900000, 700000, 800000, 0, 900040, 700000, 800000, 0};
  const CurveReach ca{a, 2, 0, 10.0f}, cb{b, 2, 0, 10.0f};
  std::vector<int32_t> both, onlyA, onlyB;
  collectCurveTiles({ca, cb}, 1.0f, &both);
  collectCurveTiles({ca}, 1.0f, &onlyA);
  collectCurveTiles({cb}, 1.0f, &onlyB);
  std::vector<int32_t> merged = onlyA;
  merged.insert(merged.end(), onlyB.begin(), onlyB.end());
  EXPECT_FALSE(onlyA.empty());
  EXPECT_EQ(both, merged);
}

TEST(CurveTiles, HoldFactorAndTileBudget) {
  EXPECT_EQ(curveHoldFactor(1.0f, 5.0f, 0.0f, 1.0f, 1.0f, 0.1f), 1.0f);
  EXPECT_EQ(curveHoldFactor(1.5f, 5.0f, 0.0f, 1.0f, 1.0f, 0.1f), 1.0f);
  EXPECT_EQ(curveHoldFactor(0.0f, 5.0f, 0.0f, 1.0f, 1.0f, 0.1f), 0.0f);
  // x = 0.5: 1 - exp(-1 x 10 / 2 x 0.1)
  EXPECT_NEAR(curveHoldFactor(0.5f, -10.0f, 3.0f, 2.0f, 1.0f, 0.1f), 1.0f - std::exp(-0.5f), 1e-6f);
  constexpr int64_t MiB = 1 << 20;
  EXPECT_LE(curveTileBudget(100 * MiB, 300 * MiB, 11), 0);  // under 512 MiB known: no budget, never a wrap
  EXPECT_EQ(curveTileBudget(512 * MiB, 512 * MiB, 11), (512 * MiB) / (11 * 93312) / 2);
  EXPECT_GT(curveTileBudget(int64_t{1} << 40, int64_t{1} << 40, 11), 0);
}

// ---- prepared curves on the solver -------------------------------------------------

class CurveEmitterTest : public EmissionTest {
 protected:
  void SetUp() override {
    EmissionTest::SetUp();
    prepareTileBox({1, 1, 1}, {2, 2, 2});
    params_ = step_test::quietFrame(1, 0.04f);
    params_.pointsOnly = 0;
    params_.emitShape = kEmitCurve;
  }
  // The main emitter's curve through `nodes` (x, y, z each).
  StackedEmitterPack& curve(const std::vector<float>& nodes, int32_t closed) {
    nodes_ = nodes;
    StackedEmitterPack& c = params_.curves[0];
    c = StackedEmitterPack{};
    c.nodes = nodes_.data();
    c.nodeCount = static_cast<int32_t>(nodes_.size() / 3);
    c.closed = closed;
    c.shellCentre = 0.0f;
    c.shellHalf = 3.0f;
    c.windowStart = 0.0f;
    c.windowEnd = 1.0f;
    c.swirlRadius = 2.0f;
    c.flowWidth = 8.0f;
    c.reach = 12.0f;
    return c;
  }
  void prepare() {
    prepareCurveEmitters(sim_, params_, 0);
    ASSERT_EQ(cudaStreamSynchronize(sim_->stream.stream), cudaSuccess);
  }
  // Stamps the main curve with the shape kernel (solid tube, no soft edge).
  std::vector<uint16_t> stamp() {
    const NmbCurveEmit* r = preparedCurveEmit(sim_, 0);
    EXPECT_NE(r, nullptr);
    if (!r) return {};
    EXPECT_EQ(uploadCurveEmit(&sim_->stream, *r), cudaSuccess);
    // The shape centre plays no part for a curve, whatever its coordinates.
    const float centre[3] = {5.0f, 9.0f, 14.0f}, one[3] = {1.0f, 1.0f, 1.0f};
    EmitTileArgs a = plainArgs(kEmitCurve, centre, one, 1.0f);
    a.softness = 0.0f;
    emit(a);
    return halfChannel(sim_->density);
  }
  // The lattice of the flow set over the prepared tiles (4 floats per point).
  std::vector<float> lattice() {
    const NmbCurveFlowSet* set = preparedCurveFlowSet(sim_);
    const int32_t n = static_cast<int32_t>(slots_.size());
    DeviceArray out;
    EXPECT_TRUE(allocDeviceArray32(&out, static_cast<uint64_t>(n) * kCurveFlowFloatsPerTile));
    NMB_LAUNCH(curveFlowCoarseKernel, dim3(n, 10), dim3(512), 0, sim_->stream.stream)
    (sim_->activeList.as<int32_t>(), sim_->slotKeys.as<uint64_t>(), *set, out.as<float>());
    std::vector<float> host(static_cast<size_t>(n) * kCurveFlowFloatsPerTile);
    EXPECT_EQ(cudaStreamSynchronize(sim_->stream.stream), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(host.data(), out.data, host.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
    freeDeviceArray(&out);
    return host;
  }
  // Lattice point world positions of active tile t, point i.
  std::vector<std::tuple<float, float, float>> latticePositions() {
    std::vector<std::tuple<float, float, float>> out;
    std::vector<int32_t> active(slots_.size());
    cudaMemcpy(active.data(), sim_->activeList.data, active.size() * 4, cudaMemcpyDeviceToHost);
    std::vector<uint64_t> keys(static_cast<size_t>(sim_->tileCapacity));
    cudaMemcpy(keys.data(), sim_->slotKeys.data, keys.size() * 8, cudaMemcpyDeviceToHost);
    for (int32_t slot : active) {
      const uint64_t key = keys[slot];
      for (int32_t i = 0; i < kCurveLatticePoints; ++i)
        out.emplace_back(32.0f * tileKeyX(key) + 2 * (i % 17), 32.0f * tileKeyY(key) + 2 * ((i / 17) % 17),
                         32.0f * tileKeyZ(key) + 2 * (i / 289));
    }
    return out;
  }

  SimParams params_{};
  std::vector<float> nodes_;
  std::vector<float> prev_;
};

TEST_F(CurveEmitterTest, ClosedCurveWithAFullWindowEmitsAlongItsWholeLength) {
  std::vector<float> ring;
  for (int i = 0; i < 24; ++i) {
    const float a = 6.2831853f * i / 24.0f;
    ring.insert(ring.end(), {60.0f + 20.0f * std::cos(a), 67.0f + 20.0f * std::sin(a), 71.0f});
  }
  curve(ring, 1);
  prepare();
  const NmbCurveEmit* r = preparedCurveEmit(sim_, 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->count, 24);
  EXPECT_EQ(r->sphereCount, 2);  // 24 segments in groups of 16
  const std::vector<uint16_t> d = stamp();
  for (int i = 0; i < 72; ++i) {
    const float a = 6.2831853f * i / 72.0f;
    const int32_t x = static_cast<int32_t>(std::lround(60.0f + 19.9f * std::cos(a)));
    const int32_t y = static_cast<int32_t>(std::lround(67.0f + 19.9f * std::sin(a)));
    ASSERT_EQ(voxel(d, x, y, 71), 1.0f) << i;
    ASSERT_EQ(voxel(d, x, y, 76), 0.0f) << i;  // beyond the tube's half-width of 3
  }
  EXPECT_EQ(voxel(d, 60, 67, 71), 0.0f);
}

// Each prepared point carries its arc-length fraction: over segments of 30,
// 40 and 50 voxels (along x, y, then y-z), the closing segment of sqrt 7400
// counted on a closed curve only.
TEST_F(CurveEmitterTest, ArcFractionsCountTheClosingSegmentOnlyWhenClosed) {
  const std::vector<float> nodes = {40, 50, 60, 70, 50, 60, 70, 90, 60, 70, 120, 100};
  const double closing = std::sqrt(30.0 * 30.0 + 70.0 * 70.0 + 40.0 * 40.0);
  for (int32_t closed : {0, 1}) {
    SCOPED_TRACE(closed);
    curve(nodes, closed);
    prepare();
    const NmbCurveEmit* r = preparedCurveEmit(sim_, 0);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->count, 4);
    EXPECT_EQ(r->closed, closed);
    std::vector<float> list(16);
    ASSERT_EQ(cudaMemcpy(list.data(), r->points, list.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
    const double total = 120.0 + (closed ? closing : 0.0);
    const double arc[4] = {0.0, 30.0, 70.0, 120.0};
    for (int i = 0; i < 4; ++i) {
      for (int a = 0; a < 3; ++a) EXPECT_EQ(list[size_t(4 * i + a)], nodes[size_t(3 * i + a)]) << i << " axis " << a;
      EXPECT_NEAR(list[size_t(4 * i + 3)], arc[i] / total, 1e-6) << i;
    }
  }
}

// A simulation that never prepared curves has no curve record, carry set,
// flow set or tile list to give; nor has a slot outside 0..7.
TEST_F(CurveEmitterTest, NothingPreparedGivesNothing) {
  ASSERT_EQ(sim_->curveState, nullptr);
  EXPECT_EQ(preparedCurveEmit(sim_, 0), nullptr);
  EXPECT_EQ(preparedCurveCarry(sim_), nullptr);
  EXPECT_EQ(preparedCurveFlowSet(sim_), nullptr);
  EXPECT_EQ(preparedCurveTiles(sim_), nullptr);
  EXPECT_EQ(preparedCurveEmit(nullptr, 0), nullptr);
  curve({40, 58, 70, 88, 58, 70}, 0);
  prepare();
  EXPECT_NE(preparedCurveEmit(sim_, 0), nullptr);
  EXPECT_EQ(preparedCurveEmit(sim_, -1), nullptr);
  EXPECT_EQ(preparedCurveEmit(sim_, kCurveSlots), nullptr);
}

TEST_F(CurveEmitterTest, WindowWithStartEqualToEndEmitsNothing) {
  StackedEmitterPack& c = curve({40, 58, 70, 88, 58, 70}, 0);
  c.windowStart = c.windowEnd = 0.4f;
  prepare();
  const std::vector<uint16_t> d = stamp();
  for (int32_t x = 36; x <= 92; x += 4) ASSERT_EQ(voxel(d, x, 58, 70), 0.0f) << x;
}

// Two identical nodes: the tube becomes a spherical shell around the node,
// and the swirl of a segment of no length is nothing.
TEST_F(CurveEmitterTest, TwoIdenticalNodesGiveASphericalShellAndNoSwirl) {
  StackedEmitterPack& c = curve({60, 67, 71, 60, 67, 71}, 0);
  c.shellCentre = 8.0f;
  c.shellHalf = 1.5f;
  c.swirlSpeed = 50.0f;
  prepare();
  const std::vector<uint16_t> d = stamp();
  const int32_t dirs[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
  for (const auto& v : dirs) {
    EXPECT_EQ(voxel(d, 60 + 8 * v[0], 67 + 8 * v[1], 71 + 8 * v[2]), 1.0f);
    EXPECT_EQ(voxel(d, 60 + 3 * v[0], 67 + 3 * v[1], 71 + 3 * v[2]), 0.0f);
    EXPECT_EQ(voxel(d, 60 + 13 * v[0], 67 + 13 * v[1], 71 + 13 * v[2]), 0.0f);
  }
  EXPECT_EQ(voxel(d, 60, 67, 71), 0.0f);
  ASSERT_EQ(preparedCurveFlowSet(sim_)->count, 1);
  for (float v : lattice()) ASSERT_EQ(v, v);  // no NaN
  const std::vector<float> l = lattice();
  for (size_t i = 0; i < l.size(); i += 4) {
    ASSERT_EQ(l[i], 0.0f);
    ASSERT_EQ(l[i + 1], 0.0f);
    ASSERT_EQ(l[i + 2], 0.0f);
  }
}

// Swirl about a straight curve along x: tangential only (no radial part, no
// part along the curve), 0 on the curve itself.
TEST_F(CurveEmitterTest, SwirlAboutAStraightCurveHasNoRadialPart) {
  StackedEmitterPack& c = curve({34, 58, 70, 50, 58, 70, 78, 58, 70, 94, 58, 70}, 0);
  c.swirlSpeed = 40.0f;
  c.reach = 14.0f;
  prepare();
  const std::vector<float> l = lattice();
  const auto pos = latticePositions();
  int swirling = 0;
  for (size_t i = 0; i < pos.size(); ++i) {
    const auto [x, y, z] = pos[i];
    const float* v = &l[4 * i];
    const float ry = y - 58.0f, rz = z - 70.0f, r = std::hypot(ry, rz);
    if (r == 0.0f && x >= 34 && x <= 94) {
      ASSERT_NEAR(std::fabs(v[0]) + std::fabs(v[1]) + std::fabs(v[2]), 0.0f, 1e-5f) << x;
      continue;
    }
    const float speed = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (speed == 0.0f) continue;
    ++swirling;
    ASSERT_NEAR((v[1] * ry + v[2] * rz) / r, 0.0f, 1e-4f * speed + 1e-5f) << x << "," << y << "," << z;
    ASSERT_NEAR(v[0], 0.0f, 1e-4f * speed + 1e-5f);
  }
  EXPECT_GT(swirling, 1000);
}

// Hold 1 replaces the velocity near the curve by the flow; hold 0 leaves it.
TEST_F(CurveEmitterTest, HoldReplacesOrKeepsTheVelocity) {
  for (float hold : {1.0f, 0.0f}) {
    StackedEmitterPack& c = curve({30, 58, 70, 98, 58, 70}, 0);
    c.flowSpeed = 12.0f;
    c.flowWidth = 16.0f;  // flow radius 8: full strength within 4.8
    c.reach = 20.0f;
    c.hold = hold;
    prepare();
    fillHalf(sim_->velocityX, 0.5f);
    fillHalf(sim_->velocityY, 0.25f);
    fillHalf(sim_->velocityZ, 0.0f);
    applyCurveFlow(sim_, static_cast<int32_t>(slots_.size()));
    ASSERT_EQ(cudaStreamSynchronize(sim_->stream.stream), cudaSuccess);
    const std::vector<uint16_t> vx = halfChannel(sim_->velocityX), vy = halfChannel(sim_->velocityY);
    for (int32_t x = 44; x <= 84; x += 8) {
      EXPECT_NEAR(voxel(vx, x, 58, 70), hold == 1.0f ? 12.0f : 0.5f, 0.02f) << x;
      EXPECT_NEAR(voxel(vy, x, 59, 70), hold == 1.0f ? 0.0f : 0.25f, 0.02f) << x;
    }
    // Far from the curve nothing changes.
    EXPECT_EQ(voxel(vx, 64, 34, 94), 0.5f);
  }
}

// The force stage applies a prepared curve's flow: with hold 1 the velocity
// near the curve becomes the flow; far from it nothing changes.
TEST_F(CurveEmitterTest, ForceStageAppliesTheCurveFlow) {
  StackedEmitterPack& c = curve({30, 58, 70, 98, 58, 70}, 0);
  c.flowSpeed = 12.0f;
  c.flowWidth = 16.0f;
  c.reach = 20.0f;
  c.hold = 1.0f;
  prepare();
  fillHalf(sim_->velocityX, 0.5f);
  fillHalf(sim_->velocityY, 0.25f);
  fillHalf(sim_->velocityZ, 0.0f);
  StepFrameValues frame;
  frame.activeCount = activeCount();
  frame.speedCap = 1e9f;
  sim_->stepFrame = &frame;
  runForceStage(sim_, params_, 0);
  ASSERT_EQ(cudaStreamSynchronize(sim_->stream.stream), cudaSuccess);
  sim_->stepFrame = nullptr;
  const std::vector<uint16_t> vx = halfChannel(sim_->velocityX), vy = halfChannel(sim_->velocityY);
  for (int32_t x = 44; x <= 84; x += 8) {
    EXPECT_NEAR(voxel(vx, x, 58, 70), 12.0f, 0.02f) << x;
    EXPECT_NEAR(voxel(vy, x, 59, 70), 0.0f, 0.02f) << x;
  }
  EXPECT_EQ(voxel(vx, 64, 34, 94), 0.5f);
}

// Curve emission has no preferred axis: a curve whose nodes (and last
// frame's nodes) are cycled x -> y -> z -> x stamps the cycled tube, makes the
// cycled swirl and flow lattice, and blends the cycled velocity into cycled
// faces. Open and closed curves, each with a partial, offset, feathered window.
TEST_F(CurveEmitterTest, ACycledCurveEmitsAndFlowsCycled) {
  const std::vector<float> nodes = {41, 50, 71, 56, 79, 60, 77, 61, 84, 86, 74, 66};
  const std::vector<float> previous = {43, 49, 69, 57, 77, 61, 76, 63, 85, 84, 75, 64};
  const float start[3] = {0.5f, 0.25f, -0.75f};
  for (int32_t closed : {0, 1}) {
    SCOPED_TRACE(closed ? "closed" : "open");
    std::vector<uint16_t> density[2], velocity[2][3];
    std::map<std::array<float, 3>, std::array<float, 3>> flow[2];
    for (int cyc = 0; cyc < 2; ++cyc) {
      std::vector<float> n = nodes;
      std::vector<float> p = previous;
      if (cyc)
        for (size_t i = 0; i < n.size(); i += 3) {
          axis_cycle::cycleInPlace(&n[i]);
          axis_cycle::cycleInPlace(&p[i]);
        }
      prev_ = p;
      StackedEmitterPack& c = curve(n, closed);
      c.prevNodes = prev_.data();
      c.windowStart = 0.15f;
      c.windowEnd = 0.8f;
      c.windowOffset = 0.1f;
      c.windowFeather = 0.05f;
      c.shellCentre = 2.0f;
      c.shellHalf = 3.5f;
      c.swirlSpeed = 30.0f;
      c.swirlRadius = 3.0f;
      c.flowSpeed = 12.0f;
      c.flowWidth = 10.0f;
      c.reach = 14.0f;
      c.hold = 0.6f;
      fillHalf(sim_->density, 0.0f);
      prepare();
      density[cyc] = stamp();
      const std::vector<float> l = lattice();
      const auto pos = latticePositions();
      for (size_t i = 0; i < pos.size(); ++i) {
        const auto [x, y, z] = pos[i];
        flow[cyc][{x, y, z}] = {l[4 * i], l[4 * i + 1], l[4 * i + 2]};
      }
      float v[3] = {start[0], start[1], start[2]};
      if (cyc) axis_cycle::cycleInPlace(v);
      fillHalf(sim_->velocityX, v[0]);
      fillHalf(sim_->velocityY, v[1]);
      fillHalf(sim_->velocityZ, v[2]);
      applyCurveFlow(sim_, static_cast<int32_t>(slots_.size()));
      ASSERT_EQ(cudaStreamSynchronize(sim_->stream.stream), cudaSuccess);
      velocity[cyc][0] = halfChannel(sim_->velocityX);
      velocity[cyc][1] = halfChannel(sim_->velocityY);
      velocity[cyc][2] = halfChannel(sim_->velocityZ);
    }
    int32_t stamped = 0, moved = 0;
    for (int32_t z = 32; z < 96; ++z)
      for (int32_t y = 32; y < 96; ++y)
        for (int32_t x = 32; x < 96; ++x) {
          const float d = voxel(density[0], x, y, z);
          stamped += d > 0.0f;
          ASSERT_NEAR(voxel(density[1], z, x, y), d, 1e-3f) << x << "," << y << "," << z;
          for (int a = 0; a < 3; ++a) {
            const float u = voxel(velocity[0][a], x, y, z);
            moved += u != start[a];
            ASSERT_NEAR(voxel(velocity[1][axis_cycle::cycledAxis(a)], z, x, y), u, 2e-2f)
                << "component " << a << " at " << x << "," << y << "," << z;
          }
        }
    EXPECT_GT(stamped, 500);
    EXPECT_GT(moved, 500);
    int32_t flowing = 0;
    ASSERT_EQ(flow[0].size(), flow[1].size());
    for (const auto& [at, v] : flow[0]) {
      const auto other = flow[1].find(axis_cycle::cycle(at));
      ASSERT_NE(other, flow[1].end());
      flowing += v[0] != 0.0f || v[1] != 0.0f || v[2] != 0.0f;
      const std::array<float, 3> cv = axis_cycle::cycle(v);
      for (int a = 0; a < 3; ++a)
        ASSERT_NEAR(other->second[a], cv[a], 1e-3f * (1.0f + std::fabs(cv[a])))
            << a << " at " << at[0] << "," << at[1] << "," << at[2];
    }
    EXPECT_GT(flowing, 1000);
  }
}

TEST_F(CurveEmitterTest, CurvesPastTheNodeLimitUseTheFirst256) {
  std::vector<float> many;
  for (int i = 0; i < 300; ++i) many.insert(many.end(), {40.0f + 0.1f * i, 64.0f, 64.0f});
  curve(many, 0);
  prepare();
  const NmbCurveEmit* r = preparedCurveEmit(sim_, 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->count, 256);
  EXPECT_EQ(r->sphereCount, 16);
  EXPECT_FALSE(preparedCurveTiles(sim_)->empty());
}

TEST_F(CurveEmitterTest, CollectedTilesAreClaimedAsEmitterSeeds) {
  curve({200, 64, 64, 230, 64, 64}, 0);  // beyond the prepared tiles
  prepare();
  const std::vector<int32_t> tiles = *preparedCurveTiles(sim_);
  ASSERT_FALSE(tiles.empty());
  const int32_t before = activeCount();
  claimCurveTiles(sim_);
  ASSERT_EQ(cudaStreamSynchronize(sim_->stream.stream), cudaSuccess);
  EXPECT_EQ(activeCount(), before + static_cast<int32_t>(tiles.size() / 3));
  for (size_t i = 0; i < tiles.size(); i += 3) EXPECT_GE(lookup({tiles[i], tiles[i + 1], tiles[i + 2]}), 0);
}

}  // namespace
}  // namespace emission_test
