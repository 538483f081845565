// The shot-preset scripts run for real: the headless host hands every script
// the simulation effect runs to node with a small model of the host's
// scripting objects (script_host_mock.js), built from the host's own comp,
// layers and controls. A test then reads what the scripts did to that model:
// the values and keys set, the Nulls placed, the lines a save writes.
#include <gtest/gtest.h>

#include <nmb_os/dialogs.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "effect_host.h"
#include "node_script_host.h"
#include "sim_effect/presets/script_bridge.h"
#include "sim_effect/presets/script_bridge_literals.h"
#include "sim_effect/presets/shot_preset_format.h"
#include "sim_effect/presets/shot_presets.h"

namespace {

using nlohmann::json;

const int32_t kExcluded[] = {2, 3, 5, 6, 7, 14, 15, 16, 518, 519, 520, 521, 522, 523, 525};
constexpr int32_t kMarker = 525;
constexpr double kLayerStart = 1.5;  // the effect layer starts late: key times are offset by it
constexpr int kCompWidth = 3840, kCompHeight = 2160;  // twice the comp the built-in shots were saved in

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The effect on a layer that starts at kLayerStart, under a backdrop layer
// (so the effect layer is not layer 1), with user animation on two controls:
// keys on Emit Density, an expression on Emit Temperature.
json runScene(int instances = 1) {
  json scene = effectComp({{"Emit Density", {{"keys", {{0, 1}, {1, 2}}}}},
                           {"Emit Temperature", {{"value", 3}, {"expression", "time*2"}}}},
                          kCompWidth, kCompHeight,
                          json::array({{{"id", 2}, {"name", "Backdrop"}, {"type", "solid"}, {"color", {0, 0, 0, 1}}}}));
  scene["comp"]["duration"] = 10;
  scene["layers"].back()["start"] = kLayerStart;
  for (int i = 1; i < instances; ++i) scene["layers"].back()["effects"].push_back({{"controls", json::object()}});
  return scene;
}

// One control as the model holds it: its kind, range and current value.
json modelProperty(const EffectControlInfo& c, const vhost::EffectInstance::Slot& slot, double layerStart) {
  const PF_ParamDef& d = slot.def;
  json p = {{"matchName", c.matchName}};
  switch (c.paramType) {
    case PF_Param_LAYER: p["kind"] = "layer"; return p;
    case PF_Param_COLOR: p["kind"] = "color"; break;
    case PF_Param_FLOAT_SLIDER: p["min"] = d.u.fs_d.valid_min; p["max"] = d.u.fs_d.valid_max; break;
    case PF_Param_SLIDER: p["min"] = d.u.sd.valid_min; p["max"] = d.u.sd.valid_max; break;
    case PF_Param_POPUP: p["min"] = 1; p["max"] = d.u.pd.num_choices; break;
    case PF_Param_CHECKBOX: p["min"] = 0; p["max"] = 1; break;
    default: break;
  }
  if (slot.value.animated()) {
    p["keys"] = json::array();
    for (const auto& k : slot.value.keys) p["keys"].push_back({k.time + layerStart, k.value});
  } else if (!slot.value.empty()) {
    p["value"] = slot.value.constant;
  } else if (!c.defaultText.empty()) {
    p["value"] = json::parse(c.defaultText);
  } else if (c.paramType == PF_Param_FLOAT_SLIDER) {
    p["value"] = d.u.fs_d.value;
  }
  if (!slot.value.expression.empty()) p["expression"] = slot.value.expression;
  return p;
}

// The host's comp as the scripting model: its layers top to bottom, the
// effect instances with every value, layer and marker control.
json modelWorld(EffectHost& h) {
  const vhost::Scene& scene = h.host->scene();
  json layers = json::array();
  for (const auto& l : scene.layers) {
    json layer = {{"name", l->name}, {"startTime", l->startTime}, {"threeD", l->threeD},
                  {"nullLayer", l->kind == vhost::LayerKind::Null}, {"effects", json::array()}};
    for (auto& inst : h.host->instances()) {
      if (inst->layer != l.get()) continue;
      PF_InData in = h.host->makeInData(*inst, 0);
      ParamList params(*inst);
      std::vector<EffectControlInfo> controls;
      EXPECT_TRUE(collectEffectControls(&in, params.get(), params.count(), 1, kExcluded, 15, controls));
      json props = json::array();
      for (const EffectControlInfo& c : controls)
        if (!c.matchName.empty() && ((c.isValue && !c.isArbitrary) || c.isLayer || c.index == kMarker))
          props.push_back(modelProperty(c, inst->params[size_t(c.index)], l->startTime));
      layer["effects"].push_back({{"name", inst->name}, {"props", props}});
    }
    layers.push_back(layer);
  }
  const double frame = double(scene.frameDuration) / double(scene.timeScale);
  return {{"id", 1}, {"name", scene.name}, {"width", scene.width}, {"height", scene.height},
          {"duration", scene.duration}, {"frameDuration", frame}, {"layers", layers}};
}

// The host with a real script engine: node and the model of its comp. The
// marker the effect writes through the stream suite reaches the model before
// each script, as it would reach the host's own scripting.
class ScriptedHost {
 public:
  explicit ScriptedHost(const json& scene) : h(scene) {
    node.call({{"op", "world"}, {"world", {{"comp", modelWorld(h)}}}});
    h.host->options().scriptEngine = [this](const std::string& script, std::string& answer, std::string& error) {
      syncMarkers();
      const bool ok = node.run(script, answer, error);
      answers.push_back(ok ? answer : "threw: " + error);
      return ok;
    };
  }
  void syncMarkers() {
    const vhost::Scene& scene = h.host->scene();
    for (auto& inst : h.host->instances()) {
      const auto& slot = inst->params[kMarker];
      if (slot.value.empty()) continue;
      node.call({{"op", "set"}, {"layer", scene.layerIndex(inst->layer) + 1}, {"effect", inst->indexOnLayer + 1},
                 {"matchName", "VTSM Vortan-0014"}, {"value", slot.value.number(0.0, 0.0)}});
    }
  }
  // Runs the scheduled tasks (the Null function); the Null layers it added at
  // the top of the model's comp join the host's comp too, as they would in
  // the host, so later scripts find the effect layer at its new index.
  int tick() {
    const int ran = node.tick();
    const json layers = node.state()["layers"];
    auto& scene = h.host->scene().layers;
    const size_t added = layers.size() - std::min(layers.size(), scene.size());
    for (size_t i = added; i-- > 0;) {
      auto layer = std::make_unique<vhost::Layer>();
      layer->id = unsigned(100 + scene.size());
      layer->name = layers[i]["name"].get<std::string>();
      layer->kind = vhost::LayerKind::Null;
      layer->threeD = layers[i]["threeD"].get<bool>();
      scene.insert(scene.begin(), std::move(layer));
    }
    return ran;
  }
  bool apply(vhost::EffectInstance& inst, const std::string& text, bool settingsOnly, std::string& message) {
    PF_InData in = h.host->makeInData(inst, 0);
    ParamList params(inst);
    return applyShotPreset(&in, params.get(), params.count(), 1, kExcluded, 15, kMarker, text, settingsOnly, message);
  }
  // Saves the instance as a shot preset (the save dialog answered with a
  // temporary file of this name) and reads the file back; `saved` is the
  // save's message.
  bool save(vhost::EffectInstance& inst, const std::string& name, std::string& saved, ShotPreset& back) {
    const std::string path = (std::filesystem::temp_directory_path() / name).string();
    nmbos::setDialogAnswer("Save Vortan Shot Preset", path);
    PF_InData in = h.host->makeInData(inst, 0);
    ParamList params(inst);
    const bool ok = saveShotPreset(&in, params.get(), params.count(), 1, kExcluded, 15, kMarker, saved) &&
                    parseShotPreset(readFile(path), back);
    std::remove(path.c_str());
    return ok;
  }
  EffectHost h;
  NodeScriptHost node;
  std::vector<std::string> answers;
};

std::string unescapeName(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += char(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A value of the model against a preset value text.
void expectValue(const json& actual, const std::string& text, const std::string& what) {
  std::vector<double> want;
  ASSERT_TRUE(text.empty() || parseControlValue(text, want)) << what << ": " << text;
  if (want.empty()) want = {0.0};
  if (want.size() == 1) {
    ASSERT_TRUE(actual.is_number()) << what << ": " << actual.dump();
    EXPECT_EQ(actual.get<double>(), want[0]) << what;
    return;
  }
  ASSERT_TRUE(actual.is_array() && actual.size() == want.size()) << what << ": " << actual.dump();
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(actual[i].get<double>(), want[i]) << what << "[" << i << "]";
}

const json* findLayer(const json& state, const std::string& name) {
  for (const json& l : state["layers"])
    if (l["name"] == name) return &l;
  return nullptr;
}

const json* findProp(const json& effect, const std::string& matchName) {
  for (const json& p : effect)
    if (p["matchName"] == matchName) return &p;
  return nullptr;
}

class ShotScriptRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nmbos::clearDialogAnswers();
    g_pendingShotPresetMessage.clear();
  }
  void TearDown() override {
    nmbos::clearDialogAnswers();
    g_pendingShotPresetMessage.clear();
  }
};

}  // namespace

// Every built-in shot, applied in either mode to an effect with user
// animation, then (Replace Everything) saved again from what the scripts left.
TEST_F(ShotScriptRunTest, BuiltInShotsApplyPlaceNullsAndSaveBack) {
  for (int32_t shot = 2; shot <= 6; ++shot) {
    ShotPreset preset;
    ASSERT_TRUE(parseShotPreset(builtInShotPresetText(shot), preset));
    for (const bool settingsOnly : {false, true}) {
      SCOPED_TRACE("shot " + std::to_string(shot) + (settingsOnly ? ", settings only" : ", replace everything"));
      g_pendingShotPresetMessage.clear();
      ScriptedHost s(runScene());
      vhost::EffectInstance& inst = *s.h.host->instances().front();
      std::string message;
      ASSERT_TRUE(s.apply(inst, builtInShotPresetText(shot), settingsOnly, message)) << message;
      ASSERT_FALSE(s.answers.empty());
      // Main script: every preset control set, none failed; in Settings Only
      // the two animated controls are kept.
      const std::vector<std::string> f = splitString(s.answers[0], '|');
      ASSERT_EQ(f.size(), 5u) << s.answers[0];
      EXPECT_EQ(f[0], "OK");
      EXPECT_EQ(std::stoi(f[1]), int(preset.controls.size()) - (settingsOnly ? 2 : 0));
      EXPECT_EQ(f[2], "0") << "controls failed";
      EXPECT_EQ(f[3], settingsOnly ? "2" : "0");
      EXPECT_EQ(f[4], "0");
      EXPECT_EQ(s.tick(), 1);  // the deferred Null function, in both modes

      const json state = s.node.state();
      EXPECT_EQ(state["openUndo"], 0);
      EXPECT_EQ(state["undo"], json({"Vortan: Shot Preset", "Vortan: Shot Preset Nulls"}));
      EXPECT_DOUBLE_EQ(state["time"].get<double>(), kLayerStart);
      const json* layer = findLayer(state, "Smoke");
      ASSERT_NE(layer, nullptr);
      const json& fx = (*layer)["effects"][0];
      const double st = (*layer)["startTime"].get<double>();
      for (const ShotPresetControl& p : preset.controls) {
        const json* prop = findProp(fx, p.matchName);
        ASSERT_NE(prop, nullptr) << p.matchName;
        const json& keys = (*prop)["keys"];
        if (settingsOnly && (p.matchName == "VTSM Vortan-0001" || p.matchName == "VTSM Vortan-0028")) {
          // The user's animation stays.
          if (p.matchName == "VTSM Vortan-0001") {
            ASSERT_EQ(keys.size(), 2u);
            EXPECT_DOUBLE_EQ(keys[1]["time"].get<double>(), st + 1.0);
          } else {
            EXPECT_EQ((*prop)["expression"], "time*2");
            EXPECT_EQ((*prop)["value"], 3);
          }
          continue;
        }
        EXPECT_EQ((*prop)["expression"], "") << p.matchName;
        if (settingsOnly || p.keys.empty()) {
          EXPECT_TRUE(keys.empty()) << p.matchName;
          expectValue((*prop)["value"], p.keys.empty() ? p.value : p.keys.front().value, p.matchName);
          continue;
        }
        ASSERT_EQ(keys.size(), p.keys.size()) << p.matchName;
        for (size_t k = 0; k < keys.size(); ++k) {
          const ShotPresetKey& want = p.keys[k];
          const json& got = keys[k];
          EXPECT_NEAR(got["time"].get<double>(), st + want.time, 1e-9) << p.matchName;
          expectValue(got["value"], want.value, p.matchName);
          EXPECT_EQ(got["inType"], want.inType) << p.matchName;
          EXPECT_EQ(got["outType"], want.outType) << p.matchName;
          EXPECT_EQ(got["autoBezier"], want.autoBezier) << p.matchName;
          EXPECT_EQ(got["continuous"], want.continuous) << p.matchName;
          std::vector<std::string> items = splitString(want.eases, ';');
          ASSERT_EQ(got["inEase"].size(), items.size()) << p.matchName;
          for (size_t d = 0; d < items.size(); ++d) {
            const std::vector<std::string> e = splitString(items[d], ':');
            EXPECT_DOUBLE_EQ(got["inEase"][d]["speed"].get<double>(), std::stod(e[0]));
            EXPECT_DOUBLE_EQ(got["inEase"][d]["influence"].get<double>(), std::stod(e[1]));
            EXPECT_DOUBLE_EQ(got["outEase"][d]["speed"].get<double>(), std::stod(e[2]));
            EXPECT_DOUBLE_EQ(got["outEase"][d]["influence"].get<double>(), std::stod(e[3]));
          }
        }
      }

      // Nulls: made (Replace Everything only), placed at the saved offset
      // from the comp centre scaled to this comp, and linked.
      size_t nullLayers = 0;
      for (const json& l : state["layers"]) nullLayers += l["nullLayer"].get<bool>() ? 1 : 0;
      EXPECT_EQ(nullLayers, settingsOnly ? 0u : preset.nulls.size());
      if (!settingsOnly) {
        EXPECT_EQ((*layer)["index"], 2 + int(preset.nulls.size()));
        for (const ShotPresetNull& n : preset.nulls) {
          const json* nl = findLayer(state, unescapeName(n.name));
          ASSERT_NE(nl, nullptr) << n.name;
          EXPECT_TRUE((*nl)["nullLayer"].get<bool>());
          EXPECT_EQ((*nl)["threeD"], n.threeD) << n.name;
          const json* link = findProp(fx, n.matchName);
          ASSERT_NE(link, nullptr);
          EXPECT_EQ((*link)["value"], (*nl)["index"]) << n.name << " is not linked";
          const double r = double(kCompWidth) / n.compSize[0];
          const json& t = (*nl)["transform"];
          const size_t dims = n.threeD ? 3 : 2;
          for (size_t i = 0; i < dims; ++i) {
            const double centre[3] = {kCompWidth / 2.0, kCompHeight / 2.0, 0.0};
            EXPECT_DOUBLE_EQ(t["ADBE Position"][i].get<double>(), centre[i] + n.offset[i] * r) << n.name << " " << i;
            EXPECT_DOUBLE_EQ(t["ADBE Scale"][i].get<double>(), n.scale[i]) << n.name;
            EXPECT_DOUBLE_EQ(t["ADBE Anchor Point"][i].get<double>(), n.anchor[i]) << n.name;
            if (n.threeD) EXPECT_DOUBLE_EQ(t["ADBE Orientation"][i].get<double>(), n.orientation[i]) << n.name;
          }
          if (n.threeD) {
            EXPECT_DOUBLE_EQ(t["ADBE Rotate X"].get<double>(), n.rotation[0]) << n.name;
            EXPECT_DOUBLE_EQ(t["ADBE Rotate Y"].get<double>(), n.rotation[1]) << n.name;
          }
          EXPECT_DOUBLE_EQ(t["ADBE Rotate Z"].get<double>(), n.rotation[2]) << n.name;
        }
      }
      // The summary: left for the effect when Nulls are coming, else shown
      // by the Null function.
      const bool nullsComing = !settingsOnly && !preset.nulls.empty();
      EXPECT_EQ(message, "");
      if (nullsComing) {
        EXPECT_TRUE(state["alerts"].empty());
        EXPECT_EQ(g_pendingShotPresetMessage.rfind("Shot preset applied: ", 0), 0u) << g_pendingShotPresetMessage;
      } else {
        ASSERT_EQ(state["alerts"].size(), 1u);
        EXPECT_EQ(state["alerts"][0][0].get<std::string>().rfind("Shot preset applied", 0), 0u);
        EXPECT_EQ(state["alerts"][0][1], "Vortan Shot Preset");
        EXPECT_NE(state["alerts"][0][0].get<std::string>().find(settingsOnly ? "2 animated controls kept" : "20 ramps"),
                  std::string::npos);
      }
      if (settingsOnly) continue;

      // Save what the scripts left: the lines read back equal the shot, with
      // key times relative to the layer start and Null offsets in this comp.
      std::string saved;
      ShotPreset back;
      ASSERT_TRUE(s.save(inst, "shot_script_run_" + std::to_string(shot) + ".vshot", saved, back)) << saved;
      EXPECT_EQ(back.rejectedLines, 0);
      ASSERT_EQ(back.controls.size(), preset.controls.size());
      for (size_t i = 0; i < back.controls.size(); ++i) {
        const ShotPresetControl& a = back.controls[i];
        const ShotPresetControl& b = preset.controls[i];
        EXPECT_EQ(a.matchName, b.matchName);
        EXPECT_EQ(a.expression, "");
        EXPECT_EQ(a.keyCount, int32_t(b.keys.size())) << a.matchName;
        std::vector<double> va, vb;
        EXPECT_EQ(parseControlValue(a.value, va), parseControlValue(b.value, vb)) << a.matchName;
        EXPECT_EQ(va, vb) << a.matchName << ": " << a.value << " saved, " << b.value << " in the shot";
        ASSERT_EQ(a.keys.size(), b.keys.size()) << a.matchName;
        for (size_t k = 0; k < a.keys.size(); ++k) {
          EXPECT_NEAR(a.keys[k].time, b.keys[k].time, 1e-9) << a.matchName;
          EXPECT_EQ(a.keys[k].value, b.keys[k].value) << a.matchName;
          EXPECT_EQ(a.keys[k].inType, b.keys[k].inType);
          EXPECT_EQ(a.keys[k].outType, b.keys[k].outType);
          EXPECT_EQ(a.keys[k].eases, b.keys[k].eases) << a.matchName;
        }
      }
      ASSERT_EQ(back.nulls.size(), preset.nulls.size());
      for (size_t i = 0; i < back.nulls.size(); ++i) {
        const ShotPresetNull& a = back.nulls[i];
        const ShotPresetNull& b = preset.nulls[i];
        EXPECT_EQ(a.matchName, b.matchName);
        EXPECT_EQ(a.name, b.name);
        EXPECT_EQ(a.threeD, b.threeD);
        for (int k = 0; k < 3; ++k) EXPECT_DOUBLE_EQ(a.offset[k], b.offset[k] * 2) << a.name;
        EXPECT_DOUBLE_EQ(a.compSize[0], kCompWidth);
        EXPECT_DOUBLE_EQ(a.compSize[1], kCompHeight);
      }
      EXPECT_EQ(back.arbValues.size(), 20u);
      EXPECT_EQ(saved.rfind("Shot preset saved: " + std::to_string(preset.controls.size()) + " controls", 0), 0u)
          << saved;
    }
  }
}

// With two instances on the layer, both scripts address the instance being
// edited: its marker tells it from the first.
TEST_F(ShotScriptRunTest, TwoInstancesTheSecondIsChanged) {
  ScriptedHost s(runScene(2));
  ASSERT_EQ(s.h.host->instances().size(), 2u);
  std::string message;
  ASSERT_TRUE(s.apply(*s.h.host->instances()[1], builtInShotPresetText(5), false, message)) << message;  // Incense
  s.tick();
  const json state = s.node.state();
  const json* layer = findLayer(state, "Smoke");
  ASSERT_NE(layer, nullptr);
  const json* first = findProp((*layer)["effects"][0], "VTSM Vortan-0028");
  const json* second = findProp((*layer)["effects"][1], "VTSM Vortan-0028");
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)["expression"], "time*2");  // the user's, untouched
  EXPECT_EQ((*second)["expression"], "");
  expectValue((*second)["value"], "5", "Emit Temperature of the second");
}

// A user's shot with what the built-in ones lack (an expression, Bezier keys
// with their own eases and flags, a colour, a 3D Null with rotations), saved
// in a comp of this size: applied and saved again, every field comes back.
TEST_F(ShotScriptRunTest, UserShotWithExpressionEasesAndRotatedNullRoundTrips) {
  const std::string text =
      "VORTAN_SHOT 1\n"
      "P|VTSM Vortan-0001|wiggle%282%2C5%29%20*%201.5|3|\n"
      "K|0|50|6613|6613|1|1|0:33.3:12.5:40\n"
      "K|0.75|20|6612|6614|0|0|-4:16.666666667:0:16.666666667\n"
      "K|2.25|0|6614|6613|0|1|0:75:0:0.1\n"
      "P|VTSM Vortan-0089||0|1,0.5,0.25,1\n"
      "P|VTSM Vortan-0028||0|47.5\n"
      "P|VTSM Vortan-0071||2|\n"
      "K|0.5|150.25|6613|6612|1|0|5:20:7.5:60\n"
      "K|1.75|375.5|6612|6613|0|1|-2:45:3:25\n"
      "P|VTSM Vortan-0409||0|3\n"
      "P|VTSM Vortan-0410||0|2\n"
      "P|VTSM Vortan-0077||0|1\n"
      "P|VTSM Vortan-0006||0|123.5\n"
      "L|VTSM Vortan-0068|Smoke%20Source|0|-120.5,350,0|10,20,0|80,90,100|0,0,0|0,0,15|3840,2160\n"
      "L|VTSM Vortan-0206|Floor|1|12.25,300,-40|3,-6,9|110,95,70|10,20,30|90,5,-7|3840,2160\n";
  ShotPreset shot;
  ASSERT_TRUE(parseShotPreset(text, shot));
  ScriptedHost s(runScene());
  vhost::EffectInstance& inst = *s.h.host->instances().front();
  std::string message;
  ASSERT_TRUE(s.apply(inst, text, false, message)) << message;
  ASSERT_FALSE(s.answers.empty());
  EXPECT_EQ(splitString(s.answers[0], '|')[2], "0") << s.answers[0];  // nothing failed
  EXPECT_EQ(s.tick(), 1);

  std::string saved;
  ShotPreset back;
  ASSERT_TRUE(s.save(inst, "shot_script_run_user.vshot", saved, back)) << saved;
  EXPECT_NE(saved.find("(2 keyframed, 1 with expressions)"), std::string::npos) << saved;
  EXPECT_NE(saved.find(" and 2 Nulls."), std::string::npos) << saved;

  // Every control of the shot comes back with its own value, expression and
  // keyframes (a float, a colour, a popup of each default, a checkbox, an angle).
  const auto control = [&back](const std::string& name) -> const ShotPresetControl* {
    for (const ShotPresetControl& c : back.controls)
      if (c.matchName == name) return &c;
    return nullptr;
  };
  ASSERT_EQ(shot.controls.size(), 8u);
  for (const ShotPresetControl& want : shot.controls) {
    SCOPED_TRACE(want.matchName);
    const ShotPresetControl* got = control(want.matchName);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->expression, want.expression);
    ASSERT_EQ(got->keys.size(), want.keys.size());
    if (want.keys.empty()) {
      std::vector<double> a, b;
      ASSERT_TRUE(parseControlValue(got->value, a)) << got->value;
      ASSERT_TRUE(parseControlValue(want.value, b)) << want.value;
      EXPECT_EQ(a, b);
    }
    for (size_t k = 0; k < want.keys.size(); ++k) {
      const ShotPresetKey& a = got->keys[k];
      const ShotPresetKey& b = want.keys[k];
      EXPECT_NEAR(a.time, b.time, 1e-9) << k;
      EXPECT_EQ(a.value, b.value) << k;
      EXPECT_EQ(a.inType, b.inType) << k;
      EXPECT_EQ(a.outType, b.outType) << k;
      EXPECT_EQ(a.autoBezier, b.autoBezier) << k;
      EXPECT_EQ(a.continuous, b.continuous) << k;
      EXPECT_EQ(a.eases, b.eases) << k;
    }
  }

  ASSERT_EQ(back.nulls.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const ShotPresetNull& a = back.nulls[i];
    const ShotPresetNull& b = shot.nulls[i];
    EXPECT_EQ(a.matchName, b.matchName);
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.threeD, b.threeD);
    const int dims = b.threeD ? 3 : 2;  // a 2D layer keeps no z of its own
    for (int k = 0; k < dims; ++k) {
      EXPECT_DOUBLE_EQ(a.offset[k], b.offset[k]) << a.name << " " << k;
      EXPECT_DOUBLE_EQ(a.anchor[k], b.anchor[k]) << a.name << " " << k;
      EXPECT_DOUBLE_EQ(a.scale[k], b.scale[k]) << a.name << " " << k;
    }
    for (int k = 0; k < 3; ++k) {
      if (b.threeD) EXPECT_DOUBLE_EQ(a.orientation[k], b.orientation[k]) << a.name << " " << k;
      if (b.threeD || k == 2) EXPECT_DOUBLE_EQ(a.rotation[k], b.rotation[k]) << a.name << " " << k;
    }
  }
}

// Shots applied one after another: a shot without Nulls unlinks the layer
// controls (the Null layers stay), and applying the first shot again finds
// its Nulls by name instead of making more, with the effect layer now lower.
TEST_F(ShotScriptRunTest, ReapplyingReusesNullsAndUnlinks) {
  ScriptedHost s(runScene());
  vhost::EffectInstance& inst = *s.h.host->instances().front();
  const auto nullsAndLinks = [&s](int& nulls, double& pin, double& collider) {
    const json state = s.node.state();
    nulls = 0;
    for (const json& l : state["layers"]) nulls += l["nullLayer"].get<bool>() ? 1 : 0;
    const json& fx = (*findLayer(state, "Smoke"))["effects"][0];
    pin = (*findProp(fx, "VTSM Vortan-0068"))["value"].get<double>();
    collider = (*findProp(fx, "VTSM Vortan-0213"))["value"].get<double>();
    return state;
  };
  int nulls = 0;
  double pin = 0, collider = 0;
  const int32_t kCandle = 3, kIncense = 5;
  for (const int32_t shot : {kCandle, kIncense, kCandle}) {
    SCOPED_TRACE("shot " + std::to_string(shot));
    s.answers.clear();
    std::string message;
    ASSERT_TRUE(s.apply(inst, builtInShotPresetText(shot), false, message)) << message;
    ASSERT_FALSE(s.answers.empty());
    EXPECT_EQ(splitString(s.answers[0], '|')[2], "0") << s.answers[0];
    EXPECT_EQ(s.tick(), 1);
    const json state = nullsAndLinks(nulls, pin, collider);
    EXPECT_EQ(nulls, 2);
    if (shot == kIncense) {
      EXPECT_EQ(pin, 0);
      EXPECT_EQ(collider, 0);
    } else {
      EXPECT_EQ(pin, (*findLayer(state, "Candle Wick"))["index"].get<double>());
      EXPECT_EQ(collider, (*findLayer(state, "Candle Collider"))["index"].get<double>());
    }
    g_pendingShotPresetMessage.clear();
  }
}
