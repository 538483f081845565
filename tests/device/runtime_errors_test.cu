// Faults the runtime reports as a GPU does: a kernel fault that sticks to the
// context, an old driver, copies and memsets whose pointers do not fit the
// call, stale stream and event handles, and fresh memory that was never
// written (poisoned, not zero).
#include "nmb_cuda.h"
#include "nmb/testing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

__device__ float g_zeroInitialised[64];

namespace {

class RuntimeErrors : public ::testing::Test {
 protected:
  void TearDown() override {
    cudaDeviceReset();
    nmb::testing::resetHooks();
    cudaGetLastError();
  }
};

__global__ void surfaceWriteKernel(cudaSurfaceObject_t surface, int xBytes, cudaSurfaceBoundaryMode mode) {
  surf3Dwrite(static_cast<unsigned short>(0x3c00), surface, xBytes, 0, 0, mode);
}

// A 4 x 1 x 1 half array with a surface: a kernel writing past its end in
// trap mode faults the context.
struct SurfaceFixture {
  cudaMipmappedArray_t mip = nullptr;
  cudaSurfaceObject_t surface = 0;
  SurfaceFixture() {
    const cudaChannelFormatDesc desc = cudaCreateChannelDesc<__half>();
    EXPECT_EQ(cudaMallocMipmappedArray(&mip, &desc, make_cudaExtent(4, 1, 1), 1, cudaArraySurfaceLoadStore),
              cudaSuccess);
    cudaArray_t level = nullptr;
    EXPECT_EQ(cudaGetMipmappedArrayLevel(&level, mip, 0), cudaSuccess);
    cudaResourceDesc r{};
    r.resType = cudaResourceTypeArray;
    r.res.array.array = level;
    EXPECT_EQ(cudaCreateSurfaceObject(&surface, &r), cudaSuccess);
  }
  ~SurfaceFixture() {
    cudaDestroySurfaceObject(surface);
    cudaFreeMipmappedArray(mip);
  }
};

TEST_F(RuntimeErrors, OutOfRangeSurfaceWriteInZeroModeIsDroppedQuietly) {
  SurfaceFixture f;
  NMB_LAUNCH(surfaceWriteKernel, 1, 1, 0, nullptr)(f.surface, 100, cudaBoundaryModeZero);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

// After a kernel fault every call that uses the context reports it, whatever
// thread asks, until the device is reset; device queries keep working and
// releasing calls still release.
TEST_F(RuntimeErrors, KernelFaultSticksToEveryContextCallUntilReset) {
  SurfaceFixture f;
  const size_t withArray = nmb::testing::deviceBytesInUse();
  void* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 1024), cudaSuccess);
  cudaStream_t s = nullptr;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  cudaEvent_t ev = nullptr;
  ASSERT_EQ(cudaEventCreate(&ev), cudaSuccess);

  NMB_LAUNCH(surfaceWriteKernel, 1, 1, 0, nullptr)(f.surface, 100, cudaBoundaryModeTrap);
  const cudaError_t fault = cudaErrorLaunchFailure;
  EXPECT_EQ(cudaDeviceSynchronize(), fault);

  std::vector<unsigned char> host(1024, 0);
  void* p = nullptr;
  size_t pitch = 0, freeBytes = 0, totalBytes = 0;
  cudaStream_t s2 = nullptr;
  cudaEvent_t ev2 = nullptr;
  const struct {
    const char* call;
    cudaError_t got;
  } calls[] = {
      {"cudaMalloc", cudaMalloc(&p, 64)},
      {"cudaMallocPitch", cudaMallocPitch(&p, &pitch, 64, 4)},
      {"cudaMallocHost", cudaMallocHost(&p, 64)},
      {"cudaMemcpy", cudaMemcpy(d, host.data(), 64, cudaMemcpyHostToDevice)},
      {"cudaMemcpyAsync", cudaMemcpyAsync(host.data(), d, 64, cudaMemcpyDeviceToHost, s)},
      {"cudaMemset", cudaMemset(d, 0, 64)},
      {"cudaMemsetAsync", cudaMemsetAsync(d, 0, 64, s)},
      {"cudaMemGetInfo", cudaMemGetInfo(&freeBytes, &totalBytes)},
      {"cudaStreamCreate", cudaStreamCreate(&s2)},
      {"cudaStreamSynchronize", cudaStreamSynchronize(s)},
      {"cudaStreamQuery", cudaStreamQuery(s)},
      {"cudaEventCreate", cudaEventCreate(&ev2)},
      {"cudaEventRecord", cudaEventRecord(ev, s)},
      {"cudaEventSynchronize", cudaEventSynchronize(ev)},
      {"cudaStreamWaitEvent", cudaStreamWaitEvent(s, ev, 0)},
      {"cudaGetLastError", cudaGetLastError()},
      {"cudaPeekAtLastError", cudaPeekAtLastError()},
  };
  for (const auto& c : calls) EXPECT_EQ(c.got, fault) << c.call;
  EXPECT_EQ(p, nullptr);
  int count = 0;
  EXPECT_EQ(cudaGetDeviceCount(&count), cudaSuccess) << "device queries do not need the context";
  cudaDeviceProp prop;
  EXPECT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);

  // Releasing calls report the fault but still release.
  EXPECT_EQ(cudaFree(d), fault);
  EXPECT_EQ(cudaEventDestroy(ev), fault);
  EXPECT_EQ(cudaStreamDestroy(s), fault);
  EXPECT_EQ(nmb::testing::deviceBytesInUse(), withArray);

  ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(cudaMalloc(&p, 64), cudaSuccess);
  EXPECT_EQ(cudaFree(p), cudaSuccess);
  EXPECT_EQ(cudaFree(d), cudaErrorInvalidValue) << "freed while the context was faulted";
}

TEST_F(RuntimeErrors, ErrorTablesNameEveryCodeTheLayerReturns) {
  const struct {
    cudaError_t code;
    const char* name;
    const char* text;
  } table[] = {
      {cudaSuccess, "cudaSuccess", "no error"},
      {cudaErrorInvalidValue, "cudaErrorInvalidValue", "invalid argument"},
      {cudaErrorMemoryAllocation, "cudaErrorMemoryAllocation", "out of memory"},
      {cudaErrorInsufficientDriver, "cudaErrorInsufficientDriver",
       "CUDA driver version is insufficient for CUDA runtime version"},
      {cudaErrorNoDevice, "cudaErrorNoDevice", "no CUDA-capable device is detected"},
      {cudaErrorNoKernelImageForDevice, "cudaErrorNoKernelImageForDevice",
       "no kernel image is available for execution on the device"},
      {cudaErrorInvalidResourceHandle, "cudaErrorInvalidResourceHandle", "invalid resource handle"},
      {cudaErrorIllegalAddress, "cudaErrorIllegalAddress", "an illegal memory access was encountered"},
      {cudaErrorLaunchOutOfResources, "cudaErrorLaunchOutOfResources", "too many resources requested for launch"},
      {cudaErrorHostMemoryAlreadyRegistered, "cudaErrorHostMemoryAlreadyRegistered",
       "part or all of the requested memory range is already mapped"},
      {cudaErrorHostMemoryNotRegistered, "cudaErrorHostMemoryNotRegistered",
       "pointer does not correspond to a registered memory region"},
      {cudaErrorAssert, "cudaErrorAssert", "device-side assert triggered"},
      {cudaErrorLaunchFailure, "cudaErrorLaunchFailure", "unspecified launch failure"},
      {cudaErrorNotSupported, "cudaErrorNotSupported", "operation not supported"},
  };
  for (const auto& e : table) {
    EXPECT_STREQ(cudaGetErrorName(e.code), e.name) << static_cast<int>(e.code);
    EXPECT_STREQ(cudaGetErrorString(e.code), e.text) << e.name;
  }
  EXPECT_EQ(static_cast<int>(cudaErrorNoKernelImageForDevice), 209);
}

// A driver older than the runtime: the runtime refuses every device call, the
// driver API still sees the device.
TEST_F(RuntimeErrors, OldDriverMakesTheRuntimeReportInsufficientDriver) {
  nmb::testing::setDriverVersion(12080);
  int count = 7;
  EXPECT_EQ(cudaGetDeviceCount(&count), cudaErrorInsufficientDriver);
  EXPECT_EQ(count, 0);
  void* p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, 16), cudaErrorInsufficientDriver);
  EXPECT_EQ(cudaSetDevice(0), cudaErrorInsufficientDriver);
  cudaDeviceProp prop;
  EXPECT_EQ(cudaGetDeviceProperties(&prop, 0), cudaErrorInsufficientDriver);
  int driver = 0;
  EXPECT_EQ(cudaDriverGetVersion(&driver), cudaSuccess);
  EXPECT_EQ(driver, 12080);
  int n = 0;
  EXPECT_EQ(cuDeviceGetCount(&n), CUDA_SUCCESS);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInsufficientDriver) << "not sticky: the driver can be updated";

  nmb::testing::setDriverVersion(13020);  // exactly the runtime's version
  EXPECT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
  EXPECT_EQ(count, 1);
}

// A copy kind names which side is device memory; pointers that say otherwise
// are refused and nothing is copied. cudaMemcpyDefault works out the sides.
TEST_F(RuntimeErrors, CopiesWhoseKindDoesNotMatchTheirPointersAreRefused) {
  constexpr size_t n = 256;
  unsigned char* d1 = nullptr;
  unsigned char* d2 = nullptr;
  unsigned char* pinned = nullptr;
  ASSERT_EQ(cudaMalloc(&d1, n), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&d2, n), cudaSuccess);
  ASSERT_EQ(cudaMallocHost(&pinned, n), cudaSuccess);
  std::vector<unsigned char> h1(n, 1), h2(n, 2);
  ASSERT_EQ(cudaMemcpy(d1, h1.data(), n, cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(d2, h2.data(), n, cudaMemcpyHostToDevice), cudaSuccess);

  const struct {
    const char* what;
    void* dst;
    const void* src;
    size_t bytes;
    cudaMemcpyKind kind;
    cudaError_t expect;
  } cases[] = {
      {"host to device from device memory", d1, d2, n, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
      {"host to device into host memory", h1.data(), h2.data(), n, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
      {"device to host from host memory", h1.data(), h2.data(), n, cudaMemcpyDeviceToHost, cudaErrorInvalidValue},
      {"device to host into device memory", d1, d2, n, cudaMemcpyDeviceToHost, cudaErrorInvalidValue},
      {"device to device from host memory", d1, h2.data(), n, cudaMemcpyDeviceToDevice, cudaErrorInvalidValue},
      {"host to host into device memory", d1, h2.data(), n, cudaMemcpyHostToHost, cudaErrorInvalidValue},
      {"past the end of the source", h1.data(), d2 + 8, n, cudaMemcpyDeviceToHost, cudaErrorInvalidValue},
      {"past the end of the destination", d1 + 1, h2.data(), n, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
      {"default, past the end", d1, d2 + 1, n, cudaMemcpyDefault, cudaErrorInvalidValue},
      {"past the end of pinned memory", d1, pinned + 16, n - 8, cudaMemcpyDeviceToDevice, cudaErrorInvalidValue},
      {"pinned memory is reachable by the device", pinned, d2, n, cudaMemcpyDeviceToDevice, cudaSuccess},
      {"default between device buffers", d1, d2, n, cudaMemcpyDefault, cudaSuccess},
      {"default from host", d1, h2.data(), n, cudaMemcpyDefault, cudaSuccess},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cudaMemcpy(c.dst, c.src, c.bytes, c.kind), c.expect) << c.what;
    EXPECT_EQ(cudaMemcpyAsync(c.dst, c.src, c.bytes, c.kind, nullptr), c.expect) << c.what << " (async)";
    cudaGetLastError();
  }
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  std::vector<unsigned char> back(n);
  ASSERT_EQ(cudaMemcpy(back.data(), d1, n, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(back, h2) << "only the accepted copies wrote";
  EXPECT_EQ(h1, std::vector<unsigned char>(n, 1)) << "refused copies left host memory alone";
  cudaFree(d1);
  cudaFree(d2);
  cudaFreeHost(pinned);
}

TEST_F(RuntimeErrors, MemsetOfHostMemoryOrPastTheAllocationIsRefused) {
  std::vector<unsigned char> host(64, 7);
  unsigned char* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 64), cudaSuccess);
  EXPECT_EQ(cudaMemset(host.data(), 0, 64), cudaErrorInvalidValue);
  EXPECT_EQ(cudaMemsetAsync(host.data(), 0, 64, nullptr), cudaErrorInvalidValue);
  EXPECT_EQ(cudaMemset(d + 32, 0, 33), cudaErrorInvalidValue);
  EXPECT_EQ(host, std::vector<unsigned char>(64, 7));
  EXPECT_EQ(cudaMemset(d + 32, 0, 32), cudaSuccess);
  cudaFree(d);
}

// Handles of destroyed streams and events are refused by every call, and a
// new stream never gets a destroyed one's handle.
TEST_F(RuntimeErrors, DestroyedStreamsAndEventsAreInvalidHandles) {
  cudaStream_t dead = nullptr;
  cudaEvent_t deadEvent = nullptr;
  ASSERT_EQ(cudaStreamCreate(&dead), cudaSuccess);
  ASSERT_EQ(cudaEventCreate(&deadEvent), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(deadEvent, dead), cudaSuccess);
  ASSERT_EQ(cudaStreamDestroy(dead), cudaSuccess);
  ASSERT_EQ(cudaEventDestroy(deadEvent), cudaSuccess);

  int* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 64), cudaSuccess);
  cudaEvent_t live = nullptr;
  ASSERT_EQ(cudaEventCreate(&live), cudaSuccess);
  std::vector<int> host(16);
  const cudaError_t bad = cudaErrorInvalidResourceHandle;
  EXPECT_EQ(cudaStreamSynchronize(dead), bad);
  EXPECT_EQ(cudaStreamQuery(dead), bad);
  EXPECT_EQ(cudaMemcpyAsync(host.data(), d, 64, cudaMemcpyDeviceToHost, dead), bad);
  EXPECT_EQ(cudaMemsetAsync(d, 0, 64, dead), bad);
  EXPECT_EQ(cudaEventRecord(live, dead), bad);
  EXPECT_EQ(cudaStreamWaitEvent(dead, live, 0), bad);
  EXPECT_EQ(cudaStreamDestroy(dead), bad);
  EXPECT_EQ(cudaEventQuery(deadEvent), bad);
  EXPECT_EQ(cudaEventSynchronize(deadEvent), bad);
  EXPECT_EQ(cudaEventRecord(deadEvent, nullptr), bad);
  EXPECT_EQ(cudaStreamWaitEvent(nullptr, deadEvent, 0), bad);
  float ms = 0;
  EXPECT_EQ(cudaEventElapsedTime(&ms, deadEvent, live), bad);
  EXPECT_EQ(cudaEventDestroy(deadEvent), bad);

  std::vector<cudaStream_t> fresh(64);
  for (cudaStream_t& s : fresh) {
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    EXPECT_NE(s, dead);
  }
  for (cudaStream_t s : fresh) cudaStreamDestroy(s);
  cudaEventDestroy(live);
  cudaFree(d);
}

__global__ void copyKernel(const float* in, float* out, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) out[i] = in[i];
}

bool allPoison(const std::vector<unsigned char>& bytes) {
  for (unsigned char b : bytes)
    if (b != 0xFF) return false;
  return true;
}

// Fresh device memory holds 0xFF bytes (NaN as float), small and large
// allocations and pitched ones alike; a kernel reading it sees NaN. Device
// variables without an initialiser are zero, as the language says.
TEST_F(RuntimeErrors, FreshDeviceMemoryIsPoisonedAndDeviceVariablesAreZero) {
  for (size_t bytes : {size_t(100), size_t(4) << 20}) {
    unsigned char* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, bytes), cudaSuccess);
    std::vector<unsigned char> back(bytes);
    ASSERT_EQ(cudaMemcpy(back.data(), d, bytes, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_TRUE(allPoison(back)) << bytes;
    // Writes land where they are made; the rest stays poisoned.
    ASSERT_EQ(cudaMemset(d + bytes / 2, 0, 16), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(back.data(), d, bytes, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(back[bytes / 2 + 15], 0);
    EXPECT_EQ(back[bytes / 2 + 16], 0xFF);
    EXPECT_EQ(back[0], 0xFF);
    cudaFree(d);
  }
  float* in = nullptr;
  float* out = nullptr;
  ASSERT_EQ(cudaMalloc(&in, 32 * sizeof(float)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&out, 32 * sizeof(float)), cudaSuccess);
  NMB_LAUNCH(copyKernel, 1, 32, 0, nullptr)(in, out, 32);
  std::vector<float> h(32);
  ASSERT_EQ(cudaMemcpy(h.data(), out, 32 * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
  for (float v : h) EXPECT_TRUE(std::isnan(v));
  cudaFree(in);
  cudaFree(out);

  void* pitched = nullptr;
  size_t pitch = 0;
  ASSERT_EQ(cudaMallocPitch(&pitched, &pitch, 100, 3), cudaSuccess);
  std::vector<unsigned char> back(pitch * 3);
  ASSERT_EQ(cudaMemcpy(back.data(), pitched, back.size(), cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_TRUE(allPoison(back));
  cudaFree(pitched);

  float zeros[64];
  ASSERT_EQ(cudaMemcpyFromSymbol(zeros, g_zeroInitialised, sizeof(zeros)), cudaSuccess);
  for (float v : zeros) EXPECT_EQ(v, 0.0f);
}

}  // namespace
