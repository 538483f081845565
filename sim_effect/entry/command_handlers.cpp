// The handlers each command reaches beyond the ones of the entry itself.
// Entries stay null until their subsystem provides them.
#include "sim_effect/reactions/arb_edit_reset.h"
#include "sim_effect/overlays/collider_overlay.h"
#include "effect_kit/controls/curve_ui.h"
#include "effect_kit/controls/kelvin_ui.h"
#include "effect_kit/controls/ramp_ui.h"
#include "sim_effect/controls/control_greying.h"
#include "sim_effect/entry/effect_main.h"
#include "sim_effect/simulation/idle_vram_release.h"
#include "sim_effect/export/vdb_export_grids.h"
#include "sim_effect/entry/smart_pre_render.h"
#include "sim_effect/entry/smart_render.h"
#include "sim_effect/reactions/user_changed_param.h"

// The table is a function-local static, filled by the lambda on the first call, so it does not
// depend on the initialisation order of globals in other files. Returning a reference lets an
// entry swapped by a caller stay swapped for later dispatches.
EffectHandlers& effectHandlers() {
  static EffectHandlers handlers = [] {
    // Entries start out null from their member initialisers, so a handler not assigned here is
    // skipped by the dispatch instead of being called.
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
