// Whole frames of stepSimulation on the page pool: a quiet frame runs every
// substep and succeeds, content grows the domain by dilation with cleared new
// tiles, an abort between substeps stops the step, the zero page is never
// written by the step's kernels and a written one trips the tripwire, and a
// fire channel whose commit failed is never read through.
#include "nmb_cuda.h"

#include "step_fixture.h"

#include "core/frame_constants.h"
#include "core/sim_utils.h"
#include "core/step_frame.h"
#include "step/step_internal.h"

#include <array>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#if defined(NMB_BACKEND_CPU)

namespace step_test {
namespace {

struct AbortCounter {
  int32_t polls = 0;
  int32_t stopAt = -1;  // poll number that answers "stop"; -1 never
};
int countingAbort(void* context) {
  auto* c = static_cast<AbortCounter*>(context);
  ++c->polls;
  return c->polls == c->stopAt ? 1 : 0;
}

TEST_F(StepTest, NullSolverFails) { EXPECT_FALSE(stepSimulation(nullptr, quietFrame(2, 0.02f))); }

TEST_F(StepTest, QuietFrameRunsEverySubstepAndSucceeds) {
  createSolver(64);
  AbortCounter counter;
  setSimAbortCallback(sim_, countingAbort, &counter);
  const int64_t generation = sim_->generation;
  ASSERT_TRUE(stepSimulation(sim_, quietFrame(3, 0.01f)));
  // Polled before every substep but the first.
  EXPECT_EQ(counter.polls, 2);
  EXPECT_EQ(getSimSubsteps(sim_), 3);
  EXPECT_GT(sim_->generation, generation);
  EXPECT_FALSE(simStepWasAborted(sim_));
  EXPECT_FALSE(simStepFailedOutOfVram(sim_));
  EXPECT_EQ(activeCount(), 0);
  int32_t box[6];
  EXPECT_FALSE(readSimActiveBounds(sim_, box)) << "no tile, no box";
  EXPECT_EQ(sim_->stepFrame, nullptr);
  EXPECT_EQ(sim_->tripwireCount, 0);
  EXPECT_TRUE(checkCudaError(nullptr));
}

TEST_F(StepTest, ZeroSubstepsRunsTheEpilogueOnly) {
  createSolver(64);
  seedTiles({{0, 0, 0}}, 1.0f);
  AbortCounter counter;
  setSimAbortCallback(sim_, countingAbort, &counter);
  ASSERT_TRUE(stepSimulation(sim_, quietFrame(0, 0.02f)));
  EXPECT_EQ(counter.polls, 0);
  EXPECT_EQ(activeCount(), 1) << "the grid is left as it was";
  int32_t box[6];
  ASSERT_TRUE(readSimActiveBounds(sim_, box));
  EXPECT_EQ(box[0], 0);
  EXPECT_EQ(box[3], 32);
}

TEST_F(StepTest, ContentDilatesIntoClearedTilesAndStaysFinite) {
  createSolver(64);
  seedTiles({{2, 3, 4}}, 1.0f);
  ASSERT_TRUE(stepSimulation(sim_, quietFrame(2, 0.02f)));
  // One ring of face neighbours around the dense tile (substep 0); the ring is
  // empty, so substep 1 adds nothing.
  EXPECT_EQ(activeCount(), 7);
  for (const Coord& c : {Coord{1, 3, 4}, Coord{3, 3, 4}, Coord{2, 2, 4}, Coord{2, 4, 4}, Coord{2, 3, 3},
                         Coord{2, 3, 5}})
    EXPECT_GE(lookup(c), 0) << c.x << "," << c.y << "," << c.z;
  expectActiveChannelsFinite();
  int32_t box[6];
  ASSERT_TRUE(readSimActiveBounds(sim_, box));
  const int32_t want[6] = {32, 64, 96, 128, 160, 192};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(box[i], want[i]) << i;
  EXPECT_TRUE(zeroPageClean()) << "a kernel of the step wrote the shared zero page";
  EXPECT_EQ(sim_->tripwireCount, 0);
  EXPECT_EQ(simTileShortfall(sim_), 0);
}

// The time window of each substep as the stages see it: substep s of S ends
// at (s + 1) / S of the frame and starts at s / S, and its turbulence clock
// is the frame's clock less the frame time still to come. Read from the
// abort poll before each substep but the first, which sees the one before.
struct SubstepWindows {
  SimSolver* sim = nullptr;
  std::vector<float> end, start, clock;
};
int recordWindow(void* context) {
  auto* w = static_cast<SubstepWindows*>(context);
  const StepFrameValues& f = *w->sim->stepFrame;
  w->end.push_back(f.endFraction);
  w->start.push_back(f.startFraction);
  w->clock.push_back(f.substepClock);
  return 0;
}

TEST_F(StepTest, EachSubstepSeesItsShareOfTheFrame) {
  createSolver(64);
  seedTiles({{0, 0, 0}}, 1.0f);
  SubstepWindows windows;
  windows.sim = sim_;
  setSimAbortCallback(sim_, recordWindow, &windows);
  SimParams p = quietFrame(4, 0.01f);
  p.turbTime = 3.0f;
  ASSERT_TRUE(stepSimulation(sim_, p));
  ASSERT_EQ(getSimSubsteps(sim_), 4);
  ASSERT_EQ(windows.end.size(), 3u);
  for (int32_t s = 0; s < 3; ++s) {
    EXPECT_FLOAT_EQ(windows.end[s], (s + 1) / 4.0f) << s;
    EXPECT_FLOAT_EQ(windows.start[s], s / 4.0f) << s;
    EXPECT_NEAR(windows.clock[s], 3.0f - (3 - s) * 0.01f, 1e-5f) << s;
  }
}

TEST_F(StepTest, AbortBetweenSubstepsStopsTheStep) {
  createSolver(64);
  seedTiles({{0, 0, 0}}, 1.0f);
  AbortCounter counter;
  counter.stopAt = 1;  // the poll before substep 1
  setSimAbortCallback(sim_, countingAbort, &counter);
  EXPECT_FALSE(stepSimulation(sim_, quietFrame(4, 0.01f)));
  EXPECT_TRUE(simStepWasAborted(sim_));
  EXPECT_EQ(counter.polls, 1);
  // Substep 0 ran: its dilation ring is there.
  EXPECT_EQ(activeCount(), 7);
  EXPECT_EQ(sim_->stepFrame, nullptr);
  // The next step clears the flag.
  setSimAbortCallback(sim_, nullptr, nullptr);
  EXPECT_TRUE(stepSimulation(sim_, quietFrame(1, 0.02f)));
  EXPECT_FALSE(simStepWasAborted(sim_));
}

TEST_F(StepTest, WrittenZeroPageTripsAndIsRepaired) {
  createSolver(64);
  seedTiles({{0, 0, 0}}, 1.0f);
  ASSERT_FALSE(sim_->flameLive);
  const CUdeviceptr page = getSharedZeroPage();
  ASSERT_NE(page, 0u);
  const uint32_t junk = 0x3c003c00u;
  ASSERT_EQ(cudaMemcpy(reinterpret_cast<char*>(page) + 64, &junk, 4, cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_TRUE(stepSimulation(sim_, quietFrame(1, 0.02f)));
  EXPECT_EQ(sim_->tripwireCount, 1);
  EXPECT_TRUE(zeroPageClean());
  // The channels that may have been written through it are private now.
  EXPECT_TRUE(sim_->flameLive && sim_->fuelLive && sim_->crackleLive);
  ASSERT_TRUE(stepSimulation(sim_, quietFrame(1, 0.02f)));
  EXPECT_EQ(sim_->tripwireCount, 1);
}

TEST_F(StepTest, FailedFireCommitFailsTheStepAndLeavesNothingUnreadable) {
  createSolver(64);
  seedTiles({{0, 0, 0}}, 1.0f);
  SimParams fire = quietFrame(1, 0.02f);
  fire.emitFuel = 1.0f;
  // The flame channel's first private page cannot be had.
  nmb::testing::failNthAllocation(1);
  EXPECT_FALSE(stepSimulation(sim_, fire));
  EXPECT_TRUE(simStepFailedOutOfVram(sim_));
  EXPECT_FALSE(sim_->flameLive);
  nmb::testing::failNthAllocation(0);
  checkCudaError(nullptr);
  // Whatever the accessors hand out is backed by memory.
  for (__half* p : {getSimFuel(sim_), getSimFlame(sim_), getSimCrackle(sim_)}) {
    if (!p) continue;
    uint16_t v = 1;
    ASSERT_EQ(cudaMemcpy(&v, p, 2, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(v, 0u);
  }
  // The next frames step (reading no unmapped memory), and the fire comes once there is room.
  EXPECT_TRUE(stepSimulation(sim_, quietFrame(2, 0.01f)));
  EXPECT_TRUE(stepSimulation(sim_, fire));
  EXPECT_TRUE(sim_->flameLive);
  expectActiveChannelsFinite();
}

TEST_F(StepTest, FireChannelWithoutPagesIsNotHandedOut) {
  createSolver(64);
  seedTiles({{0, 0, 0}}, 1.0f);
  ASSERT_TRUE(enableFuelChannel(sim_));
  ASSERT_NE(getSimFuel(sim_), nullptr);
  // A commit that failed part way leaves a channel without its pages.
  syncCudaStream(&sim_->stream);
  shrinkChannelPool(&sim_->fuel, 0);
  EXPECT_EQ(getSimFuel(sim_), nullptr);
  ASSERT_NE(getSimFlame(sim_), nullptr);
  shrinkChannelPool(&sim_->flame, 0);
  EXPECT_EQ(getSimFlame(sim_), nullptr);
}

TEST_F(StepTest, ErrorRaisedMidStepFailsTheStepEvenWhenTakenLater) {
  createSolver(64);
  seedTiles({{0, 0, 0}}, 1.0f);
  struct Raise {
    static int poll(void*) {
      // A launch the device refuses, between two substeps.
      NMB_LAUNCH(setAllocFloorKernel, 1, 4096, 0, nullptr)(0);
      return 0;
    }
  };
  setSimAbortCallback(sim_, Raise::poll, nullptr);
  EXPECT_FALSE(stepSimulation(sim_, quietFrame(2, 0.01f)));
  EXPECT_EQ(sim_->stepError, cudaSuccess) << "the latch is cleared for the next step";
  setSimAbortCallback(sim_, nullptr, nullptr);
  EXPECT_TRUE(stepSimulation(sim_, quietFrame(1, 0.02f)));
}

TEST_F(StepTest, LatchKeepsTheFirstErrorOfTheStep) {
  createSolver(64);
  NMB_LAUNCH(setAllocFloorKernel, 1, 4096, 0, nullptr)(0);
  latchStepError(sim_);
  const cudaError_t first = sim_->stepError;
  EXPECT_NE(first, cudaSuccess);
  // A later check takes nothing and does not clear the latch.
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  latchStepError(sim_);
  EXPECT_EQ(sim_->stepError, first);
  sim_->stepError = cudaSuccess;
}

TEST_F(StepTest, PerProcessConstantsAreUploadedOnce) {
  createSolver(64);
  forgetProcessConstants();
  const int64_t before = processConstantUploads();
  ASSERT_TRUE(stepSimulation(sim_, quietFrame(1, 0.02f)));
  ASSERT_TRUE(stepSimulation(sim_, quietFrame(1, 0.02f)));
  EXPECT_EQ(processConstantUploads(), before + 1);
  float jitter = 0.0f, profile = -1.0f, lo = 0.0f, hi = 0.0f;
  int32_t mode = 0;
  ASSERT_EQ(cudaMemcpyFromSymbol(&jitter, g_motionJitterAmp, 4), cudaSuccess);
  ASSERT_EQ(cudaMemcpyFromSymbol(&mode, g_inheritWeightMode, 4), cudaSuccess);
  ASSERT_EQ(cudaMemcpyFromSymbol(&profile, g_inheritProfile, 4), cudaSuccess);
  ASSERT_EQ(cudaMemcpyFromSymbol(&lo, g_tDetailLo, 4), cudaSuccess);
  ASSERT_EQ(cudaMemcpyFromSymbol(&hi, g_tDetailHi, 4), cudaSuccess);
  EXPECT_FLOAT_EQ(jitter, 0.45f);
  EXPECT_EQ(mode, 1);
  EXPECT_FLOAT_EQ(profile, 0.0f);
  EXPECT_FLOAT_EQ(lo, 0.05f);
  EXPECT_FLOAT_EQ(hi, 0.5f);
}

TEST_F(StepTest, MoreThanSixteenCullPlanesCullNothing) {
  createSolver(64);
  seedTiles({{0, 0, 0}}, 1.0f);
  SimParams p = quietFrame(1, 0.02f);
  // Planes that would cull every tile.
  p.cullPlaneCount = 17;
  for (NmbCullPlane& plane : p.cullPlanes) plane = NmbCullPlane{{1.0f, 0.0f, 0.0f}, -1.0e6f};
  ASSERT_TRUE(stepSimulation(sim_, p));
  EXPECT_EQ(sim_->culledTiles, 0);
  EXPECT_EQ(activeCount(), 7);
  EXPECT_EQ(makeCullVolume(17, 0.0f, p.cullPlanes).planeCount, 0);
  EXPECT_EQ(makeCullVolume(16, 0.0f, p.cullPlanes).planeCount, 16);
}

// The wind moves the domain by its drift: shiftVelocity = u x wind, u = dt d /
// (1 - d) with d = velocityDissipation^dt, over the frame's substeps x dt; the
// whole voxels are shifted on the first substep, the sub-voxel rest is kept in
// the origin, and the cull planes are moved into the grid frame by that rest.
// A wind different on every axis and a plane whose normal has three different
// components, so a swapped axis shows; the plane is far enough to cull nothing.
struct WindFrame {
  SimSolver* sim = nullptr;
  int32_t shiftVoxels[3] = {};
  float planeDistance = 0.0f;
};
int recordWindFrame(void* context) {
  auto* w = static_cast<WindFrame*>(context);
  const StepFrameValues& f = *w->sim->stepFrame;
  for (int a = 0; a < 3; ++a) w->shiftVoxels[a] = f.shiftVoxels[a];
  w->planeDistance = f.cull.planes[0][3];
  return 0;
}

TEST_F(StepTest, WindShiftKeepsTheSubVoxelRest) {
  createSolver(64);
  SimParams p = quietFrame(2, 0.05f);
  const float wind[3] = {10.0f, -4.0f, 6.0f};
  const float normal[3] = {0.48f, 0.6f, 0.64f};
  for (int a = 0; a < 3; ++a) p.wind[a] = wind[a];
  p.cullPlaneCount = 1;
  p.cullPlanes[0] = NmbCullPlane{{normal[0], normal[1], normal[2]}, 5000.0f};
  WindFrame seen;
  seen.sim = sim_;
  setSimAbortCallback(sim_, recordWindFrame, &seen);
  ASSERT_TRUE(stepSimulation(sim_, p));
  // The wind's drift raises the substep count; the frame keeps its length.
  const int32_t n = getSimSubsteps(sim_);
  ASSERT_GT(n, 2);
  const float dt = static_cast<float>(2.0 * static_cast<double>(0.05f) / n);
  const double d = std::pow(static_cast<double>(0.9f), static_cast<double>(dt));
  const double u = dt * d / (1.0 - d);
  double shift[3], length = 0.0;
  for (int a = 0; a < 3; ++a) {
    shift[a] = u * wind[a];
    length += shift[a] * shift[a];
  }
  const double scale = std::min(1.0, 1.75 / dt / std::sqrt(length));
  float origin[3];
  getSimDomainOrigin(sim_, origin);
  double along = 0.0;
  for (int a = 0; a < 3; ++a) {
    const double travel = shift[a] * scale * dt * n;
    const double whole = std::trunc(travel);
    EXPECT_EQ(seen.shiftVoxels[a], static_cast<int32_t>(whole)) << a;
    EXPECT_NEAR(origin[a], travel - whole, 1e-3) << a;
    EXPECT_NE(origin[a], 0.0f) << a;
    along += normal[a] * origin[a];
  }
  EXPECT_NEAR(seen.planeDistance, 5000.0 - along, 1e-3);
  EXPECT_EQ(sim_->culledTiles, 0);
}

TEST_F(StepTest, HottestEmitterSeenIsKeptUntilTheGridIsReset) {
  createSolver(64);
  SimParams p = quietFrame(1, 0.02f);
  p.emitTemperature = 300.0f;
  p.stackedCount = 1;
  p.stacked[0].temperature = 450.0f;
  ASSERT_TRUE(stepSimulation(sim_, p));
  EXPECT_FLOAT_EQ(sim_->peakEmitTemperature, 450.0f);
  EXPECT_FLOAT_EQ(sim_->maxEmitTemperature, 300.0f);
  p.emitTemperature = 100.0f;
  p.stackedCount = 0;
  ASSERT_TRUE(stepSimulation(sim_, p));
  EXPECT_FLOAT_EQ(sim_->peakEmitTemperature, 450.0f);
  markSimForReset(sim_);
  ASSERT_TRUE(stepSimulation(sim_, p));
  EXPECT_FLOAT_EQ(sim_->peakEmitTemperature, 100.0f);
}

// What a frame leaves for the next one from the dissipation's counters: the
// largest speed, both fast-cell counts, the substeps run, and the noise drift
// moved on each axis by the mean sampled velocity times the frame's length
// (substeps x dt), from where it was.
TEST_F(StepTest, FrameStatisticsAreKeptForTheNextFrame) {
  createSolver(64);
  const SimParams p = quietFrame(3, 0.04f);
  const float frameLength = 3 * 0.04f;
  const float mean[3] = {1.5f, -0.25f, 0.75f};
  const float drift[3] = {0.5f, 2.0f, -1.0f};
  const int32_t samples = 6;
  const float top = 6.5f;
  int32_t stats[6] = {0, 700, 12, 0, 0, samples};
  std::memcpy(&stats[0], &top, 4);
  int64_t sums[3];
  for (int a = 0; a < 3; ++a) {
    sums[a] = std::llround(static_cast<double>(mean[a]) * samples * 1048576.0);
    sim_->noiseDrift[a] = drift[a];
  }
  ASSERT_EQ(cudaMemcpy(sim_->dissipStats.data, stats, sizeof(stats), cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(sim_->dissipSums.data, sums, sizeof(sums), cudaMemcpyHostToDevice), cudaSuccess);
  StepFrameValues f{};
  ASSERT_TRUE(runStepEpilogue(sim_, p, f));
  EXPECT_EQ(sim_->measuredMaxSpeed, top);
  EXPECT_EQ(sim_->fastCells, 700);
  EXPECT_EQ(sim_->fastCellsAux, 12);
  EXPECT_EQ(sim_->lastRunSubsteps, 3);
  for (int a = 0; a < 3; ++a) EXPECT_NEAR(sim_->noiseDrift[a], drift[a] + mean[a] * frameLength, 1e-5f) << a;
}

// The main emitter claims the tiles that its radius reaches around its
// centre: a sphere of radius 12 at (100, 70, 60) reaches two tiles on every
// axis (x 88..112, y 58..82, z 48..72), every one of the eight within 8.3
// voxels of the centre; nothing else is active after its first frame.
TEST_F(StepTest, MainEmitterClaimsEveryTileItsRadiusReaches) {
  createSolver(64);
  SimParams p = quietFrame(1, 0.02f);
  p.pointsOnly = 0;
  p.emitShape = 1;
  const float centre[3] = {100.0f, 70.0f, 60.0f};
  for (int a = 0; a < 3; ++a) {
    p.emitPos[a] = p.emitPrev[a] = centre[a];
    p.emitHalf[a] = 12.0f;
    p.emitScaleRatio[a] = 1.0f;
  }
  p.emitRadius = 12.0f;
  p.emitAxisX[0] = p.emitPrevAxisX[0] = 1.0f;
  p.emitAxisY[1] = p.emitPrevAxisY[1] = 1.0f;
  p.emitAxisZ[2] = p.emitPrevAxisZ[2] = 1.0f;
  p.emitDensity = 1.0f;
  ASSERT_TRUE(stepSimulation(sim_, p));
  EXPECT_EQ(activeCount(), 8);
  for (int32_t z = 1; z <= 2; ++z)
    for (int32_t y = 1; y <= 2; ++y)
      for (int32_t x = 2; x <= 3; ++x) EXPECT_GE(lookup({x, y, z}), 0) << x << "," << y << "," << z;
}

// A stacked emitter claims the tiles its radius (largest half extent) reaches
// when it puts anything into the grid: density, heat, fuel, or a flame tail
// under the combustion model. One that emits nothing, or emits points, or is
// a curve, claims none. Each sphere straddles a tile face on its own axis.
TEST_F(StepTest, StackedEmitterClaimsItsTilesOnlyWhenItFeedsTheGrid) {
  struct Case {
    const char* name;
    float centre[3];
    float density, temperature, fuel, tail;
    int32_t points, shape;
    std::vector<Coord> tiles;  // claimed
  };
  const Case cases[] = {
      {"density", {62.0f, 144.0f, 176.0f}, 2.0f, 0.0f, 0.0f, 0.0f, 0, 1, {{1, 4, 5}, {2, 4, 5}}},
      {"heat", {208.0f, 94.0f, 48.0f}, 0.0f, 300.0f, 0.0f, 0.0f, 0, 1, {{6, 2, 1}, {6, 3, 1}}},
      {"fuel", {112.0f, 208.0f, 126.0f}, 0.0f, 0.0f, 0.7f, 0.0f, 0, 1, {{3, 6, 3}, {3, 6, 4}}},
      {"flame tail", {16.0f, 16.0f, 240.0f}, 0.0f, 0.0f, 0.0f, 0.3f, 0, 1, {{0, 0, 7}}},
      {"nothing", {176.0f, 48.0f, 208.0f}, 0.0f, 0.0f, 0.0f, 0.0f, 0, 1, {}},
      {"points", {48.0f, 208.0f, 48.0f}, 2.0f, 300.0f, 0.7f, 0.0f, 1, 1, {}},
      {"curve", {240.0f, 240.0f, 112.0f}, 2.0f, 300.0f, 0.7f, 0.0f, 0, 5, {}},
  };
  static_assert(sizeof(cases) / sizeof(cases[0]) <= kMaxStackedEmitters);
  createSolver(64);
  SimParams p = quietFrame(1, 0.02f);
  p.pyroModel = 1;
  p.clampEmitFlame = 1;
  int32_t expected = 0;
  for (const Case& c : cases) {
    StackedEmitter& e = p.stacked[p.stackedCount];
    e.shape = c.shape;
    e.points = c.points;
    e.density = c.density;
    e.temperature = c.temperature;
    e.fuel = c.fuel;
    p.stackedSlotTail[p.stackedCount] = c.tail;
    e.maxHalfExtentA = 5.0f;
    for (int a = 0; a < 3; ++a) {
      e.pos[a] = e.prevPos[a] = c.centre[a];
      e.half[a] = e.prevHalf[a] = 5.0f;
    }
    e.axisX[0] = e.prevAxisX[0] = 1.0f;
    e.axisY[1] = e.prevAxisY[1] = 1.0f;
    e.axisZ[2] = e.prevAxisZ[2] = 1.0f;
    ++p.stackedCount;
    expected += static_cast<int32_t>(c.tiles.size());
  }
  ASSERT_TRUE(stepSimulation(sim_, p));
  EXPECT_EQ(activeCount(), expected);
  for (const Case& c : cases)
    for (const Coord& t : c.tiles) EXPECT_GE(lookup(t), 0) << c.name << " " << t.x << "," << t.y << "," << t.z;
}

// A layer emitter of a 4 x 4 image at centre, its half extents along right
// and up, facing normal; the emitter radius 4.
namespace {
using Vec3f = std::array<float, 3>;
void placeLayer(SimParams& p, const std::vector<float>& image, const Vec3f& centre, const Vec3f& right,
                const Vec3f& up, const Vec3f& normal) {
  p.pointsOnly = 0;
  p.emitShape = 4;
  p.layerTex = image.data();
  p.layerDims[0] = p.layerDims[1] = 4;
  for (int a = 0; a < 3; ++a) {
    p.emitPos[a] = p.layerPos[a] = centre[a];
    p.layerRight[a] = right[a];
    p.layerUp[a] = up[a];
    p.layerNormal[a] = normal[a];
  }
  p.emitRadius = 4.0f;
}
}  // namespace

// A layer claims the box's tiles that come within its half thickness, half
// its soft band (half thickness x softness, at least half a voxel) and two
// voxels more of its plane. Here 3 + 3.75 + 2 = 8.75: of the box's tiles
// x 2..4, y 2..3, z 2..3, those at x 2, z 2 lie 7.8 voxels behind the plane,
// beyond the half thickness and still claimed; those at x 4, z 3 lie 11.4
// voxels in front of it and stay free.
TEST_F(StepTest, LayerClaimsTheTilesItsSoftBandReaches) {
  createSolver(64);
  const std::vector<float> image(16, 1.0f);
  SimParams p = quietFrame(1, 0.02f);
  placeLayer(p, image, {121.0f, 100.0f, 87.0f}, {24.0f, 0.0f, -18.0f}, {0.0f, 12.0f, 0.0f}, {0.6f, 0.0f, 0.8f});
  p.emitDensity = 1.0f;
  p.layerHalfThick = 3.0f;
  p.emitSoftness = 2.5f;
  ASSERT_TRUE(stepSimulation(sim_, p));
  EXPECT_EQ(activeCount(), 10);
  for (int32_t z = 2; z <= 3; ++z)
    for (int32_t y = 2; y <= 3; ++y)
      for (int32_t x = 2; x <= 4; ++x) {
        const bool claimed = !(x == 4 && z == 3);
        EXPECT_EQ(lookup({x, y, z}) >= 0, claimed) << x << "," << y << "," << z;
      }
}

// The tiles a layer emitter may mark are those of its slab's bounding box:
// corners at centre +- right +- up +- half thickness x normal. A tilted slab
// reaches 3 voxels along x from its thickness (0.6 of 5), which keeps it in
// tile 4; the full thickness would reach tile 5.
int recordLayerBox(void* context) {
  auto* box = static_cast<std::pair<SimSolver*, TileBox>*>(context);
  box->second = box->first->stepFrame->layerBox;
  return 0;
}

TEST_F(StepTest, LayerSlabBoxFollowsItsNormal) {
  createSolver(64);
  const std::vector<float> image(16, 1.0f);
  SimParams p = quietFrame(2, 0.02f);
  placeLayer(p, image, {150.0f, 100.0f, 70.0f}, {6.4f, 0.0f, -4.8f}, {0.0f, 8.0f, 0.0f}, {0.6f, 0.0f, 0.8f});
  p.layerHalfThick = 5.0f;
  std::pair<SimSolver*, TileBox> seen{sim_, emptyTileBox()};
  setSimAbortCallback(sim_, recordLayerBox, &seen);
  ASSERT_TRUE(stepSimulation(sim_, p));
  // x 140.6 .. 159.4, y 92 .. 108, z 61.2 .. 78.8.
  const int32_t first[3] = {4, 2, 1}, count[3] = {1, 2, 2};
  for (int a = 0; a < 3; ++a) {
    EXPECT_EQ(seen.second.first[a], first[a]) << a;
    EXPECT_EQ(seen.second.count[a], count[a]) << a;
  }
}

TEST_F(StepTest, LayerImageIsUploadedOnlyWhenUsable) {
  createSolver(64);
  std::vector<float> image(6 * 4);
  for (size_t i = 0; i < image.size(); ++i) image[i] = 0.1f * static_cast<float>(i);
  SimParams p = quietFrame(1, 0.02f);
  const float middle[3] = {144.0f, 112.0f, 176.0f};  // the middle of tile (4, 3, 5)
  for (int a = 0; a < 3; ++a) p.emitPos[a] = middle[a];
  p.emitRadius = 4.0f;
  p.pointsOnly = 0;
  p.emitShape = 4;
  p.layerTex = image.data();
  p.layerDims[0] = 0;  // an empty image leaves the layer emitter off
  p.layerDims[1] = 4;
  ASSERT_TRUE(stepSimulation(sim_, p));
  EXPECT_EQ(sim_->layerUploads, 0);
  EXPECT_EQ(sim_->layerImageCapacity, 0);
  p.layerDims[0] = 6;
  // A small layer inside the tile the emitter sits in, so the frames step a
  // handful of tiles.
  for (int a = 0; a < 3; ++a) p.layerPos[a] = middle[a];
  p.layerNormal[2] = 1.0f;
  p.layerRight[0] = 8.0f;
  p.layerUp[1] = 8.0f;
  p.layerHalfThick = 2.0f;
  ASSERT_TRUE(stepSimulation(sim_, p));
  EXPECT_EQ(sim_->layerUploads, 1);
  EXPECT_EQ(sim_->layerImageKey, -1);
  EXPECT_EQ(sim_->layerImageCapacity, 24);
  EXPECT_EQ(sim_->layerImageWidth, 6);
  std::vector<float> back(24, -1.0f);
  ASSERT_EQ(cudaMemcpy(back.data(), sim_->layerImage.data, 24 * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(back, image);
  // A layer in point emission is no grid source.
  p.pointsOnly = 1;
  ASSERT_TRUE(stepSimulation(sim_, p));
  EXPECT_EQ(sim_->layerUploads, 1);
  // A stacked layer with a larger image (10 x 7) grows the buffers to its
  // pixel count, however the main image compares.
  const std::vector<float> wide(70, 0.5f);
  p.pointsOnly = 0;
  p.stackedCount = 1;
  StackedEmitter& e = p.stacked[0];
  e.layer = 1;
  e.shape = 4;
  e.layerPixels = wide.data();
  e.layerDims[0] = 10;
  e.layerDims[1] = 7;
  e.density = 1.0f;
  for (int a = 0; a < 3; ++a) e.pos[a] = middle[a];
  e.imageHalfAxisX[0] = 8.0f;
  e.imageHalfAxisY[1] = 6.0f;
  e.imageNormal[2] = 1.0f;
  e.imageHalfThickness = 2.0f;
  ASSERT_TRUE(stepSimulation(sim_, p));
  EXPECT_EQ(sim_->layerImageCapacity, 70);
}

// The layer's colour is used (and its three planes loaded) only when colour is
// on and all three planes are given; one plane missing leaves the colour off.
TEST_F(StepTest, LayerColourNeedsAllThreePlanes) {
  const std::vector<float> mask(16, 1.0f), red(16, 0.8f), green(16, 0.5f), blue(16, 0.25f);
  const std::vector<float>* planes[3] = {&red, &green, &blue};
  struct Case {
    const char* name;
    int32_t colour;
    bool given[3];
    bool used;
  };
  const Case cases[] = {
      {"three planes", 1, {true, true, true}, true},   {"no red", 1, {false, true, true}, false},
      {"no green", 1, {true, false, true}, false},     {"no blue", 1, {true, true, false}, false},
      {"colour off", 0, {true, true, true}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(createSimSolver(&sim_, 256, 64, true, false));
    SimParams p = quietFrame(1, 0.02f);
    p.pointsOnly = 0;
    p.emitShape = 4;
    p.emitRadius = 4.0f;
    p.emitDensity = 1.0f;
    p.layerTex = mask.data();
    p.layerDims[0] = p.layerDims[1] = 4;
    const float middle[3] = {144.0f, 112.0f, 176.0f};
    for (int a = 0; a < 3; ++a) p.emitPos[a] = p.layerPos[a] = middle[a];
    p.layerRight[0] = 8.0f;
    p.layerUp[1] = 8.0f;
    p.layerNormal[2] = 1.0f;
    p.layerHalfThick = 2.0f;
    p.layerColour = c.colour;
    for (int k = 0; k < 3; ++k) p.layerAux[k] = c.given[k] ? planes[k]->data() : nullptr;
    ASSERT_TRUE(stepSimulation(sim_, p));
    EXPECT_EQ(sim_->colourInUse, c.used);
    if (c.used)
      for (int k = 0; k < 3; ++k) {
        std::vector<float> back(16, -1.0f);
        ASSERT_EQ(cudaMemcpy(back.data(), sim_->layerPlanes[k].data, 16 * 4, cudaMemcpyDeviceToHost), cudaSuccess);
        EXPECT_EQ(back, *planes[k]) << k;
      }
    destroySimSolver(sim_);
    sim_ = nullptr;
  }
}

}  // namespace
}  // namespace step_test

#endif  // NMB_BACKEND_CPU
