// The JSON comp format: strict keys with their paths, the time base, bezier
// keys, readable shape and text layers, precomps, and random damage.
#include "host_fixture.h"

#include <random>

using namespace vhost;
using nlohmann::json;

namespace {

// Each case is valid JSON with one key the format does not take, at a different depth: the scene
// itself, a layer, a transform, a control's keyframe, a mask-like path, a GPU entry. The refusal
// has to carry the whole path, with list places counted from 0, so the misspelt "postion" of the
// second layer is reported as layers[1].transform.postion.
TEST(SceneFormat, UnknownKeysAreErrorsNamingTheirPath) {
  struct Case { const char* text; const char* path; };
  // A key at the top of the file is reported under "scene.", while one inside a section starts
  // with the section's own name. A control's name is part of the path as well, as in
  // controls.Gain.keys[0].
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
  // The failures here are non-fatal, so one accepted or wrongly named key does not hide the result
  // of the cases after it.
  for (const Case& c : cases) {
    try {
      // A slip in a case's own text cannot pass for a refusal: nlohmann's parse error is not a
      // std::runtime_error, so it escapes the catch below and fails the test.
      Scene::parse(json::parse(c.text), ".");
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.path), std::string::npos) << e.what();
    }
  }
}

// Each refusal with its own reason, on a comp that breaks one rule alone;
// sizes and rates at their bound are read, one past it refused.
TEST(SceneFormat, BadValuesAreRefusedEachWithItsReason) {
  // One table serves both outcomes. A null `said` demands that the scene is read; otherwise it is
  // a piece the refusal's message must contain, so a case may give only the part that tells its
  // rule apart.
  struct Case {
    const char* text;
    const char* said;  // nullptr: read
  };
  // The duration limits are the largest signed 32-bit count divided by the time units per second,
  // rounded down to whole seconds: 2147483647 / 2400 = 894784.85 gives 894784, / 30000 gives
  // 71582, / 100000 gives 21474. Because the limit is the rounded one, 894784.5 s is refused
  // although its 2147482800 units would still fit. The work area may end exactly at the comp's end
  // (0.5 + 0.5 = 1) but not past it (0.5 + 1 = 1.5), and a start outside the comp is refused even
  // when the work area's length is 0.
  const Case cases[] = {
      {R"({"comp": {"fps": 24, "time_scale": 2400, "frame_duration": 100}})",
       "comp: give either fps or time_scale and frame_duration"},
      {R"({"comp": {"time_scale": 30000}})", "comp.time_scale and comp.frame_duration must both be positive"},
      {R"({"comp": {"time_scale": 30000, "frame_duration": 0}})",
       "comp.time_scale and comp.frame_duration must both be positive"},
      {R"({"comp": {"time_scale": 0, "frame_duration": 1001}})",
       "comp.time_scale and comp.frame_duration must both be positive"},
      {R"({"comp": {"width": "wide"}})", "comp.width must be a number"},
      {R"({"comp": {"width": 320.5}})", "comp.width must be a whole number"},
      {R"({"comp": {"width": 16384, "height": 9}})", nullptr},
      {R"({"comp": {"width": 16385, "height": 9}})", "comp.width 16385 is out of range (1 to 16384 pixels)"},
      {R"({"comp": {"width": 32, "height": 1}})", nullptr},
      {R"({"comp": {"width": 32, "height": 0}})", "comp.height 0 is out of range (1 to 16384 pixels)"},
      {R"({"comp": {"fps": 1000}})", nullptr},
      {R"({"comp": {"fps": 1000.5}})", "comp.fps must lie in (0, 1000]"},
      {R"({"comp": {"fps": 0}})", "comp.fps must lie in (0, 1000]"},
      // A comp's length in its time units fits 32 bits: 894784 s at 24 fps
      // (2400 units a second), 71582 s at 30000 units, 21474 s at 1000 fps.
      {R"({"comp": {"duration": 894784}})", nullptr},
      {R"({"comp": {"duration": 894784.5}})",
       "comp.duration 894784.5 is out of range (more than 0 and at most 894784 seconds at 2400 time units a second: "
       "the comp's length in those units must fit a 32-bit count)"},
      {R"({"comp": {"duration": 1000000}})", "comp.duration 1000000 is out of range (more than 0 and at most 894784"},
      {R"({"comp": {"duration": 1e7}})", "comp.duration 10000000 is out of range (more than 0 and at most 894784"},
      {R"({"comp": {"time_scale": 30000, "frame_duration": 1001, "duration": 71582}})", nullptr},
      {R"({"comp": {"time_scale": 30000, "frame_duration": 1001, "duration": 71583}})",
       "comp.duration 71583 is out of range (more than 0 and at most 71582 seconds at 30000 time units a second"},
      {R"({"comp": {"fps": 1000, "duration": 21474}})", nullptr},
      {R"({"comp": {"fps": 1000, "duration": 21475}})", "at most 21474 seconds at 100000 time units a second"},
      {R"({"comp": {"duration": 0.001}})", nullptr},
      {R"({"comp": {"duration": 0}})", "comp.duration 0 is out of range (more than 0 and at most 894784 seconds"},
      {R"({"comp": {"duration": -0.5}})", "comp.duration -0.5 is out of range (more than 0"},
      {R"({"comp": {"duration": 1, "work_start": 0.5, "work_duration": 0.5}})", nullptr},
      {R"({"comp": {"duration": 1, "work_start": 0.5, "work_duration": 1}})",
       "comp work area lies outside the comp: comp.work_start 0.5 s and comp.work_duration 1 s end at 1.5 s, past the "
       "end of the comp, which runs from 0 to 1 s"},
      {R"({"comp": {"duration": 2, "work_start": 0.5, "work_duration": 1.5}})", nullptr},
      {R"({"comp": {"duration": 2, "work_start": 0.5, "work_duration": 1.75}})",
       "comp.work_start 0.5 s and comp.work_duration 1.75 s end at 2.25 s, past the end of the comp, which runs from 0 "
       "to 2 s"},
      {R"({"comp": {"duration": 1, "work_start": -0.25, "work_duration": 0.5}})",
       "comp work area lies outside the comp: comp.work_start -0.25 s lies before the comp, which runs from 0 to 1 s"},
      {R"({"comp": {"duration": 1, "work_start": 1.25, "work_duration": 0}})",
       "comp work area lies outside the comp: comp.work_start 1.25 s lies past the end of the comp, which runs from 0 "
       "to 1 s"},
      {R"({"comp": {"duration": 1.5, "work_start": 1.75}})",
       "comp.work_start 1.75 s lies past the end of the comp, which runs from 0 to 1.5 s"},
      {R"({"layers": [{"id": 1, "width": 16384, "height": 7}]})", nullptr},
      {R"({"layers": [{"id": 1, "width": 16385, "height": 7}]})",
       "layers[0].width 16385 is out of range (1 to 16384 pixels)"},
      {R"({"layers": [{"id": 1, "width": 12, "height": -1}]})", "layers[0].height -1 is out of range (1 to 16384 pixels)"},
      {R"({"layers": [{"id": 1, "type": "precomp", "comp": "missing"}]})",
       "layers[0].comp names no entry of \"precomps\""},
      {R"({"layers": [{"id": 1, "type": "solid", "shape": {"paths": []}}]})", "layers[0].shape belongs on a shape layer"},
      {R"({"layers": [{"id": 1, "type": "text", "text": {"box": [0, 0, 0, 5]}}]})",
       "layers[0].text.box must have a positive size"},
      {R"({"layers": [{"id": 1, "type": "text", "text": {"box": [0, 0, 5]}}]})",
       "layers[0].text.box must be [left, top, width, height]"},
      {R"({"layers": [{"id": 1, "streams": {"position": 1}}]})", "layers[0].streams.position is not a layer-stream number"},
      {R"({"layers": [{"id": 1, "streams": {"12345": 1}}]})", "layers[0].streams.12345 is not a layer-stream number"},
      {R"({"layers": [{"id": 1, "proxy": "maybe"}]})", "layers[0].proxy must be \"none\", \"has\" or \"using\""},
      {R"({"layers": [{"id": 1, "type": "blob"}]})", "layers[0]: unknown layer type \"blob\""},
      {R"({"layers": [{"id": 1, "color": [0.2, 0.7]}]})", "layers[0].color must be [r, g, b] or [r, g, b, a]"},
      {R"({"layers": [{"id": 1, "effects": [{"controls": {"G": {"keys": [{"time": 0, "value": 1, "ease": "cubic"}]}}}]}]})",
       ".ease must be \"linear\", \"bezier\" or \"hold\""},
      {R"({"layers": [{"id": 1, "effects": [{"controls": {"G": {"keys": [{"time": 0, "value": 1, "ease_in": 2}]}}}]}]})",
       "ease influences must lie in 0..1"},
      {R"({"layers": [{"id": 1, "effects": [{"controls": {"G": {"keys": [{"value": 1}]}}}]}]})",
       "needs \"time\" or \"frame\""},
      {R"({"layers": [{"id": 1, "effects": [{"controls": {"G": {"keys": [{"frame": 3}]}}}]}]})", "needs a \"value\""},
      {R"({"gpus": [{"framework": "vulkan"}]})", "gpus[0].framework is unknown"},
      {R"({"layers": [{"id": 1, "effects": [{"sequence_data": 5}]}]})",
       "layers[0].effects[0].sequence_data must be \"hex:...\" or {\"file\": name}"},
      {R"({"layers": [{"id": 1, "effects": [{"sequence_data": {"file": "a.bin", "hex": "00"}}]}]})",
       "layers[0].effects[0].sequence_data must be \"hex:...\" or {\"file\": name}"},
      {R"({"layers": [{"id": 7, "name": "A"}, {"id": 7, "name": "B"}]})", "two layers share the id 7"},
      {R"({"layers": [{"id": 3, "name": "A", "parent": 4}]})", "layer \"A\" has a missing parent"},
      {R"({"layers": [{"id": 3, "name": "A", "parent": 5}, {"id": 5, "name": "B", "parent": 3}]})",
       "layer \"A\" is its own ancestor"},
      {R"({"layers": [{"id": 3}], "effect_layer": 4})", "\"effect_layer\" names no layer"},
      {R"({"dialog_answers": ["save"]})", "\"dialog_answers\" must be an object"},
      {R"({"dialog_answers": {"save": 5}})", "dialog_answers.save must be a text"},
      {R"({"precomps": 5})", "\"precomps\" must be an object"},
      {R"({"precomps": {"P": 5}})", "precomps.P must be an object"},
  };
  for (const Case& c : cases) {
    // Attaches the case's JSON to any failure in this round, which is why the bare "read" below is
    // enough to identify the scene that was accepted.
    SCOPED_TRACE(c.text);
    if (!c.said) {
      // The boundary cases go through here. Without them a limit set one too low would go
      // unnoticed, since the refusals alone would still pass.
      EXPECT_NO_THROW(Scene::parse(json::parse(c.text), "."));
      continue;
    }
    try {
      Scene::parse(json::parse(c.text), ".");
      ADD_FAILURE() << "read";
    } catch (const std::runtime_error& e) {
      // The reason is compared and not just the throw, so a scene refused for some other rule than
      // the one it breaks counts as a failure.
      EXPECT_NE(std::string(e.what()).find(c.said), std::string::npos) << e.what();
    }
  }
}

TEST(SceneFormat, BezierKeysEaseAndReportTheirInterpolation) {
  // With influences of 0.5 on both sides the curve is its own mirror image around the middle,
  // which is what fixes the value 5 at 0.5 s.
  const Animated a = Animated::parse(json::parse(R"({"keys": [
      {"time": 0, "value": 0, "ease": "bezier", "ease_out": 0.5},
      {"time": 1, "value": 10, "ease_in": 0.5}]})"), 24);
  EXPECT_NEAR(a.number(0.5, -1), 5.0, 1e-6) << "a symmetric ease passes the middle at half time";
  // A straight line between the keys would give 1.0 at 0.1 s and 9.0 at 0.9 s. The strict bounds
  // here and below therefore fail if the ease is ignored and the keys are joined linearly.
  EXPECT_LT(a.number(0.1, -1), 1.0) << "slow out of the first key";
  EXPECT_GT(a.number(0.9, -1), 9.0) << "slow into the second";
  EXPECT_EQ(a.number(1.0, -1), 10.0);
  // Neighbouring samples must rise strictly, so an ease that stalls, overshoots and returns, or
  // jumps back between the keys is caught even where the single points above agree.
  for (double t = 0.05; t < 1.0; t += 0.05) EXPECT_LT(a.number(t - 0.05, -1), a.number(t, -1));
}

TEST_F(HostFixture, APrecompRendersItsLayersAtTheLayersTime) {
  json s = baseScene();
  s["precomps"] = json::parse(R"({"Inner": {"comp": {"width": 4, "height": 4, "fps": 24, "duration": 1},
      "layers": [{"id": 1, "type": "solid", "width": 2, "height": 4, "color": [0, 0, 1, 1],
                  "transform": {"anchor": [0, 0], "position": [0, 0]}, "in": 0.5},
                 {"id": 2, "type": "solid", "color": [1, 0, 0, 1]}]}})");
  // The start of 0.25 s shifts the inner time: inner time is comp time less 0.25. The blue solid,
  // which begins at 0.5 s inside, so first shows at 0.75 s of the outer comp, between the two
  // frames rendered below.
  s["layers"].push_back(json::parse(R"({"id": 60, "name": "Pre", "type": "precomp", "comp": "Inner", "start": 0.25})"));
  // The effect is pointed at the precomp by its layer name, so the pixels checked are the
  // precomp's own picture. Both controls must be set before startWith takes the scene.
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
  // Frame 20 is 0.833 - 0.25 = 0.583 s inside, past the blue layer's in point. Blue is listed
  // first and lies on top, but is only 2 pixels wide: column 1 is blue, column 2 still red, and
  // column 4 is transparent because the inner comp ends after 4 columns.
  EXPECT_EQ(px(img, 1, 3)[2], 1.0f);
  EXPECT_EQ(px(img, 2, 3)[0], 1.0f);
  EXPECT_EQ(px(img, 4, 0)[3], 0.0f);
}

TEST(SceneFormat, TheReadmeExampleParses) {
  const Scene s = Scene::load(std::string(HOST_TEST_SCENES) + "/readme_example.json");
  EXPECT_EQ(s.layers.size(), 3u);
  // The time scale is 100 units per frame at 24 frames a second, the same 2400 that the duration
  // limits above count in.
  EXPECT_EQ(s.timeScale, 2400u);
  HostOptions opt;
  opt.pluginPath = HOST_TEST_PLUGIN;
  opt.quiet = true;
  // The session gets a freshly loaded scene of its own; the example has to render as well as
  // parse.
  HostSession host(Scene::load(std::string(HOST_TEST_SCENES) + "/readme_example.json"), opt);
  host.start();
  ImageRGBA img;
  ASSERT_EQ(host.renderFrame(12, img).err, PF_Err_NONE);
  // Index 0 is the red value of the first pixel. The loose bound only asks that the frame is
  // clearly not empty there.
  EXPECT_GT(img.pixels[0], 0.5f);
}

// Random damage to valid scenes: every input either parses or is refused
// with an exception; none crashes or hangs.
TEST(SceneFormat, DamagedFilesAreRefusedCleanly) {
  // The first seed is the fixture's plain scene; the second packs in the less common parts (shape,
  // text, precomp, parent, light, masks, ramp stops) so that damage reaches their readers too.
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
  // A fixed seed and plain remainders of the raw generator output give the same damage in each
  // run, so a failure can be repeated.
  std::mt19937 rng(1234);
  int parsed = 0, refused = 0;
  for (const std::string& seed : seeds) {
    for (int i = 0; i < 1500; ++i) {
      std::string t = seed;
      const int edits = 1 + int(rng() % 4);
      // A cut at position 0 or an erase can leave nothing, and the remainder by t.size() below
      // would then divide by zero.
      for (int e = 0; e < edits && !t.empty(); ++e) {
        const size_t at = rng() % t.size();
        switch (rng() % 4) {
          case 0: t[at] = char(rng() % 128); break;
          case 1: t.erase(at, 1 + rng() % 8); break;
          // The literal holds exactly 11 characters, mostly JSON punctuation, so the index stays
          // within it. Changing the text means changing the 11 as well.
          case 2: t.insert(at, 1, "{}[]\",:0-9e"[rng() % 11]); break;
          default: t = t.substr(0, at); break;
        }
      }
      json j;
      try {
        j = json::parse(t);
      } catch (const json::exception&) {
        // Text that is no longer JSON never reaches the scene reader, so it counts neither as
        // parsed nor as refused.
        continue;
      }
      try {
        Scene::parse(j, ".");
        ++parsed;
      } catch (const std::exception&) {
        // Wider than the std::runtime_error of the tests above: a type error thrown by the JSON
        // library also counts as a refusal here.
        ++refused;
      }
    }
  }
  // Guards against an empty test: of the 3000 damaged texts, more than 100 must still be JSON and
  // so have reached Scene::parse.
  EXPECT_GT(parsed + refused, 100);
}

// A precomp layer is the size of its comp, across and down (a comp wider
// than it is high shows a slip between the two).
TEST(SceneFormat, APrecompLayerIsTheSizeOfItsComp) {
  json j = baseScene();
  j["precomps"] = json::parse(R"({"Wide": {"comp": {"width": 6, "height": 3, "fps": 24, "duration": 1},
      "layers": [{"id": 1, "type": "solid", "color": [0, 0, 1, 1]}]}})");
  // The layer gives no width or height of its own, so the 6 by 3 expected below can only come from
  // the comp it names.
  j["layers"].push_back(json::parse(R"({"id": 60, "name": "Pre", "type": "precomp", "comp": "Wide"})"));
  const Scene s = Scene::parse(j, ".");
  const Layer* pre = s.layerById(60);
  ASSERT_NE(pre, nullptr);
  EXPECT_EQ(pre->width, 6);
  EXPECT_EQ(pre->height, 3);
}

}  // namespace
