// The fire group and the pool operations with the page pool off: plain pools
// are always committed and always live, and there is no zero page to check.
#include "nmb_cuda.h"

#include "core/page_pool.h"
#include "core/sim_solver.h"
#include "core/tile_lifecycle.h"

#include "nmb/testing.h"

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

TEST(PlainPools, FireGroupIsAlwaysLiveAndOperationsKeepIt) {
  SimSolver* sim = nullptr;
  ASSERT_TRUE(createSimSolver(&sim, 256, 16, false, false));
  ASSERT_FALSE(sim->density.pageBacked);
  EXPECT_TRUE(sim->flameLive && sim->fuelLive && sim->crackleLive);
  EXPECT_TRUE(resizeFieldChannels(sim, 16));
  EXPECT_EQ(sim->committedSlots, 16);
  trimFieldChannels(sim, 0);
  EXPECT_NE(sim->density.data, nullptr);
  EXPECT_TRUE(enableFlameChannels(sim));
  EXPECT_TRUE(enableFuelChannel(sim));
  EXPECT_TRUE(releaseFireChannels(sim));
  EXPECT_EQ(sim->fireReleases, 0);
  EXPECT_TRUE(sim->flameLive && sim->fuelLive && sim->crackleLive);
  EXPECT_FALSE(checkSharedZeroPage(sim));
  EXPECT_EQ(sim->tripwireCount, 0);
  destroySimSolver(sim);
}

}  // namespace

#endif  // NMB_BACKEND_CPU
