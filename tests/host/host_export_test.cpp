// A simulation exported from the vortan_host program and played back: a
// press given a frame (--press Export@N) falls between that frame and the
// next, the export's progress window is said on stderr, its files load in
// VortanRender (through File, and through the hand-off the host says how to
// run), and a press that reports it could not run ends the run with 3.
#include "program_fixture.h"
#include "volume_io/volume_reader.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <map>
#include <regex>

namespace vhost {
namespace {

// The same camera over a solid carrying the render effect.
json playbackComp() {
  return json::parse(R"({
    "comp": {"name": "Playback", "width": 320, "height": 180, "fps": 24, "duration": 0.125},
    "layers": [
      {"id": 10, "name": "Camera", "type": "camera", "camera": {"zoom": 444},
       "transform": {"position": [160, 90, -444], "point_of_interest": [160, 90, 0]}},
      {"id": 1, "name": "Volume", "type": "solid", "color": [0, 0, 0, 0], "effects": [{}]}
    ]
  })");
}

// Pixels of a frame that show something (alpha above a hair).
int seenPixels(const fs::path& file) {
  ImageRGBA img;
  std::string error;
  EXPECT_TRUE(readImage(file.string(), img, error)) << file << ": " << error;
  int n = 0;
  for (size_t i = 3; i < img.pixels.size(); i += 4) n += img.pixels[i] > 0.01f;
  return n;
}

class Export : public ProgramFixture {};

// Export@1 of frames 0-2 runs between frame 1 and frame 2 (with progress on,
// whose frame lines show the order), says its progress window's status
// lines, writes the comp's three frames as name.NNNN.vdb from the answered
// save name, and each loads in VortanRender. The hand-off the host cannot
// run is said as a command, which loads the sequence too.
TEST_F(Export, APressAfterAFrameExportsFilesThatPlayBack) {
  fs::create_directories(dir / "vdb");
  const Outcome r = run("-s " + scene(smallSmokeComp()) + " -f 0-2 --downsample 4 -o s.%04d.png --press Export@1 " +
                            "--dialog " + quoted("save=" + (dir / "vdb/tiny.vdb").string()),
                        VORTAN_PLUGIN);
  ASSERT_EQ(r.code, 0) << r.err;
  const size_t frame1 = r.err.find("(comp frame 1) done");
  const size_t exporting = r.err.find("Vortan progress \"Vortan - Exporting VDB Sequence\": Exporting frame 1 / 3...");
  const size_t frame2 = r.err.find("(comp frame 2) done");
  ASSERT_NE(frame1, std::string::npos) << r.err;
  ASSERT_NE(exporting, std::string::npos) << "the export's progress is said\n" << r.err;
  ASSERT_NE(frame2, std::string::npos) << r.err;
  EXPECT_LT(frame1, exporting) << "the press waits for frame 1\n" << r.err;
  EXPECT_LT(exporting, frame2) << "the press comes before frame 2\n" << r.err;
  EXPECT_NE(r.err.find("Exporting frame 3 / 3..."), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Sequence exported successfully."), std::string::npos) << r.err;
  for (const char* name : {"tiny.0000.vdb", "tiny.0001.vdb", "tiny.0002.vdb"})
    EXPECT_TRUE(fs::exists(dir / "vdb" / name)) << name;
  EXPECT_FALSE(fs::exists(dir / "vdb/tiny.0003.vdb")) << "the comp has three frames";
  EXPECT_TRUE(fs::exists(dir / "vdb/tiny.nbrp")) << "the hand-off's render preset";
  EXPECT_GT(seenPixels(dir / "s.0002.png"), 0) << "the simulation goes on after the export";

  // The sequence plays back through File, a file a comp frame.
  const std::string playback = scene(playbackComp(), "playback.json");
  const Outcome p = run("-q --no-progress -s " + playback + " -f 0-2 --downsample 4 -o p.%04d.png --press File " +
                            "--dialog " + quoted("open=" + (dir / "vdb/tiny.0000.vdb").string()),
                        VORTAN_RENDER_PLUGIN);
  EXPECT_EQ(p.code, 0) << p.err;
  for (const char* frame : {"p.0000.png", "p.0001.png", "p.0002.png"})
    EXPECT_GT(seenPixels(dir / frame), 10) << frame << " shows its file's smoke";

  // The hand-off, as the host says to run it.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m,
                                std::regex("VORTAN_EXPORT_HANDOFF=('[^']*') vortan_host -p VortanRender\\.so -s COMP "
                                           "--change ('Export Handoff=[0-9]+')")))
      << "the hand-off is said as a command\n" << r.err;
  EXPECT_NE(r.err.find("--press Export@1: Vortan hands \"" + (dir / "vdb/tiny.0000.vdb").string() +
                       "\" to VortanRender through a host script"),
            std::string::npos)
      << "the hand-off names the sequence's first file\n" << r.err;
  const std::string handOff = "cd " + quoted(dir.string()) + " && VORTAN_EXPORT_HANDOFF=" + m[1].str() + " " +
                              VORTAN_HOST_EXE + " -p " + quoted(VORTAN_RENDER_PLUGIN) + " -s " + playback +
                              " -q --no-progress -f 2 --downsample 4 -o h.png --change " + m[2].str() + " >h.txt 2>&1";
  const int status = std::system(handOff.c_str());
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << slurp(dir / "h.txt");
  EXPECT_GT(seenPixels(dir / "h.png"), 10) << "the hand-off loads the sequence\n" << slurp(dir / "h.txt");
}

// A press whose action reports that it could not run ends the run with 3 and
// the plug-in's words: Export before any frame has no simulation to export,
// and an export whose first file cannot be written stops, with the system's
// reason. A question the user declines (keep the files that exist) is an
// answer, not a failure.
TEST_F(Export, APressThatCouldNotRunEndsTheRun) {
  const std::string s = scene(smallSmokeComp());
  Outcome r = run("--no-progress -s " + s + " -f 0 --downsample 4 -o s.%04d.png --press Export --dialog " +
                      quoted("save=" + (dir / "early.vdb").string()),
                  VORTAN_PLUGIN);
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_NE(r.err.find("vortan_host: --press Export: Vortan could not do it: No simulation to export yet. Play the "
                       "comp forward once so the sim exists, then Export."),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(images().empty()) << "no frame is rendered after a refused press";
  EXPECT_FALSE(fs::exists(dir / "early.0000.vdb"));

  // The first file's name is a link into a folder that is not there: the
  // export stops at its first write.
  fs::create_directories(dir / "clash");
  fs::create_symlink("missing/tiny.vdb", dir / "clash/tiny.0000.vdb");
  r = run("--no-progress -s " + s + " -f 0 --downsample 4 -o s.%04d.png --press Export@0 --dialog " +
              quoted("save=" + (dir / "clash/tiny.vdb").string()),
          VORTAN_PLUGIN);
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_NE(r.err.find("vortan_host: --press Export@0: Vortan could not do it: Export STOPPED after 0 frame(s): VDB "
                       "export: write failed: could not open " + (dir / "clash/tiny.0000.vdb").string() +
                       " for writing: No such file or directory\n"),
            std::string::npos)
      << "the failure gives the system's reason\n" << r.err;

  std::ofstream(dir / "kept.0001.vdb") << "an earlier export";
  r = run("--no-progress -s " + s + " -f 0 --downsample 4 -o s.%04d.png --press Export@0 --dialog " +
              quoted("save=" + (dir / "kept.vdb").string()) + " --dialog 'Vortan VDB Export=Cancel'",
          VORTAN_PLUGIN);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("1 of 3 frame file(s) already exist"), std::string::npos) << r.err;
  EXPECT_EQ(slurp(dir / "kept.0001.vdb"), "an earlier export");
  EXPECT_FALSE(fs::exists(dir / "kept.0000.vdb"));
}

// Every --press is checked against the plug-in's buttons before anything is
// pressed or rendered: one that names no button is a bad option (2), with
// the nearest button by name or label (never the group heading of the same
// letters), and leaves no frame and no output folder. A label several
// buttons share names none of them: #index picks one.
TEST_F(Export, APressThatNamesNoButtonIsRefusedBeforeAnyFrame) {
  const std::string s = scene(smallSmokeComp());
  const std::pair<const char*, const char*> cases[] = {
      {"Exprot@1", "bad --press Exprot@1: no button \"Exprot\": the nearest button is \"Export\""},
      {"Exprot", "bad --press Exprot: no button \"Exprot\": the nearest button is \"Export\""},
      {"EXPORT@1", "bad --press EXPORT@1: \"EXPORT\" is a group heading, not a button: the nearest button is "
                   "\"Export\""},
      {"Export VDB Sequnce...@2", "bad --press Export VDB Sequnce...@2: no button \"Export VDB Sequnce...\": the "
                                  "nearest button is \"Export VDB Sequence...\""},
      {"Fit Flame Range@1", "bad --press Fit Flame Range@1: \"Fit Flame Range\" is the label of several buttons: "
                            "give one by its #index: #236 (in SIMULATION > Dynamics > Combustion > Flame), #249 (in "
                            "SIMULATION > Dynamics > Combustion > Soot)\n"},
      {"Export Velocity@1", "bad --press Export Velocity@1: \"Export Velocity\" is a checkbox control, not a "
                            "button"},
      {"Zzzzzz@1", "bad --press Zzzzzz@1: no button \"Zzzzzz\" (--controls lists the buttons"},
      {"#526@1", "bad --press #526@1: no button \"#526\""},  // one past the last control
  };
  for (const auto& [press, said] : cases) {
    // A good press first: nothing is pressed before every name is known.
    const Outcome r = run("--no-progress -s " + s + " -f 0-2 --downsample 4 -o out/s.%04d.png --press Reset " +
                              "--press " + quoted(press),
                          VORTAN_PLUGIN);
    EXPECT_EQ(r.code, 2) << press << ": " << r.err;
    EXPECT_NE(r.err.find("vortan_host: " + std::string(said)), std::string::npos) << press << ": " << r.err;
    EXPECT_FALSE(fs::exists(dir / "out")) << press << ": a refused run made its output folder";
  }
  // Every form a press takes: a name, a label, #index (one of a shared
  // label's buttons), before the first frame or after one.
  const Outcome r = run("-q --no-progress -s " + s + " -f 0-1 --downsample 4 -o s.%04d.png --press Reset --press " +
                            quoted("Reset Sim") + " --press '#368@0' --press " + quoted("Fit Density@1") +
                            " --press '#249@1'",
                        VORTAN_PLUGIN);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(images(), (std::vector<std::string>{"s.0000.png", "s.0001.png"})) << r.err;
}

// A button the effect's look hides is one no user could click: pressed by
// its #index it is a bad press (2), named as hidden with where it sits,
// before any frame.
TEST_F(Export, APressOfAHiddenButtonIsRefusedAsHidden) {
  const Outcome r = run("--no-progress -s " + scene(smallSmokeComp()) + " -f 0-1 --downsample 4 -o out/s.%04d.png " +
                            "--press '#216'",
                        VORTAN_PLUGIN);
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_NE(r.err.find("vortan_host: bad --press #216: the button \"Fit Control Range\" (#216, in SIMULATION > "
                       "Dynamics > Physics) is hidden in the effect's controls at this point, so no user could click "
                       "it\n"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(dir / "out")) << "a refused run made its output folder";
}

// A save dialog returns the name of a file in a folder that exists and takes
// files: an answer that names a folder (ending in "/", an existing folder,
// the output folder the host makes or a parent of it), one in a folder that
// is not there, and one in a folder that takes no files are refused before
// any frame (2 on the command line, 1 in the
// scene), and nothing is written anywhere; the output folder the host
// makes, and its parents, are there by the time anything is saved.
TEST_F(Export, ASaveAnswerNoSaveDialogCouldGiveIsRefusedBeforeAnyFrame) {
  std::ofstream(dir / "plain") << "a file, not a folder";
  fs::create_directories(dir / "vdb");
  const std::string missing = (dir / "missing").string(), vdb = (dir / "vdb").string();
  const std::string picks = ": a save dialog picks a name in a folder that exists, and \"";
  const std::string names = ": a save dialog returns a file's name, and \"";
  std::vector<std::pair<std::string, std::string>> cases = {
      {"save=" + missing + "/tiny.vdb", "--dialog save=" + missing + "/tiny.vdb" + picks + missing + "\" does not exist"},
      {"save=gone/tiny.vdb|2", "--dialog save=gone/tiny.vdb|2" + picks + "gone\" does not exist"},
      {"save=plain/tiny.vdb", "--dialog save=plain/tiny.vdb" + picks + "plain\" is not a folder"},
      // beside the output folder, not its parent
      {"save=out/s/tiny.vdb", "--dialog save=out/s/tiny.vdb" + picks + "out/s\" does not exist"},
      {"save=" + vdb + "/", "--dialog save=" + vdb + "/" + names + vdb + "/\" names a folder"},
      {"save=vdb", "--dialog save=vdb" + names + "vdb\" names a folder"},
      {"save=vdb|2", "--dialog save=vdb|2" + names + "vdb\" names a folder"},
      {"save=out/f", "--dialog save=out/f" + names + "out/f\" names a folder"},  // the output folder, yet to be made
      {"save=out/f/", "--dialog save=out/f/" + names + "out/f/\" names a folder"},
      {"save=out", "--dialog save=out" + names + "out\" names a folder"},
      // A system folder takes no new file, whoever asks (root too).
      {"save=/proc/tiny.vdb", "--dialog save=/proc/tiny.vdb: the folder \"/proc\" cannot be written: nothing can be "
                              "saved in it"},
  };
  // A folder without write permission takes no new file but from root, who
  // writes there anyway: /proc above stands for it then.
  fs::create_directories(dir / "locked");
  ::chmod((dir / "locked").c_str(), 0555);
  if (::geteuid() != 0) {
    const std::string locked = (dir / "locked").string();
    cases.push_back({"save=" + locked + "/tiny.vdb", "--dialog save=" + locked + "/tiny.vdb: the folder \"" + locked +
                                                         "\" cannot be written: nothing can be saved in it"});
  }
  const std::string s = scene(smallSmokeComp());
  for (const auto& [answer, said] : cases) {
    const Outcome r = run("--no-progress -s " + s + " -f 0 --downsample 4 -o out/f/s.%04d.png --press Export@0 " +
                              "--dialog " + quoted(answer),
                          VORTAN_PLUGIN);
    EXPECT_EQ(r.code, 2) << answer << ": " << r.err;
    EXPECT_NE(r.err.find("vortan_host: " + said + "\n"), std::string::npos) << answer << ": " << r.err;
    EXPECT_FALSE(fs::exists(dir / "out")) << answer << ": a refused run made its output folder";
    EXPECT_TRUE(fs::is_empty(dir / "vdb")) << answer << ": a refused run wrote into a folder";
  }
  ::chmod((dir / "locked").c_str(), 0755);
  json j = smallSmokeComp();
  for (const std::string& answer : {missing + "/tiny.vdb", vdb + "/"}) {
    j["dialog_answers"]["save"] = answer;
    const Outcome r = run("--no-progress -s " + scene(j, "answered.json") + " -f 0 --downsample 4 -o out/s.%04d.png " +
                              "--press Export@0",
                          VORTAN_PLUGIN);
    EXPECT_EQ(r.code, 1) << r.err;
    const std::string why = answer == vdb + "/" ? names + vdb + "/\" names a folder"
                                                : picks + missing + "\" does not exist";
    EXPECT_NE(r.err.find("vortan_host: scene: dialog_answers.save=" + answer + why + "\n"), std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(dir / "out"));
  }

  // The parent of the output folder the host makes takes the sequence.
  const Outcome r = run("-q --no-progress -s " + s + " -f 0 --downsample 4 -o out/f/s.%04d.png --press Export@0 " +
                            "--dialog " + quoted("save=out/tiny.vdb"),
                        VORTAN_PLUGIN);
  EXPECT_EQ(r.code, 0) << r.err;
  for (const char* name : {"out/tiny.0000.vdb", "out/tiny.0002.vdb", "out/f/s.0000.png"})
    EXPECT_TRUE(fs::exists(dir / name)) << name << "\n" << r.err;
}

// Files of a sequence in a folder: the names, each a whole volume file.
std::vector<std::string> wholeVolumeFiles(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename();
    if (name[0] == '.') continue;  // a frame's hidden temporary is no file of the sequence
    names.push_back(name);
    VolumeGridList grids;
    char error[256] = "";
    EXPECT_TRUE(readVolumeFile(e.path().c_str(), &grids, error, sizeof error)) << name << ": " << error;
    EXPECT_FALSE(grids.empty()) << name;
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A file from before the run, an hour old.
void earlierFile(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
}

// Ctrl-C during an export reaches it as its progress window's Cancel would:
// the export stops after the frame in hand rather than simulating the rest,
// and the run ends with 130 and a line that says what of the sequence is
// there: how many files were written and their numbers (as many as the
// export itself says), that its look file was not, and the files of an
// earlier, longer export past them; exactly those files are there, each
// whole. A second Ctrl-C stops at once and says the same of the files there.
TEST_F(Export, CtrlCStopsAnExportAfterTheFrameInHand) {
  json j = smallSmokeComp();
  j["comp"]["duration"] = 2;  // 48 frames to export
  const std::string s = scene(j);
  const std::string sequence = (dir / "vdb/tiny.vdb").string();
  const std::string stopped = "--press Export@0 was stopped part way: ([0-9]+) files? of its sequence \"" + sequence +
                              "\" (?:was|were) written \\((?:number |numbers 0 to )([0-9]+)\\), but not its look " +
                              "file \"" + (dir / "vdb/tiny.nbrp").string() + "\" \\(the one there is from before " +
                              "the press\\); 2 files of the sequence from " +
                              "before the press \\(numbers 48 to 50\\) lie past (?:it|them)\n";
  for (const int signals : {1, 2}) {
    SCOPED_TRACE(std::to_string(signals) + " Ctrl-C");
    fs::remove_all(dir / "vdb");
    fs::create_directories(dir / "vdb");
    // Beside the sequence, from before the run: no file of this export. An
    // earlier export was longer (and left its look file), and another wrote
    // NanoVDB files.
    earlierFile(dir / "vdb/tiny.notes", "an earlier note");
    earlierFile(dir / "vdb/tiny.nbrp", "an earlier look");
    earlierFile(dir / "vdb/tiny.0048.vdb", "an earlier export");
    earlierFile(dir / "vdb/tiny.0050.vdb", "an earlier export");
    earlierFile(dir / "vdb/tiny.0049.nvdb", "another export");
    fs::remove(dir / "err.txt");
    const pid_t pid = start({"-p", VORTAN_PLUGIN, "-s", s, "-f", "0", "--downsample", "4", "-o", "s.%04d.png",
                             "--press", "Export@0", "--dialog", "save=" + sequence});
    ASSERT_TRUE(waitFor(pid, "Exporting frame 3 / 48...")) << slurp(dir / "err.txt");
    ::kill(pid, SIGINT);
    if (signals == 2) {
      waitUntilDelivered(pid, SIGINT);
      ::kill(pid, SIGINT);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const std::string err = slurp(dir / "err.txt");
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << ": " << err;
    EXPECT_EQ(WEXITSTATUS(status), 130) << err;
    std::smatch m;
    const std::string line = signals == 1 ? "\nvortan_host: " + stopped
                                          : "\nvortan_host: stopped at once by a second Ctrl-C after frame 1 of 1 "
                                            "\\(1 written\\); " + stopped;
    ASSERT_TRUE(std::regex_search(err, m, std::regex(line))) << err;
    const int files = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), files - 1) << err;
    EXPECT_LT(files, 48) << "the export ran to its end: " << err;
    if (signals == 1) {
      EXPECT_GE(files, 2) << "the frames before the one in hand are written: " << err;
      EXPECT_NE(err.find("Export canceled after " + std::to_string(files) + " frame(s)."), std::string::npos)
          << "the export's own count: " << err;
      EXPECT_NE(err.find("vortan_host: interrupted after frame 1 of 1, the last (written whole): the stop came "
                         "during --press Export@0\n"),
                std::string::npos)
          << "the frame was whole; the press was stopped\n" << err;
    }
    std::vector<std::string> expected;
    for (int f = 0; f < files; ++f) {
      char name[32];
      std::snprintf(name, sizeof name, "tiny.%04d.vdb", f);
      expected.push_back(name);
    }
    for (const char* name : {"tiny.notes", "tiny.nbrp", "tiny.0048.vdb", "tiny.0050.vdb", "tiny.0049.nvdb"}) {
      EXPECT_NE(slurp(dir / "vdb" / name), "") << name << " was removed";
      fs::remove(dir / "vdb" / name);
    }
    EXPECT_EQ(wholeVolumeFiles(dir / "vdb"), expected) << err;
  }
}

// An export that stops by itself (a file it cannot write), with no signal,
// ends the run with 3 and the plug-in's words alone: it was not stopped part
// way by the user, and no line says it was.
TEST_F(Export, AnExportThatFailsByItselfIsNotSaidToHaveBeenStopped) {
  fs::create_directories(dir / "vdb");
  // The second file's name is a link into a folder that is not there: the
  // file is written through it, and cannot be.
  fs::create_symlink("missing/tiny.vdb", dir / "vdb/tiny.0001.vdb");
  const Outcome r = run("--no-progress -s " + scene(smallSmokeComp()) + " -f 0 --downsample 4 -o s.%04d.png " +
                            "--press Export@0 --dialog " + quoted("save=" + (dir / "vdb/tiny.vdb").string()),
                        VORTAN_PLUGIN);
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_NE(r.err.find("vortan_host: --press Export@0: Vortan could not do it: Export STOPPED after 1 frame(s): VDB "
                       "export: write failed: could not open " + (dir / "vdb/tiny.0001.vdb").string() +
                       " for writing: No such file or directory\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("stopped part way"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("interrupted"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(dir / "vdb/tiny.0000.vdb"));
}

// An export of three frames over an earlier, longer one keeps the overwrite
// question as the plug-in asks it, and after the press the host says which
// files of the earlier one lie past its end (their count and numbers, with
// a gap among them): files of the sequence's pattern only (not another
// extension, not another name), left as they were. An export with nothing
// from before past its end says nothing of it.
TEST_F(Export, AnExportOverALongerOneSaysWhatIsLeftPastItsEnd) {
  fs::create_directories(dir / "vdb");
  for (const char* name : {"tiny.0000.vdb", "tiny.0001.vdb", "tiny.0002.vdb", "tiny.0003.vdb", "tiny.0004.vdb",
                           "tiny.0005.vdb", "tiny.0007.vdb"})
    earlierFile(dir / "vdb" / name, std::string("earlier ") + name);
  earlierFile(dir / "vdb/tiny.0006.nvdb", "another export");
  earlierFile(dir / "vdb/tiny.notes", "a note");
  earlierFile(dir / "vdb/tinier.0009.vdb", "another sequence");
  const std::string s = scene(smallSmokeComp());
  const std::string sequence = (dir / "vdb/tiny.vdb").string();
  Outcome r = run("--no-progress -s " + s + " -f 0 --downsample 4 -o s.%04d.png --press Export@0 --dialog " +
                      quoted("save=" + sequence),
                  VORTAN_PLUGIN);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("3 of 3 frame file(s) already exist: " + (dir / "vdb/tiny").string() +
                       ".####.vdb  Overwrite them?"),
            std::string::npos)
      << "the plug-in's own question\n" << r.err;
  EXPECT_NE(r.err.find("vortan_host: --press Export@0: 3 files of its sequence \"" + sequence + "\" were written "
                       "(numbers 0 to 2); 4 files of the sequence from before the press (numbers 3 to 7) lie past "
                       "them, and a playback of the sequence takes them for its own\n"),
            std::string::npos)
      << r.err;
  for (const char* name : {"tiny.0003.vdb", "tiny.0004.vdb", "tiny.0005.vdb", "tiny.0007.vdb"})
    EXPECT_EQ(slurp(dir / "vdb" / name), std::string("earlier ") + name);
  for (const char* name : {"tiny.0003.vdb", "tiny.0004.vdb", "tiny.0005.vdb", "tiny.0007.vdb"})
    fs::remove(dir / "vdb" / name);
  r = run("--no-progress -s " + s + " -f 0 --downsample 4 -o s.%04d.png --press Export@0 --dialog " +
              quoted("save=" + sequence),
          VORTAN_PLUGIN);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err.find("from before the press"), std::string::npos) << r.err;
}

// The files of a folder with their bytes and modification times: what a
// refused press must leave as it was.
std::map<std::string, std::pair<std::string, fs::file_time_type>> snapshot(const fs::path& folder) {
  std::map<std::string, std::pair<std::string, fs::file_time_type>> files;
  for (const auto& e : fs::directory_iterator(folder))
    files[e.path().filename()] = {slurp(e.path()), fs::last_write_time(e.path())};
  return files;
}

// An export of three frames over an earlier one of the same name, and the
// earlier files' bytes and times.
std::map<std::string, std::pair<std::string, fs::file_time_type>> earlierExport(const fs::path& folder) {
  fs::create_directories(folder);
  for (const char* name : {"p.0000.vdb", "p.0001.vdb", "p.0002.vdb"})
    earlierFile(folder / name, std::string("earlier ") + name);
  return snapshot(folder);
}

// Over an existing export the overwrite question offers Overwrite and
// Cancel: an answer that names neither (by its title or its kind) is
// refused as the question opens, with its buttons (2 on the command line, 1
// in the scene), and the run ends there: no file is touched and no frame
// follows. So is a question that opens with no answer while an answer under
// a title no dialog has shown waits (a misspelt title), with the nearest
// title when one is near.
TEST_F(Export, AnAnswerThatNamesNoButtonIsRefusedAtItsDialog) {
  const auto before = earlierExport(dir / "vdb");
  const std::string save = "--dialog " + quoted("save=" + (dir / "vdb/p.vdb").string());
  const std::string buttons = "the message \"Vortan VDB Export\" has the buttons \"Overwrite\" and \"Cancel\", and ";
  const std::string waits = ": no dialog of this title has opened, and the message \"Vortan VDB Export\" opened with "
                            "no answer of its own (";
  const std::pair<std::string, std::string> cases[] = {
      {"Vortan VDB Export=No", "--dialog Vortan VDB Export=No: " + buttons + "\"No\" names none of them"},
      {"Vortan VDB Export=Yes", "--dialog Vortan VDB Export=Yes: " + buttons + "\"Yes\" names none of them"},
      {"Vortan VDB Export=Don't overwrite",
       "--dialog Vortan VDB Export=Don't overwrite: " + buttons + "\"Don't overwrite\" names none of them"},
      {"Vortan VDB Export=2", "--dialog Vortan VDB Export=2: " + buttons + "\"2\" names none of them"},
      {"message=No", "--dialog message=No: " + buttons + "\"No\" names none of them"},
      {"Vortan VDB Expotr=Cancel",
       "--dialog Vortan VDB Expotr=Cancel" + waits + "the nearest title is \"Vortan VDB Export\")"},
      {"Export Done=Close", "--dialog Export Done=Close" + waits + "no title shown so far is near this one)"},
  };
  for (const auto& [answer, said] : cases) {
    const Outcome r = run("--no-progress -s " + scene(smallSmokeComp()) + " -f 0-1 --downsample 4 -o s.%04d.png " +
                              "--press Export@0 " + save + " --dialog " + quoted(answer),
                          VORTAN_PLUGIN);
    EXPECT_EQ(r.code, 2) << answer << ": " << r.err;
    EXPECT_NE(r.err.find("vortan_host: " + said + ": "), std::string::npos) << answer << ": " << r.err;
    EXPECT_EQ(r.err.find("Exporting frame"), std::string::npos) << answer << ": " << r.err;
    EXPECT_TRUE(snapshot(dir / "vdb") == before) << answer << ": the files from before changed";
    EXPECT_FALSE(fs::exists(dir / "s.0001.png")) << answer << ": a frame followed the refusal";
  }
  // In the scene's answers: the scene is refused (1).
  json j = smallSmokeComp();
  j["dialog_answers"]["Vortan VDB Export"] = "No";
  Outcome r = run("--no-progress -s " + scene(j, "answered.json") + " -f 0 --downsample 4 -o s.%04d.png " +
                      "--press Export@0 " + save,
                  VORTAN_PLUGIN);
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("vortan_host: scene: dialog_answers.Vortan VDB Export=No: " + buttons), std::string::npos)
      << r.err;
  EXPECT_TRUE(snapshot(dir / "vdb") == before) << "the files from before changed";
}

// Cancel of the overwrite question is an answer: the run goes on, and the
// host says the press wrote nothing; Overwrite in any case overwrites (and
// the export's last message, of the same title, takes its default). With
// nothing to overwrite, Cancel closes that last message, as its Esc would:
// the export is written and not handed on.
TEST_F(Export, AnAnswerThatNamesAButtonIsTaken) {
  const auto before = earlierExport(dir / "vdb");
  const std::string save = "--dialog " + quoted("save=" + (dir / "vdb/p.vdb").string());
  Outcome r = run("--no-progress -s " + scene(smallSmokeComp()) + " -f 0 --downsample 4 -o s.%04d.png --press Export@0 " +
                      save + " --dialog 'Vortan VDB Export=Cancel'",
          VORTAN_PLUGIN);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("vortan_host: --press Export@0: \"Cancel\" was answered to the question \"Vortan VDB "
                       "Export\": the press stopped there and wrote nothing\n"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(snapshot(dir / "vdb") == before) << "the files from before changed";

  r = run("--no-progress -s " + scene(smallSmokeComp()) + " -f 0 --downsample 4 -o s.%04d.png --press Export@0 " + save +
              " --dialog 'Vortan VDB Export=overwrite'",
          VORTAN_PLUGIN);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err.find("wrote nothing"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Vortan hands"), std::string::npos) << "the last message's default: the hand-off\n" << r.err;
  EXPECT_TRUE(fs::remove(dir / "vdb/p.nbrp")) << "the finished export's look file";
  EXPECT_EQ(wholeVolumeFiles(dir / "vdb"), (std::vector<std::string>{"p.0000.vdb", "p.0001.vdb", "p.0002.vdb"}));

  fs::remove_all(dir / "vdb");
  fs::create_directories(dir / "vdb");
  r = run("--no-progress -s " + scene(smallSmokeComp()) + " -f 0 --downsample 4 -o s.%04d.png --press Export@0 " + save +
              " --dialog 'Vortan VDB Export=Cancel'",
          VORTAN_PLUGIN);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err.find("Vortan hands"), std::string::npos) << "closed, not handed on\n" << r.err;
  EXPECT_EQ(r.err.find("wrote nothing"), std::string::npos) << r.err;
  EXPECT_EQ(wholeVolumeFiles(dir / "vdb"), (std::vector<std::string>{"p.0000.vdb", "p.0001.vdb", "p.0002.vdb"}));
}

// vortan_host run in `folder` as the user `uid` (its groups that one's own
// too): a root process gives up its rights in the child before it starts.
Outcome runAsUser(uid_t uid, const fs::path& folder, const std::vector<std::string>& args) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open((folder / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open((folder / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    if (::chdir(folder.c_str()) != 0 || ::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
        ::setresuid(uid, uid, uid) != 0)
      ::_exit(126);
    std::vector<char*> argv{const_cast<char*>(VORTAN_HOST_EXE)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(VORTAN_HOST_EXE, argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), slurp(folder / "out.txt"),
          slurp(folder / "err.txt")};
}

// Marks a file immutable (chattr +i) for the life of the mark; ok() false
// where the system does not allow it.
class ImmutableMark {
 public:
  explicit ImmutableMark(const fs::path& file) : file_(file) { ok_ = set(true); }
  ~ImmutableMark() {
    if (ok_) set(false);
  }
  bool ok() const { return ok_; }

 private:
  bool set(bool on) {
    const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (fd >= 0) ::close(fd);
    return done;
  }
  fs::path file_;
  bool ok_ = false;
};

// Every file an export replaces is known to be replaceable before the
// export starts: a file marked immutable (even root may not replace it),
// and another user's file in a sticky folder (mode 1777, where a new file
// can be made but only its owner, the folder's owner or root may replace
// one), answered Overwrite, end the press with 3 and the plug-in's reason
// before the question, the simulation or any frame of the export; every
// file is left as it was. Root alone can make both.
TEST_F(Export, AFileTheExportCannotReplaceIsRefusedBeforeAnyFrame) {
  if (::geteuid() != 0) GTEST_SKIP() << "an immutable file and a second user need root";
  const fs::path shared = dir / "shared";
  fs::create_directories(shared);
  ::chmod(shared.c_str(), 01777);
  for (const char* name : {"p.0000.vdb", "p.0001.vdb", "p.0002.vdb"})
    earlierFile(shared / name, std::string("earlier ") + name);
  const auto before = snapshot(shared);
  const std::string s = scene(smallSmokeComp());
  const std::vector<std::string> args = {"-p", VORTAN_PLUGIN, "--no-progress", "-s", s, "-f", "0", "--downsample",
                                         "4", "-o", "s.%04d.png", "--press", "Export@0", "--dialog",
                                         "save=" + (shared / "p.vdb").string(), "--dialog",
                                         "Vortan VDB Export=Overwrite"};
  auto refusedBeforeAnyFrame = [&](const Outcome& r, const std::string& reason) {
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_NE(r.err.find("vortan_host: --press Export@0: Vortan could not do it: " + reason +
                         ". Nothing was exported: choose another name or folder, or make the files replaceable.\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("Overwrite them?"), std::string::npos) << "nothing is asked first\n" << r.err;
    EXPECT_EQ(r.err.find("Vortan progress"), std::string::npos) << "the export started\n" << r.err;
    fs::remove(shared / "s.0000.png");
    fs::remove(shared / "out.txt");
    fs::remove(shared / "err.txt");
    EXPECT_TRUE(snapshot(shared) == before) << "the files from before changed";
  };
  {
    ImmutableMark mark(shared / "p.0001.vdb");
    if (mark.ok())
      refusedBeforeAnyFrame(runAsUser(0, shared, args),
                            "1 of 3 frame file(s) already there cannot be replaced: " + (shared / "p.0001.vdb").string() +
                                ": it is marked immutable (chattr), so no one may replace it");
  }
  // The files and the folder are root's; the export runs as nobody.
  refusedBeforeAnyFrame(runAsUser(65534, shared, args),
                        "3 of 3 frame file(s) already there cannot be replaced: " + (shared / "p.0000.vdb").string() +
                            ": it belongs to another user (uid 0), and the folder " + shared.string() +
                            " is sticky: only a file's owner, the folder's owner or root may replace a file in it");
  // The same files of its own it replaces.
  for (const auto& [name, file] : before) ::chown((shared / name).c_str(), 65534, 65534);
  const Outcome r = runAsUser(65534, shared, args);
  EXPECT_EQ(r.code, 0) << r.err;
  for (const auto& [name, file] : before) {
    VolumeGridList grids;
    char error[256] = "";
    EXPECT_TRUE(readVolumeFile((shared / name).c_str(), &grids, error, sizeof error)) << name << ": " << error;
  }
}


// A save answer that is a frame file of an earlier export (a save dialog
// offers the files there, and a click on one gives its name) is taken for
// that sequence, and said so: the export writes the sequence over, writes
// no second sequence numbered after the whole name, and the files of the
// earlier one past its end are said as for any export over a longer one.
TEST_F(Export, ASaveAnswerThatIsAFrameFileWritesThatSequence) {
  fs::create_directories(dir / "vdb");
  for (const char* name : {"plume.0000.vdb", "plume.0001.vdb", "plume.0002.vdb", "plume.0003.vdb", "plume.0004.vdb",
                           "plume.0005.vdb"})
    earlierFile(dir / "vdb" / name, std::string("earlier ") + name);
  const std::string answer = (dir / "vdb/plume.0004.vdb").string();
  const Outcome r = run("--no-progress -s " + scene(smallSmokeComp()) + " -f 0 --downsample 4 -o s.%04d.png " +
                            "--press Export@0 --dialog " + quoted("save=" + answer),
                        VORTAN_PLUGIN);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("vortan_host: Vortan: \"" + answer + "\" is frame 4 of the sequence \"" +
                       (dir / "vdb/plume").string() + ".####.vdb\": that sequence is written, not a new one " +
                       "numbered after the whole name\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("3 of 3 frame file(s) already exist: " + (dir / "vdb/plume").string() + ".####.vdb"),
            std::string::npos)
      << "the overwrite question names the sequence\n" << r.err;
  EXPECT_NE(r.err.find("; 3 files of the sequence from before the press (numbers 3 to 5) lie past them"),
            std::string::npos)
      << r.err;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir / "vdb")) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"plume.0000.vdb", "plume.0001.vdb", "plume.0002.vdb", "plume.0003.vdb",
                                             "plume.0004.vdb", "plume.0005.vdb", "plume.nbrp"}))
      << "no second sequence\n" << r.err;
  for (const char* name : {"plume.0000.vdb", "plume.0001.vdb", "plume.0002.vdb"}) {
    VolumeGridList grids;
    char error[256] = "";
    EXPECT_TRUE(readVolumeFile((dir / "vdb" / name).c_str(), &grids, error, sizeof error)) << name << ": " << error;
  }
  for (const char* name : {"plume.0003.vdb", "plume.0004.vdb", "plume.0005.vdb"})
    EXPECT_EQ(slurp(dir / "vdb" / name), std::string("earlier ") + name);
}

// The save dialog's answer and the files written agree, or the difference
// is said: a name whose extension is another format's than the filter
// chosen writes the filter's format and says so with the filter to choose;
// a filter the dialog lacks (one step past either end of its three) is
// refused when the dialog opens, as a bad option (2), nothing written.
TEST_F(Export, TheSaveDialogsFilterAndTheNamesExtensionAgreeOrAreSaid) {
  fs::create_directories(dir / "vdb");
  const std::string s = scene(smallSmokeComp());
  const std::string nv = (dir / "vdb/nv.nvdb").string();
  Outcome r = run("--no-progress -s " + s + " -f 0 --downsample 4 -o s.%04d.png --press Export@0 --dialog " +
                      quoted("save=" + nv),
                  VORTAN_PLUGIN);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("vortan_host: Vortan: the name \"" + nv + "\" ends in \".nvdb\", but the filter chosen, " +
                       "\"OpenVDB sequence (*.vdb)\", writes OpenVDB files: the sequence is written as \"" +
                       (dir / "vdb/nv").string() + ".####.vdb\" (choose the filter \"NanoVDB sequence (*.nvdb)\" " +
                       "for NanoVDB files)\n"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(fs::exists(dir / "vdb/nv.0002.vdb")) << r.err;
  fs::remove_all(dir / "vdb");
  fs::create_directories(dir / "vdb");
  for (const char* filter : {"0", "4"}) {
    const std::string answer = (dir / "vdb/p.vdb").string() + "|" + filter;
    r = run("--no-progress -s " + s + " -f 0 --downsample 4 -o s.%04d.png --press Export@0 --dialog " +
                quoted("save=" + answer),
            VORTAN_PLUGIN);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find("vortan_host: --press Export@0: the dialog \"Export Sequence\" cannot take the answer \"" +
                         answer + "\": it has no filter " + filter + " (its filters: 1 \"OpenVDB sequence (*.vdb)\", " +
                         "2 \"NanoVDB sequence (*.nvdb)\", 3 \"All files\"); Vortan did nothing\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("Exporting frame"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_empty(dir / "vdb")) << filter;
  }
}

// A folder where a frame file goes is refused before any frame is
// simulated, naming it, rather than stopping the export at that frame.
TEST_F(Export, AFolderInTheWayOfAFrameIsRefusedBeforeAnyFrame) {
  fs::create_directories(dir / "vdb/tiny.0002.vdb");  // the last of the three
  const Outcome r = run("--no-progress -s " + scene(smallSmokeComp()) + " -f 0 --downsample 4 -o s.%04d.png " +
                            "--press Export@0 --dialog " + quoted("save=" + (dir / "vdb/tiny.vdb").string()),
                        VORTAN_PLUGIN);
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_NE(r.err.find("vortan_host: --press Export@0: Vortan could not do it: Nothing was exported: \"" +
                       (dir / "vdb/tiny.0002.vdb").string() + "\" is a folder, and frame 2 of the sequence cannot " +
                       "be written in its place. Move or rename the folder, or choose another name.\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("Exporting frame"), std::string::npos) << "no frame was simulated\n" << r.err;
  EXPECT_FALSE(fs::exists(dir / "vdb/tiny.0000.vdb"));
}

// The files from before an export past its end are those a playback of the
// sequence plays, whatever their dates: an earlier file dated ahead of the
// clock (copied from a machine whose clock runs ahead) is one, as is a link
// to a file elsewhere; a name with five digits (which the playback never
// loads), a link to nothing and a name in capitals are not.
TEST_F(Export, FilesFromBeforeAreCountedAsAPlaybackTakesThem) {
  fs::create_directories(dir / "vdb");
  fs::create_directories(dir / "elsewhere");
  for (const char* name : {"tiny.0000.vdb", "tiny.0001.vdb", "tiny.0004.vdb"})
    earlierFile(dir / "vdb" / name, "earlier");
  std::ofstream(dir / "vdb/tiny.0003.vdb") << "from a clock ahead";
  const timespec ahead[2] = {{std::time(nullptr) + 3600, 0}, {std::time(nullptr) + 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "vdb/tiny.0003.vdb").c_str(), ahead, 0), 0);
  earlierFile(dir / "vdb/tiny.00005.vdb", "five digits");
  earlierFile(dir / "elsewhere/far.vdb", "linked");
  fs::create_symlink("../elsewhere/far.vdb", dir / "vdb/tiny.0006.vdb");
  fs::create_symlink("../elsewhere/nothing.vdb", dir / "vdb/tiny.0007.vdb");
  earlierFile(dir / "vdb/tiny.0008.VDB", "capitals");
  const Outcome r = run("--no-progress -s " + scene(smallSmokeComp()) + " -f 0 --downsample 4 -o s.%04d.png " +
                            "--press Export@0 --dialog " + quoted("save=" + (dir / "vdb/tiny.vdb").string()),
                        VORTAN_PLUGIN);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("vortan_host: --press Export@0: 3 files of its sequence \"" + (dir / "vdb/tiny.vdb").string() +
                       "\" were written (numbers 0 to 2); 3 files of the sequence from before the press (numbers 3 " +
                       "to 6) lie past them, and a playback of the sequence takes them for its own\n"),
            std::string::npos)
      << r.err;
}

// A control the export reads when its button is pressed was read: Export
// Velocity writes velocity grids and Frame Range the comp's length (three
// files, where the work area holds two), and neither is said to have
// changed nothing; a value nothing read still is.
TEST_F(Export, AValueTheExportReadsIsNotSaidToBeUnread) {
  json j = smallSmokeComp();
  j["comp"]["work_duration"] = 2.0 / 24;
  const Outcome r = run("--no-progress -s " + scene(j) + " -f 0 --downsample 4 -o s.%04d.png --press Export@0 " +
                            "--set 'Export Velocity=true' --set 'Frame Range=Comp Duration' " +
                            "--set 'Shot Preset=Log Fire' --dialog " + quoted("save=" + (dir / "vdb.vdb").string()),
                        VORTAN_PLUGIN);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err.find("never read \"Export Velocity\""), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("never read \"Frame Range\""), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("--set Shot Preset=Log Fire: the plug-in never read \"Shot Preset\""), std::string::npos)
      << r.err;
  EXPECT_TRUE(fs::exists(dir / "vdb.0002.vdb")) << "Frame Range was read: the comp's length" << r.err;
  EXPECT_FALSE(fs::exists(dir / "vdb.0003.vdb"));
  VolumeGridList grids;
  char error[256] = "";
  ASSERT_TRUE(readVolumeFile((dir / "vdb.0001.vdb").c_str(), &grids, error, sizeof error)) << error;
  std::string names;
  for (const VolumeGridHandle& g : grids) names += g.name() + " ";
  EXPECT_NE(names.find("vel"), std::string::npos) << "Export Velocity was read: " << names;
}

// A frame after @ must be a whole number among the frames the run renders;
// anything else is a bad option (2), refused before the plug-in renders.
TEST_F(Export, ABadPressFrameIsRefused) {
  const std::string s = scene(smallSmokeComp());
  const std::pair<const char*, const char*> cases[] = {
      {"-f 0-2 --press Export@x", "bad --press Export@x: \"x\" is not a frame number"},
      {"-f 0-2 --press Export@1.0", "bad --press Export@1.0: \"1.0\" is not a frame number"},
      {"-f 0-2 --press Export@-1", "bad --press Export@-1: \"-1\" is not a frame number"},
      {"-f 0-2 --press Export@", "bad --press Export@: \"\" is not a frame number"},
      // More digits than any frame has (read as a number, it would overflow).
      {"-f 0-2 --press Export@9999999999", "bad --press Export@9999999999: \"9999999999\" is not a frame number"},
      {"-f 0-2 --press @1", "bad --press @1: no button before the @"},
      {"-f 1-2 --press Export@0", "bad --press Export@0: frame 0 is not among the frames rendered"},
      {"-f 0-1 --press Export@2", "bad --press Export@2: frame 2 is not among the frames rendered"},
      {"-f 0-2/2 --press Export@1", "bad --press Export@1: frame 1 is not among the frames rendered (NAME@N presses "
                                   "the button once frame N is rendered: N a whole number, one of the frames "
                                   "rendered: 0-2/2)"},
  };
  for (const auto& [args, said] : cases) {
    const Outcome r = run("--no-progress -s " + s + " -o out/s.%04d.png " + args, VORTAN_PLUGIN);
    EXPECT_EQ(r.code, 2) << args << ": " << r.err;
    EXPECT_NE(r.err.find("vortan_host: " + std::string(said)), std::string::npos) << args << ": " << r.err;
    EXPECT_FALSE(fs::exists(dir / "out")) << args << ": a refused run made its output folder";
  }
  // The last frame rendered is a frame a press may follow.
  const Outcome r = run("-q --no-progress -s " + s + " -f 0-2/2 --downsample 4 -o s.%04d.png --press 'Fit Density@2'",
                        VORTAN_PLUGIN);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(images().size(), 2u);
}

}  // namespace
}  // namespace vhost
