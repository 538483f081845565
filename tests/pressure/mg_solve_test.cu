// The multigrid solve on sparse domains: the residual falls by the same
// factor per V-cycle whatever the domain's size, a random divergent velocity
// on many tiles loses its divergence by the built-in solve's factor, the
// solve falls back to Jacobi when the hierarchy cannot be built, and an error
// an earlier stage left pending stays for the step.
#include "nmb_cuda.h"

#include "mg_domain.h"

#include "core/sim_utils.h"
#include "solver/mg2_solve.h"
#include "solver/mg2_vcycle.h"
#include "solver/mg_hierarchy.h"
#include "solver/projection.h"

#include "nmb/testing.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace mg_test {
namespace {

float* floatOf(ChannelPool& p) { return static_cast<float*>(p.data); }

// What a V-cycle of the built-in shape (2 sweep pairs, 20 on the coarsest
// level, every level under the fine level's far-field rule)
// delivers from x = 0: the first cycle takes the rough part of the residual
// away, the second mostly what the coarse levels still see. The built-in two
// cycles divide the residual by 100 at least.
constexpr double kFirstCycleFactor = 0.1;
constexpr double kSecondCycleFactor = 0.3;
constexpr double kBuiltInSolveFactor = 1.0 / 100.0;
// How far the factor of one cycle may differ between domain sizes. The
// smallest domain has L1 as its coarsest level (32^3 cells), where the
// built-in coarsest sweeps leave the most of the smoothest mode: its second
// cycle is the slowest (about 0.24 against 0.13).
constexpr double kFactorSpread = 0.12;

class MgSolveTest : public MgDomainTest {
 protected:
  // Residual norms after each of `cycles` V-cycles from x = 0 (entry 0 is the
  // right-hand side's norm).
  std::vector<double> residualsPerCycle(int32_t cycles) {
    std::vector<double> out;
    const std::vector<float> b = readCores(sim_->divergence);
    out.push_back(norm(b));
    params_.mgCycles = 1;
    EXPECT_EQ(mg2Solve(sim_, params_, activeCount(), stream()), 0);
    out.push_back(residualNorm(readCores(sim_->pressureA), b, 0.99));
    auto* h = static_cast<SparseMgHierarchy*>(sim_->mgHierarchy);
    for (int32_t c = 1; c < cycles; ++c) {
      h->residual = floatOf(sim_->pressureB);
      mg2VCycle(h, sim_, activeCount(), floatOf(sim_->pressureA), floatOf(sim_->divergence), 0.99f,
                kMgSweepsPerLevel, params_.mgBottom, stream());
      h->residual = nullptr;
      EXPECT_EQ(cudaGetLastError(), cudaSuccess);
      out.push_back(residualNorm(readCores(sim_->pressureA), b, 0.99));
    }
    return out;
  }

  // Divergence of random face velocities over the box (the velocity of a
  // voxel is the one through its low faces), as the divergence kernel forms it.
  void setRandomDivergence(uint32_t seed) {
    const int32_t ex = edge_[0] + 1, ey = edge_[1] + 1, ez = edge_[2] + 1;
    auto index = [&](int32_t x, int32_t y, int32_t z) { return (static_cast<size_t>(z) * ey + y) * ex + x; };
    std::vector<float> u(static_cast<size_t>(ex) * ey * ez), v(u.size()), w(u.size());
    for (int32_t z = 0; z < ez; ++z)
      for (int32_t y = 0; y < ey; ++y)
        for (int32_t x = 0; x < ex; ++x) {
          u[index(x, y, z)] = voxelNoise(x, y, z, seed);
          v[index(x, y, z)] = voxelNoise(x, y, z, seed + 1);
          w[index(x, y, z)] = voxelNoise(x, y, z, seed + 2);
        }
    fillCores(sim_->divergence, [&](int32_t gx, int32_t gy, int32_t gz) {
      const int32_t x = gx - origin_[0] * 32, y = gy - origin_[1] * 32, z = gz - origin_[2] * 32;
      return ((u[index(x + 1, y, z)] - u[index(x, y, z)]) + (v[index(x, y + 1, z)] - v[index(x, y, z)])) +
             (w[index(x, y, z + 1)] - w[index(x, y, z)]);
    });
  }
};

struct SizeCase {
  const char* name;
  int32_t tiles[3];
  int32_t levelCount;
};

// Multigrid's promise: the work per cycle grows with the domain, the residual
// reduction per cycle does not.
TEST_F(MgSolveTest, ResidualFallsByTheSameFactorPerCycleAtEverySize) {
  const SizeCase cases[] = {
      {"2x2x2 tiles, L1 only", {2, 2, 2}, 1},
      {"4x4x2 tiles, L1 and L2", {4, 4, 2}, 2},
      {"8x8x2 tiles, three levels", {8, 8, 2}, 3},
  };
  std::vector<std::vector<double>> factors;
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    activate(tilesOfBox(c.tiles[0], c.tiles[1], c.tiles[2]));
    fillCores(sim_->divergence, [](int32_t x, int32_t y, int32_t z) { return voxelNoise(x, y, z, 11); });
    const std::vector<double> r = residualsPerCycle(2);
    EXPECT_EQ(static_cast<SparseMgHierarchy*>(sim_->mgHierarchy)->levelCount, c.levelCount);
    factors.push_back({r[1] / r[0], r[2] / r[1]});
    std::printf("  %s: residual factors %.3f, %.3f\n", c.name, factors.back()[0], factors.back()[1]);
    EXPECT_LT(factors.back()[0], kFirstCycleFactor);
    EXPECT_LT(factors.back()[1], kSecondCycleFactor);
    EXPECT_LT(r[2], kBuiltInSolveFactor * r[0]);
  }
  for (size_t i = 1; i < factors.size(); ++i)
    for (size_t cycle = 0; cycle < 2; ++cycle)
      EXPECT_NEAR(factors[i][cycle], factors[0][cycle], kFactorSpread) << cases[i].name << ", cycle " << cycle + 1;
}

// Cycle after cycle the coarse levels must see the same problem as the fine
// level, far-field leak included, or the smooth modes are over-corrected:
// the factor then creeps towards 1 under the built-in coarsest sweeps and
// passes 1 once the coarsest level is solved well. On a small ball with
// holes (three levels) every one of ten cycles divides the residual by a
// fixed factor at least.
struct SteadyCase {
  const char* name;
  int32_t coarsestSweeps;  // 0: the built-in setting
  double factor;
};

// The coarse far-field weight doubles the fine level's leak per halving while
// that leaves a weight of 0 or more, and stops at 0 (a zero-pressure face)
// below: 1 - 2^depth (1 - w) holds for w >= 1 - 2^-depth.
TEST(MgLevelWeight, DoublesTheLeakPerHalvingAndNeverGoesNegative) {
  struct Case {
    float w;
    int32_t depth;
    float want;
  };
  const Case cases[] = {
      {0.99f, 1, 0.98f}, {0.99f, 3, 0.92f}, {0.75f, 2, 0.0f},  {0.5f, 1, 0.0f}, {1.0f, 4, 1.0f},
      {0.3f, 1, 0.0f},   {0.0f, 1, 0.0f},   {0.9f, 4, 0.0f},   {0.0f, 3, 0.0f},
  };
  for (const Case& c : cases) EXPECT_NEAR(mgLevelFarFieldWeight(c.w, c.depth), c.want, 1e-6f) << c.w << " " << c.depth;
}

TEST_F(MgSolveTest, EveryCycleOfTenReducesTheResidualWithoutStalling) {
  const SteadyCase cases[] = {
      {"built-in coarsest sweeps", 0, 0.75},
      {"coarsest level solved closely", 100, 0.2},
  };
  for (const SteadyCase& c : cases) {
    SCOPED_TRACE(c.name);
    activate(tilesOfBox(5, 5, 3, [](int32_t x, int32_t y, int32_t z) {
      const float dx = x - 2.0f, dy = y - 2.0f, dz = z - 1.0f;
      return dx * dx + dy * dy + dz * dz < 6.0f && voxelNoise(x, y, z, 3) > -0.6f;
    }));
    setRandomDivergence(17);
    if (c.coarsestSweeps > 0) params_.mgBottom = c.coarsestSweeps;
    const std::vector<double> r = residualsPerCycle(10);
    EXPECT_EQ(static_cast<SparseMgHierarchy*>(sim_->mgHierarchy)->levelCount, 3);
    std::printf("  %s, %d tiles, factors:", c.name, activeCount());
    for (size_t k = 1; k < r.size(); ++k) std::printf(" %.3f", r[k] / r[k - 1]);
    std::printf("\n");
    for (size_t k = 1; k < r.size(); ++k) {
      ASSERT_TRUE(std::isfinite(r[k]));
      // Below about 1e-6 of the start the float residual is rounding noise.
      if (r[k - 1] < 1e-6 * r[0]) break;
      EXPECT_LT(r[k], c.factor * r[k - 1]) << "cycle " << k;
    }
  }
}

// A ball of tiles with holes, so tiles miss face, edge and corner neighbours
// inside the box; the divergence of a random velocity after the built-in
// solve is its residual (the projection identity), which the solve divides
// by its factor; the solution is finite and the hierarchy is used, not the
// fallback.
TEST_F(MgSolveTest, RandomDivergenceOnASparseBallFallsByTheSolveFactor) {
  // 93 of the box's 180 tiles; five tiles across is the least box with
  // three levels.
  activate(tilesOfBox(6, 6, 5, [](int32_t x, int32_t y, int32_t z) {
    const float dx = x - 2.5f, dy = y - 2.5f, dz = z - 2.0f;
    return dx * dx + dy * dy + dz * dz < 9.0f && voxelNoise(x, y, z, 5) > -0.7f;
  }));
  ASSERT_GT(activeCount(), 80);
  setRandomDivergence(21);
  const std::vector<float> b = readCores(sim_->divergence);
  ASSERT_EQ(mg2Solve(sim_, params_, activeCount(), stream()), 0);
  const std::vector<float> p = readCores(sim_->pressureA);
  for (float v : p) ASSERT_TRUE(std::isfinite(v));
  const double before = norm(b), after = residualNorm(p, b, 0.99);
  std::printf("  %d tiles: divergence %.3e -> %.3e (factor %.4f)\n", activeCount(), before, after, after / before);
  EXPECT_LT(after, kBuiltInSolveFactor * before);
  const auto* h = static_cast<SparseMgHierarchy*>(sim_->mgHierarchy);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(h->built);
  EXPECT_EQ(h->levelCount, 3);
  EXPECT_EQ(h->residual, nullptr) << "pressureB is only borrowed during the solve";
}

// Any allocation of the build failing: the solve is the Jacobi fallback's,
// bit for bit, in the buffer its iteration count gives; the next solve builds
// the hierarchy and runs the multigrid.
TEST_F(MgSolveTest, HierarchyAllocationFailureFallsBackToJacobi) {
  activate(tilesOfBox(4, 4, 2));
  setRandomDivergence(3);
  params_.jacobiIters = 7;
  ASSERT_EQ(launchComputeFaceNbr(sim_, activeCount(), stream()), cudaSuccess);
  ASSERT_EQ(mg2FallbackJacobi(sim_, params_, activeCount(), stream()), 1);
  const std::vector<float> jacobi = readCores(sim_->pressureB);
  for (uint64_t nth : {1u, 2u, 4u}) {
    SCOPED_TRACE(nth);
    releaseMgHierarchy(sim_);
    fillCores(sim_->pressureA, [](int32_t, int32_t, int32_t) { return 5.0f; });
    fillCores(sim_->pressureB, [](int32_t, int32_t, int32_t) { return 5.0f; });
    nmb::testing::failNthAllocation(nth);
    EXPECT_EQ(mg2Solve(sim_, params_, activeCount(), stream()), 1);
    nmb::testing::failNthAllocation(0);
    const std::vector<float> p = readCores(sim_->pressureB);
    EXPECT_EQ(std::memcmp(p.data(), jacobi.data(), p.size() * sizeof(float)), 0);
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
    EXPECT_EQ(sim_->stepError, cudaSuccess) << "a handled allocation failure does not fail the step";
  }
  EXPECT_EQ(mg2Solve(sim_, params_, activeCount(), stream()), 0);
  const std::vector<float> b = readCores(sim_->divergence);
  EXPECT_LT(residualNorm(readCores(sim_->pressureA), b, 0.99), 0.5 * residualNorm(jacobi, b, 0.99));
}

// A launch an earlier stage got refused leaves its error pending: the solve
// keeps it for the step's end instead of taking it as its own, and solves.
TEST_F(MgSolveTest, EarlierStageErrorStaysForTheStep) {
  activate(tilesOfBox(2, 2, 1));
  setRandomDivergence(9);
  NMB_LAUNCH(clearTileKernel, 0, dim3(32, 32), 0, stream())(sim_->activeList.as<int32_t>(), floatOf(sim_->pressureA), 0.0f);
  ASSERT_EQ(cudaPeekAtLastError(), cudaErrorInvalidConfiguration);
  EXPECT_EQ(mg2Solve(sim_, params_, activeCount(), stream()), 0);
  EXPECT_EQ(sim_->stepError, cudaErrorInvalidConfiguration);
  const std::vector<float> b = readCores(sim_->divergence);
  EXPECT_LT(residualNorm(readCores(sim_->pressureA), b, 0.99), kBuiltInSolveFactor * norm(b));
}

}  // namespace
}  // namespace mg_test
