// Scalar advection: exact whole-voxel transport across tile borders, the
// slice-ring guard of the in-place kernels, mass bookkeeping of the
// conservative MacCormack path and the positivity pass, the tap-neutral fix,
// the trilinear fallback near surfaces and the density stage's samples that
// never reach into a collider.
#include "nmb_cuda.h"

#include "transport_fixture.h"

#include "solver/diffusion.h"
#include "solver/halo_fill.h"
#include "solver/scalar_advection.h"
#include "core/surface_distance.h"

#include <cmath>

namespace transport_test {
namespace {

// A smooth positive pattern that is zero within `margin` voxels of the box
// [lo, hi) on every axis, so nothing leaves the active tiles.
VoxelFn boxedPattern(Coord lo, Coord hi, int32_t margin) {
  return [=](int32_t x, int32_t y, int32_t z) {
    const bool inside = x >= lo.x * 32 + margin && x < hi.x * 32 - margin && y >= lo.y * 32 + margin &&
                        y < hi.y * 32 - margin && z >= lo.z * 32 + margin && z < hi.z * 32 - margin;
    if (!inside) return 0.0f;
    return 0.4f + 0.25f * std::sin(0.37f * x) * std::cos(0.23f * y) + 0.15f * std::sin(0.29f * z + 0.5f * x);
  };
}

std::vector<Coord> block2x2x2() {
  std::vector<Coord> tiles;
  for (int32_t z = 0; z < 2; ++z)
    for (int32_t y = 0; y < 2; ++y)
      for (int32_t x = 0; x < 2; ++x) tiles.push_back({x, y, z});
  return tiles;
}


struct ShiftCase {
  const char* name;
  int32_t sx, sy, sz;  // voxels per substep
};

class WholeVoxelShift : public TransportTest, public ::testing::WithParamInterface<ShiftCase> {};

// A velocity that moves the field by one whole voxel per substep on each
// axis (a backtrace stays inside the inner apron, which samples clamp to) moves it
// exactly, across the faces, edges and corners between tiles, with every
// scheme: the trilinear and the cubic sample, the in-place ring, and the
// full conservative MacCormack correction with its rescale.
TEST_P(WholeVoxelShift, MovesTheFieldExactly) {
  const ShiftCase c = GetParam();
  activate(block2x2x2());
  const VoxelFn field = boxedPattern({0, 0, 0}, {2, 2, 2}, 5);
  setUniformVelocity(static_cast<float>(c.sx), static_cast<float>(c.sy), static_cast<float>(c.sz));
  auto expectShifted = [&](const HostField& got, const char* scheme) {
    int32_t bad = 0;
    got.forEach([&](int32_t x, int32_t y, int32_t z, float v) {
      const float want = halfRound(field(x - c.sx, y - c.sy, z - c.sz));
      if (v != want && ++bad <= 3)
        ADD_FAILURE() << scheme << " at " << x << "," << y << "," << z << ": " << v << " != " << want;
    });
    EXPECT_EQ(bad, 0) << scheme;
  };
  const TransportStep s = step();
  const int32_t* list = sim_->activeList.as<int32_t>();
  for (int32_t highOrder = 0; highOrder < 2; ++highOrder) {
    setHalf(sim_->density, field);
    launchAdvectScalarTile(activeCount(), list, halfOf(sim_->density), halfOf(sim_->velocityX),
                           halfOf(sim_->velocityY), halfOf(sim_->velocityZ), floatOf(sim_->pressureA), 1.0f, 1,
                           highOrder, nullptr, nullptr, sim_->stream.stream);
    expectShifted(readFloat(sim_->pressureA), highOrder ? "cubic" : "trilinear");
  }
  setHalf(sim_->temperature, field);
  stepAdvectScalarInPlace(s, halfOf(sim_->temperature));
  expectShifted(readHalf(sim_->temperature), "in-place");
  EXPECT_EQ(readOverruns(), 0);

  setHalf(sim_->density, field);
  stepAdvectScalarTileSurfaces(s, halfOf(sim_->density), floatOf(sim_->pressureA));
  stepTapNeutralTile(s, halfOf(sim_->density), floatOf(sim_->pressureA));
  stepHaloFillFloat(s, floatOf(sim_->pressureA), 0, 2);
  stepMacCormackScalarCons(s, halfOf(sim_->density), floatOf(sim_->pressureA), "density", 1);
  expectShifted(readHalf(sim_->density), "MacCormack");
  const std::vector<long long> sums = readMassSums();
  EXPECT_EQ(sums[0], 0);
  EXPECT_EQ(sums[2], 0);
  // The error scratch is left at zero in every core voxel.
  EXPECT_EQ(readFloat(sim_->pressureB).max(), 0.0f);
  EXPECT_EQ(readFloat(sim_->pressureB).min(), 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Transport, WholeVoxelShift,
                         ::testing::Values(ShiftCase{"PlusX", 1, 0, 0}, ShiftCase{"MinusY", 0, -1, 0},
                                           ShiftCase{"PlusZ", 0, 0, 1}, ShiftCase{"MinusZ", 0, 0, -1},
                                           ShiftCase{"Diagonal", 1, -1, 1}, ShiftCase{"Still", 0, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Host model of the in-place ring guard: the departure z, pulled up to the
// oldest slice the ring still holds when it reaches further back.
float guardedDepartureZ(int32_t z, float pz, int32_t* overruns) {
  const float clamped = std::fmin(std::fmax(pz, -1.9999f), 32.9999f);
  if (std::floor(clamped) < static_cast<float>(z - 7)) {
    ++*overruns;
    return static_cast<float>(z - 7);
  }
  return clamped;
}

// Host trilinear sample along z only (x and y at voxel centres).
float sampleColumnZ(const std::vector<float>& column, float pz) {
  const float fl = std::floor(pz);
  const int32_t i = static_cast<int32_t>(fl);
  auto v = [&](int32_t k) { return column[k + 2]; };
  return v(i) + (v(i + 1) - v(i)) * (pz - fl);
}

// A backtrace that reaches further down than the write-back ring holds is
// pulled up to the ring's oldest slice: the result equals sampling the
// values from before the launch there, never a value the launch wrote, and
// every such voxel is counted in the overrun cell.
TEST_F(TransportTest, InPlaceRingNeverReadsWrittenSlices) {
  activate({{0, 0, 0}});
  const float w = 10.5f;
  setUniformVelocity(0.0f, 0.0f, w);
  auto field = [](int32_t x, int32_t y, int32_t z) { return 0.1f + 0.02f * z + 0.001f * (x + y); };
  struct Kernel {
    const char* name;
    ChannelPool* pool;
  };
  for (const Kernel& k : {Kernel{"scalar", &sim_->temperature}, Kernel{"colour", &sim_->colourR}}) {
    clearOverruns();
    setHalf(*k.pool, field);
    const HostField before = readHalf(*k.pool);
    if (k.pool == &sim_->temperature) {
      stepAdvectScalarInPlace(step(), halfOf(sim_->temperature));
    } else {
      // Without density the colour takes plain trilinear weights.
      setHalf(sim_->colourG, field);
      setHalf(sim_->colourB, field);
      launchAdvectColorWeightedRGB(1, sim_->activeList.as<int32_t>(), halfOf(sim_->colourR), halfOf(sim_->colourG),
                                   halfOf(sim_->colourB), halfOf(sim_->density), halfOf(sim_->velocityX),
                                   halfOf(sim_->velocityY), halfOf(sim_->velocityZ), 1.0f, 1,
                                   sim_->windShiftCell.as<int32_t>(), sim_->stream.stream);
    }
    const HostField after = readHalf(*k.pool);
    int32_t overruns = 0, bad = 0;
    for (int32_t y = 0; y < 32; y += 7)
      for (int32_t x = 0; x < 32; x += 5) {
        std::vector<float> column(36, 0.0f);  // apron below and above: zero rule, no neighbour
        for (int32_t z = 0; z < 32; ++z) column[z + 2] = before.at(x, y, z);
        for (int32_t z = 0; z < 32; ++z) {
          const float want = halfRound(sampleColumnZ(column, guardedDepartureZ(z, z - w, &overruns)));
          if (std::fabs(after.at(x, y, z) - want) > 1e-3f * std::fabs(want) && ++bad <= 3)
            ADD_FAILURE() << k.name << " z=" << z << ": " << after.at(x, y, z) << " != " << want;
        }
      }
    EXPECT_EQ(bad, 0) << k.name;
    // The sampled columns are every 35th; the overrun count covers them all.
    EXPECT_EQ(readOverruns(), overruns / (5 * 7) * 1024) << k.name;
  }
}

// Sharp content moved by a fractional velocity: the limiter clips, and the
// tile and global rescale bring the channel total back to the total of the
// unlimited corrected values, as the mass cells record it (to the fixed-point
// and half precision), which for a uniform flow is the total before.
TEST_F(TransportTest, ConservativeMacCormackKeepsTheChannelTotal) {
  activate({{0, 0, 0}, {1, 0, 0}});
  auto blob = [](int32_t x, int32_t y, int32_t z) {
    const bool in = x >= 20 && x < 44 && y >= 8 && y < 24 && z >= 10 && z < 22;
    return in ? 1.0f + 0.5f * ((x + y + z) % 3) : 0.0f;
  };
  setHalf(sim_->density, blob);
  setUniformVelocity(1.6f, 0.3f, -0.45f);
  const double before = readHalf(sim_->density).sum();
  const TransportStep s = step();
  stepAdvectScalarTileSurfaces(s, halfOf(sim_->density), floatOf(sim_->pressureA));
  stepTapNeutralTile(s, halfOf(sim_->density), floatOf(sim_->pressureA));
  stepHaloFillFloat(s, floatOf(sim_->pressureA), 0, 2);
  stepMacCormackScalarCons(s, halfOf(sim_->density), floatOf(sim_->pressureA), "density", 1);
  const HostField after = readHalf(sim_->density);
  const std::vector<long long> sums = readMassSums();
  EXPECT_GT(sums[2], 0) << "the limiter should have clipped the sharp edges";
  EXPECT_GE(after.min(), 0.0f);
  EXPECT_TRUE(after.allFinite());
  const double unlimited = static_cast<double>(sums[1] - sums[0]) / 1048576.0;
  EXPECT_NEAR(after.sum(), unlimited, 1e-3 * unlimited);
  EXPECT_NEAR(after.sum(), before, 2e-3 * before);
}

// Negative values are clipped to zero and each tile is scaled back to its
// signed total.
TEST_F(TransportTest, PositivityKeepsTheSignedTotal) {
  activate({{0, 0, 0}, {0, 1, 0}});
  auto wavy = [](int32_t x, int32_t y, int32_t z) { return 0.3f + 0.5f * std::sin(0.4f * x + 0.3f * y + 0.2f * z); };
  setHalf(sim_->density, wavy);
  const HostField before = readHalf(sim_->density);
  ASSERT_LT(before.min(), 0.0f);
  stepConservativePositivity(step(), halfOf(sim_->density), "density");
  const HostField after = readHalf(sim_->density);
  EXPECT_GE(after.min(), 0.0f);
  EXPECT_NEAR(after.sum(), before.sum(), 1e-3 * before.sum());
  // A positive field is left bit for bit.
  auto positive = [](int32_t x, int32_t, int32_t) { return 0.2f + 0.01f * x; };
  setHalf(sim_->density, positive);
  const HostField plain = readHalf(sim_->density);
  stepConservativePositivity(step(), halfOf(sim_->density), "density");
  EXPECT_EQ(readHalf(sim_->density).cores, plain.cores);
}

// The tap-neutral pass: deviations of one sign only are removed (each voxel
// takes its trilinear value); mixed deviations are scaled so they cancel.
TEST_F(TransportTest, TapNeutralMakesHighOrderDeviationsSumToZero) {
  activate({{0, 0, 0}});
  auto field = [](int32_t x, int32_t y, int32_t z) { return 0.5f + 0.3f * std::sin(0.5f * x + 0.2f * y + 0.1f * z); };
  setHalf(sim_->density, field);
  setUniformVelocity(0.4f, -0.3f, 0.2f);
  const int32_t* list = sim_->activeList.as<int32_t>();
  auto advect = [&](int32_t highOrder) {
    launchAdvectScalarTile(1, list, halfOf(sim_->density), halfOf(sim_->velocityX), halfOf(sim_->velocityY),
                           halfOf(sim_->velocityZ), floatOf(sim_->pressureA), 1.0f, 1, highOrder, nullptr, nullptr,
                           sim_->stream.stream);
    return readFloat(sim_->pressureA);
  };
  auto tapNeutral = [&]() {
    launchTapNeutralTile(1, list, halfOf(sim_->density), halfOf(sim_->velocityX), halfOf(sim_->velocityY),
                         halfOf(sim_->velocityZ), floatOf(sim_->pressureA), 1.0f, 1, sim_->stream.stream);
    return readFloat(sim_->pressureA);
  };
  const HostField linear = advect(0);
  // Only positive deviations: all removed.
  fillFloatBlocks(sim_->pressureA, [&](int32_t x, int32_t y, int32_t z) {
    return linear.contains(x, y, z) ? linear.at(x, y, z) + ((x * 7 + y * 3 + z) % 5 == 0 ? 0.25f : 0.0f) : 0.0f;
  });
  const HostField fixed = tapNeutral();
  double worst = 0.0;
  fixed.forEach([&](int32_t x, int32_t y, int32_t z, float v) {
    worst = std::fmax(worst, std::fabs(v - linear.at(x, y, z)));
  });
  EXPECT_LT(worst, 1e-6);
  // The cubic's own deviations: they cancel over the tile afterwards.
  const HostField cubic = advect(1);
  double net = 0.0, gross = 0.0;
  cubic.forEach([&](int32_t x, int32_t y, int32_t z, float v) {
    net += v - linear.at(x, y, z);
    gross += std::fabs(v - linear.at(x, y, z));
  });
  ASSERT_GT(gross, 1e-3);
  ASSERT_GT(std::fabs(net), 1e-4 * gross);
  const HostField neutral = tapNeutral();
  double after = 0.0;
  neutral.forEach([&](int32_t x, int32_t y, int32_t z, float v) { after += v - linear.at(x, y, z); });
  EXPECT_LT(std::fabs(after), 1e-4 * gross);
}

// Near the floor the high-order sample blends back to trilinear: within two
// voxels of the surface the two agree, far from it the cubic differs.
TEST_F(TransportTest, CubicFallsBackToTrilinearNearTheFloor) {
  activate({{0, 0, 0}});
  auto field = [](int32_t x, int32_t y, int32_t z) {
    return 0.5f + 0.4f * std::sin(0.9f * x) * std::cos(0.7f * y) * std::sin(0.5f * z + 1.0f);
  };
  setHalf(sim_->density, field);
  setUniformVelocity(0.35f, 0.0f, 0.25f);
  const NmbAdvectSurfaces floor = floorSurfaces(10.0f);
  const int32_t* list = sim_->activeList.as<int32_t>();
  launchAdvectScalarTile(1, list, halfOf(sim_->density), halfOf(sim_->velocityX), halfOf(sim_->velocityY),
                         halfOf(sim_->velocityZ), floatOf(sim_->pressureA), 1.0f, 1, 0, nullptr, nullptr,
                         sim_->stream.stream);
  const HostField linear = readFloat(sim_->pressureA);
  launchAdvectScalarTile(1, list, halfOf(sim_->density), halfOf(sim_->velocityX), halfOf(sim_->velocityY),
                         halfOf(sim_->velocityZ), floatOf(sim_->pressureA), 1.0f, 1, 1, &floor,
                         sim_->slotKeys.as<uint64_t>(), sim_->stream.stream);
  const HostField blended = readFloat(sim_->pressureA);
  int32_t farDifferent = 0;
  blended.forEach([&](int32_t x, int32_t y, int32_t z, float v) {
    const float dist = y + 0.5f - 10.0f;  // the backtrace keeps y
    if (dist < 2.0f) {
      EXPECT_EQ(v, linear.at(x, y, z)) << x << "," << y << "," << z;
    } else if (dist >= 3.5f && v != linear.at(x, y, z)) {
      ++farDifferent;
    }
  });
  EXPECT_GT(farDifferent, 1000);
}

// The density stage hands the substep's surfaces to the samplers of its
// advection and of its correction, so next to a collider the cubic's wide
// stencil does not reach through the face. Gas flows at a box filling
// x >= 20; two fills that differ only inside the box must leave the same
// values wherever the samples stay more than half a voxel outside it: the
// advected values up to x = 19 (backtraces land 0.6 voxels further out), the
// corrected values up to x = 17 (their smoothed error reaches one voxel on and
// samples the advected values 0.6 voxels further in).
TEST_F(TransportTest, DensityStageNextToAColliderReadsNothingInsideIt) {
  activate({{0, 0, 0}});
  const float centre[3] = {26.0f, 16.0f, 16.0f}, half[3] = {6.0f, 40.0f, 40.0f};
  const TransportStep s = step(boxSurfaces(centre, half));
  setUniformVelocity(0.6f, 0.3f, 0.2f);
  struct Result {
    HostField advected, corrected;
  };
  auto run = [&](float inside) {
    setHalf(sim_->density, [=](int32_t x, int32_t y, int32_t z) {
      if (x >= 20) return inside;
      return 0.2f + 0.03f * x + 0.1f * std::sin(0.7f * y) * std::cos(0.5f * z);
    });
    stepAdvectScalarTileSurfaces(s, halfOf(sim_->density), floatOf(sim_->pressureA));
    stepHaloFillFloat(s, floatOf(sim_->pressureA), 0, 2);
    stepMacCormackScalarCons(s, halfOf(sim_->density), floatOf(sim_->pressureA), "density", 1);
    return Result{readFloat(sim_->pressureA), readFloat(sim_->divergence)};
  };
  const Result empty = run(0.0f), full = run(1.0f);
  struct Case {
    const char* name;
    const HostField& a;
    const HostField& b;
    int32_t lastX;
  };
  const Case cases[] = {{"advected", empty.advected, full.advected, 19},
                        {"corrected", empty.corrected, full.corrected, 17}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t differing = 0;
    c.a.forEach([&](int32_t x, int32_t y, int32_t z, float e) {
      if (x > c.lastX) return;
      const float f = c.b.at(x, y, z);
      if (f != e && differing++ == 0)
        ADD_FAILURE() << "first at " << x << "," << y << "," << z << ": " << e << " against " << f;
    });
    EXPECT_EQ(differing, 0);
  }
}

}  // namespace
}  // namespace transport_test
