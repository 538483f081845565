#include "nmb_cuda.h"

#include "tests/loading/hash_lookup.h"

#include "core/tile_grid.h"

namespace {

__global__ void lookupKernel(int32_t n, const uint64_t* keys, int32_t* slots, const uint64_t* hashKeys,
                             const int32_t* hashSlots, int32_t hashMask) {
  const int32_t i = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i < n) slots[i] = lookupTileSlot(keys[i], hashKeys, hashSlots, hashMask);
}

}  // namespace

std::vector<int32_t> lookupSlotsOnDevice(NvdbState* state, const std::vector<uint64_t>& keys) {
  const int32_t n = static_cast<int32_t>(keys.size());
  std::vector<int32_t> out(keys.size(), -2);
  if (n == 0) return out;
  DeviceArray dKeys, dSlots;
  allocDeviceArray64(&dKeys, keys.size());
  allocDeviceArray32(&dSlots, keys.size());
  cudaMemcpy(dKeys.data, keys.data(), keys.size() * 8, cudaMemcpyHostToDevice);
  NMB_LAUNCH(lookupKernel, (n + 127) / 128, 128, 0, state->stream.stream)
  (n, dKeys.as<uint64_t>(), dSlots.as<int32_t>(), state->hashKeys.as<uint64_t>(), state->hashSlots.as<int32_t>(),
   state->hashMask);
  cudaStreamSynchronize(state->stream.stream);
  cudaMemcpy(out.data(), dSlots.data, keys.size() * 4, cudaMemcpyDeviceToHost);
  freeDeviceArray(&dKeys);
  freeDeviceArray(&dSlots);
  return out;
}
