/*
 * Turns the tile list into an active-voxel tree holding the source, runs OpenVDB's preconditioned
 * conjugate gradient on it, and reports the solver's own figures. The solution itself is
 * discarded.
 */
#include "poisson_reference.h"

#include <openvdb/openvdb.h>
#include <openvdb/tools/PoissonSolver.h>
#include <openvdb/util/NullInterrupter.h>

#include <chrono>

namespace {

// An exterior neighbour holds w x the voxel's value: the voxel's diagonal
// entry loses 1 - w instead of the whole neighbour.
struct FarFieldBoundary {
  double loss;
  void operator()(const openvdb::Coord&, const openvdb::Coord&, double&, double& diagonal) const {
    // The solver takes 1 off the diagonal for each neighbour inside the domain and calls this for
    // each one outside. With a weight of 0.99, a voxel with one outside neighbour ends at -5 -
    // 0.01 = -5.01.
    diagonal -= loss;
  }
};

}  // namespace

PoissonReferenceResult runPoissonReference(const std::vector<std::array<int32_t, 3>>& tiles, PoissonSource source,
                                           float farFieldWeight, double relativeError, int maxIterations,
                                           PoissonPreconditioner preconditioner) {
  using namespace openvdb;
  initialize();
  FloatGrid::Ptr grid = FloatGrid::create(0.0f);
  auto acc = grid->getAccessor();
  for (const auto& t : tiles)
    for (int32_t z = 0; z < 32; ++z)
      for (int32_t y = 0; y < 32; ++y)
        for (int32_t x = 0; x < 32; ++x) {
          const int32_t gx = t[0] * 32 + x, gy = t[1] * 32 + y, gz = t[2] * 32 + z;
          // Active voxels define the solve domain, so a voxel is switched on even where its source
          // is zero.
          acc.setValueOn(Coord(gx, gy, gz), source(gx, gy, gz));
        }

  math::pcg::State state = math::pcg::terminationDefaults<double>();
  // The state carries the limits into the solve and is overwritten with the results; a zero
  // absolute error leaves the relative one as the convergence test.
  state.iterations = maxIterations;
  state.relativeError = relativeError;
  state.absoluteError = 0.0;
  util::NullInterrupter interrupter;
  const FarFieldBoundary boundary{1.0 - farFieldWeight};
  const auto t0 = std::chrono::steady_clock::now();
  // The preconditioner is a template argument, so the runtime choice needs one call per type.
  if (preconditioner == PoissonPreconditioner::Jacobi) {
    using Pc = math::pcg::JacobiPreconditioner<tools::poisson::LaplacianMatrix>;
    tools::poisson::solveWithBoundaryConditionsAndPreconditioner<Pc>(grid->tree(), boundary, state, interrupter);
  } else {
    using Pc = math::pcg::IncompleteCholeskyPreconditioner<tools::poisson::LaplacianMatrix>;
    tools::poisson::solveWithBoundaryConditionsAndPreconditioner<Pc>(grid->tree(), boundary, state, interrupter);
  }
  PoissonReferenceResult out;
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  out.iterations = state.iterations;
  out.relativeError = state.relativeError;
  out.success = state.success;
  return out;
}
