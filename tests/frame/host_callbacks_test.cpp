// The abort check and the progress report handed to the simulation and the
// renderer: an export waiting for the effect mutex stops everything, the
// host is asked otherwise, and nothing is reported without a total.
#include "core/host_callbacks.h"

#include "nmb_host/effect_api.h"
#include "effect_kit/state/effect_state.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Free functions stand in for the host's callbacks and write to one global log, as they have no
// access to the fixture object. The fixture puts them into a PF_InData, and the tests call through
// it and read from the log which calls arrived. The log outlives each fixture, so SetUp must clear
// it.
struct HostLog {
  PF_Err abortAnswer = PF_Err_NONE;
  int32_t abortAsked = 0;
  std::vector<std::pair<A_long, A_long>> progress;
};
HostLog g_host;

PF_Err hostAbort(PF_ProgPtr) {
  ++g_host.abortAsked;
  return g_host.abortAnswer;
}
PF_Err hostProgress(PF_ProgPtr, A_long current, A_long total) {
  g_host.progress.emplace_back(current, total);
  return PF_Err_NONE;
}

class HostCallbacksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_host = HostLog{};
    in_.inter.abort = hostAbort;
    in_.inter.progress = hostProgress;
  }
  // The count is global too: left at 1, it would make abortCallback return 1 in later tests.
  void TearDown() override { g_preemptCount.store(0); }
  PF_InData in_{};
};

TEST_F(HostCallbacksTest, AbortAsksTheHostUnlessAnExportIsWaiting) {
  EXPECT_EQ(abortCallback(nullptr), 0);
  EXPECT_EQ(abortCallback(&in_), 0);
  g_host.abortAnswer = PF_Interrupt_CANCEL;
  EXPECT_EQ(abortCallback(&in_), 1);
  // Three calls, two questions: the null one returns 0 without reaching hostAbort.
  EXPECT_EQ(g_host.abortAsked, 2);
  g_preemptCount.store(1);
  EXPECT_EQ(abortCallback(nullptr), 1) << "an export waiting for the mutex stops the catch-up";
  g_host.abortAnswer = PF_Err_NONE;
  EXPECT_EQ(abortCallback(&in_), 1);
  EXPECT_EQ(g_host.abortAsked, 2) << "the host is not asked when an export waits";
  in_.inter.abort = nullptr;
  // Cleared first, or the waiting export would still give 1 and hide the missing callback.
  g_preemptCount.store(0);
  EXPECT_EQ(abortCallback(&in_), 0) << "a host without the callback never aborts";
}

TEST_F(HostCallbacksTest, ProgressIsReportedOnlyWithATotal) {
  progressCallback(&in_, 3, 10);
  progressCallback(&in_, 0, 0);
  progressCallback(&in_, 5, -1);
  progressCallback(nullptr, 1, 2);
  in_.inter.progress = nullptr;
  progressCallback(&in_, 4, 10);
  // ASSERT stops the test before progress[0] is read from an empty vector.
  ASSERT_EQ(g_host.progress.size(), 1u);
  EXPECT_EQ(g_host.progress[0].first, 3);
  EXPECT_EQ(g_host.progress[0].second, 10);
}

TEST(SteadyClock, CountsWholeMillisecondsForward) {
  const int64_t a = steadyClockMs();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const int64_t b = steadyClockMs();
  // Whole milliseconds lose nothing here: 100.9 to 120.9 reads as 100 to 120, still 20.
  EXPECT_GE(b - a, 20);
  EXPECT_LT(b - a, 5000);
}

}  // namespace
