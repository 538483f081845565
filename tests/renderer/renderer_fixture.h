// A renderer made for each test and destroyed after it (with the device
// layer's hooks reset), and a render of a frame input as a vector of ARGB
// floats, and a PNG of a render for looking at it (link vortan_host_core to
// use savePng). Include "nmb_cuda.h" first.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "headless_host/image_io.h"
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

// Writes an ARGB render as /tmp/<name>.png over black (colour clamped to 1).
inline void savePng(const std::vector<float>& img, int32_t w, int32_t h, const std::string& name) {
  vhost::ImageRGBA out;
  out.width = w;
  out.height = h;
  out.pixels.resize(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) {
    for (int c = 0; c < 3; ++c) out.pixels[4 * i + c] = std::min(img[4 * i + 1 + c], 1.0f);
    out.pixels[4 * i + 3] = 1.0f;
  }
  std::string error;
  vhost::writePng("/tmp/" + name + ".png", out, 8, error);
}
