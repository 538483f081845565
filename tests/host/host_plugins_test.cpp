// The two plug-ins in the vortan_host program, as a user runs them: what a
// failed or half-honoured volume load tells the user (and the run's exit
// code), a volume effect without a file, a shot preset applied without a
// handle given back twice or where the host's scripts would be needed, and
// the README's example comp.
#include "program_fixture.h"

#include "host.h"
#include "vdb_test_files.h"

#include <openvdb/openvdb.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <sstream>

namespace vhost {
namespace {

json renderComp() {
  return json::parse(R"({
    "comp": {"width": 64, "height": 36, "fps": 24, "duration": 0.125},
    "layers": [{"id": 7, "name": "Volume", "type": "solid", "color": [0, 0, 0, 0], "effects": [{}]}]
  })");
}

// Standard error without the run's closing summary, which repeats the first error.
std::string withoutSummary(const std::string& err) {
  std::string kept;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);)
    if (line.find(" frames had errors: ") == std::string::npos) kept += line + "\n";
  return kept;
}

class Plugins : public ProgramFixture {
 protected:
  // VortanRender with a file chosen through its File button, frames 0 to last.
  Outcome renderVolume(const std::string& file, int last = 0) {
    return run("-q --no-progress -s " + scene(renderComp()) + " -f 0-" + std::to_string(last) +
                   " -o v.%04d.png --press File --dialog " + quoted("open=" + file),
               VORTAN_RENDER_PLUGIN);
  }
  // A small smoke ball (density only) as a float grid of this name.
  static openvdb::FloatGrid::Ptr ball(const std::string& name = "density") {
    return vdbtest::makeFloatGrid(name, 0.1, 0, 15, [](int x, int y, int z) {
      const float d = std::sqrt(float((x - 8) * (x - 8) + (y - 8) * (y - 8) + (z - 8) * (z - 8)));
      return d < 7.0f ? 1.0f : 0.0f;
    });
  }
};

// Every way a chosen volume can fail to load says why on stderr, once, under
// the plug-in's one name, naming the file's path once; the frame is left
// transparent (the plug-in's own way in any host), and the run ends 1 with a
// summary that counts every frame whose file failed, said or not. The frames
// a sequence lacks are named as its missing frames, in one line for them all,
// and the comp frames past its last file in one line for them all.
TEST_F(Plugins, AVolumeThatCannotLoadSaysWhyAndFailsTheRun) {
  const std::string d = dir.string();
  fs::create_directories(dir / "folder");
  std::ofstream(dir / "notes.vdb") << "not a volume\n";
  openvdb::DoubleGrid::Ptr dbl = openvdb::DoubleGrid::create(0.0);
  dbl->setName("density");
  dbl->tree().setValue(openvdb::Coord(1, 2, 3), 1.0);
  vdbtest::writeVdb(d + "/double.vdb", {dbl});
  openvdb::BoolGrid::Ptr mask = openvdb::BoolGrid::create(false);
  mask->setName("points");
  mask->tree().setValue(openvdb::Coord(1, 2, 3), true);
  vdbtest::writeVdb(d + "/mask.vdb", {mask});
  vdbtest::writeVdb(d + "/seq.0000.vdb", {ball()});
  vdbtest::writeVdb(d + "/seq.0002.vdb", {ball()});
  vdbtest::writeVdb(d + "/one.0005.vdb", {ball()});
  struct Case {
    std::string file;
    int last;
    std::string said, summary;
  };
  const std::string failed = "Vortan Render: load FAILED '";
  const Case cases[] = {
      {d + "/folder", 0, failed + d + "/folder' \xe2\x80\x94 load: read failed: the file is not a regular file",
       "1 of 1 frames had errors: load failed '" + d + "/folder'"},
      {d + "/notes.vdb", 0, failed + d + "/notes.vdb' \xe2\x80\x94 load: read failed (.vdb): IoError: not a VDB file",
       "1 of 1 frames had errors: load failed '" + d + "/notes.vdb'"},
      {d + "/double.vdb", 0, failed + d + "/double.vdb' \xe2\x80\x94 load: no density grid in the file: the grid "
       "\"density\" holds doubles",
       "1 of 1 frames had errors: load failed '" + d + "/double.vdb'"},
      {d + "/mask.vdb", 0, "no grid it can read (1 skipped: bool)",
       "1 of 1 frames had errors: load failed '" + d + "/mask.vdb'"},
      {d + "/seq.0000.vdb", 2,
       failed + d + "/seq.0001.vdb' \xe2\x80\x94 frame 1 of seq.####.vdb is missing (its folder holds frames 0 to 2, "
       "without 1)\n",
       "1 of 3 frames had errors: load failed '" + d + "/seq.####.vdb': missing frames of seq.####.vdb (its folder "
       "holds frames 0 to 2, without 1) (first at frame 1)\n"},
      {d + "/one.0005.vdb", 2,
       failed + d + "/one.####.vdb' \xe2\x80\x94 comp frames 1 to 2 lie past the last file of one.####.vdb, "
       "one.0005.vdb: they are left transparent\n",
       "2 of 3 frames had errors: comp frames 1 to 2 lie past the last file of '" + d + "/one.####.vdb', "
       "one.0005.vdb: they are left transparent (first at frame 1)\n"},
  };
  for (const Case& c : cases) {
    const Outcome r = renderVolume(c.file, c.last);
    EXPECT_EQ(r.code, 1) << c.file << ": " << r.err;
    const std::string said = withoutSummary(r.err);
    const size_t at = said.find(c.said);
    EXPECT_NE(at, std::string::npos) << c.file << ": " << r.err;
    EXPECT_EQ(said.find(c.said, at + 1), std::string::npos) << "said twice: " << r.err;
    EXPECT_EQ(said.find("load FAILED", said.find("load FAILED") + 1), std::string::npos) << "two lines: " << r.err;
    EXPECT_NE(r.err.find("vortan_host: " + c.summary), std::string::npos) << c.file << ": " << r.err;
    EXPECT_EQ(r.err.find("NimbraRender"), std::string::npos) << "two names: " << r.err;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) {
      const size_t first = line.find(d);
      EXPECT_EQ(first == std::string::npos ? first : line.find(d, first + 1), std::string::npos)
          << "a path said twice: " << line;
    }
    EXPECT_EQ(images().size(), size_t(c.last + 1)) << "every frame is written, as the plug-in left it";
    for (const std::string& name : images()) fs::remove(dir / name);
  }
}

// An open dialog picks a file that exists: an answer naming none (a sequence
// that is not there, a file in a folder that is, a "file" under a file) is
// refused before any frame is rendered, once, where it would otherwise fail
// every frame.
TEST_F(Plugins, AnOpenAnswerThatNamesNoFileIsRefusedBeforeRendering) {
  const std::string d = dir.string();
  fs::create_directories(dir / "folder");
  std::ofstream(dir / "plain.vdb") << "a file, not a folder";
  for (const std::string& file :
       {d + "/missing.0000.vdb", d + "/missing.vdb", d + "/folder/none.vdb", d + "/plain.vdb/none.vdb"}) {
    const Outcome r = renderVolume(file, 2);
    EXPECT_EQ(r.code, 2) << file << ": " << r.err;
    EXPECT_NE(r.err.find("vortan_host: --dialog open=" + file +
                         ": the open dialog \"Choose a volume (or any frame of a sequence)\" picks an existing file, "
                         "and no file of this name exists\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("load FAILED"), std::string::npos) << r.err;
    EXPECT_TRUE(images().empty()) << file;
  }
}

// VortanRender with no file chosen (no --press File, or the open dialog's
// answer given under a title no dialog has) says so once, renders on, and
// counts every frame as one with an error: one summary that agrees with
// itself, and exit 1. An answer no dialog read is said at the end.
TEST_F(Plugins, AVolumeEffectWithoutAFileSaysSoOnceAndFailsTheRun) {
  const std::string s = scene(renderComp());
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"--dialog 'Open=/data/smoke.vdb'", "--dialog Open=/data/smoke.vdb: no dialog of this title or kind was shown"},
      {"--dialog 'open=/data/smoke.vdb'", "--dialog open=/data/smoke.vdb: no dialog of this title or kind was shown"},
  };
  for (const auto& [args, unread] : cases) {
    const Outcome r = run("--no-progress -s " + s + " -f 0-2 -o v.%04d.png " + args, VORTAN_RENDER_PLUGIN);
    EXPECT_EQ(r.code, 1) << args << ": " << r.err;
    const std::string said = "vortan_host: Vortan Render: no volume file chosen: the File button picks";
    const size_t at = r.err.find(said);
    EXPECT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(said, at + 1), std::string::npos) << "said for every frame: " << r.err;
    EXPECT_NE(r.err.find("vortan_host: 3 frames written (3 with errors), 0 failed, in "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("vortan_host: 3 of 3 frames had errors: no volume file chosen (first at frame 0)\n"),
              std::string::npos)
        << r.err;
    if (unread.empty()) EXPECT_EQ(r.err.find("never read"), std::string::npos) << r.err;
    else EXPECT_NE(r.err.find("vortan_host: " + unread), std::string::npos) << r.err;
    EXPECT_EQ(images().size(), 3u);
    for (const std::string& name : images()) fs::remove(dir / name);
  }
}

// The debug log of a user without APPDATA (nor XDG_DATA_HOME) is in
// ~/.local/share/Vortan/, as the README says; a run with logging off leaves
// the lines of the last run that logged, and a run that logs starts it anew.
TEST_F(Plugins, TheDebugLogIsWhereTheReadmeSaysAndKeptWhenLoggingIsOff) {
  struct Env {
    const char* name;
    std::optional<std::string> value;
  };
  std::vector<Env> saved;
  for (const char* name : {"APPDATA", "XDG_DATA_HOME", "HOME", "NIMBRA_LOG"}) {
    const char* v = std::getenv(name);
    saved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
    ::unsetenv(name);
  }
  ::setenv("HOME", (dir / "home").c_str(), 1);
  const fs::path log = dir / "home/.local/share/Vortan/nb_debug.txt";
  fs::create_directories(log.parent_path());
  std::ofstream(log) << "[10:11:12] from the run that logged\n";
  Outcome r = run("-q --controls", VORTAN_PLUGIN);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(slurp(log), "[10:11:12] from the run that logged\n");
  ::setenv("NIMBRA_LOG", "1", 1);
  r = run("-q --controls", VORTAN_PLUGIN);
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string logged = slurp(log);
  EXPECT_EQ(logged.find("from the run that logged"), std::string::npos) << logged;
  EXPECT_TRUE(logged.empty() || std::regex_search(logged, std::regex("^\\[[0-9:]{8}\\] "))) << logged;
  for (const Env& e : saved) {
    if (e.value) ::setenv(e.name, e.value->c_str(), 1);
    else ::unsetenv(e.name);
  }
}

// The CPU device layer keeps its memory in memory files, which count against
// the file-size limit: a limit below what the simulation asks for ended the
// host by SIGXFSZ without a word. Every frame made after a write crossed it
// fails, a line names the limit, and the run exits 1.
TEST_F(Plugins, AFileSizeLimitUnderTheDeviceMemoryFailsTheRunWithAWord) {
  const std::string cmd = "cd " + quoted(dir.string()) + " && ulimit -f 4 && " + VORTAN_HOST_EXE + " -p " +
                          quoted(VORTAN_PLUGIN) + " -s " + quoted(std::string(BUILTIN_SCENES) + "/smoke_plume.json") +
                          " -q --no-progress -f 0-1 --downsample 8 -o f.%04d.png 2>err.txt";
  const int status = std::system(cmd.c_str());
  const std::string err = slurp(dir / "err.txt");
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << ": " << err;
  EXPECT_EQ(WEXITSTATUS(status), 1) << err;
  EXPECT_NE(err.find("vortan_host: 2 of 2 frames failed (first: frame 0: a file reached the file-size limit"),
            std::string::npos)
      << err;
  EXPECT_TRUE(std::regex_search(err, std::regex("\nvortan_host: a file reached the file-size limit \\(ulimit -f: "
                                                "[0-9]+ bytes\\) and could not grow: ")))
      << err;
  EXPECT_TRUE(images().empty());
}

// What the plug-in registered is a developer's line: said with -v only.
TEST_F(Plugins, TheRegistrationIsSaidOnlyWithVerbose) {
  const std::string s = scene(renderComp());
  for (const bool verbose : {false, true}) {
    const Outcome r = run(std::string(verbose ? "-v" : "") + " --no-progress -s " + s + " -f 0 -o v.%04d.png",
                          VORTAN_RENDER_PLUGIN);
    EXPECT_EQ(r.err.find("vortan_host: registered with AEGP as \"Vortan Render\"") != std::string::npos, verbose)
        << r.err;
  }
}

// A frame number field too long to be a frame number (ten digits) makes the
// file one of its own: it plays as a still, and the user hears why, once;
// nine digits are a frame of a sequence and say nothing of it.
TEST_F(Plugins, AFrameFieldTooLongForAFrameNumberIsSaid) {
  const std::pair<std::string, bool> cases[] = {{"gap.9999999999.vdb", true}, {"gap.999999999.vdb", false}};
  for (const auto& [name, said] : cases) {
    vdbtest::writeVdb((dir / name).string(), {ball()});
    const Outcome r = renderVolume((dir / name).string(), said ? 2 : 0);  // a sequence of one frame: frame 0
    EXPECT_EQ(r.code, 0) << name << ": " << r.err;
    const std::string note = "vortan_host: Vortan Render: " + name +
                             ": the frame number field has 10 digits, more than the 9 a frame number may have: the "
                             "file is read alone, not as a frame of a sequence\n";
    const size_t at = r.err.find(note);
    EXPECT_EQ(at != std::string::npos, said) << name << ": " << r.err;
    if (said) EXPECT_EQ(r.err.find(note, at + 1), std::string::npos) << "said twice: " << r.err;
    fs::remove(dir / name);
  }
}

// A name two controls share is refused wherever a control is named, with
// the match names that tell them apart; a match name picks one.
TEST_F(Plugins, AControlNameTwoControlsShareIsRefused) {
  const std::string s = scene(renderComp());
  const std::string both = "\"Scale\" names several controls: give one by its match name or #index: "
                           "VTSM Vortan-0263 (#263), VTSM Vortan-0109 (#472)";
  const std::pair<std::string, int> cases[] = {{"--set Scale=3", 2}, {"--change Scale=3", 3}};
  for (const auto& [args, code] : cases) {
    const Outcome r = run("-q --no-progress -s " + s + " -f 0 --downsample 4 -o s.png " + args, VORTAN_PLUGIN);
    EXPECT_EQ(r.code, code) << args << ": " << r.err;
    EXPECT_NE(r.err.find(both), std::string::npos) << args << ": " << r.err;
  }
  const Outcome r = run("-q --no-progress -s " + s + " --controls --set 'VTSM Vortan-0109=20'", VORTAN_PLUGIN);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("472\tfloat\tScale\tVTSM Vortan-0109\t20\t"), std::string::npos) << r.out;
}

// A misspelt dialog kind is a bad option, refused before anything is
// rendered, with the kinds listed; a title (as the dialog shows it) and the
// kinds themselves are taken. A title no dialog shows is no kind, and is
// refused as the open dialog opens without an answer of its own.
TEST_F(Plugins, AnUnknownDialogKindIsABadOption) {
  const std::string s = scene(renderComp());
  const std::string kinds = "(the kinds: open, save, folder, message, choice, progress;";
  std::ofstream(dir / "none.vdb") << "not a volume\n";  // an answer an open dialog can give
  const std::pair<std::string, bool> cases[] = {
      {"opn", false},  {"file", false}, {"open", true},
      {"message", true}, {"*", true},   {"Choose a volume (or any frame of a sequence)", true},
      {"Choose a Volume", false},
  };
  for (const auto& [key, taken] : cases) {
    const Outcome r = run("-q --no-progress -s " + s + " -f 0 -o v.%04d.png --press File --dialog " +
                              quoted(key + "=" + (dir / "none.vdb").string()),
                          VORTAN_RENDER_PLUGIN);
    EXPECT_EQ(r.code, taken ? 1 : 2) << key << ": " << r.err;
    const bool titled = key.find(' ') != std::string::npos;
    EXPECT_EQ(r.err.find("\"" + key + "\" is not a dialog kind " + kinds) != std::string::npos, !taken && !titled)
        << key << ": " << r.err;
    EXPECT_EQ(r.err.find("no dialog of this title has opened, and the open dialog \"Choose a volume (or any frame "
                         "of a sequence)\" opened with no answer of its own") != std::string::npos,
              !taken && titled)
        << key << ": " << r.err;
    EXPECT_EQ(images().empty(), !taken) << key;
    for (const std::string& name : images()) fs::remove(dir / name);
  }
}

// A shot preset chosen as a value or as a user change: what it does not do
// here is said.
TEST_F(Plugins, AShotPresetThatNeedsTheHostsScriptsSaysSo) {
  const std::pair<std::string, std::string> cases[] = {
      {"--set 'Shot Preset=Log Fire'",
       "--set Shot Preset=Log Fire: the plug-in never read \"Shot Preset\" while rendering"},
      {"--change 'Shot Preset=Log Fire'",
       "--change Shot Preset=Log Fire: the plug-in applies part of this through a host script"},
  };
  for (const auto& [args, said] : cases) {
    const Outcome r =
        run("-q --no-progress -s " + scene(renderComp()) + " -f 0 --downsample 4 -o s.png " + args, VORTAN_PLUGIN);
    EXPECT_EQ(r.code, 0) << args << ": " << r.err;
    EXPECT_NE(r.err.find(said), std::string::npos) << args << ": " << r.err;
  }
  // A value the plug-in renders with is not one of them.
  const Outcome r =
      run("-q --no-progress -s " + scene(renderComp()) + " -f 0 --downsample 4 -o s.png --set Size=50", VORTAN_PLUGIN);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err.find("never read"), std::string::npos) << r.err;
}

// Volumes are placed axis-aligned with cubic voxels of the size along x: a
// file whose map rotates or stretches them says so (once), and a level set
// is skipped with a word instead of being drawn as smoke.
TEST_F(Plugins, AVolumeTheRendererCannotHonourSaysWhat) {
  const std::string d = dir.string();
  openvdb::FloatGrid::Ptr turned = ball();
  turned->transform().postRotate(0.5, openvdb::math::Z_AXIS);
  vdbtest::writeVdb(d + "/turned.vdb", {turned});
  openvdb::FloatGrid::Ptr tall = ball();
  tall->transform().postScale(openvdb::Vec3d(1, 2, 1));
  vdbtest::writeVdb(d + "/tall.vdb", {tall});
  openvdb::FloatGrid::Ptr surface =
      vdbtest::makeLevelSetSphere(1.0f, 0.1f);
  surface->setName("surface");
  vdbtest::writeVdb(d + "/surface.vdb", {surface});
  // A level set that calls itself "density", beside a fog volume of another name.
  openvdb::FloatGrid::Ptr named = surface->deepCopy();
  named->setName("density");
  vdbtest::writeVdb(d + "/both.vdb", {named, ball("smoke")});
  vdbtest::writeVdb(d + "/plain.vdb", {ball()});
  struct Case {
    std::string file;
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {d + "/turned.vdb", {"the grid \"density\" of " + d + "/turned.vdb is rotated or sheared in its file"}},
      {d + "/tall.vdb", {"has voxels of 0.1 x 0.2 x 0.1: they are drawn as cubes of 0.1"}},
      {d + "/surface.vdb",
       {"skipped the level set \"surface\" in " + d + "/surface.vdb", "load: no density grid in the file"}},
      {d + "/both.vdb", {"skipped the level set \"density\" in " + d + "/both.vdb"}},
  };
  for (const Case& c : cases) {
    const Outcome r = renderVolume(c.file, 2);
    EXPECT_EQ(r.code, c.file == d + "/surface.vdb" ? 1 : 0) << c.file << ": " << r.err;
    EXPECT_EQ(r.err.find("load FAILED") == std::string::npos, c.file != d + "/surface.vdb") << r.err;
    const std::string said = withoutSummary(r.err);
    for (const std::string& s : c.said) {
      const size_t at = said.find(s);
      EXPECT_NE(at, std::string::npos) << c.file << ": " << r.err;
      EXPECT_EQ(said.find(s, at + 1), std::string::npos) << "said twice: " << r.err;
    }
  }
  // A fog volume with cubic, axis-aligned voxels loads without a word,
  // through a camera that shows it whole (the default one is close enough
  // to see it overflow the frame, which is said).
  json framed = renderComp();
  framed["layers"].insert(framed["layers"].begin(), json::parse(R"({"id": 10, "name": "Camera", "type": "camera",
      "camera": {"zoom": 89}, "transform": {"position": [32, 18, -191], "point_of_interest": [32, 18, 0]}})"));
  const Outcome r = run("-q --no-progress -s " + scene(framed, "framed.json") + " -f 0 -o v.%04d.png --press File " +
                            "--dialog " + quoted("open=" + d + "/plain.vdb"),
                        VORTAN_RENDER_PLUGIN);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "") << r.err;
  ImageRGBA img;
  std::string error;
  ASSERT_TRUE(readImage((dir / "v.0000.png").string(), img, error)) << error;
  float alpha = 0;
  for (size_t i = 3; i < img.pixels.size(); i += 4) alpha = std::max(alpha, img.pixels[i]);
  EXPECT_GT(alpha, 0.1f) << "the ball was drawn";
}

// A notice either plug-in draws on the frame is said on stderr too, once; a
// frame drawn as the notice in place of its volume is one with an error.
TEST_F(Plugins, ANoticeOnTheFrameIsSaid) {
  vdbtest::writeVdb((dir / "ball.0000.vdb").string(), {ball()});
  ::setenv("NMB_DEVICE_COUNT", "0", 1);  // no GPU: the plug-ins draw their notice
  const Outcome runs[] = {
      run("-q --no-progress -s " + scene(renderComp()) + " -f 0-2 -o n.%04d.png", VORTAN_PLUGIN),
      renderVolume((dir / "ball.0000.vdb").string(), 2),
  };
  ::unsetenv("NMB_DEVICE_COUNT");
  const char* const names[] = {"Vortan", "Vortan Render"};
  for (int i = 0; i < 2; ++i) {
    const Outcome& r = runs[i];
    EXPECT_EQ(r.code, 1) << names[i] << ": " << r.err;
    EXPECT_NE(r.err.find("vortan_host: 3 of 3 frames had errors: Vortan couldn't find an NVIDIA GPU. "),
              std::string::npos)
        << names[i] << ": " << r.err;
    const std::string said = std::string(names[i]) + ": notice on the frame: Vortan couldn't find an NVIDIA GPU | ";
    const size_t at = r.err.find(said);
    EXPECT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(said, at + 1), std::string::npos) << "said for every frame: " << r.err;
  }
}

// Applying the built-in shot preset "Log Fire" writes its curves and ramps
// through the controls' streams: every handle goes back exactly once.
TEST(ShotPresetHandles, LogFireGivesEveryHandleBackOnce) {
  HostOptions opt;
  opt.pluginPath = VORTAN_PLUGIN;
  opt.quiet = true;
  HostSession host(Scene::parse(renderComp(), "."), opt);
  host.start();
  const CommandResult r = host.changeControl("Shot Preset", "Log Fire");
  EXPECT_EQ(r.err, PF_Err_NONE) << r.message;
  std::vector<uint8_t> bytes;
  ASSERT_EQ(host.flattenArbitrary("Flame Over Life", bytes).err, PF_Err_NONE);
  host.finish();
  for (const std::string& line : host.log()) EXPECT_EQ(line.find("not live"), std::string::npos) << line;
  EXPECT_TRUE(host.handleReport().empty()) << ::testing::PrintToString(host.handleReport());
}

// The README's example comp, as the README shows it, runs with each plug-in.
TEST_F(Plugins, TheReadmeExampleRunsWithEachPlugin) {
  const std::string readme = slurp(README_PATH);
  const std::regex block("### The JSON comp[\\s\\S]*?```json\\n([\\s\\S]*?)```");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(readme, m, block)) << "no JSON example under \"The JSON comp\"";
  std::ofstream(dir / "example.json") << m[1].str();
  for (const char* plugin : {VORTAN_PLUGIN, VORTAN_RENDER_PLUGIN}) {
    const Outcome r = run("-q --no-progress -s example.json -f 0 --downsample 4 -o ex.%04d.png", plugin);
    // The volume effect, given no file here, says only that, and its frame had nothing to play.
    const bool volume = plugin == std::string(VORTAN_RENDER_PLUGIN);
    EXPECT_EQ(r.code, volume ? 1 : 0) << plugin << ": " << r.err;
    const std::string expected = volume ? "vortan_host: Vortan Render: no volume file chosen: the File button picks a "
                                          ".vdb or .nvdb file or sequence\n"
                                          "vortan_host: 1 of 1 frames had errors: no volume file chosen (first at "
                                          "frame 0)\n"
                                        : "";
    EXPECT_EQ(r.err, expected) << plugin << " said something: " << r.err;
    EXPECT_TRUE(fs::exists(dir / "ex.0000.png")) << plugin;
    fs::remove(dir / "ex.0000.png");
  }
}

}  // namespace
}  // namespace vhost
