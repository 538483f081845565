// Texts read with a bound on their nesting and on what they hold: a text
// exactly as deep as the bound is read whole, one level deeper is refused,
// whatever mix of arrays and objects makes the depth, and the refusal names
// where the text went too deep; so with the count of values and a scene's
// layers. Through the program: a value nested far deeper, in a scene or an
// option, is refused with the usual exit code instead of a crash, and a
// scene past its bounds (size, values, layers) is refused naming the bound
// before it takes the memory it would.
#include "json_depth.h"

#include "host_fixture.h"
#include "program_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>

namespace vhost {
namespace {

// `levels` containers, each holding the next, around a 1: all arrays ('a'),
// all objects ('o') or arrays and objects in turn ('m').
std::string nested(int levels, char kind) {
  std::string open, close;
  for (int i = 0; i < levels; ++i) {
    const bool array = kind == 'a' || (kind == 'm' && i % 2 == 0);
    open += array ? "[" : "{\"k\":";
    close += array ? ']' : '}';
  }
  return open + "1" + std::string(close.rbegin(), close.rend());
}

TEST(JsonDepth, ATextAsDeepAsTheBoundIsReadAndOneLevelMoreIsRefused) {
  for (const char kind : {'a', 'o', 'm'}) {
    const nlohmann::json j = parseBoundedJson(nested(kJsonMaxDepth, kind));
    EXPECT_EQ(j, nlohmann::json::parse(nested(kJsonMaxDepth, kind))) << kind;
    EXPECT_THROW(parseBoundedJson(nested(kJsonMaxDepth + 1, kind)), JsonTooDeep) << kind;
    // Far past it, as a crafted text would be, without running out of stack.
    EXPECT_THROW(parseBoundedJson(nested(200000, kind)), JsonTooDeep) << kind;
  }
  // Scalars and empty containers at the bound's depth open no further level.
  EXPECT_NO_THROW(parseBoundedJson(nested(kJsonMaxDepth - 1, 'a').insert(kJsonMaxDepth - 1, "[],{},\"x\",")));
}

TEST(JsonDepth, TheRefusalNamesTheKeysAndIndicesOnTheWayDown) {
  // Three items before the deep one, then keys and indices of every kind.
  const std::string deep = nested(kJsonMaxDepth, 'a');
  const std::string text = R"({"first": [0], "layers": [{}, {"x": 1}, {"transform": {"position": [5, )" + deep +
                           "]}}]}";
  try {
    parseBoundedJson(text);
    FAIL() << "not refused";
  } catch (const JsonTooDeep& e) {
    // Twelve levels are named, the rest is cut short.
    EXPECT_EQ(e.where, "layers[2].transform.position[1][0][0][0][0][0][0][0]...");
    EXPECT_EQ(std::string(e.what()), "arrays and objects nested more than 64 levels deep (at " + e.where + ")");
  }
  try {
    parseBoundedJson(R"({"a": {"b": [7, 8, )" + nested(kJsonMaxDepth, 'o') + "]}}");
    FAIL() << "not refused";
  } catch (const JsonTooDeep& e) {
    EXPECT_EQ(e.where, "a.b[2].k.k.k.k.k.k.k.k.k...");
  }
}

TEST(JsonDepth, SyntaxFaultsStayTheParsersOwn) {
  EXPECT_THROW(parseBoundedJson("[1, 2"), nlohmann::json::parse_error);
  EXPECT_THROW(parseBoundedJson("{\"a\": tru}"), nlohmann::json::parse_error);
}

// `count` elements, each `element`, in an array.
std::string arrayOf(size_t count, const std::string& element) {
  std::string text = "[";
  for (size_t i = 0; i < count; ++i) text += (i ? "," : "") + element;
  return text + "]";
}

TEST(JsonBounds, ATextOfAsManyValuesAsTheBoundIsReadAndOneMoreIsRefused) {
  // The array and its numbers: the bound's count, then one more.
  EXPECT_EQ(parseBoundedJson(arrayOf(kJsonMaxValues - 1, "0")).size(), kJsonMaxValues - 1);
  EXPECT_THROW(parseBoundedJson(arrayOf(kJsonMaxValues, "0")), JsonTooLarge);
  // Objects, keys and texts count as the values they hold.
  EXPECT_NO_THROW(parseBoundedJson(arrayOf((kJsonMaxValues - 1) / 2, "{\"k\":\"v\"}")));
  EXPECT_THROW(parseBoundedJson(arrayOf((kJsonMaxValues - 1) / 2 + 1, "{\"k\":\"v\"}")), JsonTooLarge);
  try {
    parseBoundedJson(arrayOf(kJsonMaxValues, "0"));
  } catch (const JsonTooLarge& e) {
    EXPECT_EQ(std::string(e.what()),
              "more than 1000000 values (every number, text, true, false, null, array and object counts one)");
  }
}

TEST(JsonBounds, AScenesLayersAreCountedWithItsPrecompsUpToTheBound) {
  const std::string most = std::to_string(kSceneMaxLayers);
  struct Case {
    std::string text;
    bool refused;
  };
  const size_t half = kSceneMaxLayers / 2;
  const Case cases[] = {
      {"{\"layers\": " + arrayOf(kSceneMaxLayers, "{}") + "}", false},
      {"{\"layers\": " + arrayOf(kSceneMaxLayers + 1, "{}") + "}", true},
      // Its own and its precomps' together, each one past alone.
      {"{\"layers\": " + arrayOf(half, "{}") + ", \"precomps\": {\"a\": {\"layers\": " + arrayOf(half - 1, "{}") +
           "}, \"b\": {\"layers\": [{}]}}}",
       false},
      {"{\"layers\": " + arrayOf(half + 1, "{}") + ", \"precomps\": {\"a\": {\"layers\": " + arrayOf(half - 1, "{}") +
           "}, \"b\": {\"layers\": [{}]}}}",
       true},
      {"{\"layers\": " + arrayOf(half, "{}") + ", \"precomps\": {\"a\": {\"layers\": " + arrayOf(half, "{}") +
           "}, \"b\": {\"layers\": [{}]}}}",
       true},
      {"{\"precomps\": {\"a\": {\"layers\": " + arrayOf(kSceneMaxLayers + 1, "{}") + "}}}", true},
      // An array of that name elsewhere holds no layers: a control's value,
      // an object one level too deep, a scene's own key read as an array.
      {"{\"layers\": [{\"effects\": [{\"controls\": {\"layers\": " + arrayOf(kSceneMaxLayers + 1, "0") + "}}]}]}",
       false},
      {"{\"precomps\": {\"a\": {\"x\": {\"layers\": " + arrayOf(kSceneMaxLayers + 1, "{}") + "}}}}", false},
      {"[{\"layers\": " + arrayOf(kSceneMaxLayers + 1, "{}") + "}]", false},
      {"{\"precomps\": [{\"layers\": " + arrayOf(kSceneMaxLayers + 1, "{}") + "}]}", false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    if (c.refused) {
      try {
        parseBoundedJson(c.text, JsonText::Scene);
        ADD_FAILURE() << "case " << i << " not refused";
      } catch (const JsonTooLarge& e) {
        EXPECT_EQ(std::string(e.what()), "more than " + most + " layers (its precomps' counted with its own)") << i;
      }
    } else {
      EXPECT_NO_THROW(parseBoundedJson(c.text, JsonText::Scene)) << "case " << i;
    }
    // Any other text has no layers to count.
    EXPECT_NO_THROW(parseBoundedJson(c.text)) << "case " << i;
  }
}

// The scene's text with the placeholder string "DEEP" replaced by `value`
// (a json value that deep could not be built, let alone printed, here).
std::string sceneWith(json j, const std::string& value) {
  std::string text = j.dump(1);
  text.replace(text.find("\"DEEP\""), 6, value);
  return text;
}

class NestedValues : public ProgramFixture {};

TEST_F(NestedValues, AValueNestedDeeperThanAnyControlIsRefusedBeforeItCanCrashTheHost) {
  const std::string arrays = nested(60000, 'a'), objects = nested(100000, 'o');
  // Where a scene holds a value: a slider, an arbitrary-data control, a
  // keyframe's value, a layer's transform.
  struct Place {
    const char* path;  // as the refusal names it
    void (*put)(json&);
  };
  const Place places[] = {
      {"layers[1].effects[0].controls.Gain", [](json& j) { j["layers"][1]["effects"][0]["controls"]["Gain"] = "DEEP"; }},
      {"layers[1].effects[0].controls.Blob", [](json& j) { j["layers"][1]["effects"][0]["controls"]["Blob"] = "DEEP"; }},
      {"layers[1].effects[0].controls.Gain.keys[1][1]",
       [](json& j) { j["layers"][1]["effects"][0]["controls"]["Gain"] = {{"keys", {{0, 1}, {1, "DEEP"}}}}; }},
      {"layers[0].transform.position", [](json& j) { j["layers"][0]["transform"]["position"] = "DEEP"; }},
  };
  for (const Place& place : places) {
    for (const std::string* value : {&arrays, &objects}) {
      json j = baseScene();
      place.put(j);
      std::ofstream(dir / "deep.json") << sceneWith(j, *value);
      const Outcome r = run("-q --no-progress -s deep.json -f 0 -o f.%04d.png", HOST_TEST_PLUGIN);
      EXPECT_EQ(r.code, 1) << place.path << ": " << r.err.substr(0, 300);
      EXPECT_NE(r.err.find("deep.json: arrays and objects nested more than 64 levels deep (at " +
                           std::string(place.path)),
                std::string::npos)
          << r.err.substr(0, 300);
      EXPECT_TRUE(images().empty()) << place.path;
    }
  }
  // The bound itself: the scene's own levels and the value's together. The
  // Gain value sits six levels down; 58 more are read (and refused as no
  // number), 59 are too deep.
  for (const int levels : {58, 59}) {
    json j = baseScene();
    j["layers"][1]["effects"][0]["controls"]["Gain"] = "DEEP";
    std::ofstream(dir / "edge.json") << sceneWith(j, nested(levels, 'a'));
    const Outcome r = run("-q --no-progress -s edge.json -f 0 -o f.%04d.png", HOST_TEST_PLUGIN);
    EXPECT_EQ(r.code, 1) << r.err.substr(0, 300);
    const bool tooDeep = levels == 59;
    EXPECT_EQ(r.err.find("nested more than") != std::string::npos, tooDeep) << levels << ": " << r.err.substr(0, 300);
    EXPECT_EQ(r.err.find("takes a number") != std::string::npos, !tooDeep) << levels << ": " << r.err.substr(0, 300);
  }
}

TEST_F(NestedValues, AnOptionValueNestedTooDeepIsRefusedAsABadOption) {
  // 120,000 characters: within the one-argument limit of the system.
  const std::string deep = nested(60000, 'a');
  const std::string s = " -s " + scene(baseScene()) + " -f 0 -o f.%04d.png";
  for (const std::string option : {"--set Gain=", "--set Blob=", "--change Gain=", "--change Blob="}) {
    const Outcome r = run("-q --no-progress" + s + " " + option.substr(0, option.find(' ')) + " " +
                              quoted(option.substr(option.find(' ') + 1) + deep),
                          HOST_TEST_PLUGIN);
    EXPECT_EQ(r.code, 2) << option << ": " << r.err.substr(0, 300);
    const std::string said = option.substr(0, option.size() - 1) +
                             ": the value has arrays and objects nested more than 64 levels deep (at "
                             "[0][0][0][0][0][0][0][0][0][0][0][0]...); no control takes a value nested so deep\n";
    EXPECT_NE(r.err.find(said), std::string::npos) << option << ": " << r.err.substr(0, 300);
    EXPECT_LT(r.err.size(), 2000u) << option << ": the refusal repeats the value";
    EXPECT_TRUE(images().empty()) << option;
  }
}

// A number past what a double holds is no value of any control: refused as a
// bad option naming the number, for a slider, a colour and arbitrary data.
TEST_F(NestedValues, AnOptionNumberTooLargeForJsonIsRefusedAsABadOption) {
  const std::string s = " -s " + scene(baseScene()) + " -f 0 -o f.%04d.png";
  for (const std::string option : {"--set Gain=1e999", "--change Gain=-1e999", "--set Colour=[0.5,1e999,0.25]",
                                   "--set Blob=1e999", "--change Blob=[1,-2e400]"}) {
    const size_t space = option.find(' '), equals = option.find('=');
    const Outcome r = run("-q --no-progress" + s + " " + option.substr(0, space) + " " + quoted(option.substr(space + 1)),
                          HOST_TEST_PLUGIN);
    EXPECT_EQ(r.code, 2) << option << ": " << r.err;
    EXPECT_NE(r.err.find(option.substr(0, equals) + ": "), std::string::npos) << option << ": " << r.err;
    EXPECT_NE(r.err.find("is too large for JSON's numbers"), std::string::npos) << option << ": " << r.err;
    EXPECT_TRUE(images().empty()) << option;
  }
}

// A scene past one of its bounds is refused by name, naming the bound, before
// the program takes the memory it would have: a million null layers (16 MB)
// took 1.6 GB, more than the program is given here.
class SceneBounds : public ProgramFixture {
 protected:
  Outcome runWithin(const std::string& file, int megabytes) {
    const std::string cmd = "cd " + quoted(dir.string()) + " && ulimit -v " + std::to_string(megabytes * 1024) +
                            " && " + VORTAN_HOST_EXE + " -p " + quoted(HOST_TEST_PLUGIN) + " -s " + file +
                            " -q --no-progress -f 0 -o f.%04d.png 2>err.txt";
    const int status = std::system(cmd.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), "", slurp(dir / "err.txt")};
  }
};

TEST_F(SceneBounds, AScenePastItsBoundsIsRefusedNamingTheBound) {
  const json base = baseScene();
  std::string layers = base.dump();
  layers.replace(layers.rfind("]}"), 2, "," + arrayOf(1000000, "{\"type\":\"null\"}").substr(1) + "}");
  std::ofstream(dir / "layers.json") << layers;
  std::string values = base.dump();
  values.replace(values.size() - 1, 1, ",\"gpus\":" + arrayOf(kJsonMaxValues, "0") + "}");
  std::ofstream(dir / "values.json") << values;
  // A file one byte past the size bound (its bytes never read), and a pipe.
  std::ofstream(dir / "large.json") << "{}";
  fs::resize_file(dir / "large.json", (uint64_t(64) << 20) + 1);
  ASSERT_EQ(::mkfifo((dir / "pipe.json").c_str(), 0600), 0);
  struct Case {
    const char* file;
    std::string said;
  };
  const Case cases[] = {
      {"layers.json", "vortan_host: scene: layers.json holds more than 10000 layers (its precomps' counted with its "
                      "own), more than a scene may hold\n"},
      {"values.json", "vortan_host: scene: values.json holds more than 1000000 values (every number, text, true, "
                      "false, null, array and object counts one), more than a scene may hold\n"},
      {"large.json", "vortan_host: scene: large.json is larger than 64 MiB, more than a scene may be\n"},
      {"pipe.json", "vortan_host: scene: pipe.json is not a regular file (a folder, pipe or device)\n"},
  };
  for (const Case& c : cases) {
    const Outcome r = runWithin(c.file, 400);
    EXPECT_EQ(r.code, 1) << c.file << ": " << r.err;
    EXPECT_EQ(r.err, c.said) << c.file;
    EXPECT_TRUE(images().empty()) << c.file;
  }
}

// A scene within every bound is read: the bound's layers, and a file just
// under the size bound.
TEST_F(SceneBounds, ASceneAtItsBoundsIsRead) {
  json j = baseScene();
  for (size_t i = j["layers"].size(); i < kSceneMaxLayers; ++i) j["layers"].push_back({{"type", "null"}});
  std::ofstream(dir / "layers.json") << j.dump();
  std::string padded = baseScene().dump();
  padded.resize(size_t(64) << 20, ' ');
  std::ofstream(dir / "large.json") << padded;
  for (const char* file : {"layers.json", "large.json"}) {
    const Outcome r = run(std::string("-q --no-progress -s ") + file + " -f 0 -o f.%04d.png", HOST_TEST_PLUGIN);
    EXPECT_EQ(r.code, 0) << file << ": " << r.err;
    EXPECT_EQ(images(), std::vector<std::string>{"f.0000.png"}) << file;
    fs::remove(dir / "f.0000.png");
  }
}

// Memory that runs out within the bounds is said with what was being done,
// never as a bare std::bad_alloc: a 60 MB comp name read under 200 MB, a
// 16384 x 16384 frame rendered under 2 GB.
TEST_F(SceneBounds, RunningOutOfMemoryIsSaidWithWhatWasBeingDone) {
  json named = baseScene();
  named["comp"]["name"] = std::string(size_t(60) << 20, 'x');
  std::ofstream(dir / "named.json") << named.dump();
  json large = baseScene();
  large["comp"]["width"] = 16384;
  large["comp"]["height"] = 16384;
  std::ofstream(dir / "large.json") << large.dump();
  struct Case {
    const char* file;
    int megabytes;
    std::string said;
  };
  const Case cases[] = {
      {"named.json", 200, "vortan_host: scene: named.json: the host ran out of memory while reading its JSON\n"},
      {"large.json", 2000, "vortan_host: the host ran out of memory while rendering the frames\n"},
  };
  for (const Case& c : cases) {
    const Outcome r = runWithin(c.file, c.megabytes);
    EXPECT_EQ(r.code, 1) << c.file << ": " << r.err;
    EXPECT_EQ(r.err, c.said) << c.file;
    EXPECT_TRUE(images().empty()) << c.file;
  }
}

}  // namespace
}  // namespace vhost
