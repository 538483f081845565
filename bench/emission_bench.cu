// One substep of the emitters stage at 1,000 active tiles (a 10 x 10 x 10
// block) with a box emitter that covers them all, so every voxel runs the
// whole emission path: with breakup off (coverage, combinations, velocity)
// and with breakup on (three-octave Clouds noise for density and temperature,
// separate noises per channel and velocity noise). Figures are printed, not checked.
#include "nmb_cuda.h"

#include "core/gpu_memory.h"
#include "core/sim_params.h"
#include "core/sim_solver.h"
#include "core/step_frame.h"
#include "step/step_stages.h"
#include "sources/emission_stages.h"
#include "core/tile_grid.h"
#include "core/tile_lifecycle.h"

#include "nmb/testing.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

constexpr int32_t kSide = 10;

__global__ void benchClaimInOrder(int32_t n, const uint64_t* keys, uint64_t* hashKeys, int32_t* hashSlots,
                                  int32_t hashMask, const int32_t* freeList, int32_t* freeCount,
                                  int32_t* claimOverflow, int32_t* activeList, int32_t* activeCount,
                                  uint64_t* slotKeys) {
  if (blockIdx.x != 0 || threadIdx.x != 0) return;
  for (int32_t i = 0; i < n; ++i)
    claimTileSlot(keys[i], hashKeys, hashSlots, hashMask, freeList, freeCount, claimOverflow, activeList,
                  activeCount, slotKeys);
}

bool seedTiles(SimSolver* sim) {
  std::vector<uint64_t> keys;
  for (int32_t z = 0; z < kSide; ++z)
    for (int32_t y = 0; y < kSide; ++y)
      for (int32_t x = 0; x < kSide; ++x) keys.push_back(makeTileKey(x, y, z));
  const int32_t count = static_cast<int32_t>(keys.size());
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

SimParams emissionFrame(bool breakup) {
  SimParams p;
  clearSimParams(p);
  p.substeps = 1;
  p.dt = 1.0f / 24.0f;
  p.turbTime = 1.0f;
  p.emitShape = 2;  // a box over the whole block
  p.maxSubsteps = 1;
  for (int a = 0; a < 3; ++a) {
    p.emitPos[a] = 16.0f * kSide;
    p.emitHalf[a] = 16.0f * kSide + 4.0f;
    p.emitScaleRatio[a] = 1.0f;
  }
  p.emitAxisX[0] = p.emitAxisY[1] = p.emitAxisZ[2] = 1.0f;
  p.emitSoftness = 0.1f;
  p.emitDensity = 2.0f;
  p.emitTemperature = 50.0f;
  p.emitVel[1] = 20.0f;
  p.emitVelMode = 1;
  p.emitDensOp = 1;
  p.emitTempOp = 1;
  if (breakup) {
    p.breakupScale = 24.0f;
    p.breakupAmtDens = 0.6f;
    p.breakupAmtTemp = 0.4f;
    p.breakupOctaves = 3;
    p.breakupSpeed = 0.3f;
    p.emitPyroFlag = 1;
    p.emitVelNoise = 40.0f;
    p.emitNoiseInvScale = 1.0f / 32.0f;
  }
  return p;
}

void BM_EmitSubstep(benchmark::State& state) {
  nmb::testing::setPoisonFreshMemory(false);
  SimSolver* sim = nullptr;
  if (!createSimSolver(&sim, 512, 1100, false, false) || !seedTiles(sim)) {
    state.SkipWithError("solver set-up failed");
    destroySimSolver(sim);
    return;
  }
  const SimParams params = emissionFrame(state.range(0) != 0);
  StepFrameValues frame;
  frame.activeCount = readSimActiveCount(sim);
  frame.speedCap = 1e9f;
  sim->stepFrame = &frame;
  for (auto _ : state) {
    runEmitStage(sim, params, 0);
    runEmittersStage(sim, params, 0);
    syncCudaStream(&sim->stream);
  }
  sim->stepFrame = nullptr;
  state.counters["tiles"] = frame.activeCount;
  state.counters["voxels_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()) * frame.activeCount *
                                                          32768.0,
                                                      benchmark::Counter::kIsRate);
  state.SetLabel(state.range(0) ? "breakup on" : "breakup off");
  destroySimSolver(sim);
}

}  // namespace

BENCHMARK(BM_EmitSubstep)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

BENCHMARK_MAIN();
