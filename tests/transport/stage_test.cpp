// The transport stages as the step runs them: a constant stays constant, a
// blob rides a solid-body rotation around and back, and the stage order's
// switches (MacCormack off, fire channels, colour, diffusion amounts) hold.
#include "nmb_cuda.h"

#include "transport_fixture.h"

#include "solver/diffusion.h"
#include "solver/velocity_advection.h"

#include <cmath>

namespace transport_test {
namespace {

std::vector<Coord> square2x2() { return {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}; }

constexpr float kPi = 3.14159265f;


float noFade(float, float) { return 1.0f; }

class TransportStageTest : public TransportTest {
 protected:
  // Solid-body rotation about the z axis through (31.5, 31.5) in voxel-centre
  // coordinates, on the staggered faces, optionally faded.
  void rotate(float omega, float (*fade)(float, float) = noFade) {
    const float c = 31.5f;
    setVelocity([=](int32_t x, int32_t y, int32_t) { return -omega * (y - c) * fade(x - 0.5f, static_cast<float>(y)); },
                [=](int32_t x, int32_t y, int32_t) { return omega * (x - c) * fade(static_cast<float>(x), y - 0.5f); },
                [](int32_t, int32_t, int32_t) { return 0.0f; });
  }
  // One substep's transport as the step queues it after its apron refresh.
  void advectionSubstep() {
    refreshAprons();
    uploadVelMacGate(nullptr, 0.0f, 0.0f, sim_->stream.stream);
    runAdvectionStage(step());
  }
};

// Zero within 6 voxels of the 64 x 64 square's sides, one from 10 voxels in.
float borderFade(float x, float y) {
  auto ramp = [](float d) { return std::fmin(std::fmax((d - 6.0f) / 4.0f, 0.0f), 1.0f); };
  return ramp(std::fmin(std::fmin(x + 0.5f, 63.5f - x), std::fmin(y + 0.5f, 63.5f - y)));
}

// Constant density, temperature and colour stay constant through the whole
// advection stage (cubic, tap-neutral, MacCormack, band limit, positivity,
// flow filter, in-place and weighted colour advection) and the diffusion
// stage, under a swirling flow; away from the open border of the domain.
TEST_F(TransportStageTest, ConstantFieldsStayConstant) {
  activate(square2x2());
  sim_->colourInUse = true;
  params_.diffuseTemp = 0.3f;
  params_.diffuseDensity = 0.7f;
  params_.viscosity = 0.05f;
  auto constant = [](int32_t, int32_t, int32_t) { return 0.5f; };
  for (ChannelPool* p : {&sim_->density, &sim_->temperature, &sim_->colourR, &sim_->colourG, &sim_->colourB,
                         &sim_->flame, &sim_->fuel})
    setHalf(*p, constant);
  rotate(2.0f * kPi / 40.0f, borderFade);
  advectionSubstep();
  runDiffusionStage(step());
  for (ChannelPool* p : {&sim_->density, &sim_->temperature, &sim_->colourR, &sim_->flame, &sim_->fuel}) {
    const HostField f = readHalf(*p);
    ASSERT_TRUE(f.allFinite());
    f.forEach([&](int32_t x, int32_t y, int32_t z, float v) {
      if (x >= 4 && x < 60 && y >= 4 && y < 60 && z >= 4 && z < 28)
        ASSERT_NEAR(v, 0.5f, 5e-4f) << x << "," << y << "," << z;
    });
  }
}

// A blob carried once around by a solid-body rotation (64 substeps, about
// 1.2 voxels a substep at the blob) comes back to where it started with its
// mass and most of its peak. Tolerances: mass within 5% (the rescale follows
// the unlimited correction, whose monotone-cubic error pass adds about 0.07%
// a substep on a blob this sharp), centroid within 2 voxels, peak between 75%
// and 105% of the start.
TEST_F(TransportStageTest, SolidBodyRotationCarriesABlobAroundAndBack) {
  activate(square2x2());
  // Thread order is covered by the other tests; this one runs long.
  nmb::testing::setShuffledThreadOrder(0);
  const float cx = 31.5f + 12.0f, cy = 31.5f, cz = 16.0f;
  auto blob = [=](int32_t x, int32_t y, int32_t z) {
    const float r2 = (x - cx) * (x - cx) + (y - cy) * (y - cy) + (z - cz) * (z - cz);
    return std::exp(-r2 / (2.0f * 2.5f * 2.5f));
  };
  const int32_t substeps = 64;
  params_.velMac = 0.0f;
  setHalf(sim_->density, blob);
  const HostField start = readHalf(sim_->density);
  for (int32_t s = 0; s < substeps; ++s) {
    // The flow itself is held fixed: only the blob moves.
    rotate(2.0f * kPi / substeps);
    advectionSubstep();
  }
  const HostField end = readHalf(sim_->density);
  ASSERT_TRUE(end.allFinite());
  EXPECT_GE(end.min(), 0.0f);
  double mass = 0.0, mx = 0.0, my = 0.0, mz = 0.0;
  end.forEach([&](int32_t x, int32_t y, int32_t z, float v) {
    mass += v;
    mx += v * x;
    my += v * y;
    mz += v * z;
  });
  const double mass0 = start.sum();
  EXPECT_NEAR(mass, mass0, 0.05 * mass0);
  EXPECT_NEAR(mx / mass, cx, 2.0);
  EXPECT_NEAR(my / mass, cy, 2.0);
  EXPECT_NEAR(mz / mass, cz, 0.1);
  const float peak = end.max() / start.max();
  EXPECT_GE(peak, 0.75f);
  EXPECT_LE(peak, 1.05f);
  EXPECT_EQ(readOverruns(), 0);
}

// MacCormack off: scalars and velocity are advected in place and no scratch
// pool is written.
TEST_F(TransportStageTest, WithoutMacCormackNoScratchIsTouched) {
  activate({{0, 0, 0}});
  params_.macStrength = 0.0f;
  params_.velMac = 0.0f;
  setHalf(sim_->density, [](int32_t x, int32_t, int32_t) { return 0.1f * (x % 4); });
  setUniformVelocity(1.0f, 0.0f, 0.0f);
  auto sentinel = [](int32_t, int32_t, int32_t) { return -7.0f; };
  fillFloatBlocks(sim_->pressureA, sentinel);
  fillFloatBlocks(sim_->pressureB, sentinel);
  fillFloatBlocks(sim_->divergence, sentinel);
  const std::vector<uint8_t> a = readBlocks(sim_->pressureA, 4), b = readBlocks(sim_->pressureB, 4),
                             d = readBlocks(sim_->divergence, 4);
  advectionSubstep();
  EXPECT_EQ(readBlocks(sim_->pressureA, 4), a);
  EXPECT_EQ(readBlocks(sim_->pressureB, 4), b);
  EXPECT_EQ(readBlocks(sim_->divergence, 4), d);
  EXPECT_EQ(readHalf(sim_->density).at(5, 3, 3), halfRound(0.1f * 0.0f));
  EXPECT_EQ(readHalf(sim_->density).at(6, 3, 3), halfRound(0.1f));
}

// Fuel moves only while the flame channels are live; colour only while the
// frame uses it.
TEST_F(TransportStageTest, FireAndColourChannelsFollowTheirSwitches) {
  activate({{0, 0, 0}});
  setUniformVelocity(1.0f, 0.0f, 0.0f);
  // A ramp away from the open border (the conservative fuel correction
  // rescales a tile whose content flows out).
  auto ramp = [](int32_t x, int32_t, int32_t) { return x >= 4 && x <= 26 ? 0.02f * x : 0.0f; };
  for (ChannelPool* p : {&sim_->fuel, &sim_->flame, &sim_->colourR}) setHalf(*p, ramp);
  const HostField before = readHalf(sim_->fuel);
  sim_->flameLive = false;
  sim_->fuelLive = true;
  sim_->colourInUse = false;
  advectionSubstep();
  EXPECT_EQ(readHalf(sim_->fuel).cores, before.cores);
  EXPECT_EQ(readHalf(sim_->flame).cores, before.cores);
  EXPECT_EQ(readHalf(sim_->colourR).cores, before.cores);
  sim_->flameLive = true;
  sim_->colourInUse = true;
  advectionSubstep();
  for (ChannelPool* p : {&sim_->fuel, &sim_->flame, &sim_->colourR})
    EXPECT_NEAR(readHalf(*p).at(10, 5, 5), 0.02f * 9.0f, 1e-3f);
}

// Running more substeps than requested shrinks the per-substep temperature
// and density diffusion in proportion; viscosity follows dt.
TEST_F(TransportStageTest, DiffusionAmountsFollowTheSubstepCount) {
  activate({{0, 0, 0}});
  auto spike = [](int32_t x, int32_t y, int32_t z) { return x == 10 && y == 10 && z == 10 ? 1.0f : 0.0f; };
  requestedSubsteps_ = 1;
  params_.substeps = 2;
  params_.diffuseTemp = 0.4f;
  params_.diffuseDensity = 0.0f;
  params_.viscosity = 0.01f;
  params_.dt = 0.5f;
  setHalf(sim_->temperature, spike);
  setVelocity(spike, spike, spike);
  runDiffusionStage(step());
  const HostField staged = readHalf(sim_->temperature);
  const HostField stagedVel = readHalf(sim_->velocityY);
  setHalf(sim_->temperature, spike);
  setVelocity(spike, spike, spike);
  stepDiffuseScalar(step(), halfOf(sim_->temperature), 0.2f);
  stepDiffuseScalar(step(), halfOf(sim_->velocityY), 0.01f * 6.0f * 0.5f);
  EXPECT_EQ(staged.cores, readHalf(sim_->temperature).cores);
  EXPECT_EQ(stagedVel.cores, readHalf(sim_->velocityY).cores);
  EXPECT_EQ(staged.at(10, 10, 10), halfRound(0.8f));
}

}  // namespace
}  // namespace transport_test
