// Merging sources on the GPU: tile coverage, shifts, maxima and the
// densest source's colour weight, velocity and index, ties, the apron,
// capacities, and every refusal with its message.
#include "merge_sources.h"
#include "render_effect/loading/nvdb_merge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using namespace mergetest;

namespace {

VoxelFn constant(float v) {
  return [v](int32_t, int32_t, int32_t) { return v; };
}

struct Merge {
  NvdbState merged;
  char text[256] = {};
  bool ok = false;
  Merge() { resetNvdbState(&merged); }
  ~Merge() { freeNvdbState(&merged); }
  bool run(std::vector<MergeSource> sources) {
    ok = mergeNvdbSources(&merged, sources.data(), int32_t(sources.size()), text, sizeof text);
    return ok;
  }
};

MergeSource entry(NvdbState* s, bool wantId = true) {
  MergeSource m;
  m.state = s;
  m.wantSourceId = wantId ? 1 : 0;
  return m;
}

TEST(Merge, OneTileCoversItsEightNeighbours) {
  auto src = makeSource({{0, 0, 0}}, {constant(1.0f)});
  Merge m;
  ASSERT_TRUE(m.run({entry(src.get())})) << m.text;
  EXPECT_EQ(m.merged.tileCount, 8);
  EXPECT_STREQ(m.text, "merged 1 source(s) \xE2\x86\x92 tiles=8 cap=64 (hash 256) | aabb [0,0,0]-[63,63,63]");
  EXPECT_EQ(m.merged.boundsValid, 1);
  EXPECT_EQ(m.merged.longestExtent, 64);
  Merged r(m.merged);
  EXPECT_EQ(r.value(0, 0, 0, 0), 1.0f);
  EXPECT_EQ(r.value(0, 31, 17, 31), 1.0f);
  EXPECT_EQ(r.value(0, 32, 0, 0), 0.0f);
  EXPECT_EQ(r.value(0, 40, 40, 40), 0.0f);
  EXPECT_EQ(r.id(5, 5, 5), 1);
  EXPECT_EQ(r.id(40, 5, 5), 0);  // no source tile there
  // Apron: from the neighbour's core, 0 beyond the merged tiles.
  EXPECT_EQ(r.at(0, 1, 0, 0, -1, 3, 3), 1.0f);
  EXPECT_EQ(r.at(0, 0, 0, 0, 32, 3, 3), 0.0f);
  EXPECT_EQ(r.at(0, 0, 0, 0, -1, 3, 3), 0.0f);
}

// Both origins differ on every axis: the source moves by the difference,
// (10, -7, 3) voxels.
TEST(Merge, OriginOffsetShiftsASource) {
  const double first[3] = {2.0, -3.0, 5.0}, shifted[3] = {12.0, -10.0, 8.0};
  auto a = makeSource({{0, 0, 0}}, {constant(0.0f)}, first);
  auto b = makeSource({{0, 0, 0}}, {[](int32_t x, int32_t y, int32_t z) {
                                      return x == 5 && y == 9 && z == 6 ? 2.0f : 0.0f;
                                    }},
                      shifted);
  Merge m;
  ASSERT_TRUE(m.run({entry(a.get()), entry(b.get())})) << m.text;
  Merged r(m.merged);
  EXPECT_EQ(r.value(0, 15, 2, 9), 2.0f);
  EXPECT_EQ(r.value(0, 5, 9, 6), 0.0f);
  EXPECT_EQ(r.id(15, 2, 9), 2);
}

Fields densityColourVelocity(float d, float r, float g, float b, float v) {
  Fields f;
  f.density = constant(d);
  f.colour[0] = constant(r);
  f.colour[1] = constant(g);
  f.colour[2] = constant(b);
  for (auto& c : f.velocity) c = constant(v);
  return f;
}

TEST(Merge, OverlapTakesTheMaximumAndWeighsColour) {
  auto first = makeSource({{0, 0, 0}}, densityColourVelocity(2.0f, 1, 0, 0, 7.0f));
  auto second = makeSource({{0, 0, 0}}, densityColourVelocity(3.0f, 0, 0, 1, -4.0f));
  Merge m;
  ASSERT_TRUE(m.run({entry(first.get()), entry(second.get())})) << m.text;
  Merged r(m.merged);
  EXPECT_EQ(r.value(0, 9, 9, 9), 3.0f);
  EXPECT_NEAR(r.value(3, 9, 9, 9), 0.4f, 1e-3f);
  EXPECT_EQ(r.value(4, 9, 9, 9), 0.0f);
  EXPECT_NEAR(r.value(5, 9, 9, 9), 0.6f, 1e-3f);
  EXPECT_EQ(r.value(6, 9, 9, 9), -4.0f);
  EXPECT_EQ(r.id(9, 9, 9), 2);
  // The colour apron is never filled.
  EXPECT_EQ(r.at(3, 0, 0, 0, -1, 4, 4), 0.0f);
}

TEST(Merge, TiesGoToTheLaterSourceAndBlackIsReplaced) {
  auto first = makeSource({{0, 0, 0}}, densityColourVelocity(2.0f, 0, 0, 0, 1.0f));
  auto second = makeSource({{0, 0, 0}}, densityColourVelocity(2.0f, 0, 1, 0, 5.0f));
  MergeSource a = entry(first.get()), b = entry(second.get());
  b.sourceIdValue = 0x107;  // low 8 bits stored
  Merge m;
  ASSERT_TRUE(m.run({a, b})) << m.text;
  Merged r(m.merged);
  EXPECT_EQ(r.id(3, 3, 3), 7);
  EXPECT_EQ(r.value(7, 3, 3, 3), 5.0f);
  EXPECT_EQ(r.value(4, 3, 3, 3), 1.0f);  // (0, 0, 0) before: replaced, not blended
  EXPECT_EQ(r.value(3, 3, 3, 3), 0.0f);
}

// Density and temperature each through their own gain, scale and offset
// (density 1 and temperature 2 in the source); a gain or scale of 0 or less
// reads as 1, a value mapped below 0 is not written.
TEST(Merge, GainsScalesAndOffsetsRemapDensityAndTemperature) {
  struct Case {
    float densityGain, densityScale, densityOffset, temperatureGain, temperatureScale, temperatureOffset;
    float density, temperature;
  };
  const Case cases[] = {{3.0f, 2.0f, -0.5f, 0.5f, 1.5f, 1.0f, 4.5f, 2.0f},
                        {0.0f, 0.0f, 0.25f, -1.0f, 0.0f, -0.5f, 1.25f, 1.5f},
                        {2.0f, 1.0f, -2.0f, 0.0f, 0.5f, 0.5f, 0.0f, 1.5f},
                        {0.5f, 3.0f, 1.0f, 4.0f, 1.0f, -2.5f, 2.0f, 0.0f}};
  Fields f;
  f.density = constant(1.0f);
  f.temperature = constant(2.0f);
  auto src = makeSource({{0, 0, 0}}, f);
  for (const Case& c : cases) {
    MergeSource e = entry(src.get());
    e.densityGain = c.densityGain;
    e.densityScale = c.densityScale;
    e.densityOffset = c.densityOffset;
    e.temperatureGain = c.temperatureGain;
    e.temperatureScale = c.temperatureScale;
    e.temperatureOffset = c.temperatureOffset;
    Merge m;
    ASSERT_TRUE(m.run({e})) << m.text;
    ASSERT_TRUE(m.merged.hasTemperature);
    Merged r(m.merged);
    EXPECT_EQ(r.value(0, 1, 2, 3), c.density) << c.density << " " << c.temperature;
    EXPECT_EQ(r.value(1, 1, 2, 3), c.temperature) << c.density << " " << c.temperature;
  }
}

// A source shifted toward negative coordinates on any axis keeps every voxel
// there: the merged tiles reach down to the tile that holds the shifted
// voxel, though the shift is not a whole number of tiles.
TEST(Merge, ANegativeShiftKeepsTheVoxelsBelowTheOrigin) {
  struct Case {
    double shift[3];
    int32_t at[3];  // where the source's voxel (5, 6, 7) lands
  };
  const Case cases[] = {{{-10.0, 0.0, 0.0}, {-5, 6, 7}},
                        {{0.0, -17.0, 0.0}, {5, -11, 7}},
                        {{0.0, 0.0, -40.0}, {5, 6, -33}},
                        {{-6.0, -9.0, -13.0}, {-1, -3, -6}}};
  for (const Case& c : cases) {
    auto a = makeSource({{0, 0, 0}}, {constant(0.0f)});
    auto b = makeSource({{0, 0, 0}}, {[](int32_t x, int32_t y, int32_t z) {
                                        return x == 5 && y == 6 && z == 7 ? 2.0f : 0.0f;
                                      }},
                        c.shift);
    Merge m;
    ASSERT_TRUE(m.run({entry(a.get()), entry(b.get())})) << m.text;
    Merged r(m.merged);
    EXPECT_EQ(r.value(0, c.at[0], c.at[1], c.at[2]), 2.0f) << c.at[0] << "," << c.at[1] << "," << c.at[2];
    EXPECT_EQ(r.id(c.at[0], c.at[1], c.at[2]), 2) << c.at[0] << "," << c.at[1] << "," << c.at[2];
  }
}

// A shift by a fraction of a voxel on every axis resamples trilinearly: each
// merged voxel holds the source's values around p + t weighed by the
// fractions of t on their own axes (t = (0.875, 0.25, 0.5), a field sloped on
// every axis; reference in double from the stored half values).
TEST(Merge, AFractionalShiftResamplesTrilinearly) {
  auto field = [](int32_t x, int32_t y, int32_t z) { return 0.1f + 0.01f * x + 0.2f * y + 0.03f * z; };
  auto src = makeSource({{0, 0, 0}}, {field});
  MergeSource e = entry(src.get());
  e.hasTransform = 1;
  const double t[3] = {0.875, 0.25, 0.5};
  for (int r = 0; r < 3; ++r) e.transform[9 + r] = float(t[r]);
  Merge m;
  ASSERT_TRUE(m.run({e})) << m.text;
  Merged r(m.merged);
  auto stored = [&](int32_t x, int32_t y, int32_t z) { return double(halfBitsToFloat(floatToHalfBits(field(x, y, z)))); };
  int32_t wrong = 0;
  for (int32_t z = 0; z < 31; z += 3)
    for (int32_t y = 0; y < 31; y += 2)
      for (int32_t x = 0; x < 31; ++x) {
        double want = 0.0;
        for (int32_t corner = 0; corner < 8; ++corner) {
          const int32_t d[3] = {corner & 1, (corner >> 1) & 1, corner >> 2};
          double w = 1.0;
          for (int a = 0; a < 3; ++a) w *= d[a] ? t[a] : 1.0 - t[a];
          want += w * stored(x + d[0], y + d[1], z + d[2]);
        }
        const float got = r.value(0, x, y, z);
        if (std::fabs(got - want) > 0.004 + 1e-3 * want) {
          if (++wrong < 5) ADD_FAILURE() << "voxel " << x << "," << y << "," << z << ": " << got << " want " << want;
        }
      }
  EXPECT_EQ(wrong, 0);
}

struct Refusal {
  const char* what;
  float transform[12];
  const char* message;
};

TEST(Merge, RefusalsWithTheirMessages) {
  auto good = makeSource({{0, 0, 0}}, {constant(1.0f)});
  const float nan = std::nanf("");
  const Refusal cases[] = {
      {"zero matrix", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "merge: source[1] transform is singular"},
      {"1e-5 x identity", {1e-5f, 0, 0, 0, 1e-5f, 0, 0, 0, 1e-5f, 0, 0, 0}, "merge: source[1] transform is singular"},
      {"NaN value", {1, 0, 0, 0, 1, 0, 0, 0, 1, nan, 0, 0}, "merge: source[1] transform is singular"},
      {"infinite value", {1, 0, 0, 0, INFINITY, 0, 0, 0, 1, 0, 0, 0}, "merge: source[1] transform is singular"},
      {"1e-3 x identity",
       {1e-3f, 0, 0, 0, 1e-3f, 0, 0, 0, 1e-3f, 0, 0, 0},
       "merge: merged tiles exceeded sanity cap (4194304) \xE2\x80\x94 degenerate transform?"},
      {"far beyond the key range",
       {1, 0, 0, 0, 1, 0, 0, 0, 1, 1e12f, 0, 0},
       "merge: merged tiles exceeded sanity cap (4194304) \xE2\x80\x94 degenerate transform?"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    MergeSource second = entry(good.get());
    second.hasTransform = 1;
    std::memcpy(second.transform, c.transform, sizeof c.transform);
    Merge m;
    EXPECT_FALSE(m.run({entry(good.get()), second}));
    EXPECT_STREQ(m.text, c.message);
  }
  Merge none;
  EXPECT_FALSE(mergeNvdbSources(&none.merged, nullptr, 0, none.text, sizeof none.text));
  EXPECT_STREQ(none.text, "merge: no sources");
  EXPECT_FALSE(mergeNvdbSources(nullptr, nullptr, 1, none.text, sizeof none.text));
  EXPECT_STREQ(none.text, "merge: null merged state");
  MergeSource skipped = entry(good.get());
  skipped.skip = 1;
  Merge allSkipped;
  EXPECT_FALSE(allSkipped.run({skipped, entry(nullptr)}));
  EXPECT_STREQ(allSkipped.text, "merge: no active tiles across 2 source(s)");
  EXPECT_EQ(allSkipped.merged.tileCount, 0);
  // A short buffer takes the start of the message.
  char shortText[8];
  EXPECT_FALSE(mergeNvdbSources(&none.merged, nullptr, 0, shortText, sizeof shortText));
  EXPECT_STREQ(shortText, "merge: ");
}

TEST(Merge, Capacities) {
  struct Case {
    int32_t n, tiles, hash;
  };
  for (const Case& c : {Case{100, 256, 1024}, Case{1000, 2048, 8192}, Case{0, 64, 256}}) {
    int32_t tiles = 0, hash = 0;
    mergeCapacities(c.n, &tiles, &hash);
    EXPECT_EQ(tiles, c.tiles) << c.n;
    EXPECT_EQ(hash, c.hash) << c.n;
  }
  // Sources whose hashes hold no valid entry: a merge of no tiles succeeds.
  auto src = makeSource({{0, 0, 0}}, {constant(1.0f)});
  const int32_t realCount = src->tileCount;
  src->tileCount = 1;
  const int32_t none = -1;
  std::vector<int32_t> slots(size_t(src->hashCapacity), 5);  // every slot out of range
  (void)none;
  copyHostToDeviceAsync(src->hashSlots.data, slots.data(), slots.size() * 4, nullptr);
  cudaDeviceSynchronize();
  Merge m;
  ASSERT_TRUE(m.run({entry(src.get())})) << m.text;
  EXPECT_EQ(m.merged.tileCount, 0);
  EXPECT_EQ(m.merged.tileCapacity, 64);
  EXPECT_EQ(m.merged.hashCapacity, 256);
  EXPECT_EQ(m.merged.boundsValid, 0);
  EXPECT_EQ(std::string(m.text).rfind("merged 1 source(s) \xE2\x86\x92 tiles=0 cap=64 (hash 256)", 0), 0u) << m.text;
  (void)realCount;
}

TEST(Merge, GrowOnlyAcrossMerges) {
  auto big = makeSource({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}, {constant(1.0f)});
  auto small = makeSource({{0, 0, 0}}, {constant(1.0f)});
  Merge m;
  ASSERT_TRUE(m.run({entry(big.get())}));
  const void* density = m.merged.density.data;
  ASSERT_TRUE(m.run({entry(small.get())}));
  EXPECT_EQ(m.merged.density.data, density);
  EXPECT_EQ(m.merged.tileCount, 8);
  EXPECT_EQ(Merged(m.merged).value(0, 40, 1, 1), 0.0f);  // the old tiles' values are gone
}

}  // namespace
