#include "nmb_cuda.h"

#include "step_fixture.h"

#include "core/sim_utils.h"

#include <cmath>
#include <cstring>

namespace step_test {
namespace {

__global__ void claimInOrderKernel(int32_t n, const uint64_t* keys, int32_t* out, uint64_t* hashKeys,
                                   int32_t* hashSlots, int32_t hashMask, int32_t* freeList, int32_t* freeCount,
                                   int32_t* claimOverflow, int32_t* activeList, int32_t* activeCount,
                                   uint64_t* slotKeys) {
  if (blockIdx.x != 0 || threadIdx.x != 0 || threadIdx.y != 0) return;
  for (int32_t i = 0; i < n; ++i)
    out[i] = claimTileSlot(keys[i], hashKeys, hashSlots, hashMask, freeList, freeCount, claimOverflow, activeList,
                           activeCount, slotKeys);
}

__global__ void lookupKernel(uint64_t key, int32_t* out, const uint64_t* hashKeys, const int32_t* hashSlots,
                             int32_t hashMask) {
  if (blockIdx.x == 0 && threadIdx.x == 0) *out = lookupTileSlot(key, hashKeys, hashSlots, hashMask);
}

int32_t localIndex(int32_t x, int32_t y, int32_t z) { return ((z + 2) * 36 + (y + 2)) * 36 + (x + 2); }

}  // namespace

std::vector<int32_t> claimTiles(SimSolver* sim, const std::vector<uint64_t>& keys) {
  const int32_t n = static_cast<int32_t>(keys.size());
  std::vector<int32_t> out(n, -1);
  if (n == 0) return out;
  DeviceArray dKeys, dOut;
  EXPECT_TRUE(allocDeviceArray64(&dKeys, n));
  EXPECT_TRUE(allocDeviceArray32(&dOut, n));
  EXPECT_EQ(cudaMemcpy(dKeys.data, keys.data(), n * 8, cudaMemcpyHostToDevice), cudaSuccess);
  NMB_LAUNCH(claimInOrderKernel, 1, 1, 0, sim->stream.stream)
  (n, dKeys.as<uint64_t>(), dOut.as<int32_t>(), sim->hashKeys.as<uint64_t>(), sim->hashSlots.as<int32_t>(),
   sim->hashMask, sim->freeList.as<int32_t>(), sim->freeCount.as<int32_t>(), sim->claimOverflow.as<int32_t>(),
   sim->activeList.as<int32_t>(), sim->activeCount.as<int32_t>(), sim->slotKeys.as<uint64_t>());
  syncCudaStream(&sim->stream);
  EXPECT_EQ(cudaMemcpy(out.data(), dOut.data, n * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  freeDeviceArray(&dKeys);
  freeDeviceArray(&dOut);
  return out;
}

int32_t lookupTile(SimSolver* sim, uint64_t key) {
  DeviceArray out;
  EXPECT_TRUE(allocDeviceArray32(&out, 1));
  NMB_LAUNCH(lookupKernel, 1, 1, 0, sim->stream.stream)
  (key, out.as<int32_t>(), sim->hashKeys.as<uint64_t>(), sim->hashSlots.as<int32_t>(), sim->hashMask);
  syncCudaStream(&sim->stream);
  int32_t slot = -1;
  EXPECT_EQ(cudaMemcpy(&slot, out.data, 4, cudaMemcpyDeviceToHost), cudaSuccess);
  freeDeviceArray(&out);
  return slot;
}

void PagedEnvironment::SetUp() {
  nmb::testing::resetHooks();
  SimSolver* sim = nullptr;
  ASSERT_TRUE(createSimSolver(&sim, 256, 64, false, false));
  destroySimSolver(sim);
  ASSERT_TRUE(isVmmPoolEnabled());
  ASSERT_NE(getSharedZeroPage(), 0u);
}

SimParams quietFrame(int32_t substeps, float dt) {
  SimParams p;
  clearSimParams(p);
  p.substeps = substeps;
  p.dt = dt;
  p.turbTime = 1.0f;
  p.velocityDissipation = 0.9f;
  p.emitShape = 1;
  p.emitRadius = 8.0f;
  p.emitPos[0] = 120.0f;
  p.emitPos[1] = 136.0f;
  p.emitPos[2] = 104.0f;
  // A main emitter that emits points only, and no points: it claims no tiles
  // and stamps nothing into the grid.
  p.pointsOnly = 1;
  // No control fields: nothing for the auto-fit to measure, so the frame's
  // first device allocation is the tile commit's.
  for (NmbCtrlSpec* c : {&p.dissipationControl, &p.turbControl, &p.disturbControl}) c->source = -1;
  return p;
}

void StepTest::SetUp() {
  nmb::testing::resetHooks();
  // Strict device layer: shuffled blocks and threads, deferred streams (fresh
  // memory is poisoned by default).
  nmb::testing::setRandomBlockOrder(0x5eed);
  nmb::testing::setShuffledThreadOrder(7);
  nmb::testing::setDeferredStreams(true);
  setLowVramCallback(nullptr);
  ASSERT_TRUE(uploadAllocFloor(0));
  pages0_ = vmmUsedBytes();
}

void StepTest::createSolver(int32_t capacity) {
  ASSERT_TRUE(createSimSolver(&sim_, 256, capacity, false, false));
}

void StepTest::TearDown() {
  setLowVramCallback(nullptr);
  if (sim_) destroySimSolver(sim_);
  sim_ = nullptr;
  nmb::testing::resetHooks();
  uploadAllocFloor(0);
  checkCudaError(nullptr);
  EXPECT_EQ(vmmUsedBytes(), pages0_) << "pages left behind";
}

std::vector<int32_t> StepTest::seedTiles(const std::vector<Coord>& tiles, float density) {
  std::vector<uint64_t> keys;
  for (const Coord& c : tiles) keys.push_back(makeTileKey(c.x, c.y, c.z));
  const std::vector<int32_t> slots = claimTiles(sim_, keys);
  int32_t high = -1;
  for (int32_t s : slots) high = std::max(high, s);
  EXPECT_TRUE(resizeFieldChannels(sim_, high + 1));
  zeroNewSlots(sim_, 0, static_cast<int32_t>(slots.size()));
  syncCudaStream(&sim_->stream);
  const uint16_t bits = __half_as_ushort(__float2half_rn(density));
  for (int32_t s : slots) {
    auto* p = static_cast<uint16_t*>(sim_->density.data) + static_cast<uint64_t>(s) * kTileValues + localIndex(16, 16, 16);
    EXPECT_EQ(cudaMemcpy(p, &bits, 2, cudaMemcpyHostToDevice), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(sim_->tileMaxDensity.as<float>() + s, &density, 4, cudaMemcpyHostToDevice), cudaSuccess);
    const float none = 0.0f;
    EXPECT_EQ(cudaMemcpy(sim_->tileMaxTemperature.as<float>() + s, &none, 4, cudaMemcpyHostToDevice), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(sim_->tileMaxFuel.as<float>() + s, &none, 4, cudaMemcpyHostToDevice), cudaSuccess);
  }
  return slots;
}

float StepTest::peakSpeed(const Coord& tile) {
  const int32_t slot = lookup(tile);
  if (slot < 0) return 0.0f;
  float peak = 0.0f;
  for (ChannelPool* pool : {&sim_->velocityX, &sim_->velocityY, &sim_->velocityZ}) {
    std::vector<uint16_t> block(kTileValues);
    const auto* src = static_cast<const uint16_t*>(pool->data) + static_cast<uint64_t>(slot) * kTileValues;
    EXPECT_EQ(cudaMemcpy(block.data(), src, kTileValues * 2, cudaMemcpyDeviceToHost), cudaSuccess);
    for (int32_t z = 0; z < 32; ++z)
      for (int32_t y = 0; y < 32; ++y)
        for (int32_t x = 0; x < 32; ++x)
          peak = std::fmax(peak, std::fabs(__half2float(__ushort_as_half(block[tileValueIndex(0, x, y, z)]))));
  }
  return peak;
}

void StepTest::expectActiveChannelsFinite() {
  const int32_t n = activeCount();
  std::vector<int32_t> slots(n);
  if (n) ASSERT_EQ(cudaMemcpy(slots.data(), sim_->activeList.data, n * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  std::vector<uint16_t> block(kTileValues);
  ChannelPool* pools[] = {&sim_->density, &sim_->temperature, &sim_->velocityX, &sim_->velocityY, &sim_->velocityZ};
  for (int32_t s : slots)
    for (ChannelPool* pool : pools) {
      const auto* src = static_cast<const uint16_t*>(pool->data) + static_cast<uint64_t>(s) * kTileValues;
      ASSERT_EQ(cudaMemcpy(block.data(), src, kTileValues * 2, cudaMemcpyDeviceToHost), cudaSuccess);
      for (int32_t z = 0; z < 32; ++z)
        for (int32_t y = 0; y < 32; ++y)
          for (int32_t x = 0; x < 32; ++x)
            ASSERT_TRUE(std::isfinite(__half2float(__ushort_as_half(block[localIndex(x, y, z)]))))
                << "slot " << s << " voxel " << x << "," << y << "," << z;
    }
}

bool StepTest::zeroPageClean() {
  const CUdeviceptr page = getSharedZeroPage();
  if (!page) return true;
  std::vector<uint32_t> words(getVmmPageSize() / 4);
  EXPECT_EQ(cudaMemcpy(words.data(), reinterpret_cast<void*>(page), words.size() * 4, cudaMemcpyDeviceToHost),
            cudaSuccess);
  for (uint32_t w : words)
    if (w != 0) return false;
  return true;
}

}  // namespace step_test
