/*
 * Checks which parts of an NvdbState survive a reset, a shrink, a free and a destroy, and which
 * are released or cleared. Tests fill the state through the allocation helpers, call one lifecycle
 * function, then compare pointers, counts and flags with what they set before. An unchanged data
 * pointer shows that an array was reused, and a null one that it was released. The functions
 * differ in reach, so the order in which a test calls them matters.
 */
#include "render_effect/loading/nvdb_state.h"

#include "nmb/testing.h"

#include <gtest/gtest.h>

namespace {

// GoogleTest builds a new fixture for each test, so state_ starts default-constructed and no pool
// or count carries over.
class NvdbStateTest : public ::testing::Test {
 protected:
  void SetUp() override { nmb::testing::resetHooks(); }
  void TearDown() override {
    freeNvdbState(&state_);
    nmb::testing::resetHooks();
  }
  // Gives the density pool `tiles` tiles without touching the other fields.
  void giveDensityTiles(int64_t tiles) {
    // The size is in 16-bit values, not bytes. A failed ASSERT returns from this helper only, and
    // the test itself runs on.
    ASSERT_TRUE(allocDeviceArray16(&state_.density, static_cast<uint64_t>(tiles) * kNvdbTileValues));
  }
  NvdbState state_;
};

TEST_F(NvdbStateTest, ConstructionAndResetSetTheConstantsAndKeepTheArrays) {
  EXPECT_EQ(state_.tileSize, 32);
  EXPECT_EQ(state_.tileDim, 34);
  // 34 x 34 x 34 = 39,304, so the count follows tileDim, not tileSize.
  EXPECT_EQ(state_.tileValues, 39304);
  EXPECT_EQ(state_.upresRequested, 1);
  EXPECT_EQ(state_.reductionLoaded, 1);
  EXPECT_EQ(state_.voxelSize, 1.0);
  EXPECT_EQ(state_.stream.stream, nullptr);

  giveDensityTiles(2);
  void* density = state_.density.data;
  // Values that differ from the defaults, so that the checks below can tell a kept field from a
  // cleared one.
  state_.tileCount = 2;
  state_.boundsValid = 1;
  state_.hasTemperature = true;
  state_.hasSourceId = true;
  state_.wantVelocity = true;
  state_.underUsedLoads = 2;
  state_.upresLoaded = 2;
  state_.loadedPath = "a.0001.vdb";
  EXPECT_TRUE(resetNvdbState(&state_));
  EXPECT_NE(state_.stream.stream, nullptr);
  EXPECT_EQ(state_.density.data, density);
  EXPECT_EQ(state_.tileCount, 0);
  EXPECT_EQ(state_.boundsValid, 0);
  EXPECT_FALSE(state_.hasTemperature);
  EXPECT_TRUE(state_.hasSourceId);
  EXPECT_TRUE(state_.wantVelocity);
  EXPECT_EQ(state_.underUsedLoads, 2);
  EXPECT_EQ(state_.upresLoaded, 1);
  EXPECT_TRUE(state_.loadedPath.empty());
  EXPECT_FALSE(resetNvdbState(nullptr));
}

TEST_F(NvdbStateTest, VramBytesCountPoolsHashAndMatteZero) {
  giveDensityTiles(100);
  ASSERT_TRUE(allocDeviceArray64(&state_.hashKeys, 512));
  ASSERT_TRUE(allocDeviceArray32(&state_.hashSlots, 512));
  // 100 x 39,304 x 2 = 7,860,800 bytes of density, plus 512 x 8 = 4,096 of keys and 512 x 4 =
  // 2,048 of slots.
  EXPECT_EQ(nvdbStateVramBytes(&state_), 7866944u);
  ASSERT_TRUE(allocDeviceArray32(&state_.extraMattes[0], 1000));  // not counted
  EXPECT_EQ(nvdbStateVramBytes(&state_), 7866944u);
  ASSERT_TRUE(growNvdbArray(&state_.sourceId, 10, 1));
  EXPECT_EQ(nvdbStateVramBytes(&state_), 7866954u);
  EXPECT_EQ(nvdbStateVramBytes(nullptr), 0u);
}

TEST_F(NvdbStateTest, ThreeUnderUsedLoadsInARowFreeThePools) {
  giveDensityTiles(10000);
  state_.loadedPath = "x.vdb";
  state_.hasTemperature = true;
  // Counts as under-used: 10,000 is more than 2 x 4,000, and 6,000 tiles are spare.
  shrinkNvdbState(&state_, 4000);
  shrinkNvdbState(&state_, 4000);
  EXPECT_EQ(state_.underUsedLoads, 2);
  shrinkNvdbState(&state_, 5000);  // 10,000 <= 2 x 5,000: the count starts again
  EXPECT_EQ(state_.underUsedLoads, 0);
  shrinkNvdbState(&state_, 4000);
  shrinkNvdbState(&state_, 4000);
  EXPECT_NE(state_.density.data, nullptr);
  shrinkNvdbState(&state_, 4000);
  EXPECT_EQ(state_.density.data, nullptr);
  EXPECT_EQ(state_.underUsedLoads, 0);
  EXPECT_FALSE(state_.hasTemperature);
  EXPECT_TRUE(state_.loadedPath.empty());
}

TEST_F(NvdbStateTest, PoolsWithFewerThan4096SpareTilesAreNeverFreed) {
  giveDensityTiles(6000);
  // 6,000 is more than 2 x 2,000, but only 4,000 tiles are spare, so not even five loads in a row
  // raise the count.
  for (int i = 0; i < 5; ++i) shrinkNvdbState(&state_, 2000);
  EXPECT_NE(state_.density.data, nullptr);
  EXPECT_EQ(state_.underUsedLoads, 0);
}

TEST_F(NvdbStateTest, FreeFunctionsReleaseWhatTheyName) {
  giveDensityTiles(1);
  ASSERT_TRUE(growNvdbArray(&state_.slotToKey, 64, 8));
  ASSERT_TRUE(growNvdbArray(&state_.sourceId, 64, 1));
  // Has to come before the two assignments below, because a reset clears both tileCount and
  // loadedPath.
  ASSERT_TRUE(resetNvdbState(&state_));
  state_.tileCount = 1;
  state_.loadedPath = "p.vdb";
  freeNvdbStateFieldPools(&state_);
  EXPECT_EQ(state_.density.data, nullptr);
  EXPECT_EQ(state_.slotToKey.data, nullptr);
  EXPECT_EQ(state_.tileCount, 1);  // kept: the caller treats the state as not loaded
  EXPECT_TRUE(state_.loadedPath.empty());

  // The call above emptied both arrays, so they are filled again to show that freeNvdbState
  // releases density but leaves slotToKey.
  giveDensityTiles(1);
  ASSERT_TRUE(growNvdbArray(&state_.slotToKey, 64, 8));
  freeNvdbState(&state_);
  EXPECT_EQ(state_.density.data, nullptr);
  EXPECT_EQ(state_.stream.stream, nullptr);
  EXPECT_NE(state_.slotToKey.data, nullptr);  // stays until destruction
  destroyNvdbState(&state_);
  EXPECT_EQ(state_.slotToKey.data, nullptr);
  freeNvdbState(nullptr);
  freeNvdbStateFieldPools(nullptr);
}

TEST_F(NvdbStateTest, GrowOnlyKeepsLargerArraysAndFailsEmpty) {
  ASSERT_TRUE(growNvdbArray(&state_.activeList, 100, 4));
  void* p = state_.activeList.data;
  ASSERT_TRUE(growNvdbArray(&state_.activeList, 50, 4));
  EXPECT_EQ(state_.activeList.data, p);
  EXPECT_EQ(state_.activeList.count, 100u);
  // Makes the next allocation fail. Growing from 100 to 200 elements needs one, and the old array
  // is not kept on failure: pointer and count both end up empty.
  nmb::testing::failNthAllocation(1);
  EXPECT_FALSE(growNvdbArray(&state_.activeList, 200, 4));
  EXPECT_EQ(state_.activeList.data, nullptr);
  EXPECT_EQ(state_.activeList.count, 0u);
}

TEST_F(NvdbStateTest, DestroyingACreatedStateReleasesItsMemory) {
  const size_t before = nmb::testing::deviceBytesInUse();
  NvdbState* s = createNvdbState();
  ASSERT_TRUE(resetNvdbState(s));
  ASSERT_TRUE(growNvdbArray(&s->density, kNvdbTileValues, 2));
  ASSERT_TRUE(growNvdbArray(&s->extraMattes[2], 16, 4));
  // Memory is compared only after both the free and the delete, as freeNvdbState alone may leave
  // arrays allocated.
  freeNvdbState(s);
  delete s;
  EXPECT_EQ(nmb::testing::deviceBytesInUse(), before);
}

}  // namespace
