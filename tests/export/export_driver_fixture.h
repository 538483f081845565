// The export driven through the headless host: the Export button of the
// effect of the test program runs exportVdbSequence, dialogs are answered
// from the host's answer table, and each step the export takes is recorded.
#pragma once

#include "sim_host.h"

#include "sim_effect/export/export_driver.h"
#include "sim_effect/entry/effect_main.h"

#include <nmb/testing.h>
#include <nmb_os/dialogs.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace export_test {

namespace fs = std::filesystem;
using sim_host::SimHost;

inline constexpr PF_ParamIndex kExportButton = 523;
inline constexpr const char* kResultTitle = "Vortan VDB Export";
inline constexpr const char* kProgressTitle = "Vortan - Exporting VDB Sequence";

inline PF_Err exportOnButton(PF_InData* in, PF_OutData* out, PF_ParamDef* params[], PF_UserChangedParamExtra* extra) {
  if (extra && extra->param_index == kExportButton) exportVdbSequence(in, out, params);
  return PF_Err_NONE;
}

inline std::vector<std::pair<int32_t, int32_t>>& steps() {
  static std::vector<std::pair<int32_t, int32_t>> s;
  return s;
}
inline void watch(int32_t frame, int32_t layerFrame) { steps().push_back({frame, layerFrame}); }

class ExportDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vortan_export_driver_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    saved_ = effectHandlers().userChangedParam;
    effectHandlers().userChangedParam = exportOnButton;
    setExportStepWatcher(watch);
    steps().clear();
    nmbos::clearDialogAnswers();
    nmbos::clearDialogHistory();
  }
  void TearDown() override {
    nmb::testing::resetHooks();
    effectHandlers().userChangedParam = saved_;
    setExportStepWatcher(nullptr);
    nmbos::clearDialogAnswers();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The texts of the message windows shown under the title, in order.
  static std::vector<std::string> messages(const std::string& title = kResultTitle) {
    std::vector<std::string> texts;
    for (const nmbos::DialogRecord& r : nmbos::dialogHistory())
      if (r.kind == nmbos::DialogKind::Message && r.title == title) texts.push_back(r.text);
    return texts;
  }
  // The effect emits nothing unless told (an emitter that claims no tiles):
  // the export's counting and naming do not depend on the smoke.
  static nlohmann::json comp(nlohmann::json comp, nlohmann::json controls, double layerStart = 0.0) {
    nlohmann::json scene = sim_host::simComp(sim_host::quietControls(controls));
    for (auto& [k, v] : comp.items()) scene["comp"][k] = v;
    scene["layers"].back()["start"] = layerStart;
    return scene;
  }

  fs::path dir_;
  PF_Err (*saved_)(PF_InData*, PF_OutData*, PF_ParamDef*[], PF_UserChangedParamExtra*) = nullptr;
};

}  // namespace export_test
