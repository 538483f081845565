// The export of a plume that outgrows a capped device: the domain is cut off
// and the export asks whether to go on. This program holds one host session:
// the page pool the cut-off needs is switched off for the rest of the process
// by a session's global setdown, so no other session may come before it.
#include "export_driver_fixture.h"

#include "frame_log.h"
#include "core/page_pool.h"

#include <climits>
#include <cstdio>

namespace {

using namespace export_test;

// The device's memory is capped to what the simulation holds plus a few
// pages while its plume is still growing: the pool cannot take the new tiles,
// the domain is cut off and the export asks once whether to go on. The
// shortfall, its share and the frames cut are the simulation's; the texts
// shown must carry the figures the export logged for its steps.
struct CutOff {
  int32_t step = 0;  // the frame or pre-roll step number shown
  bool written = false;
  int32_t shortfall = 0;
  std::string share;
};
std::vector<CutOff> loggedCutOffs(const std::vector<std::string>& lines) {
  std::vector<CutOff> cuts;
  for (const std::string& line : lines) {
    const std::string prefix = "Export: domain CUT OFF at ";
    if (line.rfind(prefix, 0) != 0) continue;
    CutOff c;
    c.written = line.compare(prefix.size(), 6, "frame ") == 0;
    const size_t number = prefix.size() + (c.written ? 6 : 14);
    char share[8] = {0};
    int active = 0;
    EXPECT_EQ(std::sscanf(line.c_str() + number, "%d -- about %d tile(s) short (%d active, %7[^)])", &c.step,
                          &c.shortfall, &active, share),
              4)
        << line;
    c.share = share;
    cuts.push_back(c);
  }
  return cuts;
}

// Caps the device before the step of frame `capAt` and lifts the cap before
// the step of `liftAt`; once the export has asked, the result window is
// answered with `afterPrompt`.
struct CapWatch {
  int32_t capAt = INT_MIN;
  int32_t liftAt = INT_MIN;
  std::string afterPrompt;
};
CapWatch& capWatch() {
  static CapWatch w;
  return w;
}
void capMemoryAt(int32_t frame, int32_t layerFrame) {
  watch(frame, layerFrame);
  const CapWatch& w = capWatch();
  if (frame == w.capAt) nmb::testing::setDeviceMemory(nmb::testing::deviceBytesInUse() + (size_t(1) << 20));
  if (frame == w.liftAt) nmb::testing::resetHooks();
  for (const nmbos::DialogRecord& r : nmbos::dialogHistory())
    if (r.text.rfind("Out of GPU memory at ", 0) == 0) nmbos::setDialogAnswer(kResultTitle, w.afterPrompt);
}

// One session for every case: the page pool the cut-off needs is switched
// off for the rest of the process by a session's global setdown.
TEST_F(ExportDriverTest, ContinueOrStopWhenThePlumeOutgrowsTheDevice) {
  // Four frames to write: a cap at frame 1 leaves one whole frame before
  // the cut and three cut ones from it on.
  SimHost h(comp({{"fps", 24}, {"duration", 4.0 / 24.0}}, {{"Emit Density", 2}, {"Emit as Points", 0}}));
  ASSERT_EQ(h.render(0).err, PF_Err_NONE);
  ASSERT_TRUE(isVmmPoolEnabled()) << "the simulation's tiles come from the page pool";
  struct Case {
    const char* name;
    int32_t preRoll;
    int32_t capAt, liftAt;  // frame numbers as stepped (warm-ups -(P + 1) .. -2)
    const char* answer;
  };
  const Case cases[] = {
      {"continue on a written frame", 0, 1, INT_MIN, "Continue"},
      {"stop on a written frame", 0, 1, INT_MIN, "Stop"},
      {"continue in the pre-roll, room again before the files", 3, -3, -2, "Continue"},
      {"stop in the pre-roll", 3, -3, INT_MIN, "Stop"},
  };
  const std::string tail =
      "\n\nLoad it into Vortan Render on this layer, with this Vortan's render settings? Vortan is switched off on "
      "the layer; Edit > Undo puts it back.";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    for (const std::string& name : files()) fs::remove(dir_ / name, ec);
    h.set("Pre-Roll", std::to_string(c.preRoll));
    steps().clear();
    nmbos::clearDialogHistory();
    nmbos::setDialogAnswer("Export Sequence", path("plume.vdb") + "|1");
    nmbos::setDialogAnswer(kResultTitle, c.answer);
    capWatch() = {c.capAt, c.liftAt, "Close"};
    setExportStepWatcher(capMemoryAt);
    const size_t log0 = frame_test::logLineCount();
    ASSERT_EQ(h.host->pressButton("Export").err, PF_Err_NONE);
    setExportStepWatcher(watch);
    nmb::testing::resetHooks();

    const std::vector<std::string> logged = frame_test::logLinesSince(log0);
    const std::vector<CutOff> cuts = loggedCutOffs(logged);
    std::vector<std::string> finished;
    for (const std::string& line : logged)
      if (line.rfind("Export: finished with a CUT-OFF domain", 0) == 0) finished.push_back(line);
    const bool stop = std::string(c.answer) == "Stop";
    const bool inPreRoll = c.capAt < 0;
    ASSERT_FALSE(cuts.empty());
    const CutOff& first = cuts.front();
    EXPECT_EQ(first.written, !inPreRoll);
    // Written frames are told by file number, pre-roll steps counting from 1.
    EXPECT_EQ(first.step, inPreRoll ? c.capAt + c.preRoll + 2 : c.capAt);
    const char* word = inPreRoll ? "pre-roll step" : "frame";
    const int32_t queued = inPreRoll ? 0 : c.capAt;
    char prompt[512];
    std::snprintf(prompt, sizeof prompt,
                  "Out of GPU memory at %s %d: the sim needs ~%d more tile(s) (%s of the plume) than fit.\n\n"
                  "Continue: export the rest with the domain cut off (smoke past the edge is dropped).\n"
                  "Stop: end now, keeping the %d frame(s) written.",
                  word, first.step, first.shortfall, first.share.c_str(), queued);
    const std::vector<std::string> shown = messages();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0], prompt);
    const std::vector<std::string> names = files();
    int32_t peak = 0;
    for (const CutOff& cut : cuts) peak = std::max(peak, cut.shortfall);

    if (stop) {
      // Asked once; the step asked about is neither written nor counted as cut.
      EXPECT_EQ(cuts.size(), 1u);
      EXPECT_EQ(names.size(), size_t(queued));
      char text[512];
      std::snprintf(text, sizeof text,
                    "Export STOPPED after %d frame(s):\n\nStopped at %s %d: the simulation ran out of GPU memory "
                    "(~%d tile(s) short). That frame was not written.",
                    queued, word, first.step, first.shortfall);
      EXPECT_EQ(shown[1], text);
      EXPECT_EQ(nmbos::dialogHistory().back().answer, "OK");
      if (inPreRoll) {
        ASSERT_EQ(finished.size(), 1u);
        EXPECT_EQ(finished[0], "Export: finished with a CUT-OFF domain -- first written frame -1, 0 frame(s), peak " +
                                   std::to_string(peak) + " tile(s) short");
      } else {
        EXPECT_TRUE(finished.empty());
      }
      continue;
    }
    ASSERT_EQ(names.size(), 4u);
    EXPECT_EQ(names.front(), "plume.0000.vdb");
    EXPECT_EQ(names.back(), "plume.0003.vdb");
    EXPECT_EQ(nmbos::dialogHistory().back().answer, "Close");
    ASSERT_EQ(finished.size(), 1u);
    if (inPreRoll) {
      // The room came back before the first file: no written frame was cut.
      for (const CutOff& cut : cuts) EXPECT_FALSE(cut.written) << cut.step;
      EXPECT_EQ(shown[1], "Sequence exported successfully.\n\nThe domain was cut off during the pre-roll (GPU memory "
                          "full); the written frames were not." + tail);
      EXPECT_EQ(finished[0], "Export: finished with a CUT-OFF domain -- first written frame -1, 0 frame(s), peak " +
                                 std::to_string(peak) + " tile(s) short");
      continue;
    }
    // Every frame from the cut on stays cut (the pool is held at its
    // ceiling), and the note tells the worst of them.
    ASSERT_EQ(cuts.size(), size_t(4 - c.capAt));
    const CutOff* worst = &cuts.front();
    for (const CutOff& cut : cuts) {
      EXPECT_TRUE(cut.written);
      if (cut.shortfall > worst->shortfall) worst = &cut;
    }
    char note[256];
    std::snprintf(note, sizeof note,
                  "\n\nDomain CUT OFF from frame %d on (%d frame(s)): at worst ~%d tile(s) (%s) did not fit in GPU "
                  "memory and were dropped.",
                  c.capAt, int(cuts.size()), worst->shortfall, worst->share.c_str());
    EXPECT_EQ(shown[1], "Sequence exported successfully." + std::string(note) + tail);
    EXPECT_EQ(finished[0], "Export: finished with a CUT-OFF domain -- first written frame " + std::to_string(c.capAt) +
                               ", " + std::to_string(cuts.size()) + " frame(s), peak " + std::to_string(peak) +
                               " tile(s) short");
  }
}

}  // namespace
