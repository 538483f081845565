// Look records: the normalised scatter tint, the packed layout rules, and the
// 17 looks of a frame with several Combine sources.
#include <gtest/gtest.h>

#include <cstring>

#include "renderer/look_records.h"
#include "renderer/render_frame.h"
#include "test_volume.h"

namespace {

RenderFrameInput blankInput() {
  RenderFrameInput in;
  std::memset(&in, 0, sizeof(in));
  return in;
}

struct TintCase {
  const char* name;
  int32_t rampOn;
  int32_t stops;
  float last[3];  // colour of stop min(stops, 32) - 1
  float want[3];
};

TEST(LookTint, LastStopScaledByItsLargestChannel) {
  const TintCase cases[] = {
      {"ramp off", 0, 4, {0.5f, 0.25f, 0.0f}, {1, 1, 1}},
      {"no stops", 1, 0, {0.5f, 0.25f, 0.0f}, {1, 1, 1}},
      {"dark stop", 1, 3, {0.01f, 0.015f, 0.0f}, {1, 1, 1}},
      {"orange", 1, 3, {0.5f, 0.25f, 0.0f}, {1, 0.5f, 0}},
      {"40 stops use stop 31", 1, 40, {0.0f, 0.2f, 0.1f}, {0, 1, 0.5f}},
  };
  for (const TintCase& c : cases) {
    RenderFrameInput in = blankInput();
    in.scatterRampOn = c.rampOn;
    in.scatterRamp.count = c.stops;
    const int32_t last = std::min(c.stops, kRampStops) - 1;
    // A bright colour on every other stop shows a wrong index.
    for (int32_t i = 0; i < kRampStops; ++i) in.scatterRamp.red[i] = 9.0f;
    if (last >= 0) {
      in.scatterRamp.red[last] = c.last[0];
      in.scatterRamp.green[last] = c.last[1];
      in.scatterRamp.blue[last] = c.last[2];
    }
    const LookTint t = computeNormalisedTint(in);
    EXPECT_FLOAT_EQ(t.r, c.want[0]) << c.name;
    EXPECT_FLOAT_EQ(t.g, c.want[1]) << c.name;
    EXPECT_FLOAT_EQ(t.b, c.want[2]) << c.name;
  }
}

TEST(LookRecords, PackedFieldsFollowTheirRules) {
  RenderFrameInput in = blankInput();
  in.fireRefMin = 300.0f;
  in.fireRefMax = 300.0f;
  const float fire[6] = {0.7f, 0.1f, 0.2f, 0.3f, 1500.0f, 3000.0f};
  std::memcpy(in.fireValues, fire, sizeof(fire));
  in.hasFlame = 1;  // without a flame channel the look has no flame
  in.scatterSource = 0;
  in.scatterSourceMin = -1.0f;
  in.scatterSourceMax = 5.0f;
  in.fireRangeMin = 2.0f;
  in.flameRangeMin = 0.25f;
  in.densityRamp.count = 3;
  in.scatterMaskRamp.count = 7;

  LookRecord look;
  LookRampSet ramps;
  std::memset(&look, 0xAB, sizeof(look));
  packLookRecords(in, &look, &ramps);
  const auto* bytes = reinterpret_cast<const unsigned char*>(&look);
  float f = 0;
  std::memcpy(&f, bytes + 128, 4);
  EXPECT_EQ(f, 0.0f);
  std::memcpy(&f, bytes + 132, 4);
  EXPECT_EQ(f, -1.0f);
  int32_t flame = 1;
  std::memcpy(&flame, bytes + 108, 4);
  EXPECT_EQ(flame, 0);
  // Fire values in the order 1st, 5th, 6th, 2nd, 3rd, 4th.
  const float wantFire[6] = {0.7f, 1500.0f, 3000.0f, 0.1f, 0.2f, 0.3f};
  EXPECT_EQ(std::memcmp(bytes + 144, wantFire, sizeof(wantFire)), 0);
  // Follow emission goes by hasFlame: the flame range for a negative minimum.
  EXPECT_EQ(look.scatterSourceIsFlame, 1);  // follows hasFlame
  EXPECT_EQ(look.scatterSourceMin, 0.25f);
  EXPECT_EQ(look.scatterSourceMax, 5.0f);
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(look.sourceTintA[c], 1.0f);
    EXPECT_EQ(look.sourceTintB[c], 1.0f);
  }
  EXPECT_EQ(ramps.ramp[kLookRampDensity].count, 3);
  EXPECT_EQ(ramps.ramp[kLookRampScatterMask].count, 7);
}

// A frame with three Combine sources: entries 3..16 repeat entry 0, which
// carries the frame's own tints; a look with scatter turns it on.
TEST(LookRecords, SeveralLooksFillSeventeenEntries) {
  TestVolume volume({{0, 0, 0, 0.5f}});
  RenderFrameInput in = volume.frame(16, 16);
  std::vector<uint8_t> sourceIds(TestVolume::kValues, 1);
  void* ids = nullptr;
  ASSERT_EQ(cudaMalloc(&ids, sourceIds.size()), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(ids, sourceIds.data(), sourceIds.size(), cudaMemcpyHostToDevice), cudaSuccess);
  LookRecord sources[3];
  LookRampSet sourceRamps[3];
  for (int k = 0; k < 3; ++k) {
    packLookRecords(in, &sources[k], &sourceRamps[k]);
    sources[k].smokeDensity = 10.0f + k;
    sourceRamps[k].ramp[kLookRampSmoke].count = 20 + k;
  }
  sources[2].scatterOn = 1;
  in.sourceId = static_cast<const uint8_t*>(ids);
  in.sourceLooks = sources;
  in.sourceLookRamps = sourceRamps;
  in.sourceLookCount = 3;
  in.sourceTintA[0] = 0.5f;
  in.sourceTintB[2] = 2.0f;

  RendererContext* ctx = nullptr;
  ASSERT_TRUE(createRenderer(&ctx));
  float* image = nullptr;
  ASSERT_EQ(renderFrame(ctx, &in, &image), RenderResult::kRendered);
  ASSERT_EQ(ctx->looks.size(), 17u);
  EXPECT_EQ(ctx->multiLook, 1);
  EXPECT_EQ(ctx->looks[0].sourceTintA[0], 0.5f);
  EXPECT_EQ(ctx->looks[0].sourceTintB[2], 2.0f);
  EXPECT_EQ(ctx->looks[1].smokeDensity, 11.0f);
  EXPECT_EQ(ctx->looks[2].smokeDensity, 12.0f);
  EXPECT_EQ(ctx->lookRamps[2].ramp[kLookRampSmoke].count, 22);
  for (int k = 3; k < 17; ++k) {
    EXPECT_EQ(std::memcmp(&ctx->looks[k], &ctx->looks[0], sizeof(LookRecord)), 0) << k;
    EXPECT_EQ(std::memcmp(&ctx->lookRamps[k], &ctx->lookRamps[0], sizeof(LookRampSet)), 0) << k;
  }
  destroyRenderer(ctx);
  cudaFree(ids);
}

}  // namespace
