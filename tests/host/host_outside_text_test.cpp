// Text from a scene reaches the terminal escaped as paths and names on the
// command line are: a key, a layer's type or name, a control's name, the path
// of a value nested too deep, a value shown in a refusal and the byte a JSON
// fault stops at. A scene from elsewhere can neither clear the screen nor
// rewrite a line: no control byte but the newline ending a line, no DEL and
// no byte past ASCII reaches standard error or standard output.
#include "host_fixture.h"
#include "program_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace vhost {
namespace {

// The first byte of out that a terminal would act on or could not show as
// text ("" when there is none): its offset and value.
std::string rawByteIn(const std::string& out) {
  for (size_t i = 0; i < out.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(out[i]);
    if ((c < 0x20 && c != '\n') || c >= 0x7f) return "byte " + std::to_string(c) + " at " + std::to_string(i);
  }
  return "";
}

// The test scene with `text` (JSON holding hostile bytes) in place of the
// placeholder string "HERE".
std::string sceneText(const nlohmann::json& j, const std::string& text) {
  std::string s = j.dump(1);
  s.replace(s.find("\"HERE\""), 6, text);
  return s;
}

class OutsideText : public ProgramFixture {};

TEST_F(OutsideText, EveryTextOfAHostileSceneIsPrintedEscaped) {
  // Written as JSON writes them (a raw control byte is no JSON), read as the
  // bytes: ESC, CR and BEL.
  const std::string esc = "\\u001b", evil = esc + "[31mEVIL\\r\\u0007", shownEvil = "\\x1b[31mEVIL\\r\\x07";
  json layer = baseScene(), keyed = baseScene(), precomp = baseScene(), answers = baseScene(), mesh = baseScene();
  layer["layers"].push_back("HERE");
  keyed["layers"][1]["effects"][0]["controls"] = "HERE";
  precomp["precomps"] = "HERE";
  answers["dialog_answers"] = "HERE";
  mesh["layers"].push_back({{"id", 9}, {"type", "mesh"}, {"mesh", "HERE"}});
  std::string deep = "[1]";
  for (int i = 0; i < 70; ++i) deep = "[" + deep + "]";
  struct Case {
    std::string text;  // the scene file
    std::string said;  // in standard error, escaped
  };
  const Case cases[] = {
      {sceneText(layer, "{\"type\": \"null\", \"" + evil + "\": 1}"), "unknown key layers[2]." + shownEvil + "\n"},
      {sceneText(layer, "{\"type\": \"" + evil + "\"}"), "layers[2]: unknown layer type \"" + shownEvil + "\"\n"},
      {sceneText(layer, "{\"type\": \"light\", \"light\": {\"type\": \"" + esc + "[2J\"}}"),
       "layers[2].light: unknown light type \"\\x1b[2J\"\n"},
      {sceneText(layer, "{\"type\": \"light\", \"light\": {\"" + esc + "[2J\": 1}}"),
       "unknown key layers[2].light.\\x1b[2J\n"},
      {sceneText(layer, "{\"name\": \"" + esc + "[2J\", \"parent\": 99}"), "layer \"\\x1b[2J\" has a missing parent\n"},
      {sceneText(layer, "{\"streams\": {\"1" + esc + "\": 1}}"), "layers[2].streams.1\\x1b is not a layer-stream number\n"},
      // A C1 control (CSI) written raw as UTF-8, and ESC.
      {sceneText(layer, "{\"transform\": {\"opacity\": \"\xc2\x9b" "2J" + esc + "\"}}"),
       "layers[2].transform.opacity must be a number, not \"\\u009b2J\\u001b\"\n"},
      {sceneText(mesh, "{\"kind\": \"cube\", \"" + esc + "[2J\": 1}"), "unknown key layers[2].mesh.\\x1b[2J\n"},
      {sceneText(keyed, "{\"Gain" + evil + "\": 1}"),
       "layers[1].effects[0].controls.Gain" + shownEvil + ": no control \"Gain" + shownEvil + "\""},
      {sceneText(keyed, "{\"Source\": \"Plate" + esc + "[2J\"}"),
       "\"Source\" names the layer \"Plate\\u001b[2J\", and the comp has no layer of that name"},
      {sceneText(keyed, "{\"Blob\": {\"stops\": [[0, \"\xc2\x9b\"]]}}"), "not {\"stops\":[[0,\"\\u009b\"]]} (a ramp)"},
      {sceneText(precomp, "{\"" + esc + "[2J\": {\"bogus\": 1}}"), "unknown key precomps.\\x1b[2J.bogus\n"},
      {sceneText(answers, "{\"" + esc + "[2J\": 5}"), "dialog_answers.\\x1b[2J must be a text\n"},
      {sceneText(layer, "{\"x" + esc + "[2J\": " + deep + "}"), "(at layers[2].x\\x1b[2J[0][0][0]"},
      // The byte a JSON fault stops at: ESC, 0xFF, and the 0xEF of a
      // byte-order mark within the text (two files joined).
      {sceneText(layer, "\x1b"), "is not valid JSON: line 44, column 3: \"\\x1b\" where JSON does not take it\n"},
      {sceneText(layer, "\xff"), "is not valid JSON: line 44, column 3: \"\\xff\" where JSON does not take it\n"},
      {sceneText(layer, "\xef\xbb\xbf{}"), "is not valid JSON: line 44, column 3: \"\\xef\" where JSON does not take it\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    std::ofstream(dir / "hostile.json", std::ios::binary) << c.text;
    const Outcome r = run("--no-progress -s hostile.json -f 0 -o f.%04d.png", HOST_TEST_PLUGIN);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_EQ(rawByteIn(r.err), "") << r.err;
    EXPECT_EQ(rawByteIn(r.out), "") << r.out;
  }
}

// A footage layer whose file cannot be read is noted by the layer's name,
// escaped, in a run that goes on.
TEST_F(OutsideText, ALayersNameInANoteIsPrintedEscaped) {
  json j = baseScene();
  j["layers"].push_back({{"id", 30}, {"name", "Plate\x1b]0;owned\a"}, {"type", "footage"}, {"source", "gone.png"}});
  j["layers"][1]["effects"][0]["controls"] = {{"Mode", 2}, {"Source", 30}};
  const Outcome r = run("--no-progress -s " + scene(j) + " -f 0 -o f.%04d.png", HOST_TEST_PLUGIN);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("footage of layer \"Plate\\x1b]0;owned\\x07\": "), std::string::npos) << r.err;
  EXPECT_EQ(rawByteIn(r.err), "") << r.err;
  EXPECT_EQ(rawByteIn(r.out), "") << r.out;
}

}  // namespace
}  // namespace vhost
