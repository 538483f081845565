// Velocity advection (both paths, the gate, the revert limiter) and the
// diffusion and colour kernels.
#include "nmb_cuda.h"

#include "transport_fixture.h"

#include "solver/diffusion.h"
#include "solver/velocity_advection.h"

#include <cmath>

namespace transport_test {
namespace {

// A uniform velocity is unchanged by advection, correction and band limit,
// on the MacCormack path and the in-place path alike; the in-place path
// touches no scratch pool.
TEST_F(TransportTest, UniformVelocityIsUnchangedByVelocityAdvection) {
  activate({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}});
  for (float velMac : {1.0f, 0.0f}) {
    params_.velMac = velMac;
    setUniformVelocity(2.5f, -1.25f, 0.75f);
    fillFloatBlocks(sim_->pressureA, [](int32_t, int32_t, int32_t) { return 123.0f; });
    const std::vector<uint8_t> scratch = readBlocks(sim_->pressureA, 4);
    uploadVelMacGate(nullptr, 0.0f, 0.0f, sim_->stream.stream);
    stepAdvectVelocity(step());
    EXPECT_EQ(readHalf(sim_->velocityX).min(), 2.5f) << velMac;
    EXPECT_EQ(readHalf(sim_->velocityX).max(), 2.5f) << velMac;
    EXPECT_EQ(readHalf(sim_->velocityY).min(), -1.25f) << velMac;
    EXPECT_EQ(readHalf(sim_->velocityY).max(), -1.25f) << velMac;
    EXPECT_EQ(readHalf(sim_->velocityZ).min(), 0.75f) << velMac;
    EXPECT_EQ(readHalf(sim_->velocityZ).max(), 0.75f) << velMac;
    if (velMac == 0.0f) EXPECT_EQ(readBlocks(sim_->pressureA, 4), scratch) << "the in-place path wrote scratch";
  }
  EXPECT_EQ(readOverruns(), 0);
}

// A velocity pattern carried by a uniform whole-voxel flow in z moves
// exactly on both paths (the MacCormack correction is zero there).
TEST_F(TransportTest, VelocityPatternMovesWithAWholeVoxelFlow) {
  activate({{0, 0, 0}, {0, 0, 1}});
  auto wz = [](int32_t, int32_t, int32_t) { return 1.0f; };
  auto ux = [](int32_t, int32_t, int32_t z) {
    return (z > 4 && z < 58) ? 0.5f * std::sin(0.3f * z) : 0.0f;
  };
  for (float velMac : {1.0f, 0.0f}) {
    params_.velMac = velMac;
    setVelocity(ux, [](int32_t, int32_t, int32_t) { return 0.0f; }, wz);
    uploadVelMacGate(nullptr, 0.0f, 0.0f, sim_->stream.stream);
    stepAdvectVelocity(step());
    const HostField got = readHalf(sim_->velocityX);
    got.forEach([&](int32_t x, int32_t y, int32_t z, float v) {
      // x faces see w interpolated from the z faces: still 1 inside the flow.
      // At x = 0 and 31 the backtrace's x part reaches edge aprons toward the
      // missing diagonal tiles, which clamp to their own tile's core.
      if (z >= 1 && x > 0 && x < 31) ASSERT_EQ(v, halfRound(ux(x, y, z - 1))) << velMac << " at " << x << "," << y << "," << z;
    });
  }
}

// The gate fades the correction out where there is no smoke: with a density
// gate over an empty channel, the gated correction equals the plain
// semi-Lagrangian result; with dense smoke it equals the ungated correction;
// with smoke inside the gate's range it is the ungated correction at the
// strength of the smoothstep of the density over that range.
TEST_F(TransportTest, VelocityGateFadesTheCorrectionWithoutSmoke) {
  activate({{0, 0, 0}});
  auto u = [](int32_t x, int32_t y, int32_t z) { return 1.0f + 0.5f * std::sin(0.4f * x + 0.3f * y + 0.2f * z); };
  auto v = [](int32_t x, int32_t, int32_t z) { return 0.3f * std::cos(0.25f * x - 0.35f * z); };
  auto w = [](int32_t, int32_t y, int32_t) { return 0.2f * std::sin(0.5f * y); };
  const int32_t* list = sim_->activeList.as<int32_t>();
  auto run = [&](float densityValue, bool gated, float strength = 1.0f) {
    setVelocity(u, v, w);
    setHalf(sim_->density, [=](int32_t, int32_t, int32_t) { return densityValue; });
    if (gated) {
      uploadVelMacGate(halfOf(sim_->density), 0.0f, 0.1f, sim_->stream.stream);
    } else {
      uploadVelMacGate(nullptr, 0.0f, 0.0f, sim_->stream.stream);
    }
    launchAdvectVelocityTile(1, list, halfOf(sim_->velocityX), halfOf(sim_->velocityY), halfOf(sim_->velocityZ),
                             floatOf(sim_->pressureA), floatOf(sim_->pressureB), floatOf(sim_->divergence), 1.0f, 1,
                             sim_->stream.stream);
    const HostField plain = readFloat(sim_->pressureA);
    stepHaloFillFloat(step(), floatOf(sim_->pressureA), 1, 2);
    stepHaloFillFloat(step(), floatOf(sim_->pressureB), 1, 2);
    stepHaloFillFloat(step(), floatOf(sim_->divergence), 1, 2);
    launchMacCormackVelocity(1, list, halfOf(sim_->velocityX), halfOf(sim_->velocityY), halfOf(sim_->velocityZ),
                             floatOf(sim_->pressureA), floatOf(sim_->pressureB), floatOf(sim_->divergence), 1.0f,
                             strength, 0, sim_->windShiftCell.as<int32_t>(), sim_->stream.stream);
    return std::make_pair(plain, readHalf(sim_->velocityX));
  };
  const auto [plainEmpty, gatedEmpty] = run(0.0f, true);
  gatedEmpty.forEach([&](int32_t x, int32_t y, int32_t z, float value) {
    ASSERT_EQ(value, halfRound(plainEmpty.at(x, y, z))) << x << "," << y << "," << z;
  });
  const auto [plainDense, gatedDense] = run(0.5f, true);
  const auto [plainFree, ungated] = run(0.5f, false);
  EXPECT_EQ(gatedDense.cores, ungated.cores);
  // The correction does something somewhere, and every value stayed in range.
  int32_t corrected = 0;
  ungated.forEach([&](int32_t x, int32_t y, int32_t z, float value) {
    if (value != halfRound(plainFree.at(x, y, z))) ++corrected;
  });
  EXPECT_GT(corrected, 100);
  EXPECT_TRUE(ungated.allFinite());
  // Density 0.03 of the range 0 .. 0.1: the correction at smoothstep(0.3).
  const float t = halfRound(0.03f) / 0.1f;
  const auto [plainPart, gatedPart] = run(0.03f, true);
  const auto [plainScaled, scaled] = run(0.03f, false, t * t * (3.0f - 2.0f * t));
  scaled.forEach([&](int32_t x, int32_t y, int32_t z, float value) {
    ASSERT_NEAR(gatedPart.at(x, y, z), value, 2e-3f * std::fabs(value) + 1e-6f) << x << "," << y << "," << z;
  });
  uploadVelMacGate(nullptr, 0.0f, 0.0f, sim_->stream.stream);
  EXPECT_FALSE(velMacGateOn());
}

// The gate of a velocity component is the denser of the two voxels sharing
// its face (the voxel and its neighbour one step down that component's
// axis): over a patchwork of dense and empty voxels, each component keeps
// the full correction where either voxel of its face is dense and the plain
// semi-Lagrangian value where both are empty.
TEST_F(TransportTest, VelocityGateReadsBothVoxelsOfEachFace) {
  activate({{0, 0, 0}});
  auto u = [](int32_t x, int32_t y, int32_t z) { return 1.0f + 0.5f * std::sin(0.4f * x + 0.3f * y + 0.2f * z); };
  auto v = [](int32_t x, int32_t y, int32_t z) { return 0.6f * std::cos(0.25f * x - 0.35f * z + 0.3f * y); };
  auto w = [](int32_t x, int32_t y, int32_t z) { return 0.8f * std::sin(0.5f * y - 0.2f * x + 0.45f * z); };
  // Blocks of 3 x 4 x 5 voxels, dense and empty in turn on every axis.
  auto dense = [](int32_t x, int32_t y, int32_t z) { return (x / 3 + y / 4 + z / 5) % 2 == 0; };
  const int32_t* list = sim_->activeList.as<int32_t>();
  ChannelPool* plainPools[3] = {&sim_->pressureA, &sim_->pressureB, &sim_->divergence};
  auto run = [&](bool gated, HostField plain[3]) {
    setVelocity(u, v, w);
    setHalf(sim_->density, [&](int32_t x, int32_t y, int32_t z) { return dense(x, y, z) ? 0.5f : 0.0f; });
    uploadVelMacGate(gated ? halfOf(sim_->density) : nullptr, 0.0f, gated ? 0.1f : 0.0f, sim_->stream.stream);
    launchAdvectVelocityTile(1, list, halfOf(sim_->velocityX), halfOf(sim_->velocityY), halfOf(sim_->velocityZ),
                             floatOf(sim_->pressureA), floatOf(sim_->pressureB), floatOf(sim_->divergence), 1.0f, 1,
                             sim_->stream.stream);
    for (int32_t c = 0; c < 3; ++c) {
      if (plain) plain[c] = readFloat(*plainPools[c]);
      stepHaloFillFloat(step(), floatOf(*plainPools[c]), 1, 2);
    }
    launchMacCormackVelocity(1, list, halfOf(sim_->velocityX), halfOf(sim_->velocityY), halfOf(sim_->velocityZ),
                             floatOf(sim_->pressureA), floatOf(sim_->pressureB), floatOf(sim_->divergence), 1.0f, 1.0f,
                             0, sim_->windShiftCell.as<int32_t>(), sim_->stream.stream);
    return std::vector<HostField>{readHalf(sim_->velocityX), readHalf(sim_->velocityY), readHalf(sim_->velocityZ)};
  };
  HostField plain[3];
  const std::vector<HostField> gated = run(true, plain);
  const std::vector<HostField> ungated = run(false, nullptr);
  const char* names[3] = {"u", "v", "w"};
  for (int32_t c = 0; c < 3; ++c) {
    int32_t wrong = 0, plainFaces = 0, correctedFaces = 0;
    gated[size_t(c)].forEach([&](int32_t x, int32_t y, int32_t z, float value) {
      const int32_t d[3] = {c == 0, c == 1, c == 2};
      if (x - d[0] < 0 || y - d[1] < 0 || z - d[2] < 0) return;  // the face's other voxel is in the apron
      const bool gate = dense(x, y, z) || dense(x - d[0], y - d[1], z - d[2]);
      const float want = gate ? ungated[size_t(c)].at(x, y, z) : halfRound(plain[c].at(x, y, z));
      if (value != want) ++wrong;
      if (!gate) ++plainFaces;
      if (gate && want != halfRound(plain[c].at(x, y, z))) ++correctedFaces;
    });
    EXPECT_EQ(wrong, 0) << names[c];
    EXPECT_GT(plainFaces, 1000) << names[c];
    EXPECT_GT(correctedFaces, 1000) << names[c];
  }
  uploadVelMacGate(nullptr, 0.0f, 0.0f, sim_->stream.stream);
}

TEST(DiffusionPasses, OneStablePassPerHalfUnit) {
  EXPECT_EQ(diffusionPasses(0.2f), 1);
  EXPECT_EQ(diffusionPasses(0.5f), 1);
  EXPECT_EQ(diffusionPasses(1.3f), 3);
  EXPECT_NEAR(1.3f / diffusionPasses(1.3f), 0.4333f, 1e-4f);
}

// Diffusion keeps a constant and the total of content away from the border,
// and spreads a spike into its six neighbours.
TEST_F(TransportTest, DiffusionKeepsConstantsAndMass) {
  activate({{0, 0, 0}, {1, 0, 0}});
  setHalf(sim_->temperature, [](int32_t, int32_t, int32_t) { return 0.625f; });
  // The constant holds wherever the six neighbours are in the active tiles.
  stepDiffuseScalar(step(), halfOf(sim_->temperature), 1.3f);
  const HostField flat = readHalf(sim_->temperature);
  flat.forEach([&](int32_t x, int32_t y, int32_t z, float v) {
    if (x >= 3 && x < 61 && y >= 3 && y < 29 && z >= 3 && z < 29) ASSERT_EQ(v, 0.625f) << x << "," << y << "," << z;
  });
  auto blob = [](int32_t x, int32_t y, int32_t z) {
    const float r2 = (x - 32.0f) * (x - 32.0f) + (y - 16.0f) * (y - 16.0f) + (z - 16.0f) * (z - 16.0f);
    return std::exp(-r2 / 8.0f);
  };
  setHalf(sim_->density, blob);
  const double before = readHalf(sim_->density).sum();
  const float peak = readHalf(sim_->density).max();
  stepDiffuseScalar(step(), halfOf(sim_->density), 0.4f);
  const HostField after = readHalf(sim_->density);
  EXPECT_NEAR(after.sum(), before, 2e-3 * before);
  EXPECT_LT(after.max(), peak);
  setHalf(sim_->density, [](int32_t x, int32_t y, int32_t z) { return x == 32 && y == 16 && z == 16 ? 1.0f : 0.0f; });
  stepDiffuseScalar(step(), halfOf(sim_->density), 0.3f);
  const HostField spike = readHalf(sim_->density);
  EXPECT_EQ(spike.at(32, 16, 16), halfRound(0.7f));
  EXPECT_EQ(spike.at(31, 16, 16), halfRound(0.05f));  // the neighbour across the tile border
  EXPECT_EQ(spike.at(32, 16, 17), halfRound(0.05f));
}

// Colour diffuses toward the density-weighted neighbour mean, and not at all
// where no neighbour holds density.
TEST_F(TransportTest, ColourDiffusionFollowsTheDensity) {
  activate({{0, 0, 0}});
  // Green a half and blue a quarter of red: each channel diffuses on its own.
  auto red = [](int32_t x, int32_t, int32_t) { return x < 16 ? 1.0f : 0.0f; };
  setHalf(sim_->colourR, red);
  setHalf(sim_->colourG, [&](int32_t x, int32_t y, int32_t z) { return 0.5f * red(x, y, z); });
  setHalf(sim_->colourB, [&](int32_t x, int32_t y, int32_t z) { return 0.25f * red(x, y, z); });
  // Density only in the left half of the tile.
  setHalf(sim_->density, [](int32_t x, int32_t, int32_t) { return x < 16 ? 1.0f : 0.0f; });
  launchDiffuseColorWeightedRGB(1, sim_->activeList.as<int32_t>(), halfOf(sim_->colourR), halfOf(sim_->colourG),
                                halfOf(sim_->colourB), halfOf(sim_->density), 0.5f, sim_->stream.stream);
  const HostField r = readHalf(sim_->colourR);
  // x = 16 has one dense neighbour (x = 15, colour 1): it moves halfway to 1.
  EXPECT_EQ(r.at(16, 10, 10), 0.5f);
  // x = 20: no neighbour density, unchanged.
  EXPECT_EQ(r.at(20, 10, 10), 0.0f);
  // x = 15: dense neighbours all hold colour 1 (x = 16 has no density): unchanged.
  EXPECT_EQ(r.at(15, 10, 10), 1.0f);
  const HostField g = readHalf(sim_->colourG), b = readHalf(sim_->colourB);
  r.forEach([&](int32_t x, int32_t y, int32_t z, float v) {
    ASSERT_EQ(g.at(x, y, z), 0.5f * v) << x << "," << y << "," << z;
    ASSERT_EQ(b.at(x, y, z), 0.25f * v) << x << "," << y << "," << z;
  });
}

// Colour advection weights the trilinear corners by density: colour carried
// from a dense voxel wins over one from a thin voxel, in proportion to both
// the trilinear weight and the density. Stripes along x of unequal density,
// each channel with its own pair of colours, a departure 0.3 back along x:
// corner x - 1 weighs 0.3 d(x - 1), corner x 0.7 d(x).
TEST_F(TransportTest, ColourAdvectionWeightsByDensity) {
  activate({{0, 0, 0}});
  setUniformVelocity(0.3f, 0.0f, 0.0f);
  const float colour[3][2] = {{0.2f, 0.8f}, {0.7f, 0.35f}, {0.1f, 0.6f}};  // even x, odd x
  ChannelPool* channels[3] = {&sim_->colourR, &sim_->colourG, &sim_->colourB};
  for (int ch = 0; ch < 3; ++ch)
    setHalf(*channels[ch], [&, ch](int32_t x, int32_t, int32_t) { return colour[ch][x & 1]; });
  // Dense on even x, thin on odd x; the density also changes along y and z,
  // where no corner of the departure point lies.
  auto density = [](int32_t x, int32_t y, int32_t z) {
    return ((x & 1) ? 0.15f : 0.9f) * (1.0f + 0.02f * float(y) + 0.01f * float(z));
  };
  setHalf(sim_->density, density);
  stepHaloFillHalf(step(), halfOf(sim_->density), 0, 2);
  launchAdvectColorWeightedRGB(1, sim_->activeList.as<int32_t>(), halfOf(sim_->colourR), halfOf(sim_->colourG),
                               halfOf(sim_->colourB), halfOf(sim_->density), halfOf(sim_->velocityX),
                               halfOf(sim_->velocityY), halfOf(sim_->velocityZ), 1.0f, 1,
                               sim_->windShiftCell.as<int32_t>(), sim_->stream.stream);
  const float f = 1.0f - halfRound(0.3f);  // weight of corner x
  for (int ch = 0; ch < 3; ++ch) {
    const HostField got = readHalf(*channels[ch]);
    for (int32_t x = 2; x < 30; ++x)
      for (const auto& [y, z] : {std::pair{8, 8}, std::pair{3, 21}, std::pair{27, 5}}) {
        const float back = (1.0f - f) * halfRound(density(x - 1, y, z)), here = f * halfRound(density(x, y, z));
        const float want = (back * halfRound(colour[ch][(x - 1) & 1]) + here * halfRound(colour[ch][x & 1])) /
                           (back + here);
        ASSERT_NEAR(got.at(x, y, z), want, 2e-3f) << "channel " << ch << " at " << x << "," << y << "," << z;
      }
  }
  EXPECT_EQ(readOverruns(), 0);
}

// Colour advection against a host reference on smooth, unequal fields: the
// departure point x - dt u is sampled trilinearly with density weights, its
// corners found by rounding down, also where it reaches into the apron.
TEST_F(TransportTest, ColourAdvectionMatchesADensityWeightedReferenceIntoTheApron) {
  activate({{0, 0, 0}});
  // Red, green and blue rise along different axes.
  const VoxelFn colours[3] = {[](int32_t x, int32_t y, int32_t z) { return 0.2f + 0.03f * x + 0.011f * y + 0.007f * z; },
                              [](int32_t x, int32_t y, int32_t z) { return 0.9f - 0.008f * x + 0.025f * y - 0.004f * z; },
                              [](int32_t x, int32_t y, int32_t z) { return 0.3f + 0.005f * x - 0.006f * y + 0.028f * z; }};
  ChannelPool* channels[3] = {&sim_->colourR, &sim_->colourG, &sim_->colourB};
  const VoxelFn density = [](int32_t x, int32_t y, int32_t z) {
    return 0.4f + 0.3f * std::sin(0.7f * x + 0.2f) * std::cos(0.45f * y - 0.3f * z);
  };
  struct Case {
    float u, v, w;
  };
  const Case cases[] = {{0.35f, 0.6f, 0.8f}, {1.4f, 0.3f, 0.55f}};
  for (const Case& c : cases) {
    for (int ch = 0; ch < 3; ++ch) fillHalfBlocks(*channels[ch], colours[ch]);
    fillHalfBlocks(sim_->density, density);
    setUniformVelocity(c.u, c.v, c.w);
    launchAdvectColorWeightedRGB(1, sim_->activeList.as<int32_t>(), halfOf(sim_->colourR), halfOf(sim_->colourG),
                                 halfOf(sim_->colourB), halfOf(sim_->density), halfOf(sim_->velocityX),
                                 halfOf(sim_->velocityY), halfOf(sim_->velocityZ), 1.0f, 1,
                                 sim_->windShiftCell.as<int32_t>(), sim_->stream.stream);
    const float vel[3] = {halfRound(c.u), halfRound(c.v), halfRound(c.w)};
    for (int ch = 0; ch < 3; ++ch) {
      const VoxelFn& colour = colours[ch];
      readHalf(*channels[ch]).forEach([&](int32_t x, int32_t y, int32_t z, float got) {
        const float p[3] = {x - vel[0], y - vel[1], z - vel[2]};
        int32_t lo[3];
        float f[3];
        for (int a = 0; a < 3; ++a) {
          lo[a] = static_cast<int32_t>(std::floor(p[a]));
          f[a] = p[a] - lo[a];
        }
        double sum = 0.0, mass = 0.0;
        for (int32_t k = 0; k < 8; ++k) {
          const int32_t i = lo[0] + (k & 1), j = lo[1] + ((k >> 1) & 1), l = lo[2] + (k >> 2);
          const double w = ((k & 1) ? f[0] : 1.0f - f[0]) * (((k >> 1) & 1) ? f[1] : 1.0f - f[1]) *
                           ((k >> 2) ? f[2] : 1.0f - f[2]) * halfRound(density(i, j, l));
          sum += w * halfRound(colour(i, j, l));
          mass += w;
        }
        ASSERT_NEAR(got, sum / mass, 2e-3) << "channel " << ch << " u " << c.u << " at " << x << "," << y << "," << z;
      });
    }
    EXPECT_EQ(readOverruns(), 0);
  }
}

}  // namespace
}  // namespace transport_test
