// Whole frames with the page pool off (plain pools, in a process of its own):
// claims are limited only by the free list, nothing is committed, and the
// fire group is always live, so nothing is read through a zero page.
#include "nmb_cuda.h"

#include "step_fixture.h"

#include "core/tuning.h"

#if defined(NMB_BACKEND_CPU)

namespace step_test {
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

TEST_F(StepTest, PlainPoolsStepWithoutCommitsAndWithTheFireLive) {
  createSolver(32);
  ASSERT_FALSE(isVmmPoolEnabled());
  seedTiles({{0, 0, 0}, {3, 0, 0}}, 0.5f);
  SimParams p = quietFrame(1, 0.02f);
  p.emitFuel = 1.0f;
  ASSERT_TRUE(stepSimulation(sim_, p));
  EXPECT_TRUE(sim_->flameLive && sim_->fuelLive && sim_->crackleLive);
  // Two rings of six, sharing none.
  EXPECT_EQ(activeCount(), 14);
  EXPECT_EQ(sim_->tripwireCount, 0);
  EXPECT_NE(getSimFuel(sim_), nullptr);
  expectActiveChannelsFinite();
  // The fire check runs with the page pool only: nothing is released after
  // as many quiet frames as release the channels on the pool.
  for (int32_t i = 0; i < tuning::quietFireChecksLimit; ++i) ASSERT_TRUE(stepSimulation(sim_, quietFrame(1, 0.02f)));
  EXPECT_TRUE(sim_->flameLive);
}

TEST_F(StepTest, PlainPoolClaimsStopAtTheCapacity) {
  createSolver(8);
  seedTiles({{0, 0, 0}, {5, 5, 5}}, 1.0f);
  ASSERT_TRUE(stepSimulation(sim_, quietFrame(1, 0.02f)));
  // Twelve neighbours wanted, six slots left.
  EXPECT_EQ(activeCount(), 8);
  // Each refused neighbour is counted once: its key stays in the hash without
  // a slot, so the second dilation launch finds it refused already.
  EXPECT_EQ(simTileShortfall(sim_), 6);
}

}  // namespace
}  // namespace step_test

#endif  // NMB_BACKEND_CPU
