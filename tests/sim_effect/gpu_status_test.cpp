// The GPU problem message: texts by status, the headless renderer found by
// its executable name in any letter case and at any path length, and the
// once-per-process dialog on the device layer's hooks (each in a process of
// its own, since the status and the shown-once flag live for the process).
#include <gtest/gtest.h>

#include <nmb_os/debug_output.h>
#include <nmb_os/dialogs.h>
#include <nmb_os/module.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "nmb/testing.h"
#include "effect_kit/display/gpu_status.h"

namespace {

// Runs the GPU message code against recorded dialogs and debug output instead of a real screen.
// The fixture tests pass a status directly to presentGpuProblem or gpuProblemMessage and clear
// both logs around each test. The once-per-process tests go through showFromThreads in a child
// process, which sets the device count and executable name before the first call and reports the
// outcome through its exit code.
class GpuMessage : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  // reset() clears only the two logs, so the executable name is set back separately and does not
  // carry over into the next test.
  void TearDown() override {
    reset();
    nmbos::setExecutableFileNameOverride("");
  }
  static void reset() {
    nmbos::clearDialogHistory();
    nmbos::clearDebugOutput();
  }
};

const char* kNoGpuCaption = "Vortan: no NVIDIA GPU found";

}  // namespace

TEST_F(GpuMessage, WhatEachStatusShowsWhere) {
  // Makes a path longer than the classic Windows limit of 260 characters, so the file name has to
  // be found beyond it.
  const std::string longFolder(400, 'x');
  // Statuses 1 to 3 give exactly one output, a box or a debug line, while 0 and 7 give none. The
  // last path component must match as a whole: a folder named aerender.exe or a trailing .bak
  // still gets the box.
  const struct {
    int32_t status;
    std::string exe;
    int boxes;
    int debugLines;
  } cases[] = {
      {0, "C:\\Program Files\\Host\\AfterFX.exe", 0, 0},
      {0, "C:\\Host\\aerender.exe", 0, 0},
      {7, "C:\\Host\\AfterFX.exe", 0, 0},
      {2, "C:\\Program Files\\Host\\AERender.EXE", 0, 1},
      {2, "D:/farm/" + longFolder + "/aerender.exe", 0, 1},
      {3, "aerender.exe", 0, 1},
      {1, "C:\\Host\\AfterFX.exe", 1, 0},
      {2, "C:\\Host\\aerender.exe.bak", 1, 0},
      {3, "C:\\aerender.exe\\Host.exe", 1, 0},
      {2, "", 1, 0},
  };
  for (const auto& c : cases) {
    // Clears the logs for each case, so the counts and the first entries belong to that case
    // alone.
    reset();
    nmbos::setExecutableFileNameOverride(c.exe);
    presentGpuProblem(c.status);
    const auto boxes = nmbos::dialogHistory();
    const auto lines = nmbos::debugOutput();
    EXPECT_EQ(int(boxes.size()), c.boxes) << c.status << " " << c.exe.substr(0, 60);
    EXPECT_EQ(int(lines.size()), c.debugLines) << c.status << " " << c.exe.substr(0, 60);
    std::string caption, text;
    // A text must exist exactly when something was shown in either form: status 2 under aerender
    // gives 0 + 1 > 0, so true, and status 7 gives 0, so false.
    ASSERT_EQ(gpuProblemMessage(c.status, caption, text), c.boxes + c.debugLines > 0);
    if (c.boxes) {
      EXPECT_EQ(boxes[0].kind, nmbos::DialogKind::Message);
      EXPECT_EQ(boxes[0].title, caption);
      EXPECT_EQ(boxes[0].text, text);
      // The mask keeps only the icon bits of the message box flags, so other bits cannot disturb
      // the comparison.
      EXPECT_EQ(boxes[0].flags & 0xF0u, unsigned(nmbos::MB_ICONWARNING));
      EXPECT_NE(boxes[0].flags & nmbos::MB_TOPMOST, 0u);
      EXPECT_EQ(boxes[0].owner, nmbos::getActiveWindow());
    }
    // The debug line carries the caption but not the longer body text.
    if (c.debugLines)
      EXPECT_EQ(lines[0], "Vortan: CUDA unusable (status " + std::to_string(c.status) + ": " + caption +
                              "). Popup suppressed on headless host (aerender); render will fail rather than hang.\n");
  }
}

TEST_F(GpuMessage, TextsByStatus) {
  std::string caption, text;
  ASSERT_TRUE(gpuProblemMessage(1, caption, text));
  EXPECT_EQ(caption, "Vortan: NVIDIA driver update required");
  // rfind with position 0 is a prefix test. The text is checked up to the address and again after
  // it.
  EXPECT_EQ(text.rfind("Vortan needs a newer NVIDIA driver than the one on this system. It requires a driver that "
                       "supports CUDA 13.2 - NVIDIA driver version 595 or newer.\n\nUpdate your driver at ",
                       0),
            0u);
  EXPECT_NE(text.find(", then restart After Effects. Vortan can't simulate or render until then."), std::string::npos);
  ASSERT_TRUE(gpuProblemMessage(2, caption, text));
  EXPECT_EQ(caption, kNoGpuCaption);
  EXPECT_EQ(text.rfind("Vortan runs on NVIDIA GPUs (CUDA) and couldn't find one on this system.\n\nMake sure this "
                       "machine has an NVIDIA GPU with its driver installed (get it at ",
                       0),
            0u);
  ASSERT_TRUE(gpuProblemMessage(3, caption, text));
  EXPECT_EQ(caption, "Vortan: unsupported GPU");
  EXPECT_EQ(text,
            "This NVIDIA GPU is older than Vortan supports. Vortan needs a Turing-generation GPU or newer - GeForce "
            "RTX 20-series / GTX 16-series and up. A driver update won't help; this is a hardware requirement.");
  EXPECT_FALSE(gpuProblemMessage(0, caption, text));
  EXPECT_TRUE(isHeadlessRendererPath("aeRENDER.exe"));
  // Ending in the right name is not enough; the match has to begin at a path boundary.
  EXPECT_FALSE(isHeadlessRendererPath("xaerender.exe"));
}

// In a fresh process: the device hook decides the status on the first call,
// and however many pre-renders ask, one dialog at most.
namespace {

// Exits 0 when what the process showed matches; the code says what did not.
void showFromThreads(int deviceCount, const char* exe, size_t boxes, size_t lines, int32_t status) {
  // A negative count leaves the device hook untouched. This has to come before the threads start,
  // because the first call fixes the status.
  if (deviceCount >= 0) nmb::testing::setDeviceCount(deviceCount);
  nmbos::setExecutableFileNameOverride(exe);
  nmbos::clearDialogHistory();
  nmbos::clearDebugOutput();
  std::vector<std::thread> threads;
  // Eight threads compete to be first; the call after the joins is the ninth, and the total must
  // still be one output at most.
  for (int i = 0; i < 8; ++i) threads.emplace_back([] { showGpuProblemDialog(); });
  for (auto& t : threads) t.join();
  showGpuProblemDialog();
  if (gpuStatus() != status) std::exit(3);
  if (nmbos::dialogHistory().size() != boxes) std::exit(4);
  if (nmbos::debugOutput().size() != lines) std::exit(5);
  // The size check above has already matched, so a non-zero expected count means entry 0 exists.
  if (lines && nmbos::debugOutput()[0].rfind("Vortan: CUDA unusable (status 2: Vortan: no NVIDIA GPU found).", 0) != 0)
    std::exit(6);
  if (boxes && nmbos::dialogHistory()[0].title != kNoGpuCaption) std::exit(7);
  std::exit(0);
}

}  // namespace

TEST(GpuDialogOncePerProcess, NoGpuUnderTheHeadlessRendererWritesOneDebugLine) {
  // The threadsafe style runs the test binary afresh for the child, so it does not inherit a
  // status already decided in this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(showFromThreads(0, "C:\\Program Files\\Host\\Support Files\\AeRender.exe", 0, 1, 2),
              ::testing::ExitedWithCode(0), "");
}

TEST(GpuDialogOncePerProcess, NoGpuInTheInteractiveHostShowsOneBox) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(showFromThreads(0, "C:\\Program Files\\Host\\AfterFX.exe", 1, 0, 2), ::testing::ExitedWithCode(0), "");
}

TEST(GpuDialogOncePerProcess, UsableGpuShowsNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The -1 keeps the device count as it is, and status 0 must leave both logs empty.
  EXPECT_EXIT(showFromThreads(-1, "C:\\Program Files\\Host\\AfterFX.exe", 0, 0, 0), ::testing::ExitedWithCode(0), "");
}
