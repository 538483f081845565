// Step rules that read a live solver: the commit headroom, the active-count
// read and the growth of the point segment buffers.
#include "nmb_cuda.h"

#include "core/channel_pool.h"
#include "core/page_pool.h"
#include "core/sim_solver.h"
#include "core/sim_utils.h"

#include "nmb/testing.h"

#include "byte_sizes.h"

#include <gtest/gtest.h>

#if defined(NMB_BACKEND_CPU)

namespace {

class SimUtils : public ::testing::Test {
 protected:
  void SetUp() override {
    nmb::testing::resetHooks();
    bytes0_ = nmb::testing::deviceBytesInUse();
    ASSERT_TRUE(createSimSolver(&sim_, 256, 64, false, false));
    ASSERT_TRUE(isVmmPoolEnabled());
  }
  void TearDown() override {
    sim_->mgHierarchy = nullptr;
    destroySimSolver(sim_);
    nmb::testing::resetHooks();
    EXPECT_EQ(nmb::testing::deviceBytesInUse(), bytes0_);
  }
  SimSolver* sim_ = nullptr;
  size_t bytes0_ = 0;
};

TEST_F(SimUtils, CommitHeadroomIsTheSmallerOfBudgetAndFreeMemory) {
  const uint64_t page = getVmmPageSize();
  const uint64_t slack = 18 * page;
  const uint64_t budgetLeft = getVmmPageBudget() - vmmUsedBytes();
  ASSERT_GT(budgetLeft, slack);
  // Far more free memory than budget: the page budget limits.
  nmb::testing::setDeviceMemory(64 * kGiB);
  EXPECT_EQ(commitHeadroom(sim_), budgetLeft - slack);

  // Others hold most of the device: free memory above max(total / 32,
  // 512 MiB) and the slack limits.
  nmb::testing::setDeviceMemory(8 * kGiB);
  nmb::testing::setExternalUsage(7 * kGiB);
  uint64_t freeBytes = 0, total = 0;
  queryVramFreeTotal(&freeBytes, &total);
  ASSERT_EQ(total, 8 * kGiB);
  ASSERT_GT(freeBytes, 512 * kMiB + slack);
  EXPECT_EQ(commitHeadroom(sim_), freeBytes - 512 * kMiB - slack);

  // With a multigrid hierarchy held, its memory may be released: only the
  // budget counts.
  sim_->mgHierarchy = reinterpret_cast<MgHierarchy*>(sim_);
  EXPECT_EQ(commitHeadroom(sim_), budgetLeft - slack);
  sim_->mgHierarchy = nullptr;

  // Free memory at or below the reserve and slack: nothing.
  nmb::testing::setExternalUsage(8 * kGiB - 256 * kMiB);
  EXPECT_EQ(commitHeadroom(sim_), 0u);
}

TEST_F(SimUtils, ReadActiveCountWaitsForTheStream) {
  int32_t count = -1;
  ASSERT_TRUE(readActiveCount(sim_, &count));
  EXPECT_EQ(count, 0);
  const int32_t five = 5;
  ASSERT_EQ(cudaMemcpyAsync(sim_->activeCount.data, &five, sizeof(five), cudaMemcpyHostToDevice,
                            sim_->stream.stream),
            cudaSuccess);
  ASSERT_TRUE(readActiveCount(sim_, &count));
  EXPECT_EQ(count, 5);
  EXPECT_FALSE(readActiveCount(nullptr, &count));
  EXPECT_EQ(count, 0);
}

TEST_F(SimUtils, PointSegmentsGrowByAQuarterAndNeverShrink) {
  ASSERT_TRUE(growPointSegments(sim_, 100, false));
  EXPECT_EQ(sim_->pointSegmentCapacity, 125);
  EXPECT_EQ(sim_->pointSegments.count * 4, 125u * 76u);
  EXPECT_EQ(sim_->pointSegmentTrail.data, nullptr);
  void* first = sim_->pointSegments.data;

  ASSERT_TRUE(growPointSegments(sim_, 120, false));  // fits: kept
  EXPECT_EQ(sim_->pointSegments.data, first);
  ASSERT_TRUE(growPointSegments(sim_, 10, true));  // the trail companion follows the capacity
  EXPECT_EQ(sim_->pointSegments.data, first);
  EXPECT_EQ(sim_->pointSegmentTrail.count, 125u);

  ASSERT_TRUE(growPointSegments(sim_, 400, true));
  EXPECT_EQ(sim_->pointSegmentCapacity, 500);
  EXPECT_EQ(sim_->pointSegmentTrail.count, 500u);
}

TEST_F(SimUtils, FailedSegmentGrowthKeepsTheOldArrays) {
  ASSERT_TRUE(growPointSegments(sim_, 100, true));
  void* segments = sim_->pointSegments.data;
  void* trail = sim_->pointSegmentTrail.data;

  nmb::testing::failNthAllocation(1);
  EXPECT_FALSE(growPointSegments(sim_, 1000, true));
  EXPECT_EQ(sim_->pointSegments.data, segments);
  EXPECT_EQ(sim_->pointSegmentCapacity, 125);
  EXPECT_EQ(sim_->pointSegmentTrail.data, trail);

  // The segments grow but the companion does not: the segments are kept
  // grown and the companion keeps its old array.
  nmb::testing::failNthAllocation(2);
  EXPECT_FALSE(growPointSegments(sim_, 1000, true));
  EXPECT_EQ(sim_->pointSegmentCapacity, 1250);
  EXPECT_EQ(sim_->pointSegmentTrail.data, trail);
  nmb::testing::failNthAllocation(0);
  ASSERT_TRUE(growPointSegments(sim_, 1000, true));
  EXPECT_EQ(sim_->pointSegmentTrail.count, 1250u);
}

TEST_F(SimUtils, PoolHalfPointerCountsOnlyCommittedTiles) {
  ChannelPool* pool = &sim_->pressureB;
  auto* base = static_cast<unsigned char*>(pool->data);
  // Reserved but not committed: no whole tile to split.
  EXPECT_EQ(poolHalfPointer(pool, true), base);
  ASSERT_TRUE(commitChannelPool(pool, 3 * 186624));
  const uint64_t committed = getReservationBytes(pool);
  ASSERT_GE(committed, 3u * 186624u);
  EXPECT_EQ(poolHalfPointer(pool, true), base + (committed / 186624) * 93312);
  EXPECT_EQ(poolHalfPointer(pool, false), base);
  EXPECT_EQ(poolHalfPointer(static_cast<ChannelPool*>(nullptr), true), nullptr);
}

}  // namespace

#endif  // NMB_BACKEND_CPU
