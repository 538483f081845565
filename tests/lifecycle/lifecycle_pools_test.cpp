// Channel pool commits and trims, fire group transitions (with failing page
// allocations) and the shared zero page check, on a solver whose page pool is on.
#include "nmb_cuda.h"

#include "lifecycle_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

#if defined(NMB_BACKEND_CPU)

namespace {

using lifecycle_test::LifecycleTest;

constexpr uint64_t kHalfSlotBytes = 93312;
constexpr uint64_t kFloatSlotBytes = 186624;

class Pools : public LifecycleTest {
 protected:
  uint64_t page() { return getVmmPageSize(); }
  uint64_t pagesFor(uint64_t bytes) { return (bytes + page() - 1) / page(); }
  // Pages the eight non-fire pools hold for `slots` slots.
  uint64_t smokeAndScratchBytes(int32_t slots) {
    return (5 * pagesFor(slots * kHalfSlotBytes) + 3 * pagesFor(slots * kFloatSlotBytes)) * page();
  }
  bool onZeroPage(ChannelPool& p) { return p.reservation && p.reservation->sharedZero; }
  // The first `bytes` of a channel read as zeros (and are mapped: an unmapped
  // page would fault here).
  bool readsZero(ChannelPool& p, uint64_t bytes) {
    std::vector<uint8_t> host(bytes, 0xAB);
    if (cudaMemcpy(host.data(), p.data, bytes, cudaMemcpyDeviceToHost) != cudaSuccess) return false;
    return std::all_of(host.begin(), host.end(), [](uint8_t v) { return v == 0; });
  }
  void expectDormant(uint64_t bytes) {
    EXPECT_FALSE(sim_->flameLive);
    EXPECT_FALSE(sim_->fuelLive);
    EXPECT_FALSE(sim_->crackleLive);
    for (ChannelPool* p : {&sim_->fuel, &sim_->flame, &sim_->crackle}) {
      EXPECT_TRUE(onZeroPage(*p));
      EXPECT_EQ(getReservationBytes(p), 0u);
      EXPECT_TRUE(readsZero(*p, bytes));
    }
  }
};

TEST_F(Pools, ResizeCommitsLivePoolsAndTrimsGiveEveryPageBack) {
  ASSERT_TRUE(resizeFieldChannels(sim_, 30));
  EXPECT_EQ(sim_->committedSlots, 30);
  // Dormant fire channels cost nothing: they read the shared zero page.
  EXPECT_EQ(vmmUsedBytes() - pages0_, smokeAndScratchBytes(30));
  expectDormant(30 * kHalfSlotBytes);

  trimFieldChannels(sim_, 5);
  EXPECT_EQ(vmmUsedBytes() - pages0_, smokeAndScratchBytes(5));
  trimFieldChannels(sim_, 0);
  EXPECT_EQ(vmmUsedBytes(), pages0_);
}

TEST_F(Pools, FireGroupGoesFlameOnlyThenFullThenDormant) {
  ASSERT_TRUE(resizeFieldChannels(sim_, 30));
  const uint64_t dormantUsed = vmmUsedBytes();
  const uint64_t len = 30 * kHalfSlotBytes;

  sim_->pyroModel = true;
  sim_->quietFireChecks = 5;
  ASSERT_TRUE(enableFlameChannels(sim_));
  EXPECT_TRUE(sim_->flameLive);
  EXPECT_FALSE(sim_->fuelLive);
  EXPECT_FALSE(sim_->crackleLive);
  EXPECT_EQ(sim_->quietFireChecks, 0);
  EXPECT_GE(getReservationBytes(&sim_->flame), len);
  EXPECT_TRUE(readsZero(sim_->flame, len));
  EXPECT_TRUE(onZeroPage(sim_->fuel));

  ASSERT_TRUE(enableFuelChannel(sim_));
  EXPECT_TRUE(sim_->fuelLive);
  EXPECT_FALSE(sim_->crackleLive);
  EXPECT_GE(getReservationBytes(&sim_->fuel), len);
  EXPECT_TRUE(readsZero(sim_->fuel, len));

  // A later commit grows the live channels and keeps crackle on the zero page.
  ASSERT_TRUE(resizeFieldChannels(sim_, 60));
  EXPECT_GE(getReservationBytes(&sim_->flame), 60 * kHalfSlotBytes);
  EXPECT_GE(getReservationBytes(&sim_->fuel), 60 * kHalfSlotBytes);
  EXPECT_TRUE(onZeroPage(sim_->crackle));
  trimFieldChannels(sim_, 30);
  ASSERT_TRUE(resizeFieldChannels(sim_, 30));

  ASSERT_TRUE(releaseFireChannels(sim_));
  EXPECT_EQ(sim_->fireReleases, 1);
  expectDormant(len);
  EXPECT_EQ(vmmUsedBytes(), dormantUsed);

  // Releasing a group that is not live does nothing.
  ASSERT_TRUE(releaseFireChannels(sim_));
  EXPECT_EQ(sim_->fireReleases, 1);

  // Without the combustion model all three go live at once.
  sim_->pyroModel = false;
  ASSERT_TRUE(enableFlameChannels(sim_));
  EXPECT_TRUE(sim_->flameLive && sim_->fuelLive && sim_->crackleLive);
  for (ChannelPool* p : {&sim_->fuel, &sim_->flame, &sim_->crackle}) EXPECT_TRUE(readsZero(*p, len));
  EXPECT_EQ(vmmUsedBytes() - dormantUsed, 3 * pagesFor(len) * page());
}

// A fire channel whose pages cannot be had stays dormant on the zero page:
// never flagged live over unmapped pages, and no page is kept.
TEST_F(Pools, FailedFireCommitLeavesTheGroupDormant) {
  ASSERT_TRUE(resizeFieldChannels(sim_, 30));
  const uint64_t len = 30 * kHalfSlotBytes;
  const uint64_t pagesPerChannel = pagesFor(len);
  ASSERT_EQ(pagesPerChannel, 2u);
  const uint64_t before = vmmUsedBytes();
  struct Case {
    bool pyro;
    uint64_t failingPage;  // n-th page allocation of the enable fails
  };
  std::vector<Case> cases;
  for (uint64_t n = 1; n <= 3 * pagesPerChannel; ++n) cases.push_back({false, n});
  for (uint64_t n = 1; n <= pagesPerChannel; ++n) cases.push_back({true, n});
  for (const Case& c : cases) {
    sim_->pyroModel = c.pyro;
    nmb::testing::failNthAllocation(c.failingPage);
    EXPECT_FALSE(enableFlameChannels(sim_)) << c.pyro << " " << c.failingPage;
    nmb::testing::failNthAllocation(0);
    expectDormant(len);
    EXPECT_EQ(vmmUsedBytes(), before) << c.pyro << " " << c.failingPage;
    // The next commit keeps the group on the zero page, not on fresh pages.
    ASSERT_TRUE(resizeFieldChannels(sim_, 30));
    expectDormant(len);
  }
  // Once pages are there the group goes live.
  sim_->pyroModel = false;
  ASSERT_TRUE(enableFlameChannels(sim_));
  EXPECT_TRUE(sim_->flameLive && sim_->fuelLive && sim_->crackleLive);
}

// A failed switch hands back the pages it did get while their clears may
// still be queued on the stream: with streams that run later, the clears must
// have run before those pages are unmapped (an unmapped page faults here).
TEST_F(Pools, FailedFireCommitWaitsForQueuedClears) {
  ASSERT_TRUE(resizeFieldChannels(sim_, 30));
  const uint64_t len = 30 * kHalfSlotBytes;
  const uint64_t before = vmmUsedBytes();
  nmb::testing::setDeferredStreams(true);
  struct Case {
    bool pyro;
    bool fuelOnly;          // enableFuelChannel with the flame already live
    uint64_t failingPage;   // n-th page allocation of the switch fails
  };
  const Case cases[] = {{false, false, 2}, {false, false, 3}, {false, false, 4}, {false, false, 6},
                        {true, false, 2},  {true, true, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "pyro " << c.pyro << " fuel " << c.fuelOnly << " page " << c.failingPage);
    sim_->pyroModel = c.pyro;
    if (c.fuelOnly) ASSERT_TRUE(enableFlameChannels(sim_));
    nmb::testing::failNthAllocation(c.failingPage);
    EXPECT_FALSE(c.fuelOnly ? enableFuelChannel(sim_) : enableFlameChannels(sim_));
    nmb::testing::failNthAllocation(0);
    syncCudaStream(&sim_->stream);
    EXPECT_FALSE(sim_->fuelLive);
    EXPECT_TRUE(onZeroPage(sim_->fuel));
    EXPECT_TRUE(readsZero(sim_->fuel, len));
    if (c.fuelOnly) {
      ASSERT_TRUE(releaseFireChannels(sim_));
      syncCudaStream(&sim_->stream);
    }
    expectDormant(len);
    EXPECT_EQ(vmmUsedBytes(), before);
  }
  nmb::testing::setDeferredStreams(false);
}

TEST_F(Pools, FailedFuelCommitKeepsFlameOnly) {
  ASSERT_TRUE(resizeFieldChannels(sim_, 30));
  const uint64_t len = 30 * kHalfSlotBytes;
  sim_->pyroModel = true;
  ASSERT_TRUE(enableFlameChannels(sim_));
  const uint64_t flameOnly = vmmUsedBytes();
  for (uint64_t n = 1; n <= pagesFor(len); ++n) {
    nmb::testing::failNthAllocation(n);
    EXPECT_FALSE(enableFuelChannel(sim_)) << n;
    nmb::testing::failNthAllocation(0);
    EXPECT_TRUE(sim_->flameLive);
    EXPECT_FALSE(sim_->fuelLive);
    EXPECT_TRUE(onZeroPage(sim_->fuel));
    EXPECT_TRUE(readsZero(sim_->fuel, len));
    EXPECT_EQ(vmmUsedBytes(), flameOnly);
  }
  ASSERT_TRUE(enableFuelChannel(sim_));
  EXPECT_TRUE(sim_->fuelLive);
}

// Growing a live fire channel clears exactly the pages it adds: the slots
// already in use keep their values.
TEST_F(Pools, GrowingALiveFireChannelClearsOnlyTheNewPages) {
  ASSERT_TRUE(resizeFieldChannels(sim_, 10));
  ASSERT_TRUE(enableFlameChannels(sim_));
  const uint64_t oldBytes = getReservationBytes(&sim_->flame);
  ASSERT_GT(oldBytes, 0u);
  // Values in the last committed page, beyond the slots in use.
  std::vector<uint8_t> pattern(oldBytes, 0x5A);
  ASSERT_EQ(cudaMemcpy(sim_->flame.data, pattern.data(), oldBytes, cudaMemcpyHostToDevice), cudaSuccess);

  ASSERT_TRUE(resizeFieldChannels(sim_, 60));
  syncCudaStream(&sim_->stream);
  const uint64_t newBytes = getReservationBytes(&sim_->flame);
  ASSERT_GT(newBytes, oldBytes);
  std::vector<uint8_t> host(newBytes);
  ASSERT_EQ(cudaMemcpy(host.data(), sim_->flame.data, newBytes, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_TRUE(std::all_of(host.begin(), host.begin() + oldBytes, [](uint8_t v) { return v == 0x5A; }));
  EXPECT_TRUE(std::all_of(host.begin() + oldBytes, host.end(), [](uint8_t v) { return v == 0; }));
}

TEST_F(Pools, FailedResizeReportsAndKeepsCommittedSlots) {
  ASSERT_TRUE(resizeFieldChannels(sim_, 10));
  ASSERT_TRUE(enableFlameChannels(sim_));
  const uint64_t before = vmmUsedBytes();
  for (uint64_t n : {1u, 3u, 6u, 9u}) {
    nmb::testing::failNthAllocation(n);
    EXPECT_FALSE(resizeFieldChannels(sim_, 60)) << n;
    nmb::testing::failNthAllocation(0);
    EXPECT_EQ(sim_->committedSlots, 10) << n;
    EXPECT_TRUE(sim_->flameLive && sim_->fuelLive && sim_->crackleLive);
    // The commits that succeeded stay until the step trims them.
    trimFieldChannels(sim_, 10);
    EXPECT_EQ(vmmUsedBytes(), before) << n;
  }
  ASSERT_TRUE(resizeFieldChannels(sim_, 60));
  EXPECT_EQ(sim_->committedSlots, 60);
  trimFieldChannels(sim_, 0);
  EXPECT_EQ(vmmUsedBytes(), pages0_);
}

// ---- the zero page check ---------------------------------------------------------------------

TEST_F(Pools, ZeroPageStaysZeroAndAWriteIsDetected) {
  ASSERT_TRUE(resizeFieldChannels(sim_, 4));
  const uint64_t len = 4 * kHalfSlotBytes;
  EXPECT_FALSE(checkSharedZeroPage(sim_));
  EXPECT_EQ(sim_->tripwireCount, 0);
  // Flame only: fuel and crackle still read the zero page, so it is checked.
  sim_->pyroModel = true;
  ASSERT_TRUE(enableFlameChannels(sim_));
  EXPECT_FALSE(checkSharedZeroPage(sim_));

  // A stray write through the dormant fuel channel lands in the zero page.
  const uint16_t one = lifecycle_test::halfBits(1.0f);
  ASSERT_EQ(cudaMemcpy(static_cast<uint8_t*>(sim_->fuel.data) + 1000, &one, 2, cudaMemcpyHostToDevice), cudaSuccess);
  EXPECT_TRUE(checkSharedZeroPage(sim_));
  EXPECT_EQ(sim_->tripwireCount, 1);
  EXPECT_EQ(readCell(sim_->tripwireCell), 0);
  EXPECT_TRUE(sim_->flameLive && sim_->fuelLive && sim_->crackleLive);
  // The page is zero again, and the now private channels read zero.
  const uint64_t pageBytes = page();
  std::vector<uint8_t> zeroPage(pageBytes, 0xAB);
  ASSERT_EQ(cudaMemcpy(zeroPage.data(), reinterpret_cast<void*>(getSharedZeroPage()), pageBytes,
                       cudaMemcpyDeviceToHost),
            cudaSuccess);
  EXPECT_TRUE(std::all_of(zeroPage.begin(), zeroPage.end(), [](uint8_t v) { return v == 0; }));
  for (ChannelPool* p : {&sim_->fuel, &sim_->flame, &sim_->crackle}) {
    EXPECT_FALSE(onZeroPage(*p));
    EXPECT_TRUE(readsZero(*p, len));
  }
  // The whole group is private now: no further check.
  EXPECT_FALSE(checkSharedZeroPage(sim_));
  EXPECT_EQ(sim_->tripwireCount, 1);
}

}  // namespace

#endif  // NMB_BACKEND_CPU

