// The progress window, its time estimate and the message and choice windows.
#include "effect_kit/display/export_windows.h"
#include "sim_effect/export/export_writer.h"
#include "sim_effect/export/progress_window.h"

#include <nmb_os/clock.h>
#include <nmb_os/dialogs.h>
#include <nmb_os/pump.h>
#include <nmb_os/windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string duration(uint64_t ms) {
  wchar_t buffer[32];
  formatDuration(buffer, 32, ms);
  std::string s;
  for (const wchar_t* p = buffer; *p; ++p) s.push_back(char(*p));
  return s;
}

TEST(FormatDuration, MinutesAndHours) {
  const struct {
    uint64_t ms;
    const char* text;
  } cases[] = {{0, "0:00"},          {999, "0:00"},          {59999, "0:59"},       {61500, "1:01"},
               {3599999, "59:59"},   {3600000, "1:00:00"},   {3661000, "1:01:01"},  {360000000, "100:00:00"}};
  for (const auto& c : cases) EXPECT_EQ(duration(c.ms), c.text) << c.ms;
}

class EstimateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nmbos::setClock(1000000);
    g_exportWriteMsTotal = 0;
    g_exportWriteCount = 0;
    g_progressStep = 0;
    g_stepStartMs = nmbos::tickCount64();
    g_exportStartMs = nmbos::tickCount64();
    g_stepEstimateMs = -1;
    g_remainingAfterStepMs = 0;
    p.totalSteps = 20;
    p.stepsBeforeFirstWrite = 2;
  }
  void TearDown() override { nmbos::useRealClock(); }

  // Runs step `step` for ms milliseconds with the given tiles, then starts the next.
  void runStep(int32_t step, uint64_t ms, int32_t tiles, uint64_t pausedMs = 0) {
    recordFrameTime(&p, step, "status");
    nmbos::advanceClock(ms + pausedMs);
    p.pausedMs += pausedMs;
    p.activeTiles = tiles;
    p.writtenStep = step >= p.stepsBeforeFirstWrite;
  }

  ProgressWindow p;
};

// Below six samples the remaining time shows "--"; with a steady tile count
// every later step is predicted at the mean step time.
TEST_F(EstimateTest, SteadyStepsAndTheDashes) {
  for (int32_t s = 0; s < 6; ++s) {
    runStep(s, 1000, 100);
    if (s < 5) {
      EXPECT_EQ(g_stepEstimateMs.load(), -1) << s;
      EXPECT_NE(progressTimeLine(nmbos::tickCount64()).find("Est. Remaining: --"), std::string::npos);
    }
  }
  recordFrameTime(&p, 6, nullptr);  // the sixth sample
  ASSERT_EQ(p.samples.size(), 6u);
  EXPECT_EQ(g_stepEstimateMs.load(), 1000);
  EXPECT_EQ(g_remainingAfterStepMs.load(), 13 * 1000);  // steps 7..19
  nmbos::advanceClock(400);
  EXPECT_EQ(progressTimeLine(nmbos::tickCount64()),
            "This frame: 0:00      Total: 0:06      Est. Remaining: 0:13");
  // The mean write time is added once for the last file.
  g_exportWriteMsTotal = 600;
  g_exportWriteCount = 2;
  nmbos::advanceClock(600);
  p.activeTiles = 100;
  recordFrameTime(&p, 7, nullptr);
  EXPECT_EQ(g_remainingAfterStepMs.load(), 12 * 1000 + 300);
  EXPECT_EQ(g_stepEstimateMs.load(), 1000);
}

// A prompt kept open for 40 s during a step is not counted in its sample.
TEST_F(EstimateTest, PromptTimeIsNotCounted) {
  runStep(0, 1000, 100);
  runStep(1, 1200, 100, 40000);
  recordFrameTime(&p, 2, nullptr);
  ASSERT_EQ(p.samples.size(), 2u);
  EXPECT_EQ(p.samples[1].elapsedMs, 1200.0);
  EXPECT_EQ(p.pausedMs, 0u);
}

// The fits: a growing plume where time per step is steeper than the ratio.
TEST_F(EstimateTest, FitsFollowTheTileCount) {
  std::vector<FrameTimeSample> samples{{99999.0, 0.0, false}};  // index 0: not in the time fit
  for (int i = 1; i <= 6; ++i) samples.push_back({10.0 * (100.0 * i) - 500.0, 100.0 * i, true});
  double meanMs = 0, meanTiles = 0, perTile = 0;
  ASSERT_TRUE(fitFrameTimes(samples, &meanMs, &meanTiles, &perTile));
  EXPECT_DOUBLE_EQ(meanMs, 3000.0);
  EXPECT_DOUBLE_EQ(meanTiles, 350.0);
  EXPECT_NEAR(perTile, 3000.0 / 350.0, 1e-9);  // the slope 10, bounded by the ratio
  EXPECT_NEAR(fitRecentFrameTimes(samples), 100.0, 1e-9);  // growth per step
  // A flat plateau uses the plain ratio.
  std::vector<FrameTimeSample> flat{{0, 0, false}, {500, 50, false}, {510, 50, false}, {490, 50, false}};
  ASSERT_TRUE(fitFrameTimes(flat, &meanMs, &meanTiles, &perTile));
  EXPECT_NEAR(perTile, 10.0, 1e-9);
  EXPECT_EQ(fitRecentFrameTimes({{0, 5, false}}), 0.0);
  EXPECT_FALSE(fitFrameTimes({{1, 1, false}}, &meanMs, &meanTiles, &perTile));
}

// A cut-off step lowers the tile capacity to its active count; predictions
// never exceed it.
TEST_F(EstimateTest, CutOffCapsTheTiles) {
  p.tileCapacity = 1e30;
  for (int32_t s = 0; s < 7; ++s) {
    recordFrameTime(&p, s, nullptr);
    nmbos::advanceClock(100 * (s + 1));
    p.activeTiles = 100 * (s + 1);
    p.cutOffNow = s == 6;
  }
  recordFrameTime(&p, 7, nullptr);
  EXPECT_EQ(p.tileCapacity, 700.0);
  double e = 0, r = 0;
  ASSERT_TRUE(estimateRemaining(&p, 7, 0.0, &e, &r));
  EXPECT_NEAR(e, 700.0, 1e-6);  // capped at 700 tiles, 1 ms a tile
  EXPECT_NEAR(r, 12 * 700.0, 1e-6);
  EXPECT_FALSE(estimateRemaining(&p, 20, 0.0, &e, &r));
  EXPECT_FALSE(estimateRemaining(&p, -1, 0.0, &e, &r));
}

TEST(ProgressBar, FillTrackAndGlint) {
  nmbos::TextBitmap dc;
  dc.width = 60;
  dc.height = 4;
  dc.pixels.assign(size_t(dc.width * dc.height), 0u);
  nmbos::setClock(0);  // the glint is off the bar
  drawProgressBar(dc, {10, 1, 50, 3}, -0.5, DarkLook::kBarTrack, DarkLook::kBarFill);
  EXPECT_EQ(dc.pixels[size_t(1 * 60 + 10)], 0xFF000000u | DarkLook::kBarTrack);
  EXPECT_EQ(dc.pixels[size_t(2 * 60 + 49)], 0xFF000000u | DarkLook::kBarTrack);
  EXPECT_EQ(dc.pixels[0], 0u);  // outside the rectangle
  drawProgressBar(dc, {10, 1, 50, 3}, 7.0, DarkLook::kBarTrack, DarkLook::kBarFill);
  EXPECT_EQ(dc.pixels[size_t(1 * 60 + 49)], 0xFF000000u | DarkLook::kBarFill);
  drawProgressBar(dc, {10, 1, 50, 3}, 0.5, DarkLook::kBarTrack, DarkLook::kBarFill);
  EXPECT_EQ(dc.pixels[size_t(1 * 60 + 29)], 0xFF000000u | DarkLook::kBarFill);
  EXPECT_EQ(dc.pixels[size_t(1 * 60 + 30)], 0xFF000000u | DarkLook::kBarTrack);
  // Half-way through the sweep the glint brightens the columns before p.
  nmbos::setClock(900);  // p = 0.5 * 160 = 80: columns 0..39 lit, brightest at 20
  drawProgressBar(dc, {10, 1, 50, 3}, 1.0, DarkLook::kBarTrack, DarkLook::kBarFill);
  const uint32_t lit = dc.pixels[size_t(1 * 60 + 30)] & 0xFFFFFF;
  EXPECT_GT(lit & 0xFF, DarkLook::kBarFill & 0xFF);
  const std::vector<uint32_t> before = dc.pixels;
  drawProgressBar(dc, {10, 1, 10, 3}, 0.5, DarkLook::kBarTrack, DarkLook::kBarFill);  // width 0
  EXPECT_EQ(dc.pixels, before);
  nmbos::useRealClock();
}

TEST(MessageWindows, LayoutAndAnswers) {
  const MessageWindowLayout small = layoutMessageWindow("Short.", false, "OK", "");
  EXPECT_EQ(small.textHeight, 104);
  EXPECT_EQ(small.clientWidth, 520);
  EXPECT_EQ(small.clientHeight, 184);
  EXPECT_EQ(small.buttonWidth, 130);
  EXPECT_EQ(small.firstButtonX, (520 - 130) / 2);
  std::string tall;
  for (int i = 0; i < 12; ++i) tall += "A line of the message that goes on for a while.\n";
  const MessageWindowLayout big = layoutMessageWindow(tall, true, "Continue", "Stop");
  EXPECT_GT(big.textHeight, 104);
  EXPECT_EQ(big.buttonY, big.textHeight + 34);
  // Two buttons stand symmetric about the centre line.
  EXPECT_EQ(big.firstButtonX + big.buttonWidth, 252);
  EXPECT_EQ(big.secondButtonX, 268);
  const MessageWindowLayout wide =
      layoutMessageWindow("x", true, "Load in Vortan Render and a caption far wider than the buttons", "Close");
  EXPECT_EQ(wide.buttonWidth, 228);
  nmbos::setTextFailure(true);
  const MessageWindowLayout blind = layoutMessageWindow(tall, true, "Continue", "Stop");
  nmbos::setTextFailure(false);
  EXPECT_EQ(blind.textHeight, 104);
  EXPECT_EQ(blind.buttonWidth, 130);

  nmbos::clearDialogAnswers();
  const char* title = "Vortan VDB Export";
  const struct {
    const char* answer;
    int message;
    int choice;
  } cases[] = {{"Continue", 1, -2}, {"Stop", 0, -2}, {"close", 0, -1}, {"Replace Everything", -2, 0},
               {"Settings Only", -2, 1}, {"Cancel", -2, 2}};
  for (const auto& c : cases) {
    nmbos::setDialogAnswer(title, c.answer);
    if (c.message != -2) EXPECT_EQ(showMessageWindow(nullptr, title, "t", true, "Continue", "Stop"), c.message);
    if (c.choice != -2)
      EXPECT_EQ(showChoiceWindow(nullptr, title, "t", "Replace Everything", "Settings Only", "Cancel"), c.choice);
  }
  nmbos::clearDialogAnswers();
  // A call posted to the thread runs inside the modal loop.
  bool ran = false;
  nmbos::postMessage([&] { ran = true; });
  EXPECT_EQ(showMessageWindow(nullptr, title, "t", false, "OK", ""), 1);
  EXPECT_TRUE(ran);
}

// The window thread: status and time line reach the window; Cancel and the
// close box both set the cancel flag; closing joins the thread.
TEST(ProgressWindowThread, StatusCancelAndClose) {
  for (const char* answer : {"cancel@3", "close@2"}) {
    SCOPED_TRACE(answer);
    nmbos::clearDialogAnswers();
    nmbos::setDialogAnswer("Vortan - Exporting VDB Sequence", answer);
    ProgressWindow p;
    p.totalSteps = 10;
    startProgressWindow(&p, 10);
    ASSERT_NE(p.window, 0);
    EXPECT_FALSE(g_exportCancel.load());
    EXPECT_EQ(progressStatusText(), "Preparing...");
    int cancelledAt = -1;
    for (int32_t s = 0; s < 10 && cancelledAt < 0; ++s) {
      if (g_exportCancel.load()) {
        cancelledAt = s;
        break;
      }
      p.activeTiles = 10;
      recordFrameTime(&p, s, ("Exporting frame " + std::to_string(s + 1) + " / 10...").c_str());
      std::this_thread::sleep_for(std::chrono::milliseconds(80));
    }
    const nmbos::ProgressState shown = nmbos::progressState(p.window);
    EXPECT_TRUE(shown.open);
    EXPECT_EQ(shown.title, "Vortan - Exporting VDB Sequence");
    EXPECT_EQ(shown.status.rfind("Exporting frame ", 0), 0u);
    EXPECT_NE(shown.timeline.find("This frame: "), std::string::npos);
    EXPECT_EQ(cancelledAt, std::string(answer) == "cancel@3" ? 3 : 2);
    const int window = p.window;
    closeProgressWindow(&p);
    EXPECT_EQ(p.window, 0);
    EXPECT_FALSE(p.uiThread.joinable());
    EXPECT_FALSE(nmbos::progressState(window).open);
    EXPECT_EQ(g_progressWindow.load(), 0);
    destroyProgressWindow(&p);
  }
  nmbos::clearDialogAnswers();
}


// What one stand-in window looks like: its record and its children's.
struct ShownWindow {
  nmbos::WindowRecord frame;
  std::vector<nmbos::WindowRecord> children;
};

std::vector<ShownWindow> windowsOf(const std::string& className) {
  std::vector<ShownWindow> out;
  for (nmbos::Window w : nmbos::windowsOfClass(className)) {
    ShownWindow shown{*nmbos::windowRecord(w), {}};
    for (nmbos::Window c : nmbos::childWindows(w)) shown.children.push_back(*nmbos::windowRecord(c));
    out.push_back(shown);
  }
  return out;
}

bool isUiFont(const std::optional<nmbos::TextFont>& f) {
  return f && f->face == "Segoe UI" && f->height == -14 && f->weight == 400;
}

struct ExpectedChild {
  int id;
  const char* className;
  int x, y, width, height;
};

void expectChildren(const ShownWindow& w, const std::vector<ExpectedChild>& expected) {
  ASSERT_EQ(w.children.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const nmbos::WindowRecord& c = w.children[i];
    EXPECT_EQ(c.id, expected[i].id);
    EXPECT_EQ(c.className, expected[i].className);
    EXPECT_EQ(c.x, expected[i].x);
    EXPECT_EQ(c.y, expected[i].y);
    EXPECT_EQ(c.width, expected[i].width);
    EXPECT_EQ(c.height, expected[i].height);
    EXPECT_TRUE(isUiFont(c.font)) << "every child gets the UI font";
  }
}

// The host's main window, made the active window of this thread.
class HostWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nmbos::clearDialogAnswers();
    host_ = nmbos::createWindow("HostMain", "Host", 1600, 900, nullptr);
    nmbos::setActiveWindow(host_);
  }
  void TearDown() override {
    nmbos::setActiveWindow(nullptr);
    nmbos::destroyWindow(host_);
    nmbos::clearDialogAnswers();
    nmbos::useRealClock();
  }
  nmbos::Window host_ = nullptr;
  bool ownerless_ = false;
};

// While a message or choice window is up (seen from a message its modal
// loop dispatches) it has the computed layout, every child holds the UI
// font and the owner is disabled; afterwards the owner is enabled again and
// the window is gone.
TEST_F(HostWindowTest, ModalWindowsUseTheirLayoutAndDisableTheOwner) {
  std::string tall;
  for (int i = 0; i < 12; ++i) tall += "A line of the message that goes on for a while.\n";
  const MessageWindowLayout two = layoutMessageWindow(tall, true, "Continue", "Stop");
  const MessageWindowLayout one = layoutMessageWindow("Short.", false, "OK", "");
  ASSERT_GT(two.textHeight, 104);
  const int w2 = two.buttonWidth, y2 = two.buttonY, h2 = two.textHeight;
  const int w1 = one.buttonWidth, y1 = one.buttonY;
  struct Case {
    const char* name;
    const char* className;
    int width, height;
    std::vector<ExpectedChild> children;
    std::function<int()> show;
  };
  const std::vector<Case> cases = {
      {"two buttons", "NimbraVDBMessage", 520, h2 + 80,
       {{-1, "Static", 24, 20, 472, h2}, {2, "Button", 252 - w2, y2, w2, 32}, {3, "Button", 268, y2, w2, 32}},
       [&] { return showMessageWindow(host_, "Vortan VDB Export", tall, true, "Continue", "Stop"); }},
      {"one button", "NimbraVDBMessage", 520, 184,
       {{-1, "Static", 24, 20, 472, 104}, {2, "Button", (520 - w1) / 2, y1, w1, 32}},
       [&] { return showMessageWindow(host_, "Vortan VDB Export", "Short.", false, "OK", ""); }},
      {"choice", "NimbraVDBChoice", 620, 290,
       {{-1, "Static", 24, 20, 572, 206},
        {2, "Button", 26, 242, 180, 32},
        {3, "Button", 220, 242, 180, 32},
        {4, "Button", 414, 242, 180, 32}},
       [&] {
         return showChoiceWindow(host_, "Vortan Shot Preset", "q", "Replace Everything", "Settings Only", "Cancel");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ShownWindow> seen;
    bool ownerEnabledInside = true;
    nmbos::postMessage([&] {
      seen = windowsOf(c.className);
      ownerEnabledInside = nmbos::isWindowEnabled(host_);
    });
    c.show();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].frame.owner, host_);
    EXPECT_EQ(seen[0].frame.width, c.width);
    EXPECT_EQ(seen[0].frame.height, c.height);
    expectChildren(seen[0], c.children);
    EXPECT_FALSE(ownerEnabledInside);
    EXPECT_TRUE(nmbos::isWindowEnabled(host_));
    EXPECT_TRUE(windowsOf(c.className).empty());
  }
  // A window without an owner disables nothing.
  nmbos::postMessage([&] { ownerless_ = nmbos::isWindowEnabled(host_); });
  showMessageWindow(nullptr, "Vortan VDB Export", "t", false, "OK", "");
  EXPECT_TRUE(ownerless_);
}

// A message dispatched by the modal loop that throws leaves through the
// window: the owner is enabled again and no window is left behind.
TEST_F(HostWindowTest, AnErrorInTheModalLoopEnablesTheOwner) {
  for (bool choice : {false, true}) {
    SCOPED_TRACE(choice ? "choice" : "message");
    nmbos::postMessage([] { throw std::runtime_error("host call failed"); });
    if (choice)
      EXPECT_THROW(showChoiceWindow(host_, "Vortan Shot Preset", "q", "a", "b", "c"), std::runtime_error);
    else
      EXPECT_THROW(showMessageWindow(host_, "Vortan VDB Export", "t", true, "Continue", "Stop"), std::runtime_error);
    EXPECT_TRUE(nmbos::isWindowEnabled(host_));
    EXPECT_TRUE(windowsOf("NimbraVDBMessage").empty());
    EXPECT_TRUE(windowsOf("NimbraVDBChoice").empty());
  }
}

// The progress window: 460 x 188 with its four children in the UI font, the
// host window disabled from start to close (also when the export leaves
// through its teardown), and its keep-on-top timer: 150 ms after another
// window of this process came to the front the progress window is back on
// top; a window of another program is left in front.
TEST_F(HostWindowTest, ProgressWindowLayoutOwnerAndKeepOnTop) {
  nmbos::setClock(1000);
  const auto waitFor = [](const std::function<bool()>& done) {
    for (int i = 0; i < 400 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
  };
  const auto onTop = [] {
    const std::vector<nmbos::Window> z = nmbos::zOrder();
    const std::vector<nmbos::Window> p = nmbos::windowsOfClass("NimbraVDBProgress");
    return !z.empty() && p.size() == 1 && z.front() == p.front();
  };
  {
    ProgressWindow p;
    startProgressWindow(&p, 10);
    EXPECT_EQ(p.hostWindow, host_);
    EXPECT_FALSE(nmbos::isWindowEnabled(host_));
    const std::vector<ShownWindow> shown = windowsOf("NimbraVDBProgress");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].frame.text, "Vortan - Exporting VDB Sequence");
    EXPECT_EQ(shown[0].frame.owner, nullptr);
    EXPECT_EQ(shown[0].frame.width, 460);
    EXPECT_EQ(shown[0].frame.height, 188);
    EXPECT_EQ(shown[0].frame.timers, (std::vector<int>{1, 2}));
    expectChildren(shown[0], {{-1, "Static", 26, 20, 408, 24},
                              {4, "Static", 26, 52, 408, 26},
                              {-1, "Static", 26, 88, 408, 20},
                              {1, "Button", 170, 128, 120, 34}});
    EXPECT_EQ(shown[0].children[0].text, "Preparing...");
    EXPECT_EQ(shown[0].children[2].style & nmbos::SS_NOPREFIX, unsigned(nmbos::SS_NOPREFIX));
    EXPECT_EQ(shown[0].children[3].text, "Cancel");

    // The host comes to the front; the timer has not run out yet.
    nmbos::setForegroundWindow(host_);
    nmbos::advanceClock(100);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(onTop());
    nmbos::advanceClock(60);
    EXPECT_TRUE(waitFor(onTop)) << "raised once 150 ms passed";
    EXPECT_EQ(nmbos::getForegroundWindow(), host_) << "without being activated";
    // Another program's window stays in front.
    const nmbos::Window other = nmbos::createOtherProcessWindow("Mail");
    nmbos::setForegroundWindow(other);
    nmbos::advanceClock(400);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(nmbos::zOrder().front(), other);
    nmbos::destroyWindow(other);
    // The status line follows the steps.
    recordFrameTime(&p, 1, "Exporting frame 1 / 10...");
    EXPECT_TRUE(waitFor([] {
      const std::vector<ShownWindow> w = windowsOf("NimbraVDBProgress");
      return w.size() == 1 && w[0].children[0].text == "Exporting frame 1 / 10...";
    }));
    closeProgressWindow(&p);
    EXPECT_TRUE(nmbos::isWindowEnabled(host_));
    EXPECT_TRUE(windowsOf("NimbraVDBProgress").empty());
    destroyProgressWindow(&p);
  }
  {
    // The teardown of an export that ends early.
    ProgressWindow p;
    startProgressWindow(&p, 10);
    EXPECT_FALSE(nmbos::isWindowEnabled(host_));
    destroyProgressWindow(&p);
    EXPECT_TRUE(nmbos::isWindowEnabled(host_));
    EXPECT_TRUE(windowsOf("NimbraVDBProgress").empty());
  }
}

}  // namespace
