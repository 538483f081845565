// The field statistics kernels over a small grid: the log histogram's edges
// and weights, the field range with its floor, the control fit's gates and
// the slice read-back through the tile hash.
#include "nmb_cuda.h"

#include "core/field_statistics.h"
#include "step_fixture.h"

#include <cmath>
#include <cstring>
#include <vector>

#if defined(NMB_BACKEND_CPU)

namespace step_test {
namespace {

float bitsToFloat(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

TEST(FieldHistogram, BinEdgesAndWeights) {
  const float logMin = std::log(0.01f);
  const float binsPerLog = 512.0f / (std::log(100.0f) - logMin);
  EXPECT_EQ(fieldHistBin(std::exp(logMin), logMin, binsPerLog), 0) << "exactly the low end";
  EXPECT_EQ(fieldHistBin(0.0001f, logMin, binsPerLog), 0) << "below the low end";
  EXPECT_EQ(fieldHistBin(100.0f, logMin, binsPerLog), 511) << "the high end";
  EXPECT_EQ(fieldHistBin(1.0e6f, logMin, binsPerLog), 511) << "above the high end";
  EXPECT_EQ(fieldHistBin(std::exp(logMin + 10.5f / binsPerLog), logMin, binsPerLog), 10) << "truncated";
  EXPECT_EQ(fieldHistBin(std::nanf(""), logMin, binsPerLog), 0);
  EXPECT_EQ(fieldHistWeight(1.0f), 65536u);
  EXPECT_EQ(fieldHistWeight(0.5f), 32768u);
  EXPECT_EQ(fieldHistWeight(1.0f / 131072.0f), 1u) << "half a unit rounds up";
  EXPECT_EQ(fieldHistWeight(0.0f), 0u);
}

class FieldStatisticsTest : public StepTest {
 protected:
  void SetUp() override {
    StepTest::SetUp();
    createSolver(64);
    slots_ = seedTiles({{0, 0, 0}, {-1, 2, 0}}, 0.0f);
    active_ = activeCount();
    ASSERT_EQ(active_, 2);
    ASSERT_TRUE(allocDeviceArray32(&cells_, 4));
    ASSERT_TRUE(allocDeviceArray64(&bins_, kFieldHistBins));
  }
  void TearDown() override {
    freeDeviceArray(&cells_);
    freeDeviceArray(&bins_);
    StepTest::TearDown();
  }
  const __half* half(ChannelPool& p) { return static_cast<const __half*>(p.data); }
  std::vector<uint32_t> readCells(int32_t n) {
    syncCudaStream(&sim_->stream);
    std::vector<uint32_t> out(n);
    EXPECT_EQ(cudaMemcpy(out.data(), cells_.data, n * 4, cudaMemcpyDeviceToHost), cudaSuccess);
    return out;
  }
  void initMinMaxCells() {
    const uint32_t init[4] = {kFieldMinCellStart, 0u, kFieldMinCellStart, 0u};
    ASSERT_EQ(cudaMemcpy(cells_.data, init, sizeof(init), cudaMemcpyHostToDevice), cudaSuccess);
  }
  std::vector<uint64_t> readBins() {
    syncCudaStream(&sim_->stream);
    std::vector<uint64_t> out(kFieldHistBins);
    EXPECT_EQ(cudaMemcpy(out.data(), bins_.data, kFieldHistBins * 8, cudaMemcpyDeviceToHost), cudaSuccess);
    return out;
  }
  NmbCtlFitSrc source(int32_t kind, int32_t gate) {
    NmbCtlFitSrc s{};
    s.density = half(sim_->density);
    s.temperature = half(sim_->temperature);
    s.velX = half(sim_->velocityX);
    s.velY = half(sim_->velocityY);
    s.velZ = half(sim_->velocityZ);
    s.kind = kind;
    s.gateMode = gate;
    return s;
  }
  std::vector<int32_t> slots_;
  int32_t active_ = 0;
  DeviceArray cells_, bins_;
};

TEST_F(FieldStatisticsTest, FieldRangeSeesOnlyValuesAboveTheFloor) {
  initMinMaxCells();
  ASSERT_EQ(launchFieldRange(active_, sim_->activeList.as<int32_t>(), half(sim_->density), half(sim_->temperature),
                             0.0001f, 1.0f, cells_.as<int32_t>(), cells_.as<int32_t>() + 1, cells_.as<int32_t>() + 2,
                             cells_.as<int32_t>() + 3, &sim_->stream),
            cudaSuccess);
  std::vector<uint32_t> c = readCells(4);
  EXPECT_EQ(c[0], kFieldMinCellStart) << "a field at 0 everywhere leaves both cells";
  EXPECT_EQ(c[1], 0u);
  EXPECT_EQ(c[2], kFieldMinCellStart);
  EXPECT_EQ(c[3], 0u);

  // One column of each field holds a middle, a smaller and a larger value
  // in that order along z, so that every running minimum and maximum counts.
  putVoxel(sim_->density, slots_[0], 0, 0, 0, 0.25f);
  putVoxel(sim_->density, slots_[0], 0, 0, 9, 0.0625f);
  putVoxel(sim_->density, slots_[0], 0, 0, 20, 0.5f);
  putVoxel(sim_->density, slots_[1], 31, 31, 31, 3.0f);
  putVoxel(sim_->density, slots_[1], 7, 7, 7, 0.00005f);  // below the floor
  putVoxel(sim_->density, slots_[1], -1, 7, 7, 9.0f);     // apron
  putVoxel(sim_->temperature, slots_[0], 4, 4, 4, 1.0f);  // at the floor: not above it
  putVoxel(sim_->temperature, slots_[0], 5, 4, 4, 2.5f);
  putVoxel(sim_->temperature, slots_[0], 5, 4, 9, 1.75f);
  putVoxel(sim_->temperature, slots_[0], 5, 4, 20, 6.0f);
  initMinMaxCells();
  ASSERT_EQ(launchFieldRange(active_, sim_->activeList.as<int32_t>(), half(sim_->density), half(sim_->temperature),
                             0.0001f, 1.0f, cells_.as<int32_t>(), cells_.as<int32_t>() + 1, cells_.as<int32_t>() + 2,
                             cells_.as<int32_t>() + 3, &sim_->stream),
            cudaSuccess);
  c = readCells(4);
  EXPECT_FLOAT_EQ(bitsToFloat(c[0]), 0.0625f);
  EXPECT_FLOAT_EQ(bitsToFloat(c[1]), 3.0f);
  EXPECT_FLOAT_EQ(bitsToFloat(c[2]), 1.75f);
  EXPECT_FLOAT_EQ(bitsToFloat(c[3]), 6.0f);
}

TEST_F(FieldStatisticsTest, MassHistogramWeighsEveryValueIntoItsLogBin) {
  const float logMin = std::log(0.5f);
  const float binsPerLog = 512.0f / (std::log(4.0f) - logMin);
  putVoxel(sim_->density, slots_[0], 0, 0, 0, 0.5f);    // exactly the low end: bin 0
  putVoxel(sim_->density, slots_[0], 1, 0, 0, 1.0f);    // adds 65,536
  putVoxel(sim_->density, slots_[1], 31, 0, 9, 1.0f);   // the same bin, another tile
  putVoxel(sim_->density, slots_[1], 2, 3, 4, 8.0f);    // above the top: bin 511
  putVoxel(sim_->density, slots_[1], 5, 3, 4, 0.125f);  // above the floor, below the low end: bin 0
  putVoxel(sim_->density, slots_[1], 6, 3, 4, 0.005f);  // below the floor: not taken
  zeroDeviceArray64(&bins_, &sim_->stream);
  ASSERT_EQ(launchFitMassHist(active_, sim_->activeList.as<int32_t>(), half(sim_->density), 0.01f, logMin,
                              binsPerLog, bins_.as<unsigned long long>(), &sim_->stream),
            cudaSuccess);
  const std::vector<uint64_t> bins = readBins();
  EXPECT_EQ(bins[0], 32768u + 8192u);
  EXPECT_EQ(bins[fieldHistBin(1.0f, logMin, binsPerLog)], 2u * 65536u);
  EXPECT_EQ(bins[511], 8u * 65536u);
  uint64_t total = 0;
  for (uint64_t b : bins) total += b;
  EXPECT_EQ(total, 32768u + 8192u + 2u * 65536u + 8u * 65536u) << "nothing else lands anywhere";
}

TEST_F(FieldStatisticsTest, ControlMinMaxUnderGateModeZeroIgnoresThinSmoke) {
  // Hot voxels with density at or below 0.0001 are not taken for any kind.
  putVoxel(sim_->temperature, slots_[0], 3, 3, 3, 50.0f);
  putVoxel(sim_->velocityX, slots_[0], 3, 3, 3, 40.0f);
  putVoxel(sim_->density, slots_[1], 8, 8, 8, 0.5f);
  putVoxel(sim_->temperature, slots_[1], 8, 8, 8, 2.0f);
  putVoxel(sim_->velocityX, slots_[1], 8, 8, 8, 3.0f);
  putVoxel(sim_->velocityZ, slots_[1], 8, 8, 8, 4.0f);
  const struct {
    int32_t kind;
    float min, max;
  } cases[] = {{0, 0.5f, 0.5f}, {1, 2.0f, 2.0f}, {3, 5.0f, 5.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    initMinMaxCells();
    ASSERT_EQ(launchCtlFitMinMax(active_, sim_->activeList.as<int32_t>(), source(c.kind, 0), cells_.as<uint32_t>(),
                                 cells_.as<uint32_t>() + 1, &sim_->stream),
              cudaSuccess);
    const std::vector<uint32_t> cells = readCells(2);
    EXPECT_FLOAT_EQ(bitsToFloat(cells[0]), c.min);
    EXPECT_FLOAT_EQ(bitsToFloat(cells[1]), c.max);
  }
  // Gate mode 1 takes the thin voxels, zeros included: the minimum is 0.
  initMinMaxCells();
  ASSERT_EQ(launchCtlFitMinMax(active_, sim_->activeList.as<int32_t>(), source(1, 1), cells_.as<uint32_t>(),
                               cells_.as<uint32_t>() + 1, &sim_->stream),
            cudaSuccess);
  const std::vector<uint32_t> thin = readCells(2);
  EXPECT_EQ(thin[0], 0u);
  EXPECT_FLOAT_EQ(bitsToFloat(thin[1]), 50.0f);
}

TEST_F(FieldStatisticsTest, ControlMinMaxWithNothingTakenLeavesTheCells) {
  initMinMaxCells();
  ASSERT_EQ(launchCtlFitMinMax(active_, sim_->activeList.as<int32_t>(), source(0, 2), cells_.as<uint32_t>(),
                               cells_.as<uint32_t>() + 1, &sim_->stream),
            cudaSuccess);
  const std::vector<uint32_t> cells = readCells(2);
  EXPECT_EQ(cells[0], kFieldMinCellStart);
  EXPECT_EQ(cells[1], 0u);
}

TEST_F(FieldStatisticsTest, ControlHistogramTakesGatedValuesAboveAMillionth) {
  putVoxel(sim_->density, slots_[0], 1, 1, 1, 0.02f);
  putVoxel(sim_->temperature, slots_[0], 1, 1, 1, 2.0f);  // thin and hot: taken under gate mode 1
  putVoxel(sim_->density, slots_[0], 2, 1, 1, 0.5f);
  putVoxel(sim_->temperature, slots_[0], 2, 1, 1, 4.0f);  // thick: left out under gate mode 1
  const float logMin = std::log(0.5f);
  const float binsPerLog = 512.0f / (std::log(8.0f) - logMin);
  zeroDeviceArray64(&bins_, &sim_->stream);
  ASSERT_EQ(launchCtlFitHist(active_, sim_->activeList.as<int32_t>(), source(1, 1), logMin, binsPerLog,
                             bins_.as<unsigned long long>(), &sim_->stream),
            cudaSuccess);
  const std::vector<uint64_t> bins = readBins();
  uint64_t total = 0;
  for (uint64_t b : bins) total += b;
  EXPECT_EQ(total, 2u * 65536u) << "the zero temperatures of the other thin voxels add nothing";
  EXPECT_EQ(bins[fieldHistBin(2.0f, logMin, binsPerLog)], 2u * 65536u);
}

TEST_F(FieldStatisticsTest, SliceReadsTilesThroughTheHashAndZerosElsewhere) {
  putVoxel(sim_->density, slots_[1], 31, 0, 5, 1.5f);  // voxel (-1, 64, 5): tile (-1, 2, 0), local 31
  putVoxel(sim_->density, slots_[0], 0, 0, 5, 2.5f);   // voxel (0, 0, 5)
  DeviceArray out;
  ASSERT_TRUE(allocDeviceArray32(&out, 4 * 70));
  ASSERT_EQ(launchSliceXY(half(sim_->density), sim_->hashKeys.as<uint64_t>(), sim_->hashSlots.as<int32_t>(),
                          sim_->hashMask, 5, -2, 0, 4, 70, out.as<float>(), &sim_->stream),
            cudaSuccess);
  syncCudaStream(&sim_->stream);
  std::vector<float> image(4 * 70);
  ASSERT_EQ(cudaMemcpy(image.data(), out.data, image.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_FLOAT_EQ(image[64 * 4 + 1], 1.5f) << "voxel -1 lies in tile -1 at local 31";
  EXPECT_FLOAT_EQ(image[0 * 4 + 2], 2.5f);
  int32_t nonZero = 0;
  for (float v : image) nonZero += v != 0.0f;
  EXPECT_EQ(nonZero, 2) << "voxels of tiles that are not active read 0";

  // A region without tiles, and a negative hash mask, give an image of zeros.
  ASSERT_EQ(launchSliceXY(half(sim_->density), sim_->hashKeys.as<uint64_t>(), sim_->hashSlots.as<int32_t>(),
                          sim_->hashMask, 500, 1000, 1000, 4, 70, out.as<float>(), &sim_->stream),
            cudaSuccess);
  syncCudaStream(&sim_->stream);
  ASSERT_EQ(cudaMemcpy(image.data(), out.data, image.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  for (float v : image) ASSERT_EQ(v, 0.0f);
  ASSERT_EQ(launchSliceXY(half(sim_->density), nullptr, nullptr, -1, 5, -2, 0, 4, 70, out.as<float>(), &sim_->stream),
            cudaSuccess);
  syncCudaStream(&sim_->stream);
  ASSERT_EQ(cudaMemcpy(image.data(), out.data, image.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  for (float v : image) ASSERT_EQ(v, 0.0f);
  freeDeviceArray(&out);
}

}  // namespace
}  // namespace step_test

#endif  // NMB_BACKEND_CPU
