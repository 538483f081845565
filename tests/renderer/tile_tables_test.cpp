// Renderer tile tables (slot and hash entry to active index, highest used
// slot) and the content hashes that key the render caches.
#include <gtest/gtest.h>

#include <vector>

#include "core/fnv_hash.h"
#include "core/gpu_memory.h"
#include "nmb/testing.h"
#include "renderer/launch_counts.h"
#include "renderer/renderer_context.h"
#include "renderer/tile_tables.h"
#include "test_volume.h"

namespace {

// Checks the tables that map slots and hash entries to positions in the active list, and the
// hashes that turn tile contents and looks into cache keys. Each test gets a fresh renderer
// context, describes its tiles with a TestVolume, calls the renderer functions on that volume's
// frame, and then compares tables copied back from the device, returned keys or launch counts. The
// tables live in the context, so a second bake within one test meets the arrays left by the first.
// The hash tests compare keys with one another, not with fixed numbers.
class TileTables : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(createRenderer(&ctx)); }
  void TearDown() override {
    destroyRenderer(ctx);
    // Drops the block and thread order hooks that the scheduling test sets, so they do not carry
    // over into later tests.
    nmb::testing::resetHooks();
  }
  std::vector<int32_t> read(const DeviceArray& a) {
    // The copy below must see finished tables, so work queued on the renderer's stream is waited
    // for first.
    syncCudaStream(ctx);
    // The length comes from the array itself, not from the frame's capacity, so entries past the
    // current capacity are read back as well.
    std::vector<int32_t> v(a.count);
    EXPECT_EQ(cudaMemcpy(v.data(), a.data, a.count * 4, cudaMemcpyDeviceToHost), cudaSuccess);
    return v;
  }
  uint64_t hashOf(const TestVolume& volume, const RenderFrameInput& in, const void* field) {
    const void* fields[1] = {field};
    const int32_t kinds[1] = {kHashHalf};
    // Every call starts from the same seed, because hashFieldContents continues from the key it is
    // given; only then can two results be compared.
    uint64_t key = kFnv64OffsetBasis;
    EXPECT_TRUE(hashFieldContents(*ctx, in, fields, kinds, 1, &key));
    (void)volume;
    return key;
  }
  RendererContext* ctx = nullptr;
};

TEST_F(TileTables, MapSlotsAndHashEntriesToActiveIndices) {
  // Active list: slot 2, slot 7 (beyond the capacity), slot -1, slot 0.
  TestVolume volume({{0, 0, 0, 1}, {1, 0, 0, 1}, {2, 0, 0, 1}, {3, 0, 0, 1}}, {2, 7, -1, 0}, 4);
  const RenderFrameInput in = volume.frame(8, 8);
  bool done = false;
  ASSERT_TRUE(bakeTileTables(done, in, *ctx));
  EXPECT_TRUE(done);
  // Indexed by slot: slot 0 is entry 3 of the active list and slot 2 is entry 0. Slots 1 and 3
  // hold no tile, and the entries 7 and -1 leave no trace.
  EXPECT_EQ(read(ctx->slotToActive), (std::vector<int32_t>{3, -1, 0, -1}));
  const std::vector<int32_t> hashToActive = read(ctx->hashToActive);
  const std::vector<int32_t>& slots = volume.hashSlotsHost();
  ASSERT_EQ(hashToActive.size(), slots.size());
  for (size_t i = 0; i < slots.size(); ++i) {
    // The tiles with slots 7 and -1 do have hash entries, so a lookup can find them; they must
    // give -1 just as the empty entries do.
    const int32_t want = slots[i] == 2 ? 0 : slots[i] == 0 ? 3 : -1;
    EXPECT_EQ(hashToActive[i], want) << "entry " << i << " slot " << slots[i];
  }
  // Built once per frame: a second request launches nothing.
  const uint64_t launches = renderLaunchCount(kLaunchTileTables);
  ASSERT_TRUE(bakeTileTables(done, in, *ctx));
  EXPECT_EQ(renderLaunchCount(kLaunchTileTables), launches);

  RenderFrameInput none = in;
  none.activeCount = 0;
  bool notDone = false;
  // With no active tiles there is nothing to build: the call reports false and leaves the flag
  // unset.
  EXPECT_FALSE(bakeTileTables(notDone, none, *ctx));
  EXPECT_FALSE(notDone);
}

// Slots run from 0 to the capacity less one: the last slot maps, a slot
// equal to the capacity is outside both tables (its hash entry maps to -1).
// A frame with room for 8 slots comes first, so the slot table is longer
// than this frame's capacity and a write one past its end would show.
TEST_F(TileTables, ASlotAtTheCapacityIsOutsideTheTables) {
  TestVolume volume({{0, 0, 0, 1}, {1, 0, 0, 1}, {2, 0, 0, 1}}, {4, 3, 0}, 4);
  RenderFrameInput wide = volume.frame(8, 8);
  wide.tileCapacity = 8;
  bool wideDone = false;
  ASSERT_TRUE(bakeTileTables(wideDone, wide, *ctx));
  // Under capacity 8, slot 4 is valid and maps to active entry 0.
  EXPECT_EQ(read(ctx->slotToActive), (std::vector<int32_t>{2, -1, -1, 1, 0, -1, -1, -1}));
  const RenderFrameInput in = volume.frame(8, 8);
  bool done = false;
  ASSERT_TRUE(bakeTileTables(done, in, *ctx));
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  // The array keeps its 8 entries, but entry 4 has gone from 0 back to -1. That shows both that
  // the earlier frame's index was cleared and that slot 4 was not written again under capacity 4.
  EXPECT_EQ(read(ctx->slotToActive), (std::vector<int32_t>{2, -1, -1, 1, -1, -1, -1, -1}));
  const std::vector<int32_t> hashToActive = read(ctx->hashToActive);
  const std::vector<int32_t>& slots = volume.hashSlotsHost();
  ASSERT_EQ(hashToActive.size(), slots.size());
  for (size_t i = 0; i < slots.size(); ++i) {
    const int32_t want = slots[i] == 3 ? 1 : slots[i] == 0 ? 2 : -1;
    EXPECT_EQ(hashToActive[i], want) << "entry " << i << " slot " << slots[i];
  }
}

TEST_F(TileTables, SlotRangeIsTheHighestUsedSlotPlusOne) {
  TestVolume volume({{0, 0, 0, 1}, {1, 0, 0, 1}}, {3, 1}, 8);
  RenderFrameInput in = volume.frame(8, 8);
  int32_t range = 0;
  ASSERT_TRUE(measureSlotRange(*ctx, in, &range));
  EXPECT_EQ(range, 4);
  // The highest slot, 3, now lies beyond the capacity, so the range stops at 2 instead of 4.
  in.tileCapacity = 2;
  ASSERT_TRUE(measureSlotRange(*ctx, in, &range));
  EXPECT_EQ(range, 2) << "clamped to the tile capacity";
}

TEST_F(TileTables, FieldCountLimits) {
  TestVolume volume({{0, 0, 0, 1}});
  const RenderFrameInput in = volume.frame(8, 8);
  const void* fields[9] = {};
  int32_t kinds[9] = {};
  uint64_t key = 1234;
  // Zero fields count as success and mix nothing in, while nine are refused with the key left as
  // it was.
  EXPECT_TRUE(hashFieldContents(*ctx, in, fields, kinds, 0, &key));
  EXPECT_EQ(key, 1234u);
  EXPECT_FALSE(hashFieldContents(*ctx, in, fields, kinds, 9, &key));
  EXPECT_EQ(key, 1234u);
}

TEST_F(TileTables, ContentHashFollowsValuesKeysAndOrder) {
  TestVolume a({{0, 0, 0, 0.5f}, {1, 0, 0, 0.25f}});
  // The second tile moves from x = 1 to y = 1 with its density unchanged, so the stored values
  // match those of `a` and the tile key has to make the difference.
  TestVolume sameValuesOtherKeys({{0, 0, 0, 0.5f}, {0, 1, 0, 0.25f}});
  TestVolume otherValue({{0, 0, 0, 0.5f}, {1, 0, 0, 0.75f}});
  // The same two tiles with the same values, but in exchanged slots and active order.
  TestVolume swapped({{1, 0, 0, 0.25f}, {0, 0, 0, 0.5f}});
  TestVolume again({{0, 0, 0, 0.5f}, {1, 0, 0, 0.25f}});
  const uint64_t base = hashOf(a, a.frame(8, 8), a.density());
  // `again` is a separate upload with its own device buffers, so equal keys mean that addresses do
  // not enter the hash.
  EXPECT_EQ(hashOf(again, again.frame(8, 8), again.density()), base);
  EXPECT_NE(hashOf(sameValuesOtherKeys, sameValuesOtherKeys.frame(8, 8), sameValuesOtherKeys.density()), base);
  EXPECT_NE(hashOf(otherValue, otherValue.frame(8, 8), otherValue.density()), base);
  EXPECT_NE(hashOf(swapped, swapped.frame(8, 8), swapped.density()), base);
  // A missing channel still keys the tile set.
  const uint64_t nullA = hashOf(a, a.frame(8, 8), nullptr);
  EXPECT_EQ(hashOf(again, again.frame(8, 8), nullptr), nullA);
  EXPECT_NE(hashOf(sameValuesOtherKeys, sameValuesOtherKeys.frame(8, 8), nullptr), nullA);
  EXPECT_NE(nullA, base);
}

// The accumulators the hashes grow (one 64-bit hash a field) are device
// memory the renderer holds: its VRAM figure grows by their bytes, which the
// device gave out (rounded up to its allocation granule).
TEST_F(TileTables, ContentHashAccumulatorsCountInTheRendererMemory) {
  TestVolume volume({{0, 0, 0, 0.5f}, {1, 0, 0, 0.25f}});
  const RenderFrameInput in = volume.frame(8, 8);
  // The same channel three times still needs three accumulators, 3 x 8 = 24 bytes, since they are
  // counted per field and not per distinct pointer.
  const void* fields[3] = {volume.density(), volume.density(), volume.density()};
  const int32_t kinds[3] = {kHashHalf, kHashHalf, kHashHalf};
  const size_t deviceBefore = nmb::testing::deviceBytesInUse();
  // Read before the first hash of this fresh context, so the difference contains the whole growth.
  const uint64_t countedBefore = getRendererVramBytes(ctx);
  uint64_t key = kFnv64OffsetBasis;
  ASSERT_TRUE(hashFieldContents(*ctx, in, fields, kinds, 3, &key));
  const uint64_t counted = getRendererVramBytes(ctx) - countedBefore;
  EXPECT_EQ(counted, 3 * sizeof(uint64_t));
  EXPECT_GE(nmb::testing::deviceBytesInUse() - deviceBefore, counted);
}

TEST_F(TileTables, ContentHashDoesNotDependOnScheduling) {
  TestVolume volume({{0, 0, 0, 0.5f}, {1, 0, 0, 0.25f}, {2, 0, 0, 0.125f}});
  const RenderFrameInput in = volume.frame(8, 8);
  const uint64_t inOrder = hashOf(volume, in, volume.density());
  // Tile order must change the hash, as the test above shows, but the order in which blocks and
  // threads happen to run must not.
  nmb::testing::setRandomBlockOrder(17);
  nmb::testing::setShuffledThreadOrder(5);
  EXPECT_EQ(hashOf(volume, in, volume.density()), inOrder);
}

TEST_F(TileTables, LookStateMixesTheLooksOnlyWhenThereAreSeveral) {
  ctx->looks.resize(17);
  ctx->lookRamps.resize(17);
  // Clearing the raw bytes also clears any padding, so records that were not changed compare equal
  // byte for byte.
  std::memset(ctx->looks.data(), 0, ctx->looks.size() * sizeof(LookRecord));
  std::memset(ctx->lookRamps.data(), 0, ctx->lookRamps.size() * sizeof(LookRampSet));
  ctx->multiLook = 0;
  uint64_t one = kFnv64OffsetBasis;
  hashLookState(*ctx, &one);
  ctx->looks[5].smokeDensity = 3.0f;
  uint64_t oneChanged = kFnv64OffsetBasis;
  hashLookState(*ctx, &oneChanged);
  EXPECT_EQ(one, oneChanged) << "one look: only the switch is mixed";
  ctx->multiLook = 1;
  uint64_t several = kFnv64OffsetBasis;
  hashLookState(*ctx, &several);
  ctx->looks[5].smokeDensity = 4.0f;
  uint64_t severalChanged = kFnv64OffsetBasis;
  hashLookState(*ctx, &severalChanged);
  EXPECT_NE(several, one);
  EXPECT_NE(several, severalChanged);
}

// A stage's key: equal for an identical frame, different when a hashed
// field or a look changes, never 0.
TEST_F(TileTables, CacheKeysFollowContentsAndLooks) {
  TestVolume volume({{0, 0, 0, 0.5f}, {1, 0, 0, 0.25f}});
  TestVolume denser({{0, 0, 0, 0.5f}, {1, 0, 0, 0.3f}});
  const RenderFrameInput in = volume.frame(8, 8);
  ctx->looks.assign(17, LookRecord{});
  ctx->lookRamps.assign(17, LookRampSet{});
  const int32_t kinds[2] = {kHashHalf, kHashBytes};
  const void* fields[2] = {volume.density(), nullptr};
  const uint64_t settings = fnv1a64(kFnv64OffsetBasis, "shadow", 6);
  uint64_t first = 0, second = 0, other = 0, look = 0;
  const uint64_t hashes = renderLaunchCount(kLaunchContentHash);
  ASSERT_TRUE(finishCacheKey(*ctx, in, settings, fields, kinds, 2, &first));
  // Two launches for two fields, the null one included.
  EXPECT_EQ(renderLaunchCount(kLaunchContentHash), hashes + 2);
  ASSERT_TRUE(finishCacheKey(*ctx, in, settings, fields, kinds, 2, &second));
  EXPECT_EQ(first, second);
  // A key whose lowest bit is set cannot be 0.
  EXPECT_EQ(first & 1, 1u);
  const void* denserFields[2] = {denser.density(), nullptr};
  ASSERT_TRUE(finishCacheKey(*ctx, denser.frame(8, 8), settings, denserFields, kinds, 2, &other));
  EXPECT_NE(other, first);
  // The switch has to be on for the changed look to count; with one look its values are left out
  // of the key.
  ctx->multiLook = 1;
  ctx->looks[3].smokeDensity = 2.0f;
  ASSERT_TRUE(finishCacheKey(*ctx, in, settings, fields, kinds, 2, &look));
  EXPECT_NE(look, first);
  uint64_t unchanged = 42;
  RenderFrameInput noTiles = in;
  noTiles.activeCount = 0;
  EXPECT_FALSE(finishCacheKey(*ctx, noTiles, settings, fields, kinds, 2, &unchanged));
  // On failure the output keeps its old value, so callers must check the result before using the
  // key.
  EXPECT_EQ(unchanged, 42u);
}

}  // namespace
