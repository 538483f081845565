// The vortan_host program as a user meets it: what it refuses before any
// work (with the reason on stderr and a non-zero exit code), what it writes,
// and what it says.
#include "host_fixture.h"
#include "output_pattern.h"
#include "presses.h"
#include "program_fixture.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace vhost {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class Program : public ProgramFixture {
 protected:
  Outcome run(const std::string& args, const std::string& plugin = HOST_TEST_PLUGIN) {
    return ProgramFixture::run(args, plugin);
  }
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

// The frames' folder is checked before the plug-in is even loaded (a file in
// its place, as the folder or as one of its parents, is refused then) and
// made only once every option has been taken: a refusal of any option, or a
// plug-in that does not load, leaves no new folder behind.
TEST_F(Program, TheOutputFolderIsReadyBeforeTheFirstFrame) {
  const std::string s = scene(baseScene());
  std::ofstream(dir / "blocker") << "a file, not a folder";
  for (const char* out : {"blocker/f.%04d.png", "blocker/deeper/f.%04d.png"}) {
    const Outcome r = run("-q --no-progress -s " + s + " -o " + out, "/no/such/plugin.so");
    EXPECT_EQ(r.code, 2) << out;
    EXPECT_NE(r.err.find("\"blocker\" is not a folder"), std::string::npos) << out << ": " << r.err;
    EXPECT_EQ(r.err.find("cannot load plug-in"), std::string::npos) << out << ": " << r.err;
  }

  struct Refusal {
    const char* args;
    std::string plugin;
    int code;
    const char* said;
  };
  const Refusal refusals[] = {
      {"--set Gian=1.5", HOST_TEST_PLUGIN, 2, "--set Gian=1.5: no control \"Gian\""},
      {"--set Mode=Zebra", HOST_TEST_PLUGIN, 2, "\"Zebra\" is not a choice of \"Mode\""},
      {"--change Nope=1", HOST_TEST_PLUGIN, 3, "--change Nope=1: no control \"Nope\""},
      {"--press Gain", HOST_TEST_PLUGIN, 2, "bad --press Gain: \"Gain\" is a float control, not a button"},
      {"", "/no/such/plugin.so", 1, "/no/such/plugin.so"},
  };
  for (const Refusal& c : refusals) {
    const Outcome r = run("-q --no-progress -s " + s + " -f 0 -o new/deeper/f.%04d.png " + c.args, c.plugin);
    EXPECT_EQ(r.code, c.code) << c.args << ": " << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << c.args << ": " << r.err;
    EXPECT_FALSE(fs::exists(dir / "new")) << c.args << ": the refused run left its output folder behind";
  }

  const Outcome r = run("-q --no-progress -s " + s + " -f 0 -o new/deeper/f.%04d.png");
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
  struct Case {
    std::string args, said;
    int code;
  };
  // A value the control does not take, or a press of what is no button, is a
  // bad option, refused before the plug-in sees it.
  const Case cases[] = {
      {"--press Nope", "bad --press Nope: no button \"Nope\"", 2},
      {"--change Nope=1", "--change Nope=1: no control \"Nope\"", 3},
      {"--press Gain", "bad --press Gain: \"Gain\" is a float control, not a button", 2},
      {"--press Settings", "bad --press Settings: \"Settings\" is a group heading, not a button", 2},
      {"--change Mode=Sideways", "\"Sideways\" is not a choice of \"Mode\"", 2},
  };
  for (const Case& c : cases) {
    const Outcome r = run("-q --no-progress -s " + s + " -f 0 " + c.args);
    EXPECT_EQ(r.code, c.code) << c.args;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << c.args << ": " << r.err;
  }
  // A button by its label, as the user sees it.
  const Outcome r = run("-q --no-progress -s " + s + " -f 0 --press 'Press Me'");
  EXPECT_EQ(r.code, 0) << r.err;
}

// An arbitrary-data control takes its stored bytes from --set and --change
// as from the scene (the plug-in's Blob scales the frame's green by the
// float it starts with); what is no form of it (text that is not JSON,
// bytes of another size), and bytes the plug-in refuses on reading, are
// refused with exit 2 and the form it takes.
TEST_F(Program, AnArbitraryValueOnTheCommandLineIsSetOrRefused) {
  const std::string s = scene(baseScene());
  const std::string quarter = "hex:0000803e00000000";  // 0.25f, then 4 bytes the plug-in does not read
  for (const char* option : {"--set", "--change"}) {
    const Outcome r = run("-q --no-progress -s " + s + " -f 0 -b 16 -o g.png " + option + " Blob=" + quarter);
    ASSERT_EQ(r.code, 0) << option << ": " << r.err;
    ImageRGBA img;
    std::string error;
    ASSERT_TRUE(readImage((dir / "g.png").string(), img, error)) << error;
    EXPECT_NEAR(img.pixels[1], 128.0 / 255 * 0.25, 1.0 / 255) << option << ": the green of the frame";
    fs::remove(dir / "g.png");
  }
  const std::string form = "Blob: \"Blob\" takes its 8 stored bytes as \"hex:...\", not ";
  const std::pair<std::string, std::string> refusals[] = {
      {"Blob=banana", form + "\"banana\": the value is not JSON: line 1, column 1: the word \"banana\" without quotes"},
      {"Blob=hex:0000803e", form + "\"hex:0000803e\": 4 stored bytes"},
      {"Blob='{\"kelvin\": [1000, 3300]}'", form + "{\"kelvin\":[1000,3300]} (a Kelvin range)"},
      {"Blob=hex:0000c07f00000000", "Blob: the plug-in refused 8 stored bytes"},
  };
  for (const char* option : {"--set", "--change"})
    for (const auto& [value, said] : refusals) {
      const Outcome r = run("-q --no-progress -s " + s + " -f 0 -o g.png " + option + " " + value);
      EXPECT_EQ(r.code, 2) << option << " " << value << ": " << r.err;
      EXPECT_NE(r.err.find("vortan_host: " + std::string(option) + " " + said), std::string::npos)
          << option << " " << value << ": " << r.err;
      EXPECT_TRUE(images().empty()) << option << " " << value;
    }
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

namespace vhost {
namespace {

// A render that returns an error fails the run with a summary line.
TEST_F(Program, AFailedFrameFailsTheRunWithASummary) {
  json j = baseScene();
  j["layers"][1]["effects"][0]["controls"]["Mode"] = "Throw";
  const Outcome r = run("-q --no-progress -s " + scene(j) + " -f 0-1 -o f.%02d.png");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("frame 0 failed: the plug-in threw: test plug-in asked to throw"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("2 of 2 frames failed (first: frame 0:"), std::string::npos) << r.err;
  EXPECT_TRUE(images().empty());
}

// Each host object the plug-in took and did not give back is named at the
// end of the run, one line each, whatever kind it is and however many; a run
// that gives everything back has no such line. The test plug-in keeps what
// HOST_TEST_KEEP names, once a frame.
TEST_F(Program, EachHostObjectThePluginKeptIsNamedAtTheEnd) {
  json j = baseScene();
  j["layers"][1]["masks"] = json::parse(R"([{"open": false, "vertices": [[1, 1], [9, 1], [9, 6]]}])");
  const std::string s = scene(j);
  struct Case {
    const char* keep;  // nullptr: HOST_TEST_KEEP unset
    std::vector<std::string> named;
  };
  const Case cases[] = {
      {nullptr, {}},
      {"param", {"a checked-out parameter 2"}},
      {"stream", {"a layer stream"}},
      {"mask", {"a mask reference"}},
      {"value", {"an arbitrary stream value"}},
      {"memory", {"a memory handle"}},
      {"memory value mask stream param",
       {"a checked-out parameter 2", "a layer stream", "a mask reference", "an arbitrary stream value",
        "a memory handle"}},
  };
  // Each named with its article ("an arbitrary stream value").
  const std::string lead = "vortan_host: the plug-in did not give back ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keep ? c.keep : "(unset)");
    if (c.keep) ::setenv("HOST_TEST_KEEP", c.keep, 1);
    else ::unsetenv("HOST_TEST_KEEP");
    for (const std::string& f : images()) fs::remove(dir / f);
    const Outcome r = run("-q --no-progress -s " + s + " -f 0-1 -o f.%02d.png");
    ::unsetenv("HOST_TEST_KEEP");
    // A report, not a failure: both frames are made and written.
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(images(), (std::vector<std::string>{"f.00.png", "f.01.png"})) << r.err;
    // Once for each frame.
    std::vector<std::string> expected;
    for (const std::string& what : c.named) expected.insert(expected.end(), 2, lead + what);
    std::vector<std::string> said;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);)
      if (line.find("did not give back") != std::string::npos) said.push_back(line);
    std::sort(expected.begin(), expected.end());
    std::sort(said.begin(), said.end());
    EXPECT_EQ(said, expected) << r.err;
  }
  // A plug-in that gives back what it took hears nothing of it, and its
  // Blob's default (the host's once added) is given back once, at the end.
  const Outcome quiet = run("--no-progress -s " + s + " -f 0-1 -o f.%02d.png");
  EXPECT_EQ(quiet.code, 0) << quiet.err;
  EXPECT_EQ(quiet.err.find("did not give back"), std::string::npos) << quiet.err;
  EXPECT_EQ(quiet.err.find("not live"), std::string::npos) << quiet.err;
}

// Comp values are checked: the wrong kind, an unknown choice, a missing layer,
// frames outside the comp or an output the host cannot write are refused
// with where they are; a slider number beyond its range is clamped with a word.
TEST_F(Program, CompValuesAreCheckedWhereTheyStand) {
  struct Case {
    const char* what;
    std::function<void(json&)> edit;
    std::string args;
    int code;
    const char* said;
  };
  auto ctl = [](json& j) -> json& { return j["layers"][1]["effects"][0]["controls"]; };
  auto light = [](json& j) -> json& {
    j["layers"].push_back({{"id", 9}, {"type", "light"}, {"light", {{"type", "point"}}}});
    return j["layers"].back();
  };
  const Case cases[] = {
      {"a word for a slider", [&](json& j) { ctl(j)["Gain"] = "big"; }, "", 1,
       "layers[1].effects[0].controls.Gain: \"Gain\" takes a number, not \"big\""},
      {"a word in a key", [&](json& j) { ctl(j)["Gain"] = {{"keys", {{0, 1}, {0.5, "big"}}}}; }, "", 1,
       "layers[1].effects[0].controls.Gain.keys[1]: \"Gain\" takes a number"},
      {"a light's intensity", [&](json& j) { light(j)["light"]["intensity"] = "bright"; }, "", 1,
       "layers[2].light.intensity must be a number, not \"bright\""},
      {"a camera position", [&](json& j) {
         j["layers"].push_back({{"type", "camera"}, {"transform", {{"position", "here"}}}});
       }, "", 1, "layers[2].transform.position must be [x, y] or [x, y, z], not \"here\""},
      {"an unknown choice", [&](json& j) { ctl(j)["Mode"] = "Sideways"; }, "", 1,
       "\"Sideways\" is not a choice of \"Mode\" (1 \"Fill\", 2 \"Layer\""},
      {"a choice number too high", [&](json& j) { ctl(j)["Mode"] = 11; }, "", 1,
       "\"Mode\" takes one of its choices by name or number 1 to 10, not 11"},
      {"a missing layer", [&](json& j) { ctl(j)["Source"] = 99; }, "", 1,
       "layers[1].effects[0].controls.Source: \"Source\" names the layer id 99, and the comp has no such layer"},
      {"a checkbox given a word", [&](json& j) { ctl(j)["Opaque"] = "yes"; }, "", 1, "\"Opaque\" is a checkbox"},
      {"a value for a button", [&](json& j) { ctl(j)["Press"] = 1; }, "", 1, "\"Press\" is a button"},
      {"frames beyond the comp", [](json&) {}, "-f 20-30", 2,
       "--frames 20-30 lies outside the comp, whose frames are 0-23"},
      {"an output the host cannot write", [](json&) {}, "-o f.%04d.jpg", 2,
       "the host writes .png and .exr files, not \".jpg\""},
      {"a slider beyond its range", [&](json& j) { ctl(j)["Gain"] = 5; }, "-f 0", 0,
       "warning: layers[1].effects[0].controls.Gain: 5 lies outside the valid range of \"Gain\" (0 to 2): clamped "
       "to 2"},
      {"--set beyond the range", [](json&) {}, "-f 0 --set Gain=-1", 0,
       "warning: --set Gain: -1 lies outside the valid range of \"Gain\" (0 to 2): clamped to 0"},
      {"32 bits into PNG", [](json&) {}, "-f 0 -b 32", 0, "warning: PNG holds 16 bits a channel at most"},
  };
  for (const Case& c : cases) {
    json j = baseScene();
    c.edit(j);
    const std::string args = "-q --no-progress -s " + scene(j) + " " + c.args +
                             (c.args.find("-o ") == std::string::npos ? " -o f.%04d.png" : "");
    const Outcome r = run(args);
    EXPECT_EQ(r.code, c.code) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << c.what << ": " << r.err;
  }
  // The clamped value is the one rendered: Gain 2 makes red 1 x 2, clamped in the file.
  json j = baseScene();
  ctl(j)["Gain"] = -3;
  ASSERT_EQ(run("-q --no-progress -f 0 -o low.png -s " + scene(j)).code, 0);
  ImageRGBA img;
  std::string error;
  ASSERT_TRUE(readImage((dir / "low.png").string(), img, error)) << error;
  EXPECT_EQ(img.pixels[0], 0.0f);
}

}  // namespace
}  // namespace vhost

namespace vhost {
namespace {

// What a user asks of the program before a render: its version, its options
// with their defaults, and the plug-in's controls with what each takes.
TEST_F(Program, ItSaysWhatItIsAndWhatTheControlsTake) {
  Outcome r = run("--version");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, std::string("vortan_host ") + "1.0.2 (headless effect host, effect API 13.29)\n") << r.err;
  r = run("--help");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("-o,--output TEXT=frame.%04d.png"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("-b,--bits INT:{8,16,32}=8"), std::string::npos) << r.out;
  r = run("-q -s " + scene(baseScene()) + " --controls");
  EXPECT_EQ(r.code, 0) << r.err;
  for (const char* line : {"2\tfloat\tGain\tNMBT Host Test-0002\t1\tdefault 1\trange 0 to 2\n",
                           "5\tcheckbox\tOpaque\tNMBT Host Test-0005\t1\tdefault on\n",
                           "6\tcolor\tColour\tNMBT Host Test-0006\t[1,0.502,0]\tdefault [1,0.502,0]\n",
                           "\tchoices 1 Fill | 2 Layer | 3 Throw |",
                           "10\tbutton\tPress\tNMBT Host Test-0009\t\tbutton \"Press Me\"\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << " in\n" << r.out;
  EXPECT_TRUE(images().empty());
  // A colour is printed in the unit the scene and --set take (0 to 1), to the
  // byte it holds (0.7, 0.15 and 0.93 of 255 round to 179, 38 and 237), and the
  // printed value given back holds the same bytes, with no clamp.
  json j = baseScene();
  j["layers"][1]["effects"][0]["controls"]["Colour"] = {0.7, 0.15, 0.93};
  const std::string colour = "6\tcolor\tColour\tNMBT Host Test-0006\t[0.702,0.149,0.929]\tdefault [1,0.502,0]\n";
  r = run("-q -s " + scene(j) + " --controls");
  EXPECT_NE(r.out.find(colour), std::string::npos) << r.out << r.err;
  r = run("-q -s " + scene(baseScene()) + " --set 'Colour=[0.702,0.149,0.929]' --controls");
  EXPECT_NE(r.out.find(colour), std::string::npos) << r.out << r.err;
  EXPECT_EQ(r.err.find("clamped"), std::string::npos) << r.err;
}


// The refusal of an output folder names the folder given and, when it is yet
// to be made, the nearest existing parent that stops it: a file where a
// folder should be, a folder that takes no files (/proc takes none, not even
// from root).
TEST_F(Program, AnOutputFolderRefusalNamesTheFolderAndWhatStopsIt) {
  const std::string s = scene(baseScene());
  std::ofstream(dir / "blocker") << "a file, not a folder";
  const std::pair<const char*, const char*> cases[] = {
      {"blocker/f.%04d.png", "the output folder \"blocker\" is not a folder"},
      {"blocker/deeper/f.%04d.png", "cannot create the output folder \"blocker/deeper\": \"blocker\" is not a folder"},
      {"/proc/f.%04d.png", "the output folder \"/proc\" cannot be written"},
      {"/proc/new/f.%04d.png", "cannot create the output folder \"/proc/new\": \"/proc\" cannot be written"},
  };
  for (const auto& [out, said] : cases) {
    const Outcome r = run("-q --no-progress -s " + s + " -f 0 -o " + out);
    EXPECT_EQ(r.code, 2) << out << ": " << r.err;
    EXPECT_EQ(r.err, "vortan_host: " + std::string(said) + "\n") << out;
  }
  EXPECT_TRUE(images().empty());
}

// ------------------------------------------------------------ presses
// "NAME@N" names a frame the run renders: from the first to the last given,
// on the step. A run of -f 3-12/4 renders 3, 7 and 11: a frame before the
// first or after the last is refused even where the step would reach it (-1
// and 15 lie on it), and so is one between two steps. The refusal names the
// frames as --frames gives them, without the parts that a single frame or a
// step of 1 leaves out.
TEST(PressFrames, APressAfterAFrameNamesOneOfTheFramesRendered) {
  struct Case {
    const char* text;
    int first, last, step;
    const char* key;     // null: refused
    int afterFrame;      // or what the refusal says of the frame
    const char* said;
    const char* frames;  // the frames rendered, as the refusal names them
  };
  const Case cases[] = {
      {"Export", 3, 12, 4, "Export", -1, "", ""},
      {"Export@3", 3, 12, 4, "Export", 3, "", ""},
      {"Export@7", 3, 12, 4, "Export", 7, "", ""},
      {"Export@11", 3, 12, 4, "Export", 11, "", ""},
      {"Fit@Density@11", 3, 12, 4, "Fit@Density", 11, "", ""},
      {"Export@000000007", 3, 12, 4, "Export", 7, "", ""},
      {"Export@5", 5, 5, 1, "Export", 5, "", ""},
      {"Export@15", 3, 12, 4, nullptr, 0, "frame 15 is not among the frames rendered", "3-12/4"},
      {"Export@8", 3, 12, 4, nullptr, 0, "frame 8 is not among the frames rendered", "3-12/4"},
      {"Export@2", 3, 12, 1, nullptr, 0, "frame 2 is not among the frames rendered", "3-12"},
      {"Export@13", 3, 12, 1, nullptr, 0, "frame 13 is not among the frames rendered", "3-12"},
      {"Export@4", 5, 5, 1, nullptr, 0, "frame 4 is not among the frames rendered", "5"},
      {"Export@6", 5, 5, 1, nullptr, 0, "frame 6 is not among the frames rendered", "5"},
      {"Export@1000000000", 0, 2, 1, nullptr, 0, "\"1000000000\" is not a frame number", "0-2"},
      {"@7", 3, 12, 4, nullptr, 0, "no button before the @", "3-12/4"},
  };
  for (const Case& c : cases) {
    Press press;
    press.afterFrame = 99;
    std::string error;
    const bool ok = parsePress(c.text, c.first, c.last, c.step, press, error);
    EXPECT_EQ(ok, c.key != nullptr) << c.text << ": " << error;
    EXPECT_EQ(press.text, c.text);
    if (c.key) {
      EXPECT_EQ(press.key, c.key) << c.text;
      EXPECT_EQ(press.afterFrame, c.afterFrame) << c.text;
      continue;
    }
    EXPECT_EQ(error, "bad --press " + std::string(c.text) + ": " + c.said +
                         " (NAME@N presses the button once frame N is rendered: N a whole number, one of the frames "
                         "rendered: " + c.frames + ")")
        << c.text;
  }
}

}  // namespace
}  // namespace vhost
