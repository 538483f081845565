// The export driven through the headless host: the Export button of the
// effect of this program runs exportVdbSequence; dialogs are answered from
// the host's answer table and the files written are read back.
#include "sim_host.h"

#include "frame_log.h"
#include "render_effect/loading/volume_reader.h"
#include "sim_effect/controls/export/export_driver.h"
#include "sim_effect/controls/export/progress_window.h"
#include "sim_effect/frame/effect_main.h"
#include "core/page_pool.h"

#include <nmb/testing.h>
#include <nmb_os/dialogs.h>
#include <nmb_os/pump.h>

#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

namespace {

namespace fs = std::filesystem;
using sim_host::SimHost;

constexpr PF_ParamIndex kExportButton = 523;
constexpr const char* kResultTitle = "Vortan VDB Export";
constexpr const char* kProgressTitle = "Vortan - Exporting VDB Sequence";

PF_Err exportOnButton(PF_InData* in, PF_OutData* out, PF_ParamDef* params[], PF_UserChangedParamExtra* extra) {
  if (extra && extra->param_index == kExportButton) exportVdbSequence(in, out, params);
  return PF_Err_NONE;
}

std::vector<std::pair<int32_t, int32_t>>& steps() {
  static std::vector<std::pair<int32_t, int32_t>> s;
  return s;
}
void watch(int32_t frame, int32_t layerFrame) { steps().push_back({frame, layerFrame}); }

class ExportDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vortan_export_driver_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    saved_ = effectHandlers().userChangedParam;
    effectHandlers().userChangedParam = exportOnButton;
    setExportStepWatcher(watch);
    steps().clear();
    nmbos::clearDialogAnswers();
    nmbos::clearDialogHistory();
  }
  void TearDown() override {
    nmb::testing::resetHooks();
    effectHandlers().userChangedParam = saved_;
    setExportStepWatcher(nullptr);
    nmbos::clearDialogAnswers();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The texts of the message windows shown under the title, in order.
  static std::vector<std::string> messages(const std::string& title = kResultTitle) {
    std::vector<std::string> texts;
    for (const nmbos::DialogRecord& r : nmbos::dialogHistory())
      if (r.kind == nmbos::DialogKind::Message && r.title == title) texts.push_back(r.text);
    return texts;
  }
  // The effect emits nothing unless told, and its emitter (points at a
  // rate of 0) claims no tiles: a step of an empty domain takes a few
  // milliseconds on the CPU device layer, where each active tile costs tens.
  // The export's counting and naming do not depend on the smoke.
  static nlohmann::json comp(nlohmann::json comp, nlohmann::json controls, double layerStart = 0.0) {
    nlohmann::json quiet = {{"Emit Density", 0}, {"Emit Temperature", 0}, {"Emit as Points", 1}, {"Point Rate", 0}};
    for (auto& [k, v] : controls.items()) quiet[k] = v;
    nlohmann::json scene = sim_host::simComp(quiet);
    for (auto& [k, v] : comp.items()) scene["comp"][k] = v;
    scene["layers"].back()["start"] = layerStart;
    return scene;
  }

  fs::path dir_;
  PF_Err (*saved_)(PF_InData*, PF_OutData*, PF_ParamDef*[], PF_UserChangedParamExtra*) = nullptr;
};

// A layer starting 2 s before the comp at 25 fps, Pre-Roll 10 and a
// 100-frame work area shorter than the comp: 10 + 50 + 100 = 160 steps,
// warm-ups -11..-2 at time 0, frames 0..49 simulated without files, files
// 0000..0099 from layer frames 50..149 (the work area's start is not used,
// only its length). The NanoVDB filter wins over the typed ".vdb".
TEST_F(ExportDriverTest, LeadInWarmUpsAndFileNumbering) {
  SimHost h(comp({{"fps", 25}, {"duration", 6}, {"work_start", 1}, {"work_duration", 4}}, {{"Pre-Roll", 10}}, -2.0));
  ASSERT_EQ(h.render(0).err, PF_Err_NONE);
  nmbos::setDialogAnswer("Export Sequence", path("shot.vdb") + "|2");
  nmbos::setDialogAnswer(kResultTitle, "Close");
  ASSERT_EQ(h.host->pressButton("Export").err, PF_Err_NONE);

  ASSERT_EQ(steps().size(), 160u);
  for (int32_t i = 0; i < 10; ++i) EXPECT_EQ(steps()[size_t(i)], std::make_pair(i - 11, 0)) << i;
  for (int32_t i = 10; i < 160; ++i) EXPECT_EQ(steps()[size_t(i)], std::make_pair(i - 10, i - 10)) << i;
  const std::vector<std::string> names = files();
  ASSERT_EQ(names.size(), 100u);
  for (size_t i = 0; i < names.size(); ++i) {
    char expected[32];
    std::snprintf(expected, sizeof expected, "shot.%04zu.nvdb", i);
    EXPECT_EQ(names[i], expected);
  }
  const std::vector<std::string> shown = messages();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].rfind("Sequence exported successfully.\n\nLoad it into Vortan Render on this layer", 0), 0u);
  // The frames load back with the simulation's base resolution in their meta grid.
  VolumeGridList grids;
  char error[256];
  ASSERT_TRUE(readVolumeFile(path("shot.0099.nvdb").c_str(), &grids, error, sizeof error)) << error;
  EXPECT_EQ(readNimbraMetaResolution(path("shot.0099.nvdb").c_str()), h.entry()->solver->resolution);
  // The simulation replays from its start at the next render, which the host is asked for.
  EXPECT_EQ(h.lastFrame(), -1);
  bool rerender = false;
  for (const vhost::CommandOutcome& o : h.host->outcomes)
    if (o.cmd == PF_Cmd_USER_CHANGED_PARAM) rerender = (o.outFlags & PF_OutFlag_FORCE_RERENDER) != 0;
  EXPECT_TRUE(rerender);
}

// Pre-Roll is rounded to whole warm-up steps and held to 500.
TEST_F(ExportDriverTest, PreRollRoundsAndStopsAt500) {
  struct Case {
    double preRoll;
    int32_t warmUps;
  };
  const Case cases[] = {{0.4, 0}, {0.5, 1}, {800, 500}};
  SimHost h(comp({{"fps", 25}, {"duration", 0.08}}, {}));
  ASSERT_EQ(h.render(0).err, PF_Err_NONE);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.preRoll);
    std::error_code ec;
    for (const std::string& name : files()) fs::remove(dir_ / name, ec);
    h.set("Pre-Roll", std::to_string(c.preRoll));
    steps().clear();
    nmbos::setDialogAnswer("Export Sequence", path("roll.vdb"));
    nmbos::setDialogAnswer(kResultTitle, "Close");
    ASSERT_EQ(h.host->pressButton("Export").err, PF_Err_NONE);
    ASSERT_EQ(steps().size(), size_t(c.warmUps) + 2);
    for (int32_t i = 0; i < c.warmUps; ++i)
      ASSERT_EQ(steps()[size_t(i)], std::make_pair(i - c.warmUps - 1, 0)) << i;
    EXPECT_EQ(steps()[size_t(c.warmUps)], std::make_pair(0, 0));
    EXPECT_EQ(steps().back(), std::make_pair(1, 1));
    EXPECT_EQ(files().size(), 2u);
  }
}

// Existing frames ask first ("All files" names ".vdb" files); Cancel leaves
// everything untouched and simulates nothing. The save dialog offers the
// comp's name, cleaned.
TEST_F(ExportDriverTest, OverwriteQuestionAndFilters) {
  SimHost h(comp({{"name", "Fire: take 2..."}, {"fps", 24}, {"duration", 2}}, {{"Pre-Roll", 0.4}}));
  ASSERT_EQ(h.render(0).err, PF_Err_NONE);
  for (int i : {3, 17, 40}) std::ofstream(path("take." + std::string(i < 10 ? "000" : "00") + std::to_string(i) + ".vdb")) << "keep";
  nmbos::setDialogAnswer("Export Sequence", path("take.exr") + "|3");
  nmbos::setDialogAnswer(kResultTitle, "Cancel");
  ASSERT_EQ(h.host->pressButton("Export").err, PF_Err_NONE);
  ASSERT_EQ(messages().size(), 1u);
  EXPECT_EQ(messages()[0], "3 of 48 frame file(s) already exist:\n" + path("take") + ".####.vdb\n\nOverwrite them?");
  EXPECT_TRUE(steps().empty());
  EXPECT_EQ(files().size(), 3u);
  std::ifstream kept(path("take.0017.vdb"));
  std::string text;
  kept >> text;
  EXPECT_EQ(text, "keep");
  const nmbos::DialogRecord save = nmbos::dialogHistory().front();
  EXPECT_EQ(save.kind, nmbos::DialogKind::SaveFile);
  EXPECT_EQ(save.suggested, "Fire_ take 2");

}

// Cancel during the lead-in: no file, the canceled message with 0 frames
// and one button (no hand-off offer).
TEST_F(ExportDriverTest, CancelDuringLeadIn) {
  SimHost h(comp({{"fps", 24}, {"duration", 0.25}}, {{"Pre-Roll", 0.4}}, -0.25));
  ASSERT_EQ(h.render(0).err, PF_Err_NONE);
  nmbos::setDialogAnswer("Export Sequence", path("early.vdb"));
  nmbos::setDialogAnswer(kProgressTitle, "close@2");
  // The close box counts as pressed at the window's second update, which
  // frame 1's status brings; the window's own thread sees it while frame 1
  // steps (waited for here, however slow that thread is to run).
  setExportStepWatcher([](int32_t frame, int32_t layerFrame) {
    watch(frame, layerFrame);
    for (int i = 0; frame == 1 && i < 1000 && !g_exportCancel.load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  ASSERT_EQ(h.host->pressButton("Export").err, PF_Err_NONE);
  // Pre-Roll 0.4: no warm-up; the export stops before the step after the press.
  EXPECT_EQ(steps(), (std::vector<std::pair<int32_t, int32_t>>{{0, 0}, {1, 1}}));
  EXPECT_TRUE(files().empty());
  ASSERT_EQ(messages().size(), 1u);
  EXPECT_EQ(messages()[0], "Export canceled after 0 frame(s).");
  EXPECT_EQ(nmbos::dialogHistory().back().answer, "OK");
}

// No simulation yet: the one message and nothing else.
TEST_F(ExportDriverTest, NoSimulationYet) {
  SimHost h(comp({{"fps", 24}, {"duration", 1}}, {}));
  ASSERT_EQ(h.host->pressButton("Export").err, PF_Err_NONE);
  ASSERT_EQ(messages().size(), 1u);
  EXPECT_EQ(messages()[0], "No simulation to export yet.\n\nPlay the comp forward once so the sim\nexists, then Export.");
  EXPECT_TRUE(steps().empty());
}

// While the export pumps messages holding the effect mutex, an effect
// command on the same thread (a second Export among them) returns at once;
// a sequence setdown frees the simulation and the export stops with a message.
TEST_F(ExportDriverTest, ReentrantCommandsAndSetdownThroughThePump) {
  SimHost h(comp({{"fps", 24}, {"duration", 0.5}}, {}));
  ASSERT_EQ(h.render(0).err, PF_Err_NONE);
  nmbos::setDialogAnswer("Export Sequence", path("re.nvdb") + "|2");
  nmbos::setDialogAnswer(kResultTitle, "Close");
  static SimHost* host = nullptr;
  static int answered = 0;
  host = &h;
  answered = 0;
  setExportStepWatcher([](int32_t frame, int32_t) {
    steps().push_back({frame, 0});
    if (frame == 2)
      nmbos::postMessage([] {
        // A second Export and a render on this thread: both come back at once.
        answered += host->host->pressButton("Export").err == PF_Err_NONE ? 1 : 0;
        vhost::ImageRGBA img;
        answered += host->host->renderFrame(0, img).err == PF_Err_NONE ? 1 : 0;
      });
    if (frame == 4)
      nmbos::postMessage([] {
        // The host sets the instance down as it does when the effect is
        // removed: through the instance's own out record, which the Export
        // command still running returns through too. The setdown empties it,
        // so the host keeps no handle to the disposed sequence data.
        vhost::EffectInstance& inst = host->inst();
        PF_InData in = host->host->makeInData(inst, 0);
        inst.out.sequence_data = inst.sequenceData;
        effectMain(PF_Cmd_SEQUENCE_SETDOWN, &in, &inst.out, nullptr, nullptr, nullptr);
        inst.sequenceData = inst.out.sequence_data;
      });
  });
  ASSERT_EQ(h.host->pressButton("Export").err, PF_Err_NONE);
  EXPECT_EQ(answered, 2);
  EXPECT_LE(steps().size(), 7u);
  EXPECT_EQ(h.inst().sequenceData, nullptr);
  EXPECT_EQ(h.entry(), nullptr);
  const std::vector<std::string> shown = messages();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].rfind("Export STOPPED after ", 0), 0u) << shown[0];
  EXPECT_NE(shown[0].find("The simulation was removed while it was being exported."), std::string::npos);
}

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
  SimHost h(comp({{"fps", 24}, {"duration", 0.25}}, {{"Emit Density", 2}, {"Emit as Points", 0}}));
  ASSERT_EQ(h.render(0).err, PF_Err_NONE);
  if (!isVmmPoolEnabled()) GTEST_SKIP() << "the page pool is off: an earlier session of this process set it down";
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
    ASSERT_EQ(names.size(), 6u);
    EXPECT_EQ(names.front(), "plume.0000.vdb");
    EXPECT_EQ(names.back(), "plume.0005.vdb");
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
    ASSERT_EQ(cuts.size(), size_t(6 - c.capAt));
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

TEST(ExportNames, DefaultNameAndStem) {
  const std::u16string name = u"Fire: take 2...";
  EXPECT_EQ(exportDefaultName(reinterpret_cast<const A_UTF16Char*>(name.c_str())), "Fire_ take 2");
  const std::u16string odd = u"Fl\u00e4mme*<>|?\"/\\ . .";
  EXPECT_EQ(exportDefaultName(reinterpret_cast<const A_UTF16Char*>(odd.c_str())), "Fl_mme________");
  const std::u16string dots = u" ...";
  EXPECT_EQ(exportDefaultName(reinterpret_cast<const A_UTF16Char*>(dots.c_str())), "smoke");
  EXPECT_EQ(exportDefaultName(nullptr), "smoke");
  EXPECT_EQ(exportStem("/a/b/shot.vdb"), "/a/b/shot");
  EXPECT_EQ(exportStem("/a/b.c/shot"), "/a/b.c/shot");
  EXPECT_EQ(exportStem("C:\\x.y\\shot.take.nvdb"), "C:\\x.y\\shot.take");
}

}  // namespace
