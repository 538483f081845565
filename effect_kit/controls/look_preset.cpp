/*
 * Turns a popup choice into a rewritten colour ramp and a matching follower value. The ramp is
 * edited in place under a handle lock, and the follower is written afterwards through the
 * parameter helpers.
 */
#include "effect_kit/controls/look_preset.h"

#include "effect_kit/controls/host_handle.h"
#include "effect_kit/controls/ramp.h"
#include "effect_kit/controls/control_change.h"

void applyLookPreset(const PF_InData* in, PF_ParamDef* params[], int32_t count, const LookPreset& preset) {
  const PF_ParamDef* popup = paramAt(params, count, preset.popup);
  PF_ParamDef* ramp = paramAt(params, count, preset.ramp);
  // A missing popup counts as 1, so the next test returns without a change.
  const int32_t value = popup ? popup->u.pd.value : 1;
  if (value <= 1 || !ramp || !ramp->u.arb_d.value) return;
  {
    // A stored value shorter than a Ramp is left alone.
    HostHandleLock lock(in, ramp->u.arb_d.value, sizeof(Ramp));
    if (Ramp* r = lock.as<Ramp>()) {
      switch (preset.kind) {
        case LookPresetKind::Scatter: applyScatterPreset(*r, value); break;
        case LookPresetKind::Fire: applyFirePreset(*r, value); break;
        case LookPresetKind::Smoke: applySmokePreset(*r, value); break;
      }
      lock.release();
      markParamChanged(params, preset.ramp);
    }
  }
  if (preset.kind == LookPresetKind::Smoke) {
    const int32_t source = smokePresetColourSource(value);
    if (source > 0) writePopupParam(params, count, preset.follower, source);
  } else {
    // Fire and scatter share this lookup. Value 3 gives 1 and the other presets 0; a negative
    // result means the follower keeps its value.
    const float physicality = firePresetPhysicality(value);
    if (physicality >= 0.0f) writeFloatParam(params, count, preset.follower, physicality);
  }
}
