// One effect plug-in in the headless host over a small comp, with the custom
// controls' values read and written as the bytes the host holds.
#pragma once

#include <host.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <nmb_os/dialogs.h>

class ControlHost {
 public:
  // entryPoint: commands go to this function instead of the module's own.
  ControlHost(const char* plugin, const nlohmann::json& controls = nlohmann::json::object(),
              PF_EffectMainFunc entryPoint = nullptr) {
    nlohmann::json scene = {{"comp", {{"width", 64}, {"height", 36}, {"fps", 24}, {"duration", 2}}}};
    scene["layers"] = nlohmann::json::array({{{"id", 1}, {"name", "Smoke"}, {"type", "solid"},
                                             {"color", {0, 0, 0, 1}}, {"effects", {{{"controls", controls}}}}}});
    vhost::HostOptions opt;
    opt.pluginPath = plugin;
    opt.quiet = true;
    opt.entryPoint = entryPoint;
    host = std::make_unique<vhost::HostSession>(vhost::Scene::parse(scene, "."), opt);
    host->start();
  }
  ~ControlHost() {
    nmbos::clearDialogAnswers();
    host->finish();
  }
  vhost::EffectInstance& inst() { return *host->instances().front(); }

  template <typename T>
  T value(int index) {
    T v{};
    const PF_Handle h = inst().params[size_t(index)].arbValue;
    EXPECT_TRUE(h && vhost::hostHandleOf(h) && vhost::hostHandleOf(h)->size >= sizeof v);
    if (h) std::memcpy(&v, *h, sizeof v);
    return v;
  }
  // Replaces the value with exactly these bytes, bypassing the plug-in's
  // checks of stored values (as a script or a damaged project could).
  void setBytes(int index, const void* bytes, size_t size) {
    auto& slot = inst().params[size_t(index)];
    vhost::disposeHostHandle(slot.arbValue);
    slot.arbValue = vhost::newHostHandle(size);
    if (size) std::memcpy(*slot.arbValue, bytes, size);
  }
  template <typename T>
  void set(int index, const T& v) {
    setBytes(index, &v, sizeof v);
  }
  double number(int index) { return inst().params[size_t(index)].value.number(0.0, 0.0); }
  PF_Rect frame(int index) {
    const auto& def = inst().params[size_t(index)].def;
    const PF_Point o = host->controlFrameOrigin;
    return {o.h, o.v, o.h + (def.ui_width ? def.ui_width : 300), o.v + (def.ui_height ? def.ui_height : 50)};
  }

  struct Sent {
    PF_Err err;
    A_long flags;
    bool handled() const { return flags & PF_EO_HANDLED_EVENT; }
  };
  Sent click(int index, int x, int y, A_long mods = 0, A_long clicks = 1) {
    A_long f = 0;
    const PF_Err err = host->sendEvent(PF_Event_DO_CLICK, index, {x, y}, &f, true, mods, clicks).err;
    return {err, f};
  }
  Sent drag(int index, int x, int y, bool last) {
    A_long f = 0;
    const PF_Err err = host->sendEvent(PF_Event_DRAG, index, {x, y}, &f, last).err;
    return {err, f};
  }
  Sent event(PF_EventType type, int index, int x = 0, int y = 0) {
    A_long f = 0;
    const PF_Err err = host->sendEvent(type, index, {x, y}, &f).err;
    return {err, f};
  }
  bool changed(int index) const {
    for (PF_ParamIndex i : host->eventChangedParams)
      if (i == index) return true;
    return false;
  }
  std::unique_ptr<vhost::HostSession> host;
};
