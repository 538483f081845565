// The solver with the page pool off: every channel is a plain device array of
// the full size, the fire group is always live and the automatic capacity
// follows free memory.
#include "nmb_cuda.h"

#include "core/page_pool.h"
#include "core/sim_solver.h"
#include "core/sim_utils.h"

#include "nmb/testing.h"

#include "byte_sizes.h"

#include <gtest/gtest.h>

#if defined(NMB_BACKEND_CPU)

namespace {

// A starting budget below one page keeps the pool off for the process.
class PlainEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    nmb::testing::resetHooks();
    cuInit(0);
    ASSERT_FALSE(vmmInitPagePool(0));
  }
};
const auto* const g_plainEnvironment = ::testing::AddGlobalTestEnvironment(new PlainEnvironment);

class PlainSolver : public ::testing::Test {
 protected:
  void SetUp() override {
    nmb::testing::resetHooks();
    bytes0_ = nmb::testing::deviceBytesInUse();
  }
  void TearDown() override {
    nmb::testing::resetHooks();
    EXPECT_EQ(nmb::testing::deviceBytesInUse(), bytes0_) << "device memory left behind";
  }
  size_t bytes0_ = 0;
};

TEST_F(PlainSolver, ChannelsAreFullArraysAndFireIsLive) {
  SimSolver* sim = nullptr;
  ASSERT_TRUE(createSimSolver(&sim, 256, 16, false, false));
  EXPECT_FALSE(sim->density.pageBacked);
  EXPECT_TRUE(sim->flameLive && sim->fuelLive && sim->crackleLive);
  EXPECT_NE(getSimFlame(sim), nullptr);
  // 14 half-channel units per slot: 8 half pools and 3 float pools.
  EXPECT_EQ(simVramBytes(sim), 16 * tileBytesFor(false, true, false));

  ScratchLoan loan;
  ASSERT_TRUE(fillScratchLoan(sim, &loan));
  EXPECT_EQ(loan.bytesA, 16 * 46656 * 4);
  EXPECT_EQ(loan.bytesC, 16 * 46656 * 4);
  EXPECT_EQ(loan.pointerC, sim->divergence.data);

  // A plain float pool splits at its middle slot.
  EXPECT_EQ(poolHalfPointer(&sim->pressureB, true),
            static_cast<unsigned char*>(sim->pressureB.data) + 8 * 186624);

  // Plain arrays keep their memory through a reset; the fire stays live.
  const size_t held = nmb::testing::deviceBytesInUse();
  resetSimSolver(sim);
  EXPECT_EQ(nmb::testing::deviceBytesInUse(), held);
  EXPECT_TRUE(sim->flameLive);
  EXPECT_EQ(simVramBytes(sim), 16 * tileBytesFor(false, true, false));
  destroySimSolver(sim);
}

TEST_F(PlainSolver, ColourAndHistoryAreCounted) {
  SimSolver* sim = nullptr;
  ASSERT_TRUE(createSimSolver(&sim, 384, 8, true, true));
  EXPECT_EQ(simVramBytes(sim), 8 * tileBytesFor(true, true, true));
  destroySimSolver(sim);
}

TEST_F(PlainSolver, AutomaticCapacityFollowsFreeMemory) {
  struct Case {
    uint64_t total, external;
    int32_t expected;
  };
  // 4 GiB with 1 GiB used elsewhere: reserve 1 GiB, 2 GiB available;
  // 2 GiB all free: 1 GiB available; 1.5 GiB free of 2 GiB: 0.5 GiB
  // available gives 410 slots, raised to the floor of 512.
  const Case cases[] = {{4 * kGiB, 1 * kGiB, 1643}, {2 * kGiB, 0, 821}, {2 * kGiB, kGiB / 2, 512}};
  for (const Case& c : cases) {
    nmb::testing::setDeviceMemory(c.total);
    nmb::testing::setExternalUsage(c.external);
    SimSolver* sim = nullptr;
    ASSERT_TRUE(createSimSolver(&sim, 256, 0, false, false));
    EXPECT_EQ(sim->tileCapacity, c.expected);
    destroySimSolver(sim);
  }
}

TEST_F(PlainSolver, AnyFailedAllocationUndoesEverything) {
  int32_t succeededAt = 0;
  for (uint64_t n = 1; n < 200 && !succeededAt; ++n) {
    nmb::testing::failNthAllocation(n);
    SimSolver* out = reinterpret_cast<SimSolver*>(0x1);
    const bool ok = createSimSolver(&out, 256, 8, true, true);
    nmb::testing::failNthAllocation(0);
    if (ok) {
      succeededAt = static_cast<int32_t>(n);
      destroySimSolver(out);
    } else {
      EXPECT_EQ(out, nullptr) << "allocation " << n;
    }
    ASSERT_EQ(nmb::testing::deviceBytesInUse(), bytes0_) << "allocation " << n;
  }
  // 15 pools and the tables: every one of them was made to fail once.
  EXPECT_GT(succeededAt, 40);
}

TEST_F(PlainSolver, TooLittleMemoryFailsCleanly) {
  nmb::testing::setDeviceMemory(kGiB / 2);
  SimSolver* out = reinterpret_cast<SimSolver*>(0x1);
  EXPECT_FALSE(createSimSolver(&out, 256, 4096, false, false));
  EXPECT_EQ(out, nullptr);
}

}  // namespace

#endif  // NMB_BACKEND_CPU
