// The velocity noise of a shape emitter: its control is a percentage, so an
// amount of A scales the emitted velocity by 1 + min(A / 100, 1) x n, n the
// voxel's three-octave gradient noise clamped to -1..1. Checked voxel by
// voxel against that rule inside a box emitter, for an amount below 100,
// one above it (capped) and none.
#include "nmb_cuda.h"

#include "emission_fixture.h"

#include "core/emitter_noise.h"

#include <algorithm>
#include <cmath>

namespace emission_test {
namespace {

class VelocityNoiseTest : public EmissionTest {
 protected:
  void SetUp() override {
    EmissionTest::SetUp();
    prepareTileBox({1, 1, 1}, {2, 2, 2});
  }
};

TEST_F(VelocityNoiseTest, PercentAmountScalesTheEmittedVelocity) {
  const int32_t cx = 61, cy = 66, cz = 70;
  const float centre[3] = {cx, cy, cz}, half[3] = {10.0f, 7.0f, 12.0f};
  const float V[3] = {0.3f, -0.5f, 0.2f};  // per sample, added at full coverage
  const float offset[3] = {3.5f, -7.25f, 11.0f}, frequency = 0.13f, phase = 0.7f;
  struct Case {
    float percent, amount;  // the control and the fraction it stands for
  };
  const Case cases[] = {{40.0f, 0.4f}, {150.0f, 1.0f}, {0.0f, 0.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.percent);
    fillHalf(sim_->velocityX, 0.0f);
    fillHalf(sim_->velocityY, 0.0f);
    fillHalf(sim_->velocityZ, 0.0f);
    EmitTileArgs a = plainArgs(kEmitBox, centre, half, 0.0f);
    for (int k = 0; k < 3; ++k) {
      a.velocity[k] = V[k];
      a.noiseOffset[k] = offset[k];
    }
    a.velNoiseAmount = c.percent;
    a.velNoiseFrequency = frequency;
    a.velNoisePhase = phase;
    emit(a);
    const std::vector<uint16_t> vx = halfChannel(sim_->velocityX), vy = halfChannel(sim_->velocityY),
                                vz = halfChannel(sim_->velocityZ);
    float lowest = 2.0f, highest = 0.0f;
    // Voxels at least 3 inside the box: full coverage.
    for (int32_t z = cz - 9; z <= cz + 9; z += 2)
      for (int32_t y = cy - 4; y <= cy + 4; ++y)
        for (int32_t x = cx - 7; x <= cx + 7; ++x) {
          const float n = nmb_noise::fractalNoise4D((offset[0] + x) * frequency, (offset[1] + y) * frequency,
                                                    (offset[2] + z) * frequency, phase, 3);
          const float factor = 1.0f + c.amount * std::clamp(n, -1.0f, 1.0f);
          lowest = std::min(lowest, factor);
          highest = std::max(highest, factor);
          const float got[3] = {voxel(vx, x, y, z), voxel(vy, x, y, z), voxel(vz, x, y, z)};
          for (int k = 0; k < 3; ++k)
            ASSERT_NEAR(got[k], V[k] * factor, 1e-3f) << "component " << k << " at " << x << "," << y << "," << z;
        }
    if (c.amount > 0.0f) EXPECT_GT(highest - lowest, 0.5f * c.amount);  // the noise spans a good part of its range
  }
}

}  // namespace
}  // namespace emission_test
