// Damaged stop and point counts under AddressSanitizer: the handlers of this
// program (built with the sanitizer) serve the Vortan module's events, and
// every value lives in a host block of exactly its record's size.
#include "control_host.h"

#include "effect_kit/controls/curve.h"
#include "effect_kit/controls/curve_ui.h"
#include "effect_kit/controls/kelvin_ui.h"
#include "effect_kit/controls/ramp.h"
#include "effect_kit/controls/ramp_ui.h"

#include <dlfcn.h>

// Memory lost by the end of the program is reported too.
extern "C" const char* __asan_default_options() { return "detect_leaks=1"; }

namespace {

PF_EffectMainFunc g_moduleMain = nullptr;

// Events go to this program's handlers; every other command to the module.
PF_Err forwardingMain(PF_Cmd cmd, PF_InData* in, PF_OutData* out, PF_ParamDef* params[], PF_LayerDef* output,
                      void* extra) {
  if (cmd != PF_Cmd_EVENT) return g_moduleMain(cmd, in, out, params, output, extra);
  auto* e = static_cast<PF_EventExtra*>(extra);
  PF_Err err = simRampUiEvent(in, out, params, output, e);
  if (err == PF_Err_NONE) err = curveUiEvent(in, out, params, output, e);
  if (err == PF_Err_NONE) err = simKelvinUiEvent(in, out, params, output, e);
  return err;
}

class AsanControls : public ::testing::Test {
 protected:
  void SetUp() override {
    void* module = dlopen(VORTAN_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr);
    g_moduleMain = reinterpret_cast<PF_EffectMainFunc>(dlsym(module, "EffectMain"));
    ASSERT_NE(g_moduleMain, nullptr);
    host = std::make_unique<ControlHost>(VORTAN_PLUGIN, nlohmann::json::object(), forwardingMain);
  }
  std::unique_ptr<ControlHost> host;
};

constexpr int kDensity = 384, kControlGraph = 214;

}  // namespace

TEST_F(AsanControls, RampsWithCountsPastTheRecord) {
  for (int32_t stored : {40, 99, 1000000, -7}) {
    SCOPED_TRACE(stored);
    Ramp r{};
    for (int i = 0; i < 32; ++i) r.stops[i] = {float(i) / 31.0f, 0.2f, 0.4f, 0.6f, 1};
    r.count = stored;
    r.selectedStop = 77;
    r.hoveredStop = -40;
    host->set(kDensity, r);
    EXPECT_EQ(host->event(PF_Event_DRAW, kDensity).err, PF_Err_NONE);
    EXPECT_EQ(host->event(PF_Event_ADJUST_CURSOR, kDensity, 200, 20).err, PF_Err_NONE);
    EXPECT_EQ(host->event(PF_Event_MOUSE_EXITED, kDensity).err, PF_Err_NONE);
    EXPECT_EQ(host->click(kDensity, 150, 18).err, PF_Err_NONE);
    EXPECT_EQ(host->click(kDensity, 292, 40, 0, 2).err, PF_Err_NONE);
    EXPECT_EQ(host->drag(kDensity, 100, 40, false).err, PF_Err_NONE);
    EXPECT_EQ(host->drag(kDensity, 100, 90, true).err, PF_Err_NONE);
    for (A_long mods : {A_long(PF_Mod_CMD_CTRL_KEY), A_long(PF_Mod_CMD_CTRL_KEY | PF_Mod_SHIFT_KEY), A_long(PF_Mod_OPT_ALT_KEY)})
      EXPECT_EQ(host->click(kDensity, 150, 18, mods).err, PF_Err_NONE);
  }
}

TEST_F(AsanControls, CurvesWithCountsPastTheRecord) {
  for (int32_t stored : {12, 99, -1}) {
    SCOPED_TRACE(stored);
    Curve c{};
    c.version = 1;
    c.count = stored;
    for (int k = 0; k < 8; ++k) c.x[k] = float(k) / 7.0f, c.y[k] = 0.5f;
    host->set(kControlGraph, c);
    EXPECT_EQ(host->event(PF_Event_DRAW, kControlGraph).err, PF_Err_NONE);
    EXPECT_EQ(host->click(kControlGraph, 292, 70).err, PF_Err_NONE);
    EXPECT_EQ(host->drag(kControlGraph, 200, 60, true).err, PF_Err_NONE);
    EXPECT_EQ(host->click(kControlGraph, 150, 20).err, PF_Err_NONE);
    EXPECT_EQ(host->click(kControlGraph, 49, 70, PF_Mod_CMD_CTRL_KEY).err, PF_Err_NONE);
  }
}
