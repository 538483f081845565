// The plug-ins' arbitrary-data controls (ramps, Kelvin ranges, curves) on
// the vortan_host command line, as a user gives them: --set and --change
// take the forms a scene takes and change the frames as the scene does,
// anything else is refused with the form the control takes, and --controls
// shows each one's value, default and form.
#include "program_fixture.h"

#include "vdb_test_files.h"

#include <openvdb/openvdb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

namespace vhost {
namespace {

// A tiny comp: the volume effect renders a small fire frame from a file in
// well under a second, and the simulation effect is refused before its first frame.
json tinyComp(const json& controls = json::object()) {
  json j = json::parse(R"({
    "comp": {"width": 64, "height": 40, "fps": 24, "duration": 0.125},
    "layers": [{"id": 7, "name": "Volume", "type": "solid", "color": [0, 0, 0, 0], "effects": [{}]}]
  })");
  j["layers"][0]["effects"][0]["controls"] = controls;
  return j;
}

// The mean red, green and blue of a frame's lit pixels.
std::array<double, 3> meanColour(const ImageRGBA& img) {
  std::array<double, 3> sum{0, 0, 0};
  size_t lit = 0;
  for (size_t i = 0; i + 3 < img.pixels.size(); i += 4) {
    if (img.pixels[i + 3] <= 0.0f) continue;
    for (int c = 0; c < 3; ++c) sum[size_t(c)] += img.pixels[i + size_t(c)];
    ++lit;
  }
  for (double& s : sum) s /= double(std::max<size_t>(lit, 1));
  return sum;
}

class ArbitraryValues : public ProgramFixture {
 protected:
  // One fire frame of the volume effect from a small flame volume; "" when it failed.
  std::string fireFrame(const std::string& sceneFile, const std::string& args, const std::string& name) {
    if (!fs::exists(dir / "fire.vdb")) vdbtest::writeVdb((dir / "fire.vdb").string(), vdbtest::makeSmokeFrame(16, 0.1));
    const Outcome r = run("-q --no-progress -s " + sceneFile + " -f 0 -b 16 -o " + name + " --press File --dialog " +
                              quoted("open=" + (dir / "fire.vdb").string()) + " " + args,
                          VORTAN_RENDER_PLUGIN);
    EXPECT_EQ(r.code, 0) << args << ": " << r.err;
    return r.code == 0 ? slurp(dir / name) : "";
  }
};

// A Kelvin range given by --set or --change colours the fire as the same
// range given in the scene does, to the byte, and differently from the
// control's default: a hotter range (4000 to 9000 K against 1000 to 3300 K)
// turns the orange flame blue-white (its blue over red from about 0.5 to 1.2).
TEST_F(ArbitraryValues, AKelvinRangeOnTheCommandLineColoursTheFireAsTheSceneDoes) {
  const json hot = {{"kelvin", {4000, 9000}}};
  json fire = {{"Render Smoke", false}, {"Fire Intensity", 2}};  // the flame alone, no smoke over it
  const std::string plain = scene(tinyComp(fire), "plain.json");
  fire["Fire Kelvin Range"] = hot;
  const std::string given = scene(tinyComp(fire), "given.json");
  const std::string byDefault = fireFrame(plain, "", "default.png");
  const std::string inScene = fireFrame(given, "", "scene.png");
  const std::string set = fireFrame(plain, "--set " + quoted("Fire Kelvin Range=" + hot.dump()), "set.png");
  const std::string changed = fireFrame(plain, "--change " + quoted("Fire Kelvin Range=" + hot.dump()), "change.png");
  ASSERT_FALSE(byDefault.empty() || inScene.empty());
  EXPECT_NE(inScene, byDefault) << "the scene's range made no difference to the fire";
  EXPECT_TRUE(set == inScene) << "--set of the scene's range rendered another frame than the scene";
  EXPECT_TRUE(changed == inScene) << "--change of the scene's range rendered another frame than the scene";
  ImageRGBA cool, warm;
  std::string error;
  ASSERT_TRUE(readImage((dir / "default.png").string(), cool, error)) << error;
  ASSERT_TRUE(readImage((dir / "set.png").string(), warm, error)) << error;
  const auto a = meanColour(cool), b = meanColour(warm);
  ASSERT_GT(a[0], 0.0) << "the default fire is dark";
  ASSERT_GT(b[0], 0.0) << "the hot fire is dark";
  EXPECT_GT(b[2] / b[0], a[2] / a[0] + 0.3) << "blue over red: " << a[2] / a[0] << " at the default, " << b[2] / b[0]
                                             << " at 4000 to 9000 K";
}

// A value that is no form of the control it names is refused by --set and
// --change alike, before any frame, with exit 2 and the form the control
// takes: a word, bad hex digits, a Kelvin range of one entry, a ramp of one
// stop, and a readable value of another kind for a ramp, a curve and a
// Kelvin range. Nothing is rendered.
TEST_F(ArbitraryValues, AValueNoFormOfItsControlIsRefusedWithTheFormItTakes) {
  const std::string kelvin = "\"Fire Kelvin Range\" takes a Kelvin range {\"kelvin\": [min, max]} or its 16 stored "
                             "bytes as \"hex:...\", not ";
  const std::string ramp = "\"Fire Color Ramp\" takes a ramp {\"stops\": [[position, r, g, b(, blend)], ...]} of 2 to "
                           "32 stops or its 652 stored bytes as \"hex:...\", not ";
  const std::string curve = "\"Smoke Over Life\" takes a curve {\"points\": [[x, y], ...]} of 2 to 8 points or its 72 "
                            "stored bytes as \"hex:...\", not ";
  struct Case {
    std::string value, said;
  };
  const Case cases[] = {
      {"Fire Kelvin Range=banana", kelvin + "\"banana\": \"banana\" is not hex bytes"},
      {"Fire Kelvin Range=hex:zz", kelvin + "\"hex:zz\": \"hex:zz\" is not hex bytes"},
      {"Fire Kelvin Range={\"kelvin\": [1000]}", kelvin + "{\"kelvin\":[1000]}: \"kelvin\" needs 2 entries"},
      {"Fire Kelvin Range={\"kelvin\": [1000, 3300, 5000]}",
       kelvin + "{\"kelvin\":[1000,3300,5000]}: \"kelvin\" needs 2 entries"},
      {"Fire Kelvin Range=2000", kelvin + "2000\n"},
      {"Fire Kelvin Range={\"stops\": [[0, 0, 0, 0], [1, 1, 1, 1]]}",
       kelvin + "{\"stops\":[[0,0,0,0],[1,1,1,1]]} (a ramp)"},
      {"Fire Color Ramp={\"points\": [[0, 0], [1, 1]]}", ramp + "{\"points\":[[0,0],[1,1]]} (a curve)"},
      {"Fire Color Ramp={\"stops\": [[0, 1, 0.5, 0]]}", ramp + "{\"stops\":[[0,1,0.5,0]]}: \"stops\" needs 2 to 32 stops"},
      {"Fire Color Ramp={\"stops\": [[0, 1, 0.5], [1, 1, 1, 1]]}",
       ramp + "{\"stops\":[[0,1,0.5],[1,1,1,1]]}: the stop [0,1,0.5] is not 4 or 5 numbers"},
      {"Smoke Over Life={\"kelvin\": [1000, 3300]}", curve + "{\"kelvin\":[1000,3300]} (a Kelvin range)"},
      {"Smoke Over Life=banana", curve + "\"banana\": \"banana\" is not hex bytes"},
      {"Smoke Over Life={\"points\": [[0, 1, 2], [1, 1]]}",
       curve + "{\"points\":[[0,1,2],[1,1]]}: the point [0,1,2] is not 2 numbers"},
  };
  const std::string s = scene(tinyComp());
  for (const char* option : {"--set", "--change"})
    for (const Case& c : cases) {
      const std::string key = c.value.substr(0, c.value.find('='));
      const Outcome r =
          run("-q --no-progress -s " + s + " -f 0 -o f.png " + option + " " + quoted(c.value), VORTAN_PLUGIN);
      EXPECT_EQ(r.code, 2) << option << " " << c.value << ": " << r.err;
      EXPECT_NE(r.err.find("vortan_host: " + std::string(option) + " " + key + ": " + c.said), std::string::npos)
          << option << " " << c.value << ": " << r.err;
      EXPECT_TRUE(images().empty()) << option << " " << c.value << ": a refused run rendered";
      for (const std::string& name : images()) fs::remove(dir / name);
    }
}

// --controls shows an arbitrary-data control's value as the scene (or --set)
// gave it, its default and its form, in the forms --set takes back: each
// Kelvin range its own default, a ramp's stops with their blends, a curve's
// points, a control of no readable form its stored bytes.
TEST_F(ArbitraryValues, TheControlListShowsEachValueDefaultAndForm) {
  const json controls = {{"Fire Kelvin Range", {{"kelvin", {1500, 5500}}}},
                         {"Fire Color Ramp", {{"stops", {{0, 0.1, 0.2, 0.3}, {0.6, 0.9, 0.5, 0.25, 2}}}}},
                         {"Smoke Over Life", {{"points", {{0, 0.25}, {0.4, 0.5}, {1, 0.75}}}}}};
  const std::string s = scene(tinyComp(controls));
  const std::string kelvinForm = "\tform a Kelvin range {\"kelvin\": [min, max]} or its 16 stored bytes as \"hex:...\"\n";
  Outcome r = run("-q -s " + s + " --controls", VORTAN_PLUGIN);
  ASSERT_EQ(r.code, 0) << r.err;
  for (const std::string& line : std::vector<std::string>{
           "411\tarbitrary\tFire Kelvin Range\tVTSM Vortan-2005\t{\"kelvin\":[1500,5500]}\tdefault "
        "{\"kelvin\":[1000,3300]}" + kelvinForm,
        "444\tarbitrary\tScatter Kelvin Range\tVTSM Vortan-2011\t{\"kelvin\":[1600,3300]}\tdefault "
        "{\"kelvin\":[1600,3300]}" + kelvinForm,
        "409\tarbitrary\tFire Color Ramp\tVTSM Vortan-2001\t{\"stops\":[[0,0.1,0.2,0.3,1],[0.6,0.9,0.5,0.25,2]]}\t"
        "default {\"stops\":[[0,0,0,0,1],[0.12,0.038,0.002,0,1],",
        "171\tarbitrary\tSmoke Over Life\tVTSM Vortan-2023\t{\"points\":[[0,0.25],[0.4,0.5],[1,0.75]]}\tdefault "
        "{\"points\":[[0,1],[1,1]]}\tform a curve {\"points\": [[x, y], ...]} of 2 to 8 points or its 72 stored bytes "
        "as \"hex:...\"\n",
        "16\tarbitrary\tCamera Cull Data\tVTSM Vortan-2030\t\"hex:4343554c"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << " in\n" << r.out;
  // What is shown is what --set takes back, and --set shows the same.
  const std::string shown = "\t{\"kelvin\":[1500,5500]}\tdefault ";
  r = run("-q -s " + scene(tinyComp(), "plain.json") + " --controls --set " +
              quoted("Fire Kelvin Range={\"kelvin\":[1500,5500]}"),
          VORTAN_PLUGIN);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\tFire Kelvin Range\tVTSM Vortan-2005" + shown), std::string::npos) << r.out;
  // A range the plug-in does not keep (its minimum above its maximum) is said, with the value it holds instead.
  r = run("-q -s " + s + " --controls --set " + quoted("Fire Kelvin Range={\"kelvin\": [5000, 1000]}"), VORTAN_PLUGIN);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("vortan_host: warning: --set Fire Kelvin Range: the plug-in did not keep {\"kelvin\":[5000,1000]} "
                       "as given: \"Fire Kelvin Range\" holds {\"kelvin\":[1000,3300]}"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("\tFire Kelvin Range\tVTSM Vortan-2005\t{\"kelvin\":[1000,3300]}\t"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vhost
