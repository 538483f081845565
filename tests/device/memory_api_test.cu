// Runtime calls ordinary CUDA programs use around memory and the device:
// host registration, pitched allocations, device flags and profiler ranges.
#include "nmb_cuda.h"
#include "nmb/testing.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

class MemoryApi : public ::testing::Test {
 protected:
  void TearDown() override {
    nmb::testing::resetHooks();
    cudaGetLastError();
  }
};

cudaMemoryType typeOf(const void* p) {
  cudaPointerAttributes a;
  EXPECT_EQ(cudaPointerGetAttributes(&a, p), cudaSuccess);
  return a.type;
}

// Registered memory is pinned host memory to every call, over its whole
// range, until it is unregistered by its base address.
TEST_F(MemoryApi, RegisteredHostMemoryCountsAsPinnedUntilUnregistered) {
  std::vector<float> buffer(1024, 1.0f);
  float* base = buffer.data();
  EXPECT_EQ(typeOf(base + 10), cudaMemoryTypeUnregistered);
  ASSERT_EQ(cudaHostRegister(base, buffer.size() * sizeof(float), cudaHostRegisterPortable), cudaSuccess);
  EXPECT_EQ(typeOf(base), cudaMemoryTypeHost);
  EXPECT_EQ(typeOf(base + 1023), cudaMemoryTypeHost);
  EXPECT_EQ(typeOf(base + 1024), cudaMemoryTypeUnregistered);

  // Registered memory is reachable by the device: a device-side copy and a
  // memset work on it.
  float* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 16 * sizeof(float)), cudaSuccess);
  ASSERT_EQ(cudaMemset(d, 0, 16 * sizeof(float)), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(base + 100, d, 16 * sizeof(float), cudaMemcpyDeviceToDevice), cudaSuccess);
  EXPECT_EQ(buffer[100], 0.0f);
  EXPECT_EQ(cudaMemset(base, 0, 4), cudaSuccess);

  EXPECT_EQ(cudaHostRegister(base + 512, 64, 0), cudaErrorHostMemoryAlreadyRegistered);
  EXPECT_EQ(cudaHostRegister(base - 16, 128, 0), cudaErrorHostMemoryAlreadyRegistered);
  EXPECT_EQ(cudaFreeHost(base), cudaErrorInvalidValue) << "registered, not allocated by the runtime";
  EXPECT_EQ(cudaHostUnregister(base + 1), cudaErrorHostMemoryNotRegistered);
  EXPECT_EQ(cudaHostUnregister(base), cudaSuccess);
  EXPECT_EQ(cudaHostUnregister(base), cudaErrorHostMemoryNotRegistered);
  EXPECT_EQ(typeOf(base), cudaMemoryTypeUnregistered);

  EXPECT_EQ(cudaHostRegister(nullptr, 64, 0), cudaErrorInvalidValue);
  EXPECT_EQ(cudaHostRegister(base, 0, 0), cudaErrorInvalidValue);
  EXPECT_EQ(cudaHostRegister(base, 64, 0x100), cudaErrorInvalidValue);
  EXPECT_EQ(cudaHostRegister(d, 64, 0), cudaErrorInvalidValue) << "device memory";
  EXPECT_EQ(cudaHostRegister(base, 64, cudaHostRegisterIoMemory), cudaErrorNotSupported);
  void* pinned = nullptr;
  ASSERT_EQ(cudaMallocHost(&pinned, 256), cudaSuccess);
  EXPECT_EQ(cudaHostRegister(pinned, 256, 0), cudaErrorHostMemoryAlreadyRegistered);
  cudaFreeHost(pinned);
  cudaFree(d);
}

// Rows of a pitched allocation start at aligned offsets; 2D copies move a
// rectangle through it, from and to host rows of yet another pitch, and
// refuse one that does not fit.
TEST_F(MemoryApi, PitchedAllocationsHoldRowsAtTheirPitch) {
  const size_t width = 100, height = 5, hostPitch = 112;
  unsigned char* d = nullptr;
  size_t pitch = 0;
  ASSERT_EQ(cudaMallocPitch(&d, &pitch, width, height), cudaSuccess);
  EXPECT_GE(pitch, width);
  EXPECT_EQ(pitch % 256, 0u);
  std::vector<unsigned char> src(hostPitch * height), back(hostPitch * height, 0);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<unsigned char>(i * 13 + 1);
  ASSERT_EQ(cudaMemcpy2D(d, pitch, src.data(), hostPitch, width, height, cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_EQ(cudaMemcpy2D(back.data(), hostPitch, d, pitch, width, height, cudaMemcpyDeviceToHost), cudaSuccess);
  for (size_t r = 0; r < height; ++r)
    for (size_t c = 0; c < hostPitch; ++c)
      ASSERT_EQ(back[r * hostPitch + c], c < width ? src[r * hostPitch + c] : 0) << r << "," << c;
  unsigned char row2 = 0;
  ASSERT_EQ(cudaMemcpy(&row2, d + 2 * pitch, 1, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(row2, src[2 * hostPitch]);
  EXPECT_EQ(cudaMemcpy2D(back.data(), hostPitch, d, pitch, width, height + 1, cudaMemcpyDeviceToHost),
            cudaErrorInvalidValue)
      << "one row past the allocation";
  void* none = reinterpret_cast<void*>(1);
  EXPECT_EQ(cudaMallocPitch(&none, &pitch, 0, 4), cudaSuccess);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(cudaMallocPitch(static_cast<void**>(nullptr), &pitch, 4, 4), cudaErrorInvalidValue);
  cudaFree(d);
}

TEST_F(MemoryApi, DeviceFlagsAreCheckedAndKept) {
  const unsigned valid[] = {cudaDeviceScheduleAuto, cudaDeviceScheduleSpin, cudaDeviceScheduleYield,
                            cudaDeviceScheduleBlockingSync, cudaDeviceScheduleBlockingSync | cudaDeviceMapHost};
  for (unsigned f : valid) {
    EXPECT_EQ(cudaSetDeviceFlags(f), cudaSuccess) << f;
    unsigned got = 0;
    ASSERT_EQ(cudaGetDeviceFlags(&got), cudaSuccess);
    EXPECT_EQ(got & cudaDeviceScheduleMask, f & cudaDeviceScheduleMask);
  }
  EXPECT_EQ(cudaSetDeviceFlags(3), cudaErrorInvalidValue) << "no such scheduling";
  EXPECT_EQ(cudaSetDeviceFlags(0x100), cudaErrorInvalidValue);
}

TEST_F(MemoryApi, ProfilerRangesSucceed) {
  EXPECT_EQ(cudaProfilerStart(), cudaSuccess);
  EXPECT_EQ(cudaProfilerStop(), cudaSuccess);
}

}  // namespace
