// OpenVDB's tools::poisson conjugate-gradient solver as the reference of the
// pressure bench: the same sparse domain (every voxel of the given 32^3
// tiles), the same operator ((sum of the six neighbours) - 6 x, a neighbour
// outside the domain holding farFieldWeight x the voxel's own value, as a
// boundary functor that lowers the diagonal by 1 - farFieldWeight) and the
// same right-hand side, solved by solveWithBoundaryConditionsAndPreconditioner
// until the max-norm of the residual is relativeError x that of the source.
// Built on its own as C++17: OpenVDB 10's reductions do not meet oneTBB's
// C++20 concept checks.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

enum class PoissonPreconditioner { Jacobi, IncompleteCholesky };

struct PoissonReferenceResult {
  double seconds = 0.0;        // the solve call: index tree, matrix, preconditioner, iterations
  int iterations = 0;
  double relativeError = 0.0;  // max-norm of the residual / max-norm of the source
  bool success = false;
};

using PoissonSource = float (*)(int32_t x, int32_t y, int32_t z);

PoissonReferenceResult runPoissonReference(const std::vector<std::array<int32_t, 3>>& tiles, PoissonSource source,
                                           float farFieldWeight, double relativeError, int maxIterations,
                                           PoissonPreconditioner preconditioner);
