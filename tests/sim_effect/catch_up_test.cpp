// The catch-up of smart render through the headless host: the frames it
// steps (warm-up numbering, replays, nothing for an unchanged frame), the
// guide-mode restart, the fault latch, the host's abort between and inside
// steps, the export's pre-emption and the progress report.
#include "sim_host.h"

#include "../frame/frame_log.h"
#include "core/host_callbacks.h"
#include "sim_effect/capture/comp_space.h"
#include "sim_effect/simulation/cache_key_hashes.h"
#include "nmb/testing.h"
#include "nmb_cuda.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

namespace {

using sim_host::SimHost;
using sim_host::simComp;
using sim_host::Frames;
using sim_host::frameRange;
using sim_host::quietControls;

TEST(NextSimFrame, WarmUpStepsThenFrameZeroThenOnward) {
  struct Case {
    int32_t last, preRoll, next;
  } cases[] = {{-1, 0, 0}, {-1, 2, -3}, {-1, 1, -2}, {-3, 2, -2}, {-2, 2, 0}, {-2, 0, 0}, {0, 5, 1}, {41, 0, 42}};
  for (const Case& c : cases) EXPECT_EQ(nextSimFrame(c.last, c.preRoll), c.next) << c.last << " P" << c.preRoll;
  EXPECT_EQ(plannedSimSteps(-1, 0, 2), 3);
  EXPECT_EQ(plannedSimSteps(-1, 3, 0), 4);
  EXPECT_EQ(plannedSimSteps(-1, 5, 1), 7);
  EXPECT_EQ(plannedSimSteps(5, 5, 0), 0);
}

// Each case renders its frames in order; the catch-up of the last render
// steps exactly `expected`.
struct OrderCase {
  const char* name;
  int preRoll;
  std::vector<int> renders;
  Frames expected;
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class CatchUpOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(CatchUpOrder, StepsTheFramesInOrder) {
  const OrderCase& c = GetParam();
  SimHost sim(simComp(quietControls({{"Pre-Roll", c.preRoll}})));
  for (size_t i = 0; i < c.renders.size(); ++i) ASSERT_EQ(sim.render(c.renders[i]).err, PF_Err_NONE) << i;
  EXPECT_EQ(sim.stepped(), c.expected);
  EXPECT_EQ(sim.lastFrame(), c.renders.back());
  ASSERT_NE(sim.entry(), nullptr);
  EXPECT_FALSE(sim.entry()->faultLatched);
  EXPECT_EQ(sim.entry()->captureList.frame, -1) << "a finished catch-up consumes the capture list";
}

INSTANTIATE_TEST_SUITE_P(
    Frames, CatchUpOrder,
    ::testing::Values(OrderCase{"PreRoll0Target3", 0, {3}, frameRange(0, 3)},
                      OrderCase{"PreRoll2Target0", 2, {0}, {-3, -2, 0}},
                      OrderCase{"PreRoll1Target0", 1, {0}, {-2, 0}},
                      OrderCase{"Frame5After8ReplaysFromTheStart", 1, {8, 5}, {-2, 0, 1, 2, 3, 4, 5}},
                      OrderCase{"Frame5AgainStepsNothing", 0, {5, 5}, {}},
                      OrderCase{"ForwardContinues", 0, {2, 4}, {3, 4}}),
    [](const auto& info) { return std::string(info.param.name); });

// The captures of a catch-up, seen in the host's renders of the emitter and
// collider layers: the target frame steps from the pixels its pre-render
// captured (no render of its own), each earlier frame renders the layers at
// its own time, and the warm-up steps share one capture made at time 0. The
// collider is captured again at every step's own time, the target's too,
// where a capture at the time the cache already holds renders nothing.
TEST(CatchUp, TargetUsesThePreRenderCaptureAndWarmUpsShareOne) {
  const nlohmann::json layers = nlohmann::json::array(
      {{{"id", 2}, {"name", "Source"}, {"type", "solid"}, {"width", 20}, {"height", 10}, {"still", false},
        {"color", {1, 1, 1, 1}}},
       {{"id", 3}, {"name", "Wall"}, {"type", "solid"}, {"width", 12}, {"height", 8}, {"still", false},
        {"color", {1, 1, 1, 1}}}});
  SimHost sim(simComp(quietControls({{"Pre-Roll", 3}, {"Emit From", 5}, {"Layer / Pin", 2}, {"Collider 1 Shape", 6},
                                     {"Collider 1 Null", 3}}),
                      layers));
  sim.host->itemRenders.clear();
  ASSERT_EQ(sim.render(2).err, PF_Err_NONE);
  EXPECT_EQ(sim.stepped(), (Frames{-4, -3, -2, 0, 1, 2}));
  std::map<int, std::vector<double>> times;
  for (const auto& r : sim.host->itemRenders) times[r.layerId].push_back(r.seconds);
  const std::map<int, std::vector<double>> due = {
      // Pre-render of frame 2; the warm-ups' one capture; frames 0 and 1.
      {2, {2.0 / 24, 0.0, 0.0, 1.0 / 24}},
      // Pre-render of frame 2; the warm-ups' one capture (frame 0 is at the
      // same time); frame 1; frame 2 again, after frame 1 took the cache.
      {3, {2.0 / 24, 0.0, 1.0 / 24, 2.0 / 24}}};
  ASSERT_EQ(times.size(), due.size()) << ::testing::PrintToString(times);
  for (const auto& [id, want] : due) {
    ASSERT_EQ(times[id].size(), want.size()) << id << ": " << ::testing::PrintToString(times[id]);
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(times[id][i], want[i], 1e-9) << id << " " << i;
  }
}

// Switching the guide display into "Points Only" restarts the simulation at
// the next render; between "None" and "Over Render" it does not.
TEST(CatchUp, GuideDisplayRestartsOnlyIntoOrOutOfPointsOnly) {
  struct Case {
    int from, to;
    bool restarts;
  } cases[] = {{2, 3, true}, {3, 2, true}, {1, 2, false}, {2, 1, false}};
  for (const Case& c : cases) {
    // Guides show only with emitted points (the quiet emitter's, at a rate of 0).
    SimHost sim(simComp(quietControls({{"Guide Display", c.from}})));
    ASSERT_EQ(sim.render(3).err, PF_Err_NONE);
    sim.set("Guide Display", std::to_string(c.to));
    ASSERT_EQ(sim.render(3).err, PF_Err_NONE);
    EXPECT_EQ(sim.stepped(), c.restarts ? frameRange(0, 3) : Frames{}) << c.from << " -> " << c.to;
    EXPECT_EQ(sim.entry()->pointsOnlyGuide, c.to == 3 ? 1 : 0);
  }
}

// Rendering the frame the simulation stands at after its floor layer moved
// replays it from the start; unchanged, nothing is stepped. A finished
// catch-up stores the hashes it compares against and its timing.
TEST(CatchUp, MovedFloorLayerReplaysTheFrameItStandsAt) {
  const nlohmann::json floor = nlohmann::json::array(
      {{{"id", 2}, {"name", "Floor"}, {"type", "null"}, {"transform", {{"position", {32, 30, 0}}}}}});
  SimHost sim(simComp(quietControls({{"Floor Null", 2}}), floor));
  const int64_t before = steadyClockMs();
  ASSERT_EQ(sim.render(5).err, PF_Err_NONE);
  const int64_t after = steadyClockMs();
  SimEntry& e = *sim.entry();
  PF_InData in = sim.host->makeInData(sim.inst(), sim.host->layerTimeOfFrame(sim.inst(), 5));
  EXPECT_NE(e.floorNullHash, 0u);
  EXPECT_EQ(e.floorNullHash, layerTransformHash(&in, 337, in.current_time, nullptr));
  EXPECT_EQ(e.colliderLayersHash, hashColliderLayers(&in, in.current_time));
  EXPECT_EQ(e.colliderSdfKeysHash, colliderSdfKeysHash(e.colliderSdfs));
  EXPECT_EQ(e.stackedHash, hashSimSubRecords(&e));
  EXPECT_GE(e.lastShownMs, before);
  EXPECT_LE(e.lastShownMs, after);
  EXPECT_LE(e.meanStepMs * 6, after - before) << "whole milliseconds per step";

  ASSERT_EQ(sim.render(5).err, PF_Err_NONE);
  EXPECT_EQ(sim.stepped(), Frames{});
  sim.host->scene().layerById(2)->position.constant = nlohmann::json::array({32, 20, 0});
  ASSERT_EQ(sim.render(5).err, PF_Err_NONE);
  EXPECT_EQ(sim.stepped(), frameRange(0, 5));
  ASSERT_EQ(sim.render(5).err, PF_Err_NONE);
  EXPECT_EQ(sim.stepped(), Frames{}) << "the moved floor is what the simulation now stands on";
}

// Each thing the simulation was made with, changed alone after it stands at
// frame 3, replays it from the start at the next render of frame 3; changed
// back and forth nothing else does. The emitter's pin layer (its transform
// and first mask's outline), and each of the three collider layers: its
// transform, extrusion depth, masked bounds and mesh sizes (each of a cone's
// five, the cube's three). Every layer differs from its neighbours in every
// value, so a hash that reads one slot or size for another shows.
TEST(CatchUp, EveryChangeHashReplaysTheFrameItStandsAt) {
  using nlohmann::json;
  const json layers = json::array(
      {{{"id", 2}, {"name", "Pin"}, {"type", "solid"}, {"width", 30}, {"height", 14},
        {"transform", {{"position", {21, 13, 0}}}},
        {"masks", {{{"vertices", {{2, 1}, {27, 3}, {19, 12}}}}}}},
       {{"id", 3}, {"name", "Cube"}, {"type", "mesh"}, {"mesh", {{"kind", "cube"}, {"width", 11}, {"height", 7}, {"depth", 5}}},
        {"transform", {{"position", {40, 17, 3}}}}, {"extrusion_depth", 6}},
       {{"id", 4}, {"name", "Cone"}, {"type", "mesh"},
        {"mesh", {{"kind", "cone"}, {"top_radius", 3}, {"bottom_radius", 9}, {"height", 13}}},
        {"transform", {{"position", {12, 25, -4}}}}},
       {{"id", 5}, {"name", "Card"}, {"type", "solid"}, {"width", 22}, {"height", 10}, {"threeD", true},
        {"transform", {{"position", {50, 8, 7}}}}, {"extrusion_depth", 9},
        {"masks", {{{"vertices", {{1, 2}, {17, 1}, {15, 9}, {3, 8}}}}}}}});
  using vhost::Layer;
  struct Case {
    const char* what;
    std::function<void(vhost::Scene&)> change;
  };
  // The mesh option stream of that match name.
  auto mesh = [](Layer* l, const char* match) -> json& {
    for (auto& c : l->properties.at(0)->children)
      if (c->matchName == match) return c->value.constant;
    throw std::runtime_error(match);
  };
  const Case cases[] = {
      {"nothing", [](vhost::Scene&) {}},
      {"pin moved", [](vhost::Scene& s) { s.layerById(2)->position.constant = json::array({21, 14, 0}); }},
      {"pin mask vertex moved", [](vhost::Scene& s) { s.layerById(2)->masks[0].vertices[2].y = 11; }},
      {"cube moved in z", [](vhost::Scene& s) { s.layerById(3)->position.constant = json::array({40, 17, 4}); }},
      {"cube width", [&](vhost::Scene& s) { mesh(s.layerById(3), "ADBE CubeWidthStrm") = 12; }},
      {"cube height", [&](vhost::Scene& s) { mesh(s.layerById(3), "ADBE CubeHeightStrm") = 8; }},
      {"cube depth", [&](vhost::Scene& s) { mesh(s.layerById(3), "ADBE CubeDepthStrm") = 6; }},
      {"cube extrusion", [](vhost::Scene& s) { s.layerById(3)->streams[53].constant = 7; }},
      // Keyed to change only after time 0: read at the frame's own time.
      {"cube extrusion keyed after time 0",
       [](vhost::Scene& s) {
         vhost::Animated& a = s.layerById(3)->streams[53];
         a.keys = {vhost::Animated::Key{0.0, 6}, vhost::Animated::Key{1.0, 9}};
       }},
      {"cone top radius", [&](vhost::Scene& s) { mesh(s.layerById(4), "ADBE ConeTopRadiusStrm") = 4; }},
      {"cone bottom radius", [&](vhost::Scene& s) { mesh(s.layerById(4), "ADBE ConeBottomRadiusStrm") = 10; }},
      {"cone height", [&](vhost::Scene& s) { mesh(s.layerById(4), "ADBE ConeHeightStrm") = 14; }},
      {"cone moved in x", [](vhost::Scene& s) { s.layerById(4)->position.constant = json::array({13, 25, -4}); }},
      {"card moved in y", [](vhost::Scene& s) { s.layerById(5)->position.constant = json::array({50, 9, 7}); }},
      {"card extrusion", [](vhost::Scene& s) { s.layerById(5)->streams[53].constant = 8; }},
      {"card mask bounds", [](vhost::Scene& s) { s.layerById(5)->masks[0].vertices[1].x = 18; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimHost sim(simComp(quietControls({{"Layer / Pin", 2}, {"Collider 1 Null", 3}, {"Collider 2 Null", 4},
                                       {"Collider 3 Null", 5}}),
                        layers));
    ASSERT_EQ(sim.render(3).err, PF_Err_NONE);
    ASSERT_EQ(sim.stepped(), frameRange(0, 3));
    c.change(sim.host->scene());
    ASSERT_EQ(sim.render(3).err, PF_Err_NONE);
    EXPECT_EQ(sim.stepped(), std::string(c.what) == "nothing" ? Frames{} : frameRange(0, 3));
  }
}

// A layer that starts later than the comp frame asked for: the effect's time
// is negative and nothing is stepped.
TEST(CatchUp, NegativeTimeStepsNothing) {
  nlohmann::json scene = simComp(quietControls());
  scene["layers"].back()["start"] = 0.5;
  SimHost sim(scene);
  ASSERT_EQ(sim.render(2).err, PF_Err_NONE);
  EXPECT_EQ(sim.stepped(), Frames{});
  EXPECT_EQ(sim.lastFrame(), -1);
  ASSERT_EQ(sim.render(14).err, PF_Err_NONE);  // layer frame 2
  EXPECT_EQ(sim.stepped(), frameRange(0, 2));
}

// A step that fails at frame 12 on the way to 20 latches the fault with its
// log line; frame 11, the last good one, stays latched; frame 10 replays.
// Every frame drawn with the stopped notice reports the notice's words to
// the host; a frame simulated again reports nothing.
TEST(CatchUp, FailedStepLatchesUntilAnEarlierFrame) {
  SimHost sim(simComp(quietControls()));
  ASSERT_EQ(sim.render(11).err, PF_Err_NONE);
  ASSERT_EQ(sim.lastFrame(), 11);
  const size_t log0 = frame_test::logLineCount();
  nmb::testing::failNthLaunch(1);  // the first kernel of frame 12 crashes
  const vhost::CommandResult failed = sim.render(20);
  ASSERT_EQ(failed.err, PF_Err_NONE) << "a latched fault is not a host error";
  const std::string notice =
      "Vortan: the simulation stopped at frame 12. The GPU reported an error. Change a setting, or press Reset to "
      "try again.";
  EXPECT_EQ(failed.problem, notice);
  EXPECT_EQ(sim.stepped(), Frames{12});
  SimEntry& e = *sim.entry();
  EXPECT_TRUE(e.faultLatched);
  EXPECT_EQ(e.failedFrame, 12);
  EXPECT_EQ(e.faultKind, kSimFaultGpuError);
  EXPECT_EQ(sim.lastFrame(), 11);
  const auto lines = frame_test::logLinesSince(log0);
  const std::string expected =
      "catch-up: step failed at frame 12 (last good=11, kind=2, last edit='') \xE2\x80\x94 latching fault, will "
      "render passthrough + the on-frame notice";
  EXPECT_EQ(std::count(lines.begin(), lines.end(), expected), 1);

  cudaDeviceReset();  // the device recovers; the latch is the effect's own
  nmb::testing::resetHooks();
  ASSERT_EQ(sim.render(20).err, PF_Err_NONE);
  EXPECT_EQ(sim.stepped(), Frames{}) << "frames at or after the failed one are not stepped while latched";
  const vhost::CommandResult lastGood = sim.render(11);
  ASSERT_EQ(lastGood.err, PF_Err_NONE);
  EXPECT_EQ(lastGood.problem, notice);
  EXPECT_EQ(sim.stepped(), Frames{});
  EXPECT_TRUE(e.faultLatched) << "the last good frame keeps the latch";
  const vhost::CommandResult replayed = sim.render(10);
  ASSERT_EQ(replayed.err, PF_Err_NONE);
  EXPECT_EQ(replayed.problem, "");
  EXPECT_EQ(sim.stepped(), frameRange(0, 10));
  EXPECT_FALSE(e.faultLatched);
  EXPECT_EQ(sim.lastFrame(), 10);
}

// The host's abort before a step returns its code and keeps the last good
// frame: the next render continues from it.
TEST(CatchUp, HostAbortBetweenStepsKeepsTheLastGoodFrame) {
  SimHost sim(simComp(quietControls()));
  ASSERT_EQ(sim.render(3).err, PF_Err_NONE);
  sim.host->options().abortAtCall = sim.host->abortCalls + 1;  // the poll before frame 4
  EXPECT_EQ(sim.render(6).err, PF_Interrupt_CANCEL);
  EXPECT_EQ(sim.stepped(), Frames{});
  EXPECT_EQ(sim.lastFrame(), 3);
  ASSERT_EQ(sim.render(6).err, PF_Err_NONE);
  EXPECT_EQ(sim.stepped(), frameRange(4, 6));
}

// An abort inside a step (the host's, polled between sub-steps) returns 517
// and drops the partly stepped frame: the next render restarts.
TEST(CatchUp, AbortInsideAStepRestartsAtTheNextRender) {
  SimHost sim(simComp(quietControls()));
  ASSERT_EQ(sim.render(3).err, PF_Err_NONE);
  sim.host->options().abortAtCall = sim.host->abortCalls + 2;  // the first poll inside frame 4
  EXPECT_EQ(sim.render(6).err, PF_Interrupt_CANCEL);
  EXPECT_EQ(sim.stepped(), Frames{4});
  EXPECT_EQ(sim.lastFrame(), -1);
  EXPECT_FALSE(sim.entry()->faultLatched);
  ASSERT_EQ(sim.render(6).err, PF_Err_NONE);
  EXPECT_EQ(sim.stepped(), frameRange(0, 6));
}

// An export raising g_preemptCount from its own thread stops the catch-up
// with 517: between steps the simulation keeps its last good frame; inside
// a step (the sub-step check) the partly stepped frame is dropped.
TEST(CatchUp, ExportWaitingForTheEffectStopsTheCatchUp) {
  SimHost sim(simComp(quietControls()));
  ASSERT_EQ(sim.render(1).err, PF_Err_NONE);
  std::thread([] { g_preemptCount.fetch_add(1); }).join();
  EXPECT_EQ(sim.render(8).err, PF_Interrupt_CANCEL);
  EXPECT_EQ(sim.stepped(), Frames{}) << "stopped at the first step boundary";
  EXPECT_EQ(sim.lastFrame(), 1);
  g_preemptCount.fetch_sub(1);

  static std::atomic<bool> reached{false};
  reached = false;
  sim_host::onStep() = [](int32_t frame) {
    if (frame != 3) return;
    reached = true;
    while (g_preemptCount.load() == 0) std::this_thread::yield();  // the export is waiting now
  };
  std::thread exporter([] {
    while (!reached) std::this_thread::yield();
    g_preemptCount.fetch_add(1);
  });
  const PF_Err err = sim.render(8).err;
  exporter.join();
  EXPECT_EQ(err, PF_Interrupt_CANCEL);
  EXPECT_EQ(sim.stepped(), (Frames{2, 3}));
  EXPECT_EQ(sim.lastFrame(), -1) << "stopped inside frame 3: the next render restarts";
  g_preemptCount.fetch_sub(1);
  sim_host::onStep() = nullptr;
  ASSERT_EQ(sim.render(8).err, PF_Err_NONE);
  EXPECT_EQ(sim.stepped(), frameRange(0, 8));
}

// Progress goes to the host only once the catch-up has run 300 ms, as
// (done, planned) before each further step.
TEST(CatchUp, LongCatchUpReportsProgressShortOneNever) {
  SimHost sim(simComp(quietControls()));
  ASSERT_EQ(sim.render(0).err, PF_Err_NONE);
  EXPECT_TRUE(sim.host->progressCalls.empty()) << "a short catch-up shows no progress";

  sim_host::onStep() = [](int32_t frame) {
    if (frame == 1) std::this_thread::sleep_for(std::chrono::milliseconds(350));
  };
  ASSERT_EQ(sim.render(4).err, PF_Err_NONE);
  const std::vector<std::pair<A_long, A_long>> expected = {{1, 4}, {2, 4}, {3, 4}};
  EXPECT_EQ(sim.host->progressCalls, expected);
}

}  // namespace
