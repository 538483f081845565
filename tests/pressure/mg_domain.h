// Larger sparse domains for the multigrid tests: a solver whose active tiles
// are any set of tiles inside a box, its tables written from the host as the
// step's claims would leave them (slot i = i-th tile), float fields written
// and read as dense host arrays over the box, and a host residual of the
// pressure problem to judge the solver by.
#pragma once

#include "nmb_cuda.h"

#include "core/sim_params.h"
#include "core/sim_solver.h"
#include "voxel_noise.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace mg_test {

struct TileCoord {
  int32_t x, y, z;
};

// The tiles of a box (tiles per axis) for which `keep` holds.
std::vector<TileCoord> tilesOfBox(int32_t nx, int32_t ny, int32_t nz,
                                  const std::function<bool(int32_t, int32_t, int32_t)>& keep = nullptr);

class MgDomainTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A fresh solver with room for the tiles, which become the active tiles.
  void activate(const std::vector<TileCoord>& tiles);
  int32_t activeCount() const { return static_cast<int32_t>(tiles_.size()); }
  cudaStream_t stream() const { return sim_->stream.stream; }
  void sync();

  // Dense host view of the box: index ((z x ey) + y) x ex + x of box voxel
  // (x, y, z); voxels outside active tiles are 0 and not written back.
  std::vector<float> readCores(ChannelPool& pool);
  void writeCores(ChannelPool& pool, const std::vector<float>& values);
  // Writes f(world voxel) into the cores of every active tile (aprons 0).
  void fillCores(ChannelPool& pool, const std::function<float(int32_t, int32_t, int32_t)>& f);
  bool activeVoxel(int32_t x, int32_t y, int32_t z) const;
  // L2 norm of b - (sum q - 6 p) over the active voxels, a missing neighbour
  // tile holding w x the voxel's own value.
  double residualNorm(const std::vector<float>& p, const std::vector<float>& b, double w) const;
  double norm(const std::vector<float>& v) const;

  SimSolver* sim_ = nullptr;
  SimParams params_{};
  std::vector<TileCoord> tiles_;
  int32_t box_[3] = {};     // tiles per axis of the bounding box
  int32_t origin_[3] = {};  // lowest tile of the box
  int32_t edge_[3] = {};    // voxels per axis
  std::vector<int32_t> slotOfBoxTile_;
};

}  // namespace mg_test
