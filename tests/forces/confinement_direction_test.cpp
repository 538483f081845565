// Direction of the confinement force on a field whose three vorticity
// components all vary: every component of the push against a host reference
// of eps w (N x omega), w the smoke-or-heat weight, and the push
// perpendicular to omega and to the gradient of the blurred |omega|, turning
// along N x omega (a flipped sign or a swapped axis in any one component
// breaks it).
#include "nmb_cuda.h"

#include "force_fixture.h"

#include "solver/vorticity.h"

#include <cmath>

namespace transport_test {
namespace {

using ConfinementDirectionTest = ForceTest;

struct Vec {
  float x, y, z;
};
Vec crossOf(Vec a, Vec b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
float dotOf(Vec a, Vec b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
float lengthOf(Vec a) { return std::sqrt(dotOf(a, a)); }

// Each velocity component varies along the other two axes and a little
// along its own, with unrelated phases: no curl component is zero or a copy
// of another.
float twistU(int32_t x, int32_t y, int32_t z) {
  return 0.3f * std::sin(0.21f * y + 0.13f * z + 0.4f) + 0.05f * std::cos(0.17f * x);
}
float twistV(int32_t x, int32_t, int32_t z) { return 0.25f * std::sin(0.17f * z + 0.11f * x + 1.1f); }
float twistW(int32_t x, int32_t y, int32_t) { return 0.35f * std::sin(0.19f * x + 0.23f * y + 2.0f); }

TEST_F(ConfinementDirectionTest, PushIsSTimesNCrossOmegaInEveryComponent) {
  activateTiles({{0, 0, 0}});
  const float strength = 10.0f, dt = 0.5f;
  params_.vorticity = strength;
  params_.dt = dt;
  // Density rising along x through the smoke window densLo..densHi, temperature
  // along y through the heat window 0.5..2: the weight is the larger ramp.
  setHalf(sim_->density, [](int32_t x, int32_t, int32_t) { return 0.02f + 0.02f * x; });
  setHalf(sim_->temperature, [](int32_t, int32_t y, int32_t) { return 0.3f + 0.06f * y; });
  setVelocity(twistU, twistV, twistW);
  const Velocity v0 = readVelocity();
  const HostField density = readHalf(sim_->density), temperature = readHalf(sim_->temperature);
  auto ramp = [](float t) {
    t = std::fmin(std::fmax(t, 0.0f), 1.0f);
    return t * t * (3.0f - 2.0f * t);
  };
  ASSERT_EQ(vorticityBlurPasses(strength, params_.smoothPasses), 1);
  applyVorticityConfinement(sim_, params_, activeCount());
  const Velocity v1 = readVelocity();
  const HostField blurred = readFloat(sim_->pressureB);  // the one blur pass's result

  auto velocityAt = [](const Velocity& v, int32_t x, int32_t y, int32_t z) {
    return Vec{v.u.at(x, y, z), v.v.at(x, y, z), v.w.at(x, y, z)};
  };
  // Halved central differences on the voxel grid.
  auto curlAt = [&](int32_t x, int32_t y, int32_t z) {
    const Vec xp = velocityAt(v0, x + 1, y, z), xm = velocityAt(v0, x - 1, y, z);
    const Vec yp = velocityAt(v0, x, y + 1, z), ym = velocityAt(v0, x, y - 1, z);
    const Vec zp = velocityAt(v0, x, y, z + 1), zm = velocityAt(v0, x, y, z - 1);
    return Vec{0.5f * ((yp.z - ym.z) - (zp.y - zm.y)), 0.5f * ((zp.x - zm.x) - (xp.z - xm.z)),
               0.5f * ((xp.y - xm.y) - (yp.x - ym.x))};
  };
  int32_t strong = 0;
  for (int32_t z = 2; z < 30; ++z)
    for (int32_t y = 2; y < 30; ++y)
      for (int32_t x = 2; x < 30; ++x) {
        const Vec omega = curlAt(x, y, z);
        const Vec grad{0.5f * (blurred.at(x + 1, y, z) - blurred.at(x - 1, y, z)),
                       0.5f * (blurred.at(x, y + 1, z) - blurred.at(x, y - 1, z)),
                       0.5f * (blurred.at(x, y, z + 1) - blurred.at(x, y, z - 1))};
        const float norm = lengthOf(grad) + 0.1f * lengthOf(omega) + 1e-6f;
        const Vec force = crossOf(Vec{grad.x / norm, grad.y / norm, grad.z / norm}, omega);
        const float weight = std::fmax(ramp((density.at(x, y, z) - params_.densLo) / (params_.densHi - params_.densLo)),
                                       ramp((temperature.at(x, y, z) - 0.5f) / 1.5f));
        const Vec before = velocityAt(v0, x, y, z), after = velocityAt(v1, x, y, z);
        const float expected[3] = {strength * weight * force.x, strength * weight * force.y,
                                   strength * weight * force.z};
        const float old[3] = {before.x, before.y, before.z}, got[3] = {after.x, after.y, after.z};
        for (int c = 0; c < 3; ++c) {
          const float increment = halfRound(dt * expected[c]);
          const float want = halfRound(old[c] + increment);
          ASSERT_NEAR(got[c], want, 2.0f * (halfUlp(increment) + halfUlp(want)) + 1e-6f)
              << "component " << c << " at " << x << "," << y << "," << z;
        }
        // The push as measured: perpendicular to omega and to the gradient,
        // along N x omega.
        const Vec push{after.x - before.x, after.y - before.y, after.z - before.z};
        const float p = lengthOf(push);
        if (p > 0.05f) {
          ASSERT_LT(std::fabs(dotOf(push, omega)), 0.02f * p * lengthOf(omega)) << x << "," << y << "," << z;
          ASSERT_LT(std::fabs(dotOf(push, grad)), 0.02f * p * lengthOf(grad)) << x << "," << y << "," << z;
          ASSERT_GT(dotOf(push, crossOf(grad, omega)), 0.0f) << x << "," << y << "," << z;
          ++strong;
        }
      }
  EXPECT_GT(strong, 28 * 28 * 28 / 8);  // the invariants ran on a good share of the tile
}

}  // namespace
}  // namespace transport_test
