// The preview march (render quality 4) and the draft upscale: rays that miss
// the bounds, look records by source id, the fire switch, the half-size
// image, the opacity and colour of a uniform slab, a window render lined up with the
// whole frame, and the upscale's mapping of columns.
#include "nmb_cuda.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "renderer/look_records.h"
#include "renderer/preview_march.h"
#include "renderer_fixture.h"
#include "test_volume.h"

namespace {

class Preview : public RendererTest {};

RenderFrameInput previewFrame(const TestVolume& v, int32_t width, int32_t height) {
  RenderFrameInput in = v.frame(width, height);
  in.quality = kQualityPreview;
  in.smokeDensity = 0.05f;
  in.smokeColour[0] = in.smokeColour[1] = in.smokeColour[2] = 1.0f;
  return in;
}

bool transparent(const std::vector<float>& img) {
  return std::all_of(img.begin(), img.end(), [](float v) { return v == 0.0f; });
}

void lookDownZ(RenderFrameInput& in, float z, float forwardZ) {
  in.camera.valid = 1;
  in.camera.position[0] = 16.0f;
  in.camera.position[1] = 16.0f;
  in.camera.position[2] = z;
  in.camera.rotation[0][0] = 1.0f;
  in.camera.rotation[1][1] = 1.0f;
  in.camera.rotation[2][2] = forwardZ;
  in.camera.imagePlaneDistance = 1.0f;
  in.camera.compWidth = in.camera.compHeight = 0.8f;
}

TEST_F(Preview, RaysThatMissTheBoundsGiveTransparentPixels) {
  TestVolume volume({{0, 0, 0, 1}});
  {
    // The orthographic view frames the bounds with a margin: its edge columns
    // run parallel to z outside the bounds.
    const RenderFrameInput in = previewFrame(volume, 40, 40);
    const std::vector<float> img = render(in);
    EXPECT_GT(px(img, 40, 20, 20)[0], 0.5f);
    for (int32_t y = 0; y < 40; ++y) {
      ASSERT_EQ(px(img, 40, 0, y)[0], 0.0f) << y;
      ASSERT_EQ(px(img, 40, 39, y)[0], 0.0f) << y;
    }
  }
  {
    RenderFrameInput in = previewFrame(volume, 24, 24);
    lookDownZ(in, -40.0f, -1.0f);  // below the volume, looking away from it
    EXPECT_TRUE(transparent(render(in)));
    lookDownZ(in, -40.0f, 1.0f);  // the same camera turned towards it
    EXPECT_FALSE(transparent(render(in)));
  }
  {
    RenderFrameInput in = previewFrame(volume, 24, 24);
    for (int k = 0; k < 3; ++k) {
      in.boundsMin[k] = 20;
      in.boundsMax[k] = 10;
    }
    EXPECT_TRUE(transparent(render(in)));
  }
}

// Source ids pick look records: 1 to 17 record id - 1, anything else record 0.
TEST_F(Preview, SourceIdsOutsideOneToSeventeenTakeRecordZero) {
  TestVolume volume({{0, 0, 0, 1}});
  RenderFrameInput in = previewFrame(volume, 16, 16);
  in.smokeColour[1] = in.smokeColour[2] = 0.0f;  // record 0: red smoke
  std::vector<LookRecord> looks(3);
  std::vector<LookRampSet> ramps(3);
  for (int32_t k = 0; k < 3; ++k) {
    RenderFrameInput look = in;
    look.smokeColour[0] = k == 1 ? 0.0f : 1.0f;
    look.smokeColour[1] = k == 1 ? 1.0f : 0.0f;  // record 1: green smoke
    packLookRecords(look, &looks[k], &ramps[k]);
  }
  in.sourceLooks = looks.data();
  in.sourceLookRamps = ramps.data();
  in.sourceLookCount = 3;
  struct Case {
    uint8_t id;
    bool green;
  };
  for (const Case c : {Case{0, false}, Case{1, false}, Case{2, true}, Case{17, false}, Case{18, false},
                       Case{255, false}}) {
    std::vector<uint8_t> ids(TestVolume::kValues, c.id);
    uint8_t* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, ids.size()), cudaSuccess);
    cudaMemcpy(d, ids.data(), ids.size(), cudaMemcpyHostToDevice);
    in.sourceId = d;
    const std::vector<float> img = render(in);
    cudaFree(d);
    const float* p = px(img, 16, 8, 8);
    ASSERT_GT(p[0], 0.5f) << int(c.id);
    EXPECT_EQ(p[1] > 0.0f, !c.green) << int(c.id);
    EXPECT_EQ(p[2] > 0.0f, c.green) << int(c.id);
  }
}

TEST_F(Preview, AnEmptyFireRangeSwitchesEmissionOff) {
  TestVolume volume({{0, 0, 0, 1}});
  RenderFrameInput in = previewFrame(volume, 16, 16);
  in.temperature = volume.channel([](int32_t, int32_t, int32_t) { return 2.0f; });
  in.fireIntensity = 5.0f;
  in.fireValues[kFireColourR] = 1.0f;
  const std::vector<float> dark = render(in);  // range 0..0
  in.fireRangeMin = in.fireRangeMax = 1.0f;
  EXPECT_EQ(render(in), dark);
  in.fireRangeMin = 3.0f;
  in.fireRangeMax = 1.0f;
  EXPECT_EQ(render(in), dark);
  in.fireRangeMin = 0.0f;
  in.fireRangeMax = 4.0f;
  const std::vector<float> lit = render(in);
  EXPECT_GT(px(lit, 16, 8, 8)[1], px(dark, 16, 8, 8)[1] + 0.1f);
  EXPECT_EQ(px(lit, 16, 8, 8)[0], px(dark, 16, 8, 8)[0]) << "emission adds no opacity";
  EXPECT_EQ(px(lit, 16, 8, 8)[2], px(dark, 16, 8, 8)[2]);
}

// An odd width renders (width + 1) / 2 columns; every one of them is written
// (fresh device memory is poisoned) and the upscale reaches the last one.
TEST_F(Preview, AnOddSizeRendersHalfSizeRoundedUp) {
  TestVolume volume({{0, 0, 0, 1}});
  const RenderFrameInput in = previewFrame(volume, 101, 37);
  const std::vector<float> img = render(in);
  ASSERT_GE(ctx->preview.count, 51u * 19u * 4u);
  std::vector<float> half(51 * 19 * 4);
  cudaMemcpy(half.data(), ctx->preview.data, half.size() * sizeof(float), cudaMemcpyDeviceToHost);
  for (float v : half) ASSERT_TRUE(std::isfinite(v));
  // Destination column 100 samples source column 50, row 18 likewise.
  for (int k = 0; k < 4; ++k) EXPECT_EQ(px(img, 101, 100, 36)[k], px(half, 51, 50, 18)[k]);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(px(img, 101, 0, 0)[k], px(half, 51, 0, 0)[k]);
}

TEST_F(Preview, AFullSizeFallbackWhenThePreviewCannotGrow) {
  TestVolume volume({{0, 0, 0, 1}});
  const RenderFrameInput in = previewFrame(volume, 30, 20);
  const std::vector<float> halfSize = render(in);
  RendererContext* fresh = nullptr;
  ASSERT_TRUE(createRenderer(&fresh));
  std::vector<float> full(30 * 20 * 4);
  float* image = nullptr;
  ASSERT_EQ(renderFrame(fresh, &in, &image), RenderResult::kRendered);
  // The next frame's only device allocation is the preview image.
  freeDeviceArray(&fresh->preview);
  nmb::testing::failNthAllocation(1);
  ASSERT_EQ(renderFrame(fresh, &in, &image), RenderResult::kRendered);
  EXPECT_EQ(fresh->preview.count, 0u);
  std::memcpy(full.data(), image, full.size() * sizeof(float));
  destroyRenderer(fresh);
  // Marched pixel by pixel: covered exactly where the orthographic ray of
  // the pixel passes through the bounds (an enlarged image blurs the edge).
  const float half = 1.1f * 31.0f / 2.0f;
  for (int32_t y = 0; y < 20; ++y)
    for (int32_t x = 0; x < 30; ++x) {
      const float ox = 15.5f + half * (2.0f * (x + 0.5f) - 30.0f) / 20.0f;
      const float oy = 15.5f + half * (20.0f - 2.0f * (y + 0.5f)) / 20.0f;
      const bool inside = ox >= 0.0f && ox <= 31.0f && oy >= 0.0f && oy <= 31.0f;
      ASSERT_EQ(px(full, 30, x, y)[0] > 0.0f, inside) << x << "," << y;
    }
  EXPECT_EQ(px(full, 30, 15, 10)[0], px(halfSize, 30, 15, 10)[0]);
}

// Straight down z through a uniform tile: alpha is 1 - exp(-sigma rho L)
// within one coarse step of the path length L = 31 through the bounds. The
// tile sits in slot 1 of two (slot 0 empty), so the march finds it by slot.
TEST_F(Preview, AUniformSlabHasTheOpacityOfItsDepth) {
  for (const float rho : {0.5f, 1.0f, 3.0f}) {
    TestVolume volume({{0, 0, 0, rho}}, {1}, 2);
    RenderFrameInput in = previewFrame(volume, 20, 20);
    in.smokeDensity = 0.02f;
    const std::vector<float> img = render(in);
    const float s = 64.0f / 48.0f;  // marchLength over the divisor max(48, 64 / 3)
    const double k = 0.02 * rho;
    const float* p = px(img, 20, 10, 10);
    EXPECT_GE(p[0], 1.0 - std::exp(-k * (31.0 - s)) - 1e-5) << rho;
    EXPECT_LE(p[0], 1.0 - std::exp(-k * (31.0 + s)) + 1e-5) << rho;
    EXPECT_NEAR(p[1], p[0], 1e-5) << "white smoke, no ambient: colour equals opacity";
  }
  // Colour planes colour it channel by channel.
  TestVolume volume({{0, 0, 0, 1.0f}}, {1}, 2);
  RenderFrameInput in = previewFrame(volume, 20, 20);
  const float plane[3] = {0.7f, 0.35f, 0.1f};
  in.colourR = volume.channel([&](int32_t, int32_t, int32_t) { return plane[0]; });
  in.colourG = volume.channel([&](int32_t, int32_t, int32_t) { return plane[1]; });
  in.colourB = volume.channel([&](int32_t, int32_t, int32_t) { return plane[2]; });
  in.hasColour = 1;
  const std::vector<float> img = render(in);
  const float* p = px(img, 20, 10, 10);
  ASSERT_GT(p[0], 0.1f);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(p[1 + k], p[0] * plane[k], 2e-4) << "channel " << k;
}

float blob(int32_t x, int32_t y, int32_t z) {
  const float dx = x - 16.0f, dy = y - 14.0f, dz = z - 18.0f;
  return std::max(0.0f, 1.0f - (dx * dx + dy * dy + dz * dz) / 150.0f);
}

// Every pixel of the window render lies within the range of the whole
// frame's pixel at the same place and its eight neighbours (both are
// enlarged from their own half-size grids, hence the small margin).
TEST_F(Preview, AWindowRenderLinesUpWithTheWholeFrame) {
  TestVolume volume({{0, 0, 0, 0}}, {}, 0, blob);
  RenderFrameInput full = previewFrame(volume, 64, 48);
  full.smokeDensity = 0.3f;
  full.smokeColour[1] = 0.5f;
  full.ambientColour[2] = 0.2f;
  lookDownZ(full, 70.0f, -1.0f);
  full.camera.compWidth = 0.6f;
  full.camera.compHeight = 0.45f;
  const std::vector<float> whole = render(full);
  savePng(whole, 64, 48, "vortan_preview");
  for (const int32_t wx : {21, 22}) {
    RenderFrameInput part = full;
    part.frameWidth = 64.0f;
    part.frameHeight = 48.0f;
    part.windowX = wx;
    part.windowY = 9;
    part.width = 31;
    part.height = 25;
    const std::vector<float> window = render(part);
    int32_t covered = 0;
    for (int32_t y = 0; y < part.height; ++y)
      for (int32_t x = 0; x < part.width; ++x)
        for (int k = 0; k < 4; ++k) {
          float lo = 1e30f, hi = -1e30f;
          for (int32_t dy = -1; dy <= 1; ++dy)
            for (int32_t dx = -1; dx <= 1; ++dx) {
              const int32_t fx = std::clamp(x + wx + dx, 0, 63), fy = std::clamp(y + 9 + dy, 0, 47);
              lo = std::min(lo, px(whole, 64, fx, fy)[k]);
              hi = std::max(hi, px(whole, 64, fx, fy)[k]);
            }
          const float v = px(window, part.width, x, y)[k];
          ASSERT_GE(v, lo - 1e-3f) << wx << ": " << x << "," << y << " component " << k;
          ASSERT_LE(v, hi + 1e-3f) << wx << ": " << x << "," << y << " component " << k;
          if (k == 0 && v > 0.05f) ++covered;
        }
    EXPECT_GT(covered, 100);
  }
}

// A pass whose launch cannot be queued fails the frame rather than returning
// the cleared image as a render; the next frame starts clean.
TEST_F(Preview, ARefusedLaunchFailsTheFrame) {
  TestVolume volume({{0, 0, 0, 1}});
  for (const int32_t quality : {kQualityPreview, kQualityPoints}) {
    // 2 x 65,536 rows of 16-row blocks at half size: more blocks than a
    // grid's y extent allows.
    RenderFrameInput in = previewFrame(volume, 1, 2 * 65536 * 16);
    in.quality = quality;
    float* image = nullptr;
    EXPECT_EQ(renderFrame(ctx, &in, &image), RenderResult::kFailed) << quality;
    RenderFrameInput ok = previewFrame(volume, 8, 8);
    ok.quality = quality;
    EXPECT_EQ(renderFrame(ctx, &ok, &image), RenderResult::kRendered) << quality;
  }
}

class DraftUpscale : public ::testing::Test {
 protected:
  void TearDown() override { nmb::testing::resetHooks(); }
  // The source enlarged to width x height.
  std::vector<float> upscale(const std::vector<float>& source, int32_t sw, int32_t sh, int32_t width,
                             int32_t height) {
    float *src = nullptr, *dst = nullptr;
    cudaMalloc(&src, source.size() * sizeof(float));
    cudaMalloc(&dst, static_cast<size_t>(width) * height * 16);
    cudaMemcpy(src, source.data(), source.size() * sizeof(float), cudaMemcpyHostToDevice);
    EXPECT_EQ(launchDraftUpscale(src, sw, sh, dst, width, height, nullptr), cudaSuccess);
    std::vector<float> out(static_cast<size_t>(width) * height * 4);
    cudaMemcpy(out.data(), dst, out.size() * sizeof(float), cudaMemcpyDeviceToHost);
    cudaFree(src);
    cudaFree(dst);
    return out;
  }
};

TEST_F(DraftUpscale, AOnePixelWideSourceRepeatsItsColumn) {
  const std::vector<float> source = {1, 2, 3, 4, 5, 6, 7, 8};  // 1 x 2
  const std::vector<float> out = upscale(source, 1, 2, 7, 2);
  for (int32_t y = 0; y < 2; ++y)
    for (int32_t x = 0; x < 7; ++x)
      for (int k = 0; k < 4; ++k) ASSERT_EQ(px(out, 7, x, y)[k], source[y * 4 + k]) << x << "," << y;
}

// 51 columns to 101: destination 0 samples source 0, destination 100 source
// 50; values in between are blends of neighbouring source columns.
TEST_F(DraftUpscale, FiftyOneColumnsMapOntoOneHundredAndOne) {
  std::vector<float> source(51 * 4);
  for (int32_t x = 0; x < 51; ++x)
    for (int k = 0; k < 4; ++k) source[x * 4 + k] = static_cast<float>(x * 10 + k);
  const std::vector<float> out = upscale(source, 51, 1, 101, 1);
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(out[k], source[k]);
    EXPECT_EQ(out[100 * 4 + k], source[50 * 4 + k]);
  }
  for (int32_t x = 0; x < 101; ++x) {
    const float sx = std::clamp((x + 0.5f) * 51.0f / 101.0f - 0.5f, 0.0f, 50.0f);
    EXPECT_NEAR(out[x * 4], sx * 10.0f, 1e-3f) << x;
  }
}

}  // namespace
