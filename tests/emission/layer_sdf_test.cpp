// The 2D signed distance of a layer mask: the flood's step widths, an empty
// mask (no seeds: 1e18 everywhere), a disc and a rectangle within a pixel of
// their exact distance, the blur keeping every pixel's sign, bad input, and
// the simulation's cached, downsampled build.
#include "nmb_cuda.h"

#include "step_fixture.h"

#include "core/device_array.h"
#include "core/gpu_memory.h"
#include "sources/layer_sdf.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

TEST(LayerSdfSteps, FloodWidthsHalveFromThePowerOfTwoThenTwoMoreUnitSteps) {
  struct Case {
    int32_t w, h;
    std::vector<int32_t> steps;
  };
  const Case cases[] = {{1, 1, {1, 1}}, {2, 1, {1, 1, 1}}, {3, 3, {2, 1, 1, 1}}, {100, 7, {64, 32, 16, 8, 4, 2, 1, 1, 1}}};
  for (const Case& c : cases) {
    int32_t steps[34];
    const int32_t n = layerSdfFloodSteps(c.w, c.h, steps);
    EXPECT_EQ(std::vector<int32_t>(steps, steps + n), c.steps) << c.w << "x" << c.h;
  }
}

TEST(LayerSdfSteps, DistanceImageLongSideIsAtMost256) {
  int32_t sw = 0, sh = 0;
  layerSdfSize(512, 300, &sw, &sh);
  EXPECT_EQ(sw, 256);
  EXPECT_EQ(sh, 150);
  layerSdfSize(256, 3, &sw, &sh);
  EXPECT_EQ(sw, 256);
  EXPECT_EQ(sh, 3);
  layerSdfSize(4000, 1, &sw, &sh);
  EXPECT_EQ(sh, 1);
}

std::vector<float> sdfOf(const std::vector<float>& mask, int32_t w, int32_t h) {
  std::vector<float> out(mask.size(), -7.0f);
  EXPECT_TRUE(computeLayerSdf2D(mask.data(), w, h, out.data()));
  return out;
}

TEST(LayerSdf, EmptyMaskHasNoSeedsAndReads1e18) {
  for (const auto& [w, h] : {std::pair{1, 1}, std::pair{13, 5}}) {
    const std::vector<float> d = sdfOf(std::vector<float>(w * h, 0.0f), w, h);
    for (float v : d) ASSERT_EQ(v, kSdfNoSeed) << w << "x" << h;
  }
  // A full mask: inside everywhere with no edge, -0.
  for (float v : sdfOf(std::vector<float>(12, 1.0f), 4, 3)) {
    ASSERT_EQ(v, 0.0f);
    ASSERT_TRUE(std::signbit(v));
  }
}

// Exact signed distances to the shape's boundary against the computed ones.
TEST(LayerSdf, DiscAndRectangleWithinOnePixel) {
  const int32_t w = 64, h = 48;
  struct Shape {
    const char* name;
    float (*exact)(float x, float y);
  };
  const Shape shapes[] = {
      {"disc", [](float x, float y) { return std::hypot(x - 30.5f, y - 22.0f) - 14.0f; }},
      {"rectangle",
       [](float x, float y) {
         const float qx = std::fabs(x - 32.0f) - 18.0f, qy = std::fabs(y - 24.0f) - 10.0f;
         return std::hypot(std::max(qx, 0.0f), std::max(qy, 0.0f)) + std::min(std::max(qx, qy), 0.0f);
       }},
  };
  for (const Shape& s : shapes) {
    std::vector<float> mask(w * h);
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) mask[y * w + x] = s.exact(x, y) < 0.0f ? 1.0f : 0.0f;
    const std::vector<float> d = sdfOf(mask, w, h);
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) ASSERT_NEAR(d[y * w + x], s.exact(x, y), 1.0f) << s.name << " " << x << "," << y;
  }
}

TEST(LayerSdf, BlurKeepsEverySign) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (int trial = 0; trial < 4; ++trial) {
    const int32_t w = 17 + trial * 9, h = 11 + trial * 5;
    std::vector<float> mask(w * h);
    for (float& m : mask) m = u(rng);
    const std::vector<float> d = sdfOf(mask, w, h);
    for (size_t i = 0; i < mask.size(); ++i) {
      if (mask[i] > 0.5f)
        ASSERT_TRUE(d[i] <= 0.0f) << i;
      else
        ASSERT_TRUE(d[i] >= 0.0f) << i;
    }
  }
}

TEST(LayerSdf, BadInputLeavesTheResultUntouched) {
  std::vector<float> img(4, 1.0f), out(4, 3.0f);
  EXPECT_FALSE(computeLayerSdf2D(nullptr, 2, 2, out.data()));
  EXPECT_FALSE(computeLayerSdf2D(img.data(), 2, 2, nullptr));
  EXPECT_FALSE(computeLayerSdf2D(img.data(), 0, 2, out.data()));
  EXPECT_FALSE(computeLayerSdf2D(img.data(), 2, -1, out.data()));
  EXPECT_EQ(out, std::vector<float>(4, 3.0f));
}

// The simulation's build: nothing without an image; a 300 x 200 mask is
// reduced to 256 x 170 and cached until the next upload.
class LayerEmitSdfTest : public step_test::StepTest {
 protected:
  void SetUp() override {
    StepTest::SetUp();
    createSolver(64);
  }
};

TEST_F(LayerEmitSdfTest, BuildIsDownsampledAndCachedByUpload) {
  EXPECT_EQ(buildLayerEmitSdf(nullptr, 4, 4), nullptr);
  EXPECT_EQ(buildLayerEmitSdf(sim_, 300, 200), nullptr);  // no image loaded
  const int32_t w = 300, h = 200;
  std::vector<float> mask(w * h, 0.0f);
  for (int32_t y = 50; y < 150; ++y)
    for (int32_t x = 100; x < 200; ++x) mask[y * w + x] = 1.0f;
  ASSERT_TRUE(allocDeviceArray32(&sim_->layerImage, mask.size()));
  sim_->layerImageCapacity = static_cast<int64_t>(mask.size());
  ASSERT_EQ(cudaMemcpy(sim_->layerImage.data, mask.data(), mask.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
  sim_->layerImageWidth = w;
  sim_->layerImageHeight = h;
  sim_->layerUploads = 1;
  EXPECT_EQ(buildLayerEmitSdf(sim_, 0, 200), nullptr);
  const float* first = buildLayerEmitSdf(sim_, w, h);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(sim_->layerSdfWidth, 256);
  EXPECT_EQ(sim_->layerSdfHeight, 170);
  EXPECT_EQ(sim_->layerSdfKey, 1);
  EXPECT_EQ(buildLayerEmitSdf(sim_, w, h), first);
  ASSERT_EQ(cudaStreamSynchronize(sim_->stream.stream), cudaSuccess);
  std::vector<float> d(256 * 170);
  ASSERT_EQ(cudaMemcpy(d.data(), first, d.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_LT(d[85 * 256 + 128], -10.0f);  // the square's middle
  EXPECT_GT(d[5 * 256 + 5], 10.0f);      // a corner of the image
  sim_->layerUploads = 2;
  ASSERT_NE(buildLayerEmitSdf(sim_, w, h), nullptr);
  EXPECT_EQ(sim_->layerSdfKey, 2);
  // A size other than the loaded image's, on either axis alone, is refused.
  EXPECT_EQ(buildLayerEmitSdf(sim_, w, h - 40), nullptr);
  EXPECT_EQ(buildLayerEmitSdf(sim_, w - 60, h), nullptr);
}

}  // namespace
