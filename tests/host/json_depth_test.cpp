// Texts read with a bound on their nesting: a text exactly as deep as the
// bound is read whole, one level deeper is refused, whatever mix of arrays
// and objects makes the depth, and the refusal names where the text went too
// deep. Through the program: a value nested far deeper, in a scene or an
// option, is refused with the usual exit code instead of a crash.
#include "json_depth.h"

#include "host_fixture.h"
#include "program_fixture.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vhost
