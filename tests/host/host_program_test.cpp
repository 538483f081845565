// The vortan_host program as a user meets it: what it refuses before any
// work (with the reason on stderr and a non-zero exit code), what it writes,
// and what it says.
#include "host_fixture.h"
#include "output_pattern.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace vhost {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Outcome {
  int code = -1;
  std::string out, err;
};

std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("vortan_host_program_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string scene(const json& j, const std::string& name = "scene.json") {
    std::ofstream(dir / name) << j.dump(2);
    return (dir / name).string();
  }
  // Runs the program in the test's folder with these arguments.
  Outcome run(const std::string& args, const std::string& plugin = HOST_TEST_PLUGIN) {
    const std::string cmd = "cd " + quoted(dir.string()) + " && " + std::string(VORTAN_HOST_EXE) + " -p " +
                            quoted(plugin) + " " + args + " >out.txt 2>err.txt";
    Outcome r;
    const int status = std::system(cmd.c_str());
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = slurp(dir / "out.txt");
    r.err = slurp(dir / "err.txt");
    return r;
  }
  std::vector<std::string> images() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().extension() == ".png" || e.path().extension() == ".exr") names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::path dir;
};

// ------------------------------------------------------------ output names
TEST(OutputPatternNames, OneFrameFieldIsAcceptedAndAnyOtherConversionRefused) {
  struct Case {
    const char* pattern;
    const char* frame7;  // null: refused
    const char* named;   // the text the refusal names
  };
  const Case cases[] = {
      {"f.%04d.png", "f.0007.png", nullptr},
      {"f.%d.png", "f.7.png", nullptr},
      {"f.####.png", "f.0007.png", nullptr},
      {"f.#.exr", "f.7.exr", nullptr},
      {"100%%_%03d.png", "100%_007.png", nullptr},
      {"still.png", "still.png", nullptr},
      {"x_%s.png", nullptr, "%s"},
      {"x_%04d_%d.png", nullptr, "%d"},
      {"x_##_%04d.png", nullptr, "%04d"},
      {"x_%4d.png", nullptr, "%4d"},
      {"x_%n.png", nullptr, "%n"},
      {"x_%.2f.png", nullptr, "%.2f"},
      {"x_%", nullptr, "%"},
  };
  for (const Case& c : cases) {
    OutputPattern p;
    std::string error;
    const bool ok = OutputPattern::parse(c.pattern, p, error);
    if (c.frame7) {
      ASSERT_TRUE(ok) << c.pattern << ": " << error;
      EXPECT_EQ(p.path(7), c.frame7) << c.pattern;
    } else {
      EXPECT_FALSE(ok) << c.pattern;
      EXPECT_NE(error.find(std::string("\"") + c.named + "\""), std::string::npos) << c.pattern << ": " << error;
    }
  }
}

TEST_F(Program, AnOutputPatternIsNeverAFormatAndSeveralFramesNeverShareAFile) {
  const std::string s = scene(baseScene());
  Outcome r = run("-q --no-progress -s " + s + " -f 0-1 -o 'x_%s.png'");
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_NE(r.err.find("\"%s\" is not a frame number field"), std::string::npos) << r.err;
  EXPECT_TRUE(images().empty());

  r = run("-q --no-progress -s " + s + " -f 0-2 -o same.png");
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("has no frame number field"), std::string::npos) << r.err;
  EXPECT_TRUE(images().empty());

  r = run("-q --no-progress -s " + s + " -f 3 -o one.png");
  EXPECT_EQ(r.code, 0) << r.err;
  r = run("-q --no-progress -s " + s + " -f 1-2 -o 'h.###.png'");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(images(), (std::vector<std::string>{"h.001.png", "h.002.png", "one.png"}));
}

// The frames' folder is made (or refused) before the plug-in is even loaded.
TEST_F(Program, TheOutputFolderIsReadyBeforeTheFirstFrame) {
  const std::string s = scene(baseScene());
  std::ofstream(dir / "blocker") << "a file, not a folder";
  Outcome r = run("-q --no-progress -s " + s + " -o blocker/f.%04d.png", "/no/such/plugin.so");
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("output folder"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("cannot load plug-in"), std::string::npos) << r.err;

  r = run("-q --no-progress -s " + s + " -f 0 -o new/deeper/f.%04d.png");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir / "new/deeper/f.0000.png"));
}

TEST_F(Program, AboutOnlyPrints) {
  const Outcome r = run("-q -s " + scene(baseScene()) + " --about");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Host Test v1.0.2\n");
  EXPECT_TRUE(images().empty()) << "--about rendered frames";
}

TEST_F(Program, AChangeOrPressThePluginCannotTakeSaysWhy) {
  const std::string s = scene(baseScene());
  const std::pair<std::string, std::string> cases[] = {
      {"--press Nope", "--press Nope: no control \"Nope\""},
      {"--change Nope=1", "--change Nope=1: no control \"Nope\""},
      {"--press Gain", "\"Gain\" is a float control, not a button"},
      {"--change Mode=Sideways", "\"Sideways\" is not a choice of \"Mode\""},
  };
  for (const auto& [args, said] : cases) {
    const Outcome r = run("-q --no-progress -s " + s + " -f 0 " + args);
    EXPECT_EQ(r.code, 3) << args;
    EXPECT_NE(r.err.find(said), std::string::npos) << args << ": " << r.err;
  }
  // A button by its label, as the user sees it.
  const Outcome r = run("-q --no-progress -s " + s + " -f 0 --press 'Press Me'");
  EXPECT_EQ(r.code, 0) << r.err;
}

// A plug-in that does not declare threaded rendering never renders two frames
// at once (the partner fails a render that overlaps another); one that does
// gets the threads asked for. Either way every frame lands in its own file.
TEST_F(Program, ThreadsFollowThePluginsFlags) {
  json j = baseScene();
  j["comp"]["duration"] = 0.25;  // 6 frames
  j["layers"][1]["effects"][0]["controls"]["Gain"] = {{"keys", {{0, 0.0}, {0.25, 1.5}}}};
  const std::string s = scene(j);
  for (const char* plugin : {HOST_TEST_PARTNER, HOST_TEST_PLUGIN}) {
    const bool declares = std::string(plugin) == HOST_TEST_PLUGIN;
    const Outcome r = run("-q --no-progress -s " + s + " --threads 4 -b 16 -o f.%02d.png", plugin);
    EXPECT_EQ(r.code, 0) << plugin << ": " << r.err;
    EXPECT_EQ(r.err.find("does not declare itself safe") == std::string::npos, declares) << r.err;
    for (int f = 0; f < 6; ++f) {
      ImageRGBA img;
      std::string error;
      char name[16];
      std::snprintf(name, sizeof name, "f.%02d.png", f);
      ASSERT_TRUE(readImage((dir / name).string(), img, error)) << error;
      // Gain climbs 0.25 a frame; the red of the white-ish colour follows it (clamped at 1).
      EXPECT_NEAR(img.pixels[0], std::min(1.0, f * 0.25), 2.0 / 65535) << plugin << " frame " << f;
    }
  }
}

}  // namespace
}  // namespace vhost
