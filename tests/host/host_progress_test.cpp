// The host program's progress: the estimate of the time left follows frames
// that grow (a fire filling its grid), shrink or start with a long pre-roll,
// and a frame being worked on says so (the plug-in's count, a heartbeat), or
// that it failed. Frame times are made up and the clock is the test's:
// nothing is timed, but for one run of the program.
#include "host_fixture.h"
#include "presses.h"
#include "program_fixture.h"
#include "progress.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace vhost {
namespace {

// A 48-frame run whose frame times follow a rule.
std::vector<double> run48(const std::function<double(int)>& secondsOfFrame) {
  std::vector<double> t;
  for (int k = 0; k < 48; ++k) t.push_back(secondsOfFrame(k));
  return t;
}

TEST(ProgressEstimate, FollowsFramesThatGrowShrinkOrStartLong) {
  // Pseudo-random but fixed: +-20% around the rule.
  auto jitter = [](int k) { return 1.0 + 0.2 * std::sin(k * 12.9898 + 78.233 * std::sin(k * 4.1)); };
  struct Case {
    const char* what;
    std::vector<double> seconds;
  };
  const Case cases[] = {
      {"a fire that grows steadily", run48([](int k) { return 4.0 + 1.5 * k; })},
      {"a fire that grows, with noise", run48([&](int k) { return (4.0 + 1.5 * k) * jitter(k); })},
      {"growth that levels off", run48([](int k) { return 1.0 + 10.0 * (1.0 - std::exp(-k / 20.0)); })},
      {"growth that speeds up", run48([](int k) { return 2.0 + 0.3 * std::pow(k, 1.5); })},
      {"a long pre-roll, then steady", run48([&](int k) { return k == 0 ? 300.0 : 20.0 * jitter(k); })},
      {"a plume thinning out", run48([](int k) { return 30.0 - 0.5 * k; })},
  };
  for (const Case& c : cases) {
    // From a third of the run on, against the time the rest actually took.
    for (int done : {16, 24, 32}) {
      const std::vector<double> sofar(c.seconds.begin(), c.seconds.begin() + done);
      double actual = 0;
      for (size_t k = size_t(done); k < c.seconds.size(); ++k) actual += c.seconds[k];
      const double estimate = estimateRemainingSeconds(sofar, 48);
      EXPECT_LT(estimate, 1.5 * actual) << c.what << " after " << done << " frames: " << estimate << " s for "
                                        << actual << " s";
      EXPECT_GT(estimate, actual / 1.5) << c.what << " after " << done << " frames: " << estimate << " s for "
                                        << actual << " s";
    }
  }
  EXPECT_LT(estimateRemainingSeconds({}, 48), 0.0) << "nothing rendered: no estimate";
  EXPECT_EQ(estimateRemainingSeconds({5.0, 6.0}, 2), 0.0) << "the run is done";
  EXPECT_EQ(estimateRemainingSeconds({5.0}, 4), 15.0) << "one frame: the rest like it";
}

// The time left is said once the run has a basis for it: after three frames
// past the first, as a range from "the rest like the recent frames" to the
// fitted trend when the two differ, else as one time.
TEST(ProgressEstimate, SaysNothingUntilItHasABasisThenARangeOrOneTime) {
  struct Case {
    const char* what;
    std::vector<double> seconds;
    int total;
    std::string said;
  };
  const Case cases[] = {
      {"nothing done", {}, 12, ""},
      {"the first frame alone (a long pre-roll)", {300}, 12, ""},
      {"three frames: a trend through two after the first", {300, 15, 60}, 12, ""},
      // Recent mean 22.5 s x 7 frames = 157.5 s; the line 10 + 5k over frames 5-11 sums to 350 s.
      {"growing frames: a range", {10, 15, 20, 25, 30}, 12, "about 2:38 to 5:50 left"},
      // Shrinking: 40 - 5k; recent mean 27.5 x 3 = 82.5 s; the line over frames 5-7 gives 15, 10, 5,
      // each at least half the shortest frame (10 s): 35 s.
      {"shrinking frames: the lower end first", {40, 35, 30, 25, 20}, 8, "about 0:35 to 1:23 left"},
      // Recent mean 20 s x 5 = 100 s; the trend (slope -0.2 s a frame) 95.5 s: the two agree.
      {"steady frames: one time", {300, 20, 21, 19, 20}, 10, "about 1:36 left"},
      {"the run is done", {10, 15, 20, 25, 30}, 5, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(timeLeftText(c.seconds, c.total), c.said) << c.what;
}

// What a non-terminal stderr shows while a frame is worked on, on a clock the test moves.
struct Screen {
  double t = 100.0;
  std::string text;
  Progress::Options options() {
    Progress::Options o;
    o.terminal = false;
    o.heartbeatSeconds = 30;
    o.pluginProgressSeconds = 5;
    o.now = [this] { return t; };
    o.write = [this](const std::string& s) { text += s; };
    return o;
  }
};

TEST(ProgressLines, AFrameAtWorkShowsThePluginsCountAndThatItIsAlive) {
  Screen s;
  Progress p(3, s.options());
  p.starting(1, 12);
  s.t += 1;
  p.pluginProgress(0, 289);  // a new count: said at once
  EXPECT_EQ(s.text, "vortan_host: frame 1 of 3 (comp frame 12): 0:01 on it, the plug-in at 0 of 289\n");
  s.text.clear();
  s.t += 2;
  p.pluginProgress(1, 289);  // the same count within 5 s: not again
  p.tick();                  // within 30 s of the last line: quiet
  EXPECT_EQ(s.text, "");
  s.t += 4;
  p.pluginProgress(2, 289);
  EXPECT_EQ(s.text, "vortan_host: frame 1 of 3 (comp frame 12): 0:07 on it, the plug-in at 2 of 289\n");
  s.text.clear();
  s.t += 40;
  p.tick();
  EXPECT_EQ(s.text,
            "vortan_host: frame 1 of 3 (comp frame 12): 0:47 on it, the plug-in at 2 of 289, still rendering\n");
  s.text.clear();
  p.finished(1, 12, 47);
  EXPECT_EQ(s.text, "vortan_host: frame 1 of 3 (comp frame 12) done in 0:47 | 0:47 elapsed\n")
      << "one frame is no basis for the time left";
  s.text.clear();
  s.t += 100;
  p.tick();  // between frames nothing is at work
  EXPECT_EQ(s.text, "");
  p.starting(2, 13);
  s.t += 13;
  p.finished(2, 13, 13);
  p.starting(3, 14);
  s.t += 20;
  p.finished(3, 14, 20);
  s.text.clear();
  p.summary(2, 0, 1, "/tmp/out");
  EXPECT_EQ(s.text, "vortan_host: 2 frames written, 1 failed, in 3:00 (0:27 a frame on average), to /tmp/out\n");
}

// A frame that failed says so at once with its reason, and its progress line
// then says that it failed, not that it is done; the next frame is done again.
TEST(ProgressLines, AFailedFrameIsNotSaidDone) {
  struct Case {
    bool terminal;
    std::string said;
  };
  const Case cases[] = {
      {false,
       "vortan_host: frame 12 failed: cannot create f.0012.png\n"
       "vortan_host: frame 1 of 2 (comp frame 12) failed after 0:03 | 0:03 elapsed\n"
       "vortan_host: frame 2 of 2 (comp frame 13) done in 0:04 | 0:07 elapsed\n"},
      {true,
       "\r\033[K[                        ] frame 1 of 2: rendering comp frame 12 | 0:00 elapsed"
       "\r\033[Kvortan_host: frame 12 failed: cannot create f.0012.png\n"
       "\r\033[K[############            ] frame 1 of 2 failed after 0:03 | 0:03 elapsed"
       "\r\033[K[############            ] frame 2 of 2: rendering comp frame 13 | 0:03 elapsed"
       "\r\033[K[########################] frame 2 of 2 done in 0:04 | 0:07 elapsed\n"},
  };
  for (const Case& c : cases) {
    Screen s;
    Progress::Options o = s.options();
    o.terminal = c.terminal;
    Progress p(2, o);
    p.starting(1, 12);
    s.t += 3;
    p.frameFailed(12, "cannot create f.0012.png");
    p.finished(1, 12, 3);
    p.starting(2, 13);
    s.t += 4;
    p.finished(2, 13, 4);
    EXPECT_EQ(s.text, c.said) << (c.terminal ? "on a terminal" : "in a log");
  }
}

// Through the program (stderr a file): a frame that could not be written is
// followed by a line that it failed; the frame after it is done.
class ProgressProgram : public ProgramFixture {};

TEST_F(ProgressProgram, AFrameThatCouldNotBeWrittenIsSaidFailed) {
  fs::create_directories(dir / "f.0003.png");  // a folder where the frame's file goes
  const Outcome r = run("-q -s " + scene(baseScene()) + " -f 3-4 -o f.%04d.png", HOST_TEST_PLUGIN);
  EXPECT_EQ(r.code, 1) << r.err;
  for (const char* said : {"vortan_host: frame 3 failed: cannot create f.0003.png\n"
                           "vortan_host: frame 1 of 2 (comp frame 3) failed after 0:0",
                           "vortan_host: frame 2 of 2 (comp frame 4) done in 0:0"})
    EXPECT_NE(r.err.find(said), std::string::npos) << said << "\n" << r.err;
  EXPECT_EQ(r.err.find("(comp frame 3) done"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_regular_file(dir / "f.0004.png"));
}

// A progress window's status is said on one line (its line breaks, tabs and
// runs of spaces one space each, none at either end) and only when it
// differs from the last said for the window; an empty status says nothing.
TEST(ProgressLines, AProgressWindowsStatusIsSaidOnOneLineWhenItChanges) {
  std::string shown;
  EXPECT_EQ(progressLine("Vortan", "Export", "  Writing\r\nframe 3\tof  12 \n", shown),
            "Vortan progress \"Export\": Writing frame 3 of 12");
  EXPECT_EQ(shown, "Writing frame 3 of 12");
  EXPECT_EQ(progressLine("Vortan", "Export", "Writing frame 3 of 12", shown), "");
  EXPECT_EQ(progressLine("Vortan", "Export", " \n\t", shown), "");
  EXPECT_EQ(shown, "Writing frame 3 of 12");
  EXPECT_EQ(progressLine("Vortan", "Export", "Done", shown), "Vortan progress \"Export\": Done");
}

}  // namespace
}  // namespace vhost
