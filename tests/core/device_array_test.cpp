// Device arrays, scratch growth and channel pools with the page pool off (it
// is never initialised in this program, so pools are plain arrays).
#include "nmb_cuda.h"

#include "core/channel_pool.h"
#include "core/device_array.h"
#include "core/gpu_memory.h"
#include "core/page_pool.h"

#include "nmb/testing.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

class DeviceArrays : public ::testing::Test {
 protected:
  void SetUp() override {
    nmb::testing::resetHooks();
    stream_.stream = createCudaStream();
    base_ = nmb::testing::deviceBytesInUse();
  }
  void TearDown() override {
    destroyCudaStream(&stream_);
    nmb::testing::resetHooks();
  }
  size_t inUse() const { return nmb::testing::deviceBytesInUse() - base_; }

  CudaStreamHolder stream_;
  size_t base_ = 0;
};

}  // namespace

TEST_F(DeviceArrays, AllocationReplacesAndEmpties) {
  DeviceArray a;
  ASSERT_TRUE(allocDeviceArray32(&a, 1000));
  EXPECT_NE(a.data, nullptr);
  EXPECT_EQ(a.count, 1000u);
  EXPECT_GE(inUse(), 4000u);

  ASSERT_TRUE(allocDeviceArray32(&a, 0));  // frees the old buffer
  EXPECT_EQ(a.data, nullptr);
  EXPECT_EQ(a.count, 0u);
  EXPECT_EQ(inUse(), 0u);

  const struct {
    bool (*alloc)(DeviceArray*, uint64_t);
    size_t bytes;
  } kinds[] = {{allocDeviceArray16, 2}, {allocDeviceArray32, 4}, {allocDeviceArray64, 8}};
  for (const auto& k : kinds) {
    ASSERT_TRUE(k.alloc(&a, 4096));
    EXPECT_GE(inUse(), 4096 * k.bytes);
    EXPECT_LT(inUse(), 4096 * k.bytes + 4096);  // the old buffer went first
  }

  // A failed allocation leaves the array empty and the old buffer freed.
  nmb::testing::failNthAllocation(1);
  EXPECT_FALSE(allocDeviceArray64(&a, 10));
  EXPECT_EQ(a.data, nullptr);
  EXPECT_EQ(a.count, 0u);
  EXPECT_EQ(inUse(), 0u);
  freeDeviceArray(&a);  // empty: nothing happens

  // Counts whose byte size wraps past 2^64 would otherwise get a few bytes
  // under a huge count (2^62 + 1 four-byte elements wrap to 4 bytes).
  const struct {
    bool (*alloc)(DeviceArray*, uint64_t);
    uint64_t n;
  } wrapping[] = {{allocDeviceArray16, (1ull << 63) + 2},
                  {allocDeviceArray32, (1ull << 62) + 1},
                  {allocDeviceArray64, (1ull << 61) + 1}};
  for (const auto& w : wrapping) {
    ASSERT_TRUE(allocDeviceArray32(&a, 16));
    EXPECT_FALSE(w.alloc(&a, w.n)) << w.n;
    EXPECT_EQ(a.data, nullptr);
    EXPECT_EQ(a.count, 0u);
    EXPECT_EQ(inUse(), 0u);
  }
}

TEST_F(DeviceArrays, BorrowedMemoryIsNeverFreedByItsHolder) {
  DeviceArray owner;
  ASSERT_TRUE(allocDeviceArray32(&owner, 256));
  const size_t held = inUse();
  DeviceArray view{owner.data, owner.count, true};
  freeDeviceArray(&view);
  EXPECT_EQ(view.data, nullptr);
  EXPECT_EQ(view.count, 0u);
  EXPECT_FALSE(view.borrowed);
  EXPECT_EQ(inUse(), held);

  view = DeviceArray{owner.data, owner.count, true};
  ASSERT_TRUE(allocDeviceArray32(&view, 16));  // re-allocating a view forgets it
  EXPECT_FALSE(view.borrowed);
  view.resetDeviceArray();
  EXPECT_EQ(inUse(), held);

  // A borrowed array moved into another keeps its flag.
  DeviceArray moved;
  DeviceArray borrowed{owner.data, owner.count, true};
  moveDeviceArray(&moved, &borrowed);
  EXPECT_TRUE(moved.borrowed);
  freeDeviceArray(&moved);
  EXPECT_EQ(inUse(), held);
  freeDeviceArray(&owner);
  EXPECT_EQ(inUse(), 0u);
}

TEST_F(DeviceArrays, MoveTakesOverAndClears) {
  DeviceArray a, b;
  ASSERT_TRUE(allocDeviceArray32(&a, 100));
  ASSERT_TRUE(allocDeviceArray32(&b, 200));
  void* const aData = a.data;
  moveDeviceArray(&a, &a);
  EXPECT_EQ(a.data, aData);
  EXPECT_EQ(a.count, 100u);

  // Swapping through a temporary, as the step swaps its active lists.
  DeviceArray tmp;
  moveDeviceArray(&tmp, &a);
  moveDeviceArray(&a, &b);
  moveDeviceArray(&b, &tmp);
  EXPECT_EQ(a.count, 200u);
  EXPECT_EQ(b.data, aData);
  EXPECT_EQ(tmp.data, nullptr);

  moveDeviceArray(&a, &b);  // a's old buffer is freed
  EXPECT_EQ(a.data, aData);
  EXPECT_EQ(b.data, nullptr);
  EXPECT_LT(inUse(), 800u);
  freeDeviceArray(&a);
  EXPECT_EQ(inUse(), 0u);
}

TEST_F(DeviceArrays, FillUploadAndRead) {
  DeviceArray a32, a64;
  ASSERT_TRUE(allocDeviceArray32(&a32, 64));
  ASSERT_TRUE(allocDeviceArray64(&a64, 64));
  fillDeviceArray32(&a32, 0xFF, &stream_);
  fillDeviceArray64(&a64, 0x1FF, &stream_);
  std::vector<int32_t> h32(64);
  std::vector<uint64_t> h64(64);
  cudaMemcpyAsync(h32.data(), a32.data, 256, cudaMemcpyDeviceToHost, stream_.stream);
  readDeviceArray64(&a64, h64.data(), 64, &stream_);
  syncCudaStream(&stream_);
  for (int32_t v : h32) ASSERT_EQ(v, -1);
  for (uint64_t v : h64) ASSERT_EQ(v, ~0ull);

  zeroDeviceArray32(&a32, &stream_);
  zeroDeviceArray64(&a64, &stream_);
  readDeviceArray64(&a64, h64.data(), 64, &stream_);
  syncCudaStream(&stream_);
  for (uint64_t v : h64) ASSERT_EQ(v, 0u);

  std::vector<int32_t> up(64);
  for (int i = 0; i < 64; ++i) up[i] = i * i;
  uploadDeviceArray32(&a32, up.data(), 64, &stream_);
  cudaMemcpyAsync(h32.data(), a32.data, 256, cudaMemcpyDeviceToHost, stream_.stream);
  syncCudaStream(&stream_);
  EXPECT_EQ(h32, up);

  // Transfers longer than the array stop at its end.
  std::vector<uint64_t> wide(128, 0xABABABABABABABABull);
  readDeviceArray64(&a64, wide.data(), 128, &stream_);
  std::vector<int32_t> longer(256, 7);
  uploadDeviceArray32(&a32, longer.data(), 256, &stream_);
  syncCudaStream(&stream_);
  EXPECT_EQ(wide[63], 0u);
  EXPECT_EQ(wide[64], 0xABABABABABABABABull);
  EXPECT_TRUE(checkCudaError(nullptr));

  // Empty arrays are left alone.
  DeviceArray empty;
  fillDeviceArray32(&empty, 0, &stream_);
  zeroDeviceArray64(&empty, &stream_);
  uploadDeviceArray32(&empty, up.data(), 64, &stream_);
  readDeviceArray64(&empty, h64.data(), 64, &stream_);
  syncCudaStream(&stream_);
  EXPECT_TRUE(checkCudaError(nullptr));
  freeDeviceArray(&a32);
  freeDeviceArray(&a64);
}

TEST_F(DeviceArrays, ScratchBuffersGrowWithSpare) {
  void* a = nullptr;
  void* b = nullptr;
  void** buffers[] = {&a, &b};
  uint64_t capacity = 0;
  ASSERT_TRUE(growScratchBuffers(buffers, 2, 1000, &capacity));
  EXPECT_EQ(capacity, 1314u);
  ASSERT_TRUE(a && b);
  EXPECT_GE(inUse(), 2 * 1314 * 4u);
  void* const a0 = a;

  ASSERT_TRUE(growScratchBuffers(buffers, 2, 1200, &capacity));  // fits: nothing happens
  EXPECT_EQ(capacity, 1314u);
  EXPECT_EQ(a, a0);

  ASSERT_TRUE(growScratchBuffers(buffers, 2, 2000, &capacity));
  EXPECT_EQ(capacity, 2564u);

  // The second buffer fails: the first stays allocated, capacity drops to 0,
  // and the next call frees and retries both.
  nmb::testing::failNthAllocation(2);
  EXPECT_FALSE(growScratchBuffers(buffers, 2, 3000, &capacity));
  EXPECT_EQ(capacity, 0u);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(b, nullptr);
  ASSERT_TRUE(growScratchBuffers(buffers, 2, 100, &capacity));
  EXPECT_EQ(capacity, 189u);
  EXPECT_TRUE(a && b);

  // A size whose byte count wraps fails instead of handing out a few bytes
  // under a huge capacity: this one grows to 2^62 + 20 elements, whose byte
  // count wraps to 80.
  EXPECT_FALSE(growScratchBuffers(buffers, 2, 0x3333333333333310ull, &capacity));
  EXPECT_EQ(capacity, 0u);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(inUse(), 0u);
  ASSERT_TRUE(growScratchBuffers(buffers, 2, 100, &capacity));
  EXPECT_EQ(capacity, 189u);

  trackedFree(a);
  trackedFree(b);
  EXPECT_EQ(inUse(), 0u);
}

TEST_F(DeviceArrays, PlainChannelPoolsWithThePagePoolOff) {
  ASSERT_FALSE(isVmmPoolEnabled());
  ChannelPool half, flt;
  ASSERT_TRUE(allocHalfChannelPool(&half, 4, 46656));
  ASSERT_TRUE(allocFloatChannelPool(&flt, 4, 46656));
  EXPECT_FALSE(half.pageBacked);
  EXPECT_EQ(half.reservation, nullptr);
  EXPECT_EQ(half.data, half.fallback.data);
  EXPECT_EQ(half.fallback.count, 4u * 46656);
  EXPECT_GE(inUse(), 4u * 46656 * 6);
  EXPECT_TRUE(commitChannelPool(&half, 1));
  shrinkChannelPool(&half, 0);
  EXPECT_EQ(half.data, half.fallback.data);

  // Re-allocating a pool releases its old array.
  ASSERT_TRUE(allocHalfChannelPool(&half, 1, 46656));
  EXPECT_LT(inUse(), 4u * 46656 * 4 + 46656 * 2 + 8192);
  destroyChannelPool(&half);
  destroyChannelPool(&flt);
  EXPECT_EQ(half.data, nullptr);
  EXPECT_EQ(inUse(), 0u);

  nmb::testing::failNthAllocation(1);
  EXPECT_FALSE(allocHalfChannelPool(&half, 4, 46656));
  EXPECT_EQ(half.data, nullptr);
  nmb::testing::resetHooks();

  // A slot count whose byte size wraps is refused, not shrunk to a few slots.
  EXPECT_FALSE(allocFloatChannelPool(&flt, (1ull << 62) / 46656 + 1, 46656));
  EXPECT_EQ(flt.data, nullptr);
  EXPECT_EQ(flt.fallback.count, 0u);
  EXPECT_EQ(inUse(), 0u);
  destroyChannelPool(&half);
}
