// Pressure solve: time of the sparse multigrid's built-in solve and whether
// further V-cycles bring the max-norm of the residual down to 1e-4 of the
// source's, on a ball of about 500 and of about 4,000 active tiles with a
// noisy source, beside the time OpenVDB's
// tools::poisson::solveWithBoundaryConditionsAndPreconditioner (conjugate
// gradient with Jacobi and with incomplete-Cholesky preconditioning) on the
// same voxels, operator and source, takes to reach that target, in the same
// run. The multigrid runs with the built-in shape (3 levels, 20 coarsest
// sweep pairs) and with levels down to the smallest box (10 levels); per
// V-cycle it prints the residual factor.
// Figures are printed, not checked. The CPU device layer runs with
// fresh-memory poisoning off.
#include "nmb_cuda.h"
#include "bench_help.h"

#include "core/channel_pool.h"
#include "core/page_pool.h"
#include "core/sim_params.h"
#include "core/sim_solver.h"
#include "core/tile_grid.h"
#include "solver/mg2_solve.h"
#include "solver/mg2_vcycle.h"
#include "solver/mg_fine_level.h"
#include "solver/mg_hierarchy.h"

#include "nmb/testing.h"

#include "reference/poisson_reference.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr double kTarget = 1e-4;
constexpr float kFarFieldWeight = 0.99f;
constexpr int32_t kMaxCycles = 12;
constexpr int kMaxCgIterations = 2000;

using Tiles = std::vector<std::array<int32_t, 3>>;

float noisySource(int32_t x, int32_t y, int32_t z) {
  uint32_t h = static_cast<uint32_t>(x) * 73856093u ^ static_cast<uint32_t>(y) * 19349663u ^
               static_cast<uint32_t>(z) * 83492791u ^ 0x9e3779b9u;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  return static_cast<float>(h & 0xFFFFu) / 32767.5f - 1.0f;
}

// The tiles whose centres lie within the smallest radius that gives at least
// `count` tiles, around the origin.
Tiles ballOfTiles(int32_t count) {
  for (double r = 1.0;; r += 0.05) {
    Tiles out;
    const int32_t reach = static_cast<int32_t>(std::ceil(r));
    for (int32_t z = -reach; z < reach; ++z)
      for (int32_t y = -reach; y < reach; ++y)
        for (int32_t x = -reach; x < reach; ++x)
          if ((x + 0.5) * (x + 0.5) + (y + 0.5) * (y + 0.5) + (z + 0.5) * (z + 0.5) <= r * r) out.push_back({x, y, z});
    if (static_cast<int32_t>(out.size()) >= count) return out;
  }
}

double seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Slot i holds tile i; the tables are written as the step's claims leave them.
bool activateTiles(SimSolver* sim, const Tiles& tiles) {
  const int32_t n = static_cast<int32_t>(tiles.size());
  std::vector<int32_t> active(n);
  std::vector<uint64_t> slotKeys(sim->tileCapacity, kEmptyTileKey);
  std::vector<uint64_t> hashKeys(sim->hashSize, kEmptyTileKey);
  std::vector<int32_t> hashSlots(sim->hashSize, -1);
  for (int32_t s = 0; s < n; ++s) {
    const uint64_t key = makeTileKey(tiles[s][0], tiles[s][1], tiles[s][2]);
    active[s] = s;
    slotKeys[s] = key;
    uint32_t index = tileHashStart(key, sim->hashMask);
    while (hashKeys[index] != kEmptyTileKey) index = (index + 1) & static_cast<uint32_t>(sim->hashMask);
    hashKeys[index] = key;
    hashSlots[index] = s;
  }
  const uint64_t poolBytes = static_cast<uint64_t>(n) * kTileValues * sizeof(float);
  if (!commitChannelPool(&sim->pressureA, poolBytes) || !commitChannelPool(&sim->pressureB, poolBytes) ||
      !commitChannelPool(&sim->divergence, poolBytes))
    return false;
  sim->committedSlots = n;
  std::vector<float> block(kTileValues, 0.0f);
  for (int32_t s = 0; s < n; ++s) {
    for (int32_t z = 0; z < 32; ++z)
      for (int32_t y = 0; y < 32; ++y)
        for (int32_t x = 0; x < 32; ++x)
          block[tileValueIndex(0, x, y, z)] =
              noisySource(tiles[s][0] * 32 + x, tiles[s][1] * 32 + y, tiles[s][2] * 32 + z);
    cudaMemcpy(static_cast<float*>(sim->divergence.data) + static_cast<uint64_t>(s) * kTileValues, block.data(),
               kTileValues * 4, cudaMemcpyHostToDevice);
  }
  return cudaMemcpy(sim->activeList.data, active.data(), n * 4, cudaMemcpyHostToDevice) == cudaSuccess &&
         cudaMemcpy(sim->slotKeys.data, slotKeys.data(), slotKeys.size() * 8, cudaMemcpyHostToDevice) == cudaSuccess &&
         cudaMemcpy(sim->hashKeys.data, hashKeys.data(), hashKeys.size() * 8, cudaMemcpyHostToDevice) == cudaSuccess &&
         cudaMemcpy(sim->hashSlots.data, hashSlots.data(), hashSlots.size() * 4, cudaMemcpyHostToDevice) == cudaSuccess &&
         cudaMemcpy(sim->activeCount.data, &n, 4, cudaMemcpyHostToDevice) == cudaSuccess;
}

struct Norms {
  double max = 0.0;
  double l2 = 0.0;
};

// Max and L2 norms of the cores of a float pool over the active tiles.
Norms coreNorms(SimSolver* sim, const ChannelPool& pool, int32_t n) {
  cudaStreamSynchronize(sim->stream.stream);
  std::vector<float> block(kTileValues);
  Norms out;
  for (int32_t s = 0; s < n; ++s) {
    cudaMemcpy(block.data(), static_cast<const float*>(pool.data) + static_cast<uint64_t>(s) * kTileValues,
               kTileValues * 4, cudaMemcpyDeviceToHost);
    for (int32_t z = 0; z < 32; ++z)
      for (int32_t y = 0; y < 32; ++y)
        for (int32_t x = 0; x < 32; ++x) {
          const double v = block[tileValueIndex(0, x, y, z)];
          out.max = std::max(out.max, std::fabs(v));
          out.l2 += v * v;
        }
  }
  out.l2 = std::sqrt(out.l2);
  return out;
}

Norms residualNorms(SimSolver* sim, int32_t n) {
  launchMgResidualL0(n, sim->activeList.as<int32_t>(), sim->faceNeighbours.as<int32_t>(),
                     static_cast<float*>(sim->pressureA.data), static_cast<float*>(sim->divergence.data),
                     static_cast<float*>(sim->pressureB.data), kFarFieldWeight, sim->stream.stream);
  return coreNorms(sim, sim->pressureB, n);
}

struct Shape {
  const char* name;
  int32_t levels;
  int32_t coarsestSweeps;
};

// The built-in solve (two V-cycles from scratch, the hierarchy built anew)
// timed; then V-cycles from there until the max-norm target or the cap, each
// cycle's L2 residual factor printed.
void benchMultigrid(SimSolver* sim, int32_t n, const Shape& shape) {
  SimParams params{};
  params.farFieldAlpha = kFarFieldWeight;
  params.jacobiIters = 20;
  params.mgLevels = shape.levels;
  params.mgBottom = shape.coarsestSweeps;
  params.mgCycles = 2;
  const cudaStream_t stream = sim->stream.stream;
  const Norms b = coreNorms(sim, sim->divergence, n);
  releaseMgHierarchy(sim);
  cudaStreamSynchronize(stream);
  const auto t0 = std::chrono::steady_clock::now();
  mg2Solve(sim, params, n, stream);
  cudaStreamSynchronize(stream);
  const double solve = seconds(t0);
  auto* h = static_cast<SparseMgHierarchy*>(sim->mgHierarchy);
  Norms r = residualNorms(sim, n);
  std::printf("  multigrid, %s (%d coarse levels): built-in solve (2 V-cycles) %.2f s, residual max %.2e, "
              "L2 %.2e of the source\n",
              shape.name, h ? h->levelCount : 0, solve, r.max / b.max, r.l2 / b.l2);
  std::printf("    L2 residual factor of V-cycles 3..:");
  std::fflush(stdout);
  int32_t cycles = 2;
  double previous = r.l2;
  while (r.max > kTarget * b.max && cycles < kMaxCycles && h) {
    h->residual = static_cast<float*>(sim->pressureB.data);
    mg2VCycle(h, sim, n, static_cast<float*>(sim->pressureA.data), static_cast<float*>(sim->divergence.data),
              kFarFieldWeight, kMgSweepsPerLevel, shape.coarsestSweeps, stream);
    h->residual = nullptr;
    ++cycles;
    r = residualNorms(sim, n);
    std::printf(" %.3f", r.l2 / previous);
    std::fflush(stdout);
    previous = r.l2;
  }
  const bool reached = r.max <= kTarget * b.max;
  std::printf("\n    1e-4 of the source (max norm) %s after %d V-cycles (residual max %.2e, L2 %.2e); "
              "about %.2f s\n",
              reached ? "reached" : "NOT reached", cycles, r.max / b.max, r.l2 / b.l2, solve / 2 * cycles);
  std::fflush(stdout);
}

uint64_t availableHostBytes() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  uint64_t value = 0;
  std::string unit;
  while (meminfo >> key >> value >> unit)
    if (key == "MemAvailable:") return value * 1024;
  return 0;
}

void benchOpenVdb(const Tiles& tiles) {
  // Matrix (7 doubles and 7 indices a row), the preconditioner's copy and the
  // CG vectors: about 220 bytes per voxel.
  const uint64_t voxels = static_cast<uint64_t>(tiles.size()) * 32768;
  const uint64_t needed = voxels * 220;
  const uint64_t available = availableHostBytes();
  if (needed > available) {
    std::printf("  OpenVDB PCG: skipped, needs about %.1f GB, %.1f GB available\n", needed / 1e9, available / 1e9);
    return;
  }
  const struct {
    const char* name;
    PoissonPreconditioner pc;
  } runs[] = {{"Jacobi", PoissonPreconditioner::Jacobi},
              {"incomplete Cholesky", PoissonPreconditioner::IncompleteCholesky}};
  for (const auto& run : runs) {
    const PoissonReferenceResult r =
        runPoissonReference(tiles, noisySource, kFarFieldWeight, kTarget, kMaxCgIterations, run.pc);
    std::printf("  OpenVDB PCG, %s preconditioner: %s after %d iterations (residual max %.2e of the source) "
                "in %.2f s\n",
                run.name, r.success ? "reached 1e-4" : "NOT reached", r.iterations, r.relativeError, r.seconds);
    std::fflush(stdout);
  }
}

}  // namespace

// Arguments: the tile counts of the balls (500 and 4000 when none are given).
int main(int argc, char** argv) {
  answerBenchHelp(argc, argv, "pressure_bench [tiles...]: the sparse multigrid solve on balls of about the given active tile counts (default 500 and 4000), beside OpenVDB's Poisson solver.");
  nmb::testing::setPoisonFreshMemory(false);
  cuInit(0);
  const Shape shapes[] = {{"built-in shape", 3, 20}, {"levels to the smallest box", 10, 40}};
  std::vector<int32_t> targets;
  for (int i = 1; i < argc; ++i) targets.push_back(std::max(1, std::atoi(argv[i])));
  if (targets.empty()) targets = {500, 4000};
  const bool skipVdb = std::getenv("PB_NOVDB") != nullptr;
  for (int32_t target : targets) {
    const Tiles tiles = ballOfTiles(target);
    const int32_t n = static_cast<int32_t>(tiles.size());
    // Three float pools of the device layer's host memory, and a margin.
    const uint64_t needed = static_cast<uint64_t>(n) * kTileValues * sizeof(float) * 4;
    if (needed > availableHostBytes()) {
      std::printf("pressure bench: %d tiles skipped, the multigrid needs about %.1f GB, %.1f GB available\n", n,
                  needed / 1e9, availableHostBytes() / 1e9);
      continue;
    }
    std::printf("pressure bench: a ball of %d tiles (%.1f Mvoxel), noisy source, far-field weight %.2f, "
                "cpu device layer\n",
                n, n * 32768.0 * 1e-6, kFarFieldWeight);
    std::fflush(stdout);
    SimSolver* sim = nullptr;
    if (!createSimSolver(&sim, 4096, n, false, false) || !activateTiles(sim, tiles)) {
      std::fprintf(stderr, "pressure bench: solver set-up for %d tiles failed\n", n);
      destroySimSolver(sim);
      return 1;
    }
    for (const Shape& shape : shapes) benchMultigrid(sim, n, shape);
    destroySimSolver(sim);
    if (!skipVdb) benchOpenVdb(tiles);
  }
  return 0;
}
