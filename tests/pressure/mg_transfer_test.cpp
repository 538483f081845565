// Grid transfers and masks of the multigrid on sparse tiles away from the
// world origin: the level masks follow the active tiles, restrictions sum
// their children times 0.5 and nothing of a missing tile, prolongations
// reproduce linear fields and reach face, edge and corner neighbour tiles;
// a coarse cell outside the level counts as the ghost weight times the fine
// cell's own coarse cell.
#include "nmb_cuda.h"

#include "mg_domain.h"

#include "solver/mg2_solve.h"
#include "solver/mg_dense_level.h"
#include "solver/mg_fine_level.h"
#include "solver/mg_hierarchy.h"
#include "solver/mg_level_masks.h"
#include "solver/mg_sparse_level.h"

#include <cmath>

namespace mg_test {
namespace {

constexpr int32_t kL1Cells = 4096;
constexpr float kGhost = 0.5f;  // far-field weight of the coarse level in the prolongation tests

class MgTransferTest : public MgDomainTest {
 protected:
  // Tiles of a 9 x 2 x 1 box at tile (5, -3, 7): four coarse levels (L1
  // 144 x 32 x 16, L2 72 x 16 x 8, L3 36 x 8 x 4, L4 18 x 4 x 2).
  void activateStrip() {
    std::vector<TileCoord> tiles;
    for (const TileCoord& t : std::vector<TileCoord>{{0, 0, 0}, {1, 0, 0}, {4, 1, 0}, {8, 1, 0}})
      tiles.push_back({t.x + 5, t.y - 3, t.z + 7});
    activate(tiles);
    ASSERT_TRUE(ensureMgHierarchy(sim_, activeCount(), 10, stream(), &h_));
    ASSERT_EQ(h_->levelCount, 4);
    ASSERT_EQ(buildMgLevelMasks(h_, sim_, activeCount(), stream()), cudaSuccess);
  }
  // Is the tile at box tile (tx, ty, tz) active?
  bool activeTile(int32_t tx, int32_t ty, int32_t tz) const {
    return tx >= 0 && ty >= 0 && tz >= 0 && tx < box_[0] && ty < box_[1] && tz < box_[2] &&
           slotOfBoxTile_[(static_cast<size_t>(tz) * box_[1] + ty) * box_[0] + tx] >= 0;
  }
  std::vector<uint8_t> readMask(const MgLevel& level) {
    sync();
    std::vector<uint8_t> out(static_cast<size_t>(level.nx) * level.ny * level.nz);
    EXPECT_EQ(cudaMemcpy(out.data(), level.mask, out.size(), cudaMemcpyDeviceToHost), cudaSuccess);
    return out;
  }
  std::vector<float> readLevel(const float* values, const MgLevel& level) {
    sync();
    std::vector<float> out(static_cast<size_t>(level.nx) * level.ny * level.nz);
    EXPECT_EQ(cudaMemcpy(out.data(), values, out.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
    return out;
  }
  void writeLevel(float* values, const MgLevel& level, const std::function<float(int32_t, int32_t, int32_t)>& f) {
    std::vector<float> v(static_cast<size_t>(level.nx) * level.ny * level.nz);
    for (int32_t k = 0; k < level.nz; ++k)
      for (int32_t j = 0; j < level.ny; ++j)
        for (int32_t i = 0; i < level.nx; ++i) v[(static_cast<size_t>(k) * level.ny + j) * level.nx + i] = f(i, j, k);
    ASSERT_EQ(cudaMemcpy(values, v.data(), v.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
  }
  // L1 cells of every active slot from f(slot, i, j, k).
  void writeL1(float* l1, const std::function<float(int32_t, int32_t, int32_t, int32_t)>& f) {
    std::vector<float> v(kL1Cells);
    for (int32_t s = 0; s < activeCount(); ++s) {
      for (int32_t c = 0; c < kL1Cells; ++c) v[c] = f(s, c % 16, (c / 16) % 16, c / 256);
      ASSERT_EQ(cudaMemcpy(l1 + static_cast<size_t>(s) * kL1Cells, v.data(), kL1Cells * 4, cudaMemcpyHostToDevice),
                cudaSuccess);
    }
  }
  std::vector<float> readL1(const float* l1) {
    sync();
    std::vector<float> v(static_cast<size_t>(activeCount()) * kL1Cells);
    EXPECT_EQ(cudaMemcpy(v.data(), l1, v.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
    return v;
  }
  const int32_t* list() const { return sim_->activeList.as<int32_t>(); }
  const uint64_t* keys() const { return sim_->slotKeys.as<uint64_t>(); }
  const int32_t* faces() const { return sim_->faceNeighbours.as<int32_t>(); }
  static int32_t dimsOf(const MgLevel& l, int32_t a) { return a == 0 ? l.nx : (a == 1 ? l.ny : l.nz); }

  SparseMgHierarchy* h_ = nullptr;
};

// A cell of a level with cells of s voxels is masked when the tile under it is
// active (every cell up to 32 voxels lies in one tile).
TEST_F(MgTransferTest, LevelMasksCoverTheActiveTilesOnly) {
  activateStrip();
  for (int32_t entry = 1; entry < h_->levelCount; ++entry) {
    SCOPED_TRACE(entry);
    const MgLevel& level = h_->levels[entry];
    const int32_t cell = 2 << entry;  // voxels per cell: 4, 8, 16
    const std::vector<uint8_t> mask = readMask(level);
    int32_t marked = 0;
    for (int32_t k = 0; k < level.nz; ++k)
      for (int32_t j = 0; j < level.ny; ++j)
        for (int32_t i = 0; i < level.nx; ++i) {
          const bool expected = activeTile(i * cell / 32, j * cell / 32, k * cell / 32);
          const uint8_t got = mask[(static_cast<size_t>(k) * level.ny + j) * level.nx + i];
          ASSERT_EQ(got, expected ? 1 : 0) << i << "," << j << "," << k;
          marked += got;
        }
    EXPECT_EQ(marked, activeCount() * (32 / cell) * (32 / cell) * (32 / cell));
  }
}

// Restrictions: fine to L1 sums the 8 children times 0.5 in the same slot; L1
// to L2 writes the residual sums of each tile's cells at the tile's place in
// the box and nothing elsewhere; dense to dense sums masked children only and
// gives 0 under an unmasked cell.
TEST_F(MgTransferTest, RestrictionsSumTheChildrenOfTheirOwnTile) {
  activateStrip();
  ASSERT_EQ(launchComputeFaceNbr(sim_, activeCount(), stream()), cudaSuccess);
  std::vector<float> r(static_cast<size_t>(edge_[0]) * edge_[1] * edge_[2], 0.0f);
  for (int32_t s = 0; s < activeCount(); ++s) {
    const TileCoord& t = tiles_[s];
    for (int32_t z = 0; z < 32; ++z)
      for (int32_t y = 0; y < 32; ++y)
        for (int32_t x = 0; x < 32; ++x)
          r[((static_cast<size_t>((t.z - origin_[2]) * 32 + z) * edge_[1]) + (t.y - origin_[1]) * 32 + y) * edge_[0] +
            (t.x - origin_[0]) * 32 + x] = static_cast<float>(s + 1) + ((x + y + z) % 2 ? 0.25f : -0.25f);
  }
  writeCores(sim_->pressureB, r);
  ASSERT_EQ(launchRestrictFineToL1(activeCount(), list(), static_cast<float*>(sim_->pressureB.data), h_->l1Rhs,
                                   stream()),
            cudaSuccess);
  const std::vector<float> l1 = readL1(h_->l1Rhs);
  for (int32_t s = 0; s < activeCount(); ++s)
    for (int32_t c = 0; c < kL1Cells; ++c) ASSERT_EQ(l1[static_cast<size_t>(s) * kL1Cells + c], 4.0f * (s + 1));

  const MgLevel& l2 = h_->levels[1];
  writeL1(h_->l1Solution, [](int32_t, int32_t, int32_t, int32_t) { return 0.0f; });
  writeLevel(l2.b, l2, [](int32_t, int32_t, int32_t) { return 0.0f; });
  const int32_t dims[3] = {l2.nx, l2.ny, l2.nz};
  ASSERT_EQ(launchRestrictL1ToL2(activeCount(), list(), keys(), faces(), h_->l1Solution, h_->l1Rhs, l2.b,
                                 h_->boxOrigin, dims, 0.99f, stream()),
            cudaSuccess);
  const std::vector<float> b2 = readLevel(l2.b, l2);
  for (int32_t k = 0; k < l2.nz; ++k)
    for (int32_t j = 0; j < l2.ny; ++j)
      for (int32_t i = 0; i < l2.nx; ++i) {
        const int32_t slot = activeTile(i / 8, j / 8, k / 8)
                                 ? slotOfBoxTile_[(static_cast<size_t>(k / 8) * box_[1] + j / 8) * box_[0] + i / 8]
                                 : -1;
        ASSERT_EQ(b2[(static_cast<size_t>(k) * l2.ny + j) * l2.nx + i], slot < 0 ? 0.0f : 16.0f * (slot + 1))
            << i << "," << j << "," << k;
      }

  // Dense: x = 0 and b = 1 everywhere; the coarser b counts masked children.
  const MgLevel& fine = h_->levels[2];
  const MgLevel& coarse = h_->levels[3];
  writeLevel(fine.x, fine, [](int32_t, int32_t, int32_t) { return 0.0f; });
  writeLevel(fine.b, fine, [](int32_t, int32_t, int32_t) { return 1.0f; });
  writeLevel(coarse.b, coarse, [](int32_t, int32_t, int32_t) { return -7.0f; });
  ASSERT_EQ(launchDenseRestrict(fine.x, fine.b, fine.mask, MgDims{fine.nx, fine.ny, fine.nz}, coarse.b, coarse.mask,
                                MgDims{coarse.nx, coarse.ny, coarse.nz}, 0.99f, stream()),
            cudaSuccess);
  const std::vector<float> cb = readLevel(coarse.b, coarse);
  const std::vector<uint8_t> fineMask = readMask(fine), coarseMask = readMask(coarse);
  for (int32_t k = 0; k < coarse.nz; ++k)
    for (int32_t j = 0; j < coarse.ny; ++j)
      for (int32_t i = 0; i < coarse.nx; ++i) {
        const size_t c = (static_cast<size_t>(k) * coarse.ny + j) * coarse.nx + i;
        int32_t children = 0;
        for (int32_t n = 0; n < 8; ++n) {
          const int32_t fi = 2 * i + (n & 1), fj = 2 * j + ((n >> 1) & 1), fk = 2 * k + (n >> 2);
          if (fi < fine.nx && fj < fine.ny && fk < fine.nz)
            children += fineMask[(static_cast<size_t>(fk) * fine.ny + fj) * fine.nx + fi];
        }
        ASSERT_EQ(cb[c], coarseMask[c] ? 0.5f * children : 0.0f) << i << "," << j << "," << k;
      }
}

// A dense smoothing sweep of one colour: each masked cell of that colour
// becomes (sum of its masked neighbours - b) / (6 - w x missing neighbours),
// a neighbour outside the mask or the dims missing; all else is untouched.
TEST_F(MgTransferTest, DenseSmoothSweepMatchesTheStencil) {
  activateStrip();
  const MgLevel& level = h_->levels[2];
  const float w = 0.99f;
  auto x0 = [](int32_t i, int32_t j, int32_t k) { return 0.1f * i - 0.35f * j + 0.6f * k + 0.01f * (i * j % 7); };
  auto b0 = [](int32_t i, int32_t j, int32_t k) { return 0.2f * ((i + 2 * j + 3 * k) % 5) - 0.3f; };
  const std::vector<uint8_t> mask = readMask(level);
  const int32_t nx = level.nx, ny = level.ny, nz = level.nz;
  auto at = [&](int32_t i, int32_t j, int32_t k) { return (static_cast<size_t>(k) * ny + j) * nx + i; };
  for (int32_t colour : {0, 1}) {
    writeLevel(level.x, level, x0);
    writeLevel(level.b, level, b0);
    ASSERT_EQ(launchDenseSmooth(level.x, level.b, level.mask, MgDims{nx, ny, nz}, colour, w, stream()), cudaSuccess);
    const std::vector<float> x = readLevel(level.x, level);
    int32_t smoothed = 0;
    for (int32_t k = 0; k < nz; ++k)
      for (int32_t j = 0; j < ny; ++j)
        for (int32_t i = 0; i < nx; ++i) {
          float want = x0(i, j, k);
          if (mask[at(i, j, k)] && ((i + j + k) & 1) == colour) {
            float sum = 0.0f;
            int32_t missing = 0;
            const int32_t d[6][3] = {{-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}};
            for (const auto& o : d) {
              const int32_t a = i + o[0], b = j + o[1], c = k + o[2];
              if (a >= 0 && b >= 0 && c >= 0 && a < nx && b < ny && c < nz && mask[at(a, b, c)])
                sum += x0(a, b, c);
              else
                ++missing;
            }
            want = (sum - b0(i, j, k)) / (6.0f - w * missing);
            ++smoothed;
          }
          ASSERT_NEAR(x[at(i, j, k)], want, 1e-5f) << "colour " << colour << " at " << i << "," << j << "," << k;
        }
    EXPECT_GT(smoothed, 50);
  }
}

// Trilinear prolongation of a linear coarse field, L2 into L1 (through the
// box origin) and L4 into L3: where all eight coarse cells lie inside the
// level and its mask the linear field is reproduced; a coarse cell outside
// either counts as the ghost weight times the finer cell's own coarse cell.
// Cells outside a dense level's mask are left alone.
TEST_F(MgTransferTest, DenseProlongationsReproduceLinearFieldsAndExtendByTheGhostRule) {
  activateStrip();
  auto linear = [](float i, float j, float k) { return 3.0f + i - 2.0f * j + 0.5f * k; };
  // The prolongation of `linear` at fine cell g from a coarse level of the
  // given dims and mask, by the rule above.
  auto expectedAt = [&](const MgLevel& coarse, const std::vector<uint8_t>& cmask, const int32_t g[3], bool& whole) {
    double sum = 0.0;
    whole = true;
    for (int32_t n = 0; n < 8; ++n) {
      double weight = 1.0;
      int32_t c[3];
      bool inside = true;
      for (int32_t a = 0; a < 3; ++a) {
        const int32_t upper = (n >> a) & 1;
        c[a] = ((g[a] - 1) >> 1) + upper;
        const double f = (g[a] & 1) ? 0.25 : 0.75;
        weight *= upper ? f : 1.0 - f;
        inside = inside && c[a] >= 0 && c[a] < dimsOf(coarse, a);
      }
      if (inside) inside = cmask[(static_cast<size_t>(c[2]) * coarse.ny + c[1]) * coarse.nx + c[0]] != 0;
      whole = whole && inside;
      sum += weight * (inside ? linear(c[0], c[1], c[2]) : kGhost * linear(g[0] >> 1, g[1] >> 1, g[2] >> 1));
    }
    return sum;
  };

  const MgLevel& l2 = h_->levels[1];
  const std::vector<uint8_t> l2Mask = readMask(l2);
  writeLevel(l2.x, l2, [&](int32_t i, int32_t j, int32_t k) { return linear(i, j, k); });
  writeL1(h_->l1Solution, [](int32_t, int32_t, int32_t, int32_t) { return 1.0f; });
  const int32_t dims[3] = {l2.nx, l2.ny, l2.nz};
  ASSERT_EQ(launchProlongL2ToL1(activeCount(), list(), keys(), h_->l1Solution, l2.x, l2.mask, h_->boxOrigin, dims,
                                kGhost, stream()),
            cudaSuccess);
  const std::vector<float> l1 = readL1(h_->l1Solution);
  int32_t whole = 0, ghosted = 0;
  for (int32_t s = 0; s < activeCount(); ++s)
    for (int32_t c = 0; c < kL1Cells; ++c) {
      const TileCoord& t = tiles_[s];
      const int32_t g[3] = {(t.x - origin_[0]) * 16 + c % 16, (t.y - origin_[1]) * 16 + (c / 16) % 16,
                            (t.z - origin_[2]) * 16 + c / 256};
      bool inside = false;
      const double expected = 1.0 + expectedAt(l2, l2Mask, g, inside);
      if (inside) {
        ASSERT_NEAR(l1[static_cast<size_t>(s) * kL1Cells + c],
                    1.0f + linear((g[0] - 0.5f) * 0.5f, (g[1] - 0.5f) * 0.5f, (g[2] - 0.5f) * 0.5f), 1e-5);
      }
      ASSERT_NEAR(l1[static_cast<size_t>(s) * kL1Cells + c], expected, 1e-4) << "slot " << s << " cell " << c;
      ++(inside ? whole : ghosted);
    }
  EXPECT_GT(whole, activeCount() * 2000);
  EXPECT_GT(ghosted, 0);

  const MgLevel& fine = h_->levels[2];
  const MgLevel& coarse = h_->levels[3];
  const std::vector<uint8_t> coarseMask = readMask(coarse);
  writeLevel(coarse.x, coarse, [&](int32_t i, int32_t j, int32_t k) { return linear(i, j, k); });
  writeLevel(fine.x, fine, [](int32_t, int32_t, int32_t) { return 0.0f; });
  ASSERT_EQ(launchDenseProlong(fine.x, fine.mask, MgDims{fine.nx, fine.ny, fine.nz}, coarse.x, coarse.mask,
                               MgDims{coarse.nx, coarse.ny, coarse.nz}, kGhost, stream()),
            cudaSuccess);
  const std::vector<float> fx = readLevel(fine.x, fine);
  const std::vector<uint8_t> mask = readMask(fine);
  whole = ghosted = 0;
  for (int32_t k = 0; k < fine.nz; ++k)
    for (int32_t j = 0; j < fine.ny; ++j)
      for (int32_t i = 0; i < fine.nx; ++i) {
        const size_t c = (static_cast<size_t>(k) * fine.ny + j) * fine.nx + i;
        if (!mask[c]) {
          ASSERT_EQ(fx[c], 0.0f);
          continue;
        }
        const int32_t g[3] = {i, j, k};
        bool inside = false;
        ASSERT_NEAR(fx[c], expectedAt(coarse, coarseMask, g, inside), 1e-4) << i << "," << j << "," << k;
        ++(inside ? whole : ghosted);
      }
  EXPECT_GT(whole, 0);
  EXPECT_GT(ghosted, 0);
}

// A 3 x 3 x 3 block without one face, one edge and one corner neighbour of
// its centre and with L1 = 1 everywhere: each fine cell receives the summed
// weights of the L1 cells that lie in active tiles, found through the face
// table and, across edges and corners, the tile hash, plus the ghost weight
// times the weights of the cells in missing tiles.
TEST_F(MgTransferTest, FineProlongationReachesEdgeAndCornerNeighbours) {
  activate(tilesOfBox(3, 3, 3, [](int32_t x, int32_t y, int32_t z) {
    const bool face = x == 2 && y == 1 && z == 1, edge = x == 2 && y == 2 && z == 1, corner = x == 0 && y == 0 && z == 0;
    return !(face || edge || corner);
  }));
  ASSERT_TRUE(ensureMgHierarchy(sim_, activeCount(), 3, stream(), &h_));
  ASSERT_EQ(launchComputeFaceNbr(sim_, activeCount(), stream()), cudaSuccess);
  writeL1(h_->l1Solution, [](int32_t, int32_t, int32_t, int32_t) { return 1.0f; });
  ASSERT_EQ(launchProlongL1ToFine(activeCount(), list(), keys(), faces(), sim_->hashKeys.as<uint64_t>(),
                                  sim_->hashSlots.as<int32_t>(), sim_->hashMask,
                                  static_cast<float*>(sim_->pressureA.data), h_->l1Solution, kGhost, stream()),
            cudaSuccess);
  const std::vector<float> p = readCores(sim_->pressureA);
  int32_t partial = 0;
  for (int32_t z = 0; z < edge_[2]; ++z)
    for (int32_t y = 0; y < edge_[1]; ++y)
      for (int32_t x = 0; x < edge_[0]; ++x) {
        if (!activeVoxel(x, y, z)) continue;
        // Box-global L1 cells around the voxel and their weights.
        const int32_t v[3] = {x, y, z};
        double expected = 0.0;
        for (int32_t n = 0; n < 8; ++n) {
          double weight = 1.0;
          int32_t tile[3];
          for (int32_t a = 0; a < 3; ++a) {
            const int32_t upper = (n >> a) & 1;
            const int32_t cell = ((v[a] - 1) >> 1) + upper;
            const double f = (v[a] & 1) ? 0.25 : 0.75;
            weight *= upper ? f : 1.0 - f;
            tile[a] = cell < 0 ? -1 : cell / 16;
          }
          expected += activeTile(tile[0], tile[1], tile[2]) ? weight : kGhost * weight;
        }
        const float got = p[(static_cast<size_t>(z) * edge_[1] + y) * edge_[0] + x];
        ASSERT_NEAR(got, static_cast<float>(expected), 1e-6) << x << "," << y << "," << z;
        if (expected < 1.0) ++partial;
      }
  EXPECT_GT(partial, 0);
}

}  // namespace
}  // namespace mg_test
