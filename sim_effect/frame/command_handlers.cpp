// The handlers each command reaches beyond the ones of the entry itself.
// Entries stay null until their subsystem provides them.
#include "sim_effect/frame/arb_edit_reset.h"
#include "sim_effect/frame/collider_overlay.h"
#include "sim_effect/controls/curve_ui.h"
#include "sim_effect/controls/kelvin_ui.h"
#include "sim_effect/controls/ramp_ui.h"
#include "sim_effect/frame/control_greying.h"
#include "sim_effect/frame/effect_main.h"
#include "sim_effect/frame/idle_vram_release.h"
#include "sim_effect/controls/export/vdb_export_grids.h"
#include "sim_effect/frame/smart_pre_render.h"
#include "sim_effect/frame/smart_render.h"
#include "sim_effect/frame/user_changed_param.h"

// The table is built once, on the first call, and C++ makes that initialisation thread-safe.
// Callers get a reference to the one shared object, so a swapped entry stays in effect for later
// calls.
EffectHandlers& effectHandlers() {
  static EffectHandlers handlers = [] {
    // Entries start null through the struct's default initialisers, so a handler added there but
    // not assigned here counts as a command not answered yet.
    EffectHandlers h;
    h.userChangedParam = userChangedParam;
    h.updateParamsUi = updateParamsUi;
    h.smartPreRender = smartPreRender;
    h.smartRender = smartRender;
    h.resetSimOnArbParamChange = resetSimOnArbParamChange;
    h.compOverlayEvent = compOverlayEvent;
    h.rampUiEvent = simRampUiEvent;
    h.curveUiEvent = curveUiEvent;
    h.kelvinUiEvent = simKelvinUiEvent;
    h.releaseIdleSimsForVram = releaseIdleSimsForVram;
    h.initVdbLibrary = initVdbLibrary;
    return h;
  }();
  return handlers;
}
