// Combustion on one tile: the burn of hand-placed voxels against their
// figures (ignition, residue, flame decay and its active fraction, soot,
// heat cap, expansion written everywhere), the flame spread's pre-heat, the
// records and pass counts the step derives, and the "pyroburn" stage wired
// to the solver (null fire channels, spread that ignites a neighbour).
#include "nmb_cuda.h"

#include "transport_fixture.h"

#include "step/burn_dissipation_stages.h"
#include "core/step_frame.h"
#include "step/step_stages.h"

#include <cmath>
#include <map>

#if defined(NMB_BACKEND_CPU)

namespace transport_test {
namespace {

struct Voxel {
  int32_t x, y, z;
  bool operator<(const Voxel& o) const { return std::tie(x, y, z) < std::tie(o.x, o.y, o.z); }
};

// Values of a few voxels of one channel; every other voxel holds `rest`.
VoxelFn voxels(std::map<Voxel, float> values, float rest = 0.0f) {
  return [values = std::move(values), rest](int32_t x, int32_t y, int32_t z) {
    const auto it = values.find(Voxel{x, y, z});
    return it == values.end() ? rest : it->second;
  };
}

// A plain burn record: soot raised to its value (Maximum), heat pulled, no curves.
NmbPyroBurn plainBurn() {
  NmbPyroBurn b{};
  b.flameDecay = 0.1f;
  b.dt = 0.1f;
  b.sootOperation = 1;
  b.sootRelease = 0.8f;
  b.sootRangeMin = 0.0f;
  b.sootRangeMax = 1.0f;
  b.heatMode = 1;
  b.flameHeat = 100.0f;
  b.heatKeep = 0.5f;
  b.heatRangeMin = 0.0f;
  b.heatRangeMax = 1.0f;
  b.expansionStrength = 3.0f;
  b.expansionRangeMin = 0.0f;
  b.expansionRangeMax = 1.0f;
  b.ignitionTemp = 1.0f;
  b.burnFraction = 0.5f;
  b.fuelScale = 0.05f;
  return b;
}

class CombustionTest : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    activate({{0, 0, 0}});
  }
  void burn(const NmbPyroBurn& b, bool withFlame = true, bool withFuel = true) {
    ASSERT_EQ(launchPyroBurn(1, sim_->activeList.as<int32_t>(), withFlame ? halfOf(sim_->flame) : nullptr,
                             halfOf(sim_->temperature), halfOf(sim_->density), floatOf(sim_->pressureA),
                             withFuel ? halfOf(sim_->fuel) : nullptr, b, sim_->stream.stream),
              cudaSuccess);
    sync();
  }
};

struct BurnCase {
  const char* name;
  Voxel at;
  float fuel, flame, temperature, density;
  float fuelAfter, flameAfter, temperatureAfter, densityAfter, expansion;
};

TEST_F(CombustionTest, BurnOfSingleVoxels) {
  // Record: ignition 1, half the fuel per substep, flame decay 0.1, soot to
  // 0.8 x flame, heat towards 100 x flame keeping half, expansion 3 x flame.
  const BurnCase cases[] = {
      {"cold fuel does not ignite", {3, 3, 3}, 10.0f, 0.0f, 0.5f, 0.0f, 10.0f, 0.0f, 0.5f, 0.0f, 0.0f},
      // flame 10 x 0.05 = 0.5, half the fuel burns, the flame loses 0.1.
      {"hot fuel ignites", {5, 6, 7}, 10.0f, 0.0f, 2.0f, 0.0f, 5.0f, 0.4f, 26.0f, 0.4f, 1.5f},
      {"residue below 0.001 burns whole", {8, 1, 30}, 0.0015f, 0.2f, 0.0f, 0.0f, 0.0f, 0.1f, 10.0f, 0.16f, 0.6f},
      {"soot never lowers the density", {31, 31, 31}, 0.0f, 0.5f, 60.0f, 0.9f, 0.0f, 0.4f, 60.0f, 0.9f, 1.5f},
      // 0.05 lives half the substep: everything at half strength.
      {"dying flame acts for its lifetime", {0, 20, 2}, 0.0f, 0.05f, 0.0f, 0.0f, 0.0f, 0.0f, 1.25f, 0.02f, 0.075f},
  };
  std::map<Voxel, float> fuel, flame, temperature, density;
  for (const BurnCase& c : cases) {
    fuel[c.at] = c.fuel;
    flame[c.at] = c.flame;
    temperature[c.at] = c.temperature;
    density[c.at] = c.density;
  }
  setHalf(sim_->fuel, voxels(fuel));
  setHalf(sim_->flame, voxels(flame));
  setHalf(sim_->temperature, voxels(temperature));
  setHalf(sim_->density, voxels(density));
  fillFloatBlocks(sim_->pressureA, [](int32_t, int32_t, int32_t) { return 7.0f; });  // left by an earlier stage
  burn(plainBurn());

  const HostField f = readHalf(sim_->fuel), l = readHalf(sim_->flame), t = readHalf(sim_->temperature),
                  d = readHalf(sim_->density), e = readFloat(sim_->pressureA);
  for (const BurnCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Voxel v = c.at;
    EXPECT_NEAR(f.at(v.x, v.y, v.z), c.fuelAfter, 0.01f * c.fuelAfter + 1e-6f);
    EXPECT_NEAR(l.at(v.x, v.y, v.z), c.flameAfter, 2e-3f);
    EXPECT_NEAR(t.at(v.x, v.y, v.z), c.temperatureAfter, 0.01f * c.temperatureAfter + 1e-3f);
    EXPECT_NEAR(d.at(v.x, v.y, v.z), c.densityAfter, 2e-3f);
    EXPECT_NEAR(e.at(v.x, v.y, v.z), c.expansion, 1e-3f);
  }
  // Every voxel without flame has expansion 0, whatever the pool held.
  int32_t stale = 0;
  e.forEach([&](int32_t x, int32_t y, int32_t z, float value) {
    if (l.at(x, y, z) == 0.0f && value != 0.0f && fuel.count(Voxel{x, y, z}) == 0) ++stale;
  });
  EXPECT_EQ(stale, 0);
}

TEST_F(CombustionTest, HeatIsCappedAndShortLifespanDiesInOneSubstep) {
  NmbPyroBurn b = plainBurn();
  b.flameDecay = 2.0f;  // no lifespan
  b.flameHeat = 2000.0f;
  b.heatKeep = 0.0f;
  b.sootRelease = 0.0f;
  setHalf(sim_->flame, voxels({{{4, 4, 4}, 1.0f}, {{9, 9, 9}, 1.0f}}));
  setHalf(sim_->temperature, voxels({{{4, 4, 4}, 450.0f}, {{9, 9, 9}, 1000.0f}}));
  burn(b);
  const HostField l = readHalf(sim_->flame), t = readHalf(sim_->temperature), e = readFloat(sim_->pressureA);
  // Half of the flame's active fraction would overshoot: the cap holds at 500.
  EXPECT_FLOAT_EQ(t.at(4, 4, 4), 500.0f);
  // Heat never lowers a temperature, not even one above the cap.
  EXPECT_FLOAT_EQ(t.at(9, 9, 9), 1000.0f);
  EXPECT_EQ(l.at(4, 4, 4), 0.0f);
  EXPECT_NEAR(e.at(4, 4, 4), 0.5f * 3.0f, 1e-5f);
}

TEST_F(CombustionTest, SootIsAddedOverTheSubstepWithTheCurve) {
  NmbPyroBurn b = plainBurn();
  b.sootOperation = 0;
  b.sootRelease = 24.0f;
  b.sootCurveMode = 1;
  for (int32_t i = 0; i < kBurnCurveSamples; ++i) b.sootCurve[i] = 1.0f - static_cast<float>(i) / 31.0f;
  setHalf(sim_->flame, voxels({{{1, 2, 3}, 0.25f}}));
  setHalf(sim_->density, voxels({{{1, 2, 3}, 0.5f}}));
  burn(b);
  // The reversed curve maps the normalised flame 0.25 to 0.75: 0.5 + 0.1 x 0.75 x 24.
  EXPECT_NEAR(readHalf(sim_->density).at(1, 2, 3), 0.5f + 0.1f * 0.75f * 24.0f, 0.01f);
}

TEST_F(CombustionTest, WithoutFireChannelsNothingBurns) {
  setHalf(sim_->fuel, voxels({{{2, 2, 2}, 10.0f}}));
  setHalf(sim_->temperature, voxels({{{2, 2, 2}, 50.0f}}));
  fillFloatBlocks(sim_->pressureA, [](int32_t, int32_t, int32_t) { return 7.0f; });
  burn(plainBurn(), false, false);
  EXPECT_EQ(readFloat(sim_->pressureA).max(), 0.0f);
  EXPECT_EQ(readFloat(sim_->pressureA).min(), 0.0f);
  EXPECT_FLOAT_EQ(readHalf(sim_->fuel).at(2, 2, 2), 10.0f);

  // A flame without a fuel channel still decays and expands, but nothing new ignites.
  setHalf(sim_->flame, voxels({{{3, 3, 3}, 0.5f}}));
  burn(plainBurn(), true, false);
  EXPECT_NEAR(readHalf(sim_->flame).at(3, 3, 3), 0.4f, 1e-3f);
  EXPECT_EQ(readHalf(sim_->flame).at(2, 2, 2), 0.0f);
  EXPECT_FLOAT_EQ(readHalf(sim_->fuel).at(2, 2, 2), 10.0f);
}

// ---- flame spread -----------------------------------------------------------------

NmbPyroSpread spreadRecord(float ignition, float rate, float passDt) {
  NmbPyroSpread s{};
  s.spreadRate = rate;
  s.passDt = passDt;
  s.ignitionTemp = ignition;
  s.ignitionBand = 2.0f * ignition + 1.0f;
  return s;
}

TEST_F(CombustionTest, SpreadPreheatsColdFuelNextToFire) {
  const NmbPyroSpread s = spreadRecord(10.0f, 4.0f, 0.05f);
  const float pilot = s.ignitionBand;  // 21
  const float gain = 1.0f - std::exp(-s.spreadRate * s.passDt);
  // A: cold fuel with one face neighbour at the pilot temperature.
  // B: cold fuel among cold fuel. C: already burning. D: at the pilot temperature.
  // E: cold fuel with one corner neighbour holding flame (a full source).
  setHalf(sim_->fuel, voxels({{{10, 10, 10}, 1.0f},
                              {{20, 20, 20}, 1.0f}, {{21, 20, 20}, 1.0f}, {{20, 21, 20}, 1.0f},
                              {{5, 25, 5}, 1.0f},
                              {{25, 5, 5}, 1.0f},
                              {{5, 5, 25}, 1.0f}}));
  setHalf(sim_->temperature, voxels({{{11, 10, 10}, pilot}, {{6, 25, 5}, pilot}, {{25, 5, 5}, pilot}}));
  setHalf(sim_->flame, voxels({{{5, 25, 5}, 0.5f}, {{6, 6, 26}, 1.0f}}));
  fillFloatBlocks(sim_->pressureA, [](int32_t, int32_t, int32_t) { return 7.0f; });
  ASSERT_EQ(launchPyroSpreadPass(1, sim_->activeList.as<int32_t>(), halfOf(sim_->flame), halfOf(sim_->temperature),
                                 halfOf(sim_->fuel), floatOf(sim_->pressureA), s, sim_->stream.stream),
            cudaSuccess);
  const HostField inc = readFloat(sim_->pressureA), t = readHalf(sim_->temperature);
  EXPECT_NEAR(inc.at(10, 10, 10), 14.0f * pilot / 30.0f * gain, 1e-4f);
  EXPECT_NEAR(t.at(10, 10, 10), 14.0f * pilot / 30.0f * gain, 0.01f);
  EXPECT_EQ(inc.at(20, 20, 20), 0.0f);
  EXPECT_EQ(inc.at(5, 25, 5), 0.0f);
  EXPECT_EQ(inc.at(25, 5, 5), 0.0f);
  EXPECT_NEAR(inc.at(5, 5, 25), 1.0f * pilot / 30.0f * gain, 1e-4f);
  // Only fuel voxels are heated; the rest of the pool is cleared.
  int32_t others = 0;
  inc.forEach([&](int32_t x, int32_t y, int32_t z, float v) {
    if (v != 0.0f && !(x == 10 && y == 10 && z == 10) && !(x == 5 && y == 5 && z == 25)) ++others;
  });
  EXPECT_EQ(others, 0);
}

TEST_F(CombustionTest, SpreadNeverHeatsPastThePilot) {
  // Ignition 0: the pilot temperature is 1. A voxel at 0.9 surrounded by
  // flame on all sides may rise by at most 0.1 however fast the spread.
  const NmbPyroSpread s = spreadRecord(0.0f, 1000.0f, 1.0f);
  EXPECT_FLOAT_EQ(s.ignitionBand, 1.0f);
  setHalf(sim_->fuel, voxels({{{16, 16, 16}, 1.0f}}));
  setHalf(sim_->temperature, voxels({{{16, 16, 16}, 0.9f}}));
  std::map<Voxel, float> flame;
  for (int32_t dz = -1; dz <= 1; ++dz)
    for (int32_t dy = -1; dy <= 1; ++dy)
      for (int32_t dx = -1; dx <= 1; ++dx)
        if (dx || dy || dz) flame[Voxel{16 + dx, 16 + dy, 16 + dz}] = 1.0f;
  setHalf(sim_->flame, voxels(flame));
  ASSERT_EQ(launchPyroSpreadPass(1, sim_->activeList.as<int32_t>(), halfOf(sim_->flame), halfOf(sim_->temperature),
                                 halfOf(sim_->fuel), floatOf(sim_->pressureA), s, sim_->stream.stream),
            cudaSuccess);
  EXPECT_NEAR(readHalf(sim_->temperature).at(16, 16, 16), 1.0f, 1e-3f);
}

// ---- records of the step ------------------------------------------------------------

TEST(BurnRecords, FiguresOfTheBurnRecord) {
  EXPECT_FLOAT_EQ(flamePerFuel(), 0.05f);
  struct FractionCase {
    float rate, dt, fraction;
  };
  const FractionCase fractions[] = {
      {0.4f, 1.0f / 24.0f, 1.0f - std::pow(0.6f, 1.0f / 24.0f)},
      {0.4f, 2.0f, 1.0f - 0.36f},
      {1.0f, 0.01f, 1.0f},
      {3.0f, 0.0f, 1.0f},
      {0.5f, 0.0f, 0.0f},
      {-2.0f, 0.1f, 0.0f},
  };
  for (const FractionCase& c : fractions)
    EXPECT_NEAR(burnFractionOf(c.rate, c.dt), c.fraction, 1e-6f) << c.rate << " " << c.dt;

  SimParams p;
  clearSimParams(p);
  p.dt = 0.05f;
  p.burnLifespan = 0.0f;
  p.heatStrength = 10.0f;
  p.sootRelease = -3.0f;
  NmbPyroBurn b = makePyroBurn(p);
  EXPECT_FLOAT_EQ(b.flameDecay, 2.0f);
  EXPECT_FLOAT_EQ(b.heatKeep, std::exp(-0.5f));
  EXPECT_FLOAT_EQ(b.sootRelease, 0.0f);
  EXPECT_FLOAT_EQ(b.fuelScale, 0.05f);
  EXPECT_FLOAT_EQ(b.noiseFreqA, 0.25f);
  EXPECT_FLOAT_EQ(b.noiseFreqB, 0.33f);
  EXPECT_FLOAT_EQ(b.burnNoiseBlend, 1.0f);
  p.burnLifespan = 0.5f;
  EXPECT_FLOAT_EQ(makePyroBurn(p).flameDecay, 0.1f);
}

// Every value the burn record takes over from the parameters lands in its
// own field: each input differs from the others, so a field filled from its
// neighbour (min for max, soot for heat) shows.
TEST(BurnRecords, TakenOverValuesLandInTheirOwnFields) {
  SimParams p;
  clearSimParams(p);
  p.dt = 0.04f;
  p.sootOperation = 3;
  p.sootRelease = 1.25f;
  p.sootFlameRangeMin = 0.11f;
  p.sootFlameRangeMax = 0.83f;
  p.sootShape = 2;
  p.sootTiming = 0.37f;
  p.heatMode = 5;
  p.flameHeat = 7.5f;
  p.heatStrength = 2.0f;
  p.heatFlameRangeMin = 0.22f;
  p.heatFlameRangeMax = 0.91f;
  p.burnExpansion = 1.75f;
  p.expansionRangeMin = 0.33f;
  p.expansionRangeMax = 0.77f;
  p.sootCurveMode = 1;
  p.heatCurveMode = 4;
  p.ignitionTemp = 4.5f;
  for (int32_t i = 0; i < kBurnCurveSamples; ++i) {
    p.sootFlameCurve[i] = 0.01f * static_cast<float>(i);
    p.heatFlameCurve[i] = 1.0f - 0.02f * static_cast<float>(i);
  }
  const NmbPyroBurn b = makePyroBurn(p);
  struct Field {
    const char* name;
    float got, want;
  };
  const Field fields[] = {
      {"dt", b.dt, 0.04f},
      {"sootOperation", static_cast<float>(b.sootOperation), 3.0f},
      {"sootRelease", b.sootRelease, 1.25f},
      {"sootRangeMin", b.sootRangeMin, 0.11f},
      {"sootRangeMax", b.sootRangeMax, 0.83f},
      {"sootShape", static_cast<float>(b.sootShape), 2.0f},
      {"sootTiming", b.sootTiming, 0.37f},
      {"heatMode", static_cast<float>(b.heatMode), 5.0f},
      {"flameHeat", b.flameHeat, 7.5f},
      {"heatKeep", b.heatKeep, std::exp(-2.0f * 0.04f)},
      {"heatRangeMin", b.heatRangeMin, 0.22f},
      {"heatRangeMax", b.heatRangeMax, 0.91f},
      {"heatShape", static_cast<float>(b.heatShape), 0.0f},
      {"heatTiming", b.heatTiming, 0.5f},
      {"expansionStrength", b.expansionStrength, 1.75f},
      {"expansionRangeMin", b.expansionRangeMin, 0.33f},
      {"expansionRangeMax", b.expansionRangeMax, 0.77f},
      {"expansionShape", static_cast<float>(b.expansionShape), 0.0f},
      {"expansionTiming", b.expansionTiming, 0.5f},
      {"sootCurveMode", static_cast<float>(b.sootCurveMode), 1.0f},
      {"heatCurveMode", static_cast<float>(b.heatCurveMode), 4.0f},
      {"ignitionTemp", b.ignitionTemp, 4.5f},
  };
  for (const Field& f : fields) EXPECT_FLOAT_EQ(f.got, f.want) << f.name;
  for (int32_t i = 0; i < kBurnCurveSamples; ++i) {
    EXPECT_EQ(b.sootCurve[i], p.sootFlameCurve[i]) << i;
    EXPECT_EQ(b.heatCurve[i], p.heatFlameCurve[i]) << i;
  }
}

TEST(BurnRecords, SpreadPassCounts) {
  struct PassCase {
    float speed, dt;
    bool spreads;
    int32_t passes;
    float speedUsed;
  };
  const PassCase cases[] = {
      {30.0f, 1.0f / 24.0f, true, 7, 30.0f},
      {200.0f, 1.0f / 24.0f, true, 24, 115.2f},
      {1.0f, 1.0f / 24.0f, true, 1, 1.0f},
      {0.0f, 1.0f / 24.0f, false, 1, 0.0f},
      {30.0f, 0.0f, false, 1, 0.0f},
      {-5.0f, 0.1f, false, 1, 0.0f},
  };
  for (const PassCase& c : cases) {
    const FlameSpreadPlan plan = planFlameSpread(c.speed, c.dt);
    EXPECT_EQ(plan.spreads, c.spreads) << c.speed;
    EXPECT_EQ(plan.passes, c.passes) << c.speed;
    EXPECT_NEAR(plan.speed, c.speedUsed, 1e-3f) << c.speed;
    // No pass moves the fire more than 0.2 voxel.
    EXPECT_LE(c.dt * plan.speed / static_cast<float>(plan.passes), 0.2f + 1e-6f);
  }
  SimParams p;
  clearSimParams(p);
  p.dt = 1.0f / 24.0f;
  p.ignitionTemp = 3.0f;
  p.turbTime = 4.0f;
  const uint64_t* keys = reinterpret_cast<const uint64_t*>(0x1000);
  const NmbPyroSpread s = makePyroSpread(p, planFlameSpread(30.0f, p.dt), keys);
  EXPECT_FLOAT_EQ(s.spreadRate, 30.0f * 0.48f);
  EXPECT_FLOAT_EQ(s.passDt, p.dt / 7.0f);
  EXPECT_FLOAT_EQ(s.ignitionBand, 7.0f);
  EXPECT_FLOAT_EQ(s.noiseInvScale, 1.0f / 16.0f);
  EXPECT_FLOAT_EQ(s.noiseTime, 2.0f);
  EXPECT_EQ(s.slotKeys, 0x1000u);
}

// ---- the stage on the solver --------------------------------------------------------

class BurnStageTest : public CombustionTest {
 protected:
  void SetUp() override {
    CombustionTest::SetUp();
    frame_.activeCount = 1;
    sim_->stepFrame = &frame_;
    clearSimParams(p_);
    p_.dt = 0.05f;
    p_.substeps = 1;
    p_.ignitionTemp = 5.0f;
    p_.burnRate = 0.5f;
    p_.burnLifespan = 1.0f;
    p_.burnExpansion = 2.0f;
    p_.expansionRangeMin = 0.0f;
    p_.expansionRangeMax = 1.0f;
  }
  void TearDown() override {
    sim_->stepFrame = nullptr;
    CombustionTest::TearDown();
  }
  StepFrameValues frame_;
  SimParams p_;
};

TEST_F(BurnStageTest, WithoutLiveFlameTheExpansionIsClearedAndNothingBurns) {
  sim_->flameLive = false;
  sim_->fuelLive = false;
  setHalf(sim_->fuel, voxels({{{2, 2, 2}, 10.0f}}));
  setHalf(sim_->temperature, voxels({{{2, 2, 2}, 50.0f}}));
  fillFloatBlocks(sim_->pressureA, [](int32_t, int32_t, int32_t) { return 7.0f; });
  runPyroBurnStage(sim_, p_, 0);
  sync();
  EXPECT_EQ(readFloat(sim_->pressureA).max(), 0.0f);
  EXPECT_FLOAT_EQ(readHalf(sim_->fuel).at(2, 2, 2), 10.0f);
}

TEST_F(BurnStageTest, SpreadIgnitesTheNeighbourOfAFlameInOneSubstep) {
  sim_->flameLive = true;
  sim_->fuelLive = true;
  p_.dt = 0.2f;
  p_.spreadSpeed = 200.0f;  // capped: 24 passes
  // A line of fuel along x; the flame sits at its start.
  std::map<Voxel, float> fuel;
  for (int32_t x = 4; x < 12; ++x) fuel[Voxel{x, 8, 8}] = 10.0f;
  setHalf(sim_->fuel, voxels(fuel));
  setHalf(sim_->flame, voxels({{{4, 8, 8}, 0.5f}}));
  setHalf(sim_->temperature, voxels({{{4, 8, 8}, 20.0f}}));
  runPyroBurnStage(sim_, p_, 0);
  sync();
  const HostField l = readHalf(sim_->flame), e = readFloat(sim_->pressureA), u = readHalf(sim_->fuel);
  EXPECT_GT(l.at(5, 8, 8), 0.0f) << "the face neighbour was heated past ignition and burns";
  EXPECT_GT(e.at(5, 8, 8), 0.0f);
  EXPECT_LT(u.at(5, 8, 8), 10.0f);
  EXPECT_EQ(l.at(11, 8, 8), 0.0f) << "the fire did not run ahead of its speed";
  EXPECT_FLOAT_EQ(u.at(11, 8, 8), 10.0f);
}

}  // namespace
}  // namespace transport_test

#endif  // NMB_BACKEND_CPU
