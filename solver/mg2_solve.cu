#include "nmb_cuda.h"

#include "solver/mg2_solve.h"

#include "core/gpu_memory.h"
#include "core/sim_solver.h"
#include "core/sim_utils.h"
#include "core/tile_grid.h"
#include "core/tuning.h"
#include "solver/mg2_vcycle.h"
#include "solver/mg_fine_level.h"
#include "solver/mg_hierarchy.h"
#include "solver/mg_level_masks.h"
#include "solver/pressure_operator.h"
#include "solver/projection.h"
#include "solver/transport_sampling.h"

using namespace transport;

namespace {

constexpr int32_t kFlatThreads = 256;

// Settings of the solve, stored by the first call in the process (with the
// restriction scale uploaded); the SimParams values override them per call.
struct MgSettings {
  bool stored = false;
  int32_t sweepsPerLevel = 0;
  int32_t levels = 0;
  int32_t coarsestSweeps = 0;
  int32_t cycles = 0;
};
MgSettings g_mgSettings;

void storeMgSettings() {
  if (g_mgSettings.stored) return;
  g_mgSettings = MgSettings{true, kMgSweepsPerLevel, kMgDefaultLevels, kMgDefaultCoarsestSweeps, kMgDefaultCycles};
  const float scale = kMgRestrictScale;
  cudaMemcpyToSymbol(g_mgRScale, &scale, sizeof(scale));
}

float* floatPool(ChannelPool& pool) { return static_cast<float*>(pool.data); }

}  // namespace

__global__ void computeFaceNbrKernel(int32_t activeCount, const int32_t* activeList, const uint64_t* slotKeys,
                                     const uint64_t* hashKeys, const int32_t* hashSlots, int32_t hashMask,
                                     int32_t* faceNeighbours) {
  const int64_t index = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (index >= static_cast<int64_t>(activeCount) * 6) return;
  const int32_t face = static_cast<int32_t>(index % 6);
  const int32_t slot = activeList[index / 6];
  int32_t found = -1;
  if (hashMask >= 0) {
    const uint64_t key = slotKeys[slot];
    const int32_t step = (face & 1) ? 1 : -1;
    const int32_t axis = face >> 1;
    const uint64_t nkey = makeTileKey(tileKeyX(key) + (axis == 0 ? step : 0), tileKeyY(key) + (axis == 1 ? step : 0),
                                      tileKeyZ(key) + (axis == 2 ? step : 0));
    found = lookupTileSlot(nkey, hashKeys, hashSlots, hashMask);
  }
  faceNeighbours[static_cast<int64_t>(slot) * 6 + face] = found;
}

__global__ void __launch_bounds__(1024) jacobiFusedKernel(const int32_t* activeList, const int32_t* faceNeighbours,
                                                          const float* src, const float* b, float* dst,
                                                          float farFieldWeight) {
  const int32_t slot = activeList[blockIdx.x];
  const int32_t x = threadIdx.x, y = threadIdx.y;
  const pressure::FaceSlots nb = pressure::loadFaceSlots(faceNeighbours, slot);
  const float* s = tileCore(src, slot);
  const float* r = tileCore(b, slot);
  float* d = tileCore(dst, slot);
  for (int32_t z = 0; z < kTileSize; ++z) {
    const int32_t i = at(x, y, z);
    d[i] = (pressure::neighbourSum(src, s, nb, x, y, z, s[i], farFieldWeight) - r[i]) * (1.0f / 6.0f);
  }
}

cudaError_t launchComputeFaceNbr(SimSolver* sim, int32_t activeCount, cudaStream_t stream) {
  if (activeCount <= 0) return cudaSuccess;
  const int32_t blocks = static_cast<int32_t>((static_cast<int64_t>(activeCount) * 6 + kFlatThreads - 1) / kFlatThreads);
  NMB_LAUNCH(computeFaceNbrKernel, blocks, kFlatThreads, 0, stream)
  (activeCount, sim->activeList.as<int32_t>(), sim->slotKeys.as<uint64_t>(), sim->hashKeys.as<uint64_t>(),
   sim->hashSlots.as<int32_t>(), sim->hashMask, sim->faceNeighbours.as<int32_t>());
  return cudaPeekAtLastError();
}

int32_t mg2FallbackJacobi(SimSolver* sim, const SimParams& params, int32_t activeCount, cudaStream_t stream) {
  if (activeCount <= 0) return 0;
  const int32_t* list = sim->activeList.as<int32_t>();
  float* buffers[2] = {floatPool(sim->pressureA), floatPool(sim->pressureB)};
  launchClearTile(activeCount, list, buffers[0], 0.0f, stream);
  launchClearTile(activeCount, list, buffers[1], 0.0f, stream);
  const int32_t iterations = params.jacobiIters >= 1 ? params.jacobiIters : kJacobiDefaultIters;
  const float w = farFieldWeight(params);
  int32_t src = 0;
  for (int32_t n = 0; n < iterations; ++n) {
    NMB_LAUNCH(jacobiFusedKernel, activeCount, dim3(32, 32), 0, stream)
    (list, sim->faceNeighbours.as<int32_t>(), buffers[src], floatPool(sim->divergence), buffers[1 - src], w);
    src = 1 - src;
  }
  return src;
}

int32_t mg2Solve(SimSolver* sim, const SimParams& params, int32_t activeCount, cudaStream_t stream) {
  if (!sim || activeCount <= 0) return 0;
  // An error an earlier stage left pending is kept for the step to report;
  // the checks below then see only the solve's own.
  latchStepError(sim);
  storeMgSettings();
  const int32_t levelsKnob = params.mgLevels > 0 ? params.mgLevels : g_mgSettings.levels;
  const int32_t coarsestSweeps = params.mgBottom > 0 ? params.mgBottom : g_mgSettings.coarsestSweeps;
  const int32_t cycles = params.mgCycles > 0 ? params.mgCycles : g_mgSettings.cycles;
  const float w = farFieldWeight(params);

  launchComputeFaceNbr(sim, activeCount, stream);
  SparseMgHierarchy* h = nullptr;
  if (!ensureMgHierarchy(sim, activeCount, levelsKnob, stream, &h)) return mg2FallbackJacobi(sim, params, activeCount, stream);
  bool failed = !checkCudaError(nullptr);
  buildMgLevelMasks(h, sim, activeCount, stream);
  failed = !checkCudaError(nullptr) || failed;

  float* x = floatPool(sim->pressureA);
  const float* b = floatPool(sim->divergence);
  h->residual = floatPool(sim->pressureB);
  launchZeroL0(activeCount, sim->activeList.as<int32_t>(), x, stream);
  for (int32_t c = 0; c < cycles; ++c) {
    mg2VCycle(h, sim, activeCount, x, b, w, g_mgSettings.sweepsPerLevel, coarsestSweeps, stream);
    failed = !checkCudaError(nullptr) || failed;
  }
  failed = !checkCudaError(nullptr) || failed;
  h->residual = nullptr;
  if (!failed) return 0;
  return mg2FallbackJacobi(sim, params, activeCount, stream);
}
