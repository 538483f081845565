// Shared fixture of the lifecycle tests: a small solver on the page pool,
// tiles claimed from a kernel, and readers and writers of its tables and
// channel blocks. cpu backend only (the device layer's hooks).
#pragma once

#include "nmb_cuda.h"

#include "core/channel_pool.h"
#include "core/gpu_memory.h"
#include "core/page_pool.h"
#include "core/sim_params.h"
#include "core/sim_solver.h"
#include "core/tile_grid.h"
#include "core/tile_lifecycle.h"

#include "nmb/testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <tuple>
#include <vector>

namespace lifecycle_test {

constexpr int32_t kCapacity = 64;

struct Coord {
  int32_t x, y, z;
  bool operator<(const Coord& o) const { return std::tie(x, y, z) < std::tie(o.x, o.y, o.z); }
  bool operator==(const Coord& o) const { return x == o.x && y == o.y && z == o.z; }
};

inline int32_t localIndex(int32_t x, int32_t y, int32_t z) { return ((z + 2) * 36 + (y + 2)) * 36 + (x + 2); }

inline uint16_t halfBits(float v) { return __half_as_ushort(__float2half_rn(v)); }
inline float halfValue(uint16_t bits) { return __half2float(__ushort_as_half(bits)); }

// A plain device buffer filled with one byte value.
struct DeviceBuffer {
  void* ptr = nullptr;
  size_t bytes = 0;
  DeviceBuffer(size_t n, int value) : bytes(n) {
    EXPECT_EQ(cudaMalloc(&ptr, n), cudaSuccess);
    EXPECT_EQ(cudaMemset(ptr, value, n), cudaSuccess);
  }
  DeviceBuffer(DeviceBuffer&& o) noexcept : ptr(o.ptr), bytes(o.bytes) { o.ptr = nullptr; }
  DeviceBuffer(const DeviceBuffer&) = delete;
  ~DeviceBuffer() {
    if (ptr) cudaFree(ptr);
  }
  std::vector<uint8_t> download(size_t n) const {
    std::vector<uint8_t> out(n);
    EXPECT_EQ(cudaMemcpy(out.data(), ptr, n, cudaMemcpyDeviceToHost), cudaSuccess);
    return out;
  }
};

// Claims the keys one after another from a single device thread, so slots
// come in order; returns each key's slot (-1 when refused).
std::vector<int32_t> claimTiles(SimSolver* sim, const std::vector<uint64_t>& keys);
// The key's slot through the hash, or -1.
int32_t lookupTile(SimSolver* sim, uint64_t key);

// Starts the page pool (and its shared zero page) before any test runs, so
// every test's page baseline already includes the zero page.
class PagedEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    nmb::testing::resetHooks();
    SimSolver* sim = nullptr;
    ASSERT_TRUE(createSimSolver(&sim, 256, kCapacity, false, false));
    destroySimSolver(sim);
    ASSERT_TRUE(isVmmPoolEnabled());
    ASSERT_NE(getSharedZeroPage(), 0u);
  }
};

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nmb::testing::resetHooks();
    ASSERT_TRUE(uploadAllocFloor(0));
    pages0_ = vmmUsedBytes();
    ASSERT_TRUE(createSimSolver(&sim_, 256, kCapacity, false, false));
    startActivation();
  }
  // What the step clears at the start of every activation.
  void startActivation() {
    zeroDeviceArray32(&sim_->slotMarks, &sim_->stream);
    zeroDeviceArray64(&sim_->dilateSource, &sim_->stream);
    syncCudaStream(&sim_->stream);
  }
  void resetGrid() {
    resetSparseGrid(sim_);
    syncCudaStream(&sim_->stream);
    startActivation();
  }
  void TearDown() override {
    destroySimSolver(sim_);
    nmb::testing::resetHooks();
    uploadAllocFloor(0);
    EXPECT_EQ(vmmUsedBytes(), pages0_) << "pages left behind";
  }

  template <class T>
  T readAt(const DeviceArray& a, uint64_t index) {
    T v{};
    EXPECT_EQ(cudaMemcpy(&v, static_cast<const T*>(a.data) + index, sizeof(T), cudaMemcpyDeviceToHost),
              cudaSuccess);
    return v;
  }
  template <class T>
  void setAt(DeviceArray& a, uint64_t index, T v) {
    ASSERT_EQ(cudaMemcpy(static_cast<T*>(a.data) + index, &v, sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
  }
  int32_t readCell(const DeviceArray& a) { return readAt<int32_t>(a, 0); }
  int32_t activeCount() { return readSimActiveCount(sim_); }

  std::vector<int32_t> activeSlots() {
    const int32_t n = activeCount();
    std::vector<int32_t> out(n);
    if (n) EXPECT_EQ(cudaMemcpy(out.data(), sim_->activeList.data, n * 4, cudaMemcpyDeviceToHost), cudaSuccess);
    return out;
  }
  Coord coordOfSlot(int32_t slot) {
    const uint64_t key = readAt<uint64_t>(sim_->slotKeys, slot);
    return {tileKeyX(key), tileKeyY(key), tileKeyZ(key)};
  }

  std::vector<int32_t> claim(const std::vector<Coord>& coords) {
    std::vector<uint64_t> keys;
    for (const Coord& c : coords) keys.push_back(makeTileKey(c.x, c.y, c.z));
    return claimTiles(sim_, keys);
  }
  int32_t lookup(const Coord& c) { return lookupTile(sim_, makeTileKey(c.x, c.y, c.z)); }
  // Empties the hash and inserts the active list, as the step does before claims.
  void rebuildHash() {
    fillDeviceArray64(&sim_->hashKeys, 0xFF, &sim_->stream);
    fillDeviceArray32(&sim_->hashSlots, 0xFF, &sim_->stream);
    launchHashInsertActive(activeCount(), sim_->activeList.as<int32_t>(), sim_->slotKeys.as<uint64_t>(),
                           sim_->hashKeys.as<uint64_t>(), sim_->hashSlots.as<int32_t>(), sim_->hashMask,
                           &sim_->stream);
    syncCudaStream(&sim_->stream);
  }
  void setMaxima(int32_t slot, float d, float t, float f) {
    setAt<float>(sim_->tileMaxDensity, slot, d);
    setAt<float>(sim_->tileMaxTemperature, slot, t);
    setAt<float>(sim_->tileMaxFuel, slot, f);
  }

  // Every slot is either on the free list or in the active list, exactly once.
  void expectFreeActiveInvariant() {
    const int32_t freeCount = readCell(sim_->freeCount);
    const std::vector<int32_t> active = activeSlots();
    ASSERT_EQ(freeCount + static_cast<int32_t>(active.size()), sim_->tileCapacity);
    std::vector<int32_t> all(freeCount);
    if (freeCount)
      ASSERT_EQ(cudaMemcpy(all.data(), sim_->freeList.data, freeCount * 4, cudaMemcpyDeviceToHost), cudaSuccess);
    all.insert(all.end(), active.begin(), active.end());
    std::sort(all.begin(), all.end());
    for (int32_t i = 0; i < sim_->tileCapacity; ++i) ASSERT_EQ(all[i], i) << "slot missing or listed twice";
  }

  // Channel blocks (raw half bits).
  void setVoxel(ChannelPool& pool, int32_t slot, int32_t x, int32_t y, int32_t z, float v) {
    const uint16_t bits = halfBits(v);
    auto* p = static_cast<uint16_t*>(pool.data) + static_cast<uint64_t>(slot) * kTileValues + localIndex(x, y, z);
    ASSERT_EQ(cudaMemcpy(p, &bits, 2, cudaMemcpyHostToDevice), cudaSuccess);
  }
  void uploadBlock(ChannelPool& pool, int32_t slot, const std::vector<uint16_t>& block) {
    auto* p = static_cast<uint16_t*>(pool.data) + static_cast<uint64_t>(slot) * kTileValues;
    ASSERT_EQ(cudaMemcpy(p, block.data(), kTileValues * 2, cudaMemcpyHostToDevice), cudaSuccess);
  }
  std::vector<uint16_t> downloadBlock(ChannelPool& pool, int32_t slot) {
    std::vector<uint16_t> block(kTileValues);
    auto* p = static_cast<const uint16_t*>(pool.data) + static_cast<uint64_t>(slot) * kTileValues;
    EXPECT_EQ(cudaMemcpy(block.data(), p, kTileValues * 2, cudaMemcpyDeviceToHost), cudaSuccess);
    return block;
  }

  SimSolver* sim_ = nullptr;
  uint64_t pages0_ = 0;
};

}  // namespace lifecycle_test
