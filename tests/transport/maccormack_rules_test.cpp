// The MacCormack corrections' own rules, checked voxel by voxel against a
// plain host reference: the velocity correction is A + 0.5 s e and a value
// outside the local range of the old velocity falls back to the plain
// advected value (not to the range's edge); the conservative scalar
// correction never leaves the range of the voxels its departure point lies
// between, and each tile is scaled back to its own unlimited total, so a
// tile without limiting keeps its values whatever another tile lost.
#include "nmb_cuda.h"

#include "transport_fixture.h"

#include "solver/scalar_advection.h"
#include "solver/velocity_advection.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace transport_test {
namespace {

// Trilinear sample of a core field at a point whose 2 x 2 x 2 cell lies in the core.
double trilinear(const HostField& f, double x, double y, double z) {
  const int32_t i = static_cast<int32_t>(std::floor(x)), j = static_cast<int32_t>(std::floor(y)),
                k = static_cast<int32_t>(std::floor(z));
  const double fx = x - i, fy = y - j, fz = z - k;
  double v = 0.0;
  for (int32_t c = 0; c < 8; ++c) {
    const int32_t dx = c & 1, dy = (c >> 1) & 1, dz = c >> 2;
    v += (dx ? fx : 1 - fx) * (dy ? fy : 1 - fy) * (dz ? fz : 1 - fz) * f.at(i + dx, j + dy, k + dz);
  }
  return v;
}

// Smallest and largest value of the 2 x 2 x 2 voxels from the floor of (x, y, z).
void cellRange(const HostField& f, double x, double y, double z, double* lo, double* hi) {
  const int32_t i = static_cast<int32_t>(std::floor(x)), j = static_cast<int32_t>(std::floor(y)),
                k = static_cast<int32_t>(std::floor(z));
  *lo = INFINITY;
  *hi = -INFINITY;
  for (int32_t c = 0; c < 8; ++c) {
    const double v = f.at(i + (c & 1), j + ((c >> 1) & 1), k + (c >> 2));
    *lo = std::min(*lo, v);
    *hi = std::max(*hi, v);
  }
}

// Velocity of the face that component c of voxel (x, y, z) sits on: the
// component itself, the other two the mean of their four faces around it.
void faceVelocity(const HostField* v[3], int32_t c, int32_t x, int32_t y, int32_t z, double vel[3]) {
  const int32_t e[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  for (int32_t o = 0; o < 3; ++o) {
    if (o == c) {
      vel[o] = v[o]->at(x, y, z);
      continue;
    }
    double sum = 0.0;
    for (int32_t a = 0; a < 2; ++a)
      for (int32_t b = 0; b < 2; ++b)
        sum += v[o]->at(x - a * e[c][0] + b * e[o][0], y - a * e[c][1] + b * e[o][1], z - a * e[c][2] + b * e[o][2]);
    vel[o] = 0.25 * sum;
  }
}

// A flow of about 1.5 voxels per step with sharp jumps in x velocity: the
// correction leaves the local range at many faces and stays inside at many.
TEST_F(TransportTest, VelocityCorrectionIsHalfTheErrorAndRevertsToThePlainValue) {
  activate({{0, 0, 0}});
  auto u = [](int32_t x, int32_t y, int32_t z) {
    return 1.1f + (std::sin(0.7f * x + 0.3f * z) > 0.0f ? 0.4f : -0.4f) + 0.2f * std::sin(0.5f * y);
  };
  auto v = [](int32_t x, int32_t, int32_t z) { return 0.5f * std::cos(0.45f * x - 0.2f * z); };
  auto w = [](int32_t x, int32_t y, int32_t) { return -0.7f + 0.3f * std::sin(0.6f * y + 0.3f * x); };
  setVelocity(u, v, w);
  uploadVelMacGate(nullptr, 0.0f, 0.0f, sim_->stream.stream);
  const HostField oldU = readHalf(sim_->velocityX), oldV = readHalf(sim_->velocityY), oldW = readHalf(sim_->velocityZ);
  const HostField* old[3] = {&oldU, &oldV, &oldW};
  const float dt = 1.0f, strength = 1.0f;
  const int32_t* list = sim_->activeList.as<int32_t>();
  launchAdvectVelocityTile(1, list, halfOf(sim_->velocityX), halfOf(sim_->velocityY), halfOf(sim_->velocityZ),
                           floatOf(sim_->pressureA), floatOf(sim_->pressureB), floatOf(sim_->divergence), dt, 1,
                           sim_->stream.stream);
  const HostField advU = readFloat(sim_->pressureA), advV = readFloat(sim_->pressureB),
                  advW = readFloat(sim_->divergence);
  const HostField* adv[3] = {&advU, &advV, &advW};
  for (ChannelPool* p : {&sim_->pressureA, &sim_->pressureB, &sim_->divergence})
    stepHaloFillFloat(step(), floatOf(*p), 1, 2);
  launchMacCormackVelocity(1, list, halfOf(sim_->velocityX), halfOf(sim_->velocityY), halfOf(sim_->velocityZ),
                           floatOf(sim_->pressureA), floatOf(sim_->pressureB), floatOf(sim_->divergence), dt, strength,
                           0, sim_->windShiftCell.as<int32_t>(), sim_->stream.stream);
  const HostField newU = readHalf(sim_->velocityX), newV = readHalf(sim_->velocityY), newW = readHalf(sim_->velocityZ);
  const HostField* got[3] = {&newU, &newV, &newW};
  EXPECT_EQ(readOverruns(), 0);
  // Away from the tile's border every read is a core voxel (|velocity| < 2).
  const double tol = 2.5e-3;  // one half rounding of values below 2, and float sums
  int32_t kept = 0, reverted = 0;
  for (int32_t c = 0; c < 3; ++c)
    for (int32_t z = 4; z < 28; ++z)
      for (int32_t y = 4; y < 28; ++y)
        for (int32_t x = 4; x < 28; ++x) {
          double vel[3];
          faceVelocity(old, c, x, y, z, vel);
          const double a = adv[c]->at(x, y, z);
          const double e = old[c]->at(x, y, z) - trilinear(*adv[c], x + dt * vel[0], y + dt * vel[1], z + dt * vel[2]);
          const double corrected = a + 0.5 * strength * e;
          double lo, hi;
          cellRange(*old[c], x - dt * vel[0], y - dt * vel[1], z - dt * vel[2], &lo, &hi);
          const double value = got[c]->at(x, y, z);
          if (corrected > lo + tol && corrected < hi - tol) {
            ASSERT_NEAR(value, corrected, tol) << "component " << c << " at " << x << "," << y << "," << z;
            // A full-error correction would be told apart here.
            if (std::fabs(0.5 * strength * e) > 4 * tol) ++kept;
          } else if (corrected < lo - tol || corrected > hi + tol) {
            ASSERT_NEAR(value, a, tol) << "component " << c << " at " << x << "," << y << "," << z;
            // The range's edge would be told apart here.
            if (std::fabs(a - std::clamp(corrected, lo, hi)) > 4 * tol) ++reverted;
          }
        }
  EXPECT_GT(kept, 500);
  EXPECT_GT(reverted, 200);
}

// A sharp slab of smoke moved by a fractional flow: every corrected value
// (before any rescale) lies in the range of the old values of the cell its
// departure point lies in, so the step makes no new extrema.
TEST_F(TransportTest, ScalarCorrectionStaysInTheRangeOfItsDepartureCell) {
  activate({{0, 0, 0}});
  auto slab = [](int32_t x, int32_t y, int32_t z) {
    return (x >= 10 && x < 20 && y >= 6 && y < 26 && z >= 6 && z < 26) ? 1.0f : 0.0f;
  };
  setHalf(sim_->density, slab);
  const float vel[3] = {0.6f, 0.35f, -0.25f};
  setUniformVelocity(vel[0], vel[1], vel[2]);
  const HostField before = readHalf(sim_->density);
  const TransportStep s = step();
  stepAdvectScalarTileSurfaces(s, halfOf(sim_->density), floatOf(sim_->pressureA));
  stepTapNeutralTile(s, halfOf(sim_->density), floatOf(sim_->pressureA));
  stepHaloFillFloat(s, floatOf(sim_->pressureA), 0, 2);
  stepMacCormackScalarCons(s, halfOf(sim_->density), floatOf(sim_->pressureA), "density", 1);
  const HostField corrected = readFloat(sim_->divergence);  // limited, not yet rescaled
  EXPECT_GT(readMassSums()[2], 0) << "the limiter had nothing to clip";
  EXPECT_LE(corrected.max(), 1.0f);
  EXPECT_GE(corrected.min(), 0.0f);
  int32_t edge = 0;
  for (int32_t z = 2; z < 30; ++z)
    for (int32_t y = 2; y < 30; ++y)
      for (int32_t x = 2; x < 30; ++x) {
        double lo, hi;
        cellRange(before, x - vel[0], y - vel[1], z - vel[2], &lo, &hi);
        const float value = corrected.at(x, y, z);
        ASSERT_GE(value, lo - 1e-6) << x << "," << y << "," << z;
        ASSERT_LE(value, hi + 1e-6) << x << "," << y << "," << z;
        edge += lo < hi ? 1 : 0;
      }
  EXPECT_GT(edge, 1000);
}

// Two tiles apart: sharp checker cubes in a flow (the limiter clips, so
// that tile's factor is not 1) and a still blob (nothing to limit). Each tile returns to its
// own unlimited total: the still tile keeps every value, the moving one is
// scaled as a whole, and the channel's total is the unlimited total.
TEST_F(TransportTest, EachTileReturnsToItsOwnUnlimitedTotal) {
  activate({{0, 0, 0}, {2, 0, 0}});
  auto field = [](int32_t x, int32_t y, int32_t z) {
    if (x < 32) {  // a checker of 2-voxel cubes: edges everywhere
      const bool in = x >= 6 && x < 26 && y >= 6 && y < 26 && z >= 6 && z < 26;
      return in && ((x / 2 + y / 2 + z / 2) % 2 == 0) ? 1.0f : 0.0f;
    }
    const float dx = x - 80.0f, dy = y - 16.0f, dz = z - 16.0f;
    return 0.5f * std::exp(-(dx * dx + dy * dy + dz * dz) / 10.0f);
  };
  setHalf(sim_->density, field);
  auto firstTileOnly = [](float speed) {
    return [speed](int32_t x, int32_t, int32_t) { return x < 32 ? speed : 0.0f; };
  };
  setVelocity(firstTileOnly(0.7f), firstTileOnly(0.3f), firstTileOnly(-0.45f));
  const HostField before = readHalf(sim_->density);
  const TransportStep s = step();
  stepAdvectScalarTileSurfaces(s, halfOf(sim_->density), floatOf(sim_->pressureA));
  stepTapNeutralTile(s, halfOf(sim_->density), floatOf(sim_->pressureA));
  stepHaloFillFloat(s, floatOf(sim_->pressureA), 0, 2);
  stepMacCormackScalarCons(s, halfOf(sim_->density), floatOf(sim_->pressureA), "density", 1);
  const HostField after = readHalf(sim_->density);
  const HostField corrected = readFloat(sim_->divergence);
  const std::vector<long long> sums = readMassSums();
  ASSERT_GT(sums[2], 0) << "the moving slab's limiter should have clipped";
  double movingAfter = 0.0, movingCorrected = 0.0;
  after.forEach([&](int32_t x, int32_t y, int32_t z, float v) {
    if (x >= 32) {
      ASSERT_EQ(v, before.at(x, y, z)) << "the still tile changed at " << x << "," << y << "," << z;
    } else {
      movingAfter += v;
      movingCorrected += corrected.at(x, y, z);
    }
  });
  // The moving tile: one factor for the whole tile, away from 1.
  const double k = movingAfter / movingCorrected;
  std::printf("  moving tile factor %.4f\n", k);
  EXPECT_GT(std::fabs(k - 1.0), 2e-3);
  after.forEach([&](int32_t x, int32_t y, int32_t z, float v) {
    if (x < 32 && corrected.at(x, y, z) > 0.05f)
      ASSERT_NEAR(v, k * corrected.at(x, y, z), 2e-3) << x << "," << y << "," << z;
  });
  const double unlimited = static_cast<double>(sums[1] - sums[0]) / 1048576.0;
  EXPECT_NEAR(after.sum(), unlimited, 1e-3 * unlimited);
}

}  // namespace
}  // namespace transport_test
