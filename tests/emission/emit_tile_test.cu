// The shape emission kernel: a sphere stamps only inside its radius with the
// soft edge it asks for, every shape's distance, the surface shell, the Add /
// Maximum / Pull combinations on a pre-filled field, ignition of emitted fuel,
// motion smear on a still grid, blend-mode velocity and spin, the per-component
// jitter of inherited motion, and the expansion noise.
#include "nmb_cuda.h"

#include "emission_fixture.h"

#include "core/emitter_noise.h"
#include "core/frame_constants.h"
#include "core/sim_utils.h"
#include "core/tile_grid.h"
#include "sources/emit_common.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

namespace emission_test {
namespace {

// The emitter centre, a different voxel on every axis.
constexpr int32_t kX = 61, kY = 66, kZ = 70;
constexpr float kCentre[3] = {kX, kY, kZ};

class EmitTileTest : public EmissionTest {
 protected:
  void SetUp() override {
    EmissionTest::SetUp();
    prepareTileBox({1, 1, 1}, {2, 2, 2});  // voxels 32 .. 95 around the centre
  }
};

// Half precision of a value in 0..1.
constexpr float kHalfTol = 1.0f / 1024.0f;

TEST_F(EmitTileTest, SphereStampsOnlyInsideItsRadiusWithItsSoftEdge) {
  const float half[3] = {12.0f, 12.0f, 12.0f};
  EmitTileArgs a = plainArgs(kEmitEllipsoid, kCentre, half, 1.0f);
  a.softness = 0.5f;  // soft width 6 voxels
  emit(a);
  const std::vector<uint16_t> d = halfChannel(sim_->density);
  int inside = 0;
  for (int32_t z = 32; z < 96; ++z)
    for (int32_t y = 32; y < 96; ++y)
      for (int32_t x = 32; x < 96; ++x) {
        const float r = std::sqrt(float((x - kX) * (x - kX) + (y - kY) * (y - kY) + (z - kZ) * (z - kZ)));
        const float expected = std::clamp((12.0f - r) / 6.0f, 0.0f, 1.0f);
        const float got = voxel(d, x, y, z);
        if (r >= 12.0f) ASSERT_EQ(got, 0.0f) << x << "," << y << "," << z;
        ASSERT_NEAR(got, expected, 2e-3f) << x << "," << y << "," << z;
        inside += got > 0.0f;
      }
  EXPECT_GT(inside, 4000);
}

// Every analytic shape: voxels clearly inside are full, clearly outside empty.
TEST_F(EmitTileTest, ShapesFillTheirInsideOnly) {
  struct Case {
    int32_t shape;
    float half[3];
    float inside[3];   // offsets from the centre
    float outside[3];
  };
  const Case cases[] = {
      {kEmitEllipsoid, {20, 8, 11}, {12, 0, 7}, {0, 10, 0}},
      {kEmitBox, {10, 4, 7}, {9, 3, -6}, {0, 6, 0}},
      {kEmitCylinder, {10, 12, 7}, {8, 11, -3}, {2, 0, 8}},
      // Ring radius 12 along x, 9.6 along z, tube 3: the centre is outside.
      {kEmitTorus, {15, 9, 12}, {0, 1, 9}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    fillHalf(sim_->density, 0.0f);
    EmitTileArgs a = plainArgs(c.shape, kCentre, c.half, 1.0f);
    a.softness = 0.0f;
    emit(a);
    const std::vector<uint16_t> d = halfChannel(sim_->density);
    EXPECT_EQ(voxel(d, kX + int(c.inside[0]), kY + int(c.inside[1]), kZ + int(c.inside[2])), 1.0f) << c.shape;
    EXPECT_EQ(voxel(d, kX + int(c.outside[0]), kY + int(c.outside[1]), kZ + int(c.outside[2])), 0.0f) << c.shape;
  }
}

TEST_F(EmitTileTest, DegenerateSizesAndUnknownShapesEmitNothing) {
  const float tiny[3] = {10.0f, 5e-5f, 12.0f};
  const float half[3] = {10.0f, 7.0f, 12.0f};
  const std::pair<int32_t, const float*> cases[] = {{kEmitBox, tiny}, {kEmitLayer, half}, {0, half}, {9, half}};
  for (const auto& [shape, h] : cases) {
    emit(plainArgs(shape, kCentre, h, 1.0f));
    const std::vector<uint16_t> d = halfChannel(sim_->density);
    EXPECT_EQ(voxel(d, kX, kY, kZ), 0.0f) << shape;
  }
}

TEST_F(EmitTileTest, SurfaceOnlyEmitsAShellInsideTheSurface) {
  const float half[3] = {16.0f, 12.0f, 14.0f};
  EmitTileArgs a = plainArgs(kEmitBox, kCentre, half, 1.0f);
  a.surfaceOnly = 1;
  a.shellThickness = 4.0f;
  a.softness = 0.0f;  // edges of 0.5 voxel
  emit(a);
  const std::vector<uint16_t> d = halfChannel(sim_->density);
  // 2 voxels inside each face; 7 inside: deeper than the shell; outside.
  EXPECT_EQ(voxel(d, kX + 14, kY, kZ), 1.0f);
  EXPECT_EQ(voxel(d, kX, kY - 10, kZ), 1.0f);
  EXPECT_EQ(voxel(d, kX, kY, kZ + 12), 1.0f);
  EXPECT_EQ(voxel(d, kX + 9, kY, kZ), 0.0f);
  EXPECT_EQ(voxel(d, kX, kY + 5, kZ), 0.0f);
  EXPECT_EQ(voxel(d, kX, kY, kZ - 7), 0.0f);
  EXPECT_EQ(voxel(d, kX, kY, kZ), 0.0f);
  EXPECT_EQ(voxel(d, kX + 18, kY, kZ), 0.0f);
  EXPECT_EQ(voxel(d, kX, kY, kZ + 16), 0.0f);
}

// Add always grows; Maximum raises to the target only; Pull approaches a
// larger target keeping `pullKeep` of the difference.
TEST_F(EmitTileTest, AddMaximumAndPullOnAPrefilledField) {
  struct Case {
    int32_t op;
    float amount;
    float expected;
  };
  const Case cases[] = {{0, 0.25f, 0.75f}, {0, 0.0f, 0.5f}, {1, 0.25f, 0.5f}, {1, 0.875f, 0.875f},
                        {2, 0.875f, 0.875f + 0.5f * (0.5f - 0.875f)}, {2, 0.25f, 0.5f}};
  const float half[3] = {10.0f, 7.0f, 12.0f};
  for (const Case& c : cases) {
    fillHalf(sim_->density, 0.5f);
    fillHalf(sim_->temperature, 0.5f);
    EmitTileArgs a = plainArgs(kEmitBox, kCentre, half, c.amount);
    a.densityOp = c.op;
    // Temperature codes: 0 add, 2 raise, 1 pull.
    a.temperatureOp = c.op == 0 ? 0 : (c.op == 1 ? 2 : 1);
    emit(a);
    const std::vector<uint16_t> d = halfChannel(sim_->density);
    const std::vector<uint16_t> t = halfChannel(sim_->temperature);
    EXPECT_NEAR(voxel(d, kX, kY, kZ), c.expected, kHalfTol) << "op " << c.op << " amount " << c.amount;
    EXPECT_NEAR(voxel(t, kX, kY, kZ), c.expected, kHalfTol) << "op " << c.op << " amount " << c.amount;
    EXPECT_EQ(voxel(d, kX + 16, kY, kZ), 0.5f) << "outside the box nothing changes";
  }
}

// Density and temperature each combine by their own operation, rate and
// target from their own old value: every pair of operations, with targets
// above the old values and below them, and no two values alike across the
// channels. Expected values from the rule: Add grows by the rate, Maximum
// raises to the target only, Pull approaches a larger target keeping
// `pullKeep` of the difference.
TEST_F(EmitTileTest, DensityAndTemperatureEachCombineByTheirOwnOperation) {
  enum Kind { kAdd, kMaximum, kPull };
  const int32_t densityCode[3] = {0, 1, 2};      // Add, Maximum, Pull
  const int32_t temperatureCode[3] = {0, 2, 1};  // Add, Maximum, Pull
  const auto combined = [](int kind, float old, float rate, float target) {
    if (kind == kAdd) return old + rate;
    if (kind == kMaximum) return std::max(old, target);
    return target > old ? target + 0.5f * (old - target) : old;
  };
  const float half[3] = {10.0f, 7.0f, 12.0f};
  const struct {
    float densityTarget, temperatureTarget;
  } levels[] = {{0.875f, 5.0f}, {0.25f, 2.0f}};
  constexpr float kDensityOld = 0.5f, kTemperatureOld = 3.0f;
  constexpr float kDensityRate = 0.25f, kTemperatureRate = 1.5f;
  for (const auto& level : levels)
    for (int dk = kAdd; dk <= kPull; ++dk)
      for (int tk = kAdd; tk <= kPull; ++tk) {
        fillHalf(sim_->density, kDensityOld);
        fillHalf(sim_->temperature, kTemperatureOld);
        EmitTileArgs a = plainArgs(kEmitBox, kCentre, half, kDensityRate);
        a.temperatureRate = kTemperatureRate;
        a.densityTarget = level.densityTarget;
        a.temperatureTarget = level.temperatureTarget;
        a.densityOp = densityCode[dk];
        a.temperatureOp = temperatureCode[tk];
        emit(a);
        SCOPED_TRACE("density kind " + std::to_string(dk) + ", temperature kind " + std::to_string(tk) +
                     ", targets " + std::to_string(level.densityTarget) + " / " +
                     std::to_string(level.temperatureTarget));
        EXPECT_NEAR(voxel(halfChannel(sim_->density), kX, kY, kZ),
                    combined(dk, kDensityOld, kDensityRate, level.densityTarget), kHalfTol);
        EXPECT_NEAR(voxel(halfChannel(sim_->temperature), kX, kY, kZ),
                    combined(tk, kTemperatureOld, kTemperatureRate, level.temperatureTarget), 4.0f * kHalfTol);
      }
}

TEST_F(EmitTileTest, FuelIntoAHotVoxelIgnitesAtOnce) {
  ASSERT_TRUE(enableFlameChannels(sim_));
  ASSERT_TRUE(enableFuelChannel(sim_));
  ASSERT_NE(liveFuel(sim_), nullptr);
  ASSERT_NE(liveFlame(sim_), nullptr);
  fillHalf(sim_->temperature, 400.0f);
  const float half[3] = {10.0f, 7.0f, 12.0f};
  EmitTileArgs a = plainArgs(kEmitBox, kCentre, half, 0.0f);
  a.fuel = liveFuel(sim_);
  a.flame = liveFlame(sim_);
  a.fuelRate = 0.75f;
  a.igniteAtEmission = 1;
  a.igniteTemperature = 300.0f;
  emit(a);
  const std::vector<uint16_t> fuel = halfChannel(sim_->fuel);
  const std::vector<uint16_t> flame = halfChannel(sim_->flame);
  EXPECT_NEAR(voxel(fuel, kX, kY, kZ), 0.75f, kHalfTol);
  EXPECT_GE(voxel(flame, kX, kY, kZ), 0.75f - kHalfTol);
  EXPECT_EQ(voxel(flame, kX + 16, kY, kZ), 0.0f);

  // Too cold: fuel but no flame.
  fillHalf(sim_->temperature, 100.0f);
  fillHalf(sim_->fuel, 0.0f);
  fillHalf(sim_->flame, 0.0f);
  emit(a);
  EXPECT_NEAR(voxel(halfChannel(sim_->fuel), kX, kY, kZ), 0.75f, kHalfTol);
  EXPECT_EQ(voxel(halfChannel(sim_->flame), kX, kY, kZ), 0.0f);
}

// Ignition at emission starts at the ignition temperature itself and not a
// step below it (temperatures exact in half precision), and only where fuel
// is added.
TEST_F(EmitTileTest, FuelIgnitesFromTheIgnitionTemperatureOn) {
  ASSERT_TRUE(enableFlameChannels(sim_));
  ASSERT_TRUE(enableFuelChannel(sim_));
  const float half[3] = {10.0f, 7.0f, 12.0f};
  const struct {
    float temperature;
    bool lit;
  } cases[] = {{300.0f, true}, {299.75f, false}, {300.25f, true}};
  for (const auto& c : cases) {
    fillHalf(sim_->temperature, c.temperature);
    fillHalf(sim_->fuel, 0.0f);
    fillHalf(sim_->flame, 0.0f);
    EmitTileArgs a = plainArgs(kEmitBox, kCentre, half, 0.0f);
    a.fuel = liveFuel(sim_);
    a.flame = liveFlame(sim_);
    a.fuelRate = 0.75f;
    a.igniteAtEmission = 1;
    a.igniteTemperature = 300.0f;
    emit(a);
    EXPECT_NEAR(voxel(halfChannel(sim_->fuel), kX, kY, kZ), 0.75f, kHalfTol) << c.temperature;
    if (c.lit)
      EXPECT_GE(voxel(halfChannel(sim_->flame), kX, kY, kZ), 0.75f - kHalfTol) << c.temperature;
    else
      EXPECT_EQ(voxel(halfChannel(sim_->flame), kX, kY, kZ), 0.0f) << c.temperature;
  }
  // Only fuel added ignites: fuel already there, hot enough, with none added,
  // stays unlit.
  fillHalf(sim_->temperature, 400.0f);
  fillHalf(sim_->fuel, 0.5f);
  fillHalf(sim_->flame, 0.0f);
  EmitTileArgs a = plainArgs(kEmitBox, kCentre, half, 0.0f);
  a.fuel = liveFuel(sim_);
  a.flame = liveFlame(sim_);
  a.fuelRate = 0.0f;
  a.igniteAtEmission = 1;
  a.igniteTemperature = 300.0f;
  emit(a);
  EXPECT_NEAR(voxel(halfChannel(sim_->fuel), kX, kY, kZ), 0.5f, kHalfTol);
  EXPECT_EQ(voxel(halfChannel(sim_->flame), kX, kY, kZ), 0.0f) << "no fuel added";
}

TEST_F(EmitTileTest, StillGridWithMotionSmearEmitsAsWithout) {
  const float half[3] = {9.0f, 7.0f, 11.0f};
  EmitTileArgs a = plainArgs(kEmitEllipsoid, kCentre, half, 0.5f);
  emit(a);
  const std::vector<uint16_t> plain = halfChannel(sim_->density);
  fillHalf(sim_->density, 0.0f);
  a.motionSmear = 1;
  emit(a);
  EXPECT_EQ(halfChannel(sim_->density), plain);
}

TEST_F(EmitTileTest, BlendModeMovesVelocityTowardsTheTargetByCoverage) {
  fillHalf(sim_->velocityY, 0.0f);
  const float half[3] = {10.0f, 7.0f, 12.0f};
  EmitTileArgs a = plainArgs(kEmitBox, kCentre, half, 0.0f);
  a.velocityMode = 1;
  a.velocity[1] = 0.4f;        // per sample: 10 voxels/s x dt 0.04
  a.velocityRestore = 25.0f;   // w / dt
  a.speedBlend = 0.5f;
  emit(a);
  const std::vector<uint16_t> vy = halfChannel(sim_->velocityY);
  EXPECT_NEAR(voxel(vy, kX, kY, kZ), 5.0f, 1e-2f);  // half way to 10
  EXPECT_EQ(voxel(vy, kX, kY + 16, kZ), 0.0f);           // no coverage, no change
  // Add mode adds the per-sample velocity.
  a.velocityMode = 0;
  emit(a);
  EXPECT_NEAR(voxel(halfChannel(sim_->velocityY), kX, kY, kZ), 5.4f, 1e-2f);
}

// Spin turns the gas about the emitter's Y axis by the right-hand rule: in
// blend mode with full coverage the velocity becomes spin x (Y x d), d the
// voxel's offset from the centre, on every axis.
TEST_F(EmitTileTest, SpinTurnsAboutTheYAxisByTheRightHandRule) {
  fillHalf(sim_->velocityX, 0.0f);
  fillHalf(sim_->velocityY, 0.0f);
  fillHalf(sim_->velocityZ, 0.0f);
  const float half[3] = {10.0f, 7.0f, 12.0f};
  EmitTileArgs a = plainArgs(kEmitBox, kCentre, half, 0.0f);
  a.velocityMode = 1;
  a.spin = 0.5f;
  a.directionBlend = -1.0f;
  a.speedBlend = 1.0f;
  emit(a);
  const std::vector<uint16_t> u = halfChannel(sim_->velocityX), v = halfChannel(sim_->velocityY),
                              w = halfChannel(sim_->velocityZ);
  const int32_t offsets[][3] = {{4, 0, 0}, {0, 0, 3}, {2, 5, -3}, {-3, -2, 1}};
  for (const auto& d : offsets) {
    // Y x d = (d.z, 0, -d.x).
    const float want[3] = {0.5f * d[2], 0.0f, -0.5f * d[0]};
    const int32_t x = kX + d[0], y = kY + d[1], z = kZ + d[2];
    EXPECT_NEAR(voxel(u, x, y, z), want[0], 1e-2f) << d[0] << "," << d[1] << "," << d[2];
    EXPECT_NEAR(voxel(v, x, y, z), want[1], 1e-2f) << d[0] << "," << d[1] << "," << d[2];
    EXPECT_NEAR(voxel(w, x, y, z), want[2], 1e-2f) << d[0] << "," << d[1] << "," << d[2];
  }
}

// The inherited motion of a turning (here shrinking) emitter is jittered per
// voxel and per component: each component is scaled by 1 + amp (2 h - 1)
// with its own of the voxel's three hashes, so the jittered velocity over the
// plain one gives each component's factor.
TEST_F(EmitTileTest, InheritedMotionJittersEachComponentByItsOwnHash) {
  float saved = 0.0f;
  ASSERT_EQ(cudaMemcpyFromSymbol(&saved, g_motionJitterAmp, 4), cudaSuccess);
  const float half[3] = {10.0f, 7.0f, 12.0f};
  EmitTileArgs a = plainArgs(kEmitBox, kCentre, half, 0.0f);
  a.rotationFactor = 2.0f;
  a.inheritJitterSeed = 17;
  for (int k = 0; k < 3; ++k) a.prevAxisX[k] = a.prevAxisY[k] = a.prevAxisZ[k] = 0.0f;
  a.prevAxisX[0] = a.prevAxisY[1] = a.prevAxisZ[2] = 0.8f;
  std::vector<uint16_t> runs[2][3];
  const float amps[2] = {0.0f, 0.5f};
  for (int r = 0; r < 2; ++r) {
    ASSERT_EQ(cudaMemcpyToSymbol(g_motionJitterAmp, &amps[r], 4), cudaSuccess);
    for (ChannelPool* v : {&sim_->velocityX, &sim_->velocityY, &sim_->velocityZ}) fillHalf(*v, 0.0f);
    emit(a);
    runs[r][0] = halfChannel(sim_->velocityX);
    runs[r][1] = halfChannel(sim_->velocityY);
    runs[r][2] = halfChannel(sim_->velocityZ);
  }
  ASSERT_EQ(cudaMemcpyToSymbol(g_motionJitterAmp, &saved, 4), cudaSuccess);
  int32_t checked = 0, wrong = 0;
  for (int32_t z = kZ - 6; z <= kZ + 6; z += 3)
    for (int32_t y = kY - 6; y <= kY + 6; y += 2)
      for (int32_t x = kX - 7; x <= kX + 7; ++x) {
        const nmb_emit::Vec3 h = nmb_emit::voxelHashes(x, y, z, 17);
        const float factor[3] = {1.0f + 0.5f * (2.0f * h.x - 1.0f), 1.0f + 0.5f * (2.0f * h.y - 1.0f),
                                 1.0f + 0.5f * (2.0f * h.z - 1.0f)};
        for (int c = 0; c < 3; ++c) {
          const float plain = voxel(runs[0][c], x, y, z), jittered = voxel(runs[1][c], x, y, z);
          if (std::fabs(plain) < 0.25f) continue;
          ++checked;
          if (std::fabs(jittered / plain - factor[c]) > 5e-3f) ++wrong;
        }
      }
  EXPECT_GT(checked, 600);
  EXPECT_EQ(wrong, 0);
}

TEST_F(EmitTileTest, ExpansionGoesToItsBufferAndTheNoiseKeepsZeros) {
  const float half[3] = {8.0f, 6.0f, 9.0f};
  EmitTileArgs a = plainArgs(kEmitBox, kCentre, half, 0.0f);
  std::vector<float> zeros(static_cast<size_t>(slotSpan()) * kTileValues, 0.0f);
  ASSERT_EQ(cudaMemcpy(sim_->pressureA.data, zeros.data(), zeros.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
  a.expansion = static_cast<float*>(sim_->pressureA.data);
  a.expansionAmount = 2.0f;
  emit(a);
  std::vector<float> e = floatChannel(sim_->pressureA);
  EXPECT_FLOAT_EQ(voxel(e, kX, kY, kZ), 2.0f);
  EXPECT_EQ(voxel(e, kX + 16, kY, kZ), 0.0f);
  const std::vector<float> before = e;
  NMB_LAUNCH(expansionNoiseKernel, dim3(activeCount()), dim3(32, 32), 0, sim_->stream.stream)
  (sim_->activeList.as<int32_t>(), sim_->slotKeys.as<uint64_t>(), static_cast<float*>(sim_->pressureA.data), 0.3f,
   1.0f / 32.0f, 1.0f, 2, kCentre[0], kCentre[1], kCentre[2]);
  e = floatChannel(sim_->pressureA);
  bool varied = false;
  for (int32_t z = kZ - 14; z <= kZ + 15; ++z)
    for (int32_t x = kX - 14; x <= kX + 15; ++x) {
      const float was = voxel(before, x, kY, z), now = voxel(e, x, kY, z);
      if (was == 0.0f) {
        ASSERT_EQ(now, 0.0f);
        continue;
      }
      // The two-octave noise stays well within -1 .. 1: the factor 1 + 0.3 n keeps its sign.
      ASSERT_GT(now / was, 0.7f);
      ASSERT_LT(now / was, 1.3f);
      varied = varied || now / was != voxel(e, kX, kY, kZ) / 2.0f;
    }
  EXPECT_TRUE(varied);
}

// The velocity noise scales the emitted velocity per voxel by
// 1 + amount x (2 sat(0.5 n + 0.5) - 1), n sampled at the voxel plus the noise
// offset on all three axes: the factor varies along x, y and z alike.
TEST_F(EmitTileTest, VelocityNoiseFollowsTheVoxelOnEveryAxis) {
  const float half[3] = {10.0f, 7.0f, 12.0f};
  EmitTileArgs a = plainArgs(kEmitBox, kCentre, half, 0.0f);
  a.velocity[0] = 0.3f;
  a.velocity[1] = 0.5f;
  a.velocity[2] = 0.7f;
  a.velNoiseAmount = 60.0f;
  a.velNoiseFrequency = 0.13f;
  a.velNoisePhase = 0.4f;
  a.noiseOffset[0] = 1.5f;
  a.noiseOffset[1] = 2.25f;
  a.noiseOffset[2] = 3.75f;
  emit(a);
  const std::vector<uint16_t> vel[3] = {halfChannel(sim_->velocityX), halfChannel(sim_->velocityY),
                                        halfChannel(sim_->velocityZ)};
  const Coord probes[] = {{kX, kY, kZ},         {kX, kY, kZ - 6},     {kX, kY, kZ - 3},
                          {kX, kY, kZ + 5},     {kX - 5, kY, kZ},     {kX + 4, kY, kZ},
                          {kX, kY - 5, kZ},     {kX, kY + 3, kZ},     {kX - 4, kY + 2, kZ + 6},
                          {kX + 3, kY - 3, kZ - 5}};
  for (const Coord& p : probes) {
    const float n = nmb_noise::fractalNoise4D((a.noiseOffset[0] + p.x) * a.velNoiseFrequency,
                                              (a.noiseOffset[1] + p.y) * a.velNoiseFrequency,
                                              (a.noiseOffset[2] + p.z) * a.velNoiseFrequency, a.velNoisePhase, 3);
    const float f = 1.0f + 0.6f * (2.0f * std::clamp(0.5f * n + 0.5f, 0.0f, 1.0f) - 1.0f);
    for (int i = 0; i < 3; ++i)
      EXPECT_NEAR(voxel(vel[i], p.x, p.y, p.z), a.velocity[i] * f, 1.5e-3f)
          << "axis " << i << " at " << p.x << "," << p.y << "," << p.z;
  }
}

}  // namespace
}  // namespace emission_test

namespace emission_test {
namespace {

class CurveEmitTest : public EmitTileTest {
 protected:
  void TearDown() override {
    freeDeviceArray(&points_);
    EmitTileTest::TearDown();
  }
  // A straight curve from (40, kY, kZ) to (88, kY, kZ) in 3 points, tube radius `radius`, wall `half`.
  void uploadLine(float radius, float half, float windowStart, float windowEnd) {
    const float pts[] = {40, kY, kZ, 0.0f, 64, kY, kZ, 0.5f, 88, kY, kZ, 1.0f};
    ASSERT_TRUE(allocDeviceArray32(&points_, 12));
    ASSERT_EQ(cudaMemcpy(points_.data, pts, sizeof(pts), cudaMemcpyHostToDevice), cudaSuccess);
    NmbCurveEmit c{};
    c.points = points_.as<float>();
    c.count = 3;
    c.shellRadius = radius;
    c.shellHalf = half;
    c.windowStart = windowStart;
    c.windowEnd = windowEnd;
    const float reach = half + radius + 2.0f;
    c.boundsMin[0] = 40 - reach;
    c.boundsMin[1] = kY - reach;
    c.boundsMin[2] = kZ - reach;
    c.boundsMax[0] = 88 + reach;
    c.boundsMax[1] = kY + reach;
    c.boundsMax[2] = kZ + reach;
    ASSERT_EQ(uploadCurveEmit(&sim_->stream, c), cudaSuccess);
  }
  DeviceArray points_;
};

TEST_F(CurveEmitTest, TubeAroundTheCurveWithinItsWindow) {
  uploadLine(0.0f, 4.0f, 0.0f, 0.5f);  // a solid tube of radius 4 along the first half
  const float none[3] = {1.0f, 1.0f, 1.0f};
  EmitTileArgs a = plainArgs(kEmitCurve, kCentre, none, 1.0f);
  a.softness = 0.0f;
  emit(a);
  const std::vector<uint16_t> d = halfChannel(sim_->density);
  EXPECT_EQ(voxel(d, 50, kY, kZ), 1.0f);
  EXPECT_EQ(voxel(d, 50, kY + 2, kZ + 1), 1.0f);
  EXPECT_EQ(voxel(d, 50, kY + 6, kZ), 0.0f);  // outside the tube
  EXPECT_EQ(voxel(d, 50, kY, kZ - 6), 0.0f);
  EXPECT_EQ(voxel(d, 80, kY, kZ), 0.0f);  // beyond the window
  EXPECT_EQ(voxel(d, 32, kY, kZ), 0.0f);  // beyond the first point
}

TEST_F(CurveEmitTest, EmptyWindowEmitsNothing) {
  uploadLine(0.0f, 4.0f, 0.3f, 0.3f);
  const float none[3] = {1.0f, 1.0f, 1.0f};
  emit(plainArgs(kEmitCurve, kCentre, none, 1.0f));
  const std::vector<uint16_t> d = halfChannel(sim_->density);
  for (int32_t x = 40; x <= 88; x += 4) EXPECT_EQ(voxel(d, x, kY, kZ), 0.0f) << x;
}

TEST_F(CurveEmitTest, HollowTubeLeavesItsAxisEmpty) {
  uploadLine(6.0f, 1.5f, 0.0f, 1.0f);  // wall from radius 4.5 to 7.5
  const float none[3] = {1.0f, 1.0f, 1.0f};
  EmitTileArgs a = plainArgs(kEmitCurve, kCentre, none, 1.0f);
  a.softness = 0.0f;
  emit(a);
  const std::vector<uint16_t> d = halfChannel(sim_->density);
  EXPECT_EQ(voxel(d, 60, kY, kZ), 0.0f);
  EXPECT_EQ(voxel(d, 60, kY + 6, kZ), 1.0f);
  EXPECT_EQ(voxel(d, 60, kY, kZ - 6), 1.0f);
}

// Spread fans the emitted velocity out symmetrically about its direction.
TEST_F(EmitTileTest, SpreadFansTheVelocityOutSymmetrically) {
  const float half[3] = {10.0f, 7.0f, 12.0f};
  EmitTileArgs a = plainArgs(kEmitBox, kCentre, half, 0.0f);
  a.velocity[1] = 1.0f;
  a.spreadAngle = 1.0f;
  a.spreadWeight[0] = a.spreadWeight[2] = 1.0f;
  emit(a);
  const std::vector<uint16_t> vx = halfChannel(sim_->velocityX);
  const std::vector<uint16_t> vy = halfChannel(sim_->velocityY);
  EXPECT_GT(voxel(vx, kX + 6, kY, kZ), 0.1f);
  EXPECT_EQ(voxel(vx, kX + 6, kY, kZ), -voxel(vx, kX - 6, kY, kZ));
  EXPECT_EQ(voxel(vx, kX, kY, kZ), 0.0f);
  EXPECT_EQ(voxel(vy, kX, kY, kZ), 1.0f);
  // The speed is kept.
  const float sx = voxel(vx, kX + 6, kY, kZ), sy = voxel(vy, kX + 6, kY, kZ);
  EXPECT_NEAR(sx * sx + sy * sy, 1.0f, 4e-3f);
}

}  // namespace
}  // namespace emission_test
