// The layer emission kernel: a rectangle mask placed as a slab stamps density
// only inside the slab and its soft band and only where the mask is non-zero;
// degenerate poses and an empty mask add nothing; a launch reads at most 16
// pose samples; colour comes from the planes divided by the mask's coverage;
// and the 64 x 64 coverage image holds each cell's largest mask value; a
// layer cycled x -> y -> z -> x stamps every channel cycled.
#include "nmb_cuda.h"

#include "emission_fixture.h"

#include "core/device_array.h"
#include "core/emitter_noise.h"
#include "core/frame_constants.h"
#include "core/tile_grid.h"
#include "sources/layer_emit.h"

#include "tests/common/axis_cycle.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace emission_test {
namespace {

// A layer of 24 x 16 voxels centred at (59, 66, 71) facing +z, 2 voxels half thick.
constexpr int32_t kCentre[3] = {59, 66, 71};
constexpr float kOrigin[3] = {59.0f, 66.0f, 71.0f};

class LayerEmitTest : public EmissionTest {
 protected:
  void SetUp() override {
    EmissionTest::SetUp();
    prepareTileBox({1, 1, 1}, {2, 2, 2});
  }
  void TearDown() override {
    for (DeviceArray* a : {&mask_, &poses_, &planes_[0], &planes_[1], &planes_[2], &colour_[0], &colour_[1],
                           &colour_[2], &sdf_})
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

  // The velocity (voxels per step) at a world voxel.
  struct Vel {
    float x, y, z;
  };
  Vel velocityAt(int32_t x, int32_t y, int32_t z) {
    return {voxel(halfChannel(sim_->velocityX), x, y, z), voxel(halfChannel(sim_->velocityY), x, y, z),
            voxel(halfChannel(sim_->velocityZ), x, y, z)};
  }
  // A kSdfW x kSdfH signed distance s = (column - 14) + 0.5 (row - 6), rising
  // along both axes at different slopes (inside below and left of the edge).
  static constexpr int32_t kSdfW = 20, kSdfH = 12;
  static float rampSdf(float column, float row) { return (column - 14.0f) + 0.5f * (row - 6.0f); }
  void uploadRampSdf(LayerEmitArgs& a) {
    std::vector<float> img(kSdfW * kSdfH);
    for (int32_t i = 0; i < kSdfW * kSdfH; ++i)
      img[i] = rampSdf(static_cast<float>(i % kSdfW), static_cast<float>(i / kSdfW));
    ASSERT_TRUE(allocDeviceArray32(&sdf_, img.size()));
    ASSERT_EQ(cudaMemcpy(sdf_.data, img.data(), img.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
    a.sdf = sdf_.as<float>();
    a.sdfWidth = kSdfW;
    a.sdfHeight = kSdfH;
  }

  DeviceArray mask_, poses_, planes_[3], colour_[3], sdf_;
  int32_t w_ = 0, h_ = 0;
};

// The mask is 1 on its right half (layer a > 0) and 0 on its left half.
std::vector<float> halfMask(int32_t w, int32_t h) {
  std::vector<float> m(static_cast<size_t>(w) * h, 0.0f);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = w / 2; x < w; ++x) m[static_cast<size_t>(y) * w + x] = 1.0f;
  return m;
}

// A 20 x 12 mask set on its right half and its upper three quarters of rows
// (rows run along the layer's up: layer a > 0 and b > -0.5), on a layer of
// 24 x 16 voxels: a mask read with its sides swapped or its rows flipped
// stamps elsewhere.
TEST_F(LayerEmitTest, RectangleStampsOnlyInsideItsSlabWhereTheMaskIsSet) {
  constexpr int32_t kW = 20, kH = 12;
  std::vector<float> mask = halfMask(kW, kH);
  for (int32_t y = 0; y < kH / 4; ++y)
    for (int32_t x = 0; x < kW; ++x) mask[static_cast<size_t>(y) * kW + x] = 0.0f;
  uploadMask(mask, kW, kH);
  uploadPoses(1);
  emitLayer(plainLayer(1));
  const std::vector<uint16_t> d = halfChannel(sim_->density);
  int stamped = 0;
  for (int32_t z = 32; z < 96; ++z)
    for (int32_t y = 32; y < 96; ++y)
      for (int32_t x = 32; x < 96; ++x) {
        const float v = voxel(d, x, y, z);
        const float dx = x - kOrigin[0], dy = y - kOrigin[1];
        const float a = dx / 12.0f, b = dy / 8.0f, w = std::fabs(z - kOrigin[2]);
        // Outside the slab and its half-voxel band, outside the rectangle's
        // half-voxel edge, or on the mask's empty left half or lowest rows
        // (a pixel and a half-voxel of slack): nothing.
        if (w > 2.5f || std::fabs(dx) > 12.5f || std::fabs(dy) > 8.5f || a < -0.1f || b < -0.8f)
          ASSERT_EQ(v, 0.0f) << x << "," << y << "," << z;
        // Well inside the slab, the rectangle and the mask's set part: full.
        if (w < 1.5f && a > 0.2f && a < 0.9f && b > -0.25f && b < 0.9f)
          ASSERT_NEAR(v, 1.0f, 1e-3f) << x << "," << y << "," << z;
        stamped += v > 0.0f;
      }
  EXPECT_GT(stamped, 400);
}

TEST_F(LayerEmitTest, DegeneratePosesAndAnEmptyMaskAddNothing) {
  struct Case {
    float rightScale;
    float maskValue;
  };
  // |right|^2 below 1e-6; an all-zero mask.
  for (const Case& c : {Case{0.00008f, 1.0f}, Case{1.0f, 0.0f}}) {
    fillHalf(sim_->density, 0.0f);
    uploadMask(std::vector<float>(60, c.maskValue), 10, 6);
    uploadPoses(1, c.rightScale);
    emitLayer(plainLayer(1));
    for (float v : densityNow()) ASSERT_EQ(v, 0.0f) << c.rightScale << " " << c.maskValue;
  }
}

// A launch that says it has more samples than the shared table holds reads
// 16 of them: the same result as 16, and never past the table.
TEST_F(LayerEmitTest, SampleCountIsCutToSixteen) {
  uploadMask(halfMask(10, 6), 10, 6);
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

// The colour a new voxel takes is the planes' (premultiplied) colour at the
// layer position the voxel sees, over the largest of its three channels and
// the mask there (no channel above 1). Over a 10 x 6 mask that grows along
// both axes, three planes each of its own slope (red above the mask on the
// left, below it on the right): a plane read for another,
// or a row read along the width, moves the colour.
TEST_F(LayerEmitTest, ColourIsThePlanesOverTheirLargestChannelAndTheMask) {
  constexpr int32_t w = 10, h = 6;
  auto maskAt = [](int32_t x, int32_t y) { return 0.35f + 0.05f * x + 0.04f * y; };
  auto planeAt = [&](int k, int32_t x, int32_t y) {
    const float m = maskAt(x, y);
    return k == 0 ? m * (1.3f - 0.08f * x) : k == 1 ? m * (0.3f + 0.1f * y) : m * (0.15f + 0.02f * x + 0.05f * y);
  };
  // Bilinear over pixel centres at integers, clamped to the image.
  auto sample = [&](auto at, float x, float y) {
    x = std::min(std::max(x, 0.0f), float(w - 1));
    y = std::min(std::max(y, 0.0f), float(h - 1));
    const int32_t i = int32_t(std::floor(x)), j = int32_t(std::floor(y));
    const int32_t i1 = std::min(i + 1, w - 1), j1 = std::min(j + 1, h - 1);
    const float fx = x - float(i), fy = y - float(j);
    return ((1 - fx) * at(i, j) + fx * at(i1, j)) * (1 - fy) + ((1 - fx) * at(i, j1) + fx * at(i1, j1)) * fy;
  };
  std::vector<float> mask(size_t(w) * h), plane[3];
  for (int k = 0; k < 3; ++k) plane[k].resize(mask.size());
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      mask[size_t(y) * w + x] = maskAt(x, y);
      for (int k = 0; k < 3; ++k) plane[k][size_t(y) * w + x] = planeAt(k, x, y);
    }

  struct Case {
    const char* what;
    std::vector<float> mask, planes[3];
    int32_t width, height;
  };
  const Case cases[] = {
      {"opaque white: (1, 1, 1)", std::vector<float>(64, 1.0f),
       {std::vector<float>(64, 1.0f), std::vector<float>(64, 1.0f), std::vector<float>(64, 1.0f)}, 8, 8},
      {"graded planes over a graded 10 x 6 mask", mask, {plane[0], plane[1], plane[2]}, w, h},
  };
  const uint64_t values = static_cast<uint64_t>(slotSpan()) * 46656;
  for (DeviceArray& c : colour_) ASSERT_TRUE(allocDeviceArray16(&c, values));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fillHalf(sim_->density, 0.0f);
    for (DeviceArray& ch : colour_) ASSERT_EQ(cudaMemset(ch.data, 0, values * 2), cudaSuccess);
    uploadMask(c.mask, c.width, c.height);
    for (int k = 0; k < 3; ++k) {
      ASSERT_TRUE(allocDeviceArray32(&planes_[k], c.planes[k].size()));
      ASSERT_EQ(cudaMemcpy(planes_[k].data, c.planes[k].data(), c.planes[k].size() * 4, cudaMemcpyHostToDevice),
                cudaSuccess);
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
    std::vector<uint16_t> raw[3];
    for (int k = 0; k < 3; ++k) {
      raw[k].resize(values);
      ASSERT_EQ(cudaMemcpy(raw[k].data(), colour_[k].data, values * 2, cudaMemcpyDeviceToHost), cudaSuccess);
    }
    const std::vector<float>& m = c.mask;
    const int32_t cw = c.width;
    // Voxels across the rectangle, off its centre both ways.
    for (int32_t dx : {-9, -4, 3, 7})
      for (int32_t dy : {-5, 2, 6}) {
        SCOPED_TRACE(std::to_string(dx) + "," + std::to_string(dy));
        const float px = (0.5f * dx / 12.0f + 0.5f) * float(c.width), py = (0.5f * dy / 8.0f + 0.5f) * float(c.height);
        const auto img = [&](const std::vector<float>& v) { return [&v, cw](int32_t x, int32_t y) { return v[size_t(y) * cw + x]; }; };
        float rgb[3];
        for (int k = 0; k < 3; ++k) rgb[k] = sample(img(c.planes[k]), px, py);
        const float top = std::max(std::max(rgb[0], rgb[1]), std::max(rgb[2], sample(img(m), px, py)));
        for (int k = 0; k < 3; ++k)
          EXPECT_NEAR(voxel(raw[k], kCentre[0] + dx, kCentre[1] + dy, kCentre[2]), std::min(rgb[k] / top, 1.0f), 2e-3f)
              << "channel " << k;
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

// ---- emitted velocity ----------------------------------------------------------------------

// Voxels in the layer's plane (full coverage) and on the slab's soft band
// (2 voxels off the plane: coverage 0.5).
struct VelocityProbe {
  int32_t x, y, z;
  float coverage;
};
constexpr int32_t kX = kCentre[0], kY = kCentre[1], kZ = kCentre[2];
constexpr VelocityProbe kPlaneProbes[] = {
    {kX, kY, kZ, 1.0f}, {kX + 3, kY - 4, kZ, 1.0f}, {kX - 6, kY + 5, kZ, 1.0f}, {kX + 3, kY - 4, kZ + 2, 0.5f}};

// Add mode adds c (V + W) to the old velocity, the spread ignored; blend mode
// moves the old velocity towards V / dt by min(S, 1), the spread tilting V.
TEST_F(LayerEmitTest, AddModeAddsTheVelocityAndBlendModeMovesTowardsIt) {
  uploadMask(std::vector<float>(60, 1.0f), 10, 6);
  uploadPoses(1);
  const float V[3] = {0.2f, 0.0f, 0.4f}, old = 1.5f, restore = 25.0f;
  for (int32_t mode : {0, 1}) {
    SCOPED_TRACE(mode == 0 ? "add" : "blend");
    fillHalf(sim_->velocityX, old);
    fillHalf(sim_->velocityY, 0.0f);
    fillHalf(sim_->velocityZ, 0.0f);
    LayerEmitArgs a = plainLayer(1);
    a.velocityMode = mode;
    a.velocityRestore = restore;
    for (int k = 0; k < 3; ++k) a.velocity[k] = V[k];
    a.spreadAngle = 1.0f;  // no effect in add mode; blend mode is checked away from the ramp below
    a.spreadWeight[0] = a.spreadWeight[1] = 1.0f;
    uploadRampSdf(a);
    emitLayer(a);
    for (const VelocityProbe& p : kPlaneProbes) {
      const float c = p.coverage;
      const Vel u = velocityAt(p.x, p.y, p.z);
      // The probes lie inside the distance ramp's untilted part (s <= -3).
      const float want[3] = {mode == 0 ? old + c * V[0] : old + c * (restore * V[0] - old),
                             mode == 0 ? c * V[1] : c * restore * V[1], mode == 0 ? c * V[2] : c * restore * V[2]};
      EXPECT_NEAR(u.x, want[0], 4e-3f) << p.x << "," << p.y << "," << p.z;
      EXPECT_NEAR(u.y, want[1], 4e-3f) << p.x << "," << p.y << "," << p.z;
      EXPECT_NEAR(u.z, want[2], 4e-3f) << p.x << "," << p.y << "," << p.z;
    }
    freeDeviceArray(&sdf_);
  }
}

// The velocity noise control is a percentage: add mode adds
// c V (1 + min(A / 100, 1) n), n the voxel's three-octave noise clamped to
// -1..1, on the plane and on its soft band.
TEST_F(LayerEmitTest, VelocityNoisePercentScalesTheAddedVelocity) {
  uploadMask(std::vector<float>(60, 1.0f), 10, 6);
  uploadPoses(1);
  const float V[3] = {0.2f, -0.3f, 0.4f}, offset[3] = {5.5f, -2.25f, 9.0f}, frequency = 0.21f, phase = 1.3f;
  struct Case {
    float percent, amount;
  };
  for (const Case& n : {Case{40.0f, 0.4f}, Case{150.0f, 1.0f}}) {
    SCOPED_TRACE(n.percent);
    for (ChannelPool* v : {&sim_->velocityX, &sim_->velocityY, &sim_->velocityZ}) fillHalf(*v, 0.0f);
    LayerEmitArgs a = plainLayer(1);
    for (int k = 0; k < 3; ++k) {
      a.velocity[k] = V[k];
      a.noiseOffset[k] = offset[k];
    }
    a.velNoiseAmount = n.percent;
    a.velNoiseFrequency = frequency;
    a.velNoisePhase = phase;
    emitLayer(a);
    for (const VelocityProbe& p : kPlaneProbes) {
      const float noise = nmb_noise::fractalNoise4D((offset[0] + p.x) * frequency, (offset[1] + p.y) * frequency,
                                                    (offset[2] + p.z) * frequency, phase, 3);
      const float factor = 1.0f + n.amount * std::clamp(noise, -1.0f, 1.0f);
      const Vel u = velocityAt(p.x, p.y, p.z);
      const float got[3] = {u.x, u.y, u.z};
      for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(got[k], p.coverage * V[k] * factor, 2e-3f) << p.x << "," << p.y << "," << p.z << " component " << k;
    }
  }
}

// The expansion a layer asks for follows its density mask: amount x c x md,
// as density adds rate x c x md, so expansion / amount == density / rate at
// every voxel the breakup noise leaves partly or fully on.
TEST_F(LayerEmitTest, ExpansionFollowsTheBreakupMaskLikeDensity) {
  uploadMask(std::vector<float>(60, 1.0f), 10, 6);
  uploadPoses(1);
  std::vector<float> zeros(static_cast<size_t>(slotSpan()) * kTileValues, 0.0f);
  ASSERT_EQ(cudaMemcpy(sim_->pressureA.data, zeros.data(), zeros.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
  LayerEmitArgs a = plainLayer(1);
  a.sampleWeight = 0.8f;  // c stays below 1
  a.densityRate = 0.75f;
  a.expansion = static_cast<float*>(sim_->pressureA.data);
  a.expansionAmount = 2.5f;
  a.breakupAmount[0] = 0.6f;
  a.breakupFrequency = 0.21f;
  a.noiseOffset[0] = 1.5f;
  a.noiseOffset[1] = -2.25f;
  a.noiseOffset[2] = 0.75f;
  emitLayer(a);
  const std::vector<uint16_t> d = halfChannel(sim_->density);
  const std::vector<float> e = floatChannel(sim_->pressureA);
  int partial = 0, full = 0;
  for (int32_t z = kCentre[2] - 4; z <= kCentre[2] + 4; ++z)
    for (int32_t y = kCentre[1] - 12; y <= kCentre[1] + 12; ++y)
      for (int32_t x = kCentre[0] - 16; x <= kCentre[0] + 16; ++x) {
        const float D = voxel(d, x, y, z), E = voxel(e, x, y, z);
        ASSERT_NEAR(E, a.expansionAmount * D / a.densityRate, 3e-3f) << x << "," << y << "," << z;
        if (D > 0.05f && D < 0.4f) ++partial;
        if (D > 0.55f) ++full;
      }
  EXPECT_GT(partial, 20);  // the noise thins the density somewhere
  EXPECT_GT(full, 20);
}

// Spin about the reference normal: the target is spin x (normal x d).
TEST_F(LayerEmitTest, SpinTurnsAboutTheNormal) {
  uploadMask(std::vector<float>(60, 1.0f), 10, 6);
  uploadPoses(1);
  LayerEmitArgs a = plainLayer(1);
  a.velocityMode = 1;
  a.spin = 0.3f;
  emitLayer(a);
  for (const VelocityProbe& p : kPlaneProbes) {
    const float dx = p.x - kOrigin[0], dy = p.y - kOrigin[1];
    const Vel u = velocityAt(p.x, p.y, p.z);
    EXPECT_NEAR(u.x, p.coverage * -0.3f * dy, 4e-3f) << p.x << "," << p.y << "," << p.z;
    EXPECT_NEAR(u.y, p.coverage * 0.3f * dx, 4e-3f) << p.x << "," << p.y << "," << p.z;
    EXPECT_NEAR(u.z, 0.0f, 1e-6f);
  }
}

// Inherited motion: the linear motion plus the rotation factor times how far
// the voxel's layer point has moved since the previous pose (here the layer
// turned by 0.2 rad about its normal), added in add mode. The per-voxel
// jitter is switched off so the field can be checked exactly.
TEST_F(LayerEmitTest, RotationalInheritedMotionFollowsTheLayersTurn) {
  float jitter = 0.0f;
  ASSERT_EQ(cudaMemcpyFromSymbol(&jitter, g_motionJitterAmp, 4), cudaSuccess);
  const float none = 0.0f;
  ASSERT_EQ(cudaMemcpyToSymbol(g_motionJitterAmp, &none, 4), cudaSuccess);
  uploadMask(std::vector<float>(60, 1.0f), 10, 6);
  uploadPoses(1);
  const float theta = 0.2f, cs = std::cos(theta), sn = std::sin(theta);
  for (float factor : {0.0f, 0.5f}) {
    SCOPED_TRACE(factor);
    for (ChannelPool* v : {&sim_->velocityX, &sim_->velocityY, &sim_->velocityZ}) fillHalf(*v, 0.0f);
    LayerEmitArgs a = plainLayer(1);
    a.motion[0] = 0.1f;
    a.rotationFactor = factor;
    const float prevRight[3] = {12.0f * cs, 12.0f * sn, 0.0f}, prevUp[3] = {-8.0f * sn, 8.0f * cs, 0.0f};
    for (int k = 0; k < 3; ++k) {
      a.prevRight[k] = prevRight[k];
      a.prevUp[k] = prevUp[k];
      a.prevNormal[k] = k == 2 ? 1.0f : 0.0f;
    }
    emitLayer(a);
    for (const VelocityProbe& p : kPlaneProbes) {
      const float dx = p.x - kOrigin[0], dy = p.y - kOrigin[1];
      // The point (a', b') of the layer a moment ago: the same point turned back by theta.
      const float bx = cs * dx - sn * dy, by = sn * dx + cs * dy;
      const float want[2] = {0.1f + factor * (dx - bx), factor * (dy - by)};
      const Vel u = velocityAt(p.x, p.y, p.z);
      EXPECT_NEAR(u.x, p.coverage * want[0], 4e-3f) << p.x << "," << p.y << "," << p.z;
      EXPECT_NEAR(u.y, p.coverage * want[1], 4e-3f) << p.x << "," << p.y << "," << p.z;
    }
  }
  ASSERT_EQ(cudaMemcpyToSymbol(g_motionJitterAmp, &jitter, 4), cudaSuccess);
}

// The spread tilts V (along the normal) towards the in-plane gradient of the
// mask's signed distance, each of its two components weighed by its own
// spread weight, by half the spread angle at and beyond the mask edge, none
// deeper inside than 0.12 of the image, and a linear ramp between. The
// in-plane divergence of that tilted velocity is what the divergence target
// relaxes towards.
TEST_F(LayerEmitTest, SpreadTiltsTowardsTheMaskEdgeAndSetsTheDivergenceTarget) {
  uploadMask(std::vector<float>(60, 1.0f), 10, 6);
  uploadPoses(1);
  const float speed = 0.04f, restore = 25.0f, angle = 1.0f, oldTarget = 0.5f, speedBlend = 0.5f;
  const float weight[2] = {0.7f, 1.0f};
  const uint64_t values = static_cast<uint64_t>(slotSpan()) * kTileValues;
  const std::vector<float> targets(values, oldTarget);
  ASSERT_EQ(cudaMemcpy(sim_->divergence.data, targets.data(), values * 4, cudaMemcpyHostToDevice), cudaSuccess);
  LayerEmitArgs a = plainLayer(1);
  a.velocityMode = 1;
  a.velocityRestore = restore;
  a.velocity[2] = speed;
  a.spreadAngle = angle;
  a.spreadWeight[0] = weight[0];
  a.spreadWeight[1] = weight[1];
  a.speedBlend = speedBlend;
  a.divergenceTarget = static_cast<float*>(sim_->divergence.data);
  uploadRampSdf(a);
  emitLayer(a);
  const std::vector<float> target = floatChannel(sim_->divergence);
  // Column and row of the distance image of a voxel (the layer is 24 x 16
  // voxels, the image 20 x 12), and the tilt there (its edge band is 0.12 of
  // the image's longer side).
  auto column = [](float dx) { return (0.5f * dx / 12.0f + 0.5f) * kSdfW; };
  auto row = [](float dy) { return (0.5f * dy / 8.0f + 0.5f) * kSdfH; };
  auto tilt = [&](float col, float r) {
    return 0.5f * angle * std::clamp(rampSdf(col, r) / std::max(0.12f * kSdfW, 1.0f) + 1.0f, 0.0f, 1.0f);
  };
  // The weighed gradient of the distance, the same everywhere on the ramp: the
  // in-plane direction of the tilt (right is +x, up is +y).
  const float g[2] = {weight[0] * 2.0f, weight[1] * 2.0f * 0.5f};
  const float gl = std::hypot(g[0], g[1]), e[2] = {g[0] / gl, g[1] / gl};
  for (int32_t y : {kY - 3, kY - 1}) {
    int32_t tilted = 0;
    for (int32_t x = kX - 8; x <= kX + 7; ++x) {
      const float col = column(x - kOrigin[0]), r = row(y - kOrigin[1]);
      const float t = tilt(col, r);
      // The speed moves halfway towards restore x speed; the direction (beta
      // off) moves by the same blend.
      const Vel u = velocityAt(x, y, kZ);
      const float B = speedBlend * restore * speed;
      const float want[3] = {B * std::sin(t) * e[0], B * std::sin(t) * e[1], B * std::cos(t)};
      EXPECT_NEAR(u.x, want[0], 3e-3f) << x << "," << y << " column " << col << " row " << r;
      EXPECT_NEAR(u.y, want[1], 3e-3f) << x << "," << y << " column " << col << " row " << r;
      EXPECT_NEAR(u.z, want[2], 3e-3f) << x << "," << y << " column " << col << " row " << r;
      tilted += t > 0.1f ? 1 : 0;
      // D: the spread velocity's change along right over two columns and
      // along up over two rows, per voxel of layer.
      const float alongRight = e[0] * (std::sin(tilt(col + 1.0f, r)) - std::sin(tilt(col - 1.0f, r))) /
                               (2.0f * 2.0f * 12.0f / kSdfW);
      const float alongUp =
          e[1] * (std::sin(tilt(col, r + 1.0f)) - std::sin(tilt(col, r - 1.0f))) / (2.0f * 2.0f * 8.0f / kSdfH);
      const float D = speed * (alongRight + alongUp);
      EXPECT_NEAR(voxel(target, x, y, kZ), oldTarget + speedBlend * (restore * D - oldTarget), 1e-4f)
          << x << "," << y << " column " << col << " row " << r;
    }
    EXPECT_GE(tilted, 3) << y;
  }
}

// Layer emission has no preferred axis: a layer whose pose samples, last
// pose, emitted velocity, inherited motion and tile range are cycled x -> y ->
// z -> x stamps every channel cycled, in add and in blend mode (with the
// spread's divergence target). A skew, non-square layer with a graded mask,
// swept over two samples, turning, spinning and spreading over a velocity
// already there; the per-voxel jitter is off (it hashes the voxel, not the
// layer).
TEST_F(LayerEmitTest, ACycledLayerStampsEveryChannelCycled) {
  float jitter = 0.0f;
  ASSERT_EQ(cudaMemcpyFromSymbol(&jitter, g_motionJitterAmp, 4), cudaSuccess);
  const float none = 0.0f;
  ASSERT_EQ(cudaMemcpyToSymbol(g_motionJitterAmp, &none, 4), cudaSuccess);
  std::vector<float> mask(8 * 6);
  for (int32_t i = 0; i < 8 * 6; ++i) mask[size_t(i)] = 0.2f + 0.1f * float(i % 8) + 0.03f * float(i / 8);
  uploadMask(mask, 8, 6);
  // Two pose samples: origin, right (half width), up (half height), normal.
  const float poses[2][12] = {{63.2f, 61.7f, 66.4f, 9.0f, 3.0f, -2.0f, -1.5f, 5.5f, 4.0f, 0.45f, -0.35f, 0.82f},
                              {64.1f, 62.2f, 65.6f, 8.6f, 3.8f, -2.2f, -1.9f, 5.3f, 4.1f, 0.50f, -0.32f, 0.80f}};
  const std::vector<std::array<float, 3>> vectors = {{0.05f, -0.02f, 0.03f},   // velocity
                                                     {0.01f, 0.02f, -0.015f},  // motion
                                                     {8.2f, 4.4f, -2.5f},      // last right
                                                     {-2.3f, 5.0f, 4.3f},      // last up
                                                     {0.52f, -0.28f, 0.80f},   // last normal
                                                     {0.4f, -0.25f, 0.1f}};    // velocity before
  const uint64_t values = static_cast<uint64_t>(slotSpan()) * kTileValues;
  const std::vector<float> oldTarget(values, 0.3f);
  for (int32_t mode : {0, 1}) {
    SCOPED_TRACE(mode ? "blend" : "add");
    std::vector<uint16_t> out[2][5];
    std::vector<float> target[2];
    ChannelPool* channels[5] = {&sim_->density, &sim_->temperature, &sim_->velocityX, &sim_->velocityY,
                                &sim_->velocityZ};
    for (int cyc = 0; cyc < 2; ++cyc) {
      std::array<float, 3> v[6];
      for (int k = 0; k < 6; ++k) v[k] = cyc ? axis_cycle::cycle(vectors[size_t(k)]) : vectors[size_t(k)];
      fillHalf(sim_->density, 0.0f);
      fillHalf(sim_->temperature, 0.0f);
      for (int k = 0; k < 3; ++k) fillHalf(*channels[2 + k], v[5][size_t(k)]);
      ASSERT_EQ(cudaMemcpy(sim_->divergence.data, oldTarget.data(), values * 4, cudaMemcpyHostToDevice), cudaSuccess);
      std::vector<float> p(poses[0], poses[0] + 24);
      if (cyc)
        for (size_t i = 0; i < p.size(); i += 3) axis_cycle::cycleInPlace(&p[i]);
      DeviceArray poseArray;
      ASSERT_TRUE(allocDeviceArray32(&poseArray, p.size()));
      ASSERT_EQ(cudaMemcpy(poseArray.data, p.data(), p.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
      LayerEmitArgs a = plainLayer(2);
      a.poses = poseArray.as<float>();
      a.sampleWeight = 0.5f;
      const std::array<int32_t, 3> first = {1, 1, 2}, last = {2, 2, 2};
      const std::array<int32_t, 3> f = cyc ? axis_cycle::cycle(first) : first, l = cyc ? axis_cycle::cycle(last) : last;
      for (int i = 0; i < 3; ++i) {
        a.refOrigin[i] = 0.5f * (p[size_t(i)] + p[size_t(12 + i)]);
        a.refRight[i] = p[size_t(3 + i)];
        a.refUp[i] = p[size_t(6 + i)];
        a.refNormal[i] = p[size_t(9 + i)];
        a.velocity[i] = v[0][size_t(i)];
        a.motion[i] = v[1][size_t(i)];
        a.prevRight[i] = v[2][size_t(i)];
        a.prevUp[i] = v[3][size_t(i)];
        a.prevNormal[i] = v[4][size_t(i)];
        a.firstTile[i] = f[size_t(i)];
        a.lastTile[i] = l[size_t(i)];
      }
      a.halfThickness = 2.5f;
      a.softness = 0.4f;
      a.densityRate = 0.7f;
      a.temperatureRate = 1.3f;
      a.rotationFactor = 0.5f;
      a.spin = 0.2f;
      a.velocityMode = mode;
      a.directionBlend = 0.4f;
      a.spreadAngle = 0.6f;
      a.spreadWeight[0] = 0.8f;
      a.spreadWeight[1] = 0.3f;
      a.divergenceTarget = static_cast<float*>(sim_->divergence.data);
      uploadRampSdf(a);
      emitLayer(a);
      freeDeviceArray(&poseArray);
      freeDeviceArray(&sdf_);
      for (int c = 0; c < 5; ++c) out[cyc][c] = halfChannel(*channels[c]);
      target[cyc] = floatChannel(sim_->divergence);
    }
    // Density, temperature and each velocity component to the cycled component.
    const int cycledChannel[5] = {0, 1, 3, 4, 2};
    int32_t stamped = 0, retargeted = 0;
    for (int32_t z = 32; z < 96; ++z)
      for (int32_t y = 32; y < 96; ++y)
        for (int32_t x = 32; x < 96; ++x) {
          stamped += voxel(out[0][0], x, y, z) > 0.0f;
          for (int c = 0; c < 5; ++c) {
            const float want = voxel(out[0][c], x, y, z);
            ASSERT_NEAR(voxel(out[1][cycledChannel[c]], z, x, y), want, 2e-3f * (1.0f + std::fabs(want)))
                << "channel " << c << " at " << x << "," << y << "," << z;
          }
          const float want = voxel(target[0], x, y, z);
          retargeted += want != 0.3f;
          ASSERT_NEAR(voxel(target[1], z, x, y), want, 1e-4f * (1.0f + std::fabs(want))) << x << "," << y << "," << z;
        }
    EXPECT_GT(stamped, 300);
    if (mode == 1) EXPECT_GT(retargeted, 300);
  }
  ASSERT_EQ(cudaMemcpyToSymbol(g_motionJitterAmp, &jitter, 4), cudaSuccess);
}

}  // namespace
}  // namespace emission_test
