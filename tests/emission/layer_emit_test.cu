// The layer emission kernel: a rectangle mask placed as a slab stamps density
// only inside the slab and its soft band and only where the mask is non-zero;
// degenerate poses and an empty mask add nothing; a launch reads at most 16
// pose samples; colour comes from the planes divided by the mask's coverage;
// and the 64 x 64 coverage image holds each cell's largest mask value.
#include "nmb_cuda.h"

#include "emission_fixture.h"

#include "core/device_array.h"
#include "core/tile_grid.h"
#include "sources/layer_emit.h"

#include <cmath>
#include <vector>

namespace emission_test {
namespace {

// A layer of 24 x 16 voxels centred at (64, 64, 64) facing +z, 2 voxels half thick.
constexpr float kOrigin[3] = {64.0f, 64.0f, 64.0f};

class LayerEmitTest : public EmissionTest {
 protected:
  void SetUp() override {
    EmissionTest::SetUp();
    prepareTileBox({1, 1, 1}, {2, 2, 2});
  }
  void TearDown() override {
    for (DeviceArray* a : {&mask_, &poses_, &planes_[0], &planes_[1], &planes_[2], &colour_[0], &colour_[1],
                           &colour_[2]})
      freeDeviceArray(a);
    EmissionTest::TearDown();
  }

  void uploadMask(const std::vector<float>& m, int32_t w, int32_t h) {
    ASSERT_TRUE(allocDeviceArray32(&mask_, m.size()));
    ASSERT_EQ(cudaMemcpy(mask_.data, m.data(), m.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
    w_ = w;
    h_ = h;
  }
  // `count` pose records on the device, each the plain layer pose (right scaled by rightScale).
  void uploadPoses(int32_t count, float rightScale = 1.0f) {
    std::vector<float> p;
    for (int32_t i = 0; i < count; ++i) {
      const float one[12] = {kOrigin[0], kOrigin[1], kOrigin[2], 12.0f * rightScale, 0, 0, 0, 8.0f, 0, 0, 0, 1.0f};
      p.insert(p.end(), one, one + 12);
    }
    ASSERT_TRUE(allocDeviceArray32(&poses_, p.size()));
    ASSERT_EQ(cudaMemcpy(poses_.data, p.data(), p.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
  }
  LayerEmitArgs plainLayer(int32_t poseCount) {
    LayerEmitArgs a{};
    a.activeList = sim_->activeList.as<int32_t>();
    a.slotKeys = sim_->slotKeys.as<uint64_t>();
    a.density = static_cast<__half*>(sim_->density.data);
    a.temperature = static_cast<__half*>(sim_->temperature.data);
    a.velocityX = static_cast<__half*>(sim_->velocityX.data);
    a.velocityY = static_cast<__half*>(sim_->velocityY.data);
    a.velocityZ = static_cast<__half*>(sim_->velocityZ.data);
    a.mask = mask_.as<float>();
    a.width = w_;
    a.height = h_;
    a.poses = poses_.as<float>();
    a.poseCount = poseCount;
    a.sampleWeight = 1.0f;
    for (int i = 0; i < 3; ++i) {
      a.firstTile[i] = 0;
      a.lastTile[i] = 7;
      a.refOrigin[i] = kOrigin[i];
    }
    a.refRight[0] = 12.0f;
    a.refUp[1] = 8.0f;
    a.refNormal[2] = 1.0f;
    a.halfThickness = 2.0f;
    a.softness = 0.0f;  // a band edge of 0.5 voxel
    a.densityRate = 1.0f;
    a.temperatureRate = 1.0f;
    a.densityTarget = 1.0f;
    a.temperatureTarget = 1.0f;
    a.breakupOctaves = 2;
    a.velocityRestore = 25.0f;
    a.igniteTemperature = -1.0f;
    a.crackleThreshold = 0.5f;
    a.pullKeep = 0.5f;
    a.speedBlend = -1.0f;
    a.directionBlend = -1.0f;
    return a;
  }
  void emitLayer(const LayerEmitArgs& a) {
    launchLayerEmitTile(a, static_cast<int32_t>(slots_.size()), &sim_->stream);
    ASSERT_EQ(cudaStreamSynchronize(sim_->stream.stream), cudaSuccess);
  }
  std::vector<float> densityNow() {
    const std::vector<uint16_t> d = halfChannel(sim_->density);
    std::vector<float> out;
    for (int32_t z = 32; z < 96; ++z)
      for (int32_t y = 32; y < 96; ++y)
        for (int32_t x = 32; x < 96; ++x) out.push_back(voxel(d, x, y, z));
    return out;
  }

  DeviceArray mask_, poses_, planes_[3], colour_[3];
  int32_t w_ = 0, h_ = 0;
};

// The mask is 1 on its right half (layer a > 0) and 0 on its left half.
std::vector<float> halfMask(int32_t w, int32_t h) {
  std::vector<float> m(static_cast<size_t>(w) * h, 0.0f);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = w / 2; x < w; ++x) m[static_cast<size_t>(y) * w + x] = 1.0f;
  return m;
}

TEST_F(LayerEmitTest, RectangleStampsOnlyInsideItsSlabWhereTheMaskIsSet) {
  uploadMask(halfMask(16, 16), 16, 16);
  uploadPoses(1);
  emitLayer(plainLayer(1));
  const std::vector<uint16_t> d = halfChannel(sim_->density);
  int stamped = 0;
  for (int32_t z = 32; z < 96; ++z)
    for (int32_t y = 32; y < 96; ++y)
      for (int32_t x = 32; x < 96; ++x) {
        const float v = voxel(d, x, y, z);
        const float a = (x - 64.0f) / 12.0f, b = (y - 64.0f) / 8.0f, w = std::fabs(z - 64.0f);
        // Outside the slab and its half-voxel band, outside the rectangle's
        // half-voxel edge, or on the mask's empty half: nothing.
        if (w > 2.5f || std::fabs(x - 64.0f) > 12.5f || std::fabs(y - 64.0f) > 8.5f || a < -0.1f)
          ASSERT_EQ(v, 0.0f) << x << "," << y << "," << z;
        // Well inside the slab, the rectangle and the mask's set half: full.
        if (w < 1.5f && a > 0.2f && a < 0.9f && std::fabs(b) < 0.9f)
          ASSERT_NEAR(v, 1.0f, 1e-3f) << x << "," << y << "," << z;
        stamped += v > 0.0f;
      }
  EXPECT_GT(stamped, 500);
}

TEST_F(LayerEmitTest, DegeneratePosesAndAnEmptyMaskAddNothing) {
  struct Case {
    float rightScale;
    float maskValue;
  };
  // |right|^2 below 1e-6; an all-zero mask.
  for (const Case& c : {Case{0.00008f, 1.0f}, Case{1.0f, 0.0f}}) {
    fillHalf(sim_->density, 0.0f);
    uploadMask(std::vector<float>(64, c.maskValue), 8, 8);
    uploadPoses(1, c.rightScale);
    emitLayer(plainLayer(1));
    for (float v : densityNow()) ASSERT_EQ(v, 0.0f) << c.rightScale << " " << c.maskValue;
  }
}

// A launch that says it has more samples than the shared table holds reads
// 16 of them: the same result as 16, and never past the table.
TEST_F(LayerEmitTest, SampleCountIsCutToSixteen) {
  uploadMask(halfMask(8, 8), 8, 8);
  uploadPoses(16);
  LayerEmitArgs a = plainLayer(16);
  a.sampleWeight = 1.0f / 16.0f;
  emitLayer(a);
  const std::vector<float> sixteen = densityNow();
  fillHalf(sim_->density, 0.0f);
  a.poseCount = 1000;
  emitLayer(a);
  EXPECT_EQ(densityNow(), sixteen);
}

// Opaque white gives colour (1, 1, 1); a premultiplied grey of 0.5 at half
// coverage (0.25 stored, mask 0.5) gives the grey 0.5.
TEST_F(LayerEmitTest, ColourIsThePlaneOverTheMask) {
  struct Case {
    float plane, mask, expected;
  };
  const uint64_t values = static_cast<uint64_t>(slotSpan()) * 46656;
  for (DeviceArray& c : colour_) ASSERT_TRUE(allocDeviceArray16(&c, values));
  for (const Case& c : {Case{1.0f, 1.0f, 1.0f}, Case{0.25f, 0.5f, 0.5f}}) {
    fillHalf(sim_->density, 0.0f);
    for (DeviceArray& ch : colour_) ASSERT_EQ(cudaMemset(ch.data, 0, values * 2), cudaSuccess);
    uploadMask(std::vector<float>(64, c.mask), 8, 8);
    for (DeviceArray& p : planes_) {
      ASSERT_TRUE(allocDeviceArray32(&p, 64));
      const std::vector<float> v(64, c.plane);
      ASSERT_EQ(cudaMemcpy(p.data, v.data(), 256, cudaMemcpyHostToDevice), cudaSuccess);
    }
    uploadPoses(1);
    LayerEmitArgs a = plainLayer(1);
    a.densityRate = 4.0f;  // the density change is the new density: the colour moves all the way
    for (int k = 0; k < 3; ++k) {
      a.colour[k] = static_cast<__half*>(colour_[k].data);
      a.planes[k] = planes_[k].as<float>();
    }
    a.colourEmission = 1;
    emitLayer(a);
    std::vector<uint16_t> raw(values);
    for (int k = 0; k < 3; ++k) {
      ASSERT_EQ(cudaMemcpy(raw.data(), colour_[k].data, values * 2, cudaMemcpyDeviceToHost), cudaSuccess);
      EXPECT_NEAR(voxel(raw, 64, 64, 64), c.expected, 1e-3f) << c.plane << " channel " << k;
    }
  }
}

TEST_F(LayerEmitTest, CoverageCellsHoldTheirLargestMaskValue) {
  // A 100 x 70 mask with one bright pixel and a ramp.
  const int32_t w = 100, h = 70;
  std::vector<float> m(w * h);
  for (int32_t i = 0; i < w * h; ++i) m[i] = static_cast<float>(i % 7) * 0.01f;
  m[33 * w + 57] = 0.9f;
  uploadMask(m, w, h);
  DeviceArray cov;
  ASSERT_TRUE(allocDeviceArray32(&cov, 4096));
  launchLayerCoverage(mask_.as<float>(), w, h, cov.as<float>(), &sim_->stream);
  std::vector<float> got(4096);
  ASSERT_EQ(cudaStreamSynchronize(sim_->stream.stream), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(got.data(), cov.data, 4096 * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  freeDeviceArray(&cov);
  for (int32_t j = 0; j < 64; ++j)
    for (int32_t i = 0; i < 64; ++i) {
      float best = 0.0f;
      const int32_t x0 = w * i / 64, x1 = std::min((w * (i + 1) + 63) / 64, w);
      const int32_t y0 = h * j / 64, y1 = std::min((h * (j + 1) + 63) / 64, h);
      for (int32_t y = y0; y < y1; ++y)
        for (int32_t x = x0; x < x1; ++x) best = std::max(best, m[y * w + x]);
      ASSERT_EQ(got[j * 64 + i], best) << i << "," << j;
    }
}

}  // namespace
}  // namespace emission_test
