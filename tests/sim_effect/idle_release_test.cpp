// Release of idle GPU memory for a simulation that is short of room: three
// simulations (three instances on one layer) with their idle times set by
// hand, the render effect played by a fake module exporting its release
// function, and the debug log read back.
#include "sim_host.h"

#include "../frame/frame_log.h"
#include "core/gpu_memory.h"
#include "core/host_callbacks.h"
#include "sim_effect/simulation/idle_vram_release.h"

#include <nmb/testing.h>

#include <dlfcn.h>

#include <string>

using namespace sim_host;

namespace {

// Three instances of the effect on the smoke layer: A (the one short of
// room), B and C, each with its own simulation stepped to frame 0.
nlohmann::json threeSims() {
  nlohmann::json scene = simComp(nlohmann::json::object());
  nlohmann::json& effects = scene["layers"].back()["effects"];
  effects[0]["name"] = "A";
  for (const char* name : {"B", "C"}) {
    nlohmann::json e = effects[0];
    e["name"] = name;
    effects.push_back(e);
  }
  return scene;
}

std::vector<std::string> releaseLines(size_t since) {
  std::vector<std::string> out;
  for (const std::string& l : frame_test::logLinesSince(since))
    if (l.rfind("VRAM: ", 0) == 0) out.push_back(l);
  return out;
}

class IdleVramRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = std::make_unique<SimHost>(threeSims());
    ASSERT_EQ(host_->render(0).err, PF_Err_NONE);
    for (int i = 0; i < 3; ++i) {
      SimEntry* e = entry(i);
      ASSERT_NE(e, nullptr);
      ASSERT_NE(e->solver, nullptr);
      ASSERT_GT(simVramBytes(e->solver), 0) << "sim " << i << " holds no GPU memory";
      ASSERT_EQ(e->solver->lastFrame, 0);
    }
    logStart_ = frame_test::logLineCount();
  }
  void TearDown() override { host_.reset(); }

  SimEntry* entry(int i) {
    SequenceData d{};
    std::memcpy(&d, *host_->host->instances()[size_t(i)]->sequenceData, sizeof d);
    return findSim(simRegistry(), d.simId);
  }
  // Shown `idleMs` ago (0: never shown), with a mean step time.
  void shown(int i, int64_t idleMs, int64_t meanMs = 1000) {
    entry(i)->lastShownMs = idleMs == 0 ? 0 : steadyClockMs() - idleMs;
    entry(i)->meanStepMs = meanMs;
  }
  bool released(int i) { return entry(i)->solver->lastFrame == -1; }

  std::unique_ptr<SimHost> host_;
  size_t logStart_ = 0;
};

}  // namespace

TEST_F(IdleVramRelease, NeverShownGoesFirstThenTheLongestIdleUntilEnough) {
  shown(0, 1);
  shown(1, 600000);
  shown(2, 0);
  entry(2)->faultLatched = true;
  entry(2)->failedFrame = 1;
  const int64_t cBytes = simVramBytes(entry(2)->solver);
  // One byte wanted: the never-shown simulation alone, whatever its size.
  EXPECT_EQ(releaseIdleSimsForVram(entry(0)->solver, 1), uint64_t(cBytes));
  EXPECT_TRUE(released(2));
  EXPECT_FALSE(released(1));
  EXPECT_FALSE(released(0));
  EXPECT_FALSE(entry(2)->faultLatched);
  EXPECT_EQ(entry(2)->failedFrame, -1);
  EXPECT_LT(simVramBytes(entry(2)->solver), cBytes);
  const auto lines = releaseLines(logStart_);
  ASSERT_EQ(lines.size(), 1u);
  char expected[256];
  std::snprintf(expected, sizeof expected,
                "VRAM: sim %u short of room -- releasing idle sim %u (%.0f MB, idle -1 s); it replays from frame 0 "
                "when next shown",
                entry(0)->id, entry(2)->id, double(cBytes) / double(1 << 20));
  EXPECT_EQ(lines[0], expected);
  // Still short: the idle one goes too, with its idle time; never the asker.
  EXPECT_GE(releaseIdleSimsForVram(entry(0)->solver, uint64_t(1) << 40), 1u);
  EXPECT_TRUE(released(1));
  EXPECT_FALSE(released(0));
  const auto more = releaseLines(logStart_);
  ASSERT_EQ(more.size(), 2u);
  EXPECT_NE(more[1].find("idle 600 s"), std::string::npos) << more[1];
}

TEST_F(IdleVramRelease, IdleTimeFollowsTheSlowerMeanStepWithAThirtySecondFloor) {
  // Both means 1,000 ms: 29 s idle is under the 30 s floor.
  shown(0, 1, 1000);
  shown(1, 29000, 1000);
  shown(2, 29000, 1000);
  EXPECT_EQ(releaseIdleSimsForVram(entry(0)->solver, uint64_t(1) << 40), 0u);
  EXPECT_FALSE(released(1));
  EXPECT_FALSE(released(2));
  EXPECT_TRUE(releaseLines(logStart_).empty());
  // The asker at 20,000 ms a step: 80,000 ms of idle are needed.
  shown(0, 1, 20000);
  shown(1, 79000, 1000);
  shown(2, 81000, 1000);
  EXPECT_GT(releaseIdleSimsForVram(entry(0)->solver, uint64_t(1) << 40), 0u);
  EXPECT_FALSE(released(1));
  EXPECT_TRUE(released(2));
}

TEST_F(IdleVramRelease, RenderEffectIsAskedFirstWhenItsModuleIsLoaded) {
  shown(0, 1, 20000);
  shown(1, 1);
  shown(2, 0);
  // No render effect in the process: the simulations alone count.
  EXPECT_GT(releaseIdleSimsForVram(entry(0)->solver, 1), 0u);
  EXPECT_TRUE(released(2));
  EXPECT_EQ(releaseLines(logStart_).size(), 1u);

  void* module = dlopen(FAKE_RENDER_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  auto setAnswer = reinterpret_cast<void (*)(uint64_t)>(dlsym(module, "fakeRenderSetAnswer"));
  auto calls = reinterpret_cast<int (*)(uint64_t*, uint64_t*, int32_t*)>(dlsym(module, "fakeRenderCalls"));
  ASSERT_TRUE(setAnswer && calls);

  // Enough from the render effect: nothing reset, nothing logged here.
  shown(1, 0);
  const size_t before = frame_test::logLineCount();
  setAnswer(5000);
  EXPECT_EQ(releaseIdleSimsForVram(entry(0)->solver, 4000), 5000u);
  uint64_t wanted = 0, idleMs = 0;
  int32_t device = -2;
  EXPECT_EQ(calls(&wanted, &idleMs, &device), 1);
  EXPECT_EQ(wanted, 4000u);
  EXPECT_EQ(idleMs, 80000u) << "4 x the asker's 20,000 ms mean";
  EXPECT_EQ(device, getCudaDevice());
  EXPECT_FALSE(released(1));
  EXPECT_TRUE(releaseLines(before).empty());

  // Not enough: the simulations make up the rest.
  setAnswer(10);
  const int64_t bBytes = simVramBytes(entry(1)->solver);
  EXPECT_EQ(releaseIdleSimsForVram(entry(0)->solver, 11), uint64_t(10 + bBytes));
  EXPECT_EQ(calls(nullptr, nullptr, nullptr), 1);
  EXPECT_TRUE(released(1));
  dlclose(module);
}

TEST_F(IdleVramRelease, ReleasedSimulationReplaysFromFrameZero) {
  shown(0, 1);
  shown(1, 1);
  shown(2, 0);
  EXPECT_GT(releaseIdleSimsForVram(entry(0)->solver, 1), 0u);
  EXPECT_EQ(host_->render(1).err, PF_Err_NONE);
  // A and B step frame 1; the released one replays frames 0 and 1.
  EXPECT_EQ(host_->stepped(), (Frames{1, 1, 0, 1}));
  EXPECT_EQ(entry(2)->solver->lastFrame, 1);
}

TEST_F(IdleVramRelease, StepShortOfMemoryReleasesAnotherSimulation) {
  // Other processes take the device's free memory: the next step that grows
  // asks the low-memory hook, which resets the never-shown simulation.
  shown(2, 0);
  uint64_t freeBytes = 0, totalBytes = 0;
  queryVramFreeTotal(&freeBytes, &totalBytes);
  nmb::testing::setExternalUsage(freeBytes);
  bool any = false;
  for (int frame = 1; frame <= 4 && !any; ++frame) {
    shown(2, 0);
    host_->render(frame);
    any = !releaseLines(logStart_).empty();
  }
  nmb::testing::setExternalUsage(0);
  ASSERT_TRUE(any) << "no step came short of memory";
  const std::string line = releaseLines(logStart_).front();
  EXPECT_EQ(line.rfind("VRAM: sim " + std::to_string(entry(0)->id) + " short of room -- releasing idle sim " +
                           std::to_string(entry(2)->id) + " (", 0), 0u) << line;
}
