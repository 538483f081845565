// Launch forms a real launch accepts: default arguments, NULL and 0 for
// pointers, converted arguments, templated kernels through a pointer; and the
// integer min/max forms of the device math library.
#include "nmb_cuda.h"

#include "device_buffers.h"
#include "nmb/testing.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace {

using device_test::deviceAlloc;
using device_test::download;

class LaunchArgs : public ::testing::Test {
 protected:
  void TearDown() override {
    nmb::testing::resetHooks();
    cudaDeviceReset();
  }
};

__global__ void fillKernel(int* out, int value, int* count = nullptr, int scale = 2) {
  out[threadIdx.x] = value * scale;
  if (count) atomicAdd(count, 1);
}

TEST_F(LaunchArgs, DefaultArgumentsNullAndZeroPointersAndConversions) {
  int* out = deviceAlloc<int>(32);
  int* count = deviceAlloc<int>(1);
  cudaMemset(count, 0, sizeof(int));
  // Each launch form is written out: the point is that each compiles.
  NMB_LAUNCH(fillKernel, 1, 32, 0, nullptr)(out, 3);
  EXPECT_EQ(download(out, 32)[31], 6) << "two arguments, two defaults";
  NMB_LAUNCH(fillKernel, 1, 32, 0, nullptr)(out, 4, NULL);
  EXPECT_EQ(download(out, 32)[0], 8) << "NULL for a pointer";
  NMB_LAUNCH(fillKernel, 1, 32, 0, nullptr)(out, 5, 0, 3);
  EXPECT_EQ(download(out, 32)[0], 15) << "literal 0 for a pointer";
  NMB_LAUNCH(fillKernel, 1, 32, 0, 0)(out, 2.9, count, 'a' - 96);
  EXPECT_EQ(download(out, 32)[0], 2) << "double to int, char to int, 0 as the stream";
  EXPECT_EQ(download(count, 1)[0], 32);
  cudaFree(out);
  cudaFree(count);
}

template <int kScale>
__global__ void scaledKernel(const float* in, float* out, float bias = 0.5f) {
  out[threadIdx.x] = in[threadIdx.x] * kScale + bias;
}

TEST_F(LaunchArgs, TemplatedKernelsThroughAPointerTakeEveryArgument) {
  std::vector<float> h(64);
  for (int i = 0; i < 64; ++i) h[i] = static_cast<float>(i);
  float* in = deviceAlloc<float>(64);
  float* out = deviceAlloc<float>(64);
  cudaMemcpy(in, h.data(), 64 * sizeof(float), cudaMemcpyHostToDevice);
  auto kernel = scaledKernel<3>;
  NMB_LAUNCH(kernel, 1, 64, 0, nullptr)(in, out, 1);  // int converts to float
  const auto got = download(out, 64);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(got[i], i * 3.0f + 1.0f);
  cudaFree(in);
  cudaFree(out);
}

// Each thread gets its own copy of a by-value argument.
struct Params {
  int values[181];  // a 724-byte argument
};

__global__ void ownCopyKernel(Params p, int* out) {
  const int t = threadIdx.x;
  p.values[0] += t;  // only this thread's copy
  __syncthreads();
  out[t] = p.values[0] + p.values[180];
}

TEST_F(LaunchArgs, EveryThreadOwnsItsByValueArguments) {
  Params p{};
  p.values[0] = 100;
  p.values[180] = 7;
  int* out = deviceAlloc<int>(128);
  NMB_LAUNCH(ownCopyKernel, 1, 128, 0, nullptr)(p, out);
  const auto got = download(out, 128);
  for (int t = 0; t < 128; ++t) EXPECT_EQ(got[t], 107 + t);
  cudaFree(out);
}

// ---- integer min/max of the device math library ---------------------------------
__global__ void minMaxKernel(unsigned long long* out, unsigned a, unsigned b, long long c, long long d) {
  out[0] = umin(a, b);
  out[1] = umax(a, b);
  out[2] = static_cast<unsigned long long>(llmin(c, d));
  out[3] = static_cast<unsigned long long>(llmax(c, d));
  out[4] = ullmin(static_cast<unsigned long long>(c), 5ull);
  out[5] = ullmax(static_cast<unsigned long long>(c), 5ull);
  out[6] = min(-1, b);  // mixed: compared as unsigned, as the device library does
  out[7] = max(a, 3);
}

TEST_F(LaunchArgs, IntegerMinMaxForms) {
  auto* out = deviceAlloc<unsigned long long>(8);
  NMB_LAUNCH(minMaxKernel, 1, 1, 0, nullptr)(out, 4000000000u, 7u, -5ll, 1ll << 40);
  const auto h = download(out, 8);
  EXPECT_EQ(h[0], 7u);
  EXPECT_EQ(h[1], 4000000000u);
  EXPECT_EQ(static_cast<long long>(h[2]), -5);
  EXPECT_EQ(static_cast<long long>(h[3]), 1ll << 40);
  EXPECT_EQ(h[4], 5u);
  EXPECT_EQ(h[5], static_cast<unsigned long long>(-5ll));
  EXPECT_EQ(h[6], 7u);
  EXPECT_EQ(h[7], 4000000000u);
  cudaFree(out);
}

}  // namespace
