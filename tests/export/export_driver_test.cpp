// The export driven through the headless host: the Export button of the
// effect of this program runs exportVdbSequence; dialogs are answered from
// the host's answer table and the files written are read back.
#include "export_driver_fixture.h"

#include "frame_log.h"
#include "volume_io/vdb_adapter_write.h"
#include "volume_io/volume_reader.h"
#include "sim_effect/export/export_driver.h"
#include "sim_effect/export/progress_window.h"
#include "sim_effect/entry/effect_main.h"

#include <nmb/testing.h>
#include <nmb_os/dialogs.h>
#include <nmb_os/pump.h>
#include <nmb_os/windows.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

namespace {

using namespace export_test;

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

// Cancel pressed while the last frame steps stops nothing: every file is
// written, and the result says the sequence is whole (the cancel's words
// kept, no hand-off offered), where a cancel before it says only how many
// files there are.
TEST_F(ExportDriverTest, ACancelAfterTheLastFrameSaysTheSequenceIsWhole) {
  SimHost h(comp({{"fps", 24}, {"duration", 0.125}}, {}));
  ASSERT_EQ(h.render(0).err, PF_Err_NONE);
  nmbos::setDialogAnswer("Export Sequence", path("late.vdb"));
  // The close box counts as pressed at the window's third update, which the
  // last frame's status brings; that frame steps once the cancel is seen.
  nmbos::setDialogAnswer(kProgressTitle, "close@3");
  setExportStepWatcher([](int32_t frame, int32_t layerFrame) {
    watch(frame, layerFrame);
    for (int i = 0; frame == 2 && i < 1000 && !g_exportCancel.load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  ASSERT_EQ(h.host->pressButton("Export").err, PF_Err_NONE);
  setExportStepWatcher(watch);
  EXPECT_EQ(files(), (std::vector<std::string>{"late.0000.vdb", "late.0001.vdb", "late.0002.vdb"}));
  ASSERT_EQ(messages().size(), 1u);
  EXPECT_EQ(messages()[0], "Export canceled after 3 frame(s).\n\nThe cancel came after the last frame: the sequence "
                           "is whole, all 3 of its files written.");
  EXPECT_EQ(nmbos::dialogHistory().back().answer, "OK");
}

// The result says how the export ended, and only a whole sequence that
// holds the simulation is called a success and offered to the render
// effect: not one stopped or canceled part way, nor one whose frames the
// cut-off emptied (each of its words and counts its own).
TEST(ExportResult, OnlyAWholeSequenceThatHoldsTheSimulationIsASuccess) {
  const std::string cut = "\n\nDomain CUT OFF from frame 0 on (3 frame(s)): at worst ~6 tile(s) (~100%) did not fit in "
                          "GPU memory and were dropped.";
  struct Case {
    const char* name;
    ExportEnd end;
    std::string text;
    bool handOff;
  };
  const Case cases[] = {
      {"stopped", {"Simulation failed at frame 2: the GPU reported an error.", "", false, 2, 4, 0},
       "Export STOPPED after 2 frame(s):\n\nSimulation failed at frame 2: the GPU reported an error.", false},
      {"canceled part way", {"", "", true, 3, 4, 0}, "Export canceled after 3 frame(s).", false},
      {"canceled after the last frame", {"", "", true, 4, 4, 0},
       "Export canceled after 4 frame(s).\n\nThe cancel came after the last frame: the sequence is whole, all 4 of "
       "its files written.",
       false},
      {"one frame emptied", {"", cut, false, 4, 4, 1},
       "Export finished, but 1 of its 4 frame(s) hold none of the simulation: the whole domain was cut off there, and "
       "those files are empty." + cut,
       false},
      {"whole", {"", cut, false, 4, 4, 0},
       "Sequence exported successfully." + cut + "\n\nLoad it into Vortan Render on this layer, with this Vortan's "
       "render settings? Vortan is switched off on the layer; Edit > Undo puts it back.",
       true},
  };
  for (const Case& c : cases) {
    bool handOff = !c.handOff;
    EXPECT_EQ(exportResultText(c.end, handOff), c.text) << c.name;
    EXPECT_EQ(handOff, c.handOff) << c.name;
  }
}

// The host's window is disabled from the progress window's start to its
// close, and enabled again when the export has answered; no window of the
// export is left behind.
TEST_F(ExportDriverTest, HostWindowDisabledWhileExporting) {
  SimHost h(comp({{"fps", 24}, {"duration", 0.25}}, {}));
  ASSERT_EQ(h.render(0).err, PF_Err_NONE);
  static nmbos::Window hostWindow = nullptr;
  static std::vector<bool> enabledDuringSteps;
  hostWindow = h.host->mainWindow();
  ASSERT_EQ(nmbos::getActiveWindow(), hostWindow);
  enabledDuringSteps.clear();
  nmbos::setDialogAnswer("Export Sequence", path("owned.vdb"));
  nmbos::setDialogAnswer(kResultTitle, "Close");
  setExportStepWatcher([](int32_t frame, int32_t layerFrame) {
    watch(frame, layerFrame);
    enabledDuringSteps.push_back(nmbos::isWindowEnabled(hostWindow));
  });
  ASSERT_EQ(h.host->pressButton("Export").err, PF_Err_NONE);
  EXPECT_EQ(enabledDuringSteps, std::vector<bool>(6, false));
  EXPECT_TRUE(nmbos::isWindowEnabled(hostWindow));
  for (const char* cls : {"NimbraVDBProgress", "NimbraVDBMessage", "NimbraVDBChoice"})
    EXPECT_TRUE(nmbos::windowsOfClass(cls).empty()) << cls;
  EXPECT_EQ(files().size(), 6u);
}

// The flame grid is written when the simulation burns: fed by the flame
// emission's burn over the frame, or, with no burn to feed it (a burn rate of
// 0), because the simulation has seen fire. Smoke alone writes none, also
// when the export before it burned (each export starts the simulation afresh).
// The meta grid carries the Reference controls, all different; an unset
// temperature maximum of a simulation with fire becomes the Flame Heat.
TEST_F(ExportDriverTest, AFlameGridOnlyForASimulationWithFire) {
  nlohmann::json scene = sim_host::simComp({{"Size", 2}, {"Flame Heat", 180}, {"Reference Density Min", 0.5},
                                            {"Reference Density Max", 7}, {"Reference Temperature Min", 3},
                                            {"Reference Flame Min", 0.25}, {"Reference Flame Max", 2.5}});
  scene["comp"]["fps"] = 25;
  scene["comp"]["duration"] = 0.04;
  SimHost h(scene);
  ASSERT_EQ(h.render(0).err, PF_Err_NONE);
  const struct {
    const char* name;
    double emitFlame, burnRate, temperatureMax;
    bool flame;
    float metaTemperatureMax;
  } cases[] = {{"burning", 2.0, 40.0, 0.0, true, 180.0f},
               {"fireNoBurn", 2.0, 0.0, 250.0, true, 250.0f},
               {"smoke", 0.0, 40.0, 0.0, false, 0.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.set("Emit Flame", std::to_string(c.emitFlame));
    h.set("Burn Rate", std::to_string(c.burnRate));
    h.set("Reference Temperature Max", std::to_string(c.temperatureMax));
    nmbos::setDialogAnswer("Export Sequence", path(std::string(c.name) + ".nvdb") + "|2");
    nmbos::setDialogAnswer(kResultTitle, "Close");
    ASSERT_EQ(h.host->pressButton("Export").err, PF_Err_NONE);
    const std::string file = path(std::string(c.name) + ".0000.nvdb");
    VolumeGridList grids;
    char error[256] = {0};
    ASSERT_TRUE(readVolumeFile(file.c_str(), &grids, error, sizeof error)) << file << ": " << error;
    std::set<std::string> names;
    int32_t lo[3], hi[3];
    const VolumeGridHandle* meta = nullptr;
    for (const VolumeGridHandle& g : grids) {
      names.insert(g.name());
      if (g.name() == "_nimbra_meta") meta = &g;
      // An empty frame writes no flame grid whatever the simulation did.
      if (g.name() == "density") ASSERT_TRUE(g.indexBounds(lo, hi)) << file << ": no smoke in the frame";
    }
    ASSERT_EQ(names.count("density"), 1u) << file;
    EXPECT_EQ(names.count("flame"), c.flame ? 1u : 0u) << file;
    ASSERT_NE(meta, nullptr) << file;
    VolumeSampler m(meta);
    // Density max, temperature max, density min, temperature min, flame max, flame min.
    const float references[6] = {7.0f, c.metaTemperatureMax, 0.5f, 3.0f, 2.5f, 0.25f};
    for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(m.value(7 + i, 0, 0), references[i]) << "meta voxel " << 7 + i;
  }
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

// Whether the killed writer's temporary file was still there when the
// export took its first step.
std::string g_staleTemp;
bool g_staleAtFirstStep = true;
void watchStaleTemp(int32_t frame, int32_t layerFrame) {
  if (steps().empty()) g_staleAtFirstStep = fs::exists(g_staleTemp);
  watch(frame, layerFrame);
}

// An export killed while it writes a frame (here by the kernel, when the
// frame outgrows the file size it may write) leaves its hidden temporary
// file; the next export of the same sequence removes it when it starts.
// Beside it stay: a temporary file of a writer that still runs (this
// process), those of another sequence (another stem, another extension),
// the names that only look like one, and other files.
TEST_F(ExportDriverTest, AKilledExportsTemporaryFileGoesWhenTheNextExportStarts) {
  VolumeBuildGrid build("density", VolumeGridClass::FogVolume);
  for (int32_t i = 0; i < 40; ++i) build.setValue(i, 2 * i, 3 * i, 0.5f + 0.01f * static_cast<float>(i));
  std::vector<VolumeGridHandle> grids(1);
  std::string error;
  ASSERT_TRUE(convertBuildGrid(build, VolumeStoreType::Float, &grids[0], &error)) << error;
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    rlimit none{0, 0}, small{256, 256};
    ::setrlimit(RLIMIT_CORE, &none);
    ::setrlimit(RLIMIT_FSIZE, &small);
    ::signal(SIGXFSZ, SIG_DFL);
    writeNanoVdbFile(path("shot.0002.nvdb").c_str(), grids, &error);
    ::_exit(3);  // not killed
  }
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
  std::vector<std::string> left = files();
  ASSERT_EQ(left.size(), 1u);
  const std::string killed = left[0];
  EXPECT_EQ(killed.rfind(".shot.0002.nvdb." + std::to_string(writer) + "-", 0), 0u) << killed;

  const std::string dead = std::to_string(writer);
  const std::string live = std::to_string(::getpid());
  const std::vector<std::string> kept = {
      ".shot.0001.nvdb." + live + "-7.partial",       // a writer that runs
      ".other.0002.nvdb." + dead + "-0.partial",      // another stem
      ".shot.0002.vdb." + dead + "-0.partial",        // another extension
      ".shotx.0002.nvdb." + dead + "-0.partial",      // a longer stem
      "shot.0002.nvdb." + dead + "-0.partial",        // not hidden
      ".shot.0002.nvdb." + dead + "-0.partial.keep",  // not the ending
      ".shot.0002.nvdb." + dead + "-x.partial",       // no serial
      ".shot.nvdb." + dead + "-0.partial",            // no frame number
      "notes.txt",
  };
  for (const std::string& name : kept) std::ofstream(path(name)) << "kept";
  const std::string alsoStale = ".shot.0000.nvdb." + dead + "-12.partial";
  std::ofstream(path(alsoStale)) << "stale";

  SimHost h(comp({{"fps", 24}, {"duration", 3.0 / 24}}, {}));
  ASSERT_EQ(h.render(0).err, PF_Err_NONE);
  g_staleTemp = path(killed);
  g_staleAtFirstStep = true;
  setExportStepWatcher(watchStaleTemp);
  nmbos::setDialogAnswer("Export Sequence", path("shot.nvdb") + "|2");
  nmbos::setDialogAnswer(kResultTitle, "Close");
  ASSERT_EQ(h.host->pressButton("Export").err, PF_Err_NONE);
  EXPECT_FALSE(steps().empty());
  EXPECT_FALSE(g_staleAtFirstStep);
  std::vector<std::string> expected = kept;
  for (const char* frame : {"shot.0000.nvdb", "shot.0001.nvdb", "shot.0002.nvdb"}) expected.push_back(frame);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(files(), expected);
  for (const std::string& name : kept) {
    std::ifstream in(path(name));
    std::string text;
    in >> text;
    EXPECT_EQ(text, "kept") << name;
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

// A frame file of a sequence as this export names them stands for that
// sequence; any other name is cut at its last extension.
TEST(ExportNames, AFrameFileStandsForItsSequence) {
  const std::pair<const char*, const char*> cases[] = {
      {"out/plume.0000.vdb", "out/plume"},           {"out/plume.0005.vdb", "out/plume"},
      {"out/plume.0005.nvdb", "out/plume"},          {"out/plume.0005.VDB", "out/plume"},
      {"plume.take.0012.vdb", "plume.take"},         {"C:\\a.b\\plume.0003.vdb", "C:\\a.b\\plume"},
      {"out/plume.12345.vdb", "out/plume"},          // past four digits, as "%04d" writes them
      {"out/plume.00005.vdb", "out/plume.00005"},    // five digits: no name this export writes
      {"out/plume.005.vdb", "out/plume.005"},        // three
      {"out/plume0005.vdb", "out/plume0005"},        // no dot before the number
      {"out/plume.0005.exr", "out/plume.0005"},      // no sequence's extension
      {"out/0005.vdb", "out/0005"},                  // no stem
      {"out/plume.vdb", "out/plume"},
  };
  for (const auto& [path, stem] : cases) EXPECT_EQ(exportSequenceStem(path), stem) << path;
}

}  // namespace
