#include "nmb_cuda.h"

#include "solver/mg2_vcycle.h"

#include "core/sim_solver.h"
#include "solver/mg_dense_level.h"
#include "solver/mg_fine_level.h"
#include "solver/mg_hierarchy.h"
#include "solver/mg_sparse_level.h"

namespace {

MgDims dimsOf(const MgLevel& level) { return MgDims{level.nx, level.ny, level.nz}; }

void clearLevel(float* values, const MgLevel& level, cudaStream_t stream) {
  cudaMemsetAsync(values, 0, static_cast<size_t>(dimsOf(level).cells()) * sizeof(float), stream);
}

}  // namespace

// Restriction sums the residual of the 8 children with weight g_mgRScale
// (0.5), so a coarse boundary face, which covers 4 fine faces, must leak
// twice as much per halving for the constant mode to see the same operator
// at every level. With an unchanged weight the coarse levels under-rate the
// leak and over-correct the smooth modes, and the cycle stalls.
float mgLevelFarFieldWeight(float w, int32_t depth) {
  const float level = 1.0f - static_cast<float>(1 << depth) * (1.0f - w);
  return fminf(fmaxf(level, 0.0f), 1.0f);
}

void mg2VCycle(SparseMgHierarchy* h, SimSolver* sim, int32_t activeCount, float* x, const float* b,
               float farFieldWeight, int32_t sweeps, int32_t coarsestSweeps, cudaStream_t stream) {
  if (!h || !sim || activeCount <= 0 || h->levelCount < 1) return;
  const int32_t* list = sim->activeList.as<int32_t>();
  const uint64_t* keys = sim->slotKeys.as<uint64_t>();
  const int32_t* faces = sim->faceNeighbours.as<int32_t>();
  const float w = farFieldWeight;
  const int32_t levels = h->levelCount;

  // Fine level: smooth, then hand the residual down to L1.
  for (int32_t s = 0; s < sweeps; ++s) {
    launchMgRbgsL0(activeCount, list, faces, x, b, 0, w, stream);
    launchMgRbgsL0(activeCount, list, faces, x, b, 1, w, stream);
  }
  launchMgResidualL0(activeCount, list, faces, x, b, h->residual, w, stream);
  launchRestrictFineToL1(activeCount, list, h->residual, h->l1Rhs, stream);

  // Every coarse solution starts from zero.
  launchL1Zero(activeCount, list, h->l1Solution, stream);
  for (int32_t i = 1; i < levels; ++i) clearLevel(h->levels[i].x, h->levels[i], stream);

  const float w1 = mgLevelFarFieldWeight(w, 1);
  const int32_t l1Sweeps = levels == 1 ? coarsestSweeps : sweeps;
  for (int32_t s = 0; s < l1Sweeps; ++s) {
    launchL1Smooth(activeCount, list, faces, h->l1Solution, h->l1Rhs, 0, w1, stream);
    launchL1Smooth(activeCount, list, faces, h->l1Solution, h->l1Rhs, 1, w1, stream);
  }

  if (levels > 1) {
    const MgLevel& l2 = h->levels[1];
    const int32_t l2Dims[3] = {l2.nx, l2.ny, l2.nz};
    clearLevel(l2.b, l2, stream);
    launchRestrictL1ToL2(activeCount, list, keys, faces, h->l1Solution, h->l1Rhs, l2.b, h->boxOrigin, l2Dims, w1,
                         stream);

    // Down the dense levels to the coarsest.
    for (int32_t i = 1; i < levels; ++i) {
      const MgLevel& level = h->levels[i];
      const bool coarsest = i == levels - 1;
      const int32_t n = coarsest ? coarsestSweeps : sweeps;
      const float wl = mgLevelFarFieldWeight(w, i + 1);
      for (int32_t s = 0; s < n; ++s) {
        launchDenseSmooth(level.x, level.b, level.mask, dimsOf(level), 0, wl, stream);
        launchDenseSmooth(level.x, level.b, level.mask, dimsOf(level), 1, wl, stream);
      }
      if (!coarsest) {
        const MgLevel& coarser = h->levels[i + 1];
        launchDenseRestrict(level.x, level.b, level.mask, dimsOf(level), coarser.b, coarser.mask, dimsOf(coarser), wl,
                            stream);
      }
    }
    // Back up to L2.
    for (int32_t i = levels - 2; i >= 1; --i) {
      const MgLevel& level = h->levels[i];
      const MgLevel& coarser = h->levels[i + 1];
      const float wl = mgLevelFarFieldWeight(w, i + 1);
      launchDenseProlong(level.x, level.mask, dimsOf(level), coarser.x, coarser.mask, dimsOf(coarser),
                         mgLevelFarFieldWeight(w, i + 2), stream);
      for (int32_t s = 0; s < sweeps; ++s) {
        launchDenseSmooth(level.x, level.b, level.mask, dimsOf(level), 1, wl, stream);
        launchDenseSmooth(level.x, level.b, level.mask, dimsOf(level), 0, wl, stream);
      }
    }
    launchProlongL2ToL1(activeCount, list, keys, h->l1Solution, l2.x, l2.mask, h->boxOrigin, l2Dims, mgLevelFarFieldWeight(w, 2),
                        stream);
    for (int32_t s = 0; s < sweeps; ++s) {
      launchL1Smooth(activeCount, list, faces, h->l1Solution, h->l1Rhs, 1, w1, stream);
      launchL1Smooth(activeCount, list, faces, h->l1Solution, h->l1Rhs, 0, w1, stream);
    }
  }

  // Correct the fine level and smooth again.
  launchProlongL1ToFine(activeCount, list, keys, faces, sim->hashKeys.as<uint64_t>(), sim->hashSlots.as<int32_t>(),
                        sim->hashMask, x, h->l1Solution, w1, stream);
  for (int32_t s = 0; s < sweeps; ++s) {
    launchMgRbgsL0(activeCount, list, faces, x, b, 1, w, stream);
    launchMgRbgsL0(activeCount, list, faces, x, b, 0, w, stream);
  }
}
