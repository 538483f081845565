// The GPU composite over the input layer: rows with an unsafe value left as
// rendered and flagged, the over operation and straight colour, the alpha
// floor and compositeMode, the transparent background without an upload,
// and the cases where it refuses to run (the frame's caller composites then).
#include "nmb_cuda.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "core/gpu_memory.h"
#include "nmb/testing.h"
#include "renderer/render_stages.h"
#include "renderer/render_frame.h"
#include "renderer/renderer_context.h"
#include "test_volume.h"

namespace {

class Composite : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(createRenderer(&ctx));
    std::memset(&frame, 0, sizeof(frame));
  }
  void TearDown() override {
    destroyRenderer(ctx);
    nmb::testing::resetHooks();
  }
  // Puts `rendered` (width x height ARGB) into the output, composites it and
  // reads back the image and the row flags. Returns the composite's answer.
  bool run(const std::vector<float>& rendered, int32_t width, int32_t height) {
    const uint64_t n = static_cast<uint64_t>(width) * height * 4;
    EXPECT_TRUE(allocDeviceArray32(&ctx->output, n));
    cudaMemcpy(ctx->output.data, rendered.data(), n * 4, cudaMemcpyHostToDevice);
    const bool ran = compositeOverInputLayer(ctx, &frame, width, height);
    syncCudaStream(ctx);
    image.assign(n, 0.0f);
    cudaMemcpy(image.data(), ctx->output.data, n * 4, cudaMemcpyDeviceToHost);
    flags.assign(static_cast<size_t>(height), -1);
    if (ran) cudaMemcpy(flags.data(), ctx->rowFlagsDevice.data, height * 4u, cudaMemcpyDeviceToHost);
    return ran;
  }
  void background(const std::vector<float>& pixels, int32_t width) {
    input = pixels;
    frame.inputPixels = input.data();
    frame.inputRowBytes = width * 16;
    frame.transparentBackground = 0;
  }
  RendererContext* ctx = nullptr;
  RenderFrameInput frame;
  std::vector<float> input, image;
  std::vector<int32_t> flags;
};

std::vector<float> filled(int32_t pixels, float a, float r, float g, float b) {
  std::vector<float> v;
  for (int32_t i = 0; i < pixels; ++i) v.insert(v.end(), {a, r, g, b});
  return v;
}

TEST_F(Composite, OverAnOpaqueBackgroundGivesStraightColour) {
  // Pixel 0 rendered transparent, pixel 1 half-covered red, over (1, 0.2, 0.4, 0.6).
  background(filled(2, 1.0f, 0.2f, 0.4f, 0.6f), 2);
  ASSERT_TRUE(run({0, 0, 0, 0, 0.5f, 0.5f, 0, 0}, 2, 1));
  const float want[8] = {1, 0.2f, 0.4f, 0.6f, 1, 0.6f, 0.2f, 0.3f};
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(image[i], want[i], 1e-6f) << i;
  EXPECT_EQ(flags[0], 0);
}

// Over a background that is itself partly transparent: the background
// counts by its own alpha, A = a + Ab (1 - a), and the straight colour is
// (c + Cb Ab (1 - a)) / A, every channel from its own.
TEST_F(Composite, APartlyTransparentBackgroundCountsByItsAlpha) {
  struct Case {
    const char* name;
    float rendered[4];  // premultiplied (a, r, g, b)
    float back[4];      // straight (A, R, G, B)
  };
  const Case cases[] = {
      {"half-covered over a quarter-covered background", {0.5f, 0.3f, 0.1f, 0.05f}, {0.25f, 0.2f, 0.4f, 0.8f}},
      {"nothing rendered over a 60 % background", {0.0f, 0.0f, 0.0f, 0.0f}, {0.6f, 0.9f, 0.5f, 0.1f}},
      {"thin smoke over an empty background", {0.2f, 0.1f, 0.06f, 0.02f}, {0.0f, 1.0f, 1.0f, 1.0f}},
  };
  for (const Case& c : cases) {
    background({c.back[0], c.back[1], c.back[2], c.back[3]}, 1);
    ASSERT_TRUE(run({c.rendered[0], c.rendered[1], c.rendered[2], c.rendered[3]}, 1, 1)) << c.name;
    const double a = c.rendered[0], under = c.back[0] * (1.0 - a), alpha = a + under;
    EXPECT_NEAR(image[0], alpha, 1e-6) << c.name;
    for (int k = 1; k < 4; ++k)
      EXPECT_NEAR(image[k], (c.rendered[k] + c.back[k] * under) / alpha, 1e-6) << c.name << " channel " << k;
    EXPECT_EQ(flags[0], 0) << c.name;
  }
}

TEST_F(Composite, TheAlphaFloorFollowsCompositeMode) {
  struct Case {
    float alpha;
    int32_t mode;
    float want[4];
  };
  const Case cases[] = {
      {0.000001f, 0, {0.000001f, 0, 0, 0}},
      {0.000001f, 1, {0, 0, 0, 0}},
      {0.0f, 0, {0, 0, 0, 0}},
      {0.000004f, 1, {0.000004f, 0.5f, 0.25f, 1.0f}},
  };
  for (const Case& c : cases) {
    frame.transparentBackground = 1;
    frame.compositeMode = c.mode;
    ASSERT_TRUE(run({c.alpha, c.alpha * 0.5f, c.alpha * 0.25f, c.alpha}, 1, 1));
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(image[k], c.want[k], 1e-6f) << c.alpha << " mode " << c.mode;
    EXPECT_EQ(flags[0], 0);
  }
}

TEST_F(Composite, ATransparentBackgroundUploadsNothing) {
  frame.transparentBackground = 1;
  frame.inputPixels = nullptr;
  nmb::testing::setDeferredStreams(true);
  ASSERT_TRUE(run({0.5f, 0.25f, 0.1f, 0.0f, 0.25f, 0.25f, 0.25f, 0.25f}, 1, 2));
  EXPECT_EQ(ctx->uploadStream, nullptr);
  EXPECT_EQ(ctx->compositeInput.count, 0u);
  const float want[8] = {0.5f, 0.5f, 0.2f, 0.0f, 0.25f, 1, 1, 1};
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(image[i], want[i], 1e-6f) << i;
  EXPECT_EQ(flags, (std::vector<int32_t>{0, 0}));
}

// One unsafe value in the middle row, in a rendered or a background
// component: that row stays exactly as rendered and is flagged, its
// neighbours are composited.
TEST_F(Composite, ARowWithAnUnsafeValueIsLeftForTheHost) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    float value;
    bool inBackground;
    int32_t component;
  };
  const Case cases[] = {
      {"NaN alpha", nan, false, 0},          {"infinite red", inf, false, 1},
      {"negative infinite blue", -inf, false, 3}, {"denormal green", 1e-39f, false, 2},
      {"smallest normal", 1.5e-38f, false, 1}, {"background NaN", nan, true, 2},
      {"background infinity", inf, true, 0},  {"background denormal", -1e-40f, true, 3},
  };
  constexpr int32_t kWidth = 300, kHeight = 3;  // wider than one block's stride
  for (const Case& c : cases) {
    std::vector<float> rendered = filled(kWidth * kHeight, 0.5f, 0.25f, 0.25f, 0.0f);
    std::vector<float> back = filled(kWidth * kHeight, 1.0f, 0.2f, 0.4f, 0.6f);
    (c.inBackground ? back : rendered)[(kWidth + 277) * 4 + c.component] = c.value;
    background(back, kWidth);
    ASSERT_TRUE(run(rendered, kWidth, kHeight)) << c.name;
    EXPECT_EQ(flags, (std::vector<int32_t>{0, 1, 0})) << c.name;
    EXPECT_EQ(std::memcmp(image.data() + kWidth * 4, rendered.data() + kWidth * 4, kWidth * 16), 0) << c.name;
    for (const int32_t row : {0, 2})
      for (int32_t x = 0; x < kWidth; ++x) {
        const float* p = image.data() + (row * kWidth + x) * 4;
        ASSERT_NEAR(p[0], 1.0f, 1e-6f) << c.name;
        ASSERT_NEAR(p[1], 0.35f, 1e-6f) << c.name;
        ASSERT_NEAR(p[2], 0.45f, 1e-6f) << c.name;
        ASSERT_NEAR(p[3], 0.3f, 1e-6f) << c.name;
      }
  }
}

// Under an opaque render the background counts for nothing (k = 0), so no
// intermediate carries a denormal background component: the operand check
// alone flags the row, for each of the four components.
TEST_F(Composite, ADenormalBackgroundUnderAnOpaqueRenderFlagsTheRow) {
  const std::vector<float> rendered = {1.0f, 0.3f, 0.5f, 0.7f, 1.0f, 0.6f, 0.2f, 0.1f, 1.0f, 0.4f, 0.8f, 0.9f};
  const std::vector<float> plain = filled(3, 0.9f, 0.2f, 0.4f, 0.6f);
  for (int32_t component = 0; component < 4; ++component) {
    // Row 0 has the denormal in its middle pixel, row 1 is plain.
    std::vector<float> back = plain;
    back[4 + component] = (component & 1) ? -3e-39f : 2e-39f;
    back.insert(back.end(), plain.begin(), plain.end());
    background(back, 3);
    std::vector<float> rows = rendered;
    rows.insert(rows.end(), rendered.begin(), rendered.end());
    ASSERT_TRUE(run(rows, 3, 2)) << "component " << component;
    EXPECT_EQ(flags, (std::vector<int32_t>{1, 0})) << "component " << component;
    EXPECT_EQ(std::memcmp(image.data(), rendered.data(), rendered.size() * 4), 0) << "component " << component;
    for (size_t i = 0; i < rendered.size(); ++i)
      EXPECT_FLOAT_EQ(image[rendered.size() + i], rendered[i]) << "component " << component << " value " << i;
  }
}

// An intermediate that overflows (a huge background colour times k) is
// unsafe too, though every operand is finite.
TEST_F(Composite, AnOverflowingIntermediateFlagsTheRow) {
  background(filled(1, 1.0f, 3e38f, 0, 0), 1);
  ASSERT_TRUE(run({0.0f, 0, 0, 0}, 1, 1));
  EXPECT_EQ(flags[0], 0) << "k = 1: the product stays finite";
  background(filled(1, 1.0f, 3e38f, 0, 0), 1);
  ASSERT_TRUE(run({0.5f, 3e38f, 0, 0}, 1, 1));
  EXPECT_EQ(flags[0], 1) << "R + Rb k overflows";
}

TEST_F(Composite, RefusesWithoutTouchingTheImage) {
  const std::vector<float> rendered = {0.5f, 0.25f, 0.25f, 0.0f};
  // A pending error: nothing runs and the error stays for the frame.
  background(filled(1, 1, 1, 1, 1), 1);
  void* p = nullptr;
  nmb::testing::failNthAllocation(1);
  ASSERT_NE(cudaMalloc(&p, 64), cudaSuccess);
  ASSERT_NE(cudaPeekAtLastError(), cudaSuccess);
  EXPECT_FALSE(compositeOverInputLayer(ctx, &frame, 1, 1));
  EXPECT_NE(cudaGetLastError(), cudaSuccess);

  // Its own allocation fails: false, and its error is cleared.
  nmb::testing::failNthAllocation(2);  // the output below allocates first
  EXPECT_FALSE(run(rendered, 1, 1));
  EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
  EXPECT_EQ(image, rendered);

  // A background row pitch shorter than a row.
  background(filled(2, 1, 1, 1, 1), 2);
  frame.inputRowBytes = 16;
  EXPECT_FALSE(run({0, 0, 0, 0, 0, 0, 0, 0}, 2, 1));
  // No background at all while one is asked for.
  frame.inputPixels = nullptr;
  frame.inputRowBytes = 32;
  EXPECT_FALSE(run({0, 0, 0, 0, 0, 0, 0, 0}, 2, 1));
  EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
}

// Through renderFrame: a single-band frame with composite set comes back
// composited and straight, with one flag per row; a row with a NaN in the
// background comes back premultiplied as rendered and flagged for the host.
TEST_F(Composite, AFrameCarriesItsRowFlags) {
  TestVolume volume({{0, 0, 0, 0.02f}});
  RenderFrameInput in = volume.frame(12, 10);
  in.smokeColour[0] = in.smokeColour[1] = in.smokeColour[2] = 1.0f;
  float* out = nullptr;
  ASSERT_EQ(renderFrame(ctx, &in, &out), RenderResult::kRendered);
  const std::vector<float> premultiplied(out, out + 12 * 10 * 4);
  EXPECT_EQ(ctx->rowFlagsValid, 0) << "no composite asked for";

  std::vector<float> back = filled(12 * 10, 1.0f, 0.2f, 0.4f, 0.6f);
  back[(3 * 12 + 5) * 4 + 1] = std::numeric_limits<float>::quiet_NaN();
  in.composite = 1;
  in.inputPixels = back.data();
  in.inputRowBytes = 12 * 16;
  nmb::testing::setDeferredStreams(true);
  ASSERT_EQ(renderFrame(ctx, &in, &out), RenderResult::kRendered);
  ASSERT_EQ(ctx->rowFlagsValid, 1);
  ASSERT_EQ(ctx->rowFlags.size(), 10u);
  int32_t covered = 0;
  for (int32_t y = 0; y < 10; ++y) {
    EXPECT_EQ(ctx->rowFlags[y], y == 3 ? 1 : 0) << y;
    for (int32_t x = 0; x < 12; ++x) {
      const float* p = out + (y * 12 + x) * 4;
      const float* s = premultiplied.data() + (y * 12 + x) * 4;
      if (y == 3) {
        ASSERT_EQ(std::memcmp(p, s, 16), 0) << x;
        continue;
      }
      covered += s[0] > 0.1f ? 1 : 0;
      const float k = 1.0f - s[0];
      ASSERT_NEAR(p[0], 1.0f, 1e-6f);
      ASSERT_NEAR(p[1], s[1] + 0.2f * k, 1e-5f);
      ASSERT_NEAR(p[2], s[2] + 0.4f * k, 1e-5f);
      ASSERT_NEAR(p[3], s[3] + 0.6f * k, 1e-5f);
    }
  }
  EXPECT_GT(covered, 20);
}

}  // namespace
