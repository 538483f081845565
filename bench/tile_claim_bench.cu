// Tile grid and page pool throughput: claims per second for 50,000 new tiles
// from one kernel, and commit/uncommit of a 4,096-slot half channel pool.
// Figures are printed, not checked.
#include "nmb_cuda.h"

#include "core/channel_pool.h"
#include "core/gpu_memory.h"
#include "core/page_pool.h"
#include "core/tile_grid.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

constexpr int32_t kClaimTiles = 50000;
constexpr int32_t kCommitSlots = 4096;

__global__ void __launch_bounds__(128)
benchClaimKernel(int32_t n, const uint64_t* keys, uint64_t* hashKeys, int32_t* hashSlots, int32_t hashMask,
                 const int32_t* freeList, int32_t* freeCount, int32_t* claimOverflow, int32_t* activeList,
                 int32_t* activeCount, uint64_t* slotKeys) {
  const int32_t i = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= n) return;
  claimTileSlot(keys[i], hashKeys, hashSlots, hashMask, freeList, freeCount, claimOverflow, activeList,
                activeCount, slotKeys);
}

std::vector<uint64_t> blobKeys(int32_t count) {
  // A compact blob of tiles, as a growing plume claims them.
  std::vector<uint64_t> keys;
  const int32_t side = 37;  // 37^3 > 50,000
  for (int32_t z = 0; z < side && static_cast<int32_t>(keys.size()) < count; ++z)
    for (int32_t y = 0; y < side && static_cast<int32_t>(keys.size()) < count; ++y)
      for (int32_t x = 0; x < side && static_cast<int32_t>(keys.size()) < count; ++x)
        keys.push_back(makeTileKey(x - side / 2, y - side / 2, z));
  std::shuffle(keys.begin(), keys.end(), std::mt19937(1));
  return keys;
}

void BM_ClaimTiles(benchmark::State& state) {
  CudaStreamHolder stream{createCudaStream()};
  TileTables t;
  DeviceArray keys;
  if (!allocTileTables(&t, kClaimTiles) || !allocDeviceArray64(&keys, kClaimTiles)) {
    state.SkipWithError("allocation failed");
    return;
  }
  const auto host = blobKeys(kClaimTiles);
  cudaMemcpy(keys.data, host.data(), host.size() * sizeof(uint64_t), cudaMemcpyHostToDevice);
  uploadAllocFloor(0);
  int32_t active = 0;
  for (auto _ : state) {
    state.PauseTiming();
    resetTileTables(&t, &stream);
    syncCudaStream(&stream);
    state.ResumeTiming();
    NMB_LAUNCH(benchClaimKernel, (kClaimTiles + 127) / 128, 128, 0, stream.stream)
    (kClaimTiles, keys.as<uint64_t>(), t.hashKeys.as<uint64_t>(), t.hashSlots.as<int32_t>(), t.hashMask,
     t.freeList.as<int32_t>(), t.freeCount.as<int32_t>(), t.claimOverflow.as<int32_t>(),
     t.activeList.as<int32_t>(), t.activeCount.as<int32_t>(), t.slotKeys.as<uint64_t>());
    syncCudaStream(&stream);
  }
  cudaMemcpy(&active, t.activeCount.data, sizeof(active), cudaMemcpyDeviceToHost);
  state.counters["claims/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kClaimTiles,
                                                  benchmark::Counter::kIsRate);
  state.counters["active"] = active;
  freeTileTables(&t);
  freeDeviceArray(&keys);
  destroyCudaStream(&stream);
}
BENCHMARK(BM_ClaimTiles)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CommitUncommit(benchmark::State& state) {
  cuInit(0);
  if (!vmmInitPagePool(vramHeadroomBytes(0))) {
    state.SkipWithError("page pool unavailable");
    return;
  }
  ChannelPool pool;
  const uint64_t bytes = static_cast<uint64_t>(kCommitSlots) * kTileValues * 2;
  if (!allocHalfChannelPool(&pool, kCommitSlots, kTileValues)) {
    state.SkipWithError("reservation failed");
    return;
  }
  for (auto _ : state) {
    if (!commitChannelPool(&pool, bytes)) {
      state.SkipWithError("commit failed");
      break;
    }
    shrinkChannelPool(&pool, 0);
  }
  state.counters["slots/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kCommitSlots,
                                                 benchmark::Counter::kIsRate);
  state.counters["pages"] = static_cast<double>((bytes + getVmmPageSize() - 1) / getVmmPageSize());
  destroyChannelPool(&pool);
}
BENCHMARK(BM_CommitUncommit)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
