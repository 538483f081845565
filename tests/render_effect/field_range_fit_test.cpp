// Field-range fits of loaded volumes built on the device: the measured
// minimum and maximum above the floors, the 99.5 percent mass fit, the
// temperature floor of files of the simulation effect, flame, and only the
// core voxels of the listed tiles read (aprons and unlisted tiles hold
// values that would show).
#include "nmb_cuda.h"

#include "render_effect/loading/field_range_fit.h"
#include "volume_io/half_float.h"
#include "render_effect/loading/nvdb_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

namespace {

// Value of core voxel k = lx + 32 ly + 1024 lz of tile `slot`.
using CoreFn = std::function<float(int32_t slot, int32_t k)>;
constexpr float kApronValue = 100.0f;  // would become the maximum if read

// The whole pool starts at the apron value and only each tile's 32 x 32 x 32 core is overwritten,
// so whatever lies outside a core still reads 100. Values are packed as 16-bit halves, hence the
// element size of 2 bytes.
void uploadPool(DeviceArray& pool, int32_t tiles, const CoreFn& fn) {
  std::vector<uint16_t> host(size_t(tiles) * kNvdbTileValues, floatToHalfBits(kApronValue));
  for (int32_t s = 0; s < tiles; ++s)
    for (int32_t lz = 0; lz < 32; ++lz)
      for (int32_t ly = 0; ly < 32; ++ly)
        for (int32_t lx = 0; lx < 32; ++lx)
          host[nvdbTileIndex(s, lx, ly, lz)] = floatToHalfBits(fn(s, lx + 32 * ly + 1024 * lz));
  growNvdbArray(&pool, host.size(), 2);
  cudaMemcpy(pool.data, host.data(), host.size() * 2, cudaMemcpyHostToDevice);
}

// An empty temperature or flame function means the volume lacks that field; density must be set,
// since build uses it without a check. A slot below tiles that is missing from active holds data
// the fit must not read.
struct Volume {
  CoreFn density, temperature, flame;
  int32_t tiles = 1;
  std::vector<int32_t> active{0};
  int32_t metaResolution = 0;
};

// The returned pointer would only delete the state, so the tests release it into one that uses
// Destroy, which calls freeNvdbState first.
std::unique_ptr<NvdbState> build(const Volume& v) {
  auto s = std::make_unique<NvdbState>();
  resetNvdbState(s.get());
  uploadPool(s->density, v.tiles, v.density);
  if (v.temperature) {
    uploadPool(s->temperature, v.tiles, v.temperature);
    s->hasTemperature = true;
  }
  if (v.flame) {
    uploadPool(s->flame, v.tiles, v.flame);
    s->hasFlame = true;
  }
  growNvdbArray(&s->activeList, v.active.size(), 4);
  cudaMemcpy(s->activeList.data, v.active.data(), v.active.size() * 4, cudaMemcpyHostToDevice);
  // The count is the length of the list, the capacity the slots in the pool: 2 and 3 for the list
  // {2, 0} over three tiles.
  s->tileCount = int32_t(v.active.size());
  s->tileCapacity = v.tiles;
  s->metaResolution = v.metaResolution;
  return s;
}

struct Destroy {
  void operator()(NvdbState* s) const {
    freeNvdbState(s);
    delete s;
  }
};

// Upper edge of one of 512 bins spaced evenly in the logarithm from min to max, which must be
// above 0 and differ. For 1 to 40 the scale is 512 / ln 40, about 138.8; the value 3 falls in bin
// 152 (ln 3 x 138.8 is about 152.5), whose upper edge is exp(153 / 138.8), about 3.011.
float upperEdge(float min, float max, int32_t bin) {
  const float lmin = std::log(min), scale = 512.0f / (std::log(max) - lmin);
  return float(std::exp(double(bin + 1) / scale + lmin));
}

}  // namespace

TEST(FieldRangeFit, DensityAndTemperature) {
  struct Case {
    const char* name;
    Volume volume;
    bool ok;
    FieldRangeFit expected;
    float tolerance;
  };
  const CoreFn none;
  // In the spike case the masses are 10000, 300 and 40, and 99.5 percent of 10340 is about 10288:
  // bin 0 falls short, the bin of 3 reaches it, and 40 is dropped. With one voxel of 2 beside 1000
  // of 1, bin 0 alone passes the mark, and the measured maximum is expected to stay.
  const Case cases[] = {
      {"all one value", {[](int32_t, int32_t k) { return k < 500 ? 0.5f : 0.0f; }, none, none}, true,
       {0.5f, 0.5f, 0, 0}, 0.0f},
      {"one heavier voxel is inside bin 0's margin",
       {[](int32_t, int32_t k) { return k < 1000 ? 1.0f : k == 1000 ? 2.0f : 0.0f; }, none, none}, true,
       {1.0f, 2.0f, 0, 0}, 0.0f},
      {"a lone spike is fitted away",
       {[](int32_t, int32_t k) { return k < 10000 ? 1.0f : k < 10100 ? 3.0f : k == 10100 ? 40.0f : 0.0f; }, none,
        none},
       true, {1.0f, upperEdge(1.0f, 40.0f, 152), 0, 0}, 1e-4f},
      {"nothing above the floors",
       {[](int32_t, int32_t) { return 0.00005f; }, [](int32_t, int32_t) { return 0.00005f; }, none}, false,
       {0, 0, 0, 0}, 0.0f},
      {"temperatures of any file above 1e-4",
       {[](int32_t, int32_t k) { return k < 10 ? 1.0f : 0.0f; },
        [](int32_t, int32_t k) { return k < 10 ? 0.5f : k < 20 ? 2.0f : 0.0f; }, none},
       true, {1.0f, 1.0f, 0.5f, 2.0f}, 0.0f},
      {"a file of the simulation effect ignores temperatures up to 1",
       {[](int32_t, int32_t k) { return k < 10 ? 1.0f : 0.0f; },
        [](int32_t, int32_t k) { return k < 10 ? 0.5f : k < 20 ? 2.0f : 0.0f; }, none, 1, {0}, 300},
       true, {1.0f, 1.0f, 2.0f, 2.0f}, 0.0f},
      {"only the listed tiles",
       {[](int32_t s, int32_t k) { return s == 1 ? 40.0f : k < 10 ? 0.25f * float(s + 1) : 0.0f; }, none, none, 3,
        {2, 0}},
       true, {0.25f, 0.75f, 0, 0}, 0.0f},
  };
  for (const Case& c : cases) {
    std::unique_ptr<NvdbState, Destroy> state(build(c.volume).release());
    // Starting at 9 shows that a fit returning false still writes zeros.
    FieldRangeFit fit{9, 9, 9, 9};
    EXPECT_EQ(fitDensityTemperatureRanges(state.get(), kFitFloor, &fit), c.ok) << c.name;
    EXPECT_NEAR(fit.densityMin, c.expected.densityMin, c.tolerance) << c.name;
    EXPECT_NEAR(fit.densityMax, c.expected.densityMax, c.tolerance) << c.name;
    EXPECT_NEAR(fit.temperatureMin, c.expected.temperatureMin, c.tolerance) << c.name;
    EXPECT_NEAR(fit.temperatureMax, c.expected.temperatureMax, c.tolerance) << c.name;
  }
  // Checks the helper against a fixed number, since the spike case takes its expected maximum from
  // it.
  EXPECT_NEAR(upperEdge(1.0f, 40.0f, 152), 3.011f, 1e-3f);
  FieldRangeFit fit{};
  EXPECT_FALSE(fitDensityTemperatureRanges(nullptr, kFitFloor, &fit));
}

TEST(FieldRangeFit, FlameAndTheFitItself) {
  const CoreFn density = [](int32_t, int32_t k) { return k < 100 ? 1.0f : 0.0f; };
  {
    std::unique_ptr<NvdbState, Destroy> noFlame(build({density, {}, {}}).release());
    float lo = 9, hi = 9;
    EXPECT_FALSE(fitFlameRange(noFlame.get(), &lo, &hi));
    EXPECT_EQ(lo, 0.0f);
    EXPECT_EQ(hi, 0.0f);
  }
  // The density spike's values scaled by a half: 1.5 / 0.5 is 3 and 20 / 0.5 is 40, so the cut
  // falls in bin 152 again and the maximum becomes about 1.506.
  std::unique_ptr<NvdbState, Destroy> flame(
      build({density, {}, [](int32_t, int32_t k) { return k < 10000 ? 0.5f : k < 10100 ? 1.5f : k == 10100 ? 20.0f : 0.0f; }})
          .release());
  float lo = 0, hi = 0;
  ASSERT_TRUE(fitFlameRange(flame.get(), &lo, &hi));
  EXPECT_EQ(lo, 0.5f);
  EXPECT_GT(hi, 1.5f);
  EXPECT_LT(hi, 1.6f) << "the spike of 20 is fitted away";

  // The fit on its own: a percent of 100 or bad input keeps the maximum.
  const auto* active = static_cast<const int32_t*>(flame->activeList.data);
  EXPECT_EQ(fitFieldRange(flame->stream.stream, 1, active, flame->flame.data, 1e-4f, 0.5f, 20.0f, 100.0), 20.0f);
  EXPECT_EQ(fitFieldRange(flame->stream.stream, 0, active, flame->flame.data, 1e-4f, 0.5f, 20.0f, 99.5), 20.0f);
  EXPECT_EQ(fitFieldRange(flame->stream.stream, 1, active, flame->flame.data, 1e-4f, 20.0f, 20.0f, 99.5), 20.0f);
  uint32_t r[4];
  // The launch returns 1 when refused, here for an empty tile list and then for no field at all,
  // and 0 on success.
  EXPECT_EQ(launchNvdbFieldRange(flame->stream.stream, 0, active, flame->density.data, nullptr, 1e-4f, r, 1e-4f), 1);
  EXPECT_EQ(launchNvdbFieldRange(flame->stream.stream, 1, active, nullptr, nullptr, 1e-4f, r, 1e-4f), 1);
  ASSERT_EQ(launchNvdbFieldRange(flame->stream.stream, 1, active, flame->density.data, nullptr, 1e-4f, r, 1e-4f), 0);
  EXPECT_EQ(r[2], 0x7F7FFFFFu) << "field B not given: its minimum stays at the start";
  EXPECT_EQ(r[3], 0u);
}
