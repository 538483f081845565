// stepSimFrame on a small solver: plain frames step without a fault, every
// fault kind is latched for its own cause, a refused or failed frame keeps
// the solver's frame counters and the entry's poses, an aborted frame latches
// nothing, and the frame-0 dump and the cut-off report are written as the
// log's readers expect them.
#include "nmb_cuda.h"

#include "sim_effect/simulation/step_sim_frame.h"
#include "frame_log.h"
#include "frame_record_defaults.h"
#include "step_fixture.h"

#include <algorithm>
#include <limits>
#include <string>

#if defined(NMB_BACKEND_CPU)

namespace step_test {
namespace {

using frame_test::defaultFrameRecord;
using frame_test::logLineCount;
using frame_test::logLinesSince;

constexpr float kSpf = 1.0f / 24.0f;

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

int32_t countStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<int32_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return startsWith(l, prefix); }));
}

int32_t abortAlways(void*) { return 1; }

class StepSimFrameTest : public StepTest {
 protected:
  void SetUp() override {
    StepTest::SetUp();
    record_ = defaultFrameRecord();
  }
  void makeEntry(int32_t capacity) {
    createSolver(capacity);
    entry_.id = 7;
    entry_.solver = sim_;
  }
  // The default emitter (a sphere of 100 voxels) wants hundreds of tiles and
  // fills any small pool; one of 4 voxels keeps a run of frames to a few
  // dozen (each active tile costs tens of milliseconds a step on the CPU
  // device layer).
  void smallEmitter() { record_->emitterSize = 4.0f; }
  bool step(int32_t frame) { return stepSimFrame(entry_, *record_, frame, kSpf, nullptr, 0, 0, nullptr, nullptr, nullptr); }
  void cleanActiveTiles(int32_t seedSlot);
  // A frame that moves the emitter layer, so a successful one leaves a pose
  // behind. The layer stays inside tile (1, 1, 1), so with the tests' seed
  // there the emitter claims no tiles of its own.
  void withEmitterLayer(float x) {
    record_->emitterLayer.hasFrame = 1;
    record_->emitterLayer.origin[0] = x;
    record_->emitterLayer.origin[1] = record_->emitterLayer.origin[2] = 48.0f;
    record_->emitterLayer.scale[0] = record_->emitterLayer.scale[1] = record_->emitterLayer.scale[2] = 1.0f;
  }
  struct Counters {
    int32_t lastFrame;
    float clock;
    int32_t layerPoseFrame;
    float layerPoseX;
    int32_t stackedLastFrame;
  };
  Counters counters() const {
    return {sim_->lastFrame, sim_->turbulenceClock, entry_.previousEmitterLayerFrame.frame,
            entry_.previousEmitterLayerFrame.origin[0], entry_.stackedMotionState[0].lastFrame};
  }
  void expectCountersKept(const Counters& before) {
    const Counters now = counters();
    EXPECT_EQ(now.lastFrame, before.lastFrame);
    EXPECT_EQ(now.clock, before.clock);
    EXPECT_EQ(now.layerPoseFrame, before.layerPoseFrame);
    EXPECT_EQ(now.layerPoseX, before.layerPoseX);
    EXPECT_EQ(now.stackedLastFrame, before.stackedLastFrame);
  }
  // Two good frames (1 and 2) with a stacked emitter and a moving emitter
  // layer. The main emitter emits nothing: the frames step the seeded tiles
  // and their neighbours only.
  void twoGoodFrames() {
    smallEmitter();
    record_->emitDensity = record_->emitTemperature = 0.0f;
    entry_.stackedCount = 1;
    entry_.stackedEmitters[0].shape = 1;
    for (int32_t f = 1; f <= 2; ++f) {
      withEmitterLayer(40.0f + f);
      ASSERT_TRUE(step(f));
    }
    ASSERT_EQ(sim_->lastFrame, 2);
    ASSERT_EQ(entry_.previousEmitterLayerFrame.frame, 2);
    ASSERT_EQ(entry_.stackedMotionState[0].lastFrame, 2);
    withEmitterLayer(50.0f);
  }

  std::unique_ptr<FrameRecord> record_;
  SimEntry entry_;
};

// Frame 0 and one frame after it: the second neither dumps nor faults, and
// the clock has advanced by both.
TEST_F(StepSimFrameTest, PlainRecordStepsTwoFramesWithoutAFault) {
  makeEntry(64);
  smallEmitter();
  seedTiles({{3, 3, 3}, {4, 3, 3}}, 0.5f);
  const size_t log0 = logLineCount();
  for (int32_t f = 0; f < 2; ++f) {
    ASSERT_TRUE(step(f)) << "frame " << f;
    EXPECT_EQ(entry_.faultKind, kSimFaultNone);
    EXPECT_EQ(sim_->lastFrame, f);
  }
  EXPECT_NEAR(sim_->turbulenceClock, 2.0f * kSpf, 1e-5f) << "Time Scale 1: one frame of clock per frame";
  EXPECT_EQ(entry_.previousEmitterLayerFrame.frame, kNoPoseFrame);
  expectActiveChannelsFinite();

  const std::vector<std::string> lines = logLinesSince(log0);
  EXPECT_EQ(countStartingWith(lines, "== simParams DUMP f0 ==  res=256^3  vsScale=0.500000  forceScale=0.500000  "
                                     "sizeScale=0.500000"),
            1) << "only frame 0 dumps";
  EXPECT_EQ(countStartingWith(lines, "== simParams DUMP"), 1);
  EXPECT_EQ(countStartingWith(lines, "sim step"), 0);
}

TEST_F(StepSimFrameTest, FrameZeroDumpHasEveryLineInOrder) {
  // The dump is written before the step; a pool of 8 slots keeps the default
  // emitter's step small.
  makeEntry(8);
  record_->cameraCull = 1;
  record_->cameraCullData.planeCount = 1;
  frame_test::setCullPlane(record_->cameraCullData, 0, {0.0f, 1.0f, 0.0f, 0.5f});
  const size_t log0 = logLineCount();
  ASSERT_TRUE(step(0));
  std::vector<std::string> lines = logLinesSince(log0);
  const auto first = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return startsWith(l, "== simParams"); });
  ASSERT_NE(first, lines.end());
  lines.erase(lines.begin(), first);
  const char* expected[] = {
      "== simParams DUMP f0 ==  res=256^3  vsScale=0.500000  forceScale=0.500000  sizeScale=0.500000",
      "  time: dt=0.020833334 substeps=2 autoSubstep=1 maxInputSpeed=0.0000 turbTime=0.000000",
      "  pressure: jacobiIters=10 solver=2 solverMode=2 mgCycles=2 mgLevels=3 mgBottom=20 fusedHalo=1 bench=0 | grid: "
      "useStaggered=1 macStrength=0.8000 velMac=0.8000 freqSplit=0.0000 reflectBeta=0.0000",
      "  decay: densityDissipation=0.0000 dissipationHoldTemp=0.0000 dissipModel=1 dissipFloor=0.0000 "
      "velocityDissipation=0.9000 dragCoeff=0.0000 coolingRate=0.0000",
      "  buoyancy: lift=6.000000 densBuoy=0.000000 densForce=0.000000 liftFloor=0/0.0000 | vorticity=1.000000 "
      "smoothPasses=0 densLo=0.0200 densHi=0.1500",
      "  wind: (0.000000,0.000000,0.000000) forceSeed=0 | windTurb: str=0.000000 scale=20.4800 speed=1.0000",
      "  turb: str=0.000000 scale=20.4800 speed=1.0000 octaves=3 kolm=1 turb4D=1 confine=0.0000 anisoInvY=1.0000",
      "  turbDetail: core=1.0000 edge=1.0000 heat=1.0000 | heatTurb: str=0.000000 scale=0.0000 speed=1.0000 "
      "reach=1.0000 gateRef=0.0000",
      "  disturb: str=0.000000 invScale=0.200000 | shred: str=0.000000 invScale=0.250000 velScale=15.0000 | swirl: "
      "str=0.000000 radius=85.3333 lift=0.0000 centre=(128.00,128.00)",
      "  combust: ignitionTemp=1.0000 burnRate=0.4000 fireHeat=140.0000 heatUpTime=0.1000 flameLifespan=1.0000 "
      "flameSpread=0.000000 expansion=0.1200 expansionDuration=1.0000 smokeRelease=0.6000 igniteAtEmission=0",
      "  diffuse: temp=0.0000 density=0.0000 | soot: hotLimit=0.0000 oxidation=0.0000 burnout=0.4000 crackle=0.0000 "
      "crackleScale=4.0000 crackleSpeed=1.0000",
      "  emit: shape=1 pos=(128.0000,128.0000,128.0000) half=(100.0000,100.0000,100.0000) baseHalf=100.0000 "
      "radius=100.0000 softness=0.5000 surfaceOnly=0 shellThick=2.0000",
      "  emit: density=10.0000 temperature=3.0000 fuel=0.0000 | vel=(0.000000,0.000000,0.000000) velMode=1 "
      "velNoise=0.000000 invScale=0.250000 phase=0.0000",
      "  emit axes: X=(1.0000,0.0000,0.0000) Y=(0.0000,1.0000,0.0000) Z=(0.0000,0.0000,1.0000) "
      "scaleRatio=(1.0000,1.0000,1.0000)",
      "  emit motion: (0.0000,0.0000,0.0000) scale=0.0000 wake=(0.0000,0.0000,0.0000) inheritMotion=0.0000 interp=0 "
      "prev=(0.0000,0.0000,0.0000) maxSubsteps=512 pathCount=0",
      "  breakup: scale=4.0000 speed=1.0000 type=0 contrast=0.0000 octaves=3 amt dens=0.0000 temp=0.0000 fuel=0.0000",
      "  layer: tex=0 colour=0 dims=0x0 pos=(0.000,0.000,0.000) right=(0.000,0.000,0.000) up=(0.000,0.000,0.000) "
      "normal=(0.000,0.000,0.000) halfThick=0.000 motion=(0.000,0.000,0.000) interp=0",
      "  momentum: neumannBC=0 dilateSeed=1 velClamp=0 coast=0.6300 kickIgnoresBreakup=1 | collision: floor=0 "
      "floorY=0.000 restitution=0.0000 colliders=0 sealOff=0",
      "  live: dissipationRate=0.1000 coolingRateFraction=0.5000 densityForce=0.0000 (Density Buoyancy) | "
      "farFieldAlpha=0.990",
      "  cull: planes=1 margin=32.0 (Camera Cull; 0 = off)",
      "    cull plane 0: n=(0.0000,1.0000,0.0000) d=256.00",
      "== end simParams DUMP f0 ==",
  };
  ASSERT_GE(lines.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(lines[i], expected[i]) << "line " << i;
}

TEST_F(StepSimFrameTest, OutOfMemoryLatchesFaultThreeAndDumpsTheRecord) {
  makeEntry(128);
  std::vector<Coord> row;
  for (int32_t i = 0; i < 22; ++i) row.push_back({i, 0, 0});  // one page of slots: the dilation needs the next
  seedTiles(row, 1.0f);
  const Counters before = counters();
  const size_t log0 = logLineCount();
  nmb::testing::failNthAllocation(1);
  EXPECT_FALSE(step(4));
  nmb::testing::failNthAllocation(0);
  EXPECT_EQ(entry_.faultKind, kSimFaultOutOfVram);
  expectCountersKept(before);
  const std::vector<std::string> lines = logLinesSince(log0);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(countStartingWith(lines, "sim step FAILED at frame 4"), 1);
  EXPECT_EQ(countStartingWith(lines, "== simParams DUMP f4 =="), 1) << "a failed frame dumps its record";
  EXPECT_EQ(countStartingWith(lines, "== end simParams DUMP f4 =="), 1);
}

TEST_F(StepSimFrameTest, DeviceErrorLatchesFaultTwo) {
  makeEntry(64);
  seedTiles({{1, 1, 1}}, 0.5f);
  twoGoodFrames();
  const Counters before = counters();
  nmb::testing::setDeviceCount(0);
  EXPECT_FALSE(step(3));
  nmb::testing::setDeviceCount(1);
  checkCudaError(nullptr);
  EXPECT_EQ(entry_.faultKind, kSimFaultGpuError);
  expectCountersKept(before);
}

struct RunawayCase {
  const char* name;
  float density, vy;
  const char* message;
};

// Zeroes the carried channels of every active tile and puts the seed voxel back.
void StepSimFrameTest::cleanActiveTiles(int32_t seedSlot) {
  const int32_t n = activeCount();
  std::vector<int32_t> active(n);
  if (n) ASSERT_EQ(cudaMemcpy(active.data(), sim_->activeList.data, n * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  ChannelPool* pools[] = {&sim_->density, &sim_->temperature, &sim_->velocityX, &sim_->velocityY, &sim_->velocityZ};
  for (int32_t s : active)
    for (ChannelPool* pool : pools)
      ASSERT_EQ(cudaMemset(static_cast<uint16_t*>(pool->data) + static_cast<uint64_t>(s) * kTileValues, 0,
                           kTileValues * 2),
                cudaSuccess);
  putVoxel(sim_->density, seedSlot, 16, 16, 16, 0.5f);
}

TEST_F(StepSimFrameTest, RunawayValuesRefuseTheFrameAndKeepEveryCounter) {
  makeEntry(64);
  const std::vector<int32_t> slots = seedTiles({{1, 1, 1}}, 0.5f);
  twoGoodFrames();
  const RunawayCase cases[] = {
      {"NaN in one velocity component", 0.5f, std::numeric_limits<float>::quiet_NaN(), "sim step produced NaN at frame 3 "},
      // An infinite velocity is carried by transport (0 x Inf gives NaN too),
      // so by the scan the field may hold NaN as well as Inf: either is named.
      {"infinite velocity", 0.5f, std::numeric_limits<float>::infinity(), "sim step produced "},
  };
  for (const RunawayCase& c : cases) {
    SCOPED_TRACE(c.name);
    entry_.faultKind = kSimFaultNone;
    putVoxel(sim_->density, slots[0], 16, 16, 16, c.density);
    putVoxel(sim_->velocityY, slots[0], 20, 3, 9, c.vy);
    const Counters before = counters();
    const size_t log0 = logLineCount();
    EXPECT_FALSE(step(3));
    EXPECT_EQ(entry_.faultKind, kSimFaultRanAway);
    expectCountersKept(before);
    const std::vector<std::string> lines = logLinesSince(log0);
    ASSERT_EQ(countStartingWith(lines, c.message), 1);
    const auto line = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return startsWith(l, c.message); });
    EXPECT_NE(line->find(") \u2014 failing the frame to protect the CUDA context"), std::string::npos) << *line;
    // The refused step still ran, and transport carried the bad value into
    // its neighbours: clear every active tile before the next case.
    cleanActiveTiles(slots[0]);
  }
  // The next good frame 3 still finds frame 2 as its motion reference.
  entry_.faultKind = kSimFaultNone;
  EXPECT_TRUE(step(3));
  EXPECT_EQ(sim_->lastFrame, 3);
  EXPECT_EQ(entry_.previousEmitterLayerFrame.origin[0], 50.0f);
}

TEST_F(StepSimFrameTest, AbortedFrameLatchesNothing) {
  makeEntry(64);
  seedTiles({{1, 1, 1}}, 0.5f);
  twoGoodFrames();
  const Counters before = counters();
  const size_t log0 = logLineCount();
  setSimAbortCallback(sim_, abortAlways, nullptr);
  EXPECT_FALSE(step(3));
  setSimAbortCallback(sim_, nullptr, nullptr);
  EXPECT_TRUE(simStepWasAborted(sim_));
  EXPECT_EQ(entry_.faultKind, kSimFaultNone);
  expectCountersKept(before);
  EXPECT_EQ(countStartingWith(logLinesSince(log0), "sim step"), 0);
}

TEST_F(StepSimFrameTest, DomainCutOffIsReportedOnceAndTheFrameSucceeds) {
  makeEntry(4);
  seedTiles({{5, 5, 5}, {6, 5, 5}}, 1.0f);  // the dilation ring wants more slots than the pool holds
  const size_t log0 = logLineCount();
  ASSERT_TRUE(step(1));
  ASSERT_GT(simTileShortfall(sim_), 0);
  ASSERT_TRUE(step(2));
  const std::vector<std::string> lines = logLinesSince(log0);
  EXPECT_EQ(countStartingWith(lines, "sim 7: domain CUT OFF from frame 1 -- out of GPU memory, ~"), 1);
  EXPECT_EQ(countStartingWith(lines, "sim 7: domain CUT OFF"), 1) << "once per solver";
  EXPECT_EQ(sim_->cutOffReported, 1);
  EXPECT_EQ(entry_.faultKind, kSimFaultNone);
}

}  // namespace
}  // namespace step_test

#endif  // NMB_BACKEND_CPU
