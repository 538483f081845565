// One frame of stepSimulation on an idle domain: tiles are active but hold
// nothing, so no tile is dilated or released and every stage that is built
// runs over them. What it measures is the step's own cost per substep: the
// launches of the activation, the apron refreshes and the deactivation, and
// the host synchronisations of the read-backs. Beside it, the control range
// auto-fit of density, temperature and speed (and the disturbance's bulk
// speed) on the same domain filled with varied values, which the prologue
// runs every frame: its time as a share of the idle frame's is what matters.
// Figures are printed, not checked.
#include "nmb_cuda.h"

#include "step/control_autofit.h"
#include "core/gpu_memory.h"
#include "core/page_pool.h"
#include "core/sim_params.h"
#include "core/sim_solver.h"
#include "step/step_simulation.h"
#include "core/tile_grid.h"
#include "core/tile_lifecycle.h"

#include "nmb/testing.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace {

constexpr int32_t kSubsteps = 2;

__global__ void benchClaimInOrder(int32_t n, const uint64_t* keys, uint64_t* hashKeys, int32_t* hashSlots,
                                  int32_t hashMask, const int32_t* freeList, int32_t* freeCount,
                                  int32_t* claimOverflow, int32_t* activeList, int32_t* activeCount,
                                  uint64_t* slotKeys) {
  if (blockIdx.x != 0 || threadIdx.x != 0) return;
  for (int32_t i = 0; i < n; ++i)
    claimTileSlot(keys[i], hashKeys, hashSlots, hashMask, freeList, freeCount, claimOverflow, activeList,
                  activeCount, slotKeys);
}

// A compact block of `count` tiles, committed and cleared.
bool seedIdleTiles(SimSolver* sim, int32_t count) {
  std::vector<uint64_t> keys;
  const int32_t side = 10;
  for (int32_t z = 0; static_cast<int32_t>(keys.size()) < count; ++z)
    for (int32_t y = 0; y < side && static_cast<int32_t>(keys.size()) < count; ++y)
      for (int32_t x = 0; x < side && static_cast<int32_t>(keys.size()) < count; ++x)
        keys.push_back(makeTileKey(x, y, z));
  DeviceArray dKeys;
  if (!allocDeviceArray64(&dKeys, keys.size())) return false;
  cudaMemcpy(dKeys.data, keys.data(), keys.size() * 8, cudaMemcpyHostToDevice);
  NMB_LAUNCH(benchClaimInOrder, 1, 1, 0, sim->stream.stream)
  (count, dKeys.as<uint64_t>(), sim->hashKeys.as<uint64_t>(), sim->hashSlots.as<int32_t>(), sim->hashMask,
   sim->freeList.as<int32_t>(), sim->freeCount.as<int32_t>(), sim->claimOverflow.as<int32_t>(),
   sim->activeList.as<int32_t>(), sim->activeCount.as<int32_t>(), sim->slotKeys.as<uint64_t>());
  syncCudaStream(&sim->stream);
  freeDeviceArray(&dKeys);
  if (!resizeFieldChannels(sim, count)) return false;
  zeroNewSlots(sim, 0, count);
  syncCudaStream(&sim->stream);
  return readSimActiveCount(sim) == count;
}

// Varied density, temperature and velocity in every core voxel.
__global__ void benchFillFields(const int32_t* activeList, __half* density, __half* temperature, __half* vx,
                                __half* vy, __half* vz) {
  const int32_t slot = activeList[blockIdx.x];
  for (int32_t z = 0; z < 32; ++z) {
    const int64_t i = static_cast<int64_t>(slot) * 46656 + ((z + 2) * 36 + threadIdx.y + 2) * 36 + threadIdx.x + 2;
    const uint32_t h = (static_cast<uint32_t>(i) * 2654435761u) >> 16;
    const float u = static_cast<float>(h & 1023u) / 1023.0f;
    density[i] = __float2half(0.001f + 4.0f * u * u * u);
    temperature[i] = __float2half(1.0f + 300.0f * u * u);
    vx[i] = __float2half(u - 0.5f);
    vy[i] = __float2half(2.0f * u);
    vz[i] = __float2half(0.25f - u);
  }
}

SimParams idleFrame() {
  SimParams p;
  clearSimParams(p);
  p.substeps = kSubsteps;
  p.dt = 1.0f / 48.0f;
  p.turbTime = 1.0f;
  p.velocityDissipation = 0.9f;
  p.emitShape = 1;
  p.emitRadius = 8.0f;
  return p;
}

void BM_IdleFrame(benchmark::State& state) {
  nmb::testing::setPoisonFreshMemory(false);
  const int32_t tiles = static_cast<int32_t>(state.range(0));
  SimSolver* sim = nullptr;
  if (!createSimSolver(&sim, 1024, std::max(tiles, 2048), false, false) || !seedIdleTiles(sim, tiles)) {
    state.SkipWithError("solver set-up failed");
    destroySimSolver(sim);
    return;
  }
  const SimParams params = idleFrame();
  for (auto _ : state) {
    // An idle tile is released after eight frames of quiet checks: keep the
    // domain as it is from frame to frame.
    state.PauseTiming();
    zeroDeviceArray32(&sim->idleChecks, &sim->stream);
    syncCudaStream(&sim->stream);
    state.ResumeTiming();
    if (!stepSimulation(sim, params)) {
      state.SkipWithError("step failed");
      break;
    }
  }
  state.counters["tiles"] = readSimActiveCount(sim);
  state.counters["per_substep"] = benchmark::Counter(static_cast<double>(state.iterations()) * kSubsteps,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  destroySimSolver(sim);
}

void BM_ControlAutoFit(benchmark::State& state) {
  nmb::testing::setPoisonFreshMemory(false);
  const int32_t tiles = static_cast<int32_t>(state.range(0));
  SimSolver* sim = nullptr;
  if (!createSimSolver(&sim, 1024, tiles, false, false) || !seedIdleTiles(sim, tiles)) {
    state.SkipWithError("solver set-up failed");
    destroySimSolver(sim);
    return;
  }
  NMB_LAUNCH(benchFillFields, tiles, dim3(32, 32), 0, sim->stream.stream)
  (sim->activeList.as<int32_t>(), getSimDensity(sim), getSimTemperature(sim), getSimVelocityX(sim),
   getSimVelocityY(sim), getSimVelocityZ(sim));
  syncCudaStream(&sim->stream);
  SimParams params = idleFrame();
  params.dissipationControl = NmbCtrlSpec{0, 0.1f, 0.9f, 0, {}};
  params.turbControl = NmbCtrlSpec{1, 0.1f, 0.9f, 0, {}};
  params.heatTurbControl = NmbCtrlSpec{3, 0.1f, 0.9f, 0, {}};
  params.disturbControl = NmbCtrlSpec{3, 0.1f, 0.9f, 0, {}};
  for (auto _ : state) {
    SimParams frame = params;
    autoFitControlSpecs(sim, frame);
    benchmark::DoNotOptimize(frame.disturbControl.rangeMax);
  }
  state.counters["tiles"] = readSimActiveCount(sim);
  destroySimSolver(sim);
}

}  // namespace

// The idle frame and the auto-fit at the same tile counts: the auto-fit's
// share of a frame is the ratio of the two times.
BENCHMARK(BM_IdleFrame)->Arg(100)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ControlAutoFit)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
