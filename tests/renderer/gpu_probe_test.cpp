// The GPU capability probe and the GPU information line, on the device
// layer's hooks for a missing device, an old driver and an old GPU.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>

#include "nmb_cuda.h"
#include "nmb/testing.h"
#include "renderer/gpu_probe.h"

namespace {

class Probe : public ::testing::Test {
 protected:
  void TearDown() override {
    nmb::testing::resetHooks();
    cudaGetLastError();
  }
};

TEST_F(Probe, UsableGpu) {
  EXPECT_EQ(probeCudaCapability(), kGpuUsable);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(Probe, NoDevice) {
  nmb::testing::setDeviceCount(0);
  EXPECT_EQ(probeCudaCapability(), kGpuMissing);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the probe clears what it provoked";
}

TEST_F(Probe, DriverOlderThanTheRuntime) {
  nmb::testing::setDriverVersion(11020);
  EXPECT_EQ(probeCudaCapability(), kGpuDriverTooOld);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(Probe, GpuWithoutACompiledImage) {
  nmb::testing::setComputeCapability(3, 0);
  // Whether the layer refuses kernels for this GPU shows on any launch; the
  // probe's own kernel is the one to try.
  EXPECT_EQ(probeCudaCapability(), kGpuTooOld);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST(GpuInfo, LineAndTruncation) {
  char line[256];
  formatGpuInfoLine(line, sizeof(line));
  const std::regex pattern(
      R"(GPU\[0/1\]=.+ CC=7\.5 VRAM=\d+/\d+ MB free \| CUDA driver-max=\d+\.\d+ built=\d+\.\d+)");
  EXPECT_TRUE(std::regex_match(std::string(line), pattern)) << line;
  char small[16];
  std::memset(small, 'x', sizeof(small));
  formatGpuInfoLine(small, sizeof(small));
  EXPECT_EQ(std::strlen(small), 15u);
  EXPECT_EQ(std::string(small), std::string(line).substr(0, 15));
  char untouched[4] = {'a', 'b', 'c', 0};
  formatGpuInfoLine(untouched, 0);
  formatGpuInfoLine(nullptr, 16);
  EXPECT_STREQ(untouched, "abc");
}

TEST(GpuInfo, VramQuery) {
  uint64_t freeMiB = 0, totalMiB = 0;
  ASSERT_TRUE(queryVramMiB(&freeMiB, &totalMiB));
  EXPECT_GT(totalMiB, 0u);
  EXPECT_LE(freeMiB, totalMiB);
  EXPECT_TRUE(queryVramMiB(nullptr, nullptr));
}

}  // namespace
