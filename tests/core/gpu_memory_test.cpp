/*
 * Checks device selection, tracked allocation, free-memory queries, stream copies, error
 * reporting, the stack-limit trim and the retained primary context on a device whose count, memory
 * and failures are set through nmb::testing hooks. The hooks, the selected device and the pending
 * CUDA error outlive a single test, so the fixture puts them back around each of its cases. The
 * trim keeps its result for the life of the process, so its cases run in child processes instead.
 * Byte counts are compared with a base read at the start of the test, since other memory may
 * already be held.
 */
#include "nmb_cuda.h"

#include "core/gpu_memory.h"

#include "nmb/testing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kMiB = 1ull << 20;

class GpuMemory : public ::testing::Test {
 protected:
  void SetUp() override { nmb::testing::resetHooks(); }
  void TearDown() override {
    // The hooks go back first: a test may leave the device count at 0, and device 0 can be
    // selected only once a device is present. The pending error is dropped last, so one raised by
    // the selection goes too.
    nmb::testing::resetHooks();
    selectCudaDevice(0);
    cudaGetLastError();
  }
};

}  // namespace

TEST_F(GpuMemory, SelectsTheHostDeviceOrFallsBackToZero) {
  nmb::testing::setDeviceCount(3);
  // With three devices, -1, 3 and 100 lie outside 0..2 and fall back to 0. The case for 3 follows
  // one that selected device 1, so it shows that the fallback switches devices and does not just
  // keep the current one.
  const struct {
    int32_t asked, selected;
  } cases[] = {{-1, 0}, {0, 0}, {2, 2}, {1, 1}, {3, 0}, {100, 0}};
  for (const auto& c : cases) {
    // The result is the number of devices, not the index selected.
    EXPECT_EQ(selectCudaDevice(c.asked), 3);
    EXPECT_EQ(getCudaDevice(), c.selected) << c.asked;
  }
  nmb::testing::setDeviceCount(0);
  selectCudaDevice(2);
  EXPECT_EQ(selectCudaDevice(1), 0);
  EXPECT_EQ(getCudaDevice(), 0);
  std::string text;
  EXPECT_TRUE(checkCudaError(&text)) << "a failed count leaves no pending error: " << text;
}

TEST_F(GpuMemory, TrackedAllocationsComeBack) {
  const size_t base = nmb::testing::deviceBytesInUse();
  void* p = trackedMalloc(3 * kMiB);
  ASSERT_NE(p, nullptr);
  // A lower bound only, as the allocator may round the size up; after the free the count must
  // match exactly.
  EXPECT_GE(nmb::testing::deviceBytesInUse(), base + 3 * kMiB);
  trackedFree(p);
  trackedFree(nullptr);
  EXPECT_EQ(nmb::testing::deviceBytesInUse(), base);

  // Counts from here, so 1 means the very next allocation fails.
  nmb::testing::failNthAllocation(1);
  EXPECT_EQ(trackedMalloc(kMiB), nullptr);
  EXPECT_TRUE(checkCudaError(nullptr)) << "a failed allocation is reported by its null result only";
  EXPECT_EQ(nmb::testing::deviceBytesInUse(), base);
}

TEST_F(GpuMemory, ReportsFreeAndTotal) {
  nmb::testing::setDeviceMemory(8192 * kMiB);
  nmb::testing::setExternalUsage(1024 * kMiB);
  const size_t inUse = nmb::testing::deviceBytesInUse();
  uint64_t freeBytes = 0, total = 0;
  queryVramFreeTotal(&freeBytes, &total);
  EXPECT_EQ(total, 8192 * kMiB);
  // 8192 MiB less the 1024 used elsewhere leaves 7168, from which this process's own bytes are
  // taken as well.
  EXPECT_EQ(freeBytes, 7168 * kMiB - inUse);
  // Either output may be null when the caller wants just the other.
  queryVramFreeTotal(nullptr, &total);
  queryVramFreeTotal(&freeBytes, nullptr);

  nmb::testing::setDeviceCount(0);
  // Both variables still hold the earlier figures, so the zeros below prove that a failed query
  // overwrites them.
  queryVramFreeTotal(&freeBytes, &total);
  EXPECT_EQ(freeBytes, 0u);
  EXPECT_EQ(total, 0u);
  EXPECT_TRUE(checkCudaError(nullptr));
}

// The solver and the renderer embed the stream as the first member of a larger
// record and pass the record.
struct RecordWithStream {
  // Must stay first: the stream calls get the record's address and find the handle at offset 0.
  cudaStream_t stream = nullptr;
  // Checked at the end to show that destroying the stream writes nothing past the handle.
  int other = 42;
};

TEST_F(GpuMemory, StreamHolderCopiesAndFills) {
  RecordWithStream holder;
  syncCudaStream(&holder);     // no stream: nothing happens
  destroyCudaStream(&holder);
  EXPECT_EQ(holder.stream, nullptr);

  holder.stream = createCudaStream();
  ASSERT_NE(holder.stream, nullptr);
  std::vector<int32_t> src(1000), back(1000, 0);
  for (int i = 0; i < 1000; ++i) src[i] = i * 7 - 300;
  void* a = trackedMalloc(4000);
  void* b = trackedMalloc(4000);
  ASSERT_TRUE(a && b);
  // The three copies are queued on one stream and so run in this order. The host vectors must stay
  // alive and untouched until the sync, after which the result can be read.
  EXPECT_EQ(copyHostToDeviceAsync(a, src.data(), 4000, &holder), cudaSuccess);
  EXPECT_EQ(copyDeviceToDeviceAsync(b, a, 4000, &holder), cudaSuccess);
  EXPECT_EQ(copyDeviceToHostAsync(back.data(), b, 4000, &holder), cudaSuccess);
  syncCudaStream(&holder);
  EXPECT_EQ(back, src);

  // Only the value's low byte fills.
  EXPECT_EQ(memsetDeviceAsync(a, 0x1FF, 4000, &holder), cudaSuccess);
  EXPECT_EQ(copyDeviceToHostAsync(back.data(), a, 4000, &holder), cudaSuccess);
  syncCudaStream(&holder);
  // 0x1FF is cut to 0xFF, and four 0xFF bytes read as an int32_t give -1.
  for (int32_t v : back) ASSERT_EQ(v, -1);

  destroyCudaStream(&holder);
  EXPECT_EQ(holder.stream, nullptr);
  EXPECT_EQ(holder.other, 42);
  trackedFree(a);
  trackedFree(b);
}

TEST_F(GpuMemory, CheckTakesThePendingErrorOnce) {
  std::string text;
  EXPECT_TRUE(checkCudaError(&text));
  EXPECT_TRUE(text.empty());
  // No device has index 99, so this leaves an error pending for the check to take; the second
  // check then finds none.
  EXPECT_NE(cudaSetDevice(99), cudaSuccess);
  EXPECT_FALSE(checkCudaError(&text));
  EXPECT_EQ(text, cudaGetErrorString(cudaErrorInvalidDevice));
  EXPECT_TRUE(checkCudaError(&text));
  EXPECT_NE(cudaSetDevice(99), cudaSuccess);
  EXPECT_FALSE(checkCudaError(nullptr));
}

// The target steps up at major version 12; 11 and 12 test both sides of that edge.
TEST(GpuStackLimit, TargetByComputeCapability) {
  const struct {
    int32_t major;
    uint64_t target;
  } cases[] = {{7, 448}, {8, 448}, {9, 448}, {11, 448}, {12, 816}, {13, 816}};
  for (const auto& c : cases) EXPECT_EQ(gpuStackLimitTarget(c.major), c.target) << c.major;
}

// The trim is cached per process, so each case runs in a fresh child.
struct TrimCase {
  int32_t computeMajor;
  // Stack bytes per GPU thread set before the trim; the last field is the limit expected once it
  // has run.
  uint64_t limit;
  bool lowered;
  uint64_t after;
};

class GpuStackLimitTrim : public ::testing::TestWithParam<TrimCase> {};

TEST_P(GpuStackLimitTrim, LowersOnceAndCaches) {
  const TrimCase c = GetParam();
  // In this style the child starts the test program afresh rather than continuing from a fork, so
  // the trim has no cached record and the primary context is still inactive when the block begins.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Failed expectations inside the child don't reach the parent by themselves, so the child turns
  // them into exit code 1 and the parent demands 0. The empty pattern accepts whatever the child
  // prints.
  EXPECT_EXIT(
      {
        // An inactive primary context skips the trim and caches nothing.
        const GpuStackLimitInfo idle = trimGpuStackLimit(0);
        EXPECT_FALSE(idle.queried);
        EXPECT_EQ(idle.targetLimit, 0u);

        nmb::testing::setComputeCapability(c.computeMajor, 0);
        CUdevice dev = 0;
        CUcontext ctx = nullptr;
        cuInit(0);
        cuDeviceGet(&dev, 0);
        cuDevicePrimaryCtxRetain(&ctx, dev);
        cudaDeviceSetLimit(cudaLimitStackSize, c.limit);
        const GpuStackLimitInfo info = trimGpuStackLimit(0);
        EXPECT_TRUE(info.queried);
        EXPECT_EQ(info.lowered, c.lowered);
        EXPECT_EQ(info.limitBefore, c.limit);
        EXPECT_EQ(info.limitAfter, c.after);
        EXPECT_EQ(info.targetLimit, c.computeMajor < 12 ? 448u : 816u);
        size_t now = 0;
        cudaDeviceGetLimit(&now, cudaLimitStackSize);
        EXPECT_EQ(now, c.after);

        // A second call returns the record without touching the device.
        cudaDeviceSetLimit(cudaLimitStackSize, 4096);
        const GpuStackLimitInfo again = trimGpuStackLimit(0);
        EXPECT_EQ(again.limitBefore, c.limit);
        EXPECT_EQ(again.lowered, c.lowered);
        cudaDeviceGetLimit(&now, cudaLimitStackSize);
        EXPECT_EQ(now, 4096u);
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Being above the target isn't enough to be lowered: with a target of 448, limits of 512 and 1023
// stay, while 1024 drops to 448. A limit already at or under the target, such as 448 or 800, is
// never raised.
INSTANTIATE_TEST_SUITE_P(Limits, GpuStackLimitTrim,
                         ::testing::Values(TrimCase{8, 1024, true, 448}, TrimCase{7, 2048, true, 448},
                                           TrimCase{8, 512, false, 512}, TrimCase{7, 448, false, 448},
                                           TrimCase{7, 1023, false, 1023}, TrimCase{12, 2048, true, 816},
                                           TrimCase{12, 1024, true, 816}, TrimCase{12, 800, false, 800}));

TEST(GpuContext, RetainMakeCurrentRelease) {
  CUdevice dev = 0;
  cuInit(0);
  cuDeviceGet(&dev, 0);
  makeGpuContextCurrent();  // none retained: nothing happens
  EXPECT_FALSE(hasRetainedGpuContext());
  ASSERT_TRUE(retainGpuContext(dev));
  // The second call succeeds without taking another reference, which is why the single release
  // further down is enough to make the context inactive.
  ASSERT_TRUE(retainGpuContext(dev));  // retained once only
  unsigned flags = 0;
  int active = 0;
  cuDevicePrimaryCtxGetState(dev, &flags, &active);
  EXPECT_EQ(active, 1);
  CUcontext current = nullptr;
  // Clears the thread's current context, so a non-null one afterwards can only come from the call
  // that follows.
  cuCtxSetCurrent(nullptr);
  makeGpuContextCurrent();
  cuCtxGetCurrent(&current);
  EXPECT_NE(current, nullptr);
  releaseGpuContext();
  EXPECT_FALSE(hasRetainedGpuContext());
  cuDevicePrimaryCtxGetState(dev, &flags, &active);
  EXPECT_EQ(active, 0);
  releaseGpuContext();  // nothing retained: nothing happens
}
