// The fire probe: maxima of fuel, flame and temperature over the active
// tiles' cores, with absent channels, negative values, NaNs and infinities
// ignored.
#include "nmb_cuda.h"

#include "sources/fire_probe.h"

#include "core/tile_grid.h"

#include "nmb/testing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#if defined(NMB_BACKEND_CPU)

namespace {

// Each channel is filled in host memory as half floats, uploaded whole, and probed through a list
// of active slots, after which three result words come back as the bits of floats. Slots are laid
// end to end, so a voxel sits at slot x kTileValues plus its local index. The result words have to
// be zeroed before each probe whose maxima are to stand alone. One slot more than the lists name
// leaves room for a decoy value.
constexpr int32_t kSlots = 3;

// A core of 32 with an apron of 2 on each side makes a stride of 36, x running fastest.
// Coordinates from -2 to 33 are valid; core voxel (0, 0, 0) lands at (2 x 36 + 2) x 36 + 2 = 2666.
int32_t localIndex(int32_t x, int32_t y, int32_t z) { return ((z + 2) * 36 + (y + 2)) * 36 + (x + 2); }

struct Channel {
  // Voxels left unset stay 0 and so cannot raise a maximum.
  std::vector<uint16_t> host = std::vector<uint16_t>(static_cast<size_t>(kSlots) * kTileValues, 0);
  void* device = nullptr;
  void set(int32_t slot, int32_t x, int32_t y, int32_t z, float v) {
    host[static_cast<size_t>(slot) * kTileValues + localIndex(x, y, z)] = __half_as_ushort(__float2half_rn(v));
  }
  void setApron(int32_t slot, float v) {
    host[static_cast<size_t>(slot) * kTileValues + localIndex(-1, 3, 3)] = __half_as_ushort(__float2half_rn(v));
  }
  // Call once per channel, after the last set: later changes to the host copy do not reach the
  // device. The checks are EXPECT because ASSERT needs a function returning void. The channel
  // keeps ownership of the returned pointer.
  __half* upload() {
    EXPECT_EQ(cudaMalloc(&device, host.size() * 2), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(device, host.data(), host.size() * 2, cudaMemcpyHostToDevice), cudaSuccess);
    return static_cast<__half*>(device);
  }
  ~Channel() {
    if (device) cudaFree(device);
  }
};

float bitsToFloat(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

TEST(FireProbe, MaximaOverTheListedTilesOnly) {
  nmb::testing::resetHooks();
  // Shuffled threads and blocks show that the maxima do not depend on execution order. The hooks
  // outlive a test, hence the reset at both ends.
  nmb::testing::setShuffledThreadOrder(3);
  nmb::testing::setRandomBlockOrder(11);
  Channel fuel, flame, temperature;
  fuel.set(0, 31, 0, 7, 0.5f);
  fuel.set(2, 3, 4, 5, 9.0f);  // slot 2 is not listed
  flame.set(1, 0, 31, 31, 0.25f);
  // The NaN shares a tile with 0.25 and must not displace it.
  flame.set(1, 1, 1, 1, std::nanf(""));
  temperature.set(0, 5, 5, 5, -40.0f);
  temperature.set(1, 17, 9, 30, 300.0f);
  temperature.setApron(0, 900.0f);  // aprons are not the core
  // Listed out of order, so the probe has to go through the list rather than take the first two
  // slots in sequence.
  const int32_t active[2] = {1, 0};
  int32_t* dActive = nullptr;
  uint32_t* cells = nullptr;
  ASSERT_EQ(cudaMalloc(&dActive, sizeof(active)), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(dActive, active, sizeof(active), cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&cells, 12), cudaSuccess);
  ASSERT_EQ(cudaMemset(cells, 0, 12), cudaSuccess);
  __half* f = fuel.upload();
  __half* l = flame.upload();
  __half* t = temperature.upload();
  launchFireProbe(2, dActive, f, l, t, cells, nullptr);
  uint32_t out[3];
  ASSERT_EQ(cudaMemcpy(out, cells, 12, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_FLOAT_EQ(bitsToFloat(out[0]), 0.5f);
  EXPECT_FLOAT_EQ(bitsToFloat(out[1]), 0.25f);
  EXPECT_FLOAT_EQ(bitsToFloat(out[2]), 300.0f);

  // Absent fuel and flame channels contribute nothing.
  ASSERT_EQ(cudaMemset(cells, 0, 12), cudaSuccess);
  launchFireProbe(2, dActive, nullptr, nullptr, t, cells, nullptr);
  ASSERT_EQ(cudaMemcpy(out, cells, 12, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(out[0], 0u);
  EXPECT_EQ(out[1], 0u);
  EXPECT_FLOAT_EQ(bitsToFloat(out[2]), 300.0f);
  // No active tiles: nothing is launched and no launch error is left behind.
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  // CUDA rejects a launch with an empty grid and records an error, so zero tiles must return
  // early. The check just before makes sure that an error found afterwards comes from this call.
  launchFireProbe(0, dActive, f, l, t, cells, nullptr);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  cudaFree(dActive);
  cudaFree(cells);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  nmb::testing::resetHooks();
}

// A broken voxel must not keep a dead fire alive: NaN and infinity count as 0.
TEST(FireProbe, NonFiniteValuesCountAsZero) {
  nmb::testing::resetHooks();
  Channel fuel, flame, temperature;
  fuel.set(0, 1, 2, 3, INFINITY);
  // The one finite fuel value has to win over the infinity. Half precision stores 0.01 to within
  // about 4e-6, inside the tolerance.
  fuel.set(0, 4, 4, 4, 0.01f);
  flame.set(0, 9, 9, 9, std::nanf(""));
  flame.set(0, 9, 9, 10, -INFINITY);
  temperature.set(0, 0, 0, 0, INFINITY);
  const int32_t active[1] = {0};
  int32_t* dActive = nullptr;
  uint32_t* cells = nullptr;
  ASSERT_EQ(cudaMalloc(&dActive, sizeof(active)), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(dActive, active, sizeof(active), cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&cells, 12), cudaSuccess);
  ASSERT_EQ(cudaMemset(cells, 0, 12), cudaSuccess);
  launchFireProbe(1, dActive, fuel.upload(), flame.upload(), temperature.upload(), cells, nullptr);
  uint32_t out[3];
  ASSERT_EQ(cudaMemcpy(out, cells, 12, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_NEAR(bitsToFloat(out[0]), 0.01f, 1e-5f);
  // Comparing bits demands a plain positive zero, which a NaN, an infinity or a negative zero
  // would fail.
  EXPECT_EQ(out[1], 0u);
  EXPECT_EQ(out[2], 0u);
  cudaFree(dActive);
  cudaFree(cells);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

}  // namespace

#endif  // NMB_BACKEND_CPU
