// Dissipation on one tile: a zero rate changes nothing, the control field
// weights the density decay, temperature is capped, damping blends between
// air and smoke, the soft limiter's figures, the statistics of the substep
// choice, and the factors the step derives from the parameters.
#include "nmb_cuda.h"

#include "transport_fixture.h"

#include "step/burn_dissipation_stages.h"

#include <cmath>
#include <cstring>

#if defined(NMB_BACKEND_CPU)

namespace transport_test {
namespace {

// Factors that change nothing: no decay, no damping, a ceiling far away.
DissipationArgs stillArgs() {
  DissipationArgs a;
  // Zeroing first leaves the fields not set below at zero, among them the floor and linear losses,
  // the second threshold and the fuel flag, so a test turns on just the factor it studies.
  std::memset(&a, 0, sizeof(a));
  a.model = 1;
  a.densityKeep = 1.0f;
  a.fuelKeep = 1.0f;
  a.temperatureKeep = 1.0f;
  a.smokeKeep = 1.0f;
  a.airKeep = 1.0f;
  a.speedCeiling = 1e9f;
  // A negative source means no control field, so the density retention applies in full.
  a.control.source = -1;
  a.limiterOrder = 4;
  a.limiterExponent = 1.0f;
  // A fraction of the speed ceiling, not a speed: with a ceiling of 80 it marks voxels faster than
  // 56.
  a.fastThreshold = 0.7f;
  return a;
}

// Clears everything before setting the few values the factors need. A velocityDissipation of 1
// gives damping factors of 1 for smoke and air whatever coast is, so damping stays off until a
// test lowers it.
SimParams baseParams(float dt) {
  SimParams p;
  clearSimParams(p);
  p.dt = dt;
  p.substeps = 1;
  p.velocityDissipation = 1.0f;
  return p;
}

// Runs the dissipation kernel on a single tile at the origin and owns the two statistics buffers
// it can fill: 32-bit words for the counts and the largest speed, 64-bit words for the momentum
// sums.
class DissipationTest : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    activate({{0, 0, 0}});
    DeviceArray* cells[] = {&stats_, &sums_};
    ASSERT_TRUE(allocDeviceArray32(cells[0], kDissipStatWords));
    ASSERT_TRUE(allocDeviceArray64(cells[1], kDissipSumWords));
    // Cleared once per test and not between runs. A test that reads the statistics therefore makes
    // a single run, and the tests that run several times pass withStats as false.
    zeroDeviceArray32(&stats_, &sim_->stream);
    zeroDeviceArray64(&sums_, &sim_->stream);
  }
  // Releases in the reverse order of SetUp, so the buffers go while what the base class set up is
  // still in place.
  void TearDown() override {
    freeDeviceArray(&stats_);
    freeDeviceArray(&sums_);
    TransportTest::TearDown();
  }
  // Changes the fields in place, so a test has to copy what it wants to compare beforehand and
  // seed again before a second run. Without statistics both pointers are null.
  void dissipate(const DissipationArgs& a, bool withStats = true) {
    ASSERT_EQ(launchDissipation(1, sim_->activeList.as<int32_t>(), halfOf(sim_->density), halfOf(sim_->temperature),
                                halfOf(sim_->velocityX), halfOf(sim_->velocityY), halfOf(sim_->velocityZ),
                                halfOf(sim_->fuel), halfOf(sim_->flame), a,
                                withStats ? stats_.as<int32_t>() : nullptr, withStats ? sums_.as<int64_t>() : nullptr,
                                sim_->stream.stream),
              cudaSuccess);
    sync();
  }
  // A smoky tile with a swirl of velocities below 10 voxels per second.
  void seedSmoke() {
    // Densities run from 0 to 0.49, which covers clear air, the blend zone and full smoke in one
    // tile.
    setHalf(sim_->density, [](int32_t x, int32_t y, int32_t z) { return 0.01f * ((x + 2 * y + 3 * z) % 50); });
    setHalf(sim_->temperature, [](int32_t x, int32_t y, int32_t) { return 10.0f + x + y; });
    setHalf(sim_->fuel, [](int32_t x, int32_t, int32_t z) { return 0.5f * ((x + z) % 7); });
    // The fastest core voxel moves at about 6.3, under a tenth of the ceiling 4 / 0.05 = 80. The
    // limiter's effect there is lost in half precision, which is why the zero-rate test can
    // compare velocities exactly.
    setVelocity([](int32_t, int32_t y, int32_t) { return 0.3f * (y - 16); },
                [](int32_t x, int32_t, int32_t) { return 0.25f * (16 - x); },
                [](int32_t, int32_t, int32_t z) { return 0.1f * (z % 5); });
  }
  DeviceArray stats_, sums_;
};

TEST_F(DissipationTest, ZeroRateChangesNothingButTheSlowFuelDecay) {
  SimParams p = baseParams(0.05f);
  p.dissipationRate = 0.0f;
  p.densityDissipation = 3.0f;  // ignored with a zero rate
  // A fraction of zero keeps 1^dt = 1 of the temperature. A negative value would switch to the
  // time constant in coolingRate instead.
  p.coolingRateFraction = 0.0f;
  p.coast = 0.4f;
  const DissipationArgs a = makeDissipationArgs(p, true, 0, 1.0f);
  seedSmoke();
  const HostField d0 = readHalf(sim_->density), t0 = readHalf(sim_->temperature), u0 = readHalf(sim_->fuel);
  const HostField vx0 = readHalf(sim_->velocityX), vy0 = readHalf(sim_->velocityY), vz0 = readHalf(sim_->velocityZ);
  dissipate(a);
  EXPECT_EQ(readHalf(sim_->density).cores, d0.cores);
  EXPECT_EQ(readHalf(sim_->temperature).cores, t0.cores);
  EXPECT_EQ(readHalf(sim_->velocityX).cores, vx0.cores);
  EXPECT_EQ(readHalf(sim_->velocityY).cores, vy0.cores);
  EXPECT_EQ(readHalf(sim_->velocityZ).cores, vz0.cores);
  // Fuel fades with the 60-second time constant even so.
  const HostField u1 = readHalf(sim_->fuel);
  // About 0.9975, so the largest fuel value, 3.0, drops to about 2.9925. The tolerance of 2e-3 is
  // roughly one half-precision step at that size, while a missing decay would be off by 0.0075.
  const float keep = std::exp(-3.0f * 0.05f / 60.0f);
  u1.forEach([&](int32_t x, int32_t y, int32_t z, float v) {
    ASSERT_NEAR(v, halfRound(u0.at(x, y, z) * keep), 2e-3f) << x << "," << y << "," << z;
  });
}

TEST_F(DissipationTest, ControlFieldWeightsTheDensityDecay) {
  struct ControlCase {
    const char* name;
    int32_t source;
    float rangeMin, rangeMax;
    float density, temperature;
    float velocity[3];
    float exponent;  // expected m of D x R^m
  };
  // The exponent is the place of the controlling value within its range, clamped to 0..1: density
  // 0.5 in 0.2..0.8 gives 0.5, so 0.5 x 0.5^0.5 = 0.354 remains. An empty range acts as a step
  // that already counts as 1 at the minimum. Source 7 uses the length of the velocity: (1.5, -2,
  // 6) has speed 6.5, hence (6.5 - 0.5) / 9.
  const ControlCase cases[] = {
      {"density half way", 0, 0.2f, 0.8f, 0.5f, 0.0f, {0.0f, 0.0f, 0.0f}, 0.5f},
      {"density above the range", 0, 0.2f, 0.8f, 1.5f, 0.0f, {0.0f, 0.0f, 0.0f}, 1.0f},
      {"temperature below the range", 1, 10.0f, 20.0f, 0.5f, 5.0f, {0.0f, 0.0f, 0.0f}, 0.0f},
      {"step at the minimum", 1, 10.0f, 10.0f, 0.5f, 10.0f, {0.0f, 0.0f, 0.0f}, 1.0f},
      {"speed a sixth in", 7, 0.5f, 9.5f, 0.5f, 0.0f, {2.0f, 0.0f, 0.0f}, 1.5f / 9.0f},
      {"speed along y", 7, 0.5f, 9.5f, 0.5f, 0.0f, {0.0f, -2.0f, 0.0f}, 1.5f / 9.0f},
      {"speed along z", 7, 0.5f, 9.5f, 0.5f, 0.0f, {0.0f, 0.0f, 2.0f}, 1.5f / 9.0f},
      {"speed of all three components", 7, 0.5f, 9.5f, 0.5f, 0.0f, {1.5f, -2.0f, 6.0f}, 6.0f / 9.0f},
  };
  for (const ControlCase& c : cases) {
    SCOPED_TRACE(c.name);
    setHalf(sim_->density, [&](int32_t, int32_t, int32_t) { return c.density; });
    setHalf(sim_->temperature, [&](int32_t, int32_t, int32_t) { return c.temperature; });
    setUniformVelocity(c.velocity[0], c.velocity[1], c.velocity[2]);
    // Built anew for each case, so nothing but the density decay and its control differs from a
    // run that changes nothing.
    DissipationArgs a = stillArgs();
    a.densityKeep = 0.5f;
    a.control.source = c.source;
    a.control.rangeMin = c.rangeMin;
    a.control.rangeMax = c.rangeMax;
    dissipate(a, false);
    EXPECT_NEAR(readHalf(sim_->density).at(7, 8, 9), c.density * std::pow(0.5f, c.exponent), 2e-3f);
  }
  // Without a control field the whole retention applies.
  setHalf(sim_->density, [](int32_t, int32_t, int32_t) { return 0.5f; });
  DissipationArgs a = stillArgs();
  a.densityKeep = 0.5f;
  dissipate(a, false);
  EXPECT_NEAR(readHalf(sim_->density).at(1, 2, 3), 0.25f, 1e-4f);
}

TEST_F(DissipationTest, TemperatureIsCappedAndNeverNegative) {
  // With a temperature retention of 1 only the clamps act: 600 comes down to 500 and -3 goes up to
  // 0. Both limits are exact in half precision, so the checks need no tolerance.
  setHalf(sim_->temperature, [](int32_t x, int32_t, int32_t) { return x < 16 ? 600.0f : -3.0f; });
  dissipate(stillArgs());
  const HostField t = readHalf(sim_->temperature);
  EXPECT_EQ(t.max(), 500.0f);
  EXPECT_EQ(t.min(), 0.0f);
}

TEST_F(DissipationTest, DampingBlendsFromAirToSmoke) {
  DissipationArgs a = stillArgs();
  a.airKeep = 0.5f;
  a.smokeKeep = 0.9f;
  // Density rises along x from 0 to 0.31.
  setHalf(sim_->density, [](int32_t x, int32_t, int32_t) { return 0.01f * x; });
  setUniformVelocity(8.0f, 0.0f, 0.0f);
  dissipate(a, false);
  const HostField v = readHalf(sim_->velocityX), d = readHalf(sim_->density);
  EXPECT_NEAR(v.at(0, 4, 4), 4.0f, 0.01f);   // clear air
  EXPECT_NEAR(v.at(2, 4, 4), 4.0f, 0.01f);   // at 0.02
  EXPECT_NEAR(v.at(20, 4, 4), 7.2f, 0.01f);  // smoke from 0.15 on
  float previous = 0.0f;
  // Density grows with x, so the speed kept may stay level, as it does at both ends of the blend,
  // but must not dip anywhere between.
  for (int32_t x = 0; x < 32; ++x) {
    const float now = v.at(x, 4, 4);
    EXPECT_GE(now, previous) << x;
    previous = now;
  }
  // Half way through the blend (0.085) the weight is a half.
  const float mid = 0.5f * (0.5f + 0.9f) * 8.0f;
  // 0.085 is the middle of 0.02 and 0.15, so the factor is (0.5 + 0.9) / 2 = 0.7 and a speed of 8
  // becomes 5.6. The velocity is set again because the first run has already damped it.
  setHalf(sim_->density, [](int32_t, int32_t, int32_t) { return 0.085f; });
  setUniformVelocity(8.0f, 0.0f, 0.0f);
  dissipate(a, false);
  EXPECT_NEAR(readHalf(sim_->velocityX).at(3, 3, 3), mid, 0.02f);
  (void)d;
}

TEST_F(DissipationTest, SoftLimiterFigures) {
  // The first argument is speed over ceiling. At the ceiling itself the factor is 2^(-1/4), about
  // 0.84; a limiter exponent of 2 halves the power to -1/8, a gentler brake.
  EXPECT_FLOAT_EQ(speedLimitFactor(1.0f, 4, 1.0f), std::pow(2.0f, -0.25f));
  EXPECT_NEAR(speedLimitFactor(0.01f, 4, 1.0f), 1.0f, 1e-7f);
  EXPECT_NEAR(speedLimitFactor(1.0f, 4, 2.0f), std::pow(2.0f, -0.125f), 1e-6f);
  // Monotone in the speed: the limited speed s f(s) never falls as s rises.
  float last = 0.0f;
  for (float s = 0.0f; s < 6.0f; s += 0.05f) {
    const float limited = s * speedLimitFactor(s, 4, 1.0f);
    EXPECT_GE(limited, last);
    // Even at six times the ceiling the limited speed does not pass the ceiling, apart from
    // rounding.
    EXPECT_LT(limited, 1.0f + 1e-6f);
    last = limited;
  }

  // In the kernel: a voxel of smoke moving at the ceiling keeps 2^(-1/4).
  DissipationArgs a = stillArgs();
  a.speedCeiling = 80.0f;
  setHalf(sim_->density, [](int32_t, int32_t, int32_t) { return 1.0f; });
  setUniformVelocity(0.0f, 80.0f, 0.0f);
  dissipate(a, false);
  // About 67.3. Half-precision values between 64 and 128 lie 0.0625 apart, so the tolerance allows
  // about one step.
  EXPECT_NEAR(readHalf(sim_->velocityY).at(5, 5, 5), 80.0f * std::pow(2.0f, -0.25f), 0.07f);
}

TEST_F(DissipationTest, StatisticsOfTheSubstepChoice) {
  DissipationArgs a = stillArgs();
  a.speedCeiling = 80.0f;      // fast threshold 0.7 x 80 = 56
  a.secondThreshold = 0.5f;    // second threshold 28
  setHalf(sim_->density, [](int32_t x, int32_t y, int32_t z) {
    return (x == 8 && y == 8 && z == 8) || (x == 16 && y == 0 && z == 24) ? 1.0f : 0.0f;
  });
  setVelocity(
      [](int32_t x, int32_t y, int32_t z) {
        // Three voxels above 56 and two between 28 and 56. The -40 shows that the size of the
        // velocity counts and not its sign. None of these five holds smoke, so the speed counts do
        // not depend on density.
        if (y == 3 && z == 3 && x < 3) return 60.0f;
        if (y == 5 && z == 5 && x < 2) return -40.0f;
        if (x == 8 && y == 8 && z == 8) return 1.5f;
        return 0.0f;
      },
      [](int32_t x, int32_t y, int32_t z) { return x == 16 && y == 0 && z == 24 ? -2.25f : 0.0f; },
      [](int32_t, int32_t, int32_t) { return 0.0f; });
  dissipate(a);
  std::vector<int32_t> stats(kDissipStatWords);
  std::vector<long long> sums(kDissipSumWords);
  ASSERT_EQ(cudaMemcpy(stats.data(), stats_.data, stats.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(sums.data(), sums_.data, sums.size() * 8, cudaMemcpyDeviceToHost), cudaSuccess);
  float largest;
  // The first word carries the bits of a float inside an integer array, so it is copied bytewise,
  // not converted.
  std::memcpy(&largest, &stats[0], 4);
  EXPECT_FLOAT_EQ(largest, 60.0f);
  EXPECT_EQ(stats[1], 3);
  // The counts are cumulative: the three voxels above the fast threshold are also above the second
  // one, 3 + 2 = 5.
  EXPECT_EQ(stats[2], 5);
  // The two dense voxels on multiples of 8 are the momentum samples.
  EXPECT_EQ(stats[5], 2);
  // Momentum is summed in whole units of 1 / kMomentumUnits. Integer sums come out the same in
  // whatever order voxels are added, so equality can be exact.
  EXPECT_EQ(sums[0], std::llround(1.5 * kMomentumUnits));
  EXPECT_EQ(sums[1], std::llround(-2.25 * kMomentumUnits));
  EXPECT_EQ(sums[2], 0);
}

TEST(DissipationArgsOfTheStep, FiguresOfTheFactors) {
  SimParams p = baseParams(0.05f);
  p.emitDensity = 2.0f;
  p.velocityDissipation = 0.8f;
  p.coast = 0.5f;
  p.dissipationRate = 0.0f;
  p.dissipFloor = 0.3f;
  DissipationArgs a = makeDissipationArgs(p, false, 0, 1.0f);
  EXPECT_FLOAT_EQ(a.densityKeep, 1.0f);
  EXPECT_FLOAT_EQ(a.linearLoss, 0.0f);
  // The floor loss is 0.3 x 2 x 0.05 = 0.03 per step, relative to the emitted density, and it
  // applies even with a zero rate.
  EXPECT_FLOAT_EQ(a.floorLoss, 0.3f * 2.0f * 0.05f);
  EXPECT_FLOAT_EQ(a.fuelKeep, std::exp(-3.0f * 0.05f / 60.0f));
  EXPECT_FLOAT_EQ(a.smokeKeep, std::pow(0.8f, 0.05f));
  // With coast at 0.5 the base for air lies halfway between the smoke's 0.8 and 1, so clear air is
  // damped less than smoke.
  EXPECT_FLOAT_EQ(a.airKeep, std::pow(0.9f, 0.05f));
  // The ceiling lets a voxel travel four voxels in one step: 4 / 0.05 = 80.
  EXPECT_FLOAT_EQ(a.speedCeiling, 4.0f / 0.05f);
  EXPECT_FLOAT_EQ(a.fastThreshold, 0.7f);
  EXPECT_FLOAT_EQ(a.secondThreshold, 0.0f);  // a single substep
  EXPECT_EQ(a.limiterOrder, 4);
  EXPECT_FLOAT_EQ(a.limiterExponent, 1.0f);
  EXPECT_EQ(a.fuelLive, 0);

  p.dissipationRate = 0.5f;
  p.coolingRateFraction = 0.3f;
  p.substeps = 4;
  a = makeDissipationArgs(p, true, 0, 1.5f);
  // The time constant that matches losing half per second, since exp(-5.3 t / T) = 0.5^t gives T =
  // 5.3 / ln 2, about 7.6 seconds. With a rate set, fuel follows this time and no longer the 60
  // seconds.
  const float densityTime = 5.3f / std::log(2.0f);
  EXPECT_NEAR(a.densityKeep, std::pow(0.5f, 0.05f), 1e-6f);
  EXPECT_NEAR(a.fuelKeep, std::exp(-3.0f * 0.05f / densityTime), 1e-6f);
  EXPECT_NEAR(a.linearLoss, 2.0f * 0.05f / densityTime, 1e-6f);
  EXPECT_NEAR(a.temperatureKeep, std::pow(0.7f, 0.05f), 1e-6f);
  // Zero for one substep and 0.75 for four fits (substeps - 1) / substeps.
  EXPECT_FLOAT_EQ(a.secondThreshold, 0.75f);
  EXPECT_FLOAT_EQ(a.limiterExponent, 1.5f);
  EXPECT_EQ(a.fuelLive, 1);

  // Time constants instead of fractions.
  p.dissipationRate = -1.0f;
  // A negative rate selects this time constant: exp(-5.3 x 0.05 / 2) is about 0.876. Cooling works
  // alike, with 3 in place of 5.3.
  p.densityDissipation = 2.0f;
  p.coolingRateFraction = -1.0f;
  p.coolingRate = 3.0f;
  a = makeDissipationArgs(p, true, 0, 1.0f);
  EXPECT_NEAR(a.densityKeep, std::exp(-5.3f * 0.05f / 2.0f), 1e-6f);
  EXPECT_NEAR(a.temperatureKeep, std::exp(-3.0f * 0.05f / 3.0f), 1e-6f);

  // No time: no ceiling.
  p.dt = 0.0f;
  // Dividing by a zero dt would give no usable ceiling, so a huge finite one stands in.
  EXPECT_FLOAT_EQ(makeDissipationArgs(p, true, 0, 1.0f).speedCeiling, 1e9f);
}

}  // namespace
}  // namespace transport_test

#endif  // NMB_BACKEND_CPU
