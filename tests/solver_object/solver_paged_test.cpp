// The solver on the page pool: creation and its failures, the memory it
// leaves behind, reset and reset requests, accessors and the scratch loan.
// The device layer's hooks (memory size, failing allocations) only exist on
// the cpu backend.
#include "nmb_cuda.h"

#include "core/channel_pool.h"
#include "core/page_pool.h"
#include "core/sim_solver.h"

#include "nmb/testing.h"

#include "byte_sizes.h"

#include <gtest/gtest.h>

#include <cstring>

#if defined(NMB_BACKEND_CPU)

namespace {

constexpr int32_t kSmallCapacity = 64;

// Starts the page pool on the default 8 GiB device before any test runs.
class PagedEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    nmb::testing::resetHooks();
    SimSolver* sim = nullptr;
    ASSERT_TRUE(createSimSolver(&sim, 256, kSmallCapacity, false, false));
    destroySimSolver(sim);
    ASSERT_TRUE(isVmmPoolEnabled());
  }
};
const auto* const g_pagedEnvironment = ::testing::AddGlobalTestEnvironment(new PagedEnvironment);

class PagedSolver : public ::testing::Test {
 protected:
  void SetUp() override {
    nmb::testing::resetHooks();
    bytes0_ = nmb::testing::deviceBytesInUse();
    pages0_ = vmmUsedBytes();
  }
  void TearDown() override {
    destroySimSolver(sim_);
    nmb::testing::resetHooks();
    EXPECT_EQ(nmb::testing::deviceBytesInUse(), bytes0_) << "device memory left behind";
    EXPECT_EQ(vmmUsedBytes(), pages0_) << "pages left behind";
  }
  SimSolver* make(int32_t capacity = kSmallCapacity, bool colour = false, bool history = false) {
    destroySimSolver(sim_);
    sim_ = nullptr;
    EXPECT_TRUE(createSimSolver(&sim_, 256, capacity, colour, history));
    return sim_;
  }
  void writeInt(DeviceArray& a, int32_t v) {
    ASSERT_EQ(cudaMemcpy(a.data, &v, sizeof(v), cudaMemcpyHostToDevice), cudaSuccess);
  }
  int32_t readInt(const DeviceArray& a, size_t index = 0) {
    int32_t v = 0;
    EXPECT_EQ(cudaMemcpy(&v, static_cast<const int32_t*>(a.data) + index, sizeof(v), cudaMemcpyDeviceToHost),
              cudaSuccess);
    return v;
  }

  SimSolver* sim_ = nullptr;
  size_t bytes0_ = 0;
  uint64_t pages0_ = 0;
};

TEST_F(PagedSolver, ResolutionNotAMultipleOf32Fails) {
  for (int32_t resolution : {100, 0, -32, 33}) {
    SimSolver* out = reinterpret_cast<SimSolver*>(0x1);
    EXPECT_FALSE(createSimSolver(&out, resolution, kSmallCapacity, false, false)) << resolution;
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(nmb::testing::deviceBytesInUse(), bytes0_);
  }
}

TEST_F(PagedSolver, FreshSolverIsResetAndEmpty) {
  SimSolver* sim = make(512);
  ASSERT_NE(sim, nullptr);
  EXPECT_EQ(sim->resolution, 256);
  EXPECT_EQ(sim->tileEdge, 32);
  EXPECT_EQ(sim->storedEdge, 36);
  EXPECT_EQ(sim->tilesPerAxis, 8);
  EXPECT_EQ(sim->tileValues, 46656);
  EXPECT_EQ(sim->tileCapacity, 512);
  EXPECT_EQ(sim->hashSize, 2048);
  EXPECT_EQ(sim->hashMask, 2047);
  EXPECT_NE(sim->stream.stream, nullptr);
  EXPECT_EQ(getSimStream(sim), &sim->stream);
  EXPECT_EQ(sim->lastFrame, -1);
  EXPECT_EQ(sim->shortfallDivisor, 1);
  EXPECT_EQ(sim->stepRunningMin, 1.0f);
  EXPECT_EQ(sim->layerSdfKey, -1);
  EXPECT_EQ(sim->trailSegmentCount, 1);
  EXPECT_GT(sim->generation, 0);
  EXPECT_FALSE(sim->resetPending);
  // Fire group on the zero page: nothing live, no flame to read.
  EXPECT_FALSE(sim->flameLive || sim->fuelLive || sim->crackleLive);
  EXPECT_EQ(getSimFlame(sim), nullptr);
  EXPECT_NE(getSimDensity(sim), nullptr);
  EXPECT_EQ(getSimColourR(sim), nullptr);
  EXPECT_FALSE(sim->hasColour);
  EXPECT_FALSE(sim->hasPressureHistory);
  // Tables reset: every slot free, nothing active, empty box, empty hash.
  EXPECT_EQ(readSimActiveCount(sim), 0);
  EXPECT_EQ(readSimUsedSlots(sim), 0);
  int32_t box[6];
  EXPECT_FALSE(readSimActiveBounds(sim, box));
  EXPECT_EQ(readInt(sim->freeList, 0), 511);  // the first claim takes slot 0
  EXPECT_EQ(readInt(sim->freeList, 511), 0);
  EXPECT_EQ(readInt(sim->hashSlots, 2047), -1);
  // Reservations only: no page is held yet.
  EXPECT_EQ(simVramBytes(sim), 0);
  EXPECT_EQ(vmmUsedBytes(), pages0_);
}

TEST_F(PagedSolver, ColourAndHistoryPoolsExistOnlyWhenAsked) {
  SimSolver* sim = make(kSmallCapacity, true, true);
  ASSERT_NE(sim, nullptr);
  EXPECT_TRUE(sim->hasColour);
  EXPECT_TRUE(sim->hasPressureHistory);
  EXPECT_NE(getSimColourR(sim), nullptr);
  EXPECT_NE(getSimColourB(sim), nullptr);
  EXPECT_TRUE(sim->pressureHistory.pageBacked);
  EXPECT_FALSE(hasColourContent(sim));  // no frame has emitted colour yet
}

TEST_F(PagedSolver, AutomaticCapacityFollowsUsableMemory) {
  struct Case {
    uint64_t total;
    bool colour;
    int32_t expected;
  };
  // 16 GiB: usable 12 GiB; 8 GiB: usable 0.65 x 8 GiB; 4 GiB raised to 4,096.
  const Case cases[] = {{16 * kGiB, false, 12553}, {8 * kGiB, false, 5439}, {4 * kGiB, false, 4096},
                        {16 * kGiB, true, 9863}};
  for (const Case& c : cases) {
    nmb::testing::setDeviceMemory(c.total);
    SimSolver* sim = nullptr;
    ASSERT_TRUE(createSimSolver(&sim, 512, 0, c.colour, false));
    EXPECT_EQ(sim->tileCapacity, c.expected) << c.total / kGiB << " GiB";
    destroySimSolver(sim);
  }
}

TEST_F(PagedSolver, AnyFailedAllocationUndoesEverything) {
  int32_t succeededAt = 0;
  for (uint64_t n = 1; n < 200 && !succeededAt; ++n) {
    nmb::testing::failNthAllocation(n);
    SimSolver* out = reinterpret_cast<SimSolver*>(0x1);
    const bool ok = createSimSolver(&out, 256, kSmallCapacity, true, true);
    nmb::testing::failNthAllocation(0);
    if (ok) {
      succeededAt = static_cast<int32_t>(n);
      ASSERT_NE(out, nullptr);
      destroySimSolver(out);
    } else {
      EXPECT_EQ(out, nullptr) << "allocation " << n;
    }
    ASSERT_EQ(nmb::testing::deviceBytesInUse(), bytes0_) << "allocation " << n;
    ASSERT_EQ(vmmUsedBytes(), pages0_) << "allocation " << n;
  }
  // Every table is a device allocation, so many failure points were tried.
  EXPECT_GT(succeededAt, 20);
}

TEST_F(PagedSolver, ResetGivesPagesBackAndEmptiesTheGrid) {
  SimSolver* sim = make();
  ASSERT_NE(sim, nullptr);
  // Dirty it as a step would.
  ASSERT_TRUE(commitChannelPool(&sim->density, 2 * 93312));
  ASSERT_TRUE(commitChannelPool(&sim->pressureA, 186624));
  EXPECT_EQ(simVramBytes(sim), static_cast<int64_t>(2 * getVmmPageSize()));
  writeInt(sim->activeCount, 5);
  writeInt(sim->freeCount, 3);
  writeInt(sim->windShiftCell, 1);
  sim->fireSeen = true;
  sim->flameLive = true;
  sim->tileCeiling = 40;
  sim->freeVramAtClip = 123;
  sim->pointCount = 9;
  sim->pointHead = 4;
  sim->spawnBatches.push_back(PointSpawnBatch{});
  sim->noiseDrift[1] = 2.0f;
  sim->domainOrigin[2] = -64.0f;
  sim->tripwireCount = 2;
  sim->fireReleases = 3;
  sim->ctrlFitRefs[4] = 1.5f;
  sim->windShiftCount = 6;
  sim->colourInUse = true;
  sim->substeps = 7;
  sim->maxEmitTemperature = 5.0f;
  sim->peakEmitTemperature = 9.0f;
  sim->quietFireChecks = 2;
  sim->cutOffReported = 1;
  sim->culledTiles = 11;
  writeInt(sim->cullCount, 11);
  writeInt(sim->tripwireCell, 1);
  const int64_t before = sim->generation;

  resetSimSolver(sim);
  EXPECT_GT(sim->generation, before);
  EXPECT_TRUE(sim->resetPending);
  EXPECT_EQ(sim->lastFrame, -1);
  EXPECT_EQ(simVramBytes(sim), 0);
  EXPECT_EQ(vmmUsedBytes(), pages0_);
  EXPECT_EQ(readSimActiveCount(sim), 0);
  EXPECT_EQ(readSimUsedSlots(sim), 0);
  EXPECT_EQ(readInt(sim->windShiftCell), 0);
  EXPECT_FALSE(sim->fireSeen || sim->flameLive);
  EXPECT_EQ(getSimFlame(sim), nullptr);
  EXPECT_EQ(sim->tileCeiling, 0);
  EXPECT_EQ(sim->freeVramAtClip, 0u);
  EXPECT_EQ(sim->pointCount, 0);
  EXPECT_EQ(sim->pointHead, 0);
  EXPECT_TRUE(sim->spawnBatches.empty());
  EXPECT_EQ(sim->noiseDrift[1], 0.0f);
  EXPECT_EQ(sim->domainOrigin[2], 0.0f);
  EXPECT_EQ(sim->tripwireCount, 0);
  EXPECT_EQ(sim->fireReleases, 0);
  EXPECT_EQ(sim->ctrlFitRefs[4], 0.0f);
  EXPECT_EQ(sim->windShiftCount, 0);
  EXPECT_FALSE(sim->colourInUse);
  // Both emitted-temperature maxima only grow between grid resets.
  EXPECT_EQ(sim->maxEmitTemperature, 0.0f);
  EXPECT_EQ(sim->peakEmitTemperature, 0.0f);
  EXPECT_EQ(sim->quietFireChecks, 0);
  EXPECT_EQ(sim->cutOffReported, 0);
  EXPECT_EQ(sim->culledTiles, 0);
  EXPECT_EQ(readInt(sim->cullCount), 0);
  EXPECT_EQ(readInt(sim->tripwireCell), 0);
  // The substep memory is the step's to clear when it consumes the request.
  EXPECT_EQ(sim->substeps, 7);
}

TEST_F(PagedSolver, ResetRequestKeepsTheGridUntilTheNextStep) {
  SimSolver* sim = make();
  ASSERT_NE(sim, nullptr);
  ASSERT_TRUE(commitChannelPool(&sim->density, 93312));
  writeInt(sim->activeCount, 5);
  sim->lastFrame = 12;
  sim->turbulenceClock = 3.0f;
  sim->stepRunningMin = 0.25f;
  const int64_t before = sim->generation;

  markSimForReset(sim);
  EXPECT_EQ(sim->lastFrame, -1);
  EXPECT_TRUE(sim->resetPending);
  EXPECT_EQ(sim->turbulenceClock, 0.0f);
  EXPECT_EQ(sim->stepRunningMin, 1.0f);
  EXPECT_GT(sim->generation, before);
  // The buffers still hold the old grid.
  EXPECT_EQ(readSimActiveCount(sim), 5);
  EXPECT_EQ(simVramBytes(sim), static_cast<int64_t>(getVmmPageSize()));
}

TEST_F(PagedSolver, ScratchLoanLendsOnlyCommittedBytes) {
  SimSolver* sim = make();
  ASSERT_NE(sim, nullptr);
  ScratchLoan loan;
  EXPECT_FALSE(fillScratchLoan(sim, &loan));  // nothing committed yet
  EXPECT_EQ(loan.pointerA, nullptr);
  EXPECT_EQ(loan.generation, sim->generation);
  EXPECT_EQ(loan.generationAddress, &sim->generation);

  ASSERT_TRUE(commitChannelPool(&sim->pressureB, 186624));
  ASSERT_TRUE(fillScratchLoan(sim, &loan));
  EXPECT_EQ(loan.pointerA, nullptr);
  EXPECT_EQ(loan.pointerB, sim->pressureB.data);
  EXPECT_EQ(loan.bytesB, static_cast<int64_t>(getVmmPageSize()));
  EXPECT_EQ(loan.pointerC, nullptr);
  EXPECT_EQ(loan.bytesC, 0);

  // A borrower sees through the address that the solver has moved on.
  const int64_t lent = loan.generation;
  markSimForReset(sim);
  EXPECT_NE(*loan.generationAddress, lent);
}

TEST_F(PagedSolver, ActiveBoundsReadBack) {
  SimSolver* sim = make();
  ASSERT_NE(sim, nullptr);
  const int32_t box[6] = {-32, 0, 64, 32, 32, 96};
  ASSERT_EQ(cudaMemcpy(sim->activeBounds.data, box, sizeof(box), cudaMemcpyHostToDevice), cudaSuccess);
  int32_t out[6];
  EXPECT_TRUE(readSimActiveBounds(sim, out));
  EXPECT_EQ(0, std::memcmp(out, box, sizeof(box)));
  const int32_t flat[6] = {0, 0, 0, 32, -1, 32};  // y max below y min
  ASSERT_EQ(cudaMemcpy(sim->activeBounds.data, flat, sizeof(flat), cudaMemcpyHostToDevice), cudaSuccess);
  EXPECT_FALSE(readSimActiveBounds(sim, out));
}

}  // namespace

#endif  // NMB_BACKEND_CPU
