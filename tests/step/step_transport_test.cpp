// Whole frames carrying a density blob: the wind of the parameters moves it
// by whole voxels (the snap shift), a uniform flow in the velocity channels
// carries it through the advection stage, and the conservative path keeps
// its mass. Page pool, strict device layer.
#include "nmb_cuda.h"

#include "step_fixture.h"

#include <cmath>

#if defined(NMB_BACKEND_CPU)

namespace step_test {
namespace {

constexpr Coord kBlobTile{1, 1, 1};
constexpr float kBlobCentre[3] = {47.0f, 49.5f, 46.0f};  // world voxel, off the tile's centre differently on every axis
constexpr float kBlobSigma = 2.5f;

struct Moments {
  double mass = 0.0;
  double centre[3] = {};
  bool finite = true;
};

class StepTransportTest : public StepTest {
 protected:
  std::vector<uint16_t> readBlock(ChannelPool& pool, int32_t slot) {
    std::vector<uint16_t> block(kTileValues);
    const auto* src = static_cast<const uint16_t*>(pool.data) + static_cast<uint64_t>(slot) * kTileValues;
    EXPECT_EQ(cudaMemcpy(block.data(), src, kTileValues * 2, cudaMemcpyDeviceToHost), cudaSuccess);
    return block;
  }
  void writeBlock(ChannelPool& pool, int32_t slot, const std::vector<uint16_t>& block) {
    auto* dst = static_cast<uint16_t*>(pool.data) + static_cast<uint64_t>(slot) * kTileValues;
    ASSERT_EQ(cudaMemcpy(dst, block.data(), kTileValues * 2, cudaMemcpyHostToDevice), cudaSuccess);
  }

  // A Gaussian blob in one tile, and the whole tile (aprons too) moving with
  // `flow` voxels per second along x.
  void seedBlob(float flow) {
    const int32_t slot = seedTiles({kBlobTile}, 1.0f).at(0);
    std::vector<uint16_t> density(kTileValues, __half_as_ushort(__float2half_rn(0.0f)));
    for (int32_t z = 0; z < 32; ++z)
      for (int32_t y = 0; y < 32; ++y)
        for (int32_t x = 0; x < 32; ++x) {
          const float dx = 32.0f * kBlobTile.x + x - kBlobCentre[0], dy = 32.0f * kBlobTile.y + y - kBlobCentre[1],
                      dz = 32.0f * kBlobTile.z + z - kBlobCentre[2];
          const float v = std::exp(-(dx * dx + dy * dy + dz * dz) / (2.0f * kBlobSigma * kBlobSigma));
          density[tileValueIndex(0, x, y, z)] = __half_as_ushort(__float2half_rn(v));
        }
    writeBlock(sim_->density, slot, density);
    writeBlock(sim_->velocityX, slot, std::vector<uint16_t>(kTileValues, __half_as_ushort(__float2half_rn(flow))));
  }

  // Mass and centre of the density over every active tile's core.
  Moments densityMoments() {
    const int32_t n = activeCount();
    std::vector<int32_t> slots(n);
    std::vector<uint64_t> keys(sim_->tileCapacity);
    if (n) EXPECT_EQ(cudaMemcpy(slots.data(), sim_->activeList.data, n * 4, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(keys.data(), sim_->slotKeys.data, keys.size() * 8, cudaMemcpyDeviceToHost), cudaSuccess);
    Moments m;
    for (int32_t s : slots) {
      const std::vector<uint16_t> block = readBlock(sim_->density, s);
      const int32_t origin[3] = {32 * tileKeyX(keys[s]), 32 * tileKeyY(keys[s]), 32 * tileKeyZ(keys[s])};
      for (int32_t z = 0; z < 32; ++z)
        for (int32_t y = 0; y < 32; ++y)
          for (int32_t x = 0; x < 32; ++x) {
            const double v = __half2float(__ushort_as_half(block[tileValueIndex(0, x, y, z)]));
            if (!std::isfinite(v)) m.finite = false;
            m.mass += v;
            m.centre[0] += v * (origin[0] + x);
            m.centre[1] += v * (origin[1] + y);
            m.centre[2] += v * (origin[2] + z);
          }
    }
    for (double& c : m.centre) c = m.mass > 0.0 ? c / m.mass : 0.0;
    return m;
  }
};

// The velocity of a frame's shift: whole voxels of the wind drift (snap
// shift) plus the distance the flow carries the blob in the frame.
struct TransportCase {
  const char* name;
  float wind[3];  // SimParams wind
  float flow;     // velocity channels along x, voxels per second
};

TEST_F(StepTransportTest, BlobMovesDownwindAndKeepsItsMass) {
  const TransportCase cases[] = {
      {"wind only", {0.0f, -4.0f, 6.0f}, 0.0f},
      {"flow only", {0.0f, 0.0f, 0.0f}, 40.0f},
      {"wind and flow", {5.0f, 0.0f, -3.0f}, 40.0f},
  };
  for (const TransportCase& c : cases) {
    SCOPED_TRACE(c.name);
    createSolver(64);
    seedBlob(c.flow);
    SimParams p = quietFrame(1, 0.04f);
    for (int a = 0; a < 3; ++a) p.wind[a] = c.wind[a];
    p.macStrength = 1.0f;  // conservative MacCormack for density
    p.velMac = 1.0f;
    const float frameTime = static_cast<float>(p.substeps) * p.dt;
    const Moments before = densityMoments();
    ASSERT_TRUE(before.finite);

    ASSERT_TRUE(stepSimulation(sim_, p));
    const Moments after = densityMoments();
    EXPECT_TRUE(after.finite);
    expectActiveChannelsFinite();
    // Conservative transport of a divergence-free flow: the mass stays.
    EXPECT_NEAR(after.mass, before.mass, 0.01 * before.mass);
    // Downwind by whole voxels on each axis the wind has, and along x by
    // what the flow carries.
    for (int a = 0; a < 3; ++a) {
      SCOPED_TRACE(a);
      const double carried = a == 0 ? c.flow * frameTime : 0.0;
      const double snapped = after.centre[a] - before.centre[a] - carried;
      EXPECT_NEAR(snapped, std::round(snapped), a == 0 ? 0.25 : 0.05) << "moved " << after.centre[a] - before.centre[a];
      if (c.wind[a] > 0.0f)
        EXPECT_GE(std::round(snapped), 1.0);
      else if (c.wind[a] < 0.0f)
        EXPECT_LE(std::round(snapped), -1.0);
      else
        EXPECT_EQ(std::round(snapped), 0.0);
    }
    EXPECT_EQ(sim_->windShiftCount, 0);

    destroySimSolver(sim_);
    sim_ = nullptr;
  }
}

}  // namespace
}  // namespace step_test

#endif  // NMB_BACKEND_CPU
