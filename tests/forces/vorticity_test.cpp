// Vorticity confinement: blur pass counts, no force on a uniform field or
// outside smoke and heat, the in-place update reading only old velocities,
// and a decaying vortex keeping more enstrophy with confinement than without.
#include "nmb_cuda.h"

#include "force_fixture.h"

#include "solver/transport_stage.h"
#include "solver/vorticity.h"

#include <cmath>

namespace transport_test {
namespace {

using VorticityTest = ForceTest;

TEST(VorticityBlur, PassCountsForTheStrength) {
  struct Case {
    float strength;
    int32_t smoothPasses, passes;
  };
  const Case cases[] = {{60.0f, 0, 2}, {45.0f, 0, 1}, {240.0f, 0, 8}, {10.0f, 20, 12},
                        {52.5f, 0, 2},  // 0.5 rounds away from zero
                        {1000.0f, 3, 8}, {0.5f, 5, 5}, {100.0f, -4, 3}};
  for (const Case& c : cases)
    EXPECT_EQ(vorticityBlurPasses(c.strength, c.smoothPasses), c.passes) << c.strength << " " << c.smoothPasses;
}

float swirlU(int32_t x, int32_t y, int32_t) {
  const float dx = x - 32.0f, dy = y - 31.5f;
  return -dy * 0.4f * std::exp(-(dx * dx + dy * dy) / 60.0f);
}
float swirlV(int32_t x, int32_t y, int32_t) {
  const float dx = x - 31.5f, dy = y - 32.0f;
  return dx * 0.4f * std::exp(-(dx * dx + dy * dy) / 60.0f);
}

double enstrophy(const HostField& u, const HostField& v, const HostField& w) {
  double sum = 0.0;
  u.forEach([&](int32_t x, int32_t y, int32_t z, float) {
    if (!u.contains(x - 1, y - 1, z - 1) || !u.contains(x + 1, y + 1, z + 1)) return;
    const double ox = (w.at(x, y + 1, z) - w.at(x, y - 1, z)) - (v.at(x, y, z + 1) - v.at(x, y, z - 1));
    const double oy = (u.at(x, y, z + 1) - u.at(x, y, z - 1)) - (w.at(x + 1, y, z) - w.at(x - 1, y, z));
    const double oz = (v.at(x + 1, y, z) - v.at(x - 1, y, z)) - (u.at(x, y + 1, z) - u.at(x, y - 1, z));
    sum += 0.25 * (ox * ox + oy * oy + oz * oz);
  });
  return sum;
}

TEST_F(VorticityTest, UniformFlowAndEmptyRegionsAreLeftAlone) {
  activateTiles({{0, 0, 0}, {1, 0, 0}});
  params_.vorticity = 80.0f;
  params_.dt = 1.0f;
  setHalf(sim_->density, [](int32_t, int32_t, int32_t) { return 1.0f; });
  setUniformVelocity(1.5f, -2.0f, 0.25f);
  const Velocity before = readVelocity();
  applyVorticityConfinement(sim_, params_, activeCount());
  const Velocity after = readVelocity();
  EXPECT_EQ(after.u.cores, before.u.cores);
  EXPECT_EQ(after.v.cores, before.v.cores);
  EXPECT_EQ(after.w.cores, before.w.cores);

  // A swirl where the density is below densLo and the temperature at most 0.5.
  setHalf(sim_->density, [](int32_t x, int32_t, int32_t) { return x < 40 ? 0.01f : 1.0f; });
  setHalf(sim_->temperature, [](int32_t, int32_t, int32_t) { return 0.5f; });
  setVelocity(swirlU, swirlV, [](int32_t, int32_t, int32_t) { return 0.0f; });
  const Velocity swirl = readVelocity();
  applyVorticityConfinement(sim_, params_, activeCount());
  const Velocity pushed = readVelocity();
  int32_t changedThin = 0, changedDense = 0;
  swirl.u.forEach([&](int32_t x, int32_t y, int32_t z, float u0) {
    const bool changed = pushed.u.at(x, y, z) != u0 || pushed.v.at(x, y, z) != swirl.v.at(x, y, z);
    if (changed) ++(x < 40 ? changedThin : changedDense);
  });
  EXPECT_EQ(changedThin, 0);
  EXPECT_GT(changedDense, 100);
}

// The force of each voxel is computed from the velocities before the launch:
// the in-place kernel gives what a copy of the field would give.
TEST_F(VorticityTest, InPlaceUpdateReadsTheOldVelocity) {
  activateTiles({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}});
  params_.vorticity = 30.0f;
  params_.dt = 0.5f;
  setHalf(sim_->density, [](int32_t, int32_t, int32_t) { return 1.0f; });
  setVelocity(swirlU, swirlV, [](int32_t x, int32_t y, int32_t z) { return 0.05f * std::sin(0.4f * (x + y + z)); });
  const Velocity v0 = readVelocity();
  applyVorticityConfinement(sim_, params_, activeCount());
  const Velocity v1 = readVelocity();
  // Recompute the force of a few voxels on the host from the old field and
  // the blurred magnitude the stage left (one pass: in pressureB).
  ASSERT_EQ(vorticityBlurPasses(30.0f, 0), 1);
  const HostField last = readFloat(sim_->pressureB);
  int32_t checked = 0;
  v0.u.forEach([&](int32_t x, int32_t y, int32_t z, float) {
    if (x < 1 || y < 1 || z < 1 || x > 62 || y > 62 || z > 30 || (x * 5 + y * 3 + z) % 53 != 0) return;
    if (!v0.u.contains(x + 1, y + 1, z + 1) || !v0.u.contains(x - 1, y - 1, z - 1)) return;
    auto curl = [&](int32_t a, int32_t b, int32_t c, float& ox, float& oy, float& oz) {
      ox = ((v0.w.at(a, b + 1, c) - v0.w.at(a, b - 1, c)) - (v0.v.at(a, b, c + 1) - v0.v.at(a, b, c - 1))) * 0.5f;
      oy = ((v0.u.at(a, b, c + 1) - v0.u.at(a, b, c - 1)) - (v0.w.at(a + 1, b, c) - v0.w.at(a - 1, b, c))) * 0.5f;
      oz = ((v0.v.at(a + 1, b, c) - v0.v.at(a - 1, b, c)) - (v0.u.at(a, b + 1, c) - v0.u.at(a, b - 1, c))) * 0.5f;
    };
    float ox, oy, oz;
    curl(x, y, z, ox, oy, oz);
    const float gx = (last.at(x + 1, y, z) - last.at(x - 1, y, z)) * 0.5f;
    const float gy = (last.at(x, y + 1, z) - last.at(x, y - 1, z)) * 0.5f;
    const float gz = (last.at(x, y, z + 1) - last.at(x, y, z - 1)) * 0.5f;
    const float l = std::sqrt(gx * gx + gy * gy + gz * gz) + 0.1f * std::sqrt(ox * ox + oy * oy + oz * oz) + 1e-6f;
    const float s = 30.0f;  // density 1: full weight
    const float fx = s * ((gy / l) * oz - (gz / l) * oy);
    const float fy = s * ((gz / l) * ox - (gx / l) * oz);
    EXPECT_NEAR(v1.u.at(x, y, z), halfRound(v0.u.at(x, y, z) + halfRound(0.5f * fx)),
                halfUlp(v0.u.at(x, y, z)) * 2.0f + 1e-4f);
    EXPECT_NEAR(v1.v.at(x, y, z), halfRound(v0.v.at(x, y, z) + halfRound(0.5f * fy)),
                halfUlp(v0.v.at(x, y, z)) * 2.0f + 1e-4f);
    ++checked;
  });
  EXPECT_GT(checked, 50);
}

// A vortex decays under the transport's numerical diffusion; confinement
// puts swirl back, so the enstrophy stays higher than without it.
TEST_F(VorticityTest, ConfinementKeepsEnstrophyOfADecayingVortex) {
  std::vector<double> result;
  for (float strength : {0.0f, 0.15f}) {
    activateTiles({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}});
    params_.dt = 1.0f;
    params_.vorticity = strength;
    setHalf(sim_->density, [](int32_t, int32_t, int32_t) { return 1.0f; });
    setVelocity(swirlU, swirlV, [](int32_t, int32_t, int32_t) { return 0.0f; });
    const Velocity v0 = readVelocity();
    const double initial = enstrophy(v0.u, v0.v, v0.w);
    for (int32_t step = 0; step < 3; ++step) {
      runAdvectionStage(this->step());
      stepHaloFillHalf3(this->step(), halfPool(sim_->velocityX), halfPool(sim_->velocityY),
                        halfPool(sim_->velocityZ), 1, 2);
      applyVorticityConfinement(sim_, params_, activeCount());
      sync();
    }
    const Velocity v = readVelocity();
    ASSERT_TRUE(v.u.allFinite() && v.v.allFinite() && v.w.allFinite());
    result.push_back(enstrophy(v.u, v.v, v.w) / initial);
  }
  EXPECT_LT(result[0], 0.98);        // the vortex decays on its own
  EXPECT_GT(result[1], result[0] * 1.02);
}

}  // namespace
}  // namespace transport_test
