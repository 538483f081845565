// One V-cycle of the sparse two-level multigrid pressure solver (red-black
// Gauss-Seidel V-cycle, cell-centred 2:1 transfers): pre-smoothing on the
// fine level L0, the residual restricted to the sparse level L1, down the
// dense box levels to the coarsest, whose fixed number of sweeps stands in
// for its solve, then back up with trilinear prolongation and post-smoothing.
// Pre-smoothing sweeps red before black, post-smoothing black before red.
// Every level keeps the fine level's far-field rule, its weight rescaled per
// halving so the coarse operators match the restricted fine operator.
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "nmb_cuda.h"

#include <cstdint>

struct SimSolver;
struct SparseMgHierarchy;

// Sweep pairs before and after the coarse correction on every level but the
// coarsest.
constexpr int32_t kMgSweepsPerLevel = 2;

// Far-field weight of the level `depth` halvings below the fine level for
// the fine weight w: 1 - 2^depth (1 - w). A missing neighbour leaks (1 - w)
// x p through each fine face and a coarse face covers four of them while the
// restriction halves, so the leak doubles per halving. The formula holds for
// w >= 1 - 2^-depth (w >= 0.5 on L1); below that it would be negative, a
// neighbour pulling against the cell, so the weight is clamped to [0, 1]
// (the coarse level then leaks at most as a zero-pressure face).
float mgLevelFarFieldWeight(float w, int32_t depth);

// One V-cycle on x (L0 cores) for the right-hand side b, queued on the
// stream. Needs a built hierarchy with its masks for the current active box,
// `residual` set to a float pool it may overwrite, and the solver's current
// face-neighbour table and tile hash. Errors are left pending for the caller.
void mg2VCycle(SparseMgHierarchy* h, SimSolver* sim, int32_t activeCount, float* x, const float* b,
               float farFieldWeight, int32_t sweeps, int32_t coarsestSweeps, cudaStream_t stream);
