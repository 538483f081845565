#include "nmb_cuda.h"

#include "render_effect/loading/load_frame.h"

#include "volume_io/half_float.h"
#include "volume_io/load_limits.h"
#include "render_effect/loading/tile_writers.h"

#include "core/tile_grid.h"

#include "tests/loading/hash_lookup.h"
#include "tests/loading/loader_fixture.h"
#include "tests/loading/vdb_test_files.h"

#include "nmb/testing.h"

#include <openvdb/openvdb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

namespace {

using vdbtest::makeFloatGrid;
using vdbtest::makeVoxelGrid;

// A loaded state read back to the host.
struct Loaded {
  std::map<uint64_t, int32_t> slots;
  std::vector<uint64_t> keys;
  std::vector<uint16_t> fields[kLoadFieldCount];

  // Staged value of a field at an output voxel (lx, ly, lz may reach the apron).
  bool at(int field, int32_t x, int32_t y, int32_t z, float* v) const {
    const auto it = slots.find(makeTileKey(tileOfVoxel(x), tileOfVoxel(y), tileOfVoxel(z)));
    if (it == slots.end() || fields[field].empty()) return false;
    *v = halfBitsToFloat(fields[field][nvdbTileIndex(it->second, localOfVoxel(x), localOfVoxel(y), localOfVoxel(z))]);
    return true;
  }
  float value(int field, int32_t x, int32_t y, int32_t z) const {
    float v = -12345.0f;
    at(field, x, y, z, &v);
    return v;
  }
};

class FrameLoad : public LoaderFolderTest {
 protected:
  FrameLoad() : LoaderFolderTest("frame") {}
  void SetUp() override {
    nmb::testing::resetHooks();
    // The strict device: shuffled blocks and threads, streams that run late.
    nmb::testing::setRandomBlockOrder(7);
    nmb::testing::setShuffledThreadOrder(11);
    nmb::testing::setDeferredStreams(true);
    LoaderFolderTest::SetUp();
  }
  void TearDown() override {
    LoaderFolderTest::TearDown();
    nmb::testing::resetHooks();
  }
  Loaded readBack() const {
    Loaded l;
    const int32_t n = state_->tileCount;
    l.keys.resize(static_cast<size_t>(n));
    cudaMemcpy(l.keys.data(), state_->slotToKey.data, l.keys.size() * 8, cudaMemcpyDeviceToHost);
    for (int32_t i = 0; i < n; ++i) l.slots[l.keys[static_cast<size_t>(i)]] = i;
    const DeviceArray* pools[kLoadFieldCount] = {&state_->density,   &state_->temperature, &state_->flame,
                                                 &state_->colourX,   &state_->colourY,     &state_->colourZ,
                                                 &state_->velocityX, &state_->velocityY,   &state_->velocityZ};
    const bool present[kLoadFieldCount] = {true,
                                           state_->hasTemperature,
                                           state_->hasFlame,
                                           state_->hasColour,
                                           state_->hasColour,
                                           state_->hasColour,
                                           state_->hasVelocity,
                                           state_->hasVelocity,
                                           state_->hasVelocity};
    for (int f = 0; f < kLoadFieldCount; ++f) {
      if (!present[f]) continue;
      l.fields[f].resize(static_cast<size_t>(n) * kNvdbTileValues);
      cudaMemcpy(l.fields[f].data(), pools[f]->data, l.fields[f].size() * 2, cudaMemcpyDeviceToHost);
    }
    return l;
  }
  void expectNotLoaded() const {
    EXPECT_EQ(state_->tileCount, 0);
    EXPECT_EQ(state_->boundsValid, 0);
    EXPECT_TRUE(state_->loadedPath.empty());
  }
};

const char* const kFieldNames[kLoadFieldCount] = {"density", "temperature", "flame", "Cd.x", "Cd.y", "Cd.z",
                                                   "velocity.x", "velocity.y", "velocity.z"};

TEST_F(FrameLoad, SmokeFrameLoadsIntoTilesWithinHalfPrecision) {
  constexpr int32_t n = 40;
  const auto frame = vdbtest::makeSmokeFrame(n, 0.5);
  vdbtest::writeVdb(path("smoke.0001.vdb"), frame);
  vdbtest::writeNvdb(path("smoke.0001.nvdb"), frame, true, true);
  for (const char* name : {"smoke.0001.vdb", "smoke.0001.nvdb"}) {
    const bool fp16 = std::strstr(name, "nvdb") != nullptr;
    ASSERT_TRUE(load(path(name))) << message_;
    const std::string expected = "loaded " + path(name) +
                                 " | tiles=7 cap=64 (hash 64) | aabb [1,1,1]-[38,38,38] | voxelSize 0.5000 origin "
                                 "(0.000,0.000,0.000) | grids: density+temperature+Cd+flame+velocity | NO fitted";
    EXPECT_EQ(std::string(message_).rfind(expected, 0), 0u) << message_;
    EXPECT_TRUE(state_->hasTemperature && state_->hasFlame && state_->hasColour && state_->hasVelocity);
    EXPECT_EQ(state_->longestExtent, 38);  // the sphere's active box is 1..38
    const Loaded l = readBack();
    for (int f = 0; f < kLoadFieldCount; ++f) {
      float lo = 1e30f, hi = -1e30f;
      for (int32_t z = 0; z < n; ++z)
        for (int32_t y = 0; y < n; ++y)
          for (int32_t x = 0; x < n; ++x) {
            if (vdbtest::smokeValue("density", x, y, z, n) == 0.0f) continue;
            const float v = vdbtest::smokeValue(kFieldNames[f], x, y, z, n);
            lo = std::min(lo, v);
            hi = std::max(hi, v);
          }
      // Fp16 grids add their own quantisation step to the half rounding.
      const float quantum = fp16 ? (hi - lo) / 65535.0f : 0.0f;
      for (int32_t z = 0; z < n; ++z)
        for (int32_t y = 0; y < n; ++y)
          for (int32_t x = 0; x < n; ++x) {
            if (vdbtest::smokeValue("density", x, y, z, n) == 0.0f) continue;
            const float want = vdbtest::smokeValue(kFieldNames[f], x, y, z, n);
            const float got = l.value(f, x, y, z);
            ASSERT_NEAR(got, want, std::fabs(want) * 0x1p-11f + 0x1p-24f + quantum)
                << name << " " << kFieldNames[f] << " at " << x << "," << y << "," << z;
          }
    }
    // The apron of tile (0,0,0) holds the core of tile (1,0,0).
    for (int32_t y = 0; y < 32; ++y) {
      ASSERT_EQ(l.value(kFieldDensity, 32, y, 10), l.value(kFieldDensity, 32, y, 10));
      const auto left = l.slots.at(makeTileKey(0, 0, 0));
      const auto right = l.slots.at(makeTileKey(1, 0, 0));
      ASSERT_EQ(l.fields[kFieldDensity][nvdbTileIndex(left, 32, y, 10)],
                l.fields[kFieldDensity][nvdbTileIndex(right, 0, y, 10)]);
    }
    // The device hash finds every tile at its slot, and nothing else.
    std::vector<uint64_t> keys = l.keys;
    keys.push_back(makeTileKey(7, 7, 7));
    const std::vector<int32_t> found = lookupSlotsOnDevice(state_, keys);
    for (size_t i = 0; i + 1 < keys.size(); ++i) EXPECT_EQ(found[i], static_cast<int32_t>(i));
    EXPECT_EQ(found.back(), -1);
    resetNvdbState(state_);
  }
}

TEST_F(FrameLoad, VdbAndNvdbOfTheSameGridsLoadIdentically) {
  const auto frame = vdbtest::makeSmokeFrame(36, 0.25);
  vdbtest::writeVdb(path("a.vdb"), frame);
  vdbtest::writeNvdb(path("a.nvdb"), frame, false, false);
  ASSERT_TRUE(load(path("a.vdb"))) << message_;
  const Loaded fromVdb = readBack();
  const double origin = state_->origin[0];
  ASSERT_TRUE(load(path("a.nvdb"))) << message_;
  const Loaded fromNvdb = readBack();
  EXPECT_EQ(fromVdb.keys, fromNvdb.keys);
  for (int f = 0; f < kLoadFieldCount; ++f) EXPECT_EQ(fromVdb.fields[f], fromNvdb.fields[f]) << kFieldNames[f];
  EXPECT_EQ(state_->origin[0], origin);
}

// A velocity and a colour stored as one vec3s grid each: every component
// lands in its own field. The six components differ from each other and vary
// along every axis over a box that crosses zero (two tiles along each axis);
// the values are quarters, so half precision holds them exactly.
TEST_F(FrameLoad, VectorGridsLoadEveryComponentFromItsOwnChannel) {
  using Component = float (*)(int32_t, int32_t, int32_t);
  const Component components[6] = {
      [](int32_t x, int32_t y, int32_t z) { return 1.0f + x + 0.5f * y - 0.25f * z; },
      [](int32_t x, int32_t y, int32_t z) { return -2.0f * x + y + 0.5f * z; },
      [](int32_t x, int32_t y, int32_t z) { return 0.25f * x - y + 3.0f * z - 2.0f; },
      [](int32_t x, int32_t y, int32_t z) { return 0.5f + 0.25f * x - 0.5f * y; },
      [](int32_t x, int32_t y, int32_t z) { return 0.75f - 0.25f * z + 0.5f * x; },
      [](int32_t x, int32_t y, int32_t z) { return -0.5f + 0.25f * y + 0.75f * z; },
  };
  constexpr int32_t lo = -5, hi = 12;
  auto vectorGrid = [&](const char* name, int first) {
    auto g = openvdb::Vec3SGrid::create(openvdb::Vec3s(0.0f));
    g->setName(name);
    auto acc = g->getAccessor();
    for (int32_t z = lo; z <= hi; ++z)
      for (int32_t y = lo; y <= hi; ++y)
        for (int32_t x = lo; x <= hi; ++x)
          acc.setValue(openvdb::Coord(x, y, z),
                       openvdb::Vec3s(components[first](x, y, z), components[first + 1](x, y, z),
                                      components[first + 2](x, y, z)));
    return g;
  };
  vdbtest::writeVdb(path("vectors.vdb"), {makeFloatGrid("density", 1.0, lo, hi, [](int32_t, int32_t, int32_t) {
                                            return 0.5f;
                                          }),
                                          vectorGrid("velocity", 0), vectorGrid("Cd", 3)});
  ASSERT_TRUE(load(path("vectors.vdb"))) << message_;
  ASSERT_TRUE(state_->hasVelocity && state_->hasColour) << message_;
  const Loaded l = readBack();
  const int fields[6] = {kFieldVelocityX, kFieldVelocityY, kFieldVelocityZ, kFieldColourX, kFieldColourY, kFieldColourZ};
  for (int c = 0; c < 6; ++c)
    for (int32_t z = lo; z <= hi; ++z)
      for (int32_t y = lo; y <= hi; ++y)
        for (int32_t x = lo; x <= hi; ++x)
          ASSERT_EQ(l.value(fields[c], x, y, z), components[c](x, y, z))
              << kFieldNames[fields[c]] << " at " << x << "," << y << "," << z;
}

TEST_F(FrameLoad, AFogVolumeStoredAsTilesDoesNotLoadHollow) {
  auto fog = openvdb::FloatGrid::create(0.0f);
  fog->setName("density");
  fog->tree().fill(openvdb::CoordBBox(openvdb::Coord(0), openvdb::Coord(127)), 0.75f, true);
  ASSERT_GT(fog->tree().activeTileCount(), 0u);
  vdbtest::writeVdb(path("fog.vdb"), {fog});
  vdbtest::writeNvdb(path("fog.nvdb"), {fog}, false, false);
  for (const char* name : {"fog.vdb", "fog.nvdb"}) {
    ASSERT_TRUE(load(path(name))) << message_;
    EXPECT_EQ(state_->tileCount, 64) << name;
    const Loaded l = readBack();
    for (int32_t z = 0; z < 128; z += 3)
      for (int32_t y = 0; y < 128; y += 5)
        for (int32_t x = 0; x < 128; ++x) ASSERT_EQ(l.value(kFieldDensity, x, y, z), 0.75f) << name << x << y << z;
  }
}

TEST_F(FrameLoad, UnusualFilesGiveTheirResultAndNeverCrash) {
  auto ls = vdbtest::makeLevelSetSphere(6.0f, 1.0f, 3.0f);
  vdbtest::writeVdb(path("levelset.vdb"), {ls});
  auto points = vdbtest::makePointsGrid({{0, 0, 0}, {1, 1, 1}}, 0.5);
  vdbtest::writeVdb(path("points.vdb"), {points});
  vdbtest::writeBytes(path("empty.vdb"), "");
  vdbtest::writeBytes(path("empty.nvdb"), "");
  vdbtest::writeVdb(path("whole.vdb"), vdbtest::makeSmokeFrame(20, 1.0));
  const std::string whole = vdbtest::readBytes(path("whole.vdb"));
  vdbtest::writeBytes(path("cut.vdb"), whole.substr(0, whole.size() * 2 / 3));
  vdbtest::writeNvdb(path("whole.nvdb"), vdbtest::makeSmokeFrame(20, 1.0), true, true);
  const std::string wholeN = vdbtest::readBytes(path("whole.nvdb"));
  vdbtest::writeBytes(path("cut.nvdb"), wholeN.substr(0, wholeN.size() * 2 / 3));

  struct Case {
    const char* file;
    bool ok;
    std::string messageStart;
  };
  const Case cases[] = {
      // A level set is a surface, not smoke: it never stands in for the density.
      {"levelset.vdb", false, "load: no density grid in " + path("levelset.vdb")},
      {"points.vdb", false, "load: read failed (.vdb): no grid it can read (1 skipped: points)"},
      {"empty.vdb", false, "load: read failed (.vdb): "},
      {"empty.nvdb", false, "load: no grids in " + path("empty.nvdb")},
      {"cut.vdb", false, "load: read failed (.vdb): "},
      {"cut.nvdb", false, "load: read failed: truncated NanoVDB"},
      {"missing.0007.vdb", false, "load: read failed (.vdb): "},
      {"missing.0007.nvdb", false, "load: read failed: Unable to open file"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(load(path(c.file)), c.ok) << c.file << ": " << message_;
    EXPECT_EQ(std::string(message_).rfind(c.messageStart, 0), 0u) << c.file << ": " << message_;
    if (!c.ok) expectNotLoaded();
    resetNvdbState(state_);
  }
}

// A file read whole whose grids hold no voxel to draw is an empty volume,
// in either format, with the load's own reason: a density with no active
// voxel, alone or beside a temperature with none (a frame exported before
// its emitter starts), or beside a temperature whose voxels are all too
// faint to draw. A file that cannot be read, one of no grids and a frame
// that loads are not; the mark of one load does not stay for the next.
TEST_F(FrameLoad, AFileWithoutAVoxelToDrawIsAnEmptyVolume) {
  const auto none = [](const char* name) {
    return makeFloatGrid(name, 0.5, 0, 0, [](int, int, int) { return 0.0f; });
  };
  const auto faint = makeFloatGrid("temperature", 0.5, 0, 9, [](int, int, int) { return 0.00005f; });
  vdbtest::writeVdb(path("quiet.0000.vdb"), {none("density"), none("temperature")});
  vdbtest::writeNvdb(path("quiet.0000.nvdb"), {none("density"), none("temperature")}, true, true);
  vdbtest::writeVdb(path("alone.vdb"), {none("density")});
  vdbtest::writeNvdb(path("faint.nvdb"), {none("density"), faint}, false, false);
  vdbtest::writeVdb(path("whole.vdb"), vdbtest::makeSmokeFrame(20, 1.0));
  const std::string whole = vdbtest::readBytes(path("whole.vdb"));
  vdbtest::writeBytes(path("cut.vdb"), whole.substr(0, whole.size() / 2));
  vdbtest::writeBytes(path("nothing.nvdb"), "");
  struct Case {
    const char* file;
    bool ok, empty;
    std::string messageStart;
  };
  const Case cases[] = {
      {"quiet.0000.vdb", false, true, "load: empty bbox in " + path("quiet.0000.vdb")},
      {"whole.vdb", true, false, "loaded "},
      {"quiet.0000.nvdb", false, true, "load: empty bbox in " + path("quiet.0000.nvdb")},
      {"alone.vdb", false, true, "load: empty bbox in " + path("alone.vdb")},
      {"cut.vdb", false, false, "load: read failed (.vdb): "},
      {"faint.nvdb", false, true, "load: no active voxels in " + path("faint.nvdb")},
      {"nothing.nvdb", false, false, "load: no grids in " + path("nothing.nvdb")},
      {"whole.vdb", true, false, "loaded "},
  };
  for (const Case& c : cases) {
    emptyVolume_ = !c.empty;
    EXPECT_EQ(load(path(c.file)), c.ok) << c.file << ": " << message_;
    EXPECT_EQ(emptyVolume_, c.empty) << c.file << ": " << message_;
    EXPECT_EQ(std::string(message_).rfind(c.messageStart, 0), 0u) << c.file << ": " << message_;
    if (!c.ok) expectNotLoaded();
  }
}

TEST_F(FrameLoad, NonUniformScaleTakesTheVoxelSizeAlongX) {
  auto density = makeFloatGrid("density", 1.0, 0, 3, [](int, int, int) { return 1.0f; });
  openvdb::math::Mat4d m = openvdb::math::Mat4d::identity();
  m.preScale(openvdb::Vec3d(0.5, 1.0, 2.0));
  m.postTranslate(openvdb::Vec3d(1.0, 2.0, 3.0));
  density->setTransform(openvdb::math::Transform::createLinearTransform(m));
  auto temperature = makeFloatGrid("temperature", 0.5, 0, 3, [](int, int, int) { return 100.0f; });
  vdbtest::writeVdb(path("scaled.vdb"), {density, temperature});
  ASSERT_TRUE(load(path("scaled.vdb"))) << message_;
  EXPECT_DOUBLE_EQ(state_->voxelSize, 0.5);
  const double origin[3] = {1.0, 2.0, 3.0};
  for (int a = 0; a < 3; ++a) EXPECT_DOUBLE_EQ(state_->origin[a], origin[a]) << a;
  EXPECT_TRUE(state_->hasTemperature);  // sampled at the density's indices, not aligned
  const Loaded l = readBack();
  EXPECT_EQ(l.value(kFieldTemperature, 2, 2, 2), 100.0f);
}

// A density whose map turns the grid about two axes, stretches each axis by
// its own factor and moves it: the load keeps every voxel at its index,
// axis-aligned, with cubic voxels of the world x step of index (1, 0, 0) and
// the world position of index (0, 0, 0) as origin. A temperature under the
// same map is aligned and widens the bounds; a flame that shares only that
// origin and that x step is not: it adds no bounds of its own.
TEST_F(FrameLoad, ATurnedStretchedAndMovedMapKeepsTheVoxelsAtTheirIndices) {
  openvdb::math::Mat4d m = openvdb::math::Mat4d::identity();
  m.preScale(openvdb::Vec3d(0.3, 0.45, 0.7));
  m.postRotate(openvdb::math::X_AXIS, -0.6);
  m.postRotate(openvdb::math::Z_AXIS, 0.35);
  m.postTranslate(openvdb::Vec3d(1.25, -2.5, 3.75));
  const auto turned = openvdb::math::Transform::createLinearTransform(m);
  const openvdb::Vec3d origin = turned->indexToWorld(openvdb::Vec3d(0, 0, 0));
  const double voxel = turned->indexToWorld(openvdb::Vec3d(1, 0, 0))[0] - origin[0];
  // The rule's x step is neither the length of the index x axis nor the x
  // step of the diagonal index (1, 1, 1).
  ASSERT_GT(std::fabs(voxel - 0.3), 0.01);
  ASSERT_GT(std::fabs(turned->indexToWorld(openvdb::Vec3d(1, 1, 1))[0] - origin[0] - voxel), 0.01);

  struct Voxel {
    int32_t x, y, z;
    float value;
  };
  auto gridOf = [](const char* name, const openvdb::math::Transform::Ptr& map, std::initializer_list<Voxel> voxels) {
    auto grid = openvdb::FloatGrid::create(0.0f);
    grid->setName(name);
    grid->setTransform(map);
    for (const Voxel& v : voxels) grid->tree().setValue(openvdb::Coord(v.x, v.y, v.z), v.value);
    return grid;
  };
  const std::initializer_list<Voxel> density = {{3, 5, 9, 0.25f}, {-2, 7, 1, 0.5f}, {6, -4, 2, 0.75f}};
  auto flameMap = openvdb::math::Transform::createLinearTransform(voxel);
  flameMap->postTranslate(origin);
  vdbtest::writeVdb(path("turned.vdb"),
                    {gridOf("density", turned, density), gridOf("temperature", turned, {{10, -6, 0, 300.0f}}),
                     gridOf("flame", flameMap, {{-9, 12, 15, 0.5f}, {3, 5, 9, 0.125f}})});
  ASSERT_TRUE(load(path("turned.vdb"))) << message_;
  EXPECT_DOUBLE_EQ(state_->voxelSize, voxel);
  const int32_t lo[3] = {-2, -6, 0}, hi[3] = {10, 7, 9};  // density and temperature, not the flame
  for (int a = 0; a < 3; ++a) {
    EXPECT_DOUBLE_EQ(state_->origin[a], origin[a]) << a;
    EXPECT_EQ(state_->boundsMin[a], lo[a]) << a;
    EXPECT_EQ(state_->boundsMax[a], hi[a]) << a;
  }
  const Loaded l = readBack();
  for (const Voxel& v : density) EXPECT_EQ(l.value(kFieldDensity, v.x, v.y, v.z), v.value) << v.x << "," << v.y;
  EXPECT_EQ(l.value(kFieldTemperature, 10, -6, 0), 300.0f);
  EXPECT_EQ(l.value(kFieldFlame, 3, 5, 9), 0.125f);  // sampled at the density's index
}

TEST_F(FrameLoad, UpresTwoOfASingleVoxel) {
  vdbtest::writeVdb(path("one.vdb"), {makeVoxelGrid("density", 1.0, 0, 0, 0, 1.0f)});
  ASSERT_TRUE(load(path("one.vdb"), 2)) << message_;
  for (int a = 0; a < 3; ++a) {
    EXPECT_EQ(state_->boundsMin[a], -4);
    EXPECT_EQ(state_->boundsMax[a], 5);
  }
  EXPECT_EQ(state_->tileCount, 8);
  EXPECT_NE(std::string(message_).find(" | UPRES x2 on import (8x the voxels, bspline)"), std::string::npos)
      << message_;
  const Loaded l = readBack();
  // Output voxel (0,0,0) samples at -0.25: only source voxel 0 weighs in, with
  // the B-spline weight w2(0.75) on each axis.
  const float t = 0.75f;
  const float w2 = (1.0f + 3.0f * t + 3.0f * t * t - 3.0f * t * t * t) / 6.0f;
  EXPECT_NEAR(l.value(kFieldDensity, 0, 0, 0), w2 * w2 * w2, 1e-3f);
  EXPECT_EQ(l.value(kFieldDensity, 0, 0, 0), l.value(kFieldDensity, 1, 1, 1));  // symmetric around 0.5
  // All 1,000 output voxels were written, so every one lies in a slot.
  int32_t written = 0;
  for (int32_t z = -4; z <= 5; ++z)
    for (int32_t y = -4; y <= 5; ++y)
      for (int32_t x = -4; x <= 5; ++x) written += l.value(kFieldDensity, x, y, z) >= 0.0f ? 1 : 0;
  EXPECT_EQ(written, 1000);
}

// A box of three different extents, translated differently along every axis,
// refined twice: bounds, voxel size and origin on each axis, and every value
// of the meta grid in its own place.
TEST_F(FrameLoad, UpresTwoOfABoxScalesTheGeometry) {
  auto density = openvdb::FloatGrid::create(0.0f);
  density->setName("density");
  auto xform = openvdb::math::Transform::createLinearTransform(0.5);
  xform->postTranslate(openvdb::Vec3d(1.5, -2.25, 3.0));
  density->setTransform(xform);
  density->tree().setValue(openvdb::Coord(0), 1.0f);
  density->tree().setValue(openvdb::Coord(63, 40, 21), 1.0f);
  // Resolution, density and temperature fits, then the reference ranges.
  const std::map<int, float> metaValues = {{0, 96.0f}, {1, 4.5f}, {2, 700.0f}, {7, 5.0f},
                                           {8, 650.0f}, {9, 0.02f}, {10, 1.5f}};
  auto meta = makeFloatGrid("_nimbra_meta", 1.0, 0, 10, [&](int x, int y, int z) {
    return y == 0 && z == 0 && metaValues.count(x) ? metaValues.at(x) : 0.0f;
  });
  vdbtest::writeVdb(path("box.vdb"), {density, meta});
  ASSERT_TRUE(load(path("box.vdb"), 2)) << message_;
  const int32_t hi[3] = {131, 85, 47};  // 2 (hi + 3) - 1, two voxels of halo
  const double origin[3] = {1.375, -2.375, 2.875};  // moved back by a quarter of the new voxel
  for (int a = 0; a < 3; ++a) {
    EXPECT_EQ(state_->boundsMin[a], -4) << a;
    EXPECT_EQ(state_->boundsMax[a], hi[a]) << a;
    EXPECT_DOUBLE_EQ(state_->origin[a], origin[a]) << a;
  }
  EXPECT_DOUBLE_EQ(state_->voxelSize, 0.25);
  EXPECT_EQ(state_->metaResolution, 96);
  EXPECT_EQ(state_->fileDensityFitMax, 4.5f);
  EXPECT_EQ(state_->fileTemperatureFitMax, 700.0f);
  EXPECT_EQ(state_->refDensityMax, 5.0f);
  EXPECT_EQ(state_->refTemperatureMax, 650.0f);
  EXPECT_EQ(state_->refDensityMin, 0.02f);
  EXPECT_EQ(state_->refTemperatureMin, 1.5f);
  const std::string m(message_);
  const std::string note = " | UPRES x2 on import (8x the voxels, bspline)";
  ASSERT_GE(m.size(), note.size());
  EXPECT_EQ(m.substr(m.size() - note.size()), note);
}

TEST_F(FrameLoad, ReductionTwoAveragesDensityAndMeansTheRest) {
  auto density = openvdb::FloatGrid::create(0.0f);
  density->setName("density");
  for (int z = 0; z < 2; ++z)
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 2; ++x) density->tree().setValue(openvdb::Coord(x, y, z), 1.0f);
  density->tree().setValue(openvdb::Coord(4, 4, 4), 1.0f);
  auto temperature = openvdb::FloatGrid::create(0.0f);
  temperature->setName("temperature");
  temperature->tree().setValue(openvdb::Coord(4, 4, 4), 700.0f);
  vdbtest::writeVdb(path("reduce.vdb"), {density, temperature});
  ASSERT_TRUE(load(path("reduce.vdb"), 1, 2)) << message_;
  const Loaded l = readBack();
  EXPECT_EQ(l.value(kFieldDensity, 0, 0, 0), 1.0f);
  EXPECT_EQ(l.value(kFieldDensity, 2, 2, 2), 0.125f);
  EXPECT_EQ(l.value(kFieldTemperature, 2, 2, 2), 700.0f);
  EXPECT_DOUBLE_EQ(state_->voxelSize, 2.0);
}

TEST_F(FrameLoad, ReductionFourOfABoxFromMinus10) {
  auto density = openvdb::FloatGrid::create(0.0f);
  density->setName("density");
  auto xform = openvdb::math::Transform::createLinearTransform(1.0);
  xform->postTranslate(openvdb::Vec3d(-0.5, 2.0, 7.25));
  density->setTransform(xform);
  density->tree().setValue(openvdb::Coord(-10, -3, 5), 1.0f);
  density->tree().setValue(openvdb::Coord(37, 22, 13), 1.0f);
  vdbtest::writeVdb(path("r4.vdb"), {density});
  ASSERT_TRUE(load(path("r4.vdb"), 1, 4)) << message_;
  // floor(v / 4) of each end; the origin moves forward by (4 - 1) / 2 source
  // voxels, to the centre of the first merged voxel.
  const int32_t lo[3] = {-3, -1, 1}, hi[3] = {9, 5, 3};
  const double origin[3] = {1.0, 3.5, 8.75};
  for (int a = 0; a < 3; ++a) {
    EXPECT_EQ(state_->boundsMin[a], lo[a]) << a;
    EXPECT_EQ(state_->boundsMax[a], hi[a]) << a;
    EXPECT_DOUBLE_EQ(state_->origin[a], origin[a]) << a;
  }
  EXPECT_DOUBLE_EQ(state_->voxelSize, 4.0);
  EXPECT_EQ(state_->reductionLoaded, 4);
}

// Reduction floors negative coordinates: source voxel v goes to output voxel
// floor(v / r) on every axis (truncation would fold -1 .. -(r - 1) onto 0),
// holding the density sum of its r^3 sources / r^3; the bounds floor too.
TEST_F(FrameLoad, ReductionFloorsNegativeCoordinatesOnEveryAxis) {
  struct Source {
    int32_t x, y, z;
    float density;
  };
  const Source sources[] = {{-1, -3, -5, 0.8f}, {-5, -1, 3, 0.4f}, {3, -6, -1, 0.2f}};
  auto density = openvdb::FloatGrid::create(0.0f);
  density->setName("density");
  for (const Source& s : sources) density->tree().setValue(openvdb::Coord(s.x, s.y, s.z), s.density);
  vdbtest::writeVdb(path("negative.vdb"), {density});
  auto floorOf = [](int32_t v, int32_t r) { return static_cast<int32_t>(std::floor(static_cast<double>(v) / r)); };
  for (int32_t r : {2, 4}) {
    SCOPED_TRACE(r);
    ASSERT_TRUE(load(path("negative.vdb"), 1, r)) << message_;
    const Loaded l = readBack();
    for (const Source& s : sources) {
      const float want = halfBitsToFloat(floatToHalfBits(s.density / static_cast<float>(r * r * r)));
      EXPECT_EQ(l.value(kFieldDensity, floorOf(s.x, r), floorOf(s.y, r), floorOf(s.z, r)), want)
          << s.x << "," << s.y << "," << s.z;
    }
    const int32_t lo[3] = {-5, -6, -5}, hi[3] = {3, -1, 3};
    for (int a = 0; a < 3; ++a) {
      EXPECT_EQ(state_->boundsMin[a], floorOf(lo[a], r)) << "axis " << a;
      EXPECT_EQ(state_->boundsMax[a], floorOf(hi[a], r)) << "axis " << a;
    }
  }
}

// Up-res floors negative coordinates too: output voxel v is written when its
// source voxel floor((v + 0.5) / u) (clamped to the source box) lies within
// two voxels of an occupied one on every axis, with the cubic B-spline sample
// of the source at (v + 0.5) / u - 0.5; truncation would move the source of
// the outputs just below zero onto an empty voxel nearer zero.
TEST_F(FrameLoad, UpresFloorsNegativeCoordinatesOnEveryAxis) {
  struct Source {
    int32_t c[3];
  };
  const Source sources[] = {{{-3, -1, -2}}, {{3, 1, 2}}};
  auto density = openvdb::FloatGrid::create(0.0f);
  density->setName("density");
  for (const Source& s : sources) density->tree().setValue(openvdb::Coord(s.c[0], s.c[1], s.c[2]), 1.0f);
  vdbtest::writeVdb(path("upres_negative.vdb"), {density});
  auto spline = [](float t) {
    t = std::fabs(t);
    if (t < 1.0f) return (4.0f - 6.0f * t * t + 3.0f * t * t * t) / 6.0f;
    return t < 2.0f ? (2.0f - t) * (2.0f - t) * (2.0f - t) / 6.0f : 0.0f;
  };
  const int32_t lo[3] = {-3, -1, -2}, hi[3] = {3, 1, 2};
  for (int32_t u : {2, 3}) {
    SCOPED_TRACE(u);
    ASSERT_TRUE(load(path("upres_negative.vdb"), u)) << message_;
    const Loaded l = readBack();
    int32_t v[3];
    for (v[2] = (lo[2] - 2) * u; v[2] < (hi[2] + 3) * u; ++v[2])
      for (v[1] = (lo[1] - 2) * u; v[1] < (hi[1] + 3) * u; ++v[1])
        for (v[0] = (lo[0] - 2) * u; v[0] < (hi[0] + 3) * u; ++v[0]) {
          bool written = false;
          float want = 0.0f;
          for (const Source& s : sources) {
            bool near = true;
            float w = 1.0f;
            for (int a = 0; a < 3; ++a) {
              const float p = (static_cast<float>(v[a]) + 0.5f) / static_cast<float>(u);
              const int32_t source = std::clamp(static_cast<int32_t>(std::floor(p)), lo[a], hi[a]);
              near = near && std::abs(source - s.c[a]) <= 2;
              w *= spline(p - 0.5f - static_cast<float>(s.c[a]));
            }
            written = written || near;
            want += w;
          }
          const float got = std::max(l.value(kFieldDensity, v[0], v[1], v[2]), 0.0f);  // absent tile: nothing
          ASSERT_NEAR(got, written ? want : 0.0f, 1e-3f) << v[0] << "," << v[1] << "," << v[2];
        }
  }
}

TEST_F(FrameLoad, TemperatureAndFlameOutsideTheDensityUseTheirThresholds) {
  auto temperature = openvdb::FloatGrid::create(0.0f);
  temperature->setName("temperature");
  temperature->tree().setValue(openvdb::Coord(3, 0, 0), 0.0001f);
  temperature->tree().setValue(openvdb::Coord(4, 0, 0), 0.00011f);
  temperature->tree().setValue(openvdb::Coord(5, 0, 0), -0.00011f);
  auto flame = openvdb::FloatGrid::create(0.0f);
  flame->setName("flame");
  flame->tree().setValue(openvdb::Coord(6, 0, 0), -0.5f);
  flame->tree().setValue(openvdb::Coord(7, 0, 0), 0.5f);
  vdbtest::writeVdb(path("extra.vdb"), {makeVoxelGrid("density", 1.0, 0, 0, 0, 1.0f), temperature, flame});
  ASSERT_TRUE(load(path("extra.vdb"))) << message_;
  const Loaded l = readBack();
  EXPECT_EQ(l.value(kFieldTemperature, 3, 0, 0), 0.0f);
  EXPECT_GT(l.value(kFieldTemperature, 4, 0, 0), 0.0f);
  EXPECT_LT(l.value(kFieldTemperature, 5, 0, 0), 0.0f);
  EXPECT_EQ(l.value(kFieldFlame, 6, 0, 0), 0.0f);
  EXPECT_EQ(l.value(kFieldFlame, 7, 0, 0), 0.5f);
}

TEST_F(FrameLoad, AnEmptyDensityWithATemperatureLoadsFromTheTemperature) {
  auto density = openvdb::FloatGrid::create(0.0f);
  density->setName("density");
  auto temperature = makeFloatGrid("temperature", 1.0, 40, 45, [](int, int, int) { return 500.0f; });
  temperature->setTransform(openvdb::math::Transform::createLinearTransform(1.0));
  vdbtest::writeVdb(path("hot.vdb"), {density, temperature});
  ASSERT_TRUE(load(path("hot.vdb"))) << message_;
  EXPECT_NE(std::string(message_).find("grids: density+temperature"), std::string::npos) << message_;
  EXPECT_EQ(state_->boundsMin[0], 40);
  EXPECT_EQ(readBack().value(kFieldTemperature, 41, 42, 43), 500.0f);
}

TEST_F(FrameLoad, GridChoiceByNameAndType) {
  vdbtest::writeVdb(path("smoke.vdb"), {makeVoxelGrid("smoke", 1.0, 1, 2, 3, 4.0f)});
  ASSERT_TRUE(load(path("smoke.vdb"))) << message_;
  EXPECT_EQ(readBack().value(kFieldDensity, 1, 2, 3), 4.0f);

  // Fp16 Cd.x and Cd.y without Cd.z: no colour.
  auto cube = [](const char* name) { return makeFloatGrid(name, 1.0, 0, 3, [](int, int, int) { return 0.5f; }); };
  vdbtest::writeNvdb(path("cd.nvdb"), {cube("density"), cube("Cd.x"), cube("Cd.y")}, true, false);
  ASSERT_TRUE(load(path("cd.nvdb"))) << message_;
  EXPECT_FALSE(state_->hasColour);

  // Velocity grids are not loaded unless wanted.
  vdbtest::writeVdb(path("vel.vdb"), {cube("density"), cube("velocity.x"), cube("velocity.y"), cube("velocity.z")});
  ASSERT_TRUE(load(path("vel.vdb"), 1, 1, false)) << message_;
  EXPECT_FALSE(state_->hasVelocity);
  EXPECT_EQ(state_->velocityX.data, nullptr);
  EXPECT_EQ(std::string(message_).find("+velocity"), std::string::npos);
  EXPECT_EQ(state_->metaResolution, 0);
  EXPECT_EQ(state_->refDensityMax, 0.0f);
}

TEST_F(FrameLoad, TheSameFrameWithTheSameSettingsIsReused) {
  vdbtest::writeVdb(path("f.vdb"), {makeVoxelGrid("density", 1.0, 0, 0, 0, 1.0f)});
  ASSERT_TRUE(vdbtest::waitUntilSettled(path("f.vdb")));  // a file read sooner is read again
  ASSERT_TRUE(load(path("f.vdb"), 1, 1, false));
  std::strcpy(message_, "untouched");
  state_->wantVelocity = false;
  ASSERT_TRUE(loadNvdbFrame(state_, path("f.vdb").c_str(), message_, sizeof(message_)));
  EXPECT_STREQ(message_, "untouched");
  ASSERT_TRUE(load(path("f.vdb"), 1, 1, true));  // velocity now wanted: reloads
  EXPECT_EQ(std::string(message_).rfind("loaded ", 0), 0u);
  std::strcpy(message_, "untouched");
  state_->wantVelocity = false;  // wanted before, not now: reused
  ASSERT_TRUE(loadNvdbFrame(state_, path("f.vdb").c_str(), message_, sizeof(message_)));
  EXPECT_STREQ(message_, "untouched");
  EXPECT_FALSE(loadNvdbFrame(nullptr, "x", message_, sizeof(message_)));
  EXPECT_STREQ(message_, "load: null state");
  EXPECT_FALSE(loadNvdbFrame(state_, nullptr, message_, sizeof(message_)));
  EXPECT_STREQ(message_, "load: null path");
}

// The same file asked for at other factors, in any order, unchanged and
// settled: each load holds the volume of the factors now asked for (a
// reduction back to 1 the full-resolution volume, not the coarse one held
// before), as a load into a state that held nothing gives it.
TEST_F(FrameLoad, TheSameFrameAtOtherFactorsIsReadAtThem) {
  vdbtest::writeVdb(path("box.vdb"), {makeFloatGrid("density", 0.5, -6, 30, [](int32_t x, int32_t y, int32_t z) {
                      return y < 15 && z < 8 ? 0.3f + 0.02f * x + 0.007f * y + 0.003f * z : 0.0f;
                    })});
  ASSERT_TRUE(vdbtest::waitUntilSettled(path("box.vdb")));
  struct Held {
    int32_t lo[3], hi[3], upres, reduction;
    double voxelSize;
    std::map<uint64_t, std::vector<uint16_t>> density;
    bool operator==(const Held&) const = default;
  };
  auto held = [&] {
    Held h{};
    for (int a = 0; a < 3; ++a) h.lo[a] = state_->boundsMin[a], h.hi[a] = state_->boundsMax[a];
    h.upres = state_->upresLoaded;
    h.reduction = state_->reductionLoaded;
    h.voxelSize = state_->voxelSize;
    const Loaded l = readBack();
    for (size_t i = 0; i < l.keys.size(); ++i)
      h.density[l.keys[i]].assign(l.fields[kFieldDensity].begin() + static_cast<int64_t>(i * kNvdbTileValues),
                                  l.fields[kFieldDensity].begin() + static_cast<int64_t>((i + 1) * kNvdbTileValues));
    return h;
  };
  const int32_t factors[][2] = {{1, 1}, {1, 2}, {1, 4}, {2, 1}};  // up-res, reduction
  std::map<std::pair<int32_t, int32_t>, Held> alone;
  for (const auto& f : factors) {
    resetNvdbState(state_);
    ASSERT_TRUE(load(path("box.vdb"), f[0], f[1], false)) << message_;
    alone[{f[0], f[1]}] = held();
  }
  auto aloneAt = [&](int32_t upres, int32_t reduction) { return alone[std::make_pair(upres, reduction)]; };
  ASSERT_FALSE(aloneAt(1, 1) == aloneAt(1, 2));
  ASSERT_FALSE(aloneAt(1, 2) == aloneAt(1, 4));
  ASSERT_FALSE(aloneAt(1, 1) == aloneAt(2, 1));
  resetNvdbState(state_);
  const int32_t switches[][2] = {{1, 1}, {1, 2}, {1, 1}, {1, 4}, {1, 2}, {1, 4}, {1, 1}, {2, 1}, {1, 1}, {2, 1}};
  for (const auto& f : switches) {
    SCOPED_TRACE("up-res " + std::to_string(f[0]) + ", reduction " + std::to_string(f[1]));
    ASSERT_TRUE(load(path("box.vdb"), f[0], f[1], false)) << message_;
    EXPECT_TRUE(held() == aloneAt(f[0], f[1]));
  }
}

TEST_F(FrameLoad, ExtentsAndCoordinatesAreBoundedBeforeAnyAllocation) {
  auto grid = [](std::initializer_list<openvdb::Coord> voxels) {
    auto g = openvdb::FloatGrid::create(0.0f);
    g->setName("density");
    for (const auto& c : voxels) g->tree().setValue(c, 1.0f);
    return g;
  };
  vdbtest::writeVdb(path("wide.vdb"), {grid({openvdb::Coord(0), openvdb::Coord(16384, 0, 0)})});
  EXPECT_FALSE(load(path("wide.vdb")));
  EXPECT_EQ(std::string(message_), "load: .vdb active bbox too large/invalid (16385x1x1) in " + path("wide.vdb"));
  // The same refusal of a NanoVDB file names its own format.
  vdbtest::writeNvdb(path("wide.nvdb"), {grid({openvdb::Coord(0), openvdb::Coord(0, 16384, 0)})}, false, false);
  EXPECT_FALSE(load(path("wide.nvdb")));
  EXPECT_EQ(std::string(message_), "load: .nvdb active bbox too large/invalid (1x16385x1) in " + path("wide.nvdb"));
  // The format is the reader's own choice: a NanoVDB file by any other name.
  vdbtest::writeNvdb(path("wide.NANO"), {grid({openvdb::Coord(0), openvdb::Coord(0, 0, 16384)})}, false, false);
  EXPECT_FALSE(load(path("wide.NANO")));
  EXPECT_EQ(std::string(message_), "load: .nvdb active bbox too large/invalid (1x1x16385) in " + path("wide.NANO"));
  vdbtest::writeVdb(path("deep.vdb"), {grid({openvdb::Coord(0), openvdb::Coord(16383, 16383, 32)})});
  EXPECT_FALSE(load(path("deep.vdb")));
  EXPECT_NE(std::string(message_).find("(16384x16384x33)"), std::string::npos) << message_;
  vdbtest::writeVdb(path("flat.vdb"), {grid({openvdb::Coord(0), openvdb::Coord(16383, 16383, 31)})});
  EXPECT_TRUE(load(path("flat.vdb"))) << message_;
  EXPECT_EQ(state_->tileCount, 2);

  vdbtest::writeVdb(path("far.vdb"), {grid({openvdb::Coord(1 << 30, 0, 0)})});
  EXPECT_FALSE(load(path("far.vdb")));
  EXPECT_EQ(std::string(message_).rfind("load: volume lies outside the tile key range", 0), 0u) << message_;
  expectNotLoaded();
  // The edges of the key range, [-2^25, 2^25 - 1] voxels, on each axis.
  const int32_t edge = 1 << 25;
  const struct {
    openvdb::Coord voxel;
    bool loads;
  } edges[] = {{{edge - 1, 0, 0}, true}, {{edge, 0, 0}, false},      {{0, -edge, 0}, true},
               {{0, -edge - 1, 0}, false}, {{0, 0, edge - 1}, true}, {{0, 0, edge}, false}};
  for (const auto& e : edges) {
    SCOPED_TRACE(testing::Message() << e.voxel);
    freeNvdbState(state_);
    resetNvdbState(state_);
    vdbtest::writeVdb(path("edge.vdb"), {grid({e.voxel})});
    EXPECT_EQ(load(path("edge.vdb")), e.loads) << message_;
    EXPECT_EQ(state_->tileCount, e.loads ? 1 : 0);
  }

  freeNvdbState(state_);
  resetNvdbState(state_);
  setLoadMemoryLimit(1 << 20);
  vdbtest::writeVdb(path("big.vdb"), vdbtest::makeSmokeFrame(40, 1.0));
  EXPECT_FALSE(load(path("big.vdb")));
  EXPECT_NE(std::string(message_).find("exceeds the load memory limit"), std::string::npos) << message_;
  EXPECT_EQ(state_->density.data, nullptr);  // refused before the pools grew
}

TEST_F(FrameLoad, AFailedDeviceAllocationIsAFailedLoadWithItsMessage) {
  vdbtest::writeVdb(path("a.vdb"), {makeVoxelGrid("density", 1.0, 0, 0, 0, 1.0f)});
  nmb::testing::failNthAllocation(1);
  EXPECT_FALSE(load(path("a.vdb")));
  EXPECT_STREQ(message_, "load: density pool alloc failed (tileCap=64)");
  expectNotLoaded();
  EXPECT_TRUE(load(path("a.vdb"))) << message_;
  EXPECT_EQ(state_->tileCount, 1);
}

TEST_F(FrameLoad, ASmallMessageBufferCutsTheSummaryAndAppendsNothing) {
  vdbtest::writeVdb(path("a_rather_long_file_name_for_the_message.vdb"), {makeVoxelGrid("density", 1.0, 0, 0, 0, 1.0f)});
  state_->wantVelocity = false;
  char small[100];
  ASSERT_TRUE(loadNvdbFrame(state_, path("a_rather_long_file_name_for_the_message.vdb").c_str(), small, sizeof(small)));
  EXPECT_EQ(std::strlen(small), 99u);
  EXPECT_EQ(std::string(small).find("NO fitted"), std::string::npos);
}

// Without a limit set, a load may use half the machine's physical memory
// (as the kernel counts it), but never less than 1 GiB; a set limit replaces
// it until 0 restores it.
TEST(LoadMemoryLimit, DefaultIsHalfThePhysicalMemoryAndAtLeastOneGiB) {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  uint64_t kib = 0;
  while (meminfo >> key && key != "MemTotal:") meminfo.ignore(1 << 10, '\n');
  ASSERT_TRUE(meminfo >> kib) << "no MemTotal in /proc/meminfo";
  const uint64_t expected = std::max<uint64_t>(kib * 1024 / 2, uint64_t{1} << 30);
  setLoadMemoryLimit(0);
  const uint64_t limit = loadMemoryLimit();
  // The kernel rounds its total to whole pages; allow one page either way.
  EXPECT_LE(limit, expected + 4096);
  EXPECT_GE(limit + 4096, expected);
  setLoadMemoryLimit(uint64_t{3} << 20);
  EXPECT_EQ(loadMemoryLimit(), uint64_t{3} << 20);
  setLoadMemoryLimit(0);
  EXPECT_EQ(loadMemoryLimit(), limit);
}

TEST(TileCapacity, HeadroomAndRounding) {
  struct Case {
    int32_t tiles, capacity, hash;
  };
  const Case cases[] = {{1, 64, 64}, {800, 1024, 4096}, {1000, 2048, 8192}, {100000, 125952, 524288}, {0, 64, 64}};
  for (const Case& c : cases) {
    EXPECT_EQ(nvdbTileCapacity(c.tiles), c.capacity) << c.tiles;
    EXPECT_EQ(nvdbHashCapacity(c.tiles), c.hash) << c.tiles;
  }
  EXPECT_EQ(nvdbTileCapacity(60000000), kMaxNvdbTileCapacity);
}

}  // namespace
