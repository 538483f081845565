// Both effects' control lists built in process with the fake host's handles:
// every control at its default, arbitrary-data values as their own handles,
// ready for the render-preset routines to read and write.
#pragma once

#include <fake_host.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "render_effect/frame/render_control_list.h"
#include "effect_kit/controls/kelvin_range.h"
#include "effect_kit/controls/ramp.h"
#include "sim_effect/controls/control_list.h"

// Builds an effect's parameter array in memory, so that in() and params() can be handed to preset
// code as a host would. The pointer table addresses the elements of defs_, so that vector must not
// be resized once built. The object owns the arbitrary-data handles and frees them when it ends.
class PresetControls {
 public:
  PresetControls(std::span<const ControlRow> rows, int32_t count) : defs_(size_t(count)), ptrs_(size_t(count)) {
    in_ = fakehost::inData();
    in_.num_params = count;
    defs_[0].param_type = PF_Param_LAYER;
    for (const ControlRow& row : rows) {
      PF_ParamDef& d = defs_[size_t(row.index)];
      EXPECT_EQ(buildControlDef(&in_, row, d), PF_Err_NONE);
      // Value and default share one handle, so disposing of the value alone is enough, and a write
      // through ramp() or kelvin() alters the default too.
      if (d.param_type == PF_Param_ARBITRARY_DATA) d.u.arb_d.value = d.u.arb_d.dephault;
      // Tests read these flags to see which controls a load touched, so they start at zero.
      d.uu.change_flags = 0;
    }
    for (size_t i = 0; i < defs_.size(); ++i) ptrs_[i] = &defs_[i];
  }
  ~PresetControls() {
    for (PF_ParamDef& d : defs_)
      if (d.param_type == PF_Param_ARBITRARY_DATA) fakehost::disposeHandle(d.u.arb_d.value);
  }
  static PresetControls simulation() { return PresetControls(controlRows(), kControlCount); }
  static PresetControls render() { return PresetControls(renderControlRows(), kRenderControlCount); }

  PF_InData* in() { return &in_; }
  PF_ParamDef** params() { return ptrs_.data(); }
  PF_ParamDef& operator[](int32_t i) { return defs_[size_t(i)]; }
  // A handle points to a pointer to the data, hence two dereferences. The cast is unchecked: the
  // index must name a ramp control.
  Ramp& ramp(int32_t i) { return *static_cast<Ramp*>(*defs_[size_t(i)].u.arb_d.value); }
  KelvinRange& kelvin(int32_t i) { return *static_cast<KelvinRange*>(*defs_[size_t(i)].u.arb_d.value); }

  // Moving empties the source's defs_, so its destructor disposes of nothing and each handle keeps
  // one owner.
  PresetControls(PresetControls&& o) noexcept : in_(o.in_), defs_(std::move(o.defs_)), ptrs_(std::move(o.ptrs_)) {
    for (size_t i = 0; i < defs_.size(); ++i) ptrs_[i] = &defs_[i];
  }

 private:
  PF_InData in_{};
  std::vector<PF_ParamDef> defs_;
  std::vector<PF_ParamDef*> ptrs_;
};

// A file holding text in a temporary folder of this process (tests run in
// parallel processes).
inline std::string presetFile(const std::string& name, const std::string& text) {
  const auto dir = std::filesystem::temp_directory_path() / ("vortan_preset_tests_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / name).string();
  // The temporary stream closes at the end of this statement, so the text is written out before
  // the path is returned.
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// A file that cannot be opened reads as an empty string.
inline std::string readWhole(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}
