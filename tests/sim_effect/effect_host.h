// The simulation effect loaded in the headless host over a small comp, for
// tests that run the effect's readers and captures with the in-data the host
// gives an instance. The plug-in defines the controls; the scene sets them.
#pragma once

#include <host.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "effect_kit/state/effect_state.h"

// A comp of the given size with the effect on a solid (id 1) and the given
// controls ("#index" or name -> value), plus any further layers.
inline nlohmann::json effectComp(const nlohmann::json& controls, int width = 64, int height = 36,
                                 const nlohmann::json& moreLayers = nlohmann::json::array()) {
  nlohmann::json scene = {{"comp", {{"width", width}, {"height", height}, {"fps", 24}, {"duration", 2}}}};
  nlohmann::json layers = moreLayers;
  layers.push_back({{"id", 1}, {"name", "Smoke"}, {"type", "solid"}, {"color", {0, 0, 0, 1}},
                    {"effects", {{{"controls", controls.is_null() ? nlohmann::json::object() : controls}}}}});
  scene["layers"] = layers;
  return scene;
}

// The parameter list an instance's command would get: its definitions, with
// the arbitrary-data values the host holds.
struct ParamList {
  explicit ParamList(vhost::EffectInstance& inst) : defs(inst.params.size()), ptrs(inst.params.size()) {
    for (size_t i = 0; i < defs.size(); ++i) {
      defs[i] = inst.params[i].def;
      if (defs[i].param_type == PF_Param_ARBITRARY_DATA) defs[i].u.arb_d.value = inst.params[i].arbValue;
      ptrs[i] = &defs[i];
    }
  }
  PF_ParamDef** get() { return ptrs.data(); }
  int32_t count() const { return int32_t(ptrs.size()); }
  std::vector<PF_ParamDef> defs;
  std::vector<PF_ParamDef*> ptrs;
};

class EffectHost {
 public:
  explicit EffectHost(const nlohmann::json& scene) {
    vhost::HostOptions opt;
    opt.pluginPath = VORTAN_PLUGIN;
    opt.quiet = true;
    host = std::make_unique<vhost::HostSession>(vhost::Scene::parse(scene, "."), opt);
    host->start();
    // The readers in this process use their own copy of the plug-in id.
    savedPluginId_ = g_aegpPluginId.exchange(1);
  }
  ~EffectHost() {
    g_aegpPluginId = savedPluginId_;
    host->finish();
  }
  vhost::EffectInstance& inst() { return *host->instances().front(); }
  // In-data of the instance at a layer time (time scale 2400, 100 a frame).
  PF_InData inData(A_long layerTime = 0) { return host->makeInData(inst(), layerTime); }
  // Replaces an arbitrary-data control's value with exactly these bytes,
  // bypassing the plug-in's checks of stored values.
  void setArbBytes(int index, const void* bytes, size_t size) {
    auto& slot = inst().params[size_t(index)];
    vhost::disposeHostHandle(slot.arbValue);
    slot.arbValue = vhost::newHostHandle(size);
    if (size) std::memcpy(*slot.arbValue, bytes, size);
  }
  std::unique_ptr<vhost::HostSession> host;

 private:
  int32_t savedPluginId_ = 0;
};
