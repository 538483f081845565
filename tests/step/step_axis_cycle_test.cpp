// A whole frame has no preferred axis once buoyancy is off (it acts along +y
// by definition): cycling the axes of the input (x -> y -> z -> x: the
// tiles, the density, the velocity's components and the wind) cycles what
// the frame leaves, tile for tile and voxel for voxel, to float tolerance.
// Two substeps of activation, forces (vorticity confinement among them),
// transport, pressure, dissipation and the wind's snap shift, on a blob with
// three different radii in a shear flow whose components all differ, on
// tiles at offsets different on every axis.
#include "nmb_cuda.h"

#include "step_fixture.h"

#include "tests/common/axis_cycle.h"

#include <array>
#include <cmath>
#include <map>
#include <tuple>

#if defined(NMB_BACKEND_CPU)

namespace step_test {
namespace {

using TileKey = std::tuple<int32_t, int32_t, int32_t>;
// The cores of every active tile of one channel, by tile.
using Cores = std::map<TileKey, std::vector<float>>;

Coord cycledCoord(const Coord& c) { return axis_cycle::cycle(c); }

// The blob and the flow lie well inside the seeded tile (1, 2, 3): at the
// edges of the active region, where tiles meet at a concave corner, the
// monotone cubic's limiter and the wind's snap shift (taken axis after
// axis against a clamped or empty apron) are not symmetric in the axes.
float envelope(float x, float y, float z, float rx, float ry, float rz) {
  const float dx = (x - 48.0f) / rx, dy = (y - 79.0f) / ry, dz = (z - 113.0f) / rz;
  return std::exp(-(dx * dx + dy * dy + dz * dz));
}
float cycleBlob(float x, float y, float z) { return 0.9f * envelope(x, y, z, 4.0f, 5.5f, 3.5f); }
// Voxels per second; a substep of 0.02 s carries the blob a quarter voxel or so.
std::array<float, 3> cycleFlow(float x, float y, float z) {
  const float e = envelope(x, y, z, 7.0f, 8.0f, 6.0f);
  return {e * (12.0f + 6.0f * std::sin(0.2f * y + 0.1f * z)), e * (-8.0f + 5.0f * std::cos(0.15f * z - 0.1f * x)),
          e * (5.0f + 4.0f * std::sin(0.25f * x + 0.05f * y))};
}

class StepAxisCycleTest : public StepTest {
 protected:
  // Tiles seeded with the blob and the flow at voxel (gx, gy, gz) read from
  // where the cycle brought it (the voxel itself when not cycled).
  void seed(const std::vector<Coord>& tiles, bool cycled) {
    std::vector<Coord> placed;
    for (const Coord& c : tiles) placed.push_back(cycled ? cycledCoord(c) : c);
    const std::vector<int32_t> slots = seedTiles(placed, 1.0f);
    ChannelPool* vel[3] = {&sim_->velocityX, &sim_->velocityY, &sim_->velocityZ};
    for (size_t t = 0; t < placed.size(); ++t) {
      std::vector<uint16_t> density(kTileValues, 0);
      std::array<std::vector<uint16_t>, 3> velocity;
      for (auto& v : velocity) v.assign(kTileValues, 0);
      for (int32_t z = -2; z < 34; ++z)
        for (int32_t y = -2; y < 34; ++y)
          for (int32_t x = -2; x < 34; ++x) {
            const int32_t gx = 32 * placed[t].x + x, gy = 32 * placed[t].y + y, gz = 32 * placed[t].z + z;
            // The voxel this one came from, and its value there.
            const int32_t sx = cycled ? gy : gx, sy = cycled ? gz : gy, sz = cycled ? gx : gz;
            const uint64_t i = tileValueIndex(0, x, y, z);
            density[i] = __half_as_ushort(__float2half_rn(cycleBlob(sx + 0.5f, sy + 0.5f, sz + 0.5f)));
            const std::array<float, 3> f = cycleFlow(static_cast<float>(sx), static_cast<float>(sy),
                                                     static_cast<float>(sz));
            for (int32_t a = 0; a < 3; ++a)
              velocity[cycled ? axis_cycle::cycledAxis(a) : a][i] = __half_as_ushort(__float2half_rn(f[a]));
          }
      write(sim_->density, slots[t], density);
      // The maxima a scan would have left: different for every tile, so no
      // new tile between two sources is seeded by a tie broken on the keys.
      float peak = 0.0f;
      for (int32_t z = 0; z < 32; ++z)
        for (int32_t y = 0; y < 32; ++y)
          for (int32_t x = 0; x < 32; ++x)
            peak = std::fmax(peak, __half2float(__ushort_as_half(density[tileValueIndex(0, x, y, z)])));
      ASSERT_EQ(cudaMemcpy(sim_->tileMaxDensity.as<float>() + slots[t], &peak, 4, cudaMemcpyHostToDevice),
                cudaSuccess);
      for (int32_t a = 0; a < 3; ++a) write(*vel[a], slots[t], velocity[a]);
    }
  }
  void write(ChannelPool& pool, int32_t slot, const std::vector<uint16_t>& block) {
    auto* dst = static_cast<uint16_t*>(pool.data) + static_cast<uint64_t>(slot) * kTileValues;
    ASSERT_EQ(cudaMemcpy(dst, block.data(), kTileValues * 2, cudaMemcpyHostToDevice), cudaSuccess);
  }
  // The cores of a channel over the active tiles, by tile, with the tiles and
  // voxels moved back to where they were before the cycle.
  Cores read(ChannelPool& pool, bool cycled) {
    const int32_t n = activeCount();
    std::vector<int32_t> slots(n);
    std::vector<uint64_t> keys(sim_->tileCapacity);
    if (n) EXPECT_EQ(cudaMemcpy(slots.data(), sim_->activeList.data, n * 4, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(keys.data(), sim_->slotKeys.data, keys.size() * 8, cudaMemcpyDeviceToHost), cudaSuccess);
    Cores out;
    std::vector<uint16_t> block(kTileValues);
    for (int32_t s : slots) {
      const auto* src = static_cast<const uint16_t*>(pool.data) + static_cast<uint64_t>(s) * kTileValues;
      EXPECT_EQ(cudaMemcpy(block.data(), src, kTileValues * 2, cudaMemcpyDeviceToHost), cudaSuccess);
      const int32_t tx = tileKeyX(keys[s]), ty = tileKeyY(keys[s]), tz = tileKeyZ(keys[s]);
      std::vector<float> core(32768);
      for (int32_t z = 0; z < 32; ++z)
        for (int32_t y = 0; y < 32; ++y)
          for (int32_t x = 0; x < 32; ++x) {
            // Cycled, the voxel (x, y, z) came from (y, z, x).
            const int32_t ox = cycled ? y : x, oy = cycled ? z : y, oz = cycled ? x : z;
            core[(oz * 32 + oy) * 32 + ox] = __half2float(__ushort_as_half(block[tileValueIndex(0, x, y, z)]));
          }
      out[cycled ? TileKey{ty, tz, tx} : TileKey{tx, ty, tz}] = std::move(core);
    }
    return out;
  }
};

void expectSameCores(const Cores& a, const Cores& b, float tol, float floor, const char* what) {
  ASSERT_EQ(a.size(), b.size()) << what << ": active tiles";
  int64_t wrong = 0;
  for (const auto& [tile, core] : a) {
    ASSERT_EQ(b.count(tile), 1u) << what << ": tile " << std::get<0>(tile) << "," << std::get<1>(tile) << ","
                                 << std::get<2>(tile) << " is active only without the cycle";
    const std::vector<float>& other = b.at(tile);
    for (size_t i = 0; i < core.size(); ++i) {
      if (std::fabs(core[i] - other[i]) <= tol * std::fabs(core[i]) + floor) continue;
      if (++wrong <= 3)
        ADD_FAILURE() << what << " in tile " << std::get<0>(tile) << "," << std::get<1>(tile) << ","
                      << std::get<2>(tile) << " voxel " << i % 32 << "," << i / 32 % 32 << "," << i / 1024 << ": "
                      << core[i] << ", cycled " << other[i];
    }
  }
  EXPECT_EQ(wrong, 0) << what << ": voxels that do not follow the cycle";
}

TEST_F(StepAxisCycleTest, WholeFrameFollowsTheCycle) {
  const std::vector<Coord> tiles = {{1, 2, 3}, {2, 2, 3}};
  // Whole voxels of drift along x only (the fraction on the others moves
  // only the domain's origin): the snap shift, taken axis after axis, is
  // not symmetric in the axes at the concave edges of the active region.
  const std::array<float, 3> wind = {12.0f, -0.75f, 1.5f};
  std::array<Cores, 4> out[2];
  for (int c = 0; c < 2; ++c) {
    const bool cycled = c == 1;
    createSolver(64);
    seed(tiles, cycled);
    SimParams p = quietFrame(2, 0.02f);
    p.macStrength = 1.0f;
    p.velMac = 1.0f;
    p.useStaggered = 1;
    p.vorticity = 0.3f;
    p.densityDissipation = 0.05f;
    p.farFieldAlpha = 0.99f;
    const std::array<float, 3> w = cycled ? axis_cycle::cycle(wind) : wind;
    for (int a = 0; a < 3; ++a) p.wind[a] = w[a];
    ASSERT_TRUE(stepSimulation(sim_, p));
    // The x component before the cycle is the y one after it, moved.
    ChannelPool* vel[3] = {&sim_->velocityX, &sim_->velocityY, &sim_->velocityZ};
    out[c][0] = read(sim_->density, cycled);
    for (int a = 0; a < 3; ++a) out[c][a + 1] = read(*vel[cycled ? axis_cycle::cycledAxis(a) : a], cycled);
    destroySimSolver(sim_);
    sim_ = nullptr;
  }
  ASSERT_GT(out[0][0].size(), tiles.size()) << "the blob's tiles dilate";
  expectSameCores(out[0][0], out[1][0], 2e-3f, 3e-4f, "density");
  const char* names[3] = {"velocity x", "velocity y", "velocity z"};
  for (int a = 0; a < 3; ++a) expectSameCores(out[0][a + 1], out[1][a + 1], 2e-3f, 5e-3f, names[a]);
}

}  // namespace
}  // namespace step_test

#endif  // NMB_BACKEND_CPU
