// Rules of the solver that need no device: automatic capacity, bytes per tile,
// the shortfall report, the fire-group tests and the generation counter.
#include "nmb_cuda.h"

#include "core/sim_solver.h"
#include "core/sim_utils.h"

#include "byte_sizes.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

struct CapacityCase {
  const char* name;
  bool poolOn;
  uint64_t usable, freeBytes, total;
  bool colour, history;
  int32_t expected;
};

void PrintTo(const CapacityCase& c, std::ostream* os) { *os << c.name; }

class AutoCapacity : public ::testing::TestWithParam<CapacityCase> {};

TEST_P(AutoCapacity, MatchesTheMemoryRule) {
  const CapacityCase& c = GetParam();
  EXPECT_EQ(autoTileCapacity(c.poolOn, c.usable, c.freeBytes, c.total, c.colour, c.history), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    SimSolver, AutoCapacity,
    ::testing::Values(
        // Page pool on: usable / (units x 93,312), units 11 / 14 with colour, +1 history.
        CapacityCase{"Pool8GiB", true, 8 * kGiB, 0, 0, false, false, 8368},
        CapacityCase{"Pool1GiBRaisedToFloor", true, 1 * kGiB, 0, 0, false, false, 4096},
        CapacityCase{"Pool48GiBCapped", true, 48 * kGiB, 0, 0, false, false, 50000},
        CapacityCase{"PoolColour", true, 8 * kGiB, 0, 0, true, false, 6575},
        CapacityCase{"PoolHistory", true, 8 * kGiB, 0, 0, false, true, 7671},
        CapacityCase{"PoolColourHistory", true, 8 * kGiB, 0, 0, true, true, 6137},
        CapacityCase{"PoolNothingUsable", true, 0, 0, 0, false, false, 4096},
        // Page pool off: reserve total / 8 above 1 GiB, else 1 GiB; capped at usable.
        CapacityCase{"Plain24Total20Free", false, 18 * kGiB, 20 * kGiB, 24 * kGiB, false, false, 13972},
        CapacityCase{"PlainColourHistory", false, 18 * kGiB, 20 * kGiB, 24 * kGiB, true, true, 10867},
        CapacityCase{"PlainCappedAtUsable", false, 5583457484ull, 8 * kGiB, 8 * kGiB, false, false, 4274},
        CapacityCase{"PlainTotalUnknown", false, 0, 0, 0, false, false, 512},
        CapacityCase{"PlainFreeBelowReserve", false, 5 * kGiB, kGiB, 8 * kGiB, false, false, 512},
        CapacityCase{"PlainFreeEqualsReserve", false, 13 * kGiB, 2 * kGiB, 16 * kGiB, false, false, 512},
        CapacityCase{"PlainSmallRaisedToFloor", false, 3 * kGiB, kGiB + 100 * (1ull << 20), 4 * kGiB,
                     false, false, 512},
        CapacityCase{"PlainHugeCapped", false, 96 * kGiB, 128 * kGiB, 128 * kGiB, false, false, 50000}),
    [](const ::testing::TestParamInfo<CapacityCase>& info) { return std::string(info.param.name); });

TEST(SimSolverSizing, TileBytesCountLiveChannels) {
  struct Case {
    bool colour, flameLive, history;
    int64_t units;
  };
  const Case cases[] = {{false, false, false, 11}, {false, true, false, 14}, {true, false, false, 14},
                        {true, true, false, 17},   {false, false, true, 12}, {true, true, true, 18}};
  for (const Case& c : cases) {
    EXPECT_EQ(tileBytesFor(c.colour, c.flameLive, c.history), c.units * 93312)
        << "colour " << c.colour << " flame " << c.flameLive << " history " << c.history;
  }
}

TEST(SimSolverSizing, TileShortfallRoundsUpPerDivisor) {
  struct Case {
    int32_t tiles, divisor, expected;
  };
  const Case cases[] = {{130, 1, 130}, {0, 1, 0}, {-5, 1, 0}, {130, 4, 33}, {128, 4, 32}, {7, 0, 7}, {7, -3, 7}};
  for (const Case& c : cases) {
    SimSolver sim;
    sim.shortfallTiles = c.tiles;
    sim.shortfallDivisor = c.divisor;
    EXPECT_EQ(simTileShortfall(&sim), c.expected) << c.tiles << " / " << c.divisor;
  }
  EXPECT_EQ(simTileShortfall(nullptr), 0);
}

TEST(SimSolverFireGroup, PredicatesFollowTheLiveFlags) {
  struct Case {
    bool flameLive, fuelLive, crackleLive, fireSeen;
    bool flameOrSeen, flameAndFuel, crackle;
  };
  const Case cases[] = {
      {false, false, false, false, false, false, false}, {false, false, false, true, true, false, false},
      {true, false, false, false, true, false, false},   {true, true, false, false, true, true, false},
      {true, false, true, false, true, false, true},     {false, true, true, false, false, false, false},
  };
  for (const Case& c : cases) {
    SimSolver sim;
    sim.flameLive = c.flameLive;
    sim.fuelLive = c.fuelLive;
    sim.crackleLive = c.crackleLive;
    sim.fireSeen = c.fireSeen;
    EXPECT_EQ(flameOrFireSeen(&sim), c.flameOrSeen);
    EXPECT_EQ(flameAndFuelLive(&sim), c.flameAndFuel);
    EXPECT_EQ(crackleLiveNow(&sim), c.crackle);
  }
  EXPECT_FALSE(flameOrFireSeen(nullptr));
  EXPECT_FALSE(flameAndFuelLive(nullptr));
  EXPECT_FALSE(crackleLiveNow(nullptr));
}

TEST(SimSolverGeneration, EveryUseTakesANewLargerValue) {
  const int64_t a = nextSimGeneration();
  const int64_t b = nextSimGeneration();
  EXPECT_GE(a, 1);
  EXPECT_EQ(b, a + 1);
}

TEST(SimSolverNull, AccessorsAndSettersTolerateNull) {
  EXPECT_EQ(getSimDensity(nullptr), nullptr);
  EXPECT_EQ(getSimFlame(nullptr), nullptr);
  EXPECT_EQ(getSimColourR(nullptr), nullptr);
  EXPECT_EQ(getSimHashKeys(nullptr), nullptr);
  EXPECT_EQ(getSimStream(nullptr), nullptr);
  EXPECT_EQ(getSimHashMask(nullptr), 0);
  EXPECT_EQ(getSimTileCapacity(nullptr), 0);
  EXPECT_EQ(readSimActiveCount(nullptr), 0);
  EXPECT_EQ(readSimUsedSlots(nullptr), 0);
  EXPECT_EQ(simVramBytes(nullptr), 0);
  int32_t box[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_FALSE(readSimActiveBounds(nullptr, box));
  for (int32_t v : box) EXPECT_EQ(v, 0);
  float origin[3] = {1, 2, 3};
  getSimDomainOrigin(nullptr, origin);
  for (float v : origin) EXPECT_EQ(v, 0.0f);
  ScratchLoan loan;
  loan.bytesA = 7;
  EXPECT_FALSE(fillScratchLoan(nullptr, &loan));
  EXPECT_EQ(loan.bytesA, 0);
  EXPECT_FALSE(hasColourContent(nullptr));
  EXPECT_FALSE(simHasFire(nullptr));
  EXPECT_FALSE(simStepWasAborted(nullptr));
  EXPECT_FALSE(simStepFailedOutOfVram(nullptr));
  // Ignored, not a crash.
  destroySimSolver(nullptr);
  resetSimSolver(nullptr);
  markSimForReset(nullptr);
  resetSparseGrid(nullptr);
  setSimAbortCallback(nullptr, nullptr, nullptr);
  setSimClipAllowed(nullptr, true);
  EXPECT_FALSE(createSimSolver(nullptr, 256, 16, false, false));
}

TEST(SimSolverSetters, AbortContextIsKeptOnlyWithACheck) {
  SimSolver sim;
  int ctx = 0;
  auto check = [](void*) { return 1; };
  setSimAbortCallback(&sim, check, &ctx);
  EXPECT_EQ(sim.abortCheck, +check);
  EXPECT_EQ(sim.abortContext, &ctx);
  setSimAbortCallback(&sim, nullptr, &ctx);
  EXPECT_EQ(sim.abortCheck, nullptr);
  EXPECT_EQ(sim.abortContext, nullptr);
  setSimClipAllowed(&sim, true);
  EXPECT_TRUE(sim.clipAllowed);
}

TEST(SimSolverSetters, LowVramCallbackIsProcessWide) {
  auto cb = [](SimSolver*, uint64_t wanted) -> uint64_t { return wanted / 2; };
  setLowVramCallback(cb);
  ASSERT_EQ(getLowVramCallback(), +cb);
  EXPECT_EQ(getLowVramCallback()(nullptr, 10), 5u);
  setLowVramCallback(nullptr);
  EXPECT_EQ(getLowVramCallback(), nullptr);
}

TEST(SimSolverAccessors, ColourAndFireFlagsGateTheirPointers) {
  SimSolver sim;
  int dummy[4];
  sim.flame.data = &dummy[0];
  sim.colourR.data = &dummy[1];
  sim.colourG.data = &dummy[2];
  sim.colourB.data = &dummy[3];
  EXPECT_EQ(getSimFlame(&sim), nullptr);
  sim.fireSeen = true;
  EXPECT_EQ(getSimFlame(&sim), reinterpret_cast<__half*>(&dummy[0]));
  sim.fireSeen = false;
  sim.flameLive = true;
  EXPECT_EQ(getSimFlame(&sim), reinterpret_cast<__half*>(&dummy[0]));

  EXPECT_EQ(getSimColourR(&sim), nullptr);
  sim.colourInUse = true;
  EXPECT_FALSE(hasColourContent(&sim));
  sim.hasColour = true;
  EXPECT_TRUE(hasColourContent(&sim));
  EXPECT_EQ(getSimColourG(&sim), reinterpret_cast<__half*>(&dummy[2]));
  sim.flame.data = nullptr;
  sim.colourR.data = sim.colourG.data = sim.colourB.data = nullptr;
}

}  // namespace
