// The frame load and the merge have no preferred axis: a file whose grids are
// cycled x -> y -> z -> x (voxels, internal-node tiles, the transform's
// translation, and the velocity's components; colour channels stay) loads
// into the cycled tiles, and merging cycled sources under the cycled
// transform gives the cycled merged volume, apron and source index included.
#include "nmb_cuda.h"

#include "render_effect/loading/load_frame.h"
#include "render_effect/loading/nvdb_merge.h"

#include "core/tile_grid.h"
#include "volume_io/half_float.h"

#include "tests/common/axis_cycle.h"
#include "tests/loading/loader_fixture.h"
#include "tests/render_effect/merge_sources.h"

#include "nmb/testing.h"

#include <openvdb/openvdb.h>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <string>

namespace {

using Point = std::array<int32_t, 3>;
using Value3 = std::array<float, 3>;

// Channels of a state in the order of mergetest::Merged; a velocity channel
// becomes the channel of the cycled component, every other one stays.
int cycledChannel(int c) { return c >= 6 ? 6 + axis_cycle::cycledAxis(c - 6) : c; }

Point cycledPoint(const Point& p, bool cycled) { return cycled ? axis_cycle::cycle(p) : p; }

// Every channel of every tile of `a`, apron included, equals the cycled
// channel of `b` at the cycled voxel; both hold the same number of tiles.
void expectCycledStates(NvdbState& a, NvdbState& b, float relative) {
  ASSERT_EQ(a.tileCount, b.tileCount);
  const mergetest::Merged ra(a), rb(b);
  for (int c = 0; c < 9; ++c) ASSERT_EQ(ra.pools[c].empty(), rb.pools[cycledChannel(c)].empty()) << c;
  ASSERT_EQ(ra.sourceId.empty(), rb.sourceId.empty());
  for (const auto& [key, slot] : ra.slots) {
    const Point t = {tileKeyX(key), tileKeyY(key), tileKeyZ(key)};
    const Point ct = axis_cycle::cycle(t);
    const auto other = rb.slots.find(makeTileKey(ct[0], ct[1], ct[2]));
    ASSERT_NE(other, rb.slots.end()) << t[0] << "," << t[1] << "," << t[2];
    for (int32_t lz = -1; lz <= 32; ++lz)
      for (int32_t ly = -1; ly <= 32; ++ly)
        for (int32_t lx = -1; lx <= 32; ++lx) {
          const uint64_t ia = nvdbTileIndex(slot, lx, ly, lz), ib = nvdbTileIndex(other->second, lz, lx, ly);
          for (int c = 0; c < 9; ++c) {
            if (ra.pools[c].empty()) continue;
            const float va = halfBitsToFloat(ra.pools[c][ia]);
            const float vb = halfBitsToFloat(rb.pools[cycledChannel(c)][ib]);
            ASSERT_NEAR(vb, va, relative * std::fabs(va) + 1e-4f)
                << "channel " << c << " tile " << t[0] << "," << t[1] << "," << t[2] << " local " << lx << "," << ly
                << "," << lz;
          }
          // The source index has no apron.
          const bool core = lx >= 0 && ly >= 0 && lz >= 0 && lx < 32 && ly < 32 && lz < 32;
          if (core && !ra.sourceId.empty()) ASSERT_EQ(ra.sourceId[ia], rb.sourceId[ib]) << lx << "," << ly << "," << lz;
        }
  }
}

// ---------------------------------------------------------------------------
// The frame load.

constexpr double kVoxel = 0.5;
const openvdb::Vec3d kTranslation(1.25, -0.75, 2.5);

// A field given in the uncycled frame over a box, stored at the cycled voxel.
openvdb::FloatGrid::Ptr scalarGrid(const std::string& name, const Point& lo, const Point& hi, bool cycled,
                                   const std::function<float(int32_t, int32_t, int32_t)>& value) {
  auto grid = openvdb::FloatGrid::create(0.0f);
  grid->setName(name);
  auto xform = openvdb::math::Transform::createLinearTransform(kVoxel);
  const openvdb::Vec3d t = cycled ? openvdb::Vec3d(kTranslation[2], kTranslation[0], kTranslation[1]) : kTranslation;
  xform->postTranslate(t);
  grid->setTransform(xform);
  auto acc = grid->getAccessor();
  for (int32_t z = lo[2]; z <= hi[2]; ++z)
    for (int32_t y = lo[1]; y <= hi[1]; ++y)
      for (int32_t x = lo[0]; x <= hi[0]; ++x) {
        const Point p = cycledPoint({x, y, z}, cycled);
        acc.setValue(openvdb::Coord(p[0], p[1], p[2]), value(x, y, z));
      }
  return grid;
}

// Density over a box with three different extents and offsets, plus an
// active 8^3 tile of a level-1 internal node beside it.
const Point kDensityLo = {3, -9, 17}, kDensityHi = {33, 14, 22};
const Point kDensityTile = {40, 16, -8};
float density(int32_t x, int32_t y, int32_t z) { return 0.2f + 0.011f * x + 0.003f * (y + 9) * (y + 9) + 0.07f * (z - 17); }
// Temperature reaches past the density along one axis (voxels the density
// pass leaves to the extra pass); flame covers a corner.
const Point kTemperatureHi = {33, 14, 27};
float temperature(int32_t x, int32_t y, int32_t z) { return 300.0f + 4.0f * x - 7.0f * y + 11.0f * z; }
const Point kFlameLo = {20, 0, 17};
float flame(int32_t x, int32_t y, int32_t z) { return 0.1f + 0.02f * x + 0.05f * y + 0.003f * z * z; }
Value3 velocity(int32_t x, int32_t y, int32_t z) {
  return {1.5f + 0.1f * y, -2.0f + 0.07f * z * z / 10.0f, 0.3f - 0.09f * x};
}
Value3 colour(int32_t x, int32_t y, int32_t z) { return {0.1f + 0.01f * x, 0.6f - 0.02f * y, 0.2f + 0.03f * z}; }

// The grids of the frame, cycled or not; velocity as one vector grid or as
// three component grids (a .nvdb holds float grids only).
openvdb::GridPtrVec frameGrids(bool cycled, bool vectorVelocity) {
  openvdb::GridPtrVec grids;
  auto d = scalarGrid("density", kDensityLo, kDensityHi, cycled, density);
  const Point tile = cycledPoint(kDensityTile, cycled);
  d->tree().addTile(1, openvdb::Coord(tile[0], tile[1], tile[2]), 0.7f, true);
  grids.push_back(d);
  grids.push_back(scalarGrid("temperature", kDensityLo, kTemperatureHi, cycled, temperature));
  grids.push_back(scalarGrid("flame", kFlameLo, kDensityHi, cycled, flame));
  for (int c = 0; c < 3; ++c) {
    const char* names[3] = {"Cd.x", "Cd.y", "Cd.z"};
    grids.push_back(scalarGrid(names[c], kDensityLo, kDensityHi, cycled,
                               [c](int32_t x, int32_t y, int32_t z) { return colour(x, y, z)[c]; }));
  }
  if (vectorVelocity) {
    auto v = openvdb::Vec3SGrid::create(openvdb::Vec3s(0.0f));
    v->setName("velocity");
    v->setTransform(d->transform().copy());
    auto acc = v->getAccessor();
    for (int32_t z = kDensityLo[2]; z <= kDensityHi[2]; ++z)
      for (int32_t y = kDensityLo[1]; y <= kDensityHi[1]; ++y)
        for (int32_t x = kDensityLo[0]; x <= kDensityHi[0]; ++x) {
          Value3 u = velocity(x, y, z);
          if (cycled) u = axis_cycle::cycle(u);
          const Point p = cycledPoint({x, y, z}, cycled);
          acc.setValue(openvdb::Coord(p[0], p[1], p[2]), openvdb::Vec3s(u[0], u[1], u[2]));
        }
    grids.push_back(v);
  } else {
    const char* names[3] = {"velocity.x", "velocity.y", "velocity.z"};
    for (int c = 0; c < 3; ++c) {
      // The file's component c holds the source component it came from.
      const int from = cycled ? (c + 2) % 3 : c;
      grids.push_back(scalarGrid(names[c], kDensityLo, kDensityHi, cycled,
                                 [from](int32_t x, int32_t y, int32_t z) { return velocity(x, y, z)[from]; }));
    }
  }
  return grids;
}

class CycledFrameLoad : public LoaderFolderTest {
 protected:
  CycledFrameLoad() : LoaderFolderTest("cycled") {}
  void SetUp() override {
    nmb::testing::resetHooks();
    nmb::testing::setRandomBlockOrder(5);
    nmb::testing::setShuffledThreadOrder(13);
    nmb::testing::setDeferredStreams(true);
    LoaderFolderTest::SetUp();
    cycledState_ = createNvdbState();
    ASSERT_TRUE(resetNvdbState(cycledState_));
  }
  void TearDown() override {
    freeNvdbState(cycledState_);
    delete cycledState_;
    LoaderFolderTest::TearDown();
    nmb::testing::resetHooks();
  }
  bool loadInto(NvdbState* s, const std::string& p, int32_t upres, int32_t reduction) {
    s->wantVelocity = true;
    s->upresRequested = upres;
    s->reductionRequested = reduction;
    std::memset(message_, 0, sizeof(message_));
    return loadNvdbFrame(s, p.c_str(), message_, sizeof(message_));
  }
  NvdbState* cycledState_ = nullptr;
};

TEST_F(CycledFrameLoad, ACycledFileLoadsIntoCycledTilesDirectRefinedAndReduced) {
  struct Case {
    const char* extension;
    int32_t upres, reduction;
  };
  const Case cases[] = {{"vdb", 1, 1}, {"vdb", 2, 1}, {"vdb", 1, 2}, {"nvdb", 1, 1}, {"nvdb", 1, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.extension) + " upres " + std::to_string(c.upres) + " reduction " +
                 std::to_string(c.reduction));
    const bool vdb = std::string(c.extension) == "vdb";
    const std::string plain = path("plain." + std::string(c.extension));
    const std::string cycled = path("cycled." + std::string(c.extension));
    for (bool cyc : {false, true}) {
      const auto grids = frameGrids(cyc, vdb);
      if (vdb) {
        vdbtest::writeVdb(cyc ? cycled : plain, grids);
      } else {
        vdbtest::writeNvdb(cyc ? cycled : plain, grids, false, false);
      }
    }
    ASSERT_TRUE(loadInto(state_, plain, c.upres, c.reduction)) << message_;
    ASSERT_TRUE(loadInto(cycledState_, cycled, c.upres, c.reduction)) << message_;
    ASSERT_TRUE(state_->hasTemperature && state_->hasFlame && state_->hasColour && state_->hasVelocity);
    EXPECT_EQ(cycledState_->longestExtent, state_->longestExtent);
    EXPECT_EQ(cycledState_->voxelSize, state_->voxelSize);
    for (int a = 0; a < 3; ++a) {
      const int b = axis_cycle::cycledAxis(a);
      EXPECT_EQ(cycledState_->boundsMin[b], state_->boundsMin[a]) << a;
      EXPECT_EQ(cycledState_->boundsMax[b], state_->boundsMax[a]) << a;
      EXPECT_NEAR(cycledState_->origin[b], state_->origin[a], 1e-9) << a;
      EXPECT_NEAR(cycledState_->originInVoxels[b], state_->originInVoxels[a], 1e-9) << a;
    }
    // The refinement sums its taps in another order along the cycled axes.
    expectCycledStates(*state_, *cycledState_, c.upres > 1 ? 0x1p-9f : 0.0f);
  }
}

// ---------------------------------------------------------------------------
// The merge.

using mergetest::Fields;
using mergetest::makeSource;

// A source's fields given in the uncycled frame, read at the cycled voxel.
Fields sourceFields(float scale, bool cycled) {
  auto at = [cycled](int32_t x, int32_t y, int32_t z) { return cycled ? Point{y, z, x} : Point{x, y, z}; };
  Fields f;
  f.density = [=](int32_t x, int32_t y, int32_t z) {
    const Point p = at(x, y, z);
    return scale * (0.3f + 0.01f * p[0] + 0.004f * p[1] * p[1] / 8.0f + 0.02f * p[2]);
  };
  f.temperature = [=](int32_t x, int32_t y, int32_t z) {
    const Point p = at(x, y, z);
    return 200.0f + scale * (3.0f * p[0] - 2.0f * p[1] + 5.0f * p[2]);
  };
  for (int c = 0; c < 3; ++c) {
    f.colour[c] = [=](int32_t x, int32_t y, int32_t z) {
      const Point p = at(x, y, z);
      return 0.1f * (c + 1) + 0.01f * scale * p[c];
    };
    // The cycled source's component c is the uncycled component before it.
    const int from = cycled ? (c + 2) % 3 : c;
    f.velocity[c] = [=](int32_t x, int32_t y, int32_t z) {
      const Point p = at(x, y, z);
      const float k[3] = {0.05f, -0.08f, 0.11f};
      return (from + 1.5f) * scale + k[from] * p[(from + 1) % 3];
    };
  }
  return f;
}

TEST(CycledMerge, CycledSourcesUnderTheCycledTransformMergeIntoTheCycledVolume) {
  nmb::testing::resetHooks();
  nmb::testing::setRandomBlockOrder(3);
  nmb::testing::setShuffledThreadOrder(9);
  // A rotation of 40 degrees about the skew axis (1, 2, 3) / |.|, then a
  // translation different on every axis.
  const double axis[3] = {1.0 / std::sqrt(14.0), 2.0 / std::sqrt(14.0), 3.0 / std::sqrt(14.0)};
  const double angle = 40.0 * M_PI / 180.0, cs = std::cos(angle), sn = std::sin(angle);
  std::array<float, 9> rotation{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      const double cross[3][3] = {{0, -axis[2], axis[1]}, {axis[2], 0, -axis[0]}, {-axis[1], axis[0], 0}};
      rotation[size_t(i * 3 + j)] = float((i == j ? cs : 0.0) + (1 - cs) * axis[i] * axis[j] + sn * cross[i][j]);
    }
  const std::array<float, 3> shift = {7.5f, -12.25f, 3.75f};
  const std::vector<Point> firstTiles = {{0, 0, 0}, {1, 0, 0}, {1, -1, 2}};
  const std::vector<Point> secondTiles = {{0, 0, 0}, {0, 1, 0}};
  const double firstOrigin[3] = {2.0, -3.0, 5.0}, secondOrigin[3] = {-6.0, 9.0, 1.0};

  NvdbState merged[2];
  for (int cyc = 0; cyc < 2; ++cyc) {
    auto tiles = [&](const std::vector<Point>& in) {
      std::vector<Point> out;
      for (const Point& t : in) out.push_back(cycledPoint(t, cyc));
      return out;
    };
    auto origin = [&](const double* o, double* out) {
      const std::array<double, 3> c = cyc ? axis_cycle::cycle(std::array<double, 3>{o[0], o[1], o[2]})
                                          : std::array<double, 3>{o[0], o[1], o[2]};
      for (int a = 0; a < 3; ++a) out[a] = c[a];
    };
    double o1[3], o2[3];
    origin(firstOrigin, o1);
    origin(secondOrigin, o2);
    auto first = makeSource(tiles(firstTiles), sourceFields(1.0f, cyc), o1);
    auto second = makeSource(tiles(secondTiles), sourceFields(1.6f, cyc), o2);
    MergeSource a, b;
    a.state = first.get();
    a.wantSourceId = 1;
    b.state = second.get();
    b.wantSourceId = 1;
    b.densityGain = 1.3f;
    b.temperatureScale = 0.8f;
    b.temperatureOffset = 25.0f;
    b.hasTransform = 1;
    const std::array<float, 9> m = cyc ? axis_cycle::cycleMatrix(rotation) : rotation;
    const std::array<float, 3> t = cyc ? axis_cycle::cycle(shift) : shift;
    for (int i = 0; i < 9; ++i) b.transform[i] = m[size_t(i)];
    for (int i = 0; i < 3; ++i) b.transform[9 + i] = t[size_t(i)];
    resetNvdbState(&merged[cyc]);
    const MergeSource sources[2] = {a, b};
    char text[256] = {};
    ASSERT_TRUE(mergeNvdbSources(&merged[cyc], sources, 2, text, sizeof text)) << text;
  }
  for (int a = 0; a < 3; ++a) {
    const int b = axis_cycle::cycledAxis(a);
    EXPECT_EQ(merged[1].boundsMin[b], merged[0].boundsMin[a]) << a;
    EXPECT_EQ(merged[1].boundsMax[b], merged[0].boundsMax[a]) << a;
    EXPECT_EQ(merged[1].originInVoxels[b], merged[0].originInVoxels[a]) << a;
  }
  // Trilinear weights from a rotated position summed in another order.
  expectCycledStates(merged[0], merged[1], 0x1p-8f);
  for (NvdbState& m : merged) freeNvdbState(&m);
  nmb::testing::resetHooks();
}

}  // namespace
