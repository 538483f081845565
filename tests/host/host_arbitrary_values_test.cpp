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
#include <cfloat>
#include <cmath>
#include <cstdint>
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

// Stored bytes as --set takes them, written field by field (little-endian).
class StoredBytes {
 public:
  StoredBytes& i32(int32_t v) { return put(&v, 4); }
  StoredBytes& f32(float v) { return put(&v, 4); }
  StoredBytes& zeros(size_t n) {
    bytes_.resize(bytes_.size() + n, 0);
    return *this;
  }
  std::string hex() const {
    static const char digits[] = "0123456789abcdef";
    std::string out = "hex:";
    for (uint8_t b : bytes_) out += {digits[b >> 4], digits[b & 15]};
    return out;
  }

 private:
  StoredBytes& put(const void* v, size_t n) {
    const auto* p = static_cast<const uint8_t*>(v);
    bytes_.insert(bytes_.end(), p, p + n);
    return *this;
  }
  std::vector<uint8_t> bytes_;
};

// A ramp's 652 stored bytes: its stops (position, red, green, blue) all
// linear, the unused ones zero, no stop selected or hovered.
std::string rampHex(const std::vector<std::array<float, 4>>& stops) {
  StoredBytes b;
  b.i32(int32_t(stops.size()));
  for (const auto& s : stops) b.f32(s[0]).f32(s[1]).f32(s[2]).f32(s[3]).i32(1);
  return b.zeros(20 * (32 - stops.size())).i32(-1).i32(-1).hex();
}

class ArbitraryValues : public ProgramFixture {
 protected:
  // One fire frame of the volume effect from a small flame volume, rendered
  // at `bits` per channel (32: float, unclamped); "" when it failed.
  std::string fireFrame(const std::string& sceneFile, const std::string& args, const std::string& name,
                        int bits = 16) {
    if (!fs::exists(dir / "fire.vdb")) vdbtest::writeVdb((dir / "fire.vdb").string(), vdbtest::makeSmokeFrame(16, 0.1));
    const Outcome r = run("-q --no-progress -s " + sceneFile + " -f 0 -b " + std::to_string(bits) + " -o " + name +
                              " --press File --dialog " +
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
// takes: text that is not JSON (with where and why), bad hex digits, stored
// bytes of another size, null, a Kelvin range of one entry, a ramp of one
// stop, a readable value of another kind for a ramp, a curve and a Kelvin
// range, a number no 32-bit float holds (each kind, a ramp's position and
// colour), a blend past any whole number the field holds (far above and far
// below), and a Kelvin range or a curve outside the rules its plug-in keeps
// (each end and each bound broken alone, the point that breaks it named), an
// object that is no form (saying why) and text with more after its JSON
// (naming what follows). Nothing is rendered.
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
      {"Fire Kelvin Range=banana",
       kelvin + "\"banana\": the value is not JSON: line 1, column 1: the word \"banana\" without quotes"},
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
      {"Smoke Over Life=banana",
       curve + "\"banana\": the value is not JSON: line 1, column 1: the word \"banana\" without quotes"},
      {"Fire Color Ramp=", ramp + "\"\": the value is not JSON: the value is empty"},
      {"Fire Color Ramp={\"stops\": [[0, 0, 0, 0], [1, 1, 1, 1]]",
       ramp + "\"{\\\"stops\\\": [[0, 0, 0, 0], [1, 1, 1, 1]]\": the value is not JSON: line 1, column 39: the "
              "value ends before its JSON does"},
      {"Fire Color Ramp=hex:00", ramp + "\"hex:00\": 1 stored bytes"},
      {"Fire Kelvin Range=hex:00007a4400404e45ffffffffffffff", kelvin + "\"hex:00007a4400404e45ffffffffffffff\": 15 stored bytes"},
      {"Fire Color Ramp=null", ramp + "null\n"},
      {"Fire Color Ramp={\"stops\": [[0, 0, 0, 0], [1, 1e39, 1, 1]]}",
       ramp + "{\"stops\":[[0,0,0,0],[1,1e+39,1,1]]}: 1e+39 lies beyond the 32-bit float each number is stored as"},
      {"Fire Color Ramp={\"stops\": [[-1e39, 0, 0, 0], [1, 1, 1, 1]]}",
       ramp + "{\"stops\":[[-1e+39,0,0,0],[1,1,1,1]]}: -1e+39 lies beyond the 32-bit float"},
      {"Fire Color Ramp={\"stops\": [[0, 0, 0, 0], [1, 1, 1, 1, 1e20]]}",
       ramp + "{\"stops\":[[0,0,0,0],[1,1,1,1,1e+20]]}: a stop's blend is a whole number: 0 hold, 1 linear, 2 cosine"},
      {"Fire Color Ramp={\"stops\": [[0, 0, 0, 0, -1e20], [1, 1, 1, 1]]}",
       ramp + "{\"stops\":[[0,0,0,0,-1e+20],[1,1,1,1]]}: a stop's blend is a whole number: 0 hold, 1 linear, 2 cosine"},
      {"Fire Color Ramp={\"stops\": [[0, 0, 0, 0], [1, 1, 1, 1, 0.5]]}",
       ramp + "{\"stops\":[[0,0,0,0],[1,1,1,1,0.5]]}: a stop's blend is a whole number"},
      {"Fire Kelvin Range={\"kelvin\": [1000, 1e39]}",
       kelvin + "{\"kelvin\":[1000,1e+39]}: 1e+39 lies beyond the 32-bit float"},
      {"Smoke Over Life={\"points\": [[0, 0], [1, -1e39]]}",
       curve + "{\"points\":[[0,0],[1,-1e+39]]}: -1e+39 lies beyond the 32-bit float"},
      {"Fire Kelvin Range={\"kelvin\": [5000, 1000]}",
       kelvin + "{\"kelvin\":[5000,1000]}: the range is reversed: its minimum lies above its maximum"},
      {"Fire Kelvin Range={\"kelvin\": [299, 3300]}",
       kelvin + "{\"kelvin\":[299,3300]}: the range lies outside 300 to 10,000 K"},
      {"Fire Kelvin Range={\"kelvin\": [1000, 10001]}",
       kelvin + "{\"kelvin\":[1000,10001]}: the range lies outside 300 to 10,000 K"},
      {"Smoke Over Life={\"points\": [[0.001, 0], [1, 1]]}",
       curve + "{\"points\":[[0.001,0],[1,1]]}: the curve does not run from x 0 to x 1: point 1's x is 0.001, not 0"},
      {"Smoke Over Life={\"points\": [[0, 0], [0.999, 1]]}",
       curve + "{\"points\":[[0,0],[0.999,1]]}: the curve does not run from x 0 to x 1: point 2's x is 0.999, not 1"},
      {"Smoke Over Life={\"points\": [[0, -0.001], [1, 1]]}",
       curve + "{\"points\":[[0,-0.001],[1,1]]}: point 1's y -0.001 lies outside 0 to 1"},
      {"Smoke Over Life={\"points\": [[0, 0], [1, 1.001]]}",
       curve + "{\"points\":[[0,0],[1,1.001]]}: point 2's y 1.001 lies outside 0 to 1"},
      {"Smoke Over Life={\"points\": [[0, 0], [0, 0.5], [1, 1]]}",
       curve + "{\"points\":[[0,0],[0,0.5],[1,1]]}: point 2's x 0 does not rise above point 1's 0: the points' x "
               "rise from point to point"},
      {"Smoke Over Life={\"points\": [[0, 0], [0.5, 0.2], [0.5, 0.3], [1, 1]]}",
       curve + "{\"points\":[[0,0],[0.5,0.2],[0.5,0.3],[1,1]]}: point 3's x 0.5 does not rise above point 2's 0.5"},
      {"Smoke Over Life={\"points\": [[0, 0], [0.5, 0.2], [0.4, 0.3], [1, 1]]}",
       curve + "{\"points\":[[0,0],[0.5,0.2],[0.4,0.3],[1,1]]}: point 3's x 0.4 does not rise above point 2's 0.5"},
      // An object that is no form says why: a form's key with another beside
      // it, in other letters' case, keys no form has, none at all; text that
      // is a number with more after it names what follows.
      {"Fire Kelvin Range={\"kelvin\": [1000, 3300], \"extra\": 1}",
       kelvin + "{\"extra\":1,\"kelvin\":[1000,3300]}: a Kelvin range holds its key \"kelvin\" alone: \"extra\" has no "
                "place in it"},
      {"Fire Kelvin Range={\"Kelvin\": [1000, 3300]}",
       kelvin + "{\"Kelvin\":[1000,3300]}: the key \"Kelvin\" is written \"kelvin\", in lower case"},
      {"Fire Color Ramp={\"Stops\": [[0, 0, 0, 0], [1, 1, 1, 1]]}",
       ramp + "{\"Stops\":[[0,0,0,0],[1,1,1,1]]}: the key \"Stops\" is written \"stops\", in lower case"},
      {"Fire Kelvin Range={\"min\": 1000, \"max\": 3300}",
       kelvin + "{\"max\":3300,\"min\":1000}: no form has the keys \"max\", \"min\" (the forms' keys: \"stops\", "
                "\"kelvin\" and \"points\")"},
      {"Fire Kelvin Range={}", kelvin + "{}: an empty object is no form"},
      {"Fire Kelvin Range=1000-3300",
       kelvin + "\"1000-3300\": the value is not JSON: line 1, column 5: more follows the end of the JSON: \"-3300\" "
                "after a whole value (the JSON is one value: one object, list, number or text)"},
      {"Fire Kelvin Range={\"kelvin\": [1000, 3300]}}",
       kelvin + "\"{\\\"kelvin\\\": [1000, 3300]}}\": the value is not JSON: line 1, column 25: more follows the end of "
                "the JSON: a } or ] too many\n"},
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
// points, a control of no readable form (or bytes no readable form gives
// back) its stored bytes.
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
  // Stored bytes that no readable form gives back (a ramp with its second stop selected) are shown as they are.
  const std::string selected =
      StoredBytes().i32(2).f32(0).f32(0.25f).f32(0.5f).f32(0.75f).i32(1).f32(1).f32(0.5f).f32(0.25f).f32(0).i32(2)
          .zeros(20 * 30).i32(1).i32(-1).hex();
  r = run("-q -s " + scene(tinyComp(), "plain.json") + " --controls --set " + quoted("Fire Color Ramp=" + selected),
          VORTAN_PLUGIN);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\tFire Color Ramp\tVTSM Vortan-2001\t\"" + selected + "\"\t"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
  // Stored bytes of a range the plug-in does not keep (5000 K to 1000 K, its minimum above its maximum) are
  // said, with why and the value it holds instead.
  const std::string reversed = "hex:00409c4500007a44ffffffffffffffff";
  r = run("-q -s " + s + " --controls --set " + quoted("Fire Kelvin Range=" + reversed), VORTAN_PLUGIN);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("vortan_host: warning: --set Fire Kelvin Range: the plug-in did not keep \"" + reversed +
                       "\" as given (the range is reversed: its minimum lies above its maximum): \"Fire Kelvin "
                       "Range\" holds {\"kelvin\":[1000,3300]}"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("\tFire Kelvin Range\tVTSM Vortan-2005\t{\"kelvin\":[1000,3300]}\t"), std::string::npos) << r.out;
}

// A ramp outside what its control makes is mended by the plug-in, one rule
// broken at a time, each stop alone: the host says once what it kept, and
// why. A NaN or an infinity in stored bytes gives the control's default.
TEST_F(ArbitraryValues, ARampOutsideWhatItsControlMakesIsMendedWithOneWarning) {
  const float nan = std::nanf(""), inf = INFINITY;
  const std::string fire = "{\"stops\":[[0,0,0,0,1],[0.12,0.038,0.002,0,1],";  // Classic Fire, the default
  struct Case {
    std::string given, why, held;
  };
  const Case cases[] = {
      {R"({"stops":[[-1,0.25,0.5,0.75],[1,0.5,0.25,0]]})", "stop 1's position lies outside 0 to 1",
       R"({"stops":[[0,0.25,0.5,0.75,1],[1,0.5,0.25,0,1]]})"},
      {R"({"stops":[[0,0.25,0.5,0.75],[1.5,0.5,0.25,0]]})", "stop 2's position lies outside 0 to 1",
       R"({"stops":[[0,0.25,0.5,0.75,1],[1,0.5,0.25,0,1]]})"},
      {R"({"stops":[[0,1e+20,0.5,0.75],[1,0.5,0.25,0]]})", "stop 1's colour lies outside 0 to 1",
       R"({"stops":[[0,1,0.5,0.75,1],[1,0.5,0.25,0,1]]})"},
      {R"({"stops":[[0,0.25,0.5,0.75],[1,0.5,-3.4e+38,0]]})", "stop 2's colour lies outside 0 to 1",
       R"({"stops":[[0,0.25,0.5,0.75,1],[1,0.5,0,0,1]]})"},
      {R"({"stops":[[0,0.25,0.5,0.75],[1,0.5,0.25,0,7]]})", "stop 2's blend is not 0 hold, 1 linear or 2 cosine",
       R"({"stops":[[0,0.25,0.5,0.75,1],[1,0.5,0.25,0,1]]})"},
      {R"({"stops":[[0,0.25,0.5,0.75,-1],[1,0.5,0.25,0]]})", "stop 1's blend is not 0 hold, 1 linear or 2 cosine",
       R"({"stops":[[0,0.25,0.5,0.75,1],[1,0.5,0.25,0,1]]})"},
      {R"({"stops":[[1,0.5,0.25,0,2],[0,0.25,0.5,0.75,0]]})", "stop 2 lies before the stop ahead of it",
       R"({"stops":[[0,0.25,0.5,0.75,0],[1,0.5,0.25,0,2]]})"},
      // Two stops at one position are in order: the first out of it is the third.
      {R"({"stops":[[0.5,0.25,0.5,0.75],[0.5,0.5,0.25,0],[0.25,0.75,0.5,0.25]]})",
       "stop 3 lies before the stop ahead of it",
       R"({"stops":[[0.25,0.75,0.5,0.25,1],[0.5,0.25,0.5,0.75,1],[0.5,0.5,0.25,0,1]]})"},
      {json(rampHex({{0, nan, 0.5f, 0.75f}, {1, 0.5f, 0.25f, 0}})).dump(), "stop 1 holds a NaN or an infinity", fire},
      {json(rampHex({{0, 0.25f, 0.5f, 0.75f}, {inf, 0.5f, 0.25f, 0}})).dump(), "stop 2 holds a NaN or an infinity",
       fire},
  };
  const std::string s = scene(tinyComp());
  for (const Case& c : cases) {
    const json given = json::parse(c.given);
    const std::string text = given.is_string() ? given.get<std::string>() : given.dump();
    const Outcome r = run("-q -s " + s + " --controls --set " + quoted("Fire Color Ramp=" + text), VORTAN_PLUGIN);
    ASSERT_EQ(r.code, 0) << c.given << ": " << r.err;
    const std::string said = "vortan_host: warning: --set Fire Color Ramp: the plug-in did not keep " + c.given +
                             " as given (" + c.why + "): \"Fire Color Ramp\" holds " + c.held;
    EXPECT_NE(r.err.find(said), std::string::npos) << said << " in\n" << r.err;
    EXPECT_EQ(r.err.find("warning:"), r.err.rfind("warning:")) << "more than one warning:\n" << r.err;
    EXPECT_NE(r.out.find("\tFire Color Ramp\tVTSM Vortan-2001\t" + c.held), std::string::npos) << r.out;
  }
}

// No value of a ramp or a Kelvin range puts a NaN or an infinity into a
// frame: every ramp the volume effect's frame reads (with the fire, the
// scatter and their masks on, the smoke coloured by density) holds the
// largest floats, infinities or NaNs, and both Kelvin ranges their narrowest
// and widest spans or NaN. The density ramp goes alone: its extreme stops
// clear the whole volume, which would hide what the others do. Each frame is
// rendered in float and written as EXR, and every channel of every pixel is
// finite.
TEST_F(ArbitraryValues, NoRampOrKelvinValuePutsANanOrAnInfinityIntoAFrame) {
  const float nan = std::nanf(""), inf = INFINITY, top = FLT_MAX;
  const std::vector<std::vector<std::string>> rampSets = {
      {"Color Ramp", "Source Range", "Shadow Tint", "Fire Color Ramp", "Intensity Ramp", "Fire Mask Ramp",
       "Scatter Color Ramp", "Scatter Mask Ramp"},
      {"Density Ramp"}};
  const json look = {{"Fire Intensity", 2},      {"Fire Physicality", 0.5},   {"Scatter Physicality", 0.5},
                     {"Enable Fire Mask", true}, {"Enable Scatter Mask", true}, {"Smoke Color Source", "Density"}};
  struct Case {
    const char* what;
    json ramp;  // each ramp's value
    json fireKelvin, scatterKelvin;
  };
  const Case cases[] = {
      {"the largest floats", {{"stops", {{0, top, -top, top}, {0.5, -top, top, -top}, {1, top, top, top}}}},
       {{"kelvin", {300, 300}}}, {{"kelvin", {10000, 10000}}}},
      {"infinities", rampHex({{-inf, inf, -inf, inf}, {0.5f, -inf, inf, 0.5f}, {inf, inf, inf, inf}}),
       {{"kelvin", {300, 10000}}}, {{"kelvin", {300, 300}}}},
      {"NaNs", rampHex({{nan, 0.25f, 0.5f, 0.75f}, {0.5f, nan, nan, nan}, {1, 0.5f, nan, 0}}),
       StoredBytes().f32(nan).f32(3300).i32(-1).i32(-1).hex(), StoredBytes().f32(1600).f32(nan).i32(-1).i32(-1).hex()},
  };
  for (const Case& c : cases)
    for (const auto& ramps : rampSets) {
      const std::string what = std::string(c.what) + " on " + ramps.front() + (ramps.size() > 1 ? " and the rest" : "");
      json controls = look;
      for (const std::string& name : ramps) controls[name] = c.ramp;
      controls["Fire Kelvin Range"] = c.fireKelvin;
      controls["Scatter Kelvin Range"] = c.scatterKelvin;
      ASSERT_FALSE(fireFrame(scene(tinyComp(controls)), "", "f.exr", 32).empty()) << what;
      ImageRGBA img;
      std::string error;
      ASSERT_TRUE(readImage((dir / "f.exr").string(), img, error)) << what << ": " << error;
      const auto bad = std::count_if(img.pixels.begin(), img.pixels.end(), [](float v) { return !std::isfinite(v); });
      EXPECT_EQ(bad, 0) << what << ": channels not finite of " << img.pixels.size();
      fs::remove(dir / "f.exr");
    }
}
}  // namespace
}  // namespace vhost
