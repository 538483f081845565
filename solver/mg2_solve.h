// Pressure solve of the pressure stage: find p on the cores of the active
// tiles with (sum of the six neighbours of p) - 6 p = divergence, unit spacing,
// a missing neighbour tile holding `farFieldWeight` x the cell's own value.
//
// `mg2Solve` rebuilds the face-neighbour table, then runs `mgCycles` V-cycles
// of the sparse two-level multigrid (mg2_vcycle.h) from x = 0 in
// `pressureA`, with `pressureB` as the residual. When the hierarchy cannot be
// built or a CUDA error is pending after any phase, a fused Jacobi iteration
// between `pressureA` and `pressureB` (`mg2FallbackJacobi`) replaces the result.
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "nmb_cuda.h"

#include "core/sim_params.h"

#include <cstdint>

struct SimSolver;

// Jacobi iterations of the fallback when `jacobiIters` is below 1.
constexpr int32_t kJacobiDefaultIters = 40;
// Multigrid shape when the SimParams value is 0 or less: coarse levels
// (`mgLevels`), sweep pairs of the coarsest level (`mgBottom`), V-cycles
// (`mgCycles`).
constexpr int32_t kMgDefaultLevels = 3;
constexpr int32_t kMgDefaultCoarsestSweeps = 40;
constexpr int32_t kMgDefaultCycles = 2;

// Flat kernel, one thread per (active tile, face), 256-thread blocks: the slot
// of the active tile on each side of every active tile, or -1, at
// faceNeighbours[slot x 6 + f] for f = -x, +x, -y, +y, -z, +z. A negative hash
// mask gives -1 everywhere.
__global__ void computeFaceNbrKernel(int32_t activeCount, const int32_t* activeList, const uint64_t* slotKeys,
                                     const uint64_t* hashKeys, const int32_t* hashSlots, int32_t hashMask,
                                     int32_t* faceNeighbours);
// One 32 x 32 block per active tile: dst = (sum q(src) - b) / 6 on the cores.
__global__ void jacobiFusedKernel(const int32_t* activeList, const int32_t* faceNeighbours, const float* src,
                                  const float* b, float* dst, float farFieldWeight);

cudaError_t launchComputeFaceNbr(SimSolver* sim, int32_t activeCount, cudaStream_t stream);

// Solves into pressureA (returns 0) or, after the fallback, into the buffer
// whose index it returns (0 pressureA, 1 pressureB). Reads `divergence`;
// overwrites pressureA, pressureB and faceNeighbours. With activeCount <= 0 it
// does nothing and returns 0.
int32_t mg2Solve(SimSolver* sim, const SimParams& params, int32_t activeCount, cudaStream_t stream);

// Clears pressureA and pressureB, then runs `jacobiIters` (40 when below 1)
// fused Jacobi iterations ping-ponging from pressureA; returns the index of
// the buffer written last (1 for an odd count). Needs a current face-neighbour
// table.
int32_t mg2FallbackJacobi(SimSolver* sim, const SimParams& params, int32_t activeCount, cudaStream_t stream);
