// The frame's point emission: a replayed frame gives the same params and the
// same points; the emitters that must not spawn (rate 0, no source values,
// non-finite rate or frame length, a curve of one node, a layer without
// pixels) give nothing; stacked slots follow the main slot in stack order
// with their own seeds, life rows and trail flags; single bursts inflate gas.
#include "nmb_cuda.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "sim_effect/simulation/frame_assembly.h"
#include "core/sim_params.h"
#include "sim_effect/simulation/step_sim_frame.h"
#include "frame_record_defaults.h"
#include "sim_effect/record/sim_entry.h"

namespace {

constexpr int32_t kResolution = 256;
constexpr float kSpf = 1.0f / 24.0f;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A main sphere emitter that emits a few hundred points a frame.
std::unique_ptr<FrameRecord> pointRecord() {
  auto r = frame_test::defaultFrameRecord();
  r->emitAsPoints = 1;
  r->emitterSize = 20.0f;
  r->pointRate = 6000.0f;
  r->pointLife = 1.0f;
  r->particleScale = 0.5f;
  r->pointPush = 1.0f;
  r->pointDrag = 0.5f;
  r->burstType = 1;
  r->spreadAngle = 30.0f;
  r->azimuthAngle = 360.0f;
  r->numberOfTrailings = 10.0f;
  r->roundness = 0.5f;
  r->pointNoiseSize = 0.1f;
  r->shapeSize = 1.0f;
  r->collideWith = 1;
  r->onContact = 1;
  r->emitVelocity[1] = 10.0f;
  r->globalSeed = 3;
  for (auto& curve : r->overLifeCurves)
    for (float& v : curve) v = 1.0f;
  return r;
}

// A stacked sphere with effect index `stackIndex` at x.
void addStackedSphere(SimEntry& entry, int32_t stackIndex, float x, bool points) {
  const int32_t k = entry.stackedCount++;
  StackedEmitter& e = entry.stackedEmitters[size_t(k)];
  e = StackedEmitter{};
  e.shape = 1;
  e.pos[0] = x;
  e.pos[1] = e.pos[2] = 128.0f;
  e.half[0] = e.half[1] = e.half[2] = 8.0f;
  e.axisX[0] = e.axisY[1] = e.axisZ[2] = 1.0f;
  e.density = 1.0f;
  e.vel[1] = 5.0f;
  e.breakupOctaves = 1;
  e.stackIdx = stackIndex;
  e.maxHalfExtentA = e.maxHalfExtentB = 8.0f;
  PointEmitterSettings& w = entry.pointSettings[size_t(k)];
  w = PointEmitterSettings{};
  w.field(1).i = points ? 1 : 0;
  w.field(2).f = 4000.0f;
}

struct Assembled {
  std::unique_ptr<SimParams> params = std::make_unique<SimParams>();
  std::vector<NmbSimPoint> points;
};

// The driver's fill of the frame, then the assembly, as stepSimFrame runs them.
Assembled assemble(SimEntry& entry, const FrameRecord& r, int32_t frame, float turbulenceClock = 2.0f,
                   const float* pixels = nullptr, int32_t width = 0, int32_t height = 0) {
  Assembled a;
  const FrameScales scales = frameScalesFor(kResolution, kSpf, r);
  fillFrameSimParams(entry, r, frame, scales, turbulenceClock, pixels, width, height, nullptr, nullptr, nullptr,
                     *a.params);
  std::array<StackedMotionState, kMaxStackedEmitters> memory;
  fillStackedEmitters(entry, frame, scales, *a.params, memory);
  assembleFrameSimParams(entry, r, frame, scales.forceScale, scales.forceScale, pixels, width, height, nullptr,
                         nullptr, nullptr, *a.params);
  const SimParams& p = *a.params;
  EXPECT_EQ(p.newPointCount, static_cast<int32_t>(entry.framePoints.size()));
  EXPECT_EQ(p.newPoints, p.newPointCount > 0 ? entry.framePoints.data() : nullptr);
  a.points = entry.framePoints;
  return a;
}

bool samePoints(const std::vector<NmbSimPoint>& a, const std::vector<NmbSimPoint>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(NmbSimPoint)) == 0);
}

TEST(FramePointSeeds, SaltsFollowTheGlobalSeedAndTheStackIndex) {
  EXPECT_EQ(framePointSalt(0), 0x5eedu);
  EXPECT_EQ(framePointSalt(1), 0x5eedu - 0x61c8864fu);
  EXPECT_EQ(framePointSalt(-1), 0x5eedu + 0x61c8864fu);
  // h(x) = hashMix32(x + 0x51a7c0de), here for index 0 worked by hand.
  uint32_t h = 0x51a7c0deu;
  h ^= h >> 16;
  h *= 0x7feb352du;
  h ^= h >> 15;
  h *= 0x846ca68bu;
  h ^= h >> 16;
  EXPECT_EQ(stackedPointSalt(0, 0x1234u), h ^ 0x1234u);
  EXPECT_NE(stackedPointSalt(1, 0x1234u), stackedPointSalt(2, 0x1234u));
}

TEST(FramePointAssembly, NothingEmitsPoints) {
  SimEntry entry;
  auto r = pointRecord();
  r->emitAsPoints = 0;
  addStackedSphere(entry, 2, 100.0f, false);
  entry.framePoints.resize(5);  // left over from an earlier frame
  const Assembled a = assemble(entry, *r, 4);
  EXPECT_TRUE(a.points.empty());
  EXPECT_EQ(a.params->newPoints, nullptr);
  EXPECT_EQ(a.params->newPointCount, 0);
  EXPECT_EQ(a.params->pointsOnly, 0);
  EXPECT_EQ(a.params->stacked[0].points, 0);
  EXPECT_EQ(a.params->pointSpawnHeader[3], 0.5f);
}

TEST(FramePointAssembly, ReplayedFrameGivesTheSameParamsAndPoints) {
  auto r = pointRecord();
  r->pointSeed = 7.0f;
  SimEntry first, second;
  addStackedSphere(first, 3, 90.0f, true);
  addStackedSphere(second, 3, 90.0f, true);
  const Assembled a = assemble(first, *r, 12);
  const Assembled again = assemble(first, *r, 12);  // the same entry, its list reused
  const Assembled b = assemble(second, *r, 12);
  ASSERT_GT(a.points.size(), 100u);
  EXPECT_TRUE(samePoints(a.points, again.points));
  EXPECT_TRUE(samePoints(a.points, b.points));
  // Every byte of the records but the list pointer.
  SimParams pa = *a.params, pb = *b.params;
  pa.newPoints = pb.newPoints = nullptr;
  EXPECT_EQ(std::memcmp(&pa, &pb, sizeof(SimParams)), 0);
  EXPECT_EQ(a.params->pointsOnly, 1);
  // The frame's points are born within the frame that ends at the clock.
  const float start = a.params->pointTimeBase;
  EXPECT_FLOAT_EQ(start, 2.0f - static_cast<float>(a.params->substeps) * a.params->dt);
  for (const NmbSimPoint& p : a.points) {
    EXPECT_GE(p.birth, start - 1e-5f);
    EXPECT_LE(p.birth, 2.0f + 1e-5f);
  }

  // Another frame, Global Seed or Point Seed gives other points.
  EXPECT_FALSE(samePoints(a.points, assemble(first, *r, 13).points));
  r->globalSeed = 4;
  EXPECT_FALSE(samePoints(a.points, assemble(first, *r, 12).points));
  r->globalSeed = 3;
  r->pointSeed = 8.0f;
  EXPECT_FALSE(samePoints(a.points, assemble(first, *r, 12).points));
}

// What each case changes in a main sphere emitter that otherwise spawns.
struct SilentCase {
  const char* name;
  void (*change)(FrameRecord&);
  float spf;
};

TEST(FramePointAssembly, EmittersThatMustNotSpawnGiveNothing) {
  const SilentCase cases[] = {
      {"rate 0", [](FrameRecord& r) { r.pointRate = 0.0f; }, kSpf},
      {"negative rate", [](FrameRecord& r) { r.pointRate = -50.0f; }, kSpf},
      {"NaN rate", [](FrameRecord& r) { r.pointRate = kNaN; }, kSpf},
      {"infinite rate", [](FrameRecord& r) { r.pointRate = kInf; }, kSpf},
      {"no density, heat or fuel",
       [](FrameRecord& r) { r.emitDensity = r.emitTemperature = r.emitFlame = r.emitFuel = 0.0f; }, kSpf},
      {"NaN frame length", [](FrameRecord&) {}, kNaN},
      {"infinite frame length", [](FrameRecord&) {}, kInf},
      {"curve of one node",
       [](FrameRecord& r) {
         r.emitShape = 5;
         r.emitterPath.pointCount = 1;
       },
       kSpf},
      {"layer without pixels",
       [](FrameRecord& r) {
         r.emitShape = 4;
         r.imagePlacement.hasImage = 1;
       },
       kSpf},
  };
  for (const SilentCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = pointRecord();
    c.change(*r);
    SimEntry entry;
    Assembled a;
    const FrameScales scales = frameScalesFor(kResolution, c.spf, *r);
    fillFrameSimParams(entry, *r, 5, scales, 2.0f, nullptr, 0, 0, nullptr, nullptr, nullptr, *a.params);
    assembleFrameSimParams(entry, *r, 5, scales.forceScale, scales.forceScale, nullptr, 0, 0, nullptr, nullptr,
                           nullptr, *a.params);
    EXPECT_EQ(a.params->newPointCount, 0);
    EXPECT_EQ(a.params->newPoints, nullptr);
    EXPECT_TRUE(entry.framePoints.empty());
    EXPECT_EQ(a.params->pointsOnly, 1);
  }
}

TEST(FramePointAssembly, LayerEmitterSpawnsOnItsImageAndNotWithoutWeight) {
  auto r = pointRecord();
  r->emitShape = 4;
  EmitterImagePlacement& image = r->imagePlacement;
  image.hasImage = 1;
  image.imageWidth = image.imageHeight = 8;
  image.imageCentre[0] = image.imageCentre[1] = image.imageCentre[2] = 128.0f;
  image.imageHalfAxisX[0] = 20.0f;
  image.imageHalfAxisY[1] = 20.0f;
  image.imageNormal[2] = 1.0f;
  image.imageHalfThickness = 1.0f;
  std::vector<float> pixels(64, 0.0f);
  pixels[3 * 8 + 5] = 1.0f;  // one lit pixel

  SimEntry entry;
  const Assembled a = assemble(entry, *r, 2, 2.0f, pixels.data(), 8, 8);
  ASSERT_FALSE(a.points.empty());
  for (const NmbSimPoint& p : a.points) {
    EXPECT_NEAR(p.position[2], 128.0f, 1.0f + 1e-3f);  // within the slab
    EXPECT_EQ(p.emitterSlot, 1);
  }

  std::fill(pixels.begin(), pixels.end(), 0.0f);
  EXPECT_TRUE(assemble(entry, *r, 2, 2.0f, pixels.data(), 8, 8).points.empty());
  EXPECT_TRUE(assemble(entry, *r, 2, 2.0f, pixels.data(), 0, 8).points.empty());
}

TEST(FramePointAssembly, StackedSlotsFollowTheMainSlotInStackOrder) {
  auto r = pointRecord();
  r->trailsEnabled = 1;  // the own emitter's trails are never drawn
  r->trailLength = 2.0f;
  r->trailCopies = 4.0f;
  r->overLifeCurves[1][5] = 0.25f;
  SimEntry entry;
  addStackedSphere(entry, 1, 60.0f, true);
  addStackedSphere(entry, 2, 100.0f, false);
  addStackedSphere(entry, 4, 200.0f, true);
  // The third stacked emitter draws trails and fades its smoke over life.
  PointEmitterSettings& w = entry.pointSettings[2];
  w.field(210).i = 1;
  w.field(214).f = 3.0f;
  w.field(14 + 7).f = 0.5f;

  const Assembled a = assemble(entry, *r, 9);
  const SimParams& p = *a.params;
  EXPECT_EQ(p.stacked[0].points, 1);
  EXPECT_EQ(p.stacked[1].points, 0);
  EXPECT_EQ(p.stacked[2].points, 1);
  EXPECT_EQ(p.trailSlotUsed[0], 0);
  EXPECT_EQ(p.trailSlotUsed[1], 0);
  EXPECT_EQ(p.trailSlotUsed[3], 1);
  EXPECT_EQ(p.pointSlotUsed[0], 1);
  EXPECT_EQ(p.pointSlotUsed[1], 0);
  EXPECT_EQ(p.pointSlotUsed[3], 1);
  EXPECT_FLOAT_EQ(p.pointOverLife[3][0][7], 0.5f);

  // Main points first, then stacked 0 (slot 2), then stacked 2 (slot 4).
  ASSERT_FALSE(a.points.empty());
  int32_t previousSlot = 1;
  std::array<int32_t, kPointSlots + 1> perSlot{};
  for (const NmbSimPoint& pt : a.points) {
    EXPECT_GE(pt.emitterSlot, previousSlot);
    previousSlot = pt.emitterSlot;
    ASSERT_GE(pt.emitterSlot, 1);
    ASSERT_LE(pt.emitterSlot, kPointSlots);
    ++perSlot[size_t(pt.emitterSlot)];
    const int32_t expectedRow = pt.emitterSlot == 1 ? 1 : (pt.emitterSlot == 4 ? 4 : 0);
    EXPECT_EQ(pt.lifeRow, expectedRow);
    if (pt.emitterSlot == 2) EXPECT_NEAR(pt.position[0], 60.0f, 9.0f);
    if (pt.emitterSlot == 4) EXPECT_NEAR(pt.position[0], 200.0f, 9.0f);
  }
  EXPECT_GT(perSlot[1], 0);
  EXPECT_GT(perSlot[2], 0);
  EXPECT_EQ(perSlot[3], 0);
  EXPECT_GT(perSlot[4], 0);

  // Two stacked emitters at the same place draw differently: their seeds differ.
  SimEntry twins;
  addStackedSphere(twins, 1, 100.0f, true);
  addStackedSphere(twins, 2, 100.0f, true);
  r->emitAsPoints = 0;
  const Assembled t = assemble(twins, *r, 9);
  std::vector<NmbSimPoint> slot2, slot3;
  for (const NmbSimPoint& pt : t.points) (pt.emitterSlot == 2 ? slot2 : slot3).push_back(pt);
  ASSERT_FALSE(slot2.empty());
  EXPECT_FALSE(samePoints(slot2, slot3));
}

// A stacked instance's variations and push are captured as the percentages
// its controls show: 30 % of life variation keeps every life within 0.7 to
// 1.3 of the life, 20 % of size variation and 10 % of value variation keep
// the sizes and densities within those spreads, and a push of 50 % pushes
// by half. Each spread is also seen to be used.
TEST(FramePointAssembly, StackedPercentControlsAreFractionsOfAHundred) {
  auto r = pointRecord();
  r->emitAsPoints = 0;
  SimEntry entry;
  addStackedSphere(entry, 1, 100.0f, true);
  PointEmitterSettings& w = entry.pointSettings[0];
  w.field(3).f = 2.0f;    // life, seconds
  w.field(4).f = 30.0f;   // life variation
  w.field(5).f = 0.5f;    // particle scale
  w.field(6).f = 20.0f;   // size variation
  w.field(7).f = 10.0f;   // value variation
  w.field(12).f = 50.0f;  // push
  const Assembled a = assemble(entry, *r, 9);
  float life[2] = {1e9f, -1e9f}, size[2] = {1e9f, -1e9f}, density[2] = {1e9f, -1e9f};
  const auto widen = [](float (&range)[2], float v) {
    range[0] = std::min(range[0], v);
    range[1] = std::max(range[1], v);
  };
  size_t count = 0;
  for (const NmbSimPoint& pt : a.points) {
    if (pt.emitterSlot != 2) continue;
    ++count;
    widen(life, pt.life);
    widen(size, pt.size);
    widen(density, pt.density);
    EXPECT_FLOAT_EQ(pt.push, 0.5f);
  }
  ASSERT_GT(count, 50u);
  EXPECT_GE(life[0], 1.4f);
  EXPECT_LE(life[1], 2.6f);
  EXPECT_GT(life[1] - life[0], 0.8f) << "the lives spread";
  EXPECT_LE(size[1] / size[0], 1.2f / 0.8f + 1e-4f);
  EXPECT_GT(size[1] / size[0], 1.3f);
  EXPECT_LE(density[1] / density[0], 1.1f / 0.9f + 1e-4f);
  EXPECT_GT(density[1] / density[0], 1.15f);
}

TEST(FramePointAssembly, SingleBurstAtAShapeInflatesGas) {
  struct Case {
    int32_t burstType;
    int32_t shape;
    float inflate;
    int32_t burstOn;
  };
  const Case cases[] = {
      {2, 1, 100.0f, 1},  // explosion at a sphere
      {4, 2, 50.0f, 1},   // shockwave at a box
      {3, 1, 100.0f, 0},  // a blast is no single burst
      {1, 1, 100.0f, 0},  // a stream
      {2, 1, 0.0f, 0},    // nothing to inflate
      {2, 1, -20.0f, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "burst " << c.burstType << " shape " << c.shape << " inflate " << c.inflate);
    auto r = pointRecord();
    r->burstType = c.burstType;
    r->emitShape = c.shape;
    r->inflateGas = c.inflate;
    SimEntry entry;
    const Assembled a = assemble(entry, *r, 1);
    const SimParams& p = *a.params;
    EXPECT_FLOAT_EQ(p.inflateGas[0], std::max(c.inflate, 0.0f) / 100.0f);
    EXPECT_EQ(p.burstOn[0], c.burstOn);
    if (c.burstOn) {
      for (int k = 0; k < 3; ++k) EXPECT_EQ(p.burstCentre[0][k], p.emitPos[k]);
      EXPECT_FLOAT_EQ(p.burstRadius[0], (p.emitHalf[0] + p.emitHalf[1] + p.emitHalf[2]) / 3.0f);
    } else {
      EXPECT_EQ(p.burstRadius[0], 0.0f);
    }
  }
}

TEST(FramePointAssembly, VelocityNoiseOfTheMainEmitterFillsTheSpawnHeader) {
  auto r = pointRecord();
  r->addVelocityNoise = 1;
  r->pointNoiseAmplitude = 2.0f;
  r->pointNoiseSize = 0.5f;
  r->pointNoiseOffset = 3.0f;
  r->pointNoiseRoughness = 0.25f;
  SimEntry entry;
  const Assembled a = assemble(entry, *r, 1);
  const SimParams& p = *a.params;
  EXPECT_EQ(p.pointSpawnHeader[0], 2.0f);
  EXPECT_GT(p.pointSpawnHeader[1], 0.0f);
  EXPECT_EQ(p.pointSpawnHeader[2], 3.0f);
  EXPECT_EQ(p.pointSpawnHeader[3], 0.25f);
}

// Points take their spread from the burst shape and their velocity noise
// from the point controls: the emitter's grid spread, bias and velocity
// noise (greyed while points are on) leave the points as they are.
TEST(FramePointAssembly, GridSpreadAndVelocityNoiseLeaveThePointsAlone) {
  auto r = pointRecord();
  SimEntry plainEntry, spreadEntry;
  addStackedSphere(plainEntry, 2, 90.0f, true);
  addStackedSphere(spreadEntry, 2, 90.0f, true);
  const Assembled plain = assemble(plainEntry, *r, 6);
  ASSERT_GT(plain.points.size(), 100u);

  r->spreadAmount = 60.0f;
  r->spreadBias[0] = 2.0f;
  r->spreadBias[2] = 0.5f;
  r->velocityNoiseAmount = 3.0f;
  r->velocityNoiseScale = 0.2f;
  r->velocityNoiseSpeed = 2.0f;
  StackedEmitter& st = spreadEntry.stackedEmitters[0];
  st.spread = 45.0f;
  st.spreadBias[1] = 3.0f;
  st.velNoiseAmount = 2.0f;
  const Assembled spread = assemble(spreadEntry, *r, 6);
  EXPECT_GT(spread.params->emitSpreadAngle, 1.0f);
  EXPECT_TRUE(samePoints(plain.points, spread.points));

  r->spreadAngle = 90.0f;  // the points' own spread does turn them
  EXPECT_FALSE(samePoints(plain.points, assemble(spreadEntry, *r, 6).points));
}

}  // namespace
