// The export driven through the headless host: the Export button of the
// effect of this program runs exportVdbSequence; dialogs are answered from
// the host's answer table and the files written are read back.
#include "sim_host.h"

#include "render_effect/loading/volume_reader.h"
#include "sim_effect/controls/export/export_driver.h"
#include "sim_effect/controls/export/progress_window.h"
#include "sim_effect/frame/effect_main.h"

#include <nmb_os/dialogs.h>
#include <nmb_os/pump.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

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
  // The effect emits nothing unless told: the steps stay cheap, and the
  // export's counting and naming do not depend on the smoke.
  static nlohmann::json comp(nlohmann::json comp, nlohmann::json controls, double layerStart = 0.0) {
    nlohmann::json quiet = {{"Emit Density", 0}, {"Emit Temperature", 0}};
    for (auto& [k, v] : controls.items()) quiet[k] = v;
    nlohmann::json scene = sim_host::simComp(quiet);
    for (auto& [k, v] : comp.items()) scene["comp"][k] = v;
    scene["layers"].back()["start"] = layerStart;
    return scene;
  }

  fs::path dir_;
  PF_Err (*saved_)(PF_InData*, PF_OutData*, PF_ParamDef*[], PF_UserChangedParamExtra*) = nullptr;
};

// A layer starting before the comp, with Pre-Roll and a work area shorter
// than the comp (a small copy of 2 s at 25 fps, Pre-Roll 10 and 100 frames):
// a layer 0.2 s early at 25 fps, Pre-Roll 3 and an 8-frame work area give
// 3 + 5 + 8 = 16 steps: warm-ups -4..-2 at time 0, frames 0..4 simulated
// without files, files 0000..0007 from layer frames 5..12. The NanoVDB
// filter wins over the typed ".vdb".
TEST_F(ExportDriverTest, LeadInWarmUpsAndFileNumbering) {
  SimHost h(comp({{"fps", 25}, {"duration", 2}, {"work_start", 0.4}, {"work_duration", 0.32}}, {{"Pre-Roll", 3}},
                 -0.2));
  ASSERT_EQ(h.render(0).err, PF_Err_NONE);
  nmbos::setDialogAnswer("Export Sequence", path("shot.vdb") + "|2");
  nmbos::setDialogAnswer(kResultTitle, "Close");
  ASSERT_EQ(h.host->pressButton("Export").err, PF_Err_NONE);

  ASSERT_EQ(steps().size(), 16u);
  for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(steps()[size_t(i)], std::make_pair(i - 4, 0)) << i;
  for (int32_t i = 3; i < 16; ++i) EXPECT_EQ(steps()[size_t(i)], std::make_pair(i - 3, i - 3)) << i;
  const std::vector<std::string> names = files();
  ASSERT_EQ(names.size(), 8u);
  EXPECT_EQ(names.front(), "shot.0000.nvdb");
  EXPECT_EQ(names.back(), "shot.0007.nvdb");
  const std::vector<std::string> shown = messages();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].rfind("Sequence exported successfully.\n\nLoad it into Vortan Render on this layer", 0), 0u);
  // The frames load back with the simulation's base resolution in their meta grid.
  VolumeGridList grids;
  char error[256];
  ASSERT_TRUE(readVolumeFile(path("shot.0007.nvdb").c_str(), &grids, error, sizeof error)) << error;
  EXPECT_EQ(readNimbraMetaResolution(path("shot.0007.nvdb").c_str()), h.entry()->solver->resolution);
  // The simulation replays from its start at the next render, which the host is asked for.
  EXPECT_EQ(h.lastFrame(), -1);
  bool rerender = false;
  for (const vhost::CommandOutcome& o : h.host->outcomes)
    if (o.cmd == PF_Cmd_USER_CHANGED_PARAM) rerender = (o.outFlags & PF_OutFlag_FORCE_RERENDER) != 0;
  EXPECT_TRUE(rerender);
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
  ASSERT_EQ(h.host->pressButton("Export").err, PF_Err_NONE);
  ASSERT_FALSE(steps().empty());
  EXPECT_EQ(steps().front().first, 0);  // Pre-Roll 0.4: no warm-up
  EXPECT_LT(steps().size(), 24u);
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
