// The vortan_host program's exit codes as a script sees them, and what it
// says while and after it works: a bad option exits 2 (never the
// command-line library's own numbers), an output folder that cannot be
// written is refused before the plug-in is even loaded, --controls needs no
// scene, and the progress shows the plug-in's own count and ends with a
// summary.
#include "host_fixture.h"
#include "program_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <regex>

namespace vhost {
namespace {

class ProgramExit : public ProgramFixture {
 protected:
  Outcome run(const std::string& args, const std::string& plugin = HOST_TEST_PLUGIN) {
    return ProgramFixture::run(args, plugin);
  }
};

TEST_F(ProgramExit, ABadOptionExitsTwoWithTheReason) {
  const std::string s = " -s " + scene(baseScene()) + " -o f.%04d.png";
  const std::pair<std::string, std::string> cases[] = {
      {"--no-such-option" + s, "--no-such-option"},
      {"-b 7" + s, "-b"},
      {"--threads 0" + s, "--threads"},
      {"--threads many" + s, "--threads"},
      {"--abort-at-poll -3" + s, "--abort-at-poll"},
      {"-f", "frames"},  // a value missing at the end
      {"--still extra" + s, "extra"},
      {"--downsample 0" + s, "--downsample"},
      {"-f 5-2" + s, "--frames"},
      {"-o f.%04d.tif -s " + scene(baseScene()), ".tif"},
  };
  for (const auto& [args, named] : cases) {
    const Outcome r = run("-q --no-progress " + args);
    EXPECT_EQ(r.code, 2) << args << ": " << r.err;
    EXPECT_NE(r.err.find(named), std::string::npos) << args << ": " << r.err;
    EXPECT_TRUE(images().empty()) << args;
  }
  // Without -p at all, and asking for help or the version, which are not mistakes.
  const std::string cmd = "cd " + quoted(dir.string()) + " && " + VORTAN_HOST_EXE + " -s " + scene(baseScene()) +
                          " >out.txt 2>err.txt";
  const int status = std::system(cmd.c_str());
  EXPECT_EQ(WEXITSTATUS(status), 2) << slurp(dir / "err.txt");
  EXPECT_EQ(run("--help").code, 0);
  EXPECT_EQ(run("--version").code, 0);
}

// Whether this process can make a file in a folder: the permission bits do
// not tell for root.
bool canWriteIn(const fs::path& folder) {
  const fs::path probe = folder / "probe_from_the_test";
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return false;
  ::close(fd);
  fs::remove(probe);
  return true;
}

// An existing folder that takes no files is refused before the plug-in is
// loaded (a plug-in that does not exist would say so first otherwise): a
// system folder refuses new files whoever asks, a read-only folder refuses
// them to anyone but root. One that takes files gets the frames.
TEST_F(ProgramExit, AnOutputFolderThatCannotBeWrittenIsRefusedBeforeTheFirstFrame) {
  const std::string s = scene(baseScene());
  fs::create_directories(dir / "locked");
  ::chmod((dir / "locked").c_str(), 0555);
  struct Case {
    fs::path folder;
    bool writable;
  };
  const Case cases[] = {
      {"/proc", false},
      {dir / "locked", canWriteIn(dir / "locked")},
      {dir / "open", true},
  };
  fs::create_directories(dir / "open");
  for (const Case& c : cases) {
    const std::string out = (c.folder / "f.%04d.png").string();
    const Outcome refused = run("-q --no-progress -s " + s + " -f 0-1 -o " + quoted(out), "/no/such/plugin.so");
    EXPECT_EQ(refused.code, c.writable ? 1 : 2) << c.folder << ": " << refused.err;
    const std::string said = "the output folder \"" + c.folder.string() + "\" cannot be written";
    EXPECT_EQ(refused.err.find(said) != std::string::npos, !c.writable) << c.folder << ": " << refused.err;
    EXPECT_EQ(refused.err.find("/no/such/plugin.so") != std::string::npos, c.writable) << refused.err;
    if (!c.writable) continue;
    const Outcome r = run("-q --no-progress -s " + s + " -f 0-1 -o " + quoted(out));
    EXPECT_EQ(r.code, 0) << c.folder << ": " << r.err;
    EXPECT_TRUE(fs::exists(c.folder / "f.0001.png")) << c.folder;
  }
  ::chmod((dir / "locked").c_str(), 0755);
}

// A frame is written under a temporary name 9 characters longer than its
// own (".f.0002.png.partial"), so a name within 9 characters of the file
// system's limit would fail only once the frame is made: it is refused before
// the plug-in is loaded, with the limit; the longest name of the run counts
// (frame 10 has one digit more than frame 9 under %d). A name whose
// temporary fits is written.
TEST_F(ProgramExit, AnOutputNameTooLongForTheFileSystemIsRefusedBeforeThePluginLoads) {
  const long nameMax = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  ASSERT_GT(nameMax, 20);
  const std::string s = scene(baseScene());
  struct Case {
    size_t stem;  // characters before the frame field
    std::string field, frames;
    int frame;  // the frame whose name is the longest
    bool fits;
  };
  const size_t most = size_t(nameMax);
  const Case cases[] = {
      {most - 18, ".%04d.png", "0-1", 1, true},    // the temporary exactly at the limit
      {most - 17, ".%04d.png", "0-1", 1, false},   // one past it
      {most - 9, ".####.png", "2", 2, false},      // the name itself at the limit
      {most - 15, ".%d.png", "8-9", 9, true},      // one digit: 6 + 9 characters more
      {most - 15, ".%d.png", "9-10", 10, false},  // the last frame's two digits: one past
  };
  for (const Case& c : cases) {
    const std::string output = std::string(c.stem, 'n') + c.field;
    char frame[16];
    std::snprintf(frame, sizeof frame, c.field == ".%d.png" ? "%d" : "%04d", c.frame);
    const size_t name = c.stem + 5 + std::strlen(frame);
    const Outcome refused = run("-q --no-progress -s " + s + " -f " + c.frames + " -o " + output, "/no/such/plugin.so");
    if (c.fits) {
      EXPECT_NE(refused.err.find("/no/such/plugin.so"), std::string::npos) << name << ": " << refused.err;
      const Outcome r = run("-q --no-progress -s " + s + " -f " + c.frames + " -o " + output);
      EXPECT_EQ(r.code, 0) << name << ": " << r.err;
      EXPECT_EQ(images().size(), 2u) << name;
      for (const std::string& image : images()) fs::remove(dir / image);
      continue;
    }
    EXPECT_EQ(refused.code, 2) << name << ": " << refused.err;
    EXPECT_EQ(refused.err, "vortan_host: --output \"" + output + "\": frame " + std::to_string(c.frame) +
                               "'s file name is " + std::to_string(name) +
                               " characters long and the temporary name it is first written under " +
                               std::to_string(name + 9) + ", while a name in its folder may have at most " +
                               std::to_string(nameMax) + " (NAME_MAX): shorten the name\n");
    EXPECT_TRUE(images().empty()) << name;
  }
}

// A path's length is compared before anything on the disk is looked at: an
// output whose temporary path (".f.0001.png.partial" in its folder) is one
// past the system's PATH_MAX is refused with the limit, before the plug-in
// loads and with no folder made; one whose temporary path is exactly at the
// limit is written. The folders are new and deep, each name within NAME_MAX.
TEST_F(ProgramExit, AnOutputPathPastPathMaxIsRefusedBeforeAnyFolderIsMade) {
  const long pathMax = ::pathconf(dir.c_str(), _PC_PATH_MAX);
  ASSERT_GT(pathMax, 1000);
  const std::string s = scene(baseScene());
  for (const bool fits : {false, true}) {
    const std::string segment(240, fits ? 'a' : 'b');
    // The temporary path: folder + "/." + stem + ".0001.png" + ".partial".
    const size_t temporary = size_t(pathMax) - (fits ? 1 : 0), fixed = 2 + 9 + 8;
    std::string folder = segment;
    while (folder.size() + 1 + segment.size() + fixed + 200 <= temporary) folder += "/" + segment;
    const size_t stem = temporary - fixed - folder.size();
    ASSERT_LE(stem + 18, 255u);
    const std::string output = folder + "/" + std::string(stem, 'n') + ".%04d.png";
    const size_t path = folder.size() + 1 + stem + 9;
    SCOPED_TRACE(fits ? "at the limit" : "one past it");
    const Outcome r =
        run("-q --no-progress -s " + s + " -f 0-1 -o " + output, fits ? HOST_TEST_PLUGIN : "/no/such/plugin.so");
    if (fits) {
      EXPECT_EQ(r.code, 0) << r.err;
      // Looked up from inside the tree: the whole path is too long from here.
      const int at = ::open((dir / segment).c_str(), O_RDONLY | O_DIRECTORY);
      EXPECT_GE(at, 0);
      struct stat st {};
      const std::string rest = output.substr(segment.size() + 1);
      if (at >= 0) {
        EXPECT_EQ(::fstatat(at, (rest.substr(0, rest.size() - 9) + ".0001.png").c_str(), &st, 0), 0)
            << "frame 1 is written";
        ::close(at);
      }
    } else {
      EXPECT_EQ(r.code, 2) << r.err;
      EXPECT_EQ(r.err, "vortan_host: --output \"" + output + "\": frame 1's path is " + std::to_string(path) +
                           " characters long and the temporary path it is first written under " +
                           std::to_string(temporary) + ", while a path may have at most " +
                           std::to_string(pathMax - 1) + " (PATH_MAX): shorten the path\n");
      EXPECT_FALSE(fs::exists(dir / segment)) << "a folder was made for a refused output";
    }
    // The tree is too deep for the fixture's clean-up by full paths.
    EXPECT_EQ(std::system(("cd " + quoted(dir.string()) + " && rm -rf " + segment).c_str()), 0);
  }
}

// --controls lists the plug-in's controls with their defaults without a
// scene; a render still needs one.
TEST_F(ProgramExit, ControlsNeedNoScene) {
  Outcome r = run("--controls");
  EXPECT_EQ(r.code, 0) << r.err;
  for (const char* line : {"2\tfloat\tGain\tNMBT Host Test-0002\t1\tdefault 1\trange 0 to 2\n",
                           "\tchoices 1 Fill | 2 Layer | 3 Throw |"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << " in\n" << r.out;
  r = run("-q -f 0");
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("--scene is required to render"), std::string::npos) << r.err;
  EXPECT_TRUE(images().empty());
}

// On a log (not a terminal): the plug-in's progress within a frame, a line a
// frame with the time it took (three frames give no basis for the time
// left: none is said), and a summary.
TEST_F(ProgramExit, ProgressShowsThePluginsCountAndEndsWithASummary) {
  json j = baseScene();
  j["layers"][1]["effects"][0]["controls"]["Mode"] = "Progress";
  const Outcome r = run("-s " + scene(j) + " -f 2-4 -o out/f.%04d.png");
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string t = "[0-9]+:[0-9][0-9]";
  for (const std::string said :
       {"vortan_host: frame 1 of 3 \\(comp frame 2\\): " + t + " on it, the plug-in at 1 of 10\n",
        "vortan_host: frame 1 of 3 \\(comp frame 2\\) done in " + t + " \\| " + t + " elapsed\n",
        "vortan_host: frame 3 of 3 \\(comp frame 4\\) done in " + t + " \\| " + t + " elapsed\n",
        "vortan_host: 3 frames written, 0 failed, in " + t + " \\(" + t + " a frame on average\\), to " +
            (dir / "out").string() + "\n"})
    EXPECT_TRUE(std::regex_search(r.err, std::regex(said))) << said << " in\n" << r.err;
  EXPECT_NE(r.err.find("vortan_host: loaded \"Host Test\" (NMBT Host Test)\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("out flags 0x"), std::string::npos) << "a developer's line without -v: " << r.err;
  EXPECT_NE(run("-v -s " + scene(j) + " -f 2 -o out/f.%04d.png").err.find("out flags 0x"), std::string::npos);
}

}  // namespace
}  // namespace vhost
