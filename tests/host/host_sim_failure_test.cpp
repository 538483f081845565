// A simulation that fails in the vortan_host program, as on a farm node where
// the exit code and the summary are all anyone reads: a step the device
// faults (the CPU device layer's launch fault, as a GPU fault would be), a
// simulation whose solver the device has no room for and a machine without a
// usable GPU make frames with errors, with their cause said once, and the
// run exits 1; a press after a frame that failed is not carried out.
#include "program_fixture.h"

#include <gtest/gtest.h>

#include <regex>

namespace vhost {
namespace {

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class SimFailure : public ProgramFixture {
 protected:
  // Vortan on the small comp, run after `before` (variables of the device
  // layer, a ulimit) in the test's folder.
  Outcome runAfter(const std::string& before, const std::string& args) {
    const std::string cmd = "cd " + quoted(dir.string()) + " && " + before + " " + VORTAN_HOST_EXE + " -p " +
                            quoted(VORTAN_PLUGIN) + " -s " + quoted(scene(smallSmokeComp())) +
                            " --no-progress --downsample 4 -o f.%04d.png " + args + " >out.txt 2>err.txt";
    const int status = std::system(cmd.c_str());
    Outcome r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = slurp(dir / "out.txt");
    r.err = slurp(dir / "err.txt");
    return r;
  }
};

// A step the device faults latches the simulation's fault: from that frame
// on every frame is written as the stopped-simulation notice and counted as
// a frame with an error, under one cause in the notice's words, and the run
// exits 1. The catch-up's own line is the developer's: said with -v only.
TEST_F(SimFailure, AStepTheDeviceFaultsFailsTheRun) {
  const Outcome verbose = runAfter("NMB_FAIL_LAUNCH_NTH=500", "-f 0-2 -v");
  EXPECT_EQ(verbose.code, 1) << verbose.err;
  EXPECT_TRUE(std::regex_search(verbose.err, std::regex("\nvortan_host: Vortan: catch-up: step failed at frame [0-2] "
                                                        "\\(last good=-?[0-9]+, kind=2, ")))
      << verbose.err;
  const Outcome r = runAfter("NMB_FAIL_LAUNCH_NTH=500", "-f 0-2");
  EXPECT_EQ(r.code, 1) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex("the simulation stopped at frame ([0-2])"))) << r.err;
  const int stopped = std::stoi(m[1]);
  const std::string cause = "Vortan: the simulation stopped at frame " + m[1].str() +
                            ". The GPU reported an error. Change a setting, or press Reset to try again.";
  EXPECT_NE(r.err.find("vortan_host: " + std::to_string(3 - stopped) + " of 3 frames had errors: " + cause +
                       " (first at frame " + m[1].str() + ")\n"),
            std::string::npos)
      << "every frame from the failed one on, under one cause\n" << r.err;
  EXPECT_NE(r.err.find("frames written (" + std::to_string(3 - stopped) + " with errors), 0 failed"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(occurrences(r.err, "had errors"), 1u) << r.err;
  EXPECT_EQ(r.err.find("catch-up: step failed"), std::string::npos) << "a developer's line\n" << r.err;
  EXPECT_EQ(images().size(), 3u) << "the notice frames are written";
}

// A frame written without its simulation counts as a frame with an error,
// under one cause with advice that holds at the settings given. A device
// with no room for the solver: said once while the frames render and once
// in the summary, never as a lower Voxel Scale (the solver needs as much at
// the lowest), but Color From Layer when it is on. No usable GPU: the
// notice the frames are drawn with (the lines the message holds), and no
// word of memory.
TEST_F(SimFailure, AFrameWithoutItsSimulationFailsTheRun) {
  const std::string freeMemory = "the simulation could not be created: the GPU has too little free memory for it. ";
  const std::string elsewhere = "Free GPU memory (close other programs that use the GPU) or render on a GPU with more "
                                "memory.";
  struct Case {
    const char* before;
    const char* set;
    std::string cause;
    size_t said;  // times the cause is said in all
  };
  const Case cases[] = {
      {"NMB_DEVICE_MEMORY_MB=580", "", freeMemory + elsewhere, 2},
      {"NMB_DEVICE_MEMORY_MB=580", "--set 'Color From Layer=1'",
       freeMemory + "Turn off Color From Layer (its colour channels need more memory), or: " + elsewhere, 2},
      {"NMB_DEVICE_COUNT=0", "",
       "Vortan couldn't find an NVIDIA GPU. Vortan runs its simulation on an NVIDIA graphics card (CUDA), and there "
       "doesn't seem to be one on this machine.",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.before) + " " + c.set);
    const Outcome r = runAfter(c.before, std::string("-f 0-2 ") + c.set);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("vortan_host: 3 of 3 frames had errors: " + c.cause + " (first at frame 0)\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(occurrences(r.err, c.cause), c.said) << r.err;
    EXPECT_EQ(occurrences(r.err, "free memory"), c.cause.find("free memory") == std::string::npos ? 0u : c.said)
        << r.err;
    EXPECT_EQ(r.err.find("Voxel Scale"), std::string::npos) << r.err;
    EXPECT_EQ(images().size(), 3u);
  }
}

// A press after a frame that failed is not carried out, and a line says so:
// under a file-size limit the device layer's memory cannot grow, frame 0
// fails, and its Export@0 writes nothing and asks nothing (its words would
// blame GPU memory for the limit). The run exits 1 for the frames.
TEST_F(SimFailure, APressAfterAFailedFrameIsNotCarriedOut) {
  const Outcome r =
      runAfter("ulimit -f 200 &&", "-f 0 --press Export@0 --dialog " + quoted("save=" + (dir / "p.vdb").string()));
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("vortan_host: frame 0 failed: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("vortan_host: --press Export@0 was not carried out: frame 0, which it comes after, failed\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("Vortan VDB Export"), std::string::npos) << "no dialog of the export\n" << r.err;
  EXPECT_EQ(r.err.find("Out of GPU memory"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir / "p.0000.vdb"));
}

}  // namespace
}  // namespace vhost
