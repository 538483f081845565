// The render effect in the headless host, driven by control changes as the
// user makes them, with its own entry point so that a test sees the layer
// registry and source information; and the volume files the actions load.
#pragma once

#include "render_effect/frame/layer_registry.h"
#include "render_effect/frame/layer_sources.h"
#include "render_effect/frame/render_effect_main.h"
#include "render_effect/frame/render_sequence_data.h"

#include <host.h>
#include <nmb_os/dialogs.h>
#include <vdb_test_files.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace actiontest {

inline PF_Err ownEntry(PF_Cmd cmd, PF_InData* in, PF_OutData* out, PF_ParamDef* params[], PF_LayerDef* output,
                       void* extra) {
  return renderEffectMain(cmd, in, out, params, output, extra);
}

// Host layer id of the effect layer.
inline constexpr unsigned kEffectLayer = 7;

// A 64 x 36 comp with one solid layer holding `instances` instances, each
// with the control values `controls` (by "#index").
struct ActionHost {
  explicit ActionHost(size_t instances = 1, const nlohmann::json& controls = nlohmann::json::object()) {
    nlohmann::json effects = nlohmann::json::array();
    for (size_t k = 0; k < instances; ++k) effects.push_back({{"controls", controls}});
    const nlohmann::json scene = {
        {"comp", {{"width", 64}, {"height", 36}, {"fps", 24}, {"duration", 1}}},
        {"layers", {{{"id", kEffectLayer}, {"name", "Plume"}, {"type", "solid"}, {"effects", effects}}}}};
    vhost::HostOptions opt;
    opt.pluginPath = VORTAN_RENDER_PLUGIN;
    opt.quiet = true;
    opt.entryPoint = ownEntry;
    nmbos::clearDialogAnswers();
    nmbos::clearDialogHistory();
    host = std::make_unique<vhost::HostSession>(vhost::Scene::parse(scene, "."), opt);
    host->start();
  }
  ~ActionHost() {
    host->finish();
    nmbos::clearDialogAnswers();
  }

  vhost::EffectInstance& instance(size_t k = 0) { return *host->instances()[k]; }
  vhost::CommandResult change(int index, double value, size_t k = 0) {
    return host->changeControl("#" + std::to_string(index), std::to_string(value), instance(k).name);
  }
  vhost::CommandResult press(int index, size_t k = 0) {
    return host->changeControl("#" + std::to_string(index), "", instance(k).name);
  }
  // A float control's value as the host holds it (the scene's or the last
  // one set, else the definition's).
  double control(int index, size_t k = 0) {
    const vhost::EffectInstance::Slot& slot = instance(k).params[size_t(index)];
    return slot.value.number(0.0, slot.def.u.fs_d.value);
  }
  RenderSequenceData record(size_t k = 0) {
    RenderSequenceData d{};
    std::memcpy(&d, *reinterpret_cast<void**>(instance(k).sequenceData), sizeof d);
    return d;
  }
  // The output flags of the last user change.
  A_long lastChangeFlags() const {
    for (auto it = host->outcomes.rbegin(); it != host->outcomes.rend(); ++it)
      if (it->cmd == PF_Cmd_USER_CHANGED_PARAM) return it->outFlags;
    return 0;
  }
  // The instance's layer id as its commands see it.
  uint32_t layerId(size_t k = 0) {
    PF_InData in = host->makeInData(instance(k), 0);
    return ensureLayerId(&in, nullptr, 0, false);
  }
  LayerSourceInfo sourceInfo(uint32_t id) {
    std::lock_guard<std::mutex> lock(g_sourceInfoMutex);
    const auto it = g_layerSourceInfo.find(id);
    return it != g_layerSourceInfo.end() ? it->second : LayerSourceInfo{};
  }
  // The comp's layers of a kind and name prefix, top first.
  std::vector<const vhost::Layer*> layersNamed(const std::string& prefix) const {
    std::vector<const vhost::Layer*> found;
    for (const auto& l : host->scene().layers)
      if (l->name.rfind(prefix, 0) == 0) found.push_back(l.get());
    return found;
  }

  std::unique_ptr<vhost::HostSession> host;
};

// A volume frame as the simulation effect exports it: one density voxel and
// "_nimbra_meta" values 0..12 at voxels (i, 0, 0) (0 = base resolution; an
// empty list writes no metadata grid).
inline void writeExportedFrame(const std::string& path, const std::vector<float>& meta) {
  openvdb::GridPtrVec grids;
  grids.push_back(vdbtest::makeVoxelGrid("density", 1.0, 1, 1, 1, 1.0f));
  if (!meta.empty())
    grids.push_back(vdbtest::makeFloatGrid("_nimbra_meta", 1.0, 0, int32_t(meta.size()) - 1,
                                           [&meta](int32_t x, int32_t y, int32_t z) {
                                             return y == 0 && z == 0 ? meta[size_t(x)] : 0.0f;
                                           }));
  vdbtest::writeVdb(path, grids);
}

// Metadata of an exported frame: resolution 64, reference density 0.1..2,
// temperature 5..900, flame 0.02..1 (the fitted values 1..6 are 0).
inline std::vector<float> exportedMeta() { return {64, 0, 0, 0, 0, 0, 0, 2.0f, 900.0f, 0.1f, 5.0f, 1.0f, 0.02f}; }

}  // namespace actiontest
