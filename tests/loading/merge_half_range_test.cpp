// Every value the merge writes into a half pool is a number within +/-65,504,
// whatever the source's gain, the range match's scale and offset, or the
// source pools hold: at the largest "Source Density" and "Source
// Temperature" the controls allow with the widest range match a file's
// reference ranges can make, at the first product past the half range
// (65,520, the smallest float that rounds to half infinity), and from
// source pools that hold half infinity.
#include "nmb_cuda.h"

#include "core/tile_grid.h"
#include "render_effect/frame/render_control_list.h"
#include "render_effect/frame/render_framing.h"
#include "render_effect/loading/nvdb_merge.h"
#include "volume_io/half_float.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
const char* const kChannelNames[9] = {"density",  "temperature", "flame",      "colour x",  "colour y",
                                      "colour z", "velocity x",  "velocity y", "velocity z"};

// A source of one tile at tile (0, 0, 0) whose nine channels each hold one
// value in every stored voxel (core and apron).
std::unique_ptr<NvdbState> oneTileSource(const float (&values)[9]) {
  auto s = std::make_unique<NvdbState>();
  resetNvdbState(s.get());
  DeviceArray* pools[9] = {&s->density, &s->temperature, &s->flame,     &s->colourX,  &s->colourY,
                           &s->colourZ, &s->velocityX,   &s->velocityY, &s->velocityZ};
  for (int c = 0; c < 9; ++c) {
    const std::vector<uint16_t> host(kNvdbTileValues, floatToHalfBits(values[c]));
    growNvdbArray(pools[c], host.size(), 2);
    copyHostToDeviceAsync(pools[c]->data, host.data(), host.size() * 2, nullptr);
  }
  s->hasTemperature = s->hasFlame = s->hasColour = s->hasVelocity = true;
  const int32_t capacity = 16;
  std::vector<uint64_t> keys(capacity, kEmptyTileKey);
  std::vector<int32_t> slots(capacity, -1);
  const uint64_t key = makeTileKey(0, 0, 0);
  keys[tileHashStart(key, capacity - 1)] = key;
  slots[tileHashStart(key, capacity - 1)] = 0;
  allocDeviceArray64(&s->hashKeys, capacity);
  allocDeviceArray32(&s->hashSlots, capacity);
  copyHostToDeviceAsync(s->hashKeys.data, keys.data(), keys.size() * 8, nullptr);
  copyHostToDeviceAsync(s->hashSlots.data, slots.data(), slots.size() * 4, nullptr);
  cudaDeviceSynchronize();
  s->tileCount = s->tileCapacity = 1;
  s->hashCapacity = capacity;
  s->hashMask = capacity - 1;
  return s;
}

struct HalfRangeCase {
  const char* name;
  float source[9];  // density, temperature, flame, colour x/y/z, velocity x/y/z
  float densityGain, temperatureGain;
  bool matchWidest;  // scale and offset from the widest range match
  float offset;      // density and temperature offset otherwise (scale 1)
  float expected[9];  // at a core voxel away from the tile's faces
};

// The largest value the "Source Density" and "Source Temperature" controls take.
float largestControl(int32_t index, const char* name) {
  const ControlRow* row = renderControlRow(index);
  EXPECT_NE(row, nullptr);
  if (!row) return 0.0f;
  EXPECT_EQ(std::string(row->name), name);
  return row->validMax;
}

TEST(MergeHalfRange, EveryWrittenValueIsANumberWithinTheHalfRange) {
  const float densityGain = largestControl(6, "Source Density");
  const float temperatureGain = largestControl(7, "Source Temperature");
  ASSERT_EQ(densityGain, 8.0f);
  ASSERT_EQ(temperatureGain, 8.0f);
  const HalfRangeCase cases[] = {
      // 8 x 9,000 = 72,000, with every other channel a plain value.
      {"largest gains",
       {9000.0f, 9000.0f, 3.5f, 0.25f, 0.5f, 0.75f, -1.5f, 2.5f, 4.0f},
       densityGain,
       temperatureGain,
       false,
       0.0f,
       {65504.0f, 65504.0f, 3.5f, 0.25f, 0.5f, 0.75f, -1.5f, 2.5f, 4.0f}},
      // The widest match: a source range just over 1e-6 onto a primary
      // range just under 1e9 (the reference values a file may hold), a
      // scale of about 1e15, on top of the largest gains.
      {"largest gains and range match",
       {9000.0f, 7000.0f, 0.125f, 0.5f, 0.125f, 0.0625f, 3.0f, -2.0f, 1.0f},
       densityGain,
       temperatureGain,
       true,
       0.0f,
       {65504.0f, 65504.0f, 0.125f, 0.5f, 0.125f, 0.0625f, 3.0f, -2.0f, 1.0f}},
      // 65,504 + 16 = 65,520, the first float that rounds to half infinity;
      // one below it stays the largest half unclamped.
      {"first value past the half range",
       {65504.0f, 65504.0f, 1.0f, 0.3f, 0.2f, 0.1f, 0.5f, 0.25f, 0.125f},
       1.0f,
       1.0f,
       false,
       16.0f,
       {65504.0f, 65504.0f, 1.0f, 0.3f, 0.2f, 0.1f, 0.5f, 0.25f, 0.125f}},
      // Pools that already hold half infinity (a load never stages one):
      // the interpolation of infinities is not a number, which is never
      // written. Flame is written only above 0, so it stays 0.
      {"infinite source pools",
       {2.0f, 1.0f, kInf, kInf, -kInf, 0.25f, -kInf, kInf, 0.75f},
       1.0f,
       1.0f,
       false,
       0.0f,
       {2.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.25f, 0.0f, 0.0f, 0.75f}},
      {"not-a-number source pools",
       {3.0f, 1.5f, kNaN, 0.5f, kNaN, kNaN, kNaN, 0.5f, kNaN},
       1.0f,
       1.0f,
       false,
       0.0f,
       {3.0f, 1.5f, 0.0f, 0.5f, 0.0f, 0.0f, 0.0f, 0.5f, 0.0f}},
  };
  for (const HalfRangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = oneTileSource(c.source);
    MergeSource entry;
    entry.state = source.get();
    entry.densityGain = c.densityGain;
    entry.temperatureGain = c.temperatureGain;
    if (c.matchWidest) {
      matchSourceRange(true, 0.0f, 1.25e-6f, 0.0f, 999999936.0f, &entry.densityScale, &entry.densityOffset);
      matchSourceRange(true, 0.0f, 1.25e-6f, 0.0f, 999999936.0f, &entry.temperatureScale, &entry.temperatureOffset);
      ASSERT_GT(entry.densityScale, 1e14f);
      ASSERT_GT(entry.temperatureScale, 1e14f);
    } else {
      entry.densityOffset = entry.temperatureOffset = c.offset;
    }
    NvdbState merged;
    resetNvdbState(&merged);
    char text[256] = {};
    ASSERT_TRUE(mergeNvdbSources(&merged, &entry, 1, text, sizeof text)) << text;
    ASSERT_EQ(merged.tileCount, 8) << text;
    const DeviceArray* pools[9] = {&merged.density, &merged.temperature, &merged.flame,
                                   &merged.colourX, &merged.colourY,     &merged.colourZ,
                                   &merged.velocityX, &merged.velocityY, &merged.velocityZ};
    std::vector<uint64_t> keys(8);
    copyDeviceToHostAsync(keys.data(), merged.slotToKey.data, keys.size() * 8, &merged.stream);
    syncCudaStream(&merged.stream);
    int32_t slot = -1;
    for (int32_t i = 0; i < 8; ++i)
      if (keys[size_t(i)] == makeTileKey(0, 0, 0)) slot = i;
    ASSERT_GE(slot, 0);
    for (int ch = 0; ch < 9; ++ch) {
      SCOPED_TRACE(kChannelNames[ch]);
      std::vector<uint16_t> host(size_t(merged.tileCount) * kNvdbTileValues);
      copyDeviceToHostAsync(host.data(), pools[ch]->data, host.size() * 2, &merged.stream);
      syncCudaStream(&merged.stream);
      int64_t outside = 0;
      for (uint16_t h : host) outside += (h & 0x7C00u) == 0x7C00u ? 1 : 0;  // infinity or NaN
      EXPECT_EQ(outside, 0);
      const float got = halfBitsToFloat(host[nvdbTileIndex(slot, 9, 13, 21)]);
      EXPECT_EQ(got, halfBitsToFloat(floatToHalfBits(c.expected[ch])));
    }
    freeNvdbState(&merged);
    freeNvdbState(source.get());
  }
}

}  // namespace
