// The page pool is initialised once per process: this program starts it with
// a small budget; scenarios that need it off or broken run in a fresh child.
#include "nmb_cuda.h"

#include "core/channel_pool.h"
#include "core/gpu_memory.h"
#include "core/page_pool.h"

#include "nmb/testing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

constexpr uint64_t kGiB = 1ull << 30;
constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kStartPages = 16;

// Starts the pool before any test, whichever tests of this program run.
class PagePoolEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    nmb::testing::resetHooks();
    cuInit(0);
    // The layer's granularity is 2 MiB; half a page more is rounded away.
    ASSERT_TRUE(vmmInitPagePool(kStartPages * 2 * kMiB + kMiB));
  }
};
const auto* const g_poolEnvironment = ::testing::AddGlobalTestEnvironment(new PagePoolEnvironment);

class PagePool : public ::testing::Test {
 protected:
  void SetUp() override {
    nmb::testing::resetHooks();
    page_ = getVmmPageSize();
    used0_ = vmmUsedBytes();
    bytes0_ = nmb::testing::deviceBytesInUse();
  }
  void TearDown() override {
    destroyChannelPool(&a_);
    destroyChannelPool(&b_);
    destroyChannelPool(&c_);
    nmb::testing::resetHooks();
    // Nothing a test did may stay behind, apart from the shared zero page,
    // which lives until the process ends.
    const uint64_t zero = getSharedZeroPage() ? page_ : 0;
    EXPECT_LE(vmmUsedBytes(), used0_ + zero);
    EXPECT_LE(nmb::testing::deviceBytesInUse(), bytes0_ + zero);
  }

  // Pages the budget still allows.
  uint64_t pagesLeft() const { return (getVmmPageBudget() - vmmUsedBytes()) / page_; }
  static uint64_t mappedPages(ChannelPool& p) { return p.reservation ? p.reservation->pages.size() : 0; }

  std::vector<uint8_t> readBack(const void* src, uint64_t bytes) {
    std::vector<uint8_t> h(bytes, 0xAB);
    EXPECT_EQ(cudaMemcpy(h.data(), src, bytes, cudaMemcpyDeviceToHost), cudaSuccess);
    return h;
  }

  uint64_t page_ = 0, used0_ = 0;
  size_t bytes0_ = 0;
  ChannelPool a_, b_, c_;
};

bool allZero(const std::vector<uint8_t>& v) {
  for (uint8_t b : v)
    if (b) return false;
  return true;
}

}  // namespace

TEST_F(PagePool, StartsOnceWithAWholePageBudget) {
  EXPECT_TRUE(isVmmPoolEnabled());
  EXPECT_EQ(page_, 2 * kMiB);
  EXPECT_GE(getVmmPageBudget(), kStartPages * page_);
  EXPECT_EQ(getVmmPageBudget() % page_, 0u);
  const uint64_t budget = getVmmPageBudget();
  EXPECT_TRUE(vmmInitPagePool(100 * kGiB));  // later calls change nothing
  EXPECT_EQ(getVmmPageBudget(), budget);
  EXPECT_TRUE(hasRetainedGpuContext());
}

TEST_F(PagePool, ReserveCommitAndShrink) {
  EXPECT_FALSE(vmmReserve(&a_, 0));
  ASSERT_TRUE(vmmReserve(&a_, 3 * page_ + 1));
  ASSERT_NE(a_.reservation, nullptr);
  EXPECT_EQ(a_.reservation->reservedBytes, 4 * page_);
  EXPECT_EQ(getReservationBytes(&a_), 0u);
  EXPECT_NE(getReservationBase(&a_), nullptr);
  EXPECT_EQ(vmmUsedBytes(), used0_);

  ASSERT_TRUE(vmmCommit(&a_, 1));  // one byte maps one page
  EXPECT_EQ(mappedPages(a_), 1u);
  EXPECT_EQ(vmmUsedBytes(), used0_ + page_);
  ASSERT_TRUE(vmmCommit(&a_, 100 * page_));  // the whole range and no more
  EXPECT_EQ(mappedPages(a_), 4u);
  EXPECT_EQ(getReservationBytes(&a_), 4 * page_);
  EXPECT_EQ(vmmUsedBytes(), used0_ + 4 * page_);

  // The committed range is ordinary memory.
  void* base = getReservationBase(&a_);
  ASSERT_EQ(cudaMemset(base, 0x5A, 4 * page_), cudaSuccess);
  for (uint8_t v : readBack(static_cast<uint8_t*>(base) + 4 * page_ - 64, 64)) ASSERT_EQ(v, 0x5A);

  vmmShrink(&a_, page_ + 1);  // keeps two pages
  EXPECT_EQ(mappedPages(a_), 2u);
  EXPECT_EQ(vmmUsedBytes(), used0_ + 2 * page_);
  for (uint8_t v : readBack(base, 64)) ASSERT_EQ(v, 0x5A);
  vmmShrink(&a_, 0);
  EXPECT_EQ(mappedPages(a_), 0u);
  EXPECT_EQ(vmmUsedBytes(), used0_);

  // A new reservation replaces the old one.
  ASSERT_TRUE(vmmCommit(&a_, page_));
  ASSERT_TRUE(vmmReserve(&a_, page_));
  EXPECT_EQ(mappedPages(a_), 0u);
  EXPECT_EQ(vmmUsedBytes(), used0_);
  vmmReleaseReservation(&a_);
  EXPECT_EQ(a_.reservation, nullptr);
  EXPECT_FALSE(vmmCommit(&a_, page_));
  EXPECT_EQ(getReservationBase(&a_), nullptr);
}

TEST_F(PagePool, CommitPastTheBudgetFailsCleanly) {
  const uint64_t left = pagesLeft();
  ASSERT_GT(left, 2u);
  ASSERT_TRUE(vmmReserve(&a_, (left + 3) * page_));
  EXPECT_FALSE(vmmCommit(&a_, (left + 3) * page_));
  // The pages that fitted stay mapped for the next attempt.
  EXPECT_EQ(mappedPages(a_), left);
  EXPECT_EQ(vmmUsedBytes(), getVmmPageBudget());
  CUmemGenericAllocationHandle h = 0;
  EXPECT_FALSE(vmmTakePage(&h));

  // Within the budget again after a shrink.
  vmmShrink(&a_, (left - 2) * page_);
  EXPECT_EQ(pagesLeft(), 2u);
  EXPECT_TRUE(vmmCommit(&a_, left * page_));
  EXPECT_EQ(pagesLeft(), 0u);
  vmmReleaseReservation(&a_);
  EXPECT_EQ(vmmUsedBytes(), used0_);
  EXPECT_EQ(nmb::testing::deviceBytesInUse(), bytes0_);
}

TEST_F(PagePool, DriverFailureReturnsThePage) {
  ASSERT_TRUE(vmmReserve(&a_, 4 * page_));
  ASSERT_TRUE(vmmCommit(&a_, page_));
  nmb::testing::failNthAllocation(1);  // the next page cannot be created
  EXPECT_FALSE(vmmCommit(&a_, 4 * page_));
  EXPECT_EQ(mappedPages(a_), 1u);
  EXPECT_EQ(vmmUsedBytes(), used0_ + page_);
  EXPECT_TRUE(vmmCommit(&a_, 4 * page_));
  EXPECT_EQ(vmmUsedBytes(), used0_ + 4 * page_);
}

TEST_F(PagePool, SharedZeroPageUnderManyReservations) {
  ASSERT_NE(getSharedZeroPage(), 0u);
  const uint64_t usedWithZero = vmmUsedBytes();
  EXPECT_LE(usedWithZero, used0_ + page_);  // created at most once
  ChannelPool* pools[] = {&a_, &b_, &c_};
  for (ChannelPool* p : pools) {
    ASSERT_TRUE(vmmReserve(p, 3 * page_));
    ASSERT_TRUE(vmmAliasShared(p, 2 * page_ + 5));
    EXPECT_EQ(mappedPages(*p), 3u);
    EXPECT_TRUE(p->reservation->sharedZero);
    EXPECT_EQ(getReservationBytes(p), 0u);  // costs nothing
  }
  EXPECT_EQ(vmmUsedBytes(), usedWithZero);
  for (ChannelPool* p : pools) EXPECT_TRUE(allZero(readBack(getReservationBase(p), 3 * page_)));

  // No private pages over the zero page, and no zero page over private pages.
  EXPECT_FALSE(vmmCommit(&a_, page_));
  ASSERT_TRUE(vmmReserve(&b_, 2 * page_));
  ASSERT_TRUE(vmmCommit(&b_, page_));
  EXPECT_FALSE(vmmAliasShared(&b_, 2 * page_));
  EXPECT_EQ(mappedPages(b_), 1u);

  // Shrinking to nothing makes the reservation private-capable again.
  vmmShrink(&a_, 0);
  EXPECT_FALSE(a_.reservation->sharedZero);
  ASSERT_TRUE(vmmCommit(&a_, page_));
  EXPECT_EQ(vmmUsedBytes(), usedWithZero + 2 * page_);
  // The zero page is still intact under the other reservation.
  EXPECT_TRUE(allZero(readBack(getReservationBase(&c_), 3 * page_)));
}

TEST_F(PagePool, PageBackedChannelPools) {
  ASSERT_TRUE(allocHalfChannelPool(&a_, 4096, 46656));
  EXPECT_TRUE(a_.pageBacked);
  const uint64_t bytes = 4096ull * 46656 * 2;
  ASSERT_EQ(bytes, 382205952u);
  EXPECT_EQ(a_.reservation->reservedBytes, (bytes + page_ - 1) / page_ * page_);
  EXPECT_EQ(a_.data, getReservationBase(&a_));
  EXPECT_EQ(mappedPages(a_), 0u);
  EXPECT_EQ(vmmUsedBytes(), used0_);

  ASSERT_TRUE(allocFloatChannelPool(&b_, 8, 46656));
  EXPECT_EQ(b_.reservation->reservedBytes, (8ull * 46656 * 4 + page_ - 1) / page_ * page_);
  ASSERT_TRUE(commitChannelPool(&b_, 3ull * 46656 * 4));
  EXPECT_EQ(mappedPages(b_), 1u);
  shrinkChannelPool(&b_, 0);
  EXPECT_EQ(mappedPages(b_), 0u);
  destroyChannelPool(&a_);
  destroyChannelPool(&b_);
  EXPECT_EQ(a_.reservation, nullptr);
  EXPECT_EQ(a_.data, nullptr);
  EXPECT_EQ(vmmUsedBytes(), used0_);

  // A byte size that wraps past 2^64 reserves nothing instead of a sliver.
  EXPECT_FALSE(allocHalfChannelPool(&c_, (1ull << 63) / 46656 + 1, 46656));
  EXPECT_EQ(c_.reservation, nullptr);
  EXPECT_EQ(c_.data, nullptr);
}

TEST_F(PagePool, BudgetIsRaisedNeverLowered) {
  const uint64_t budget = getVmmPageBudget();
  EXPECT_EQ(vmmRaiseBudget(budget - page_), budget);
  EXPECT_EQ(vmmRaiseBudget(budget + page_ + page_ / 2), budget + page_);  // whole pages only
  EXPECT_EQ(getVmmPageBudget(), budget + page_);
}

// ---- budget formulas ---------------------------------------------------------------

struct VramCase {
  uint64_t total, free;
  uint64_t usable, headroom;
};

class VramBudget : public ::testing::TestWithParam<VramCase> {
 protected:
  void SetUp() override { nmb::testing::resetHooks(); }
  void TearDown() override { nmb::testing::resetHooks(); }
  static void setFree(uint64_t total, uint64_t freeBytes) {
    nmb::testing::setDeviceMemory(total);
    nmb::testing::setExternalUsage(total - freeBytes - nmb::testing::deviceBytesInUse());
  }
};

TEST_P(VramBudget, UsableAndHeadroom) {
  const VramCase c = GetParam();
  setFree(c.total, c.free);
  EXPECT_EQ(usableVramBytes(), c.usable);
  EXPECT_EQ(vramHeadroomBytes(0), c.headroom);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, VramBudget,
    ::testing::Values(
        // 12 GiB: 0.65 of it; reserve 1.5 GiB.
        VramCase{12 * kGiB, 8 * kGiB, 8375186227ull, 6 * kGiB + 512 * kMiB},
        // Exactly 15 GiB switches to 0.75; headroom capped at usable.
        VramCase{15 * kGiB, 15 * kGiB - 4 * kMiB, 12079595520ull, 12079595520ull},
        // 8 GiB with 6 GiB free: reserve 1 GiB, headroom 5 GiB under the cap.
        VramCase{8 * kGiB, 6 * kGiB, 5583457484ull, 5 * kGiB},
        // 8 GiB + 8 bytes: the eighth exceeds 1 GiB by a byte.
        VramCase{8 * kGiB + 8, 6 * kGiB, 5583457490ull, 5 * kGiB - 1},
        // 16 GiB with 1.5 GiB free: reserve 2 GiB, no headroom.
        VramCase{16 * kGiB, 1536 * kMiB, 12884901888ull, 0},
        // 4 GiB, almost all free: 1 GiB reserve, capped at 0.65.
        VramCase{4 * kGiB, 4 * kGiB - 8 * kMiB, 2791728742ull, 2791728742ull}));

TEST_F(VramBudget, HeadroomCountsExtraBytes) {
  setFree(16 * kGiB, 1536 * kMiB);
  EXPECT_EQ(vramHeadroomBytes(kGiB), 512 * kMiB);
  EXPECT_EQ(vramHeadroomBytes(100 * kGiB), usableVramBytes());
  nmb::testing::setDeviceCount(0);
  EXPECT_EQ(usableVramBytes(), 0u);
  EXPECT_EQ(vramHeadroomBytes(kGiB), 0u);
}

TEST_F(VramBudget, AutoRaiseFollowsFreeMemory) {
  ASSERT_TRUE(isVmmPoolEnabled());
  // Little free memory: nothing to raise.
  setFree(8 * kGiB, 512 * kMiB);
  EXPECT_FALSE(vmmAutoRaiseBudget());
  // 3 GiB free on 8 GiB: target = used + free - 1 GiB. The budget only grows,
  // so a budget already above the target stays.
  const uint64_t page = getVmmPageSize();
  const uint64_t before = getVmmPageBudget();
  setFree(8 * kGiB, 3 * kGiB);
  const uint64_t target = (vmmUsedBytes() + 2 * kGiB) / page * page;
  EXPECT_EQ(vmmAutoRaiseBudget(), target > before);
  EXPECT_EQ(getVmmPageBudget(), std::max(before, target));
  EXPECT_FALSE(vmmAutoRaiseBudget());
  // Plenty free: capped at the usable share.
  const uint64_t cap = 5583457484ull / page * page;
  const uint64_t before2 = getVmmPageBudget();
  setFree(8 * kGiB, 8 * kGiB - 16 * kMiB);
  EXPECT_EQ(vmmAutoRaiseBudget(), cap > before2);
  EXPECT_EQ(getVmmPageBudget(), std::max(before2, cap));
}
