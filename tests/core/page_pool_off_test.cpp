// The page pool when it cannot start, is switched off, or its zero page
// cannot be made. The pool starts once per process, so each scenario runs in
// a fresh child process.
#include "nmb_cuda.h"

#include "core/channel_pool.h"
#include "core/gpu_memory.h"
#include "core/page_pool.h"

#include "nmb/testing.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

constexpr uint64_t kGiB = 1ull << 30;
constexpr uint64_t kMiB = 1ull << 20;

template <class F>
void inFreshProcess(F body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        body();
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

TEST(PagePoolOff, BudgetBelowOnePageLeavesItOff) {
  inFreshProcess([] {
    EXPECT_FALSE(vmmInitPagePool(2 * kMiB - 1));
    EXPECT_FALSE(isVmmPoolEnabled());
    EXPECT_FALSE(vmmInitPagePool(kGiB));  // not tried again in this process
    EXPECT_EQ(vmmRaiseBudget(kGiB), 0u);
    EXPECT_FALSE(vmmAutoRaiseBudget());
    EXPECT_EQ(getSharedZeroPage(), 0u);
    ChannelPool p;
    EXPECT_FALSE(vmmReserve(&p, kMiB));
    // Channel pools fall back to plain arrays.
    ASSERT_TRUE(allocHalfChannelPool(&p, 2, 46656));
    EXPECT_FALSE(p.pageBacked);
    EXPECT_TRUE(commitChannelPool(&p, 1));
    destroyChannelPool(&p);
  });
}

TEST(PagePoolOff, DisabledPoolRefusesPages) {
  inFreshProcess([] {
    ASSERT_TRUE(vmmInitPagePool(64 * kMiB));
    ChannelPool p;
    ASSERT_TRUE(vmmReserve(&p, 8 * kMiB));
    ASSERT_TRUE(vmmCommit(&p, 2 * kMiB));
    disableVmmPool();
    EXPECT_FALSE(isVmmPoolEnabled());
    EXPECT_FALSE(vmmCommit(&p, 8 * kMiB));
    CUmemGenericAllocationHandle h = 0;
    EXPECT_FALSE(vmmTakePage(&h));
    EXPECT_FALSE(vmmInitPagePool(64 * kMiB));
    // What is held can still be given back.
    destroyChannelPool(&p);
    EXPECT_EQ(vmmUsedBytes(), 0u);
  });
}

TEST(PagePoolOff, FailedZeroPageIsNotRetried) {
  inFreshProcess([] {
    ASSERT_TRUE(vmmInitPagePool(64 * kMiB));
    const size_t bytes0 = nmb::testing::deviceBytesInUse();
    nmb::testing::failNthAllocation(1);
    EXPECT_EQ(getSharedZeroPage(), 0u);
    nmb::testing::resetHooks();
    EXPECT_EQ(getSharedZeroPage(), 0u);
    ChannelPool p;
    ASSERT_TRUE(vmmReserve(&p, 4 * kMiB));
    EXPECT_FALSE(vmmAliasShared(&p, 4 * kMiB));
    EXPECT_EQ(p.reservation->pages.size(), 0u);
    EXPECT_EQ(vmmUsedBytes(), 0u);
    EXPECT_EQ(nmb::testing::deviceBytesInUse(), bytes0);
    destroyChannelPool(&p);
  });
}
