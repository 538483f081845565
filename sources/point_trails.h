// Point trails: right after the advection of a substep, each live point of a
// slot with trails replaces its own segment by up to 17 copies spread back
// along its recent path (segment (point i, copy c) at c x live + i). The
// copies share the head's deposit by the slot's taper, may be stretched by
// velocity blur and jittered along and across the path, and carry a heat
// weight each in the trail factor array that the splat reads.
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "nmb_cuda.h"

#include <cstdint>

#include "core/sim_solver.h"
#include "sources/point_records.h"
#include "sources/trail_record.h"

// Live point i over the substep [ta, tb]: its segment i (already written by
// the advection) becomes copy 0, copies 1..n follow, copies n + 1 .. m - 1
// weigh 0. A point without trails keeps its segment, with trail factor w.
// Blocks of 256 threads, one thread per live point.
__global__ void pointTrailKernel(const NmbSimPoint* points, int32_t capacity, int32_t head, int32_t live,
                                 const NmbPointState* states, float ta, float tb, NmbPointSeg* segments,
                                 float* trailFactors, const NMB_GRID_CONSTANT NmbPointTrailFrame frame);

// Launches the trail kernel for the substep [ta, tb] on the simulation's
// stream when the frame's trails are on and the segment arrays hold live x m
// records; otherwise nothing.
void launchPointTrails(SimSolver* sim, float ta, float tb);
