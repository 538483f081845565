// The deposit of point segments: tiles claimed for every segment, the
// per-tile lists, and the splat into the channels through the step's stage,
// on the strict device layer (shuffled blocks and threads, deferred streams).
#include "nmb_cuda.h"

#include "point_words.h"
#include "step_fixture.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "core/frame_constants.h"
#include "core/sim_utils.h"
#include "core/step_frame.h"
#include "step/step_stages.h"
#include "sources/point_advection.h"
#include "sources/point_splat.h"
#include "sources/services.h"

#if defined(NMB_BACKEND_CPU)

namespace {

constexpr float kPi = 3.14159265358979f;

NmbPointSeg stillSegment(float x, float y, float z, float radius, float weight) {
  NmbPointSeg s{};
  s.start[0] = s.end[0] = x;
  s.start[1] = s.end[1] = y;
  s.start[2] = s.end[2] = z;
  s.weight = weight;
  s.radius = radius;
  s.density = 1.0f;
  s.temperature = 0.0f;
  s.push = 1.0f;
  s.colour[0] = s.colour[1] = s.colour[2] = -1.0f;
  return s;
}

class PointSplat : public step_test::StepTest {
 protected:
  void SetUp() override {
    StepTest::SetUp();
    create(false);
  }
  void create(bool colour) {
    if (sim_) destroySimSolver(sim_);
    sim_ = nullptr;
    ASSERT_TRUE(createSimSolver(&sim_, 256, 96, colour, false));
    params_ = step_test::quietFrame(1, 0.1f);
    initPointsFrameSummary(&summary_);
    summary_.uniformBlend = 1.0f;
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
    StepTest::TearDown();
  }

  // The activation's point marks and lists, the commit of the new tiles, then
  // the "points splat" stage. Returns the listed (tile, segment) pairs.
  int32_t splat(const std::vector<NmbPointSeg>& segments) {
    const int32_t n = static_cast<int32_t>(segments.size());
    EXPECT_TRUE(growPointSegments(sim_, n, false));
    EXPECT_EQ(cudaMemcpy(sim_->pointSegments.data, segments.data(), segments.size() * sizeof(NmbPointSeg),
                         cudaMemcpyHostToDevice),
              cudaSuccess);
    sim_->pointCount = n;
    const int32_t before = activeCount();
    zeroDeviceArray32(&sim_->pointListCounters, &sim_->stream);
    launchPointTileMarks(sim_, false);
    launchPointTileMarks(sim_, true);
    const int32_t after = activeCount();
    if (after > before) {
      EXPECT_TRUE(resizeFieldChannels(sim_, usedSlots()));
      zeroNewSlots(sim_, before, after - before);
    }
    int32_t entries = 0;
    EXPECT_EQ(cudaMemcpy(&entries, sim_->pointListCounters.data, 4, cudaMemcpyDeviceToHost), cudaSuccess);
    if (entries > 0 && sim_->pointList.count < static_cast<uint64_t>(entries))
      EXPECT_TRUE(allocDeviceArray32(&sim_->pointList, static_cast<uint64_t>(entries)));
    buildPointTileLists(sim_, entries);
    StepFrameValues f{};
    f.activeCount = after;
    f.pointEntries = entries;
    f.points = summary_;
    f.pointsColour = sim_->hasColour && summary_.carriesColour;
    sim_->stepFrame = &f;
    runPointsSplatStage(sim_, params_, 0);
    sim_->stepFrame = nullptr;
    syncCudaStream(&sim_->stream);
    EXPECT_TRUE(checkCudaError(nullptr));
    return entries;
  }

  std::vector<uint16_t> channel(ChannelPool& pool) {
    syncCudaStream(&sim_->stream);
    std::vector<uint16_t> out(static_cast<size_t>(std::max(usedSlots(), 1)) * kTileValues);
    EXPECT_EQ(cudaMemcpy(out.data(), pool.data, out.size() * 2, cudaMemcpyDeviceToHost), cudaSuccess);
    return out;
  }
  // A world voxel of a channel copy; 0 for a voxel whose tile is absent.
  float at(const std::vector<uint16_t>& c, int32_t x, int32_t y, int32_t z) {
    const int32_t slot = lookup({tileOfVoxel(x), tileOfVoxel(y), tileOfVoxel(z)});
    if (slot < 0) return 0.0f;
    return halfValue(c[tileValueIndex(slot, localOfVoxel(x), localOfVoxel(y), localOfVoxel(z))]);
  }
  // Values of a world box lo..hi (inclusive, same on every axis), x fastest.
  std::vector<float> region(ChannelPool& pool, int32_t lo, int32_t hi) {
    const std::vector<uint16_t> c = channel(pool);
    std::vector<float> out;
    const int32_t t0 = tileOfVoxel(lo), t1 = tileOfVoxel(hi), nt = t1 - t0 + 1;
    std::vector<int32_t> slots(static_cast<size_t>(nt * nt * nt));
    for (int32_t tz = 0; tz < nt; ++tz)
      for (int32_t ty = 0; ty < nt; ++ty)
        for (int32_t tx = 0; tx < nt; ++tx) slots[(tz * nt + ty) * nt + tx] = lookup({t0 + tx, t0 + ty, t0 + tz});
    for (int32_t z = lo; z <= hi; ++z)
      for (int32_t y = lo; y <= hi; ++y)
        for (int32_t x = lo; x <= hi; ++x) {
          const int32_t slot =
              slots[((tileOfVoxel(z) - t0) * nt + tileOfVoxel(y) - t0) * nt + tileOfVoxel(x) - t0];
          out.push_back(slot < 0 ? 0.0f
                                 : halfValue(c[tileValueIndex(slot, localOfVoxel(x), localOfVoxel(y), localOfVoxel(z))]));
        }
    return out;
  }
  // Sum of a channel over the core voxels of every active tile.
  double total(ChannelPool& pool) {
    const std::vector<uint16_t> c = channel(pool);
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
  void setVoxel(ChannelPool& pool, int32_t x, int32_t y, int32_t z, float v) {
    const int32_t slot = lookup({tileOfVoxel(x), tileOfVoxel(y), tileOfVoxel(z)});
    ASSERT_GE(slot, 0);
    const uint16_t bits = __half_as_ushort(__float2half_rn(v));
    auto* p = static_cast<uint16_t*>(pool.data) + tileValueIndex(slot, localOfVoxel(x), localOfVoxel(y), localOfVoxel(z));
    ASSERT_EQ(cudaMemcpy(p, &bits, 2, cudaMemcpyHostToDevice), cudaSuccess);
  }

  // Claims the tiles before the splat (as earlier frames would have) and clears them.
  void prepare(const std::vector<step_test::Coord>& tiles) {
    std::vector<uint64_t> keys;
    for (const step_test::Coord& c : tiles) keys.push_back(makeTileKey(c.x, c.y, c.z));
    const int32_t before = activeCount();
    const std::vector<int32_t> slots = step_test::claimTiles(sim_, keys);
    ASSERT_TRUE(resizeFieldChannels(sim_, usedSlots()));
    zeroNewSlots(sim_, before, static_cast<int32_t>(slots.size()));
    syncCudaStream(&sim_->stream);
  }

  SimParams params_{};
  PointsFrameSummary summary_{};
};

// A point of radius 4 whose cover stays below 1 adds dt x density x strength
// x the sphere's volume, wherever it sits against the tile borders, and a
// moving segment of the same point adds the same.
TEST_F(PointSplat, MassOfStillAndMovingPointsIsTheSphereVolume) {
  struct Case {
    float a[3], b[3];
  };
  const Case cases[] = {
      {{100.0f, 100.0f, 100.0f}, {100.0f, 100.0f, 100.0f}},
      {{95.7f, 96.2f, 96.5f}, {95.7f, 96.2f, 96.5f}},  // on a corner of eight tiles
      {{127.9f, 64.0f, 31.3f}, {127.9f, 64.0f, 31.3f}},
      {{100.0f, 100.0f, 100.0f}, {112.5f, 103.0f, 95.0f}},  // moving across a tile border
      {{60.0f, 70.0f, 80.0f}, {60.2f, 70.1f, 80.0f}},       // barely moving
  };
  const float strength = 0.2f, dt = params_.dt;
  const double expected = dt * 1.0 * strength * 4.0 / 3.0 * kPi * 64.0;
  for (const Case& c : cases) {
    create(false);
    NmbPointSeg s = stillSegment(c.a[0], c.a[1], c.a[2], 4.0f, strength * kPointMassFactor);
    for (int a = 0; a < 3; ++a) s.end[a] = c.b[a];
    EXPECT_GT(splat({s}), 0);
    EXPECT_NEAR(total(sim_->density), expected, 0.02 * expected) << c.a[0] << " -> " << c.b[0];
  }
}

// The sums are fixed point: two copies of a set of overlapping points add
// exactly twice the density of one copy, and any order of the segments gives
// the same bits in every channel.
TEST_F(PointSplat, SumsAreExactAndIndependentOfOrder) {
  std::vector<NmbPointSeg> set;
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> pos(90.0f, 104.0f), vel(-20.0f, 20.0f);
  for (int i = 0; i < 12; ++i) {
    NmbPointSeg s = stillSegment(pos(rng), pos(rng), pos(rng), 3.0f, 0.05f);
    for (int a = 0; a < 3; ++a) {
      s.end[a] = s.start[a] + 0.1f * vel(rng);
      s.velocity[a] = vel(rng);
    }
    s.temperature = 3.0f + i;
    set.push_back(s);
  }
  splat(set);
  const std::vector<float> once = region(sim_->density, 80, 112);
  const std::vector<float> onceVel = region(sim_->velocityX, 80, 112);
  const std::vector<float> onceTemp = region(sim_->temperature, 80, 112);

  create(false);
  std::vector<NmbPointSeg> shuffled = set;
  std::reverse(shuffled.begin(), shuffled.end());
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  splat(shuffled);
  EXPECT_EQ(region(sim_->density, 80, 112), once);
  EXPECT_EQ(region(sim_->velocityX, 80, 112), onceVel);
  EXPECT_EQ(region(sim_->temperature, 80, 112), onceTemp);

  create(false);
  std::vector<NmbPointSeg> doubled = set;
  doubled.insert(doubled.end(), set.begin(), set.end());
  std::shuffle(doubled.begin(), doubled.end(), rng);
  splat(doubled);
  const std::vector<float> twice = region(sim_->density, 80, 112);
  int32_t touched = 0;
  for (size_t i = 0; i < once.size(); ++i) {
    if (once[i] > 0.0f) ++touched;
    // Doubling is exact for normal halves; below them the spacing is fixed.
    if (once[i] >= 6.2e-5f)
      ASSERT_EQ(twice[i], 2.0f * once[i]) << i;
    else
      ASSERT_NEAR(twice[i], 2.0f * once[i], 6e-8f) << i;
  }
  EXPECT_GT(touched, 1000);
}

// A still point of radius 2 reaches only the voxels within distance 2, each
// with the weight (1 - d^2 / 4)^2; the point lies off the voxel lattice by a
// different fraction on every axis.
TEST_F(PointSplat, StillPointOfRadiusTwoHasTheKernelWeights) {
  const float w = 0.5f, dt = params_.dt;
  const float c[3] = {100.25f, 92.625f, 107.375f};
  splat({stillSegment(c[0], c[1], c[2], 2.0f, w)});
  const std::vector<uint16_t> d = channel(sim_->density);
  int32_t inside = 0;
  for (int32_t z = 103; z <= 111; ++z)
    for (int32_t y = 88; y <= 97; ++y)
      for (int32_t x = 96; x <= 104; ++x) {
        const float dx = float(x) - c[0], dy = float(y) - c[1], dz = float(z) - c[2];
        const float r2 = dx * dx + dy * dy + dz * dz;
        const float k = r2 < 4.0f ? (1.0f - r2 / 4.0f) * (1.0f - r2 / 4.0f) : 0.0f;
        const float got = at(d, x, y, z);
        if (k == 0.0f) {
          EXPECT_EQ(got, 0.0f) << x << "," << y << "," << z;
        } else {
          ++inside;
          EXPECT_NEAR(got, dt * w * k, 2e-3f * dt * w + 1e-7f) << x << "," << y << "," << z;
        }
      }
  EXPECT_GT(inside, 20);
}

// A splat into a tile that is not in the grid claims it in the same substep;
// with no free slot above the allocation floor the tile stays out and the
// refusal is counted.
TEST_F(PointSplat, MissingTileIsActivatedOrCountedAsShortfall) {
  EXPECT_EQ(lookup({6, 1, 1}), -1);
  EXPECT_GT(splat({stillSegment(200.0f, 40.0f, 40.0f, 2.0f, 0.5f)}), 0);
  EXPECT_GE(lookup({6, 1, 1}), 0);
  EXPECT_GT(at(channel(sim_->density), 200, 40, 40), 0.0f);

  create(false);
  ASSERT_TRUE(uploadAllocFloor(sim_->tileCapacity));
  EXPECT_EQ(splat({stillSegment(200.0f, 40.0f, 40.0f, 2.0f, 0.5f)}), 0);
  EXPECT_EQ(activeCount(), 0);
  EXPECT_EQ(lookup({6, 1, 1}), -1);
  int32_t shortfall = 0;
  ASSERT_EQ(cudaMemcpy(&shortfall, sim_->claimOverflow.data, 4, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_GT(shortfall, 0);
}

// With full cover (W of at least 2^30) a voxel gains dt x the points' mean
// density; a voxel already hotter than the points keeps its temperature, a
// cold one is pulled to the points' temperature with keep exp(-50 dt).
TEST_F(PointSplat, FullCoverAddsMeanDensityAndOnlyHeats) {
  prepare({{3, 3, 3}});
  setVoxel(sim_->temperature, 100, 100, 100, 50.0f);
  NmbPointSeg s = stillSegment(100.0f, 100.0f, 100.0f, 2.0f, 4.0f);
  s.density = 3.0f;
  s.temperature = 10.0f;
  splat({s});
  const std::vector<uint16_t> d = channel(sim_->density), t = channel(sim_->temperature);
  EXPECT_NEAR(at(d, 100, 100, 100), 0.1f * 3.0f, 1e-3f);
  EXPECT_NEAR(at(d, 101, 100, 100), 0.1f * 3.0f, 1e-3f);  // wk = 4 x 0.5625: still full cover
  EXPECT_EQ(at(t, 100, 100, 100), 50.0f);
  EXPECT_NEAR(at(t, 101, 100, 100), 10.0f * (1.0f - std::exp(-5.0f)), 1e-2f);
}

// Without the combustion model the points' flame feeds the fuel channel, and
// the voxel ignites (flame up to the source cap) only where the temperature
// has reached the ignition temperature.
TEST_F(PointSplat, FlameFeedsFuelAndIgnitesOnlyWhenHot) {
  struct Case {
    float temperature;
    bool lit;
  };
  for (const Case c : {Case{10.0f, true}, Case{2.0f, false}}) {
    create(false);
    prepare({{3, 3, 3}});
    ASSERT_TRUE(enableFlameChannels(sim_));
    ASSERT_TRUE(sim_->fuelLive);
    params_.ignitionTemp = 5.0f;
    params_.igniteAtEmission = 0;
    NmbPointSeg s = stillSegment(100.0f, 100.0f, 100.0f, 2.0f, 4.0f);
    s.temperature = c.temperature;
    s.flame = 2.0f;
    splat({s});
    EXPECT_NEAR(at(channel(sim_->fuel), 100, 100, 100), 0.1f * 2.0f, 1e-3f);
    EXPECT_NEAR(at(channel(sim_->flame), 100, 100, 100), c.lit ? 0.2f : 0.0f, 1e-3f) << c.temperature;
    EXPECT_EQ(at(channel(sim_->crackle), 100, 100, 100), 0.0f);  // 0.2 is below the crackle threshold
  }
}

// A colour point that adds density to an empty voxel paints it its colour.
TEST_F(PointSplat, ColourPointPaintsEmptyVoxels) {
  create(true);
  summary_.carriesColour = 1;
  NmbPointSeg s = stillSegment(100.0f, 100.0f, 100.0f, 3.0f, 0.5f);
  s.colour[0] = 0.2f;
  s.colour[1] = 0.5f;
  s.colour[2] = 0.9f;
  splat({s});
  const std::vector<uint16_t> r = channel(sim_->colourR), g = channel(sim_->colourG), b = channel(sim_->colourB);
  for (int32_t x : {98, 100, 101}) {
    EXPECT_NEAR(at(r, x, 100, 100), 0.2f, 1e-3f);
    EXPECT_NEAR(at(g, x, 100, 100), 0.5f, 1e-3f);
    EXPECT_NEAR(at(b, x, 100, 100), 0.9f, 1e-3f);
  }
}

// Points that add density to smoke that already has a colour: the voxel's
// colour becomes the density-weighted mean of its old colour (carried by its
// old density and by the density of uncoloured points) and the points'
// colours (each weighted by the density its point adds).
TEST_F(PointSplat, ColourMixesWithExistingSmokeByDensity) {
  struct Point {
    float density, colour[3];  // colour -1: an uncoloured point
  };
  struct Case {
    const char* name;
    std::vector<Point> points;
  };
  const Case cases[] = {
      {"one coloured point", {{3.0f, {0.2f, 0.9f, 0.5f}}}},
      {"two colours, dense and thin", {{3.0f, {0.2f, 0.9f, 0.5f}}, {1.0f, {0.9f, 0.1f, 0.7f}}}},
      {"a coloured and an uncoloured point", {{3.0f, {0.2f, 0.9f, 0.5f}}, {1.0f, {-1.0f, -1.0f, -1.0f}}}},
  };
  // Two voxels under the points (both fully covered) with their own smoke.
  struct Voxel {
    int32_t x;
    float density, colour[3];
  };
  const Voxel voxels[] = {{100, 0.6f, {0.8f, 0.3f, 0.1f}}, {101, 0.15f, {0.1f, 0.6f, 0.95f}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    create(true);
    summary_.carriesColour = 1;
    prepare({{3, 3, 3}});
    ChannelPool* colour[3] = {&sim_->colourR, &sim_->colourG, &sim_->colourB};
    for (const Voxel& v : voxels) {
      setVoxel(sim_->density, v.x, 100, 100, v.density);
      for (int k = 0; k < 3; ++k) setVoxel(*colour[k], v.x, 100, 100, v.colour[k]);
    }
    std::vector<NmbPointSeg> segments;
    double densitySum = 0.0, colouredSum = 0.0, paint[3] = {0.0, 0.0, 0.0};
    for (const Point& p : c.points) {
      NmbPointSeg s = stillSegment(100.0f, 100.0f, 100.0f, 2.0f, 4.0f);
      s.density = p.density;
      for (int k = 0; k < 3; ++k) s.colour[k] = p.colour[k];
      segments.push_back(s);
      densitySum += p.density;
      if (p.colour[0] < 0.0f) continue;
      colouredSum += p.density;
      for (int k = 0; k < 3; ++k) paint[k] += p.density * p.colour[k];
    }
    splat(segments);
    // Every point has the same footprint: the voxel gains dt x their mean
    // density, of which the coloured points' share carries their mean colour.
    const double added = 0.1 * densitySum / static_cast<double>(c.points.size());
    const double painted = added * colouredSum / densitySum;
    const std::vector<uint16_t> d = channel(sim_->density);
    for (const Voxel& v : voxels) {
      const double old = halfValue(__half_as_ushort(__float2half_rn(v.density)));
      EXPECT_NEAR(at(d, v.x, 100, 100), old + added, 1e-3) << v.x;
      for (int k = 0; k < 3; ++k) {
        const double before = halfValue(__half_as_ushort(__float2half_rn(v.colour[k])));
        const double want = (before * (old + added - painted) + paint[k] / colouredSum * painted) / (old + added);
        EXPECT_NEAR(at(channel(*colour[k]), v.x, 100, 100), want, 2e-3) << "voxel " << v.x << " channel " << k;
      }
    }
  }
}

// Points move the velocity of a voxel they cover partly (cover 0.5) towards
// their weighted mean velocity: by the uniform push x cover when every point
// shares one push, else by cover x their weighted mean push, each point's
// velocity then weighted by its push as well. Every component is checked.
TEST_F(PointSplat, VelocityMovesTowardsThePointsByCoverAndPush) {
  struct Point {
    float weight, push, velocity[3];
  };
  const Point points[] = {{0.3f, 0.8f, {2.0f, -1.0f, 0.5f}}, {0.2f, 0.3f, {-1.0f, 3.0f, 1.5f}}};
  const float old[3] = {0.5f, -0.4f, 0.25f};
  for (const float uniform : {0.6f, -1.0f}) {  // -1: the points' pushes differ
    SCOPED_TRACE(uniform);
    create(false);
    summary_.uniformBlend = uniform;
    prepare({{3, 3, 3}});
    ChannelPool* velocity[3] = {&sim_->velocityX, &sim_->velocityY, &sim_->velocityZ};
    for (int k = 0; k < 3; ++k) setVoxel(*velocity[k], 100, 100, 100, old[k]);
    std::vector<NmbPointSeg> segments;
    double W = 0.0, P = 0.0, mean[3] = {0.0, 0.0, 0.0}, pushed[3] = {0.0, 0.0, 0.0};
    for (const Point& p : points) {
      NmbPointSeg s = stillSegment(100.0f, 100.0f, 100.0f, 2.0f, p.weight);  // full footprint at the centre
      s.push = p.push;
      for (int k = 0; k < 3; ++k) {
        s.velocity[k] = p.velocity[k];
        mean[k] += p.weight * p.velocity[k];
        pushed[k] += p.push * p.weight * p.velocity[k];
      }
      segments.push_back(s);
      W += p.weight;
      P += p.push * p.weight;
    }
    splat(segments);
    const double cover = std::min(W, 1.0);
    for (int k = 0; k < 3; ++k) {
      const double v = halfValue(__half_as_ushort(__float2half_rn(old[k])));
      const double want = uniform >= 0.0f ? v + uniform * cover * (mean[k] / W - v)
                                          : v + cover * (P / W) * (pushed[k] / P - v);
      EXPECT_NEAR(at(channel(*velocity[k]), 100, 100, 100), want, 2e-3) << "component " << k;
    }
  }
}

}  // namespace

#endif  // NMB_BACKEND_CPU
