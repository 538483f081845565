// Coarse levels of the sparse multigrid pressure solver.
//
// L1 is sparse: 16^3 cells per tile slot at half resolution (cell (i, j, k)
// covers fine cells 2i..2i+1, ...; stored at slot x 4096 + (k x 16 + j) x 16 + i),
// so its memory follows the active tiles. L2, L3, ... are dense boxes over the
// active-tile box at 1/4, 1/8, ... resolution (x fastest), each with a byte
// mask of the cells covered by active tiles. The record is kept per simulation
// between substeps and frames and rebuilt only when the box extent, the level
// setting or the slot count change; its buffers grow (by a quarter plus 64
// elements) and are never shrunk. All buffers are plain device allocations.
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "nmb_cuda.h"

#include "core/sim_solver.h"

#include <cstdint>

constexpr int32_t kMgMaxLevels = 10;
constexpr int32_t kMgL1CellsPerTile = 4096;
// Coarsening stops once a level's largest dimension is below this.
constexpr int32_t kMgCoarsestEdge = 33;

struct MgLevel {
  int32_t nx = 0, ny = 0, nz = 0;
  float* x = nullptr;      // solution
  float* b = nullptr;      // right-hand side
  uint8_t* mask = nullptr; // 1 = covered by active tiles
};

// The solver's hierarchy record; `destroy` frees it with its buffers.
struct SparseMgHierarchy : MgHierarchy {
  float* residual = nullptr;     // borrowed pressureB while a solve runs, never freed here
  int32_t levelCount = 0;        // coarse levels built: 1 = L1 only
  MgLevel levels[kMgMaxLevels];  // entry 0: L1 virtual dims (no arrays); 1.. the dense levels
  float* l1Solution = nullptr;
  float* l1Rhs = nullptr;
  int32_t boxOrigin[3] = {};     // voxels, multiples of 32
  int32_t boxExtent[3] = {};
  int64_t slotsAtBuild = 0;      // fineSlots x 46,656 at the last build
  uint64_t l1Capacity = 0;       // floats per L1 array
  uint64_t levelCapacity[kMgMaxLevels] = {};
  bool built = false;
  int32_t levelsAtBuild = 0;
};

// Slots the L1 arrays cover: the committed slots when the page pool is on and
// has committed any, else the tile capacity; within 1..tileCapacity.
int32_t mgFineSlots(const SimSolver* sim);

// The simulation's hierarchy, created or rebuilt when needed. False (with
// *out null) when the active box is empty or the build failed; a failed
// build leaves the record attached with no buffers, to be built again.
bool ensureMgHierarchy(SimSolver* sim, int32_t activeCount, int32_t levelsKnob, cudaStream_t stream,
                       SparseMgHierarchy** out);
// Builds the levels for the current active box (measured on the stream).
// On an allocation failure frees every buffer and returns false. Prints the
// "[mg-vram]" line when the byte total is the largest of the process while the
// debug log is on (a developer's line, not the user's).
bool buildMgHierarchy(SimSolver* sim, SparseMgHierarchy* h, int32_t activeCount, int32_t levelsKnob,
                      cudaStream_t stream);
// Frees every owned buffer and zeroes the record (the borrowed residual is not freed).
void freeMgHierarchyBuffers(SparseMgHierarchy* h);
