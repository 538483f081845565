// Shared fixture of the step tests: a small solver on the page pool (or on
// plain pools, in a program of its own) on the strict device layer (poisoned
// fresh memory, shuffled blocks and threads, deferred streams), tiles seeded
// with content the way earlier frames would have left them, and readers of
// its tables. cpu backend only (the device layer's hooks).
#pragma once

#include "nmb_cuda.h"

#include "core/channel_pool.h"
#include "core/gpu_memory.h"
#include "core/page_pool.h"
#include "core/sim_params.h"
#include "core/sim_solver.h"
#include "step/step_simulation.h"
#include "core/tile_grid.h"
#include "core/tile_lifecycle.h"

#include "nmb/testing.h"

#include <gtest/gtest.h>

#include <vector>

namespace step_test {

struct Coord {
  int32_t x, y, z;
};

// Claims the tiles' keys in order from one device thread; returns their slots.
std::vector<int32_t> claimTiles(SimSolver* sim, const std::vector<uint64_t>& keys);
// The key's slot through the hash, or -1.
int32_t lookupTile(SimSolver* sim, uint64_t key);

// Writes one half value at local voxel (x, y, z) (-2..33, the apron
// included) of a slot of a half channel's pool.
inline void putVoxel(ChannelPool& pool, int32_t slot, int32_t x, int32_t y, int32_t z, float value) {
  const uint16_t bits = __half_as_ushort(__float2half_rn(value));
  auto* p = static_cast<uint16_t*>(pool.data) + tileValueIndex(slot, x, y, z);
  ASSERT_EQ(cudaMemcpy(p, &bits, 2, cudaMemcpyHostToDevice), cudaSuccess);
}

// Starts the page pool (and its zero page) once for the program.
class PagedEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
};

// The parameters of a quiet frame: no grid emitter (the main emitter emits
// points only), no wind, no fire source.
SimParams quietFrame(int32_t substeps, float dt);

class StepTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  void createSolver(int32_t capacity);
  // Claims the tiles, commits the pools for them, clears their blocks and
  // puts `density` into one core voxel of each, with the tile maxima a scan
  // would have left (so the first substep dilates around them).
  std::vector<int32_t> seedTiles(const std::vector<Coord>& tiles, float density);

  int32_t activeCount() { return readSimActiveCount(sim_); }
  int32_t usedSlots() { return readSimUsedSlots(sim_); }
  int32_t lookup(const Coord& c) { return lookupTile(sim_, makeTileKey(c.x, c.y, c.z)); }
  // Largest |v| component over the tile's core (0 when the tile is not active).
  float peakSpeed(const Coord& tile);
  // Every core voxel of every active tile in density, temperature and velocity is a number.
  void expectActiveChannelsFinite();
  // The shared zero page holds only zeros.
  bool zeroPageClean();

  SimSolver* sim_ = nullptr;
  uint64_t pages0_ = 0;
};

}  // namespace step_test
