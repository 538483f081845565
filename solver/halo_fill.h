// Halo fill: refreshes the apron of every active tile of one or more field
// channels from the cores of its neighbouring tiles.
//
// Each tile of a channel is a 36^3 block: the 32^3 core plus two apron layers
// on every side. Stencil kernels read the apron instead of looking neighbours
// up, so a stage that changes a field's core refreshes the aprons its
// successors read: one layer or both, with the zero rule (empty space outside
// the active region) or the clamping rule (the nearest core voxel of the tile
// itself, used for velocity).
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "nmb_cuda.h"

#include <cstdint>

// Fields one launch refreshes at most; longer lists are split into launches
// of this many.
constexpr int32_t kHaloMaxFields = 6;
// Apron voxels a tile has within one layer and within both.
constexpr int32_t kHaloVoxelsLayer1 = 6536;
constexpr int32_t kHaloVoxelsLayer2 = 13888;
// Threads of one fill block.
constexpr int32_t kHaloBlockThreads = 256;

// The fields of one launch, passed by value: `count` leading pointers are
// used, the rest are null. A null pointer inside `count` is skipped.
template <class T>
struct NmbHaloFields {
  T* field[kHaloMaxFields];
  int32_t count;
};

// The solver's tables and stream that every fill needs; the solver fills it
// from its own members.
struct HaloTables {
  int32_t activeCount = 0;               // active tiles
  const int32_t* activeList = nullptr;   // slot per active tile
  const uint64_t* slotKeys = nullptr;    // TileKey per slot
  const uint64_t* hashKeys = nullptr;    // TileHash keys (all-ones = empty)
  const int32_t* hashSlots = nullptr;    // TileHash slots (negative = none)
  int32_t hashMask = -1;                 // negative: no hash, every neighbour absent
  cudaStream_t stream = nullptr;
};

struct SimSolver;
// The solver's tables and stream for a fill over `activeCount` tiles.
HaloTables solverHaloTables(SimSolver* sim, int32_t activeCount);

// One block of kHaloBlockThreads threads per active tile (grid = active tile
// count). Layers is 1 (coordinates -1 and 32 only) or 2 (also -2 and 33).
// boundaryRule 0 writes zero where the source tile is absent; any other value
// copies the nearest core voxel of the tile itself. Instantiated for float and
// __half with 1 and 2 layers.
template <class T, int Layers>
__global__ void haloFillKernelMapped(const int32_t* activeList, const uint64_t* slotKeys,
                                     const uint64_t* hashKeys, const int32_t* hashSlots, int32_t hashMask,
                                     NmbHaloFields<T> fields, int32_t boundaryRule);

// Launch the fill over `fieldCount` channels, in launches of at most six
// fields each. Nothing is launched when fieldCount or activeCount is 0 or
// less. Layers must be 1 or 2 (anything else launches nothing and returns
// cudaErrorInvalidValue). Returns the first launch error, cudaSuccess when
// every launch was accepted.
cudaError_t dispatchHaloFillFloat(int32_t activeCount, const int32_t* activeList, const uint64_t* slotKeys,
                                  const uint64_t* hashKeys, const int32_t* hashSlots, int32_t hashMask,
                                  float* const* fields, int32_t fieldCount, int32_t boundaryRule,
                                  int32_t layers, cudaStream_t stream);
cudaError_t dispatchHaloFillHalf(int32_t activeCount, const int32_t* activeList, const uint64_t* slotKeys,
                                 const uint64_t* hashKeys, const int32_t* hashSlots, int32_t hashMask,
                                 __half* const* fields, int32_t fieldCount, int32_t boundaryRule,
                                 int32_t layers, cudaStream_t stream);

// Fills the non-null entries of a list of half channels with the solver's
// tables and stream; a list without any launches nothing.
cudaError_t haloFillHalfList(const HaloTables& tables, int32_t boundaryRule, int32_t layers,
                             __half* const* fields, int32_t fieldCount);
// Three half channels filled together (velocity x, y, z or the colour channels).
cudaError_t haloFillHalf3(const HaloTables& tables, int32_t boundaryRule, int32_t layers, __half* a, __half* b,
                          __half* c);
cudaError_t haloFillHalf1(const HaloTables& tables, int32_t boundaryRule, int32_t layers, __half* field);
cudaError_t haloFillFloat1(const HaloTables& tables, int32_t boundaryRule, int32_t layers, float* field);
