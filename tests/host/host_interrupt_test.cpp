// Output frames are never left half-written: a run stopped by Ctrl-C or
// SIGTERM says so at once, finishes or drops the frame in hand, says how far
// it got and exits as a shell reports the signal (130, 143); a frame that cannot be written
// whole (a full disk) leaves no file under its name and keeps the one it
// would have replaced; a stale temporary of a frame is cleaned up.
#include "frame_file.h"
#include "image_io.h"
#include "program_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

namespace vhost {
namespace {

// Frames large enough that writing one takes a while, many more than a
// test waits for; the plug-in polls the user's cancel while it works.
json slowComp() {
  return json::parse(R"({
    "comp": {"width": 1200, "height": 900, "fps": 24, "duration": 20},
    "layers": [{"id": 1, "name": "Base", "type": "solid", "color": [0.5, 0.25, 0.75, 1],
                "effects": [{"controls": {"Mode": "Progress", "Colour": [0.2, 0.6, 0.9]}}]}]
  })");
}

class Interrupt : public ProgramFixture {
 protected:
  std::vector<std::string> partials() const {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (e.path().filename().string().find(".partial") != std::string::npos) names.push_back(e.path());
    return names;
  }
};

TEST_F(Interrupt, ASignalStopsTheRunWithEveryFrameWholeAndASummary) {
  const std::string s = scene(slowComp());
  const std::pair<int, int> cases[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}};
  for (const auto& [sig, code] : cases) {
    fs::remove_all(dir / "out");
    fs::remove(dir / "err.txt");  // the last run's lines are not this one's
    const pid_t pid = start({"-p", HOST_TEST_PLUGIN, "-s", s, "-o", "out/f.%04d.png"});
    ASSERT_TRUE(waitFor(pid, "frame 1 of 480 (comp frame 0) done")) << slurp(dir / "err.txt");
    ::kill(pid, sig);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const std::string err = slurp(dir / "err.txt");
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << ": " << err;
    EXPECT_EQ(WEXITSTATUS(status), code) << err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(err, m, std::regex("vortan_host: interrupted after frame ([0-9]+) of 480\n")))
        << err;
    const int done = std::stoi(m[1]);
    EXPECT_GE(done, 1) << err;
    EXPECT_NE(err.find("vortan_host: " + std::to_string(done) + " frame"), std::string::npos)
        << "the summary counts the same frames: " << err;
    // Exactly the frames said, each whole; nothing else under a frame's name or beside it.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir / "out")) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), size_t(done)) << err;
    for (int f = 0; f < done; ++f) {
      char name[32];
      std::snprintf(name, sizeof name, "f.%04d.png", f);
      EXPECT_EQ(names[size_t(f)], name);
      ImageRGBA img;
      std::string why;
      EXPECT_TRUE(readImage((dir / "out" / name).string(), img, why)) << why;
      EXPECT_EQ(img.width, 1200);
      EXPECT_EQ(img.height, 900);
    }
    EXPECT_TRUE(partials().empty()) << partials().front();
    // The cancel the host asked for is no error of the plug-in's.
    EXPECT_EQ(err.find("the plug-in returned"), std::string::npos) << err;
    EXPECT_EQ(err.find("517"), std::string::npos) << err;
    EXPECT_EQ(err.find("the plug-in stopped"), std::string::npos) << "a note for the cancel asked for: " << err;
  }
}

// The first signal is answered at once, not when the frame in hand ends: a
// line says that the run stops after that frame and that a second signal
// stops it now, with no progress lines to carry it (--no-progress).
TEST_F(Interrupt, TheFirstSignalIsSaidAtOnceWhileTheFrameIsInHand) {
  // Frames that take a while to write; a frame being written is finished.
  json j = slowComp();
  j["comp"]["width"] = 2400;
  j["comp"]["height"] = 1800;
  j["layers"][0]["effects"][0]["controls"]["Mode"] = "Fill";
  const std::string s = scene(j);
  const std::pair<int, std::string> cases[] = {{SIGINT, "Ctrl-C"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};
  for (const auto& [sig, name] : cases) {
    SCOPED_TRACE(name);
    fs::remove_all(dir / "out");
    fs::remove(dir / "err.txt");
    const pid_t pid = start({"-p", HOST_TEST_PLUGIN, "-s", s, "-b", "16", "--no-progress", "-o", "out/f.%04d.png"});
    // Frame 1 is being written: it is in hand, and is finished whatever comes.
    const fs::path frame = dir / "out" / "f.0001.png";
    while (!fs::exists(partialPathOf(frame.string()))) {
      int status = 0;
      ASSERT_NE(::waitpid(pid, &status, WNOHANG), pid) << slurp(dir / "err.txt");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::string said = "vortan_host: " + name + ": the run stops after the frame in hand; a second " + name +
                             " stops it now\n";
    const auto sent = std::chrono::steady_clock::now();
    ::kill(pid, sig);
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() - sent < std::chrono::seconds(3)) {
      seen = slurp(dir / "err.txt").find(said) != std::string::npos;
      // Looked at after the line was seen: the frame in hand is not written yet.
      if (seen) {
        EXPECT_FALSE(fs::exists(frame)) << "the line came once the frame was written";
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    EXPECT_TRUE(seen) << "nothing said within 3 s of the signal: " << slurp(dir / "err.txt");
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const std::string err = slurp(dir / "err.txt");
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << ": " << err;
    EXPECT_EQ(WEXITSTATUS(status), 128 + sig) << err;
    // Said once, before the summary; the frame in hand was finished after it.
    const size_t at = err.find(said), summary = err.find("vortan_host: interrupted after frame 2 of 480\n");
    EXPECT_EQ(err.find(said, at + 1), std::string::npos) << err;
    EXPECT_NE(summary, std::string::npos) << err;
    EXPECT_LT(at, summary) << err;
    EXPECT_TRUE(fs::exists(frame)) << err;
  }
}

// A second signal ends the run at once, the frame in hand dropped, with a
// last line that says how far it got; no temporary is left behind.
TEST_F(Interrupt, ASecondSignalStopsAtOnceWithALastLine) {
  // Frames that do not stop at a cancel: the frame in hand after the first
  // signal is still being made when the second comes.
  json j = slowComp();
  j["layers"][0]["effects"][0]["controls"]["Mode"] = "Fill";
  const std::string s = scene(j);
  const std::pair<int, std::string> cases[] = {{SIGINT, "Ctrl-C"}, {SIGHUP, "SIGHUP"}};
  for (const auto& [sig, name] : cases) {
    fs::remove_all(dir / "out");
    fs::remove(dir / "err.txt");
    const pid_t pid = start({"-p", HOST_TEST_PLUGIN, "-s", s, "-b", "16", "-o", "out/f.%04d.png"});
    ASSERT_TRUE(waitFor(pid, "frame 2 of 480 (comp frame 1) done")) << slurp(dir / "err.txt");
    ::kill(pid, sig);
    // A signal sent while the same one is pending would merge with it.
    waitUntilDelivered(pid, sig);
    ::kill(pid, sig);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const std::string err = slurp(dir / "err.txt");
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << ": " << err;
    EXPECT_EQ(WEXITSTATUS(status), 128 + sig) << err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(err, m, std::regex("vortan_host: stopped at once by a second " + name +
                                                     " after frame ([0-9]+) of 480 \\(([0-9]+) written; the frame "
                                                     "in hand dropped\\)\n")))
        << err;
    EXPECT_GE(std::stoi(m[1]), 2) << err;
    EXPECT_EQ(m[1], m[2]) << "every finished frame was written: " << err;
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir / "out")) files += e.path().extension() == ".png";
    EXPECT_EQ(files, size_t(std::stoi(m[2]))) << err;
    EXPECT_TRUE(partials().empty()) << partials().front();
  }
}

// A second signal while a frame's temporary is being written removes that
// temporary before the program ends: the frames written before it stay
// whole under their names, and nothing else is left in the output folder.
// The host holds frame 1 written under its temporary name (the tests' hold
// on a write), so both signals come while its write is under way on a
// machine of any speed.
TEST_F(Interrupt, ASecondSignalDuringAFrameWriteLeavesNoTemporary) {
  json j = slowComp();
  j["comp"]["width"] = 160;
  j["comp"]["height"] = 100;
  j["comp"]["duration"] = 2;
  j["layers"][0]["effects"][0]["controls"]["Mode"] = "Fill";
  j["layers"][0]["effects"][0]["controls"]["Opaque"] = false;
  const std::string s = scene(j);
  ASSERT_EQ(::setenv("VORTAN_HOST_TEST_HOLD_WRITE", "f.0001.png", 1), 0);
  struct Unset {
    ~Unset() { ::unsetenv("VORTAN_HOST_TEST_HOLD_WRITE"); }
  } unset;
  const std::pair<int, std::string> cases[] = {{SIGINT, "Ctrl-C"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};
  for (const auto& [sig, name] : cases) {
    SCOPED_TRACE(name);
    const fs::path partial = partialPathOf((dir / "out" / "f.0001.png").string());
    fs::remove_all(dir / "out");
    fs::remove(dir / "err.txt");
    const pid_t pid = start({"-p", HOST_TEST_PLUGIN, "-s", s, "-b", "16", "--no-progress", "-o", "out/f.%04d.png"});
    int status = 0;
    while (!fs::exists(partial)) {
      ASSERT_NE(::waitpid(pid, &status, WNOHANG), pid) << slurp(dir / "err.txt");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::kill(pid, sig);
    // The first one taken (its line written) before the second is sent.
    ASSERT_TRUE(waitFor(pid, "a second " + name + " stops it now\n")) << slurp(dir / "err.txt");
    ASSERT_TRUE(fs::exists(partial)) << "frame 1's write is held until the second signal";
    ::kill(pid, sig);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const std::string err = slurp(dir / "err.txt");
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << ": " << err;
    EXPECT_EQ(WEXITSTATUS(status), 128 + sig) << err;
    // Frame 0 done and written, frame 1 the one in hand; the line is the last.
    const std::string last = "vortan_host: stopped at once by a second " + name +
                             " after frame 1 of 48 (1 written; the frame in hand dropped)\n";
    ASSERT_GE(err.size(), last.size()) << err;
    EXPECT_EQ(err.substr(err.size() - last.size()), last) << err;
    EXPECT_EQ(err.find("interrupted after"), std::string::npos) << "no summary after a second signal: " << err;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir / "out")) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"f.0000.png"}) << err;
    ImageRGBA img;
    std::string why;
    ASSERT_TRUE(readImage((dir / "out" / "f.0000.png").string(), img, why)) << why;
    ASSERT_EQ(img.width, 160);
    ASSERT_EQ(img.height, 100);
    for (size_t at : {size_t(0), img.pixels.size() - 4}) {
      EXPECT_NEAR(img.pixels[at + 0], 0.2f, 0.003f) << at;
      EXPECT_NEAR(img.pixels[at + 1], 0.6f, 0.003f) << at;
      EXPECT_NEAR(img.pixels[at + 2], 0.9f, 0.003f) << at;
      EXPECT_NEAR(img.pixels[at + 3], 0.5f, 0.003f) << at;
    }
  }
}

// A file-size limit (ulimit -f) that a frame crosses would end the program
// by SIGXFSZ without a word: the write fails instead, the run goes on to its
// summary, and a last line names the limit; the exit is not 0.
TEST_F(Interrupt, AFileSizeLimitIsSaidAndFailsTheRun) {
  const std::string s = scene(slowComp());
  const std::string cmd = "cd " + quoted(dir.string()) + " && ulimit -f 4 && " + VORTAN_HOST_EXE + " -p " +
                          quoted(HOST_TEST_PLUGIN) + " -s " + quoted(s) +
                          " -q --no-progress -f 0-1 -o f.%04d.png 2>err.txt";
  const int status = std::system(cmd.c_str());
  const std::string err = slurp(dir / "err.txt");
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << ": " << err;
  EXPECT_EQ(WEXITSTATUS(status), 1) << err;
  EXPECT_NE(err.find("frame 0 failed: cannot write "), std::string::npos) << err;
  EXPECT_TRUE(std::regex_search(err, std::regex("\nvortan_host: a file reached the file-size limit \\(ulimit -f: "
                                                "[0-9]+ bytes\\) and could not grow: .*ulimit -f unlimited")))
      << err;
  EXPECT_TRUE(images().empty());
  EXPECT_TRUE(partials().empty()) << partials().front();
}

// A file-size limit stands in for a full disk: the writes of a frame fail
// part-way through.
TEST_F(Interrupt, AFrameThatCannotBeWrittenWholeLeavesNoFileUnderItsName) {
  const std::string s = scene(slowComp());
  std::ofstream(dir / "f.0001.png") << "the frame of an earlier run";
  const std::string cmd = "cd " + quoted(dir.string()) + " && trap '' XFSZ && ulimit -f 4 && " +
                          VORTAN_HOST_EXE + " -p " + quoted(HOST_TEST_PLUGIN) + " -s " + quoted(s) +
                          " -q --no-progress -f 0-1 -o f.%04d.png 2>err.txt";
  const int status = std::system(cmd.c_str());
  const std::string err = slurp(dir / "err.txt");
  EXPECT_EQ(WEXITSTATUS(status), 1) << err;
  EXPECT_NE(err.find("frame 0 failed: cannot write "), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(dir / "f.0000.png")) << err;
  EXPECT_TRUE(slurp(dir / "f.0001.png") == "the frame of an earlier run") << "the frame it would replace is kept";
  EXPECT_TRUE(partials().empty()) << partials().front();
}

// A temporary left by a run that died is replaced by the frame's own and
// then gone; the EXR frames go the same way.
TEST_F(Interrupt, AStaleTemporaryOfAFrameIsCleanedUp) {
  json j = slowComp();
  j["comp"]["width"] = 40;
  j["comp"]["height"] = 24;
  const std::string s = scene(j);
  for (const char* name : {"f.0003.png", "f.0003.exr"}) {
    const std::string partial = partialPathOf((dir / name).string());
    EXPECT_EQ(fs::path(partial).parent_path(), dir) << "beside the frame";
    std::ofstream(partial) << "half a frame";
    const std::string ext = fs::path(name).extension();
    const Outcome r = run("-q --no-progress -s " + s + " -f 3 -b " + (ext == ".exr" ? "32" : "16") +
                              " -o f.%04d" + ext,
                          HOST_TEST_PLUGIN);
    EXPECT_EQ(r.code, 0) << r.err;
    ImageRGBA img;
    std::string why;
    EXPECT_TRUE(readImage((dir / name).string(), img, why)) << why;
    EXPECT_EQ(img.width, 40);
    EXPECT_FALSE(fs::exists(partial)) << partial;
  }
}

}  // namespace
}  // namespace vhost
