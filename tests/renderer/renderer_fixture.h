// A renderer made for each test and destroyed after it (with the device
// layer's hooks reset), and a render of a frame input as a vector of ARGB
// floats. Include "nmb_cuda.h" first.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "nmb/testing.h"
#include "renderer/render_frame.h"
#include "renderer/renderer_context.h"

class RendererTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(createRenderer(&ctx)); }
  void TearDown() override {
    destroyRenderer(ctx);
    nmb::testing::resetHooks();
  }
  // The frame rendered (expected to render); empty when it did not.
  std::vector<float> render(const RenderFrameInput& in) {
    float* image = nullptr;
    EXPECT_EQ(renderFrame(ctx, &in, &image), RenderResult::kRendered);
    if (!image) return {};
    return std::vector<float>(image, image + static_cast<size_t>(in.width) * in.height * 4);
  }
  RendererContext* ctx = nullptr;
};

// The ARGB pixel (x, y) of a render `w` pixels wide.
inline const float* px(const std::vector<float>& img, int32_t w, int32_t x, int32_t y) {
  return img.data() + (static_cast<size_t>(y) * w + x) * 4;
}
