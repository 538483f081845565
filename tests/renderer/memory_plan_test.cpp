// The renderer's memory plan: pool and shadow sizes, placement into the
// simulation's scratch loan, cache-key invalidation, the three-frame shrink
// rule, growth with headroom, and the memory report.
#include <gtest/gtest.h>

#include <cstring>

#include "nmb/testing.h"
#include "renderer/renderer_context.h"

namespace {

constexpr uint64_t kMiB = 1ull << 20;

RenderFrameInput tiledInput(int32_t activeCount) {
  static int32_t dummyList[1];
  static uint64_t dummyKeys[1];
  RenderFrameInput in;
  std::memset(&in, 0, sizeof(in));
  in.tileSize = 32;
  in.tileStride = 36;
  in.voxelsPerTile = 36 * 36 * 36;
  in.tileCapacity = 4096;
  in.activeList = dummyList;  // only tested for presence here
  in.slotKeys = dummyKeys;
  in.activeCount = activeCount;
  in.quality = 1;
  return in;
}

class MemoryPlan : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(createRenderer(&ctx)); }
  void TearDown() override {
    destroyRenderer(ctx);
    nmb::testing::resetHooks();
  }
  RendererContext* ctx = nullptr;
};

TEST(PoolSizes, FollowScatterReachAndBlurSteps) {
  RenderFrameInput in = tiledInput(10);
  EXPECT_EQ(computePoolSizes(&in).s0, 0u) << "scatter off";
  in.scatterOn = 1;
  const uint64_t h1 = 10ull * 34 * 34 * 34;  // block 32 + 2
  ScatterPoolSizes s = computePoolSizes(&in);
  EXPECT_EQ(s.s0, 3 * h1);
  EXPECT_EQ(s.s1, 0u);
  EXPECT_EQ(s.s2, h1);
  EXPECT_EQ(s.s3, 0u);
  in.scatterRadius = 1.5f;
  in.scatterScale = 2.0f;  // reach 3: half-resolution blocks of 16 + 2
  in.scatterBlurSteps = 2;
  const uint64_t h2 = 10ull * 18 * 18 * 18;
  s = computePoolSizes(&in);
  EXPECT_EQ(s.s0, 3 * h2);
  EXPECT_EQ(s.s1, h2);
  EXPECT_EQ(s.s2, h2);
  EXPECT_EQ(s.s3, 3 * h2);
  in.tileSize = 31;
  EXPECT_EQ(computePoolSizes(&in).s0, 0u) << "odd tile size";
}

TEST(PoolSizes, ShadowNeedAskForACastingLight) {
  RenderFrameInput in = tiledInput(3);
  in.shadowsOn = 1;
  EXPECT_EQ(computePoolNeed(&in), 3ull * 36 * 36 * 36) << "no comp lights: the key light";
  in.lights.count = 2;
  EXPECT_EQ(computePoolNeed(&in), 0u) << "no light casts shadows";
  in.lights.castsShadows[1] = 1;
  EXPECT_GT(computePoolNeed(&in), 0u);
  in.tileStride = 32;  // no stored apron: edge + 4
  EXPECT_EQ(computePoolNeed(&in), 3ull * 36 * 36 * 36);
  in.quality = 4;
  EXPECT_EQ(computePoolNeed(&in), 0u) << "preview";
  in.quality = 1;
  in.lights.count = -1;
  EXPECT_EQ(computePoolNeed(&in), 0u);
  // Large volumes pass 2^31 values without wrapping.
  in.lights.count = 0;
  in.tileStride = 36;
  in.activeCount = 50000;
  EXPECT_EQ(computePoolNeed(&in), 50000ull * 46656);
}

TEST_F(MemoryPlan, ExactFitThenAlignedSecondRequest) {
  // Shadow of one tile (46,656 halves = 93,312 bytes) and an 8 x 8 output.
  RenderFrameInput in = tiledInput(1);
  in.shadowsOn = 1;
  const uint64_t shadowBytes = 46656ull * 2;
  const uint64_t outputBytes = 8ull * 8 * 16;
  const uint64_t alignedOutput = (shadowBytes + 255) / 256 * 256;
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(cudaMalloc(&a, alignedOutput + outputBytes), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&b, 4096), cudaSuccess);
  ScratchLoan loan{};
  loan.pointerA = a;
  loan.bytesA = static_cast<int64_t>(shadowBytes);  // exactly the shadow
  loan.pointerB = b;
  loan.bytesB = 4096;
  EXPECT_TRUE(planRendererMemory(ctx, &in, &loan, 8, 8, false));
  EXPECT_EQ(ctx->d_shadowVox.data, a);
  EXPECT_TRUE(ctx->d_shadowVox.borrowed);
  EXPECT_EQ(ctx->output.data, b);
  EXPECT_EQ(ctx->outputWidth, 8);
  EXPECT_EQ(ctx->outputRows, 8);

  // Both in one buffer: the output starts at the next multiple of 256.
  ScratchLoan one{};
  one.pointerA = a;
  one.bytesA = static_cast<int64_t>(alignedOutput + outputBytes);
  EXPECT_TRUE(planRendererMemory(ctx, &in, &one, 8, 8, false));
  EXPECT_EQ(ctx->d_shadowVox.data, a);
  EXPECT_EQ(ctx->output.data, static_cast<char*>(a) + alignedOutput);
  one.bytesA -= 1;
  EXPECT_TRUE(planRendererMemory(ctx, &in, &one, 8, 8, false));
  EXPECT_EQ(ctx->d_shadowVox.data, a);
  EXPECT_EQ(ctx->output.data, nullptr) << "the output no longer fits after the aligned offset";
  EXPECT_FALSE(ctx->output.borrowed);
  EXPECT_EQ(ctx->outputWidth, 0);
  cudaFree(a);
  cudaFree(b);
}

// The four scatter pools have four sizes (pool0 3h, pool1 h, pool2 3h,
// pool3 h, from the pool sizes s0, s1, s3, s2): each is lent its own size,
// in places that do not overlap.
TEST_F(MemoryPlan, ScatterPoolsAreLentAtTheirOwnSizes) {
  RenderFrameInput in = tiledInput(2);
  in.scatterOn = 1;
  in.scatterRadius = 1.5f;
  in.scatterScale = 2.0f;
  in.scatterBlurSteps = 2;
  const ScatterPoolSizes sizes = computePoolSizes(&in);
  void* a = nullptr;
  ASSERT_EQ(cudaMalloc(&a, 1 << 20), cudaSuccess);
  ScratchLoan loan{};
  loan.pointerA = a;
  loan.bytesA = 1 << 20;
  EXPECT_TRUE(planRendererMemory(ctx, &in, &loan, 8, 6, false));
  struct Want {
    const char* name;
    const DeviceArray* array;
    uint64_t count;
  };
  const Want want[] = {{"pool0", &ctx->pool0, sizes.s0},
                       {"pool1", &ctx->pool1, sizes.s1},
                       {"pool2", &ctx->pool2, sizes.s3},
                       {"pool3", &ctx->pool3, sizes.s2},
                       {"output", &ctx->output, 8ull * 6 * 4}};
  for (const Want& w : want) {
    EXPECT_TRUE(w.array->borrowed) << w.name;
    EXPECT_EQ(w.array->count, w.count) << w.name;
    const char* start = static_cast<const char*>(w.array->data);
    ASSERT_NE(start, nullptr) << w.name;
    const uint64_t bytes = w.array == &ctx->output ? w.count * 4 : w.count * 2;
    for (const Want& o : want) {
      if (o.array == w.array) continue;
      const char* other = static_cast<const char*>(o.array->data);
      EXPECT_TRUE(other >= start + bytes || other < start) << w.name << " overlaps " << o.name;
    }
  }
  planRendererMemory(ctx, &in, nullptr, 8, 6, false);  // give the loan back
  cudaFree(a);
}

// Each pool is judged against its own need: pool1 (need h) and pool2
// (need 3h), both held at 5.9h with more than 64 MiB to spare over h, so
// only pool1 is more than twice its need.
TEST_F(MemoryPlan, EachScatterPoolShrinksAgainstItsOwnNeed) {
  RenderFrameInput in = tiledInput(1200);
  in.scatterOn = 1;
  in.scatterRadius = 1.5f;
  in.scatterScale = 2.0f;
  in.scatterBlurSteps = 2;
  const ScatterPoolSizes sizes = computePoolSizes(&in);
  ASSERT_EQ(sizes.s3, 3 * sizes.s1);
  const uint64_t held = sizes.s1 * 59 / 10;
  ASSERT_GT((held - sizes.s1) * 2, kShrinkSlackBytes);
  ASSERT_TRUE(allocDeviceArray16(&ctx->pool1, held));
  ASSERT_TRUE(allocDeviceArray16(&ctx->pool2, held));
  for (int32_t frame = 0; frame < kShrinkFrames; ++frame) shrinkRendererPools(ctx, &in);
  EXPECT_EQ(ctx->pool1.data, nullptr) << "pool1: 5.9 x its need";
  EXPECT_EQ(ctx->pool2.count, held) << "pool2: under twice its need";
  freeDeviceArray(&ctx->pool2);
}

TEST_F(MemoryPlan, EmptyLoanForgetsBorrowedArraysWithoutFreeingThem) {
  RenderFrameInput in = tiledInput(1);
  void* a = nullptr;
  ASSERT_EQ(cudaMalloc(&a, 1 << 20), cudaSuccess);
  ScratchLoan loan{};
  loan.pointerA = a;
  loan.bytesA = 1 << 20;
  ASSERT_TRUE(planRendererMemory(ctx, &in, &loan, 16, 16, false));
  ASSERT_TRUE(ctx->output.borrowed);
  EXPECT_EQ(getRendererVramBytes(ctx), 0u) << "borrowed output is not counted";
  const size_t before = nmb::testing::deviceBytesInUse();
  const ScratchLoan empty{};
  EXPECT_FALSE(planRendererMemory(ctx, &in, &empty, 16, 16, false));
  EXPECT_EQ(ctx->output.data, nullptr);
  EXPECT_EQ(nmb::testing::deviceBytesInUse(), before) << "the lender's memory stays allocated";
  cudaFree(a);
}

TEST_F(MemoryPlan, NewLoanStampResetsOnlyBorrowedShadowKeys) {
  RenderFrameInput in = tiledInput(1);
  in.shadowsOn = 1;
  void* a = nullptr;
  ASSERT_EQ(cudaMalloc(&a, 1 << 20), cudaSuccess);
  ScratchLoan loan{};
  loan.pointerA = a;
  loan.bytesA = 1 << 20;
  loan.generation = 5;
  planRendererMemory(ctx, &in, &loan, 4, 4, false);
  ASSERT_TRUE(ctx->d_shadowVox.borrowed);
  ctx->shadowKey = 77;
  loan.generation = 5;
  planRendererMemory(ctx, &in, &loan, 4, 4, false);
  EXPECT_EQ(ctx->shadowKey, 77u) << "same loan, same address";
  loan.generation = 6;
  planRendererMemory(ctx, &in, &loan, 4, 4, false);
  EXPECT_EQ(ctx->shadowKey, 0u) << "a new loan may hold other bytes";

  // Own memory at an unchanged address keeps its key across new stamps.
  const ScratchLoan none{};
  planRendererMemory(ctx, &in, &none, 4, 4, false);
  ASSERT_TRUE(growDeviceArray(&ctx->d_shadowVox, 1, 0, 46656));
  ctx->shadowKey = 99;
  ScratchLoan small{};
  small.pointerA = a;
  small.bytesA = 64;  // too small for the shadow volume
  small.generation = 7;
  planRendererMemory(ctx, &in, &small, 2, 2, false);
  small.generation = 8;
  planRendererMemory(ctx, &in, &small, 2, 2, false);
  EXPECT_FALSE(ctx->d_shadowVox.borrowed);
  EXPECT_EQ(ctx->shadowKey, 99u);
  cudaFree(a);
}

TEST_F(MemoryPlan, StaleLoanIsCountedAndDropsTheKeys) {
  int64_t live = 3;
  ScratchLoan loan{};
  loan.generation = 3;
  loan.generationAddress = &live;
  ctx->shadowKey = ctx->scatterKey = 5;
  dropStaleScratchLoan(ctx, loan, true);
  EXPECT_EQ(ctx->staleLoanCount, 0);
  live = 4;
  dropStaleScratchLoan(ctx, loan, false);
  EXPECT_EQ(ctx->shadowKey, 5u) << "nothing was borrowed";
  dropStaleScratchLoan(ctx, loan, true);
  EXPECT_EQ(ctx->staleLoanCount, 1);
  EXPECT_EQ(ctx->shadowKey, 0u);
  EXPECT_EQ(ctx->scatterKey, 0u);
}

// Scatter pool sizes of one frame: s0 = 3h with h = active x 34^3 halves.
struct ShrinkCase {
  const char* name;
  uint64_t capacity;  // halves held by pool0
  uint64_t need;      // s0 of the frame
  bool freed;         // on the third consecutive frame
};

TEST_F(MemoryPlan, ShrinkAfterThreeOversizedFrames) {
  RenderFrameInput in = tiledInput(1);
  in.scatterOn = 1;
  const uint64_t need = computePoolSizes(&in).s0;  // 3 x 34^3 halves, about 0.2 MiB
  const ShrinkCase cases[] = {
      {"2.5x need, 60 MiB slack", 0, 0, false},
      {"3x need, 100 MiB slack", 0, 0, true},
  };
  for (const ShrinkCase& c0 : cases) {
    ShrinkCase c = c0;
    // Pick an active count so that the pool's slack is what the case says.
    const uint64_t slackBytes = c.freed ? 100 * kMiB : 60 * kMiB;
    const double ratio = c.freed ? 3.0 : 2.5;
    const uint64_t needHalves = static_cast<uint64_t>(slackBytes / 2 / (ratio - 1.0));
    const int32_t active = static_cast<int32_t>(needHalves / need);
    in.activeCount = active;
    const uint64_t exactNeed = computePoolSizes(&in).s0;
    c.capacity = static_cast<uint64_t>(exactNeed * ratio);
    ASSERT_TRUE(allocDeviceArray16(&ctx->pool0, c.capacity)) << c.name;
    ctx->scatterKey = 42;
    ctx->shrinkStreak = 0;
    shrinkRendererPools(ctx, &in);
    shrinkRendererPools(ctx, &in);
    EXPECT_EQ(ctx->pool0.count, c.capacity) << c.name << ": not before the third frame";
    shrinkRendererPools(ctx, &in);
    EXPECT_EQ(ctx->pool0.count == 0, c.freed) << c.name;
    EXPECT_EQ(ctx->scatterKey == 0, c.freed) << c.name;
    if (c.freed) EXPECT_EQ(ctx->scatModel, 0);
    freeDeviceArray(&ctx->pool0);
  }
}

TEST_F(MemoryPlan, AFrameWithoutOversizedArraysRestartsTheCount) {
  RenderFrameInput in = tiledInput(1);
  in.scatterOn = 1;
  ASSERT_TRUE(allocDeviceArray16(&ctx->pool0, 200 * kMiB / 2));  // 100 MiB, need about 0.2 MiB
  shrinkRendererPools(ctx, &in);
  shrinkRendererPools(ctx, &in);
  in.activeCount = 1000;  // need about 210 MiB: not oversized
  shrinkRendererPools(ctx, &in);
  EXPECT_EQ(ctx->shrinkStreak, 0);
  in.activeCount = 1;
  shrinkRendererPools(ctx, &in);
  shrinkRendererPools(ctx, &in);
  EXPECT_NE(ctx->pool0.data, nullptr);
  shrinkRendererPools(ctx, &in);
  EXPECT_EQ(ctx->pool0.data, nullptr);
}

TEST_F(MemoryPlan, BorrowedPoolsAreNeverShrunk) {
  RenderFrameInput in = tiledInput(1);
  in.scatterOn = 1;
  void* a = nullptr;
  ASSERT_EQ(cudaMalloc(&a, 128 * kMiB), cudaSuccess);
  ctx->pool0 = DeviceArray{a, 64 * kMiB, true};
  for (int i = 0; i < 4; ++i) shrinkRendererPools(ctx, &in);
  EXPECT_EQ(ctx->pool0.data, a);
  ctx->pool0 = DeviceArray{};
  cudaFree(a);
}

TEST_F(MemoryPlan, GrowthKeepsHeadroomAndRetriesExactly) {
  DeviceArray a;
  ASSERT_TRUE(growDeviceArray(&a, 80, 0, 100));
  EXPECT_EQ(a.count, (80u + 10 + 64) * 100);
  const void* p = a.data;
  ASSERT_TRUE(growDeviceArray(&a, 150, 0, 100));
  EXPECT_EQ(a.data, p) << "already large enough";
  ASSERT_TRUE(growDeviceArray(&a, 200, 210, 100));
  EXPECT_EQ(a.count, 210u * 100) << "capped by the tile capacity";
  // The headroom allocation fails: the exact size is tried next.
  nmb::testing::failNthAllocation(1);
  ASSERT_TRUE(growDeviceArray(&a, 1000, 0, 100));
  EXPECT_EQ(a.count, 1000u * 100);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  freeDeviceArray(&a);
}

TEST_F(MemoryPlan, CreateFailsCleanly) {
  const size_t before = nmb::testing::deviceBytesInUse();
  EXPECT_FALSE(createRenderer(nullptr));
  EXPECT_EQ(nmb::testing::deviceBytesInUse(), before);
  EXPECT_EQ(getRendererVramBytes(nullptr), 0u);
  // Without a device the stream cannot be made: nothing is kept.
  nmb::testing::setDeviceCount(0);
  RendererContext* none = reinterpret_cast<RendererContext*>(0x1);
  EXPECT_FALSE(createRenderer(&none));
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(nmb::testing::deviceBytesInUse(), before);
  nmb::testing::setDeviceCount(1);
  cudaGetLastError();
}

}  // namespace
