#include "nmb_cuda.h"

#include "mg_domain.h"

#include "core/page_pool.h"
#include "core/tile_grid.h"

#include "nmb/testing.h"

#include <algorithm>
#include <cmath>

namespace mg_test {

std::vector<TileCoord> tilesOfBox(int32_t nx, int32_t ny, int32_t nz,
                                  const std::function<bool(int32_t, int32_t, int32_t)>& keep) {
  std::vector<TileCoord> out;
  for (int32_t z = 0; z < nz; ++z)
    for (int32_t y = 0; y < ny; ++y)
      for (int32_t x = 0; x < nx; ++x)
        if (!keep || keep(x, y, z)) out.push_back({x, y, z});
  return out;
}

void MgDomainTest::SetUp() {
  nmb::testing::resetHooks();
  nmb::testing::setRandomBlockOrder(6271);
  nmb::testing::setShuffledThreadOrder(7727);
  cuInit(0);
  // Plain pools: every slot is backed from the start.
  ASSERT_FALSE(vmmInitPagePool(0));
  ASSERT_TRUE(uploadAllocFloor(0));
  params_.farFieldAlpha = 0.99f;
  params_.jacobiIters = 20;
  params_.mgLevels = 3;
  params_.mgBottom = 20;
  params_.mgCycles = 2;
}

void MgDomainTest::TearDown() {
  destroySimSolver(sim_);
  sim_ = nullptr;
  nmb::testing::resetHooks();
}

void MgDomainTest::sync() { ASSERT_EQ(cudaStreamSynchronize(stream()), cudaSuccess); }

void MgDomainTest::activate(const std::vector<TileCoord>& tiles) {
  ASSERT_FALSE(tiles.empty());
  destroySimSolver(sim_);
  sim_ = nullptr;
  tiles_ = tiles;
  const int32_t n = activeCount();
  ASSERT_TRUE(createSimSolver(&sim_, 1024, n, false, false));
  int32_t lo[3] = {tiles[0].x, tiles[0].y, tiles[0].z}, hi[3] = {lo[0], lo[1], lo[2]};
  for (const TileCoord& t : tiles) {
    const int32_t c[3] = {t.x, t.y, t.z};
    for (int32_t a = 0; a < 3; ++a) {
      lo[a] = std::min(lo[a], c[a]);
      hi[a] = std::max(hi[a], c[a]);
    }
  }
  for (int32_t a = 0; a < 3; ++a) {
    origin_[a] = lo[a];
    box_[a] = hi[a] - lo[a] + 1;
    edge_[a] = box_[a] * 32;
  }
  slotOfBoxTile_.assign(static_cast<size_t>(box_[0]) * box_[1] * box_[2], -1);

  std::vector<int32_t> active(n);
  std::vector<uint64_t> slotKeys(sim_->tileCapacity, kEmptyTileKey);
  std::vector<uint64_t> hashKeys(sim_->hashSize, kEmptyTileKey);
  std::vector<int32_t> hashSlots(sim_->hashSize, -1);
  for (int32_t s = 0; s < n; ++s) {
    const TileCoord& t = tiles[s];
    const uint64_t key = makeTileKey(t.x, t.y, t.z);
    active[s] = s;
    slotKeys[s] = key;
    uint32_t index = tileHashStart(key, sim_->hashMask);
    while (hashKeys[index] != kEmptyTileKey) index = (index + 1) & static_cast<uint32_t>(sim_->hashMask);
    hashKeys[index] = key;
    hashSlots[index] = s;
    slotOfBoxTile_[((t.z - lo[2]) * box_[1] + (t.y - lo[1])) * box_[0] + (t.x - lo[0])] = s;
  }
  ASSERT_EQ(cudaMemcpy(sim_->activeList.data, active.data(), n * 4, cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(sim_->slotKeys.data, slotKeys.data(), slotKeys.size() * 8, cudaMemcpyHostToDevice),
            cudaSuccess);
  ASSERT_EQ(cudaMemcpy(sim_->hashKeys.data, hashKeys.data(), hashKeys.size() * 8, cudaMemcpyHostToDevice),
            cudaSuccess);
  ASSERT_EQ(cudaMemcpy(sim_->hashSlots.data, hashSlots.data(), hashSlots.size() * 4, cudaMemcpyHostToDevice),
            cudaSuccess);
  ASSERT_EQ(cudaMemcpy(sim_->activeCount.data, &n, 4, cudaMemcpyHostToDevice), cudaSuccess);
  auto zero = [](int32_t, int32_t, int32_t) { return 0.0f; };
  fillCores(sim_->pressureA, zero);
  fillCores(sim_->pressureB, zero);
  fillCores(sim_->divergence, zero);
}

bool MgDomainTest::activeVoxel(int32_t x, int32_t y, int32_t z) const {
  if (x < 0 || y < 0 || z < 0 || x >= edge_[0] || y >= edge_[1] || z >= edge_[2]) return false;
  return slotOfBoxTile_[((z >> 5) * box_[1] + (y >> 5)) * box_[0] + (x >> 5)] >= 0;
}

std::vector<float> MgDomainTest::readCores(ChannelPool& pool) {
  sync();
  std::vector<float> out(static_cast<size_t>(edge_[0]) * edge_[1] * edge_[2], 0.0f);
  std::vector<float> block(kTileValues);
  for (int32_t s = 0; s < activeCount(); ++s) {
    const float* p = static_cast<const float*>(pool.data) + static_cast<uint64_t>(s) * kTileValues;
    EXPECT_EQ(cudaMemcpy(block.data(), p, kTileValues * 4, cudaMemcpyDeviceToHost), cudaSuccess);
    const TileCoord& t = tiles_[s];
    const int32_t bx = (t.x - origin_[0]) * 32, by = (t.y - origin_[1]) * 32, bz = (t.z - origin_[2]) * 32;
    for (int32_t z = 0; z < 32; ++z)
      for (int32_t y = 0; y < 32; ++y)
        for (int32_t x = 0; x < 32; ++x)
          out[((static_cast<size_t>(bz + z) * edge_[1]) + by + y) * edge_[0] + bx + x] =
              block[tileValueIndex(0, x, y, z)];
  }
  return out;
}

void MgDomainTest::writeCores(ChannelPool& pool, const std::vector<float>& values) {
  std::vector<float> block(kTileValues, 0.0f);
  for (int32_t s = 0; s < activeCount(); ++s) {
    const TileCoord& t = tiles_[s];
    const int32_t bx = (t.x - origin_[0]) * 32, by = (t.y - origin_[1]) * 32, bz = (t.z - origin_[2]) * 32;
    for (int32_t z = 0; z < 32; ++z)
      for (int32_t y = 0; y < 32; ++y)
        for (int32_t x = 0; x < 32; ++x)
          block[tileValueIndex(0, x, y, z)] =
              values[((static_cast<size_t>(bz + z) * edge_[1]) + by + y) * edge_[0] + bx + x];
    float* p = static_cast<float*>(pool.data) + static_cast<uint64_t>(s) * kTileValues;
    ASSERT_EQ(cudaMemcpy(p, block.data(), kTileValues * 4, cudaMemcpyHostToDevice), cudaSuccess);
  }
}

void MgDomainTest::fillCores(ChannelPool& pool, const std::function<float(int32_t, int32_t, int32_t)>& f) {
  std::vector<float> values(static_cast<size_t>(edge_[0]) * edge_[1] * edge_[2], 0.0f);
  for (int32_t z = 0; z < edge_[2]; ++z)
    for (int32_t y = 0; y < edge_[1]; ++y)
      for (int32_t x = 0; x < edge_[0]; ++x)
        if (activeVoxel(x, y, z))
          values[(static_cast<size_t>(z) * edge_[1] + y) * edge_[0] + x] =
              f(origin_[0] * 32 + x, origin_[1] * 32 + y, origin_[2] * 32 + z);
  writeCores(pool, values);
}

double MgDomainTest::residualNorm(const std::vector<float>& p, const std::vector<float>& b, double w) const {
  const int64_t sx = 1, sy = edge_[0], sz = static_cast<int64_t>(edge_[0]) * edge_[1];
  double sum2 = 0.0;
  for (int32_t z = 0; z < edge_[2]; ++z)
    for (int32_t y = 0; y < edge_[1]; ++y)
      for (int32_t x = 0; x < edge_[0]; ++x) {
        if (!activeVoxel(x, y, z)) continue;
        const int64_t i = z * sz + y * sy + x;
        const double own = p[i];
        auto q = [&](int32_t dx, int32_t dy, int32_t dz, int64_t step) {
          return activeVoxel(x + dx, y + dy, z + dz) ? static_cast<double>(p[i + step]) : w * own;
        };
        const double sum = q(-1, 0, 0, -sx) + q(1, 0, 0, sx) + q(0, -1, 0, -sy) + q(0, 1, 0, sy) +
                           q(0, 0, -1, -sz) + q(0, 0, 1, sz);
        const double r = b[i] - (sum - 6.0 * own);
        sum2 += r * r;
      }
  return std::sqrt(sum2);
}

double MgDomainTest::norm(const std::vector<float>& v) const {
  double s = 0.0;
  for (float x : v) s += static_cast<double>(x) * x;
  return std::sqrt(s);
}

}  // namespace mg_test
