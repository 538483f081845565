// The health scan: NaN and infinity anywhere in a tile core are found (in the
// five scanned channels and in the colour and live fire channels), the maxima
// skip what is not finite, the apron is never read, and a scan that cannot
// run never reports a healthy grid.
#include "nmb_cuda.h"

#include "core/health_scan.h"
#include "core/tile_lifecycle.h"
#include "step_fixture.h"

#include <cmath>
#include <cstring>
#include <limits>

#if defined(NMB_BACKEND_CPU)

namespace step_test {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The field order matters: tests fill it by position, so {2.0f, 3.5f, -4.0f, 1.0f, 0.5f} means
// density 2, temperature 3.5 and velocity (-4, 1, 0.5).
struct Voxel {
  float density, temperature, vx, vy, vz;
};

// Each test starts with two tiles seeded at 0.5, and that seed is the density maximum the scan
// falls back to when a test writes nothing larger and finite.
class HealthScanTest : public StepTest {
 protected:
  void SetUp() override {
    StepTest::SetUp();
    createSolver(64);
    slots_ = seedTiles({{0, 0, 0}, {3, -1, 2}}, 0.5f);
  }
  void putVoxel5(int32_t slot, int32_t x, int32_t y, int32_t z, const Voxel& v) {
    putVoxel(sim_->density, slot, x, y, z, v.density);
    putVoxel(sim_->temperature, slot, x, y, z, v.temperature);
    putVoxel(sim_->velocityX, slot, x, y, z, v.vx);
    putVoxel(sim_->velocityY, slot, x, y, z, v.vy);
    putVoxel(sim_->velocityZ, slot, x, y, z, v.vz);
  }
  // Expects the scan to succeed, so it suits only grids with active tiles and a working device.
  // The failure tests call runSimHealthScan themselves to see the outcome.
  SimHealth scan() {
    SimHealth h{};
    EXPECT_TRUE(scanSimHealth(sim_, &h));
    return h;
  }
  // The colour test refills this from a single tile, so only index 0 is valid there.
  std::vector<int32_t> slots_;
};

TEST_F(HealthScanTest, CleanGridReportsItsMaximaAndNoFault) {
  // Written to the second slot, so the maxima are right only if the scan goes past the first tile.
  // The speed here would be about 4.15, which tells it apart from the expected component magnitude
  // of 4.
  putVoxel5(slots_[1], 31, 0, 17, {2.0f, 3.5f, -4.0f, 1.0f, 0.5f});
  const SimHealth h = scan();
  EXPECT_EQ(h.nanFound, 0);
  EXPECT_EQ(h.infFound, 0);
  EXPECT_FLOAT_EQ(h.maxDensity, 2.0f);
  EXPECT_FLOAT_EQ(h.maxTemperature, 3.5f);
  EXPECT_FLOAT_EQ(h.maxVelocity, 4.0f) << "the largest component magnitude, not the speed";
  EXPECT_EQ(h.activeTiles, 2);
}

// One voxel of one tile, per case: what the scan must report.
struct VoxelCase {
  const char* name;
  Voxel voxel;
  // Flags rather than counts: 1 when at least one such value was found, otherwise 0.
  int32_t nan, inf;
  float maxDensity, maxTemperature, maxVelocity;
};

TEST_F(HealthScanTest, NonFiniteValuesAreFlaggedAndKeptOutOfTheMaxima) {
  // NaN and infinity differ in the velocity maximum. A NaN component is skipped alone, so (NaN, 3,
  // -5) still gives 5, while an infinite one drops the whole voxel, so (7, -inf, 1) gives 0.
  const VoxelCase cases[] = {
      {"NaN in velocity y: the voxel's finite values still count", {2.0f, 3.0f, 4.0f, kNaN, -5.0f}, 1, 0, 2.0f, 3.0f,
       5.0f},
      {"infinite density: temperature still counts", {kInf, 6.0f, 0.0f, 0.0f, 0.0f}, 0, 1, 0.5f, 6.0f, 0.0f},
      {"NaN component passed over in the velocity maximum", {0.0f, 0.0f, kNaN, 3.0f, -5.0f}, 1, 0, 0.5f, 0.0f, 5.0f},
      {"an infinite component keeps the voxel out of the velocity maximum", {0.0f, 0.0f, 7.0f, -kInf, 1.0f}, 0, 1,
       0.5f, 0.0f, 0.0f},
      {"NaN temperature and infinite density together", {-kInf, kNaN, 0.0f, 0.0f, 0.0f}, 1, 1, 0.5f, 0.0f, 0.0f},
      {"NaN density alone", {kNaN, 0.0f, 0.0f, 0.0f, 0.0f}, 1, 0, 0.5f, 0.0f, 0.0f},
      {"NaN in velocity x alone", {0.0f, 0.0f, kNaN, 0.0f, 0.0f}, 1, 0, 0.5f, 0.0f, 0.0f},
      {"NaN in velocity z alone", {0.0f, 0.0f, 0.0f, 0.0f, kNaN}, 1, 0, 0.5f, 0.0f, 0.0f},
      {"infinite velocity z alone", {0.0f, 0.0f, 0.0f, 0.0f, kInf}, 0, 1, 0.5f, 0.0f, 0.0f},
  };
  for (const VoxelCase& c : cases) {
    SCOPED_TRACE(c.name);
    putVoxel5(slots_[0], 9, 30, 1, c.voxel);
    const SimHealth h = scan();
    EXPECT_EQ(h.nanFound, c.nan);
    EXPECT_EQ(h.infFound, c.inf);
    EXPECT_FLOAT_EQ(h.maxDensity, c.maxDensity);  // the seeded 0.5 of each tile
    EXPECT_FLOAT_EQ(h.maxTemperature, c.maxTemperature);
    EXPECT_FLOAT_EQ(h.maxVelocity, c.maxVelocity);
    putVoxel5(slots_[0], 9, 30, 1, {0.0f, 0.0f, 0.0f, 0.0f, 0.0f});
  }
}

TEST_F(HealthScanTest, EveryCornerOfTheCoreIsScanned) {
  for (int32_t corner = 0; corner < 8; ++corner) {
    // Each bit of the corner number picks the low or high end of one axis: corner 5 is binary 101,
    // giving x 31, y 0, z 31.
    const int32_t x = (corner & 1) ? 31 : 0, y = (corner & 2) ? 31 : 0, z = (corner & 4) ? 31 : 0;
    SCOPED_TRACE(corner);
    putVoxel(sim_->velocityY, slots_[1], x, y, z, kNaN);
    EXPECT_EQ(scan().nanFound, 1);
    // Clearing the voxel and scanning again shows that the flag came from this corner and does not
    // carry over between scans.
    putVoxel(sim_->velocityY, slots_[1], x, y, z, 0.0f);
    EXPECT_EQ(scan().nanFound, 0);
  }
}

TEST_F(HealthScanTest, TheApronIsNeverScanned) {
  // Both apron layers on every side of the core, in every scanned channel.
  const int32_t apron[] = {-2, -1, 32, 33};
  for (int32_t a : apron) {
    putVoxel5(slots_[0], a, 5, 5, {kNaN, kInf, kNaN, kInf, kNaN});
    putVoxel5(slots_[0], 5, a, 5, {kInf, kNaN, kInf, kNaN, kInf});
    putVoxel5(slots_[0], 5, 5, a, {kNaN, kNaN, kNaN, kNaN, kNaN});
  }
  const SimHealth h = scan();
  EXPECT_EQ(h.nanFound, 0);
  EXPECT_EQ(h.infFound, 0);
  EXPECT_FLOAT_EQ(h.maxDensity, 0.5f);
  EXPECT_FLOAT_EQ(h.maxVelocity, 0.0f);
}

TEST_F(HealthScanTest, NoActiveTileEndsTheScanWithEverythingZero) {
  // The fixture's solver already holds two tiles, so an empty one takes its place.
  destroySimSolver(sim_);
  sim_ = nullptr;
  createSolver(64);
  SimHealth h;
  // Filled with non-zero bytes so that the zeros checked below must have been written by the scan.
  std::memset(&h, 0x7F, sizeof(h));
  EXPECT_FALSE(scanSimHealth(sim_, &h));
  EXPECT_EQ(runSimHealthScan(sim_, &h), HealthScanOutcome::NoTiles);
  EXPECT_EQ(h.nanFound, 0);
  EXPECT_EQ(h.infFound, 0);
  EXPECT_EQ(h.maxDensity, 0.0f);
  EXPECT_EQ(h.maxTemperature, 0.0f);
  EXPECT_EQ(h.maxVelocity, 0.0f);
  EXPECT_EQ(h.activeTiles, 0);
  EXPECT_FALSE(scanSimHealth(nullptr, &h));
  EXPECT_FALSE(scanSimHealth(sim_, nullptr));
}

TEST_F(HealthScanTest, AScanWithoutMemoryForItsResultFails) {
  // A NaN is present, so a result of nanFound 0 cannot be read as health; only the outcome tells
  // that the scan did not finish.
  putVoxel(sim_->velocityX, slots_[0], 1, 1, 1, kNaN);
  SimHealth h{};
  nmb::testing::failNthAllocation(1);
  const HealthScanOutcome outcome = runSimHealthScan(sim_, &h);
  // Disarmed right after the scan, so the forced failure cannot reach the teardown.
  nmb::testing::failNthAllocation(0);
  EXPECT_EQ(outcome, HealthScanOutcome::NoMemory);
  // The tile count is filled in even though the scan itself failed.
  EXPECT_EQ(h.activeTiles, 2);
  EXPECT_EQ(h.nanFound, 0);
}

TEST_F(HealthScanTest, AScanThatCannotRunOnTheDeviceFailsInsteadOfReportingHealth) {
  putVoxel(sim_->velocityX, slots_[0], 1, 1, 1, kNaN);
  // Work queued so far finishes while the device is still there, leaving the scan to meet the
  // missing device.
  syncCudaStream(&sim_->stream);
  SimHealth h{};
  nmb::testing::setDeviceCount(0);
  const HealthScanOutcome outcome = runSimHealthScan(sim_, &h);
  // Restored before the checks, since the error query and the teardown need the device again.
  nmb::testing::setDeviceCount(1);
  EXPECT_EQ(outcome, HealthScanOutcome::Failed);
  EXPECT_TRUE(checkCudaError(nullptr)) << "the scan took the error it raised";
}

TEST_F(HealthScanTest, ColourAndLiveFireChannelsAreScannedForNonFiniteValues) {
  destroySimSolver(sim_);
  sim_ = nullptr;
  ASSERT_TRUE(createSimSolver(&sim_, 256, 64, true, false));
  slots_ = seedTiles({{1, 1, 1}}, 0.5f);
  ASSERT_TRUE(sim_->hasColour);
  ChannelPool* colour[] = {&sim_->colourR, &sim_->colourG, &sim_->colourB};
  for (ChannelPool* pool : colour) {
    putVoxel(*pool, slots_[0], 3, 4, 5, kNaN);
    EXPECT_EQ(scan().nanFound, 1);
    // Overwrites the NaN in the same voxel, so nanFound must drop back to 0 while infFound rises
    // to 1.
    putVoxel(*pool, slots_[0], 3, 4, 5, kInf);
    const SimHealth h = scan();
    EXPECT_EQ(h.nanFound, 0);
    EXPECT_EQ(h.infFound, 1);
    putVoxel(*pool, slots_[0], 3, 4, 5, 0.0f);
  }
  ASSERT_TRUE(enableFlameChannels(sim_));
  zeroNewSlots(sim_, 0, 1);  // clears the newly live flame block of the seeded slot
  syncCudaStream(&sim_->stream);
  ASSERT_TRUE(sim_->flameLive);
  // Written after the clearing above, which would otherwise wipe it. This is the last voxel of the
  // core.
  putVoxel(sim_->flame, slots_[0], 31, 31, 31, kNaN);
  EXPECT_EQ(scan().nanFound, 1);
}

}  // namespace
}  // namespace step_test

#endif  // NMB_BACKEND_CPU
