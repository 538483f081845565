// The CPU spawners: spawn counts, threaded spawning equal to serial, replayed
// frames, sample-to-record rules, shape and shell sampling, curve and layer
// placement, and the burst and stream directions.
#include "nmb_cuda.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/emitter_noise.h"
#include "sources/point_directions.h"
#include "sources/point_packing.h"
#include "sources/point_sampling.h"
#include "sources/point_spawn.h"

namespace {

constexpr float kPi = 3.14159265f;

PointSpawnSettings sphereEmitter() {
  PointSpawnSettings s;
  s.frameIndex = 12;
  s.frameStart = 0.5f;
  s.frameDuration = 1.0f / 24.0f;
  s.shape = 1;
  for (SpawnEmitterFrame* f : {&s.prevFrame, &s.curFrame}) {
    f->position[0] = f->position[1] = f->position[2] = 64.0f;
    f->half[0] = f->half[1] = f->half[2] = 10.0f;
    f->axisX[0] = f->axisY[1] = f->axisZ[2] = 1.0f;
  }
  s.velocity[1] = 20.0f;
  s.pointRate = 1000.0f;
  s.pointLife = 2.0f;
  s.lifeVariation = 0.3f;
  s.sizeVariation = 0.5f;
  s.speedVariation = 0.2f;
  s.spreadAngle = 0.4f;
  s.seedSalt = 0xabc123u;
  s.sourceDensity = 1.0f;
  s.breakupInvScale = 0.1f;
  s.breakupAmount[0] = s.breakupAmount[1] = s.breakupAmount[2] = 1.0f;  // drops the points of high values
  return s;
}

float length(SpawnVec3 v) { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); }

TEST(PointSpawnCount, ExpectedCountWithAHashedFraction) {
  PointSpawnSettings s = sphereEmitter();
  s.pointRate = 10.0f;
  int ones = 0;
  const int frames = 20000;
  for (int f = 0; f < frames; ++f) {
    s.frameIndex = f;
    const int32_t n = pointSpawnCount(s);
    ASSERT_TRUE(n == 0 || n == 1);
    ASSERT_EQ(pointSpawnCount(s), n);  // the same frame gives the same count
    ones += n;
  }
  EXPECT_NEAR(double(ones) / frames, 10.0 / 24.0, 0.015);
  s.pointRate = 1e12f;
  EXPECT_EQ(pointSpawnCount(s), kMaxSpawnPerEmitter);
}

TEST(PointSpawnCount, RatesAndDurationsThatAreNotPositiveNumbersSpawnNothing) {
  const float bad[] = {0.0f, -1.0f, NAN, INFINITY, -INFINITY};
  for (const float v : bad) {
    PointSpawnSettings s = sphereEmitter();
    s.pointRate = v;
    EXPECT_EQ(pointSpawnCount(s), 0) << v;
    s = sphereEmitter();
    s.frameDuration = v;
    EXPECT_EQ(pointSpawnCount(s), 0) << v;
  }
}

TEST(PointSpawnDrivers, ThreadedSpawnEqualsSerialByteForByte) {
  PointSpawnSettings s = sphereEmitter();
  const ShapeSpawnJob job{&s, 20000};
  std::vector<NmbSimPoint> serial, threaded, failing;
  spawnShapePointsParallel(20000, serial, job, 16384, SpawnThreading{1, -1});
  ASSERT_GT(serial.size(), 1000u);
  ASSERT_LT(serial.size(), 20000u);  // the breakup drops some points
  spawnShapePointsParallel(20000, threaded, job, 16384, SpawnThreading{8, -1});
  ASSERT_EQ(threaded.size(), serial.size());
  EXPECT_EQ(std::memcmp(threaded.data(), serial.data(), serial.size() * sizeof(NmbSimPoint)), 0);
  // Thread starts refused from the fourth worker on: the caller computes the rest.
  spawnShapePointsParallel(20000, failing, job, 16384, SpawnThreading{16, 3});
  ASSERT_EQ(failing.size(), serial.size());
  EXPECT_EQ(std::memcmp(failing.data(), serial.data(), serial.size() * sizeof(NmbSimPoint)), 0);
  // Below the threshold everything runs on the calling thread, with the same result.
  std::vector<NmbSimPoint> small, smallThreaded;
  spawnShapePointsParallel(16383, small, job, 16384, SpawnThreading{1, -1});
  spawnShapePointsParallel(16383, smallThreaded, job, 16384, SpawnThreading{8, 0});
  ASSERT_EQ(small.size(), smallThreaded.size());
  EXPECT_EQ(std::memcmp(small.data(), smallThreaded.data(), small.size() * sizeof(NmbSimPoint)), 0);
}

TEST(PointSpawnDrivers, AReplayedFrameSpawnsTheSamePoints) {
  PointSpawnSettings s = sphereEmitter();
  const int32_t n = pointSpawnCount(s);
  ASSERT_GT(n, 0);
  std::vector<NmbSimPoint> a, b, c;
  spawnShapePointsParallel(n, a, ShapeSpawnJob{&s, n}, 16384);
  spawnShapePointsParallel(n, b, ShapeSpawnJob{&s, n}, 16384);
  ASSERT_EQ(a.size(), b.size());
  EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(NmbSimPoint)), 0);
  s.frameIndex += 1;
  spawnShapePointsParallel(n, c, ShapeSpawnJob{&s, n}, 16384);
  ASSERT_FALSE(c.empty());
  EXPECT_NE(std::memcmp(a.data(), c.data(), sizeof(NmbSimPoint)), 0);
  // Births fall in their strata of the frame.
  for (const NmbSimPoint& p : a) {
    EXPECT_GE(p.birth, s.frameStart - 1e-6f);
    EXPECT_LE(p.birth, s.frameStart + s.frameDuration + 1e-6f);
  }
}

TEST(PointSpawnRecord, BreakupBurnAndClamps) {
  PointSpawnSettings s = sphereEmitter();
  PointSpawnSample a = spawnShapePoint(s, 3, 10);
  NmbSimPoint p;
  a.breakup[0] = a.breakup[1] = a.breakup[2] = 0.0f;
  EXPECT_FALSE(buildSimPoint(s, a, &p));
  a.breakup[0] = 0.5f;
  a.breakup[1] = 0.25f;
  a.value[0] = a.value[1] = a.value[2] = 1.0f;
  s.sourceTemperature = 8.0f;
  s.radiusScale = 0.5f;
  s.pointPush = 3.0f;
  ASSERT_TRUE(buildSimPoint(s, a, &p));
  EXPECT_EQ(p.strength, 0.5f);
  EXPECT_EQ(p.density, 1.0f);
  EXPECT_EQ(p.temperature, 4.0f);
  EXPECT_EQ(p.radiusFactor, 1.0f);
  EXPECT_EQ(p.push, 1.0f);
  EXPECT_EQ(p.followsPath, 0);
  // Burn time: only for points that collide and survive the contact.
  s.burnTime = 2.0f;
  s.burnTimeVariation = 0.5f;
  ASSERT_TRUE(buildSimPoint(s, a, &p));
  EXPECT_EQ(p.burnTime, 0.0f);  // no collisions
  s.collideWith = 1;
  s.onContact = 2.0f;  // die
  ASSERT_TRUE(buildSimPoint(s, a, &p));
  EXPECT_EQ(p.burnTime, 0.0f);
  s.onContact = 0.0f;
  ASSERT_TRUE(buildSimPoint(s, a, &p));
  EXPECT_GE(p.burnTime, 1.0f);
  EXPECT_LE(p.burnTime, 3.0f);
  // The variation scales the burn time: none leaves it, a quarter keeps it
  // within a quarter of it either way.
  s.burnTime = 7.0f;
  s.burnTimeVariation = 0.0f;
  ASSERT_TRUE(buildSimPoint(s, a, &p));
  EXPECT_EQ(p.burnTime, 7.0f);
  s.burnTimeVariation = 0.25f;
  ASSERT_TRUE(buildSimPoint(s, a, &p));
  EXPECT_GE(p.burnTime, 5.25f);
  EXPECT_LE(p.burnTime, 8.75f);
}

// Whichever breakup channel is largest is the point's strength, and each
// channel scales its own source by its share of it; the emitter's settings
// land each in its own field, the unit ones clamped to 0 .. 1 from either side.
TEST(PointSpawnRecord, EachChannelAndSettingInItsOwnField) {
  PointSpawnSettings s = sphereEmitter();
  PointSpawnSample a = spawnShapePoint(s, 3, 10);
  NmbSimPoint p;
  s.sourceDensity = 3.0f;
  s.sourceTemperature = 5.0f;
  s.sourceFuel = 7.0f;
  a.value[0] = 0.9f;
  a.value[1] = 0.8f;
  a.value[2] = 0.6f;
  const float breakups[][3] = {{0.4f, 0.3f, 0.2f}, {0.2f, 0.4f, 0.3f}, {0.3f, 0.2f, 0.4f}};
  for (const auto& b : breakups) {
    SCOPED_TRACE(::testing::Message() << b[0] << "," << b[1] << "," << b[2]);
    for (int k = 0; k < 3; ++k) a.breakup[k] = b[k];
    ASSERT_TRUE(buildSimPoint(s, a, &p));
    EXPECT_FLOAT_EQ(p.strength, 0.4f);
    EXPECT_FLOAT_EQ(p.density, 3.0f * 0.9f * b[0] / 0.4f);
    EXPECT_FLOAT_EQ(p.temperature, 5.0f * 0.8f * b[1] / 0.4f);
    EXPECT_FLOAT_EQ(p.flame, 7.0f * 0.6f * b[2] / 0.4f);
  }
  s.pointExpansion = 0.35f;
  s.turbulenceStrength = 2.5f;
  s.turbulenceInvScale = 0.125f;
  s.turbulenceSpeed = 1.75f;
  s.turbulencePhase = 0.625f;
  s.pointBounce = 0.45f;
  s.pointFriction = 0.15f;
  s.overLifeSlot = 3;
  s.emitterSlot = 5;
  // {push, follow, fade}: inside, past the top, below zero.
  const float units[][3] = {{0.3f, 0.55f, 0.7f}, {1.5f, 1.25f, 2.0f}, {-0.5f, -0.25f, -1.0f}};
  const float want[][3] = {{0.3f, 0.55f, 0.7f}, {1.0f, 1.0f, 1.0f}, {0.0f, 0.0f, 0.0f}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    s.pointPush = units[i][0];
    s.followFluid = units[i][1];
    s.fadeWithAge = units[i][2];
    ASSERT_TRUE(buildSimPoint(s, a, &p));
    EXPECT_EQ(p.push, want[i][0]);
    EXPECT_EQ(p.follow, want[i][1]);
    EXPECT_EQ(p.fadeWithAge, want[i][2]);
    EXPECT_EQ(p.expansion, 0.35f);
    EXPECT_EQ(p.turbulence, 2.5f);
    EXPECT_EQ(p.turbulenceFrequency, 0.125f);
    EXPECT_EQ(p.turbulenceSpeed, 1.75f);
    EXPECT_EQ(p.turbulencePhase, 0.625f);
    EXPECT_EQ(p.bounce, 0.45f);
    EXPECT_EQ(p.friction, 0.15f);
    EXPECT_EQ(p.lifeRow, 3);
    EXPECT_EQ(p.emitterSlot, 5);
  }
}

// A box emitter off the grid's axes (turned about z, a different half-size
// and centre coordinate on every axis) spawns its points inside itself where
// it stands, reaching out to each of its faces and centred on it.
TEST(PointSpawnRecord, ShapePointsFillTheEmitterWhereItStands) {
  PointSpawnSettings s = sphereEmitter();
  s.shape = 2;
  const float centre[3] = {61.0f, 66.0f, 70.0f}, half[3] = {10.0f, 6.0f, 14.0f};
  const float axes[3][3] = {{0.6f, 0.8f, 0.0f}, {-0.8f, 0.6f, 0.0f}, {0.0f, 0.0f, 1.0f}};
  for (SpawnEmitterFrame* f : {&s.prevFrame, &s.curFrame})
    for (int a = 0; a < 3; ++a) {
      f->position[a] = centre[a];
      f->half[a] = half[a];
      f->axisX[a] = axes[0][a];
      f->axisY[a] = axes[1][a];
      f->axisZ[a] = axes[2][a];
    }
  const int32_t n = 2000;
  double reach[3] = {0.0, 0.0, 0.0}, mean[3] = {0.0, 0.0, 0.0};
  for (int32_t i = 0; i < n; ++i) {
    const PointSpawnSample p = spawnShapePoint(s, i, n);
    const double d[3] = {p.position[0] - centre[0], p.position[1] - centre[1], p.position[2] - centre[2]};
    for (int k = 0; k < 3; ++k) {
      const double local = d[0] * axes[k][0] + d[1] * axes[k][1] + d[2] * axes[k][2];
      ASSERT_LE(std::fabs(local), half[k] + 1e-3) << "point " << i << " along axis " << k;
      reach[k] = std::max(reach[k], std::fabs(local));
      mean[k] += local / n;
    }
  }
  for (int k = 0; k < 3; ++k) {
    EXPECT_GT(reach[k], 0.9 * half[k]) << "axis " << k;
    EXPECT_LT(std::fabs(mean[k]), 0.1 * half[k]) << "axis " << k;
  }
}

// Along each axis of a sphere, box or cylinder with three different half
// sizes, the distance is the offset from the surface: out 1.5 and in 1.
TEST(ShapeSampling, DistanceAlongEachAxisIsTheOffsetFromTheSurface) {
  const float half[3] = {10.0f, 6.0f, 14.0f};
  for (const int32_t shape : {1, 2, 3}) {
    for (int axis = 0; axis < 3; ++axis) {
      for (const float offset : {1.5f, -1.0f}) {
        float q[3] = {0.0f, 0.0f, 0.0f};
        q[axis] = (axis == 1 ? -1.0f : 1.0f) * (half[axis] + offset);
        EXPECT_NEAR(emitterShapeDistance(shape, q[0], q[1], q[2], half[0], half[1], half[2]), offset, 1e-4f)
            << "shape " << shape << " axis " << axis << " offset " << offset;
      }
    }
  }
}

TEST(ShapeSampling, ShellPointsStayUnderTheSurface) {
  const float half[3] = {10.0f, 8.0f, 12.0f};
  for (const int32_t shape : {1, 2, 3}) {
    for (uint32_t seed = 0; seed < 2000; ++seed) {
      const SpawnVec3 p = sampleShapePosition(shape, half, 1, 2.0f, seed * 2654435761u);
      const float d = emitterShapeDistance(shape, p.x, p.y, p.z, half[0], half[1], half[2]);
      ASSERT_GE(d, -2.0f) << shape << " " << seed;
      ASSERT_LE(d, 0.0f) << shape << " " << seed;
    }
  }
}

TEST(ShapeSampling, CandidatesAndTheTorusFallback) {
  const float box[3] = {4.0f, 2.0f, 1.0f};
  for (uint32_t seed = 0; seed < 500; ++seed) {
    const SpawnVec3 p = sampleShapePosition(2, box, 0, 0.0f, seed);
    const SpawnVec3 c = shapeCandidate(2, box, seed, 0);
    EXPECT_EQ(p.x, c.x);
    EXPECT_LE(std::fabs(p.x), 4.0f);
    EXPECT_LE(std::fabs(p.y), 2.0f);
    EXPECT_LE(std::fabs(p.z), 1.0f);
  }
  // A torus whose tube is far thinner than its box: candidates may all miss;
  // then the last one (63) is the position.
  const float thin[3] = {100.0f, 0.0003f, 100.0f};
  const SpawnVec3 p = sampleShapePosition(6, thin, 0, 0.0f, 77u);
  const SpawnVec3 last = shapeCandidate(6, thin, 77u, 63);
  EXPECT_EQ(p.x, last.x);
  EXPECT_EQ(p.z, last.z);
  EXPECT_EQ(emitterShapeDistance(2, 0, 0, 0, 0.00001f, 1, 1), 1e9f);
}

TEST(PathSampling, WindowsOfOpenAndClosedCurves) {
  const float line[] = {0, 0, 0, 10, 0, 0, 20, 0, 0};
  StackedEmitterPack path{};
  path.nodes = line;
  path.nodeCount = 3;
  path.windowStart = 0.2f;
  path.windowEnd = 0.6f;
  path.windowOffset = 0.5f;
  for (uint32_t seed = 0; seed < 4000; ++seed) {
    SpawnVec3 q;
    ASSERT_TRUE(samplePathPoint(path, 0.5f, seed * 2246822519u, &q));
    // Arc fractions 0.7..1: the part of the window that lies on the curve.
    EXPECT_GE(q.x, 14.0f - 1e-3f);
    EXPECT_LE(q.x, 20.0f + 1e-3f);
  }
  // A window shifted almost past the end: most tries land beyond it and a
  // point whose 16 tries all do is missing.
  path.windowStart = 0.0f;
  path.windowEnd = 1.0f;
  path.windowOffset = 0.97f;
  int placed = 0, missing = 0;
  for (uint32_t seed = 0; seed < 400; ++seed) {
    SpawnVec3 q;
    if (samplePathPoint(path, 0.5f, seed * 2246822519u, &q)) {
      ++placed;
      EXPECT_GE(q.x, 19.4f - 1e-3f);
    } else {
      ++missing;
    }
  }
  EXPECT_GT(placed, 0);
  EXPECT_GT(missing, 0);
  // A window of width 0 places nothing.
  path.windowEnd = path.windowStart;
  SpawnVec3 q;
  EXPECT_FALSE(samplePathPoint(path, 0.5f, 1u, &q));
  // A closed square with the whole window: every point lies on the ring
  // around the curve at the shell radius.
  const float square[] = {0, 0, 0, 10, 0, 0, 10, 10, 0, 0, 10, 0};
  StackedEmitterPack loop{};
  loop.nodes = square;
  loop.nodeCount = 4;
  loop.closed = 1;
  loop.windowEnd = 1.0f;
  loop.shellCentre = 2.0f;
  loop.windowOffset = 0.37f;
  loop.windowFeather = 0.3f;
  for (uint32_t seed = 0; seed < 200; ++seed) ASSERT_TRUE(samplePathPoint(loop, 0.0f, seed, &q));
}

// On a closed curve a window shifted below the start wraps round to the end:
// a quarter window on a 10 x 10 square lands on one whole side.
TEST(PathSampling, ClosedCurveWrapsANegativeOffset) {
  const float square[] = {0, 0, 0, 10, 0, 0, 10, 10, 0, 0, 10, 0};
  StackedEmitterPack loop{};
  loop.nodes = square;
  loop.nodeCount = 4;
  loop.closed = 1;
  loop.windowStart = 0.0f;
  loop.windowEnd = 0.25f;
  struct Case {
    float offset;
    int axis;      // the coordinate fixed along the side
    float value;
  };
  const Case cases[] = {{-0.5f, 1, 10.0f}, {-0.75f, 0, 10.0f}, {-0.25f, 0, 0.0f}, {-1.75f, 0, 10.0f}};
  for (const Case& c : cases) {
    loop.windowOffset = c.offset;
    for (uint32_t seed = 0; seed < 200; ++seed) {
      SpawnVec3 q;
      ASSERT_TRUE(samplePathPoint(loop, 0.0f, seed * 2654435761u, &q)) << c.offset;
      const float fixed = c.axis == 0 ? q.x : q.y;
      ASSERT_NEAR(fixed, c.value, 1e-3f) << "offset " << c.offset << " seed " << seed;
      ASSERT_NEAR(q.z, 0.0f, 1e-6f);
    }
  }
}

TEST(LayerSampling, ASinglePixelTakesEveryPoint) {
  const int32_t w = 8, h = 8;
  std::vector<float> weights(size_t(w * h), 0.0f), red(size_t(w * h), 0.0f), zero(size_t(w * h), 0.0f);
  weights[5 * w + 3] = 0.5f;
  red[5 * w + 3] = 0.5f;
  LayerEmitImage image;
  image.weights = weights.data();
  image.colour[0] = red.data();
  image.colour[1] = zero.data();
  image.colour[2] = zero.data();
  image.width = w;
  image.height = h;
  for (LayerEmitState* st : {&image.previous, &image.current}) {
    st->right[0] = 1.0f;
    st->up[1] = 1.0f;
    st->normal[2] = 1.0f;
  }
  buildLayerEmitCdf(&image);
  PointSpawnSettings s = sphereEmitter();
  s.breakupInvScale = 0.0f;
  std::vector<NmbSimPoint> pts;
  spawnLayerPointsParallel(500, pts, LayerSpawnJob{&s, &image, 500}, 16384);
  ASSERT_EQ(pts.size(), 500u);
  for (const NmbSimPoint& p : pts) {
    const float x = (p.position[0] + 1.0f) * w / 2.0f, y = (p.position[1] + 1.0f) * h / 2.0f;
    EXPECT_GE(x, 2.5f - 1e-4f);
    EXPECT_LT(x, 3.5f + 1e-4f);
    EXPECT_GE(y, 4.5f - 1e-4f);
    EXPECT_LT(y, 5.5f + 1e-4f);
  }
  EXPECT_EQ(pts[0].colour[0], 1.0f);  // red equals the weight: full red
  destroyLayerEmitImage(&image);
}

TEST(BurstDirections, VectorTurns) {
  const SpawnVec3 v{0.3f, 0.5f, -0.7f};
  const SpawnVec3 flipped = rotateFromUp({0, -1, 0}, v);
  EXPECT_EQ(flipped.x, 0.3f);
  EXPECT_EQ(flipped.y, -0.5f);
  EXPECT_EQ(flipped.z, 0.7f);
  const SpawnVec3 from{0.6f, 0.8f, 0.0f};
  const SpawnVec3 same = rotateBetween(from, from, v);
  EXPECT_EQ(same.x, v.x);
  EXPECT_EQ(same.z, v.z);
  const SpawnVec3 back = rotateBetween(from, {-0.6f, -0.8f, 0.0f}, from);
  EXPECT_NEAR(back.x, -0.6f, 1e-5f);
  EXPECT_NEAR(back.y, -0.8f, 1e-5f);
  const SpawnVec3 up = rotateFromUp({0.0f, 0.0f, 1.0f}, {0.0f, 1.0f, 0.0f});
  EXPECT_NEAR(up.z, 1.0f, 1e-6f);
  // A stream without spread or noise keeps the base velocity.
  PointSpawnSettings s = sphereEmitter();
  s.spreadAngle = 0.0f;
  const SpawnVec3 base{1.0f, 2.0f, -3.0f};
  const SpawnVec3 kept = streamEmitDirection(s, base, 1234u);
  EXPECT_NEAR(kept.x, 1.0f, 1e-6f);
  EXPECT_NEAR(kept.y, 2.0f, 1e-6f);
  EXPECT_NEAR(kept.z, -3.0f, 1e-6f);
}

// The turn from one unit direction to another is the shortest one: it takes
// `from` onto `to`, keeps their common perpendicular k = from x to and takes
// from x k onto to x k. Any v, split along those three, must land on the same
// mix of the turned three. The turn from up must equal the turn between up and
// the direction. Every component of every vector differs, so a swapped axis or
// sign in the turn shows.
TEST(BurstDirections, TurnsCarryEveryVectorAlongTheShortestArc) {
  auto unit = [](SpawnVec3 a) {
    const float l = length(a);
    return SpawnVec3{a.x / l, a.y / l, a.z / l};
  };
  auto cross3 = [](SpawnVec3 a, SpawnVec3 b) {
    return SpawnVec3{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
  };
  auto dot3 = [](SpawnVec3 a, SpawnVec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; };
  auto expectedTurn = [&](SpawnVec3 from, SpawnVec3 to, SpawnVec3 v) {
    const SpawnVec3 k = unit(cross3(from, to));
    const SpawnVec3 a = cross3(from, k), b = cross3(to, k);
    const float cf = dot3(v, from), ck = dot3(v, k), ca = dot3(v, a);
    return SpawnVec3{cf * to.x + ck * k.x + ca * b.x, cf * to.y + ck * k.y + ca * b.y,
                     cf * to.z + ck * k.z + ca * b.z};
  };
  struct Turn {
    SpawnVec3 from, to;
  };
  const Turn turns[] = {{{0.2f, 0.9f, -0.4f}, {-0.7f, 0.3f, 0.5f}},
                        {{0.0f, 1.0f, 0.0f}, {0.3f, -0.5f, 0.8f}},
                        {{-0.6f, -0.2f, 0.7f}, {0.9f, 0.1f, 0.35f}},
                        {{0.0f, 1.0f, 0.0f}, {-0.8f, 0.45f, -0.15f}}};
  const SpawnVec3 vs[] = {{0.3f, 0.5f, -0.7f}, {-1.5f, 0.25f, 2.0f}, {0.1f, -0.9f, 0.4f}};
  for (const Turn& tc : turns) {
    const SpawnVec3 from = unit(tc.from), to = unit(tc.to);
    for (const SpawnVec3& v : vs) {
      SCOPED_TRACE(::testing::Message() << "to " << to.x << "," << to.y << "," << to.z << " v " << v.x << ","
                                        << v.y << "," << v.z);
      const SpawnVec3 e = expectedTurn(from, to, v);
      const SpawnVec3 r = rotateBetween(from, to, v);
      EXPECT_NEAR(r.x, e.x, 1e-5f);
      EXPECT_NEAR(r.y, e.y, 1e-5f);
      EXPECT_NEAR(r.z, e.z, 1e-5f);
      if (from.y == 1.0f) {
        const SpawnVec3 u = rotateFromUp(to, v);
        EXPECT_NEAR(u.x, e.x, 1e-5f);
        EXPECT_NEAR(u.y, e.y, 1e-5f);
        EXPECT_NEAR(u.z, e.z, 1e-5f);
      }
    }
  }
  // Opposite directions: a half turn about an axis perpendicular to both,
  // along either branch of the axis choice (a direction along x, another not).
  const SpawnVec3 opposite[] = {{1.0f, 0.0f, 0.0f}, {0.0f, 0.6f, -0.8f}, {-0.48f, 0.6f, 0.64f}};
  for (const SpawnVec3& from : opposite) {
    const SpawnVec3 to{-from.x, -from.y, -from.z};
    for (const SpawnVec3& v : vs) {
      const SpawnVec3 r = rotateBetween(from, to, v);
      // A half turn about a unit axis k perpendicular to from: k stays and
      // every vector perpendicular to k flips, so r + v lies along k and
      // |r| = |v|, and from goes onto -from.
      EXPECT_NEAR(length(r), length(v), 1e-5f);
      EXPECT_NEAR(dot3(r, from), -dot3(v, from), 1e-5f);
      const SpawnVec3 s{r.x + v.x, r.y + v.y, r.z + v.z};
      EXPECT_NEAR(dot3(s, from), 0.0f, 1e-5f);
    }
    // A turn, not a mirror: it carries a cross product along with its factors.
    const SpawnVec3 ab = rotateBetween(from, to, cross3(vs[0], vs[1]));
    const SpawnVec3 rab = cross3(rotateBetween(from, to, vs[0]), rotateBetween(from, to, vs[1]));
    EXPECT_NEAR(ab.x, rab.x, 1e-5f);
    EXPECT_NEAR(ab.y, rab.y, 1e-5f);
    EXPECT_NEAR(ab.z, rab.z, 1e-5f);
    const SpawnVec3 r = rotateBetween(from, to, from);
    EXPECT_NEAR(r.x, to.x, 1e-5f);
    EXPECT_NEAR(r.y, to.y, 1e-5f);
    EXPECT_NEAR(r.z, to.z, 1e-5f);
  }
}

TEST(BurstDirections, ShockwaveDirectionsAreUniformUnitVectors) {
  PointSpawnSettings s = sphereEmitter();
  s.emitMode = 3;
  s.burstVariant = 2;
  s.spreadStart = 0.0f;
  s.spreadAngle = kPi;
  s.azimuthSpan = 2.0f * kPi;
  s.shellDepth = 0.0f;
  double mean[3] = {0, 0, 0};
  int upper = 0;
  const int n = 20000;
  for (int i = 0; i < n; ++i) {
    const SpawnVec3 d = pointEmitDirection(s, pointSeed(s, i));
    ASSERT_NEAR(length(d), 1.0f, 1e-5f);
    mean[0] += d.x, mean[1] += d.y, mean[2] += d.z;
    upper += d.y > 0.5f;  // a quarter of the sphere's area lies above y = 0.5
  }
  for (double m : mean) EXPECT_NEAR(m / n, 0.0, 0.02);
  EXPECT_NEAR(double(upper) / n, 0.25, 0.015);
}

TEST(BurstDirections, OneTrailingIndexOneHeadInEveryFrame) {
  PointSpawnSettings s = sphereEmitter();
  s.emitMode = 3;
  s.burstVariant = 0;
  s.trailingCount = 40;
  s.roundness = 0.3f;
  s.spreadAngle = kPi;
  measureBurstShape(s);
  PointSpawnSettings later = s;
  later.frameIndex += 7;
  for (int32_t k = 0; k < 40; ++k) {
    const SpawnVec3 a = burstShapeSample(s, k), b = burstShapeSample(later, k);
    EXPECT_EQ(a.x, b.x);
    EXPECT_EQ(a.y, b.y);
    EXPECT_EQ(a.z, b.z);
  }
  PointSpawnSettings other = s;
  other.seedSalt ^= 0x55u;
  EXPECT_NE(burstShapeSample(other, 3).x, burstShapeSample(s, 3).x);
  // Heads only: every point of the burst sits on one of the heads.
  s.headsOnly = 1;
  for (int i = 0; i < 200; ++i) {
    const SpawnVec3 d = pointEmitDirection(s, pointSeed(s, i));
    bool onHead = false;
    for (int32_t k = 0; k < 40 && !onHead; ++k) {
      const SpawnVec3 h = burstShapeSample(s, k);
      onHead = h.x == d.x && h.y == d.y && h.z == d.z;
    }
    EXPECT_TRUE(onHead) << i;
  }
}

TEST(BurstDirections, ABlastOfFullRoundnessRestsOnTheOrigin) {
  PointSpawnSettings s = sphereEmitter();
  s.emitMode = 3;
  s.burstVariant = 1;
  s.roundness = 1.0f;
  s.flashLength = 0.0f;
  s.trailingCount = 100;
  for (int32_t k = 0; k < 100; ++k) {
    const SpawnVec3 p = burstShapeSample(s, k);
    EXPECT_NEAR(length({p.x, p.y - 0.35f, p.z}), 0.35f, 0.01f) << k;
  }
}

TEST(BurstDirections, BurstLaunchCoversTheStreamReach) {
  PointSpawnSettings s = sphereEmitter();
  s.emitMode = 3;
  s.burstVariant = 2;
  s.spreadAngle = kPi;
  s.pointDrag = 0.0f;
  s.pointLife = 2.0f;
  s.lifeVariation = 0.0f;
  s.speedVariation = 0.0f;
  s.velocity[1] = 20.0f;  // base speed 10
  const PointSpawnSample a = spawnShapePoint(s, 5, 100);
  const float L = 3.2708333f / 2.0f;
  EXPECT_FLOAT_EQ(a.drag, L);
  const float speed = std::sqrt(a.velocity[0] * a.velocity[0] + a.velocity[1] * a.velocity[1] +
                                a.velocity[2] * a.velocity[2]);
  // Direction length 1 (no shell depth): the point covers 10 x 2 in its life.
  EXPECT_NEAR(speed * (1.0f - std::exp(-L * 2.0f)) / L, 20.0f, 1e-3f);
}

}  // namespace



namespace {

// Burst roundness passes through within 0 .. 1 and is clamped outside it.
TEST(PointPacking, RoundnessIsClampedToTheUnitRange) {
  const float cases[][2] = {{0.3f, 0.3f}, {0.0f, 0.0f}, {0.85f, 0.85f}, {-2.0f, 0.0f}, {4.0f, 1.0f}};
  for (const auto& c : cases) {
    PointControlBlock control;
    control.roundness = c[0];
    PointSpawnSettings s;
    packPointEmitterSettings(s, control, 1.0f, 0.5f, 256, 0.0f, false, 10.0f);
    EXPECT_EQ(s.roundness, c[1]) << c[0];
  }
}

TEST(PointPacking, ControlsIntoSpawnSettings) {
  PointControlBlock c;
  c.rate = 500.0f;
  c.gravity = 2.0f;
  c.wind[0] = 10.0f;
  c.valueVariation = 0.3f;
  c.collideWith = 4;
  c.onContact = 3;
  c.bounce = 50.0f;
  c.friction = 35.0f;
  c.burnTimeVariation = 20.0f;
  c.turbulenceScale = 100.0f;
  c.particleScale = 2.0f;
  PointSpawnSettings s;
  // A velocity decay of 1 reads as 0.99, one of 0 as 0.02.
  packPointEmitterSettings(s, c, 1.5f, 1.0f, 512, 0.25f, false, 10.0f);
  EXPECT_FLOAT_EQ(s.pointWind[0], 10.0f * 0.1f * 1.5f / -std::log(0.99f));
  packPointEmitterSettings(s, c, 1.5f, 0.0f, 512, 0.25f, false, 10.0f);
  EXPECT_FLOAT_EQ(s.pointWind[0], 10.0f * 0.1f * 1.5f / -std::log(0.02f));
  EXPECT_EQ(s.pointGravity, 3.0f);
  EXPECT_EQ(s.valueVariation[2], 0.3f);
  EXPECT_EQ(s.collideWith, 3);
  EXPECT_EQ(s.onContact, 2.0f);
  EXPECT_FLOAT_EQ(s.pointBounce, 0.5f);
  EXPECT_FLOAT_EQ(s.pointFriction, 0.35f);
  EXPECT_FLOAT_EQ(s.burnTimeVariation, 0.2f);
  EXPECT_FLOAT_EQ(s.turbulenceInvScale, 1.0f / (512.0f * 100.0f / 300.0f));
  EXPECT_EQ(s.turbulencePhase, 0.25f);
  EXPECT_EQ(s.pointSize, 2.0f);
  EXPECT_EQ(s.emitMode, 2);
  EXPECT_EQ(s.seedSalt, 0u);  // Point Seed 0 keeps the salt
  c.collideWith = 7;
  c.burstType = 4;
  c.spread = 400.0f;
  c.trailings = 0.2f;
  c.pointSeed = 3.0f;
  packPointEmitterSettings(s, c, 1.0f, 0.5f, 256, 0.0f, true, 10.0f);
  EXPECT_EQ(s.collideWith, 0);
  EXPECT_EQ(s.emitMode, 3);
  EXPECT_EQ(s.burstVariant, 2);
  EXPECT_FLOAT_EQ(s.spreadAngle, 180.0f * 0.017453292f);
  EXPECT_EQ(s.trailingCount, 1);
  EXPECT_EQ(s.aimFallbackY, -1.0f);
  EXPECT_EQ(s.seedSalt, nmb_noise::hashMix32(0x5a3e0ff5u - 3u * 0x61c8864fu));
  EXPECT_EQ(s.pointSize, 1.0f);
  // The burst envelope was measured: a unit axis and a positive scale.
  EXPECT_NEAR(std::sqrt(s.burstAxis[0] * s.burstAxis[0] + s.burstAxis[1] * s.burstAxis[1] +
                        s.burstAxis[2] * s.burstAxis[2]),
              1.0f, 1e-5f);
  EXPECT_GT(s.burstScale, 0.0f);
}

}  // namespace

namespace {

// The menus and angles of a point emitter into its spawn settings: each menu's
// first and last entry and one past each end (out of range reads as the
// default), and the burst angles clamped each to its own range (180 degrees
// for the spreads, 360 for the azimuths).
TEST(PointPacking, MenusAndAnglesKeepToTheirOwnRanges) {
  constexpr float kDeg = 0.017453292f;
  struct MenuCase {
    int32_t entry;
    int32_t collideWith;
    float onContact;
    int32_t emitMode, burstVariant;
  };
  // Collide With 1..4, On Contact 1..3, Burst Type 1..4 (Stream, Explosion,
  // Blast, Shockwave).
  const MenuCase menus[] = {{0, 0, 0.0f, 2, 0}, {1, 0, 0.0f, 2, 0}, {2, 1, 1.0f, 3, 0},
                            {3, 2, 2.0f, 3, 1}, {4, 3, 0.0f, 3, 2}, {5, 0, 0.0f, 2, 0}};
  for (const MenuCase& m : menus) {
    SCOPED_TRACE(m.entry);
    PointControlBlock c;
    c.collideWith = m.entry;
    c.onContact = m.entry;
    c.burstType = m.entry;
    PointSpawnSettings s;
    packPointEmitterSettings(s, c, 1.0f, 0.5f, 256, 0.0f, false, 10.0f);
    EXPECT_EQ(s.collideWith, m.collideWith);
    EXPECT_EQ(s.onContact, m.onContact);
    EXPECT_EQ(s.emitMode, m.emitMode);
    EXPECT_EQ(s.burstVariant, m.burstVariant);
  }
  struct AngleCase {
    float spread, spreadStart, aimVariation, azimuthStart, azimuthSpan;
    float expect[5];  // degrees
  };
  const AngleCase angles[] = {
      {30.0f, 45.0f, 60.0f, 250.0f, 300.0f, {30.0f, 45.0f, 60.0f, 250.0f, 300.0f}},
      {190.0f, 200.0f, 210.0f, 370.0f, 380.0f, {180.0f, 180.0f, 180.0f, 360.0f, 360.0f}},
      {-5.0f, -6.0f, -7.0f, -8.0f, -9.0f, {0.0f, 0.0f, 0.0f, 0.0f, 0.0f}},
      {170.0f, 175.0f, 165.0f, 190.0f, 200.0f, {170.0f, 175.0f, 165.0f, 190.0f, 200.0f}}};
  for (const AngleCase& a : angles) {
    SCOPED_TRACE(a.spread);
    PointControlBlock c;
    c.spread = a.spread;
    c.spreadStart = a.spreadStart;
    c.aimVariation = a.aimVariation;
    c.azimuthStart = a.azimuthStart;
    c.azimuthSpan = a.azimuthSpan;
    PointSpawnSettings s;
    packPointEmitterSettings(s, c, 1.0f, 0.5f, 256, 0.0f, false, 10.0f);
    EXPECT_FLOAT_EQ(s.spreadAngle, a.expect[0] * kDeg);
    EXPECT_FLOAT_EQ(s.spreadStart, a.expect[1] * kDeg);
    EXPECT_FLOAT_EQ(s.aimVariation, a.expect[2] * kDeg);
    EXPECT_FLOAT_EQ(s.azimuthStart, a.expect[3] * kDeg);
    EXPECT_FLOAT_EQ(s.azimuthSpan, a.expect[4] * kDeg);
  }
}

}  // namespace
