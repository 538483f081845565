// What vortan_host says when it refuses what it was given, as a user reads
// it: the field and its range, the end of a range before its start, a folder
// given as the scene, the option or control nearest to a misspelt one, and
// where in the scene a misspelt control stands.
#include "host_fixture.h"
#include "press_files.h"
#include "program_fixture.h"

#include <gtest/gtest.h>
#include <nmb_os/dialogs.h>
#include <nmb_os/files_written.h>

#include <chrono>
#include <cstring>
#include <fstream>

namespace vhost {
namespace {

class Messages : public ProgramFixture {};

TEST_F(Messages, ARefusalNamesWhatWasWrongAndWhereItStands) {
  json wide = baseScene(), tall = baseScene(), misspelt = baseScene();
  wide["comp"]["width"] = 0;
  tall["comp"]["height"] = 20000;
  misspelt["layers"][1]["effects"][0]["controls"]["Gian"] = 1.5;
  json answers = baseScene();
  answers["dialog_answers"] = {{"mesage", "ok"}};
  json longComp = baseScene(), closeCamera = baseScene(), keyedCamera = baseScene();
  longComp["comp"]["duration"] = 1e7;
  closeCamera["layers"].push_back({{"id", 9}, {"name", "Camera"}, {"type", "camera"}, {"camera", {{"zoom", 0}}}});
  keyedCamera["layers"].push_back(
      {{"id", 9}, {"name", "Camera"}, {"type", "camera"}, {"camera", {{"zoom", {{"keys", {{0, 444}, {0.5, -20}}}}}}}});
  const std::string s = scene(baseScene());
  fs::create_directories(dir / "shots");
  struct Case {
    std::string args;
    int code;
    std::string said;
  };
  const Case cases[] = {
      {"-s shots/", 1, "vortan_host: scene: shots/ is a folder\n"},
      {"-s " + scene(wide, "wide.json"), 1, "vortan_host: scene: comp.width 0 is out of range (1 to 16384 pixels)\n"},
      {"-s " + scene(tall, "tall.json"), 1,
       "vortan_host: scene: comp.height 20000 is out of range (1 to 16384 pixels)\n"},
      {"-s " + s + " -f 5-2", 2, "vortan_host: bad --frames range: 5-2: the end (2) is before the start (5)\n"},
      {"-s " + s + " -f 1-4/0", 2, "vortan_host: bad --frames range: 1-4/0: the step must be 1 or more\n"},
      {"-s " + s + " -f 0-2x2", 2, "vortan_host: bad --frames: 0-2x2 (the forms: N, A-B or A-B/step, such as 12, 0-47 "
                                   "or 0-47/2)\n"},
      {"-s " + s + " -f 0-2:2", 2, "vortan_host: bad --frames: 0-2:2 (the forms:"},
      {"-s " + s + " -f '0-2 x2'", 2, "vortan_host: bad --frames: 0-2 x2 (the forms:"},
      {"-s " + s + " -f 0-1e1", 2, "vortan_host: bad --frames: 0-1e1 (the forms:"},
      {"-s " + s + " -f 1.5", 2, "vortan_host: bad --frames: 1.5 (the forms:"},
      {"-s " + s + " -f 0-4/2/1", 2, "vortan_host: bad --frames: 0-4/2/1 (the forms:"},
      {"-s " + s + " -f 99999999999", 2,
       "vortan_host: --frames 99999999999 lies outside the comp, whose frames are 0-23\n"},
      {"-s " + s + " --downsample 0", 2, "vortan_host: bad --downsample: 0 (N or X,Y: whole numbers from 1 to 64)\n"},
      {"-s " + s + " --downsample 2x", 2, "vortan_host: bad --downsample: 2x (N or X,Y: whole numbers from 1 to 64)\n"},
      {"-s " + s + " --downsample 2.5", 2, "vortan_host: bad --downsample: 2.5 (N or X,Y:"},
      {"-s " + s + " --downsample 3,65", 2, "vortan_host: bad --downsample: 3,65 (N or X,Y:"},
      {"-s " + s + " --threads 0", 2, "vortan_host: bad --threads: 0 (a whole number from 1 to 64)\n"},
      {"-s " + s + " --threads 65", 2, "vortan_host: bad --threads: 65 (a whole number from 1 to 64)\n"},
      {"-s " + s + " --threads abc", 2, "vortan_host: bad --threads: abc (a whole number from 1 to 64)\n"},
      {"-s " + s + " --abort-at-poll -3", 2,
       "vortan_host: bad --abort-at-poll: -3 (a whole number from 0 to 2147483647)\n"},
      {"-s " + s + " --abort-at-call 2147483648", 2,
       "vortan_host: bad --abort-at-call: 2147483648 (a whole number from 0 to 2147483647)\n"},
      {"-s " + s + " --time-scale -5", 2, "vortan_host: bad --time-scale: -5 (a whole number from 0 to 4294967295)\n"},
      {"-s " + s + " --time-scale 4294967296", 2,
       "vortan_host: bad --time-scale: 4294967296 (a whole number from 0 to 4294967295)\n"},
      {"-s " + s + " --frame-duration -1", 2,
       "vortan_host: bad --frame-duration: -1 (a whole number from 0 to 2147483647)\n"},
      {"-s " + s + " -b 12", 2, "vortan_host: bad --bits: 12 (8, 16 or 32)\n"},
      {"-s " + s + " --bits=8.0", 2, "vortan_host: bad --bits: 8.0 (8, 16 or 32)\n"},
      {"-s " + s + " -s " + s, 2,
       "vortan_host: --scene (-s) was given 2 times (" + s + ", " + s + ") and takes one value: give it once\n"},
      {"-s " + s + " -o g.%04d.png", 2,
       "vortan_host: --output (-o) was given 2 times (f.%04d.png, g.%04d.png) and takes one value: give it once\n"},
      {"-s " + s + " --frames 1 -f 2", 2,
       "vortan_host: --frames (-f) was given 2 times (1, 2) and takes one value: give it once\n"},
      {"-s " + s + " -f", 2, "vortan_host: --frames (-f) needs a value: frames: N, A-B or A-B/step"},
      {"-f 0 -s", 2, "vortan_host: --scene (-s) needs a value: scene JSON file"},
      {"-s " + s + " --still=banana", 2,
       "vortan_host: --still is a switch and takes no value (or true or false), not \"banana\"\n"},
      {"-s " + s + " --frame 0", 2,
       "vortan_host: unexpected arguments: --frame 0 (--frame is no option; the nearest is --frames)\n"},
      {"-s " + s + " --dowsample=2", 2,
       "vortan_host: unexpected arguments: --dowsample=2 (--dowsample is no option; the nearest is --downsample)\n"},
      {"-s " + s + " --quite", 2, "(--quite is no option; the nearest is --quiet)\n"},
      {"-s " + s + " --set Gian=1.5", 2, "vortan_host: --set Gian=1.5: no control \"Gian\": the nearest is \"Gain\""},
      {"-s " + s + " --set Mode=Zebra", 2,
       "vortan_host: --set Mode: \"Zebra\" is not a choice of \"Mode\" (1 \"Fill\""},
      {"-s " + s + " --set Gain=loud", 2, "vortan_host: --set Gain: \"Gain\" takes a number, not \"loud\""},
      {"-s " + s + " --change Mdoe=Fill", 3, "--change Mdoe=Fill: no control \"Mdoe\": the nearest is \"Mode\""},
      {"-s " + s + " --press Zebra", 2, "vortan_host: bad --press Zebra: no button \"Zebra\" (--controls lists the buttons"},
      {"-s " + s + " --press Prses", 2, "vortan_host: bad --press Prses: no button \"Prses\": the nearest button is \"Press\""},
      {"-s " + scene(misspelt, "misspelt.json"), 1,
       "vortan_host: scene: layers[1].effects[0].controls.Gian: no control \"Gian\": the nearest is \"Gain\""},
      {"-s " + scene(longComp, "long.json"), 1,
       "vortan_host: scene: comp.duration 10000000 is out of range (more than 0 and at most 894784 seconds at 2400 "
       "time units a second: the comp's length in those units must fit a 32-bit count)\n"},
      {"-s " + scene(closeCamera, "close.json"), 1,
       "vortan_host: scene: layers[2].camera.zoom 0 is out of range (a camera's zoom is above 0 pixels)\n"},
      {"-s " + scene(keyedCamera, "keyed.json"), 1,
       "vortan_host: scene: layers[2].camera.zoom.keys[1] -20 is out of range (a camera's zoom is above 0 pixels)\n"},
      {"-s " + scene(answers, "answers.json"), 1,
       "vortan_host: scene: dialog_answers.mesage: \"mesage\" is not a dialog kind (the kinds: open, save, folder, "
       "message, choice, progress;"},
  };
  for (const Case& c : cases) {
    const bool framesGiven = c.args.find(" -f") != std::string::npos || c.args.rfind("-f ", 0) == 0;
    const Outcome r = run("--no-progress -o f.%04d.png " + std::string(framesGiven ? "" : "-f 0 ") + c.args,
                          HOST_TEST_PLUGIN);
    EXPECT_EQ(r.code, c.code) << c.args << ": " << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << c.args << ": " << r.err;
    EXPECT_TRUE(images().empty()) << c.args;
    // Every refusal in the host's words: none in the command-line library's.
    for (const char* theirs :
         {"At Most", "required but received", "Could not convert", "not in range", "TEXT", "not an allowed value"})
      EXPECT_EQ(r.err.find(theirs), std::string::npos) << c.args << ": " << r.err;
  }
  // The plug-in not given at all.
  const std::string cmd = "cd " + quoted(dir.string()) + " && " + std::string(VORTAN_HOST_EXE) + " -s " + s +
                          " -f 0 -o f.%04d.png 2>err.txt";
  const int status = std::system(cmd.c_str());
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 2);
  EXPECT_EQ(slurp(dir / "err.txt").rfind("vortan_host: --plugin (-p) is required: the plug-in shared library", 0), 0u)
      << slurp(dir / "err.txt");
}

// The longest comp (its length in time units at the most a 32-bit count
// holds) renders its last frame, and a camera renders at any zoom above 0,
// constant or keyed.
TEST_F(Messages, TheLongestCompAndACameraOfAnyZoomAboveZeroRender) {
  json longest = baseScene(), close = baseScene();
  longest["comp"]["duration"] = 894784;  // 21474816 frames at 24 fps
  close["layers"].push_back({{"id", 9}, {"name", "Camera"}, {"type", "camera"},
                             {"camera", {{"zoom", {{"keys", {{0, 0.001}, {1, 444}}}}}}}});
  struct Case {
    json comp;
    const char* frames;
  };
  for (const Case& c : {Case{longest, "21474815"}, Case{close, "0"}}) {
    const Outcome r = run("--no-progress -q -s " + scene(c.comp) + " -f " + c.frames + " -o f.%08d.png", HOST_TEST_PLUGIN);
    EXPECT_EQ(r.code, 0) << c.frames << ": " << r.err;
    EXPECT_EQ(images(), std::vector<std::string>{"f." + std::string(8 - std::strlen(c.frames), '0') + c.frames + ".png"});
    for (const std::string& name : images()) fs::remove(dir / name);
  }
}

// An --output path whose folder is named with an escape sequence, a bell, a
// carriage return, a line feed and a backslash: every host line that names
// it (the start, the summary, a refusal of the pattern or of its folder, a
// frame that could not be written) shows it escaped as the plug-ins show a
// path, and none of those bytes reaches the terminal raw.
TEST_F(Messages, TheOutputPathReachesTheTerminalEscaped) {
  const std::string raw = "o\x1b[31mut\a\r\n\\x", shown = "o\\x1b[31mut\\x07\\r\\n\\\\x";
  const std::string s = scene(baseScene());
  std::ofstream(dir / (raw + "file")).close();  // a file where a folder would be made
  struct Case {
    const char* what;
    std::string output, frames;
    int code;
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {"rendered", raw + "/f.%04d.png", "0", 0,
       {"vortan_host: rendering 1 frame (0-0) at 8 bits to " + shown + "/f.%04d.png\n",
        ", to " + dir.string() + "/" + shown + "\n"}},
      {"no such type", raw + "/f.%04d.tif", "0", 2,
       {"vortan_host: --output \"" + shown + "/f.%04d.tif\": the host writes .png and .exr files, not \".tif\"\n"}},
      {"no frame field", raw + "/f.png", "0-1", 2,
       {"vortan_host: --output \"" + shown + "/f.png\" has no frame number field (%04d or ####) but 2 frames"}},
      {"a bad field", raw + "/f.%q.png", "0", 2,
       {"vortan_host: --output \"" + shown + "/f.%q.png\": \"%q\" is not a frame number field"}},
      {"a file for a folder", raw + "file/f.%04d.png", "0", 2,
       {"vortan_host: the output folder \"" + shown + "file\" is not a folder\n"}},
      {"a folder in the frame's place", raw + "/g.%04d.png", "0", 1,
       {"vortan_host: frame 0 failed: cannot create " + shown + "/g.0000.png\n",
        "vortan_host: 1 of 1 frames failed (first: frame 0: cannot create " + shown + "/g.0000.png)\n"}},
  };
  fs::create_directories(dir / raw / "g.0000.png");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome r = run("--no-progress -s " + s + " -f " + c.frames + " -o " + quoted(c.output), HOST_TEST_PLUGIN);
    EXPECT_EQ(r.code, c.code) << r.err;
    for (const std::string& said : c.said) EXPECT_NE(r.err.find(said), std::string::npos) << said << "\n" << r.err;
    for (const char byte : {'\x1b', '\a', '\r'})
      EXPECT_EQ(r.err.find(byte), std::string::npos) << "raw byte " << int(byte) << " in\n" << r.err;
    EXPECT_EQ(r.err.find(raw), std::string::npos) << r.err;
  }
}

// The scene's path, like the output's, is the user's own: a folder named with
// control bytes reaches the terminal escaped in every refusal of the scene.
TEST_F(Messages, TheScenePathReachesTheTerminalEscaped) {
  const std::string raw = "s\x1b[32mc\a\r\n\\e", shown = "s\\x1b[32mc\\x07\\r\\n\\\\e";
  fs::create_directories(dir / raw / "folder.json");
  std::ofstream(dir / raw / "bad.json") << "{\"comp\": {\"width\": 5.}}";
  std::ofstream(dir / raw / "deep.json") << std::string(100, '[') + std::string(100, ']');
  const std::pair<std::string, std::string> cases[] = {
      {"missing.json", "vortan_host: scene: cannot open " + shown + "/missing.json\n"},
      {"folder.json", "vortan_host: scene: " + shown + "/folder.json is a folder\n"},
      {"bad.json", "vortan_host: scene: " + shown + "/bad.json is not valid JSON: line 1, column 20"},
      {"deep.json", "vortan_host: scene: " + shown + "/deep.json: arrays and objects nested more than 64"},
  };
  for (const auto& [name, said] : cases) {
    const Outcome r = run("--no-progress -s " + quoted(raw + "/" + name) + " -f 0 -o f.%04d.png", HOST_TEST_PLUGIN);
    EXPECT_EQ(r.code, 1) << name << ": " << r.err;
    EXPECT_NE(r.err.find(said), std::string::npos) << said << "\n" << r.err;
    EXPECT_EQ(r.err.find(raw), std::string::npos) << r.err;
  }
}

// A name or an answer given to --press, --set, --change or --dialog is the
// user's own text, as a path is: every line that echoes it (a refusal, the
// warning of an answer no dialog read) shows its control bytes escaped, so
// none reaches the terminal raw and the line stays whole.
TEST_F(Messages, OptionNamesReachTheTerminalEscaped) {
  const std::string s = scene(baseScene());
  struct Case {
    const char* option;
    std::string given;
    int code;
    std::string said;
  };
  const Case cases[] = {
      {"--press", "Pr\x1b[2Jess", 2, "vortan_host: bad --press Pr\\x1b[2Jess: no button \"Pr\\x1b[2Jess\" (--controls"},
      {"--press", "Press@1\n", 2, "vortan_host: bad --press Press@1\\n: \"1\\n\" is not a frame number"},
      {"--press", "@0\a", 2, "vortan_host: bad --press @0\\x07: no button before the @"},
      {"--press", "Ga\tin", 2, "vortan_host: bad --press Ga\\tin: no button \"Ga\\tin\" (--controls"},
      {"--set", "Ga\x1bin=1.5", 2,
       "vortan_host: --set Ga\\x1bin=1.5: no control \"Ga\\x1bin\": the nearest is \"Gain\" (--controls"},
      {"--set", "Gain\r", 2, "vortan_host: --set needs name=value: Gain\\r\n"},
      {"--set", "Blob=hex:0\x1b", 2, ": \"hex:0\\x1b\" is not hex bytes\n"},
      {"--change", "Mo\ade=Fill", 3,
       "vortan_host: --change Mo\\x07de=Fill: no control \"Mo\\x07de\": the nearest is \"Mode\" (--controls"},
      {"--change", "Mode\n", 2, "vortan_host: --change needs name=value: Mode\\n\n"},
      {"--dialog", "op\x1b[0mn", 2, "vortan_host: --dialog needs key=answer: op\\x1b[0mn\n"},
      {"--dialog", "opn=a\nb", 2, "vortan_host: --dialog opn=a\\nb: \"opn\" is not a dialog kind (the kinds:"},
      {"--dialog", "save=go\x1bne/x.vdb", 2,
       "vortan_host: --dialog save=go\\x1bne/x.vdb: a save dialog picks a name in a folder that exists, and "
       "\"go\\x1bne\" does not exist\n"},
      {"--dialog", "Ti\rtle=\x1b[31mred", 0,
       "vortan_host: --dialog Ti\\rtle=\\x1b[31mred: no dialog of this title or kind was shown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " " + c.said);
    const Outcome r =
        run("--no-progress -s " + s + " -f 0 -o f.%04d.png " + c.option + " " + quoted(c.given), HOST_TEST_PLUGIN);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    for (const char byte : {'\x1b', '\a', '\r', '\t'})
      EXPECT_EQ(r.err.find(byte), std::string::npos) << "raw byte " << int(byte) << " in\n" << r.err;
  }
}

// A press answered in a folder of its own, emptied first: the files there
// before it began, those its plug-in reported written once it has begun,
// and the save dialogs shown before it and since (each answered in turn, a
// name taken in `dir`), give the line a signal that stops it says. Times do
// not tell one from the other: the files from before are dated an hour
// ahead of the clock, those written an hour behind it.
class PressFilesLine : public ProgramFixture {
 protected:
  struct Press {
    std::vector<std::string> before, written;
    std::vector<std::string> savesBefore, savesSince = {"plume.vdb"};
  };

  std::string stoppedLine(const Press& p) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    nmbos::clearDialogHistory();
    for (const std::string& name : p.before) fileAged(name, std::chrono::hours(1));
    for (const std::string& answer : p.savesBefore) save(answer);
    beginPressFiles("Export@5");
    for (const std::string& answer : p.savesSince) save(answer);
    for (const std::string& name : p.written) {
      fileAged(name, -std::chrono::hours(1));
      nmbos::reportFileWritten((dir / name).c_str());
    }
    findPressSaveName();
    const std::string line = stoppedPressLine();
    endPressFiles();
    nmbos::clearDialogAnswers();
    nmbos::clearDialogHistory();
    return line;
  }

  // What the line says of the answer "<dir>/plume.vdb".
  std::string named(const std::string& rest) const { return "--press Export@5 was stopped part way: " + rest; }
  std::string sequence() const { return "\"" + (dir / "plume.vdb").string() + "\""; }
  std::string look() const { return "\"" + (dir / "plume.nbrp").string() + "\""; }

 private:
  // A file whose time is `from` now (set, never waited for).
  void fileAged(const std::string& name, std::chrono::seconds from) {
    std::ofstream(dir / name) << name;
    fs::last_write_time(dir / name, fs::file_time_type::clock::now() + from);
  }
  void save(const std::string& answer) {
    const bool name = answer.find(".vdb") != std::string::npos;
    nmbos::setDialogAnswer("save", name ? (dir / answer).string() : answer);
    std::string path;
    nmbos::saveFileDialog("Save", "*.vdb", "", path);
  }
};

// The line said when a signal stops a press part way names the press and
// its save answer as the user gave them, escaped: no control byte of either
// reaches the terminal raw.
TEST_F(PressFilesLine, ThePressAndItsSaveAnswerAreShownEscaped) {
  nmbos::clearDialogHistory();
  nmbos::setDialogAnswer("save", "/no/o\x1b[1mut/pl\nume.vdb|1");
  beginPressFiles("Ex\aport@5");
  std::string path;
  nmbos::saveFileDialog("Save", "*.vdb", "", path);
  findPressSaveName();
  const std::string line = stoppedPressLine();
  endPressFiles();
  nmbos::clearDialogAnswers();
  nmbos::clearDialogHistory();
  EXPECT_NE(line.find("--press Ex\\x07port@5 "), std::string::npos) << line;
  EXPECT_NE(line.find("\"/no/o\\x1b[1mut/pl\\nume.vdb\""), std::string::npos) << line;
  for (const char byte : {'\x1b', '\a', '\n'}) EXPECT_EQ(line.find(byte), std::string::npos) << int(byte) << ": " << line;
}

// A frame's temporary file is no file of the sequence, whether the press
// wrote it or it is from before: neither the writer's own hidden name
// (".<name>.<pid>-<serial>.partial") nor a frame's name with ".partial"
// after it.
TEST_F(PressFilesLine, AFramesTemporaryFileIsNoFileOfTheSequence) {
  const std::vector<std::string> temporaries = {".plume.0002.vdb.4321-7.partial", "plume.0002.vdb.partial"};
  const std::vector<std::string> old = {".plume.0009.vdb.4321-2.partial", "plume.0009.vdb.partial"};
  Press p{{"plume.0004.vdb", "plume.0005.vdb"}, {"plume.0000.vdb", "plume.0001.vdb"}};
  p.written.insert(p.written.end(), temporaries.begin(), temporaries.end());
  p.before.insert(p.before.end(), old.begin(), old.end());
  EXPECT_EQ(stoppedLine(p), named("2 files of its sequence " + sequence() + " were written (numbers 0 to 1), but not "
                                  "its look file " + look() + "; 2 files of the sequence from before the press "
                                  "(numbers 4 to 5) lie past them"));
  // A press that wrote only temporaries wrote nothing of the sequence.
  const Press none{{"plume.0003.vdb", "plume.0003.vdb.partial"}, temporaries};
  EXPECT_EQ(stoppedLine(none), named("no file of its sequence " + sequence() + " was written, nor its look file " +
                                     look() + "; 1 file of the sequence from before the press (number 3) is there"));
}

// A file of the sequence is "<stem>.<digits>.<ext>", its look file
// "<stem>.nbrp": a name that goes on from the stem without a dot, or whose
// stem is another of the same length, is another sequence's (or none),
// whether written by the press or from before it.
TEST_F(PressFilesLine, ANameThatGoesOnFromTheStemWithoutADotIsNotTheSequences) {
  const std::string said = named("2 files of its sequence " + sequence() + " were written (numbers 0 to 1), but not "
                                 "its look file " + look() + "; 1 file of the sequence from before the press "
                                 "(number 2) lies past them");
  const std::pair<std::string, bool> strays[] = {  // name, written by the press
      {"plume_0003.vdb", true},   {"plume_0003.vdb", false}, {"plume0013.vdb", true}, {"plumex.0003.vdb", false},
      {"plume_b.0003.vdb", true}, {"plume_b.0003.vdb", false}, {"plum.0003.vdb", true},  {"plumb.0003.vdb", false},
      {"plumb.0003.vdb", true},   {"plume_nbrp", true},      {"plumexnbrp", false},   {"plumb.nbrp", true},
  };
  for (const auto& [stray, fresh] : strays) {
    SCOPED_TRACE(stray + (fresh ? " written" : " from before"));
    Press p{{"plume.0002.vdb"}, {"plume.0000.vdb", "plume.0001.vdb"}};
    (fresh ? p.written : p.before).push_back(stray);
    EXPECT_EQ(stoppedLine(p), said);
  }
}

// Its look file is the press's when the plug-in reported it written, else
// from before when it is there; and an answer that is a frame file of a
// sequence names that sequence before any file of it is written.
TEST_F(PressFilesLine, TheLookFileAndAFrameFileAnswerAreTheSequences) {
  EXPECT_EQ(stoppedLine(Press{{}, {"plume.0000.vdb", "plume.nbrp"}}),
            named("1 file of its sequence " + sequence() + " was written (number 0), and its look file " + look()));
  EXPECT_EQ(stoppedLine(Press{{"plume.nbrp"}, {"plume.0000.vdb"}}),
            named("1 file of its sequence " + sequence() + " was written (number 0), but not its look file " +
                  look() + " (the one there is from before the press)"));
  Press frame{{"plume.0004.vdb", "plume.0003.0000.vdb"}, {}};
  frame.savesSince = {"plume.0003.vdb"};
  EXPECT_EQ(stoppedLine(frame), named("no file of its sequence \"" + (dir / "plume.0003.vdb").string() +
                                      "\" was written, nor its look file " + look() + "; 1 file of the sequence " +
                                      "from before the press (number 4) is there"));
}

// The press writes under the name of the last save dialog answered since it
// began: a cancelled one (answered "cancel", in any case, or nothing) names
// nothing and is passed over, and one shown before the press is not its.
TEST_F(PressFilesLine, ACancelledSaveDialogNamesNoFileOfThePress) {
  const std::string plume = named("no file of its sequence " + sequence() + " was written");
  struct Case {
    std::vector<std::string> before, since;
    std::string said;  // how the line begins; empty: no line
  };
  const Case cases[] = {
      {{}, {"plume.vdb", "cancel"}, plume},
      {{}, {"plume.vdb", "Cancel"}, plume},
      {{}, {"plume.vdb", ""}, plume},
      {{}, {"smoke.vdb", "plume.vdb", "cancel", ""}, plume},
      {{}, {"cancel"}, ""},
      {{}, {""}, ""},
      {{"plume.vdb"}, {"cancel"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.since));
    Press p;
    p.savesBefore = c.before;
    p.savesSince = c.since;
    const std::string line = stoppedLine(p);
    if (c.said.empty()) EXPECT_EQ(line, "");
    else EXPECT_EQ(line.substr(0, c.said.size()), c.said) << line;
  }
}

// A button the effect's look hides when the press comes (here with the
// group it sits in) is one no user could click: the press is a bad one (2),
// refused naming the button as hidden and its group, before the plug-in
// hears of it. The look of that moment decides (a change of Opaque hides or
// shows the group after the presses' names were checked): before the first
// frame nothing is rendered; a press that follows a frame comes once that
// frame is written. (A button hidden by its own flags: Export tests, #216.)
TEST_F(Messages, APressOfAButtonTheLookHidesIsRefusedAsHidden) {
  const std::string s = scene(baseScene());
  const std::string hidden = ": the button \"Press\" (#10, in Settings) is hidden in the effect's controls at this "
                             "point, so no user could click it\n";
  struct Case {
    std::string args;
    int code;
    std::string said;
    std::vector<std::string> frames;
  };
  const Case cases[] = {
      {"--change Opaque=0 --press Press", 2, "vortan_host: bad --press Press" + hidden, {}},
      {"--change Opaque=0 --press '#10'", 2, "vortan_host: bad --press #10" + hidden, {}},
      {"--change Opaque=0 --press 'Press Me@1'", 2, "vortan_host: bad --press Press Me@1" + hidden,
       {"f.0000.png", "f.0001.png"}},
      {"--change Opaque=0 --change Opaque=1 --press Press --press Press@0", 0, "", {"f.0000.png", "f.0001.png"}},
      {"--change Opaque=1 --press Press", 0, "", {"f.0000.png", "f.0001.png"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Outcome r = run("--no-progress -q -s " + s + " -f 0-1 -o f.%04d.png " + c.args, HOST_TEST_PLUGIN);
    EXPECT_EQ(r.code, c.code) << r.err;
    if (!c.said.empty()) EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("pressed"), std::string::npos) << r.err;
    EXPECT_EQ(images(), c.frames) << r.err;
    for (const std::string& name : images()) fs::remove(dir / name);
  }
}

// A dialog reads the answer under its title before the one under its kind:
// with both given, the kind's is the answer said to be unread, and with the
// kind's alone nothing is unread.
TEST_F(Messages, ADialogReadsItsTitlesAnswerBeforeItsKinds) {
  const std::string args = "--no-progress -q -s " + scene(baseScene()) +
                           " -f 0 -o f.%04d.png --set Mode=10 --press Press --dialog progress=cancel@5";
  Outcome r = run(args + " --dialog 'Host Test Modal=cancel@3'", HOST_TEST_PLUGIN);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("vortan_host: --dialog progress=cancel@5: no dialog of this title or kind was shown, so the "
                       "answer was never read\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("--dialog Host Test Modal"), std::string::npos) << r.err;
  r = run(args, HOST_TEST_PLUGIN);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err.find("never read"), std::string::npos) << r.err;
}

// A control the plug-in reads when the user changes it, and never while
// rendering, was still not read for the frames: a --set of it is said to
// have changed nothing, --change or not (only a button's press reads for
// what it writes).
TEST_F(Messages, AValueReadOnlyOnAChangeIsSaidToBeUnread) {
  const std::string args =
      "--no-progress -q -s " + scene(baseScene()) + " -f 0 -o f.%04d.png --set Spare=hex:0000403f00000000";
  for (const std::string change : {"", " --change Spare=hex:0000803e00000000"}) {
    const Outcome r = run(args + change, HOST_TEST_PLUGIN);
    EXPECT_EQ(r.code, 0) << change << ": " << r.err;
    EXPECT_NE(r.err.find("vortan_host: --set Spare=hex:0000403f00000000: the plug-in never read \"Spare\" while "
                         "rendering"),
              std::string::npos)
        << change << ": " << r.err;
  }
}

// A downsampling leaves at least one pixel of the comp (16 x 8) across and
// down: one past the comp's width or height, alone or together, is refused
// with the factors this comp takes; the largest it takes renders.
TEST_F(Messages, ADownsamplingLeavesAtLeastAPixelOfTheComp) {
  const std::string s = scene(baseScene());
  const std::string range = " (on this 16 x 8 comp: N from 1 to 8, or X,Y with X from 1 to 16 and Y from 1 to 8; a "
                            "larger one leaves less than one pixel)\n";
  for (const char* refused : {"9", "17,1", "1,9", "17,9", "64"}) {
    const Outcome r = run("--no-progress -q -s " + s + " -f 0 -o f.%04d.png --downsample " + refused, HOST_TEST_PLUGIN);
    EXPECT_EQ(r.code, 2) << refused << ": " << r.err;
    EXPECT_EQ(r.err, "vortan_host: bad --downsample: " + std::string(refused) + range) << refused;
    EXPECT_TRUE(images().empty()) << refused;
  }
  struct Taken {
    const char* factors;
    int width, height;
  };
  for (const Taken& t : {Taken{"8", 2, 1}, Taken{"16,8", 1, 1}, Taken{"16,1", 1, 8}, Taken{"3,8", 6, 1}}) {
    const Outcome r = run("--no-progress -q -s " + s + " -f 0 -o f.%04d.png --downsample " + t.factors, HOST_TEST_PLUGIN);
    EXPECT_EQ(r.code, 0) << t.factors << ": " << r.err;
    ImageRGBA img;
    std::string error;
    ASSERT_TRUE(readImage((dir / "f.0000.png").string(), img, error)) << t.factors << ": " << error;
    EXPECT_EQ(img.width, t.width) << t.factors;
    EXPECT_EQ(img.height, t.height) << t.factors;
    fs::remove(dir / "f.0000.png");
  }
}

// A scene that is not JSON is refused with the line and column where it
// stops being JSON and what stands there, in plain words.
TEST_F(Messages, AScenesJsonMistakeIsSaidWithWhereAndWhat) {
  struct Case {
    const char* text;
    std::string said;
  };
  const Case cases[] = {
      {"{\n  // the comp\n  \"comp\": {\"width\": 32}\n}",
       "line 2, column 3: a comment: JSON holds no comments (neither // nor /* */); remove it"},
      {"{\"comp\": {\"width\": 32 /* px */}}", "line 1, column 23: a comment:"},
      {"{\"comp\": {\"width\": 32,\n   }}",
       "line 1, column 22: a comma before the closing }: the last item takes none; remove the comma"},
      {"{\"layers\": [{}, {},\n]}", "line 1, column 19: a comma before the closing ]:"},
      {"{\"comp\": {'width': 32}}",
       "line 1, column 11: a text in single quotes: JSON writes keys and texts in double quotes (\"name\")"},
      {"{\"comp\": {width: 32}}",
       "line 1, column 11: the word \"width\" without quotes: JSON writes keys and texts in double quotes "
       "(\"width\"), and knows the words true, false and null"},
      {"{\"layers\": [{\"visible\": True}]}",
       "line 1, column 25: \"True\": JSON writes true, false and null in lower case"},
      {"{\"comp\": {\"width\": NaN}}", "line 1, column 20: \"NaN\": JSON has no NaN or infinity; write a number"},
      {"{\"comp\": {\"width\": .5}}", "line 1, column 20: a number JSON does not take:"},
      {"{\"comp\": {\"name\": \"two\nlines\"}}", "line 1, column 23: a line break or tab inside a text:"},
      {"{\"comp\": {\"width\": 32 \"height\": 18}}",
       "line 1, column 23: a comma is missing before this item: items are separated by commas"},
      {"{\"comp\" {\"width\": 32}}", "line 1, column 9: a key without its colon: write \"key\": value"},
      {"{\"comp\": {\"width\": 32}", "line 1, column 23: the file ends before its JSON does: a closing }, ] or \" "
                                      "is missing"},
      {"{\"comp\": {\"width\": 32}}}", "line 1, column 24: more follows the end of the JSON:"},
      {"\n \n", "the file is empty"},
      {"{\"comp\": {\"name\": \"\xc3\xa9t\xc3\xa9\", \"width\": 32,}}", "line 1, column 37: a comma before"},
      {"{\"comp\": {\"name\": \"C:\\shots\"}}", "line 1, column 23: a backslash that starts no escape: a backslash in a "
                                              "text is written \\\\ (or write C:/shots for C:\\shots)"},
      {"{\"comp\": {\"name\": \"caf\x80\"}}", "line 1, column 23: a byte that is not UTF-8 text: save the file as UTF-8"},
      {"{\"comp\": {\"width\": @}}", "line 1, column 20: \"@\" where JSON does not take it"},
      {"{\"comp\": {\"width\": Infinity}}", "line 1, column 20: \"Infinity\": JSON has no NaN or infinity"},
      {"{\"comp\": {\"duration\": 1e999}}",
       "line 1, column 23: the number 1e999 is too large for JSON's numbers (at most about 1.8e308, and none is "
       "infinite); write a finite number"},
      {"{\n \"layers\": [{\"id\": 9, \"type\": \"camera\", \"camera\": {\"zoom\": -1e999}}]}",
       "line 2, column 60: the number -1e999 is too large for JSON's numbers"},
      {"{\"comp\": {\"still\": FALSE}}", "line 1, column 20: \"FALSE\": JSON writes true, false and null in lower case"},
      {"{\"comp\": {\"name\": \"a\tb\"}}", "line 1, column 21: a line break or tab inside a text:"},
      {"{\"comp\": {\"width\": 5.}}", "line 1, column 20: a number JSON does not take:"},
      {"{\n  \"layers\": [\n    {\"id\": 1}\n    {\"id\": 2}\n  ]\n}",
       "line 4, column 5: a comma is missing before this item"},
      {"{\"comp\": {\"width\": 32}}\n}", "line 2, column 1: more follows the end of the JSON:"},
      // The item after a missing comma is placed by its opening quote, not
      // by a quote escaped within it.
      {"{\"comp\": {\"name\": \"x\"\n   \"say \\\"hi\\\" \\\"\": 1}}",
       "line 2, column 4: a comma is missing before this item"},
  };
  for (const Case& c : cases) {
    std::ofstream(dir / "bad.json", std::ios::binary) << c.text;
    const Outcome r = run("--no-progress -s bad.json -f 0 -o f.%04d.png", HOST_TEST_PLUGIN);
    EXPECT_EQ(r.code, 1) << c.text << ": " << r.err;
    EXPECT_EQ(r.err.rfind("vortan_host: scene: bad.json is not valid JSON: " + c.said, 0), 0u) << c.text << ": " << r.err;
    for (const char* jargon : {"json.exception", "parse error", "literal", "last read"})
      EXPECT_EQ(r.err.find(jargon), std::string::npos) << c.text << ": " << r.err;
  }
}

// A layer's size names its key and valid range: a layer of pixels (a solid,
// a shape) has at least one across and down, a null may be 0 wide.
TEST_F(Messages, ALayersSizeNamesItsKeyAndRange) {
  struct Case {
    const char* key;
    int layer, value;
    std::string said;  // empty: taken
  };
  json withNull = baseScene();
  withNull["layers"].push_back({{"id", 9}, {"name", "Null"}, {"type", "null"}});
  const Case cases[] = {
      {"width", 0, -50, "layers[0].width -50 is out of range (1 to 16384 pixels)"},
      {"height", 0, 0, "layers[0].height 0 is out of range (1 to 16384 pixels)"},
      {"width", 0, 0, "layers[0].width 0 is out of range (1 to 16384 pixels)"},
      {"height", 1, 16385, "layers[1].height 16385 is out of range (1 to 16384 pixels)"},
      {"width", 1, 16384, ""},
      {"height", 0, 1, ""},
      {"width", 2, 0, ""},
      {"height", 2, -1, "layers[2].height -1 is out of range (0 to 16384 pixels)"},
      {"width", 2, 16385, "layers[2].width 16385 is out of range (0 to 16384 pixels)"},
  };
  for (const Case& c : cases) {
    json j = withNull;
    j["layers"][c.layer][c.key] = c.value;
    const Outcome r = run("--no-progress -q -s " + scene(j) + " -f 0 -o f.%04d.png", HOST_TEST_PLUGIN);
    const std::string what = std::string(c.key) + " " + std::to_string(c.value) + " of layer " + std::to_string(c.layer);
    if (c.said.empty()) {
      EXPECT_EQ(r.code, 0) << what << ": " << r.err;
    } else {
      EXPECT_EQ(r.code, 1) << what;
      EXPECT_EQ(r.err, "vortan_host: scene: " + c.said + "\n") << what;
    }
  }
}

// The start line names the frames as --frames takes them, with their step,
// ending on the last frame rendered.
TEST_F(Messages, TheStartLineSaysTheFramesWithTheirStep) {
  const std::string s = scene(baseScene());
  struct Case {
    const char* frames;
    const char* said;
  };
  for (const Case& c : {Case{"2-11/4", "rendering 3 frames (2-10/4) at 8 bits"},
                        Case{"6-18/4", "rendering 4 frames (6-18/4) at 8 bits"},
                        Case{"3-5", "rendering 3 frames (3-5) at 8 bits"}}) {
    const Outcome r = run("--no-progress -s " + s + " -f " + c.frames + " -o f.%04d.png", HOST_TEST_PLUGIN);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find(std::string("vortan_host: ") + c.said + " to f.%04d.png\n"), std::string::npos)
        << c.frames << ": " << r.err;
  }
}


// Each number an option takes is checked from its least to its most: both
// ends are taken (--controls stops before any frame) and one past either end
// is refused with the range. --downsample's X and Y are each refused alone
// one past either end of 1 to 64, before any comp is read; 64 is taken
// where the comp is large enough.
TEST_F(Messages, EveryNumberOptionTakesItsEndsAndRefusesOnePastEach) {
  struct Range {
    const char* option;
    long long least, most;
  };
  for (const Range& o : {Range{"--threads", 1, 64}, Range{"--abort-at-poll", 0, 2147483647},
                         Range{"--abort-at-call", 0, 2147483647}, Range{"--time-scale", 0, 4294967295LL},
                         Range{"--frame-duration", 0, 2147483647}}) {
    const std::string range =
        " (a whole number from " + std::to_string(o.least) + " to " + std::to_string(o.most) + ")\n";
    for (const long long v : {o.least, o.most}) {
      const Outcome r = run("--no-progress --controls " + std::string(o.option) + " " + std::to_string(v),
                            HOST_TEST_PLUGIN);
      EXPECT_EQ(r.code, 0) << o.option << " " << v << ": " << r.err;
      EXPECT_NE(r.out.find("Gain"), std::string::npos) << o.option << " " << v;
    }
    for (const long long v : {o.least - 1, o.most + 1}) {
      const std::string given = std::string(o.option) + " " + std::to_string(v);
      const Outcome r = run("--no-progress --controls " + given, HOST_TEST_PLUGIN);
      EXPECT_EQ(r.code, 2) << given << ": " << r.err;
      EXPECT_EQ(r.err, "vortan_host: bad " + std::string(o.option) + ": " + std::to_string(v) + range +
                           "Run with --help for more information.\n")
          << given;
    }
  }
  const std::string s = scene(baseScene());
  for (const char* refused : {"0,3", "3,0", "65,3", "3,65", "65", "0"}) {
    const Outcome r = run("--no-progress -q -s " + s + " -f 0 -o f.%04d.png --downsample " + refused, HOST_TEST_PLUGIN);
    EXPECT_EQ(r.code, 2) << refused << ": " << r.err;
    EXPECT_EQ(r.err, "vortan_host: bad --downsample: " + std::string(refused) +
                         " (N or X,Y: whole numbers from 1 to 64)\n")
        << refused;
  }
  // On a comp 128 x 64, 64 is the most either way: it leaves 2 x 1 pixels.
  json large = baseScene();
  large["comp"]["width"] = 128;
  large["comp"]["height"] = 64;
  const std::string l = scene(large, "large.json");
  for (const char* taken : {"64", "64,64"}) {
    const Outcome r = run("--no-progress -q -s " + l + " -f 0 -o f.%04d.png --downsample " + taken, HOST_TEST_PLUGIN);
    EXPECT_EQ(r.code, 0) << taken << ": " << r.err;
    ImageRGBA img;
    std::string error;
    ASSERT_TRUE(readImage((dir / "f.0000.png").string(), img, error)) << taken << ": " << error;
    EXPECT_EQ(img.width, 2) << taken;
    EXPECT_EQ(img.height, 1) << taken;
    fs::remove(dir / "f.0000.png");
  }
}

// A control's value is checked to each end of what the control takes, and
// one past either end is refused (or, for a slider, clamped with a warning):
// a colour of 3 or 4 numbers, a popup choice from 1 to its count, a checkbox
// of 0 or 1, a layer by an id the comp has (0 for none) or by its name.
TEST_F(Messages, AControlValueIsTakenToEachEndOfWhatItTakes) {
  const std::string s = scene(baseScene());
  struct Case {
    const char* set;   // --set NAME=VALUE
    std::string said;  // all of stderr; a refusal exits 2
  };
  const std::string colour = "vortan_host: --set Colour: \"Colour\" is a colour: [r, g, b] from 0 to 1, not ";
  const std::string mode = "vortan_host: --set Mode: \"Mode\" takes one of its choices by name or number 1 to 10, not ";
  const std::string choices = " (1 \"Fill\", 2 \"Layer\", 3 \"Throw\", 4 \"Suite\", 5 \"Abort\", 6 \"Memory\", "
                              "7 \"Progress\", 8 \"Half\", 9 \"Null\", 10 \"Modal\")\n";
  const std::string opaque = "vortan_host: --set Opaque: \"Opaque\" is a checkbox: true, false, 1 or 0, not ";
  const std::string source = "vortan_host: --set Source: \"Source\" names the layer ";
  const Case cases[] = {
      {"Colour=[1,0,0.5]", ""},
      {"Colour=[0,1,0,0.25]", ""},
      {"Colour=[1.5,0,-0.25]",
       "vortan_host: warning: --set Colour: the colour component 1.5 of \"Colour\" lies outside 0 to 1: clamped to 1\n"
       "vortan_host: warning: --set Colour: the colour component -0.25 of \"Colour\" lies outside 0 to 1: clamped "
       "to 0\n"},
      {"Colour=[1,0]", colour + "[1,0]\n"},
      {"Colour=[1,0,0,1,1]", colour + "[1,0,0,1,1]\n"},
      {"Colour=[1,\"red\",0]", colour + "[1,\"red\",0]\n"},
      {"Colour=0.5", colour + "0.5\n"},
      {"Mode=1", ""},
      {"Mode=10", ""},
      {"Mode=Modal", ""},
      {"Mode=0", mode + "0" + choices},
      {"Mode=2.5", mode + "2.5" + choices},
      {"Opaque=0", ""},
      {"Opaque=1", ""},
      {"Opaque=false", ""},
      {"Opaque=2", opaque + "2\n"},
      {"Opaque=0.5", opaque + "0.5\n"},
      {"Source=0", ""},
      {"Source=5", ""},
      {"Source=Red", ""},
      {"Source=2", source + "id 2, and the comp has no such layer\n"},
      {"Source=-1", source + "id -1, and the comp has no such layer\n"},
      {"Source=5.5", source + "id 5.5, and the comp has no such layer\n"},
      {"Source=Blue", source + "\"Blue\", and the comp has no layer of that name\n"},
      {"Gain=0", ""},
      {"Gain=2", ""},
      {"Gain=2.25",
       "vortan_host: warning: --set Gain: 2.25 lies outside the valid range of \"Gain\" (0 to 2): clamped to 2, as the "
       "host's slider does\n"},
  };
  for (const Case& c : cases) {
    const Outcome r = run("-q --no-progress -s " + s + " --controls --set " + quoted(c.set), HOST_TEST_PLUGIN);
    const bool refused = c.said.rfind("vortan_host: warning:", 0) != 0 && !c.said.empty();
    EXPECT_EQ(r.code, refused ? 2 : 0) << c.set << ": " << r.err;
    EXPECT_EQ(r.err, c.said) << c.set;
  }
}

}  // namespace
}  // namespace vhost
