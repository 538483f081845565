// The JSON comp format: strict keys with their paths, the time base, bezier
// keys, readable shape and text layers, precomps, and random damage.
#include "host_fixture.h"

#include <random>

using namespace vhost;
using nlohmann::json;

namespace {

TEST(SceneFormat, UnknownKeysAreErrorsNamingTheirPath) {
  struct Case { const char* text; const char* path; };
  const Case cases[] = {
      {R"({"comp": {"duraton": 2}})", "comp.duraton"},
      {R"({"layer": []})", "scene.layer"},
      {R"({"layers": [{"id": 1, "colour": [1, 0, 0]}]})", "layers[0].colour"},
      {R"({"layers": [{"id": 1}, {"id": 2, "transform": {"postion": [1, 2]}}]})", "layers[1].transform.postion"},
      {R"({"layers": [{"id": 1, "effects": [{"controls": {"Gain": {"keys": [{"frame": 0, "valeu": 1}]}}}]}]})",
       "layers[0].effects[0].controls.Gain.keys[0].valeu"},
      {R"({"layers": [{"id": 1, "type": "light", "light": {"intensty": 50}}]})", "layers[0].light.intensty"},
      {R"({"layers": [{"id": 1, "type": "shape", "shape": {"paths": [{"vertices": [[0, 0]], "close": true}]}}]})",
       "layers[0].shape.paths[0].close"},
      {R"({"color": {"ocio": true, "workingspace": "ACEScg"}})", "color.workingspace"},
      {R"({"gpus": [{"framwork": "cuda"}]})", "gpus[0].framwork"},
      {R"({"layers": [{"id": 1, "type": "mesh", "mesh": {"kind": "cube", "radius": 5}}]})", "layers[0].mesh.radius"},
  };
  for (const Case& c : cases) {
    try {
      Scene::parse(json::parse(c.text), ".");
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.path), std::string::npos) << e.what();
    }
  }
}

TEST(SceneFormat, BadValuesAreRefused) {
  const char* bad[] = {
      R"({"comp": {"fps": 24, "time_scale": 2400, "frame_duration": 100}})",
      R"({"comp": {"time_scale": 30000}})",
      R"({"comp": {"time_scale": 30000, "frame_duration": 0}})",
      R"({"comp": {"width": "wide"}})",
      R"({"comp": {"duration": 1, "work_start": 0.5, "work_duration": 1}})",
      R"({"layers": [{"id": 1, "type": "precomp", "comp": "missing"}]})",
      R"({"layers": [{"id": 1, "type": "solid", "shape": {"paths": []}}]})",
      R"({"layers": [{"id": 1, "type": "text", "text": {"box": [0, 0, 0, 5]}}]})",
      R"({"layers": [{"id": 1, "streams": {"position": 1}}]})",
      R"({"layers": [{"id": 1, "proxy": "maybe"}]})",
      R"({"layers": [{"id": 1, "effects": [{"controls": {"G": {"keys": [{"time": 0, "value": 1, "ease": "cubic"}]}}}]}]})",
      R"({"layers": [{"id": 1, "effects": [{"controls": {"G": {"keys": [{"time": 0, "value": 1, "ease_in": 2}]}}}]}]})",
      R"({"gpus": [{"framework": "vulkan"}]})",
      R"({"layers": [{"id": 1, "effects": [{"sequence_data": 5}]}]})",
      R"({"layers": [{"id": 1, "effects": [{"sequence_data": {"file": "a.bin", "hex": "00"}}]}]})",
  };
  for (const char* text : bad) EXPECT_THROW(Scene::parse(json::parse(text), "."), std::runtime_error) << text;
}

TEST(SceneFormat, BezierKeysEaseAndReportTheirInterpolation) {
  const Animated a = Animated::parse(json::parse(R"({"keys": [
      {"time": 0, "value": 0, "ease": "bezier", "ease_out": 0.5},
      {"time": 1, "value": 10, "ease_in": 0.5}]})"), 24);
  EXPECT_NEAR(a.number(0.5, -1), 5.0, 1e-6) << "a symmetric ease passes the middle at half time";
  EXPECT_LT(a.number(0.1, -1), 1.0) << "slow out of the first key";
  EXPECT_GT(a.number(0.9, -1), 9.0) << "slow into the second";
  EXPECT_EQ(a.number(1.0, -1), 10.0);
  for (double t = 0.05; t < 1.0; t += 0.05) EXPECT_LT(a.number(t - 0.05, -1), a.number(t, -1));
}

TEST_F(HostFixture, APrecompRendersItsLayersAtTheLayersTime) {
  json s = baseScene();
  s["precomps"] = json::parse(R"({"Inner": {"comp": {"width": 4, "height": 4, "fps": 24, "duration": 1},
      "layers": [{"id": 1, "type": "solid", "width": 2, "height": 4, "color": [0, 0, 1, 1],
                  "transform": {"anchor": [0, 0], "position": [0, 0]}, "in": 0.5},
                 {"id": 2, "type": "solid", "color": [1, 0, 0, 1]}]}})");
  s["layers"].push_back(json::parse(R"({"id": 60, "name": "Pre", "type": "precomp", "comp": "Inner", "start": 0.25})"));
  controls(s)["Mode"] = "Layer";
  controls(s)["Source"] = "Pre";
  startWith(s);
  ImageRGBA img;
  // Comp frame 12 (0.5 s) is 0.25 s inside the precomp: only the red solid shows.
  ASSERT_EQ(host->renderFrame(12, img).err, PF_Err_NONE);
  EXPECT_EQ(px(img, 0, 0)[0], 1.0f);
  EXPECT_EQ(px(img, 0, 0)[2], 0.0f);
  // Comp frame 20 (0.83 s): the blue solid covers the left half.
  ASSERT_EQ(host->renderFrame(20, img).err, PF_Err_NONE);
  EXPECT_EQ(px(img, 1, 3)[2], 1.0f);
  EXPECT_EQ(px(img, 2, 3)[0], 1.0f);
  EXPECT_EQ(px(img, 4, 0)[3], 0.0f);
}

TEST(SceneFormat, TheReadmeExampleParses) {
  const Scene s = Scene::load(std::string(HOST_TEST_SCENES) + "/readme_example.json");
  EXPECT_EQ(s.layers.size(), 3u);
  EXPECT_EQ(s.timeScale, 2400u);
  HostOptions opt;
  opt.pluginPath = HOST_TEST_PLUGIN;
  opt.quiet = true;
  HostSession host(Scene::load(std::string(HOST_TEST_SCENES) + "/readme_example.json"), opt);
  host.start();
  ImageRGBA img;
  ASSERT_EQ(host.renderFrame(12, img).err, PF_Err_NONE);
  EXPECT_GT(img.pixels[0], 0.5f);
}

// Random damage to valid scenes: every input either parses or is refused
// with an exception; none crashes or hangs.
TEST(SceneFormat, DamagedFilesAreRefusedCleanly) {
  const std::string seeds[] = {
      baseScene().dump(),
      R"({"comp": {"time_scale": 30000, "frame_duration": 1001, "duration": 1},
          "precomps": {"P": {"layers": [{"type": "solid"}]}},
          "layers": [{"id": 2, "type": "shape", "shape": {"paths": [{"vertices": [[0, 0], [4, 0, 1, 1, 2, 2], [0, 4]]}]}},
                     {"id": 3, "type": "text", "text": {"box": [0, 0, 4, 2], "string": "a"}},
                     {"id": 4, "type": "precomp", "comp": "P", "parent": 2},
                     {"id": 5, "type": "light", "light": {"type": "spot", "intensity": {"keys": [[0, 1], [1, 2]]}}},
                     {"id": 6, "masks": [{"vertices": [[0, 0], [1, 1], [0, 1]]}],
                      "effects": [{"controls": {"A": {"keys": [{"frame": 1, "value": [1, 2], "ease": "bezier"}]},
                                                "B": {"stops": [[0, 0, 0, 0], [1, 1, 1, 1]]}}}]}]})"};
  std::mt19937 rng(1234);
  int parsed = 0, refused = 0;
  for (const std::string& seed : seeds) {
    for (int i = 0; i < 1500; ++i) {
      std::string t = seed;
      const int edits = 1 + int(rng() % 4);
      for (int e = 0; e < edits && !t.empty(); ++e) {
        const size_t at = rng() % t.size();
        switch (rng() % 4) {
          case 0: t[at] = char(rng() % 128); break;
          case 1: t.erase(at, 1 + rng() % 8); break;
          case 2: t.insert(at, 1, "{}[]\",:0-9e"[rng() % 11]); break;
          default: t = t.substr(0, at); break;
        }
      }
      json j;
      try {
        j = json::parse(t);
      } catch (const json::exception&) {
        continue;
      }
      try {
        Scene::parse(j, ".");
        ++parsed;
      } catch (const std::exception&) {
        ++refused;
      }
    }
  }
  EXPECT_GT(parsed + refused, 100);
}

}  // namespace
