// Shared fixture of the transport tests: a small solver on plain pools with
// hand-picked active tiles, field writers that work in world voxels, apron
// refreshes as the step makes them, and host read-backs of the cores.
#pragma once

#include "nmb_cuda.h"

#include "core/channel_pool.h"
#include "core/sim_params.h"
#include "core/sim_solver.h"
#include "core/tile_grid.h"
#include "solver/transport_stage.h"

#include "nmb/testing.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace transport_test {

struct Coord {
  int32_t x, y, z;
};

using VoxelFn = std::function<float(int32_t gx, int32_t gy, int32_t gz)>;

inline float halfRound(float v) { return __half2float(__float2half_rn(v)); }

// A pool's storage as the half or float voxels its channels hold.
inline __half* halfOf(ChannelPool& p) { return static_cast<__half*>(p.data); }
inline float* floatOf(ChannelPool& p) { return static_cast<float*>(p.data); }

// Core values of one channel over the active tiles, addressed by world voxel.
struct HostField {
  std::vector<Coord> tiles;
  std::vector<std::vector<float>> cores;  // 32^3 per tile, x fastest
  bool contains(int32_t gx, int32_t gy, int32_t gz) const;
  float at(int32_t gx, int32_t gy, int32_t gz) const;
  double sum() const;
  float max() const;
  float min() const;
  bool allFinite() const;
  // Calls f(gx, gy, gz, value) for every core voxel.
  void forEach(const std::function<void(int32_t, int32_t, int32_t, float)>& f) const;
};

// The three face-velocity components read back together.
struct HostVelocity {
  HostField u, v, w;
};

// ---- the axis cycle x -> y -> z -> x on the fixture's inputs and outputs -----------------
// The tiles moved one axis on, in the same order (each keeps its claim slot).
std::vector<Coord> cycledTiles(const std::vector<Coord>& tiles);
// The field after the cycle: at a voxel, the value of the voxel it came from.
VoxelFn cycledField(const VoxelFn& f);
// Every core voxel of `a` holds its value at the cycled voxel of `b`, within
// `tol` x |value| + `floor` (the order in which the axes are summed moves
// a half value by an ulp or so); names the first few voxels that do not.
void expectCycled(const HostField& a, const HostField& b, float tol, const char* what, float floor = 1e-5f);
// The same for a velocity: the new x component is the old z one, moved.
void expectCycled(const HostVelocity& a, const HostVelocity& b, float tol, float floor = 1e-5f);

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Claims the tiles in order (tile i gets the i-th claim) and fills every
  // channel with zeros, aprons included.
  void activate(const std::vector<Coord>& tiles);
  int32_t activeCount() const { return static_cast<int32_t>(tiles_.size()); }

  // Whole 36^3 blocks from f at each voxel's world coordinate (aprons too).
  void fillHalfBlocks(ChannelPool& pool, const VoxelFn& f);
  void fillFloatBlocks(ChannelPool& pool, const VoxelFn& f);
  // Cores from f, aprons by a two-layer fill with `rule` (0 zero, 1 clamp).
  void setHalf(ChannelPool& pool, const VoxelFn& f, int32_t rule = 0);
  // Face velocities (value at a voxel = its low face), aprons by the clamping rule.
  void setVelocity(const VoxelFn& u, const VoxelFn& v, const VoxelFn& w);
  void setUniformVelocity(float u, float v, float w);
  // The face velocities (u, v, w), or with `cycled` the cycled field: every
  // component moved, and the x one read from w, y from u, z from v.
  void setVelocityCycled(const VoxelFn& u, const VoxelFn& v, const VoxelFn& w, bool cycled);
  // Two-layer refresh of the scalar channels (zero rule) and velocity (clamp rule).
  void refreshAprons();

  HostField readHalf(ChannelPool& pool);
  HostField readFloat(ChannelPool& pool);
  HostVelocity readVelocity();
  // A fresh solver in place of this one (the parameters are kept): a second
  // run of a case within one test.
  void restart();
  // Raw bits of whole blocks (for untouched-buffer checks).
  std::vector<uint8_t> readBlocks(ChannelPool& pool, int32_t elementBytes);

  int32_t readOverruns();
  void clearOverruns();
  std::vector<long long> readMassSums();
  void sync();

  // The step's view for one substep with the fixture's parameters.
  TransportStep step(const NmbAdvectSurfaces& surfaces = NmbAdvectSurfaces{}) const;

  SimSolver* sim_ = nullptr;
  SimParams params_{};
  int32_t requestedSubsteps_ = 1;
  std::vector<Coord> tiles_;
  std::vector<int32_t> slots_;
};

// A floor-only or one-collider surfaces record.
NmbAdvectSurfaces floorSurfaces(float floorY);
NmbAdvectSurfaces boxSurfaces(const float centre[3], const float half[3]);

}  // namespace transport_test
