#include "nmb_cuda.h"

#include "lifecycle_fixture.h"

namespace lifecycle_test {
namespace {

__global__ void claimInOrderKernel(int32_t n, const uint64_t* keys, int32_t* out, uint64_t* hashKeys,
                                   int32_t* hashSlots, int32_t hashMask, int32_t* freeList, int32_t* freeCount,
                                   int32_t* claimOverflow, int32_t* activeList, int32_t* activeCount,
                                   uint64_t* slotKeys) {
  if (blockIdx.x != 0 || threadIdx.x != 0) return;
  for (int32_t i = 0; i < n; ++i)
    out[i] = claimTileSlot(keys[i], hashKeys, hashSlots, hashMask, freeList, freeCount, claimOverflow, activeList,
                           activeCount, slotKeys);
}

__global__ void lookupKernel(uint64_t key, int32_t* out, const uint64_t* hashKeys, const int32_t* hashSlots,
                             int32_t hashMask) {
  if (blockIdx.x == 0 && threadIdx.x == 0) *out = lookupTileSlot(key, hashKeys, hashSlots, hashMask);
}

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

}  // namespace lifecycle_test
