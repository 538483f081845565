/*
 * Checks host events and reads or writes the parameters they refer to. Handlers call
 * isEffectControlEvent first; once it passes, the context, the array and the indexed entry are
 * known to be present. The popup and slider accessors repeat the entry check through holdsParam,
 * because they take indexes other than the event's own.
 */
#include "effect_kit/controls/control_event.h"

#include "effect_kit/controls/curve.h"
#include "effect_kit/controls/ramp.h"

#include <algorithm>

namespace {

bool holdsParam(const PF_InData* in, PF_ParamDef* params[], int32_t index) {
  if (!params || index < 0) return false;
  // Without in-data the length is unknown, so the upper bound goes untested and the caller must
  // vouch for it.
  if (in && index >= in->num_params) return false;
  return params[index] != nullptr;
}

}  // namespace

bool isEffectControlEvent(const PF_InData* in, PF_ParamDef* params[], const PF_EventExtra* e) {
  if (!e || !e->contextH || !params) return false;
  if (e->contextH->w_type != PF_Window_EFFECT) return false;
  return holdsParam(in, params, e->effect_win.index);
}

PF_Point eventPoint(const PF_EventExtra* e) {
  if (e->e_type == PF_Event_ADJUST_CURSOR) return e->u.adjust_cursor.screen_point;
  // Every event type but the cursor one is read through do_click, so call this only for clicks,
  // drags and cursor events.
  return e->u.do_click.screen_point;
}

A_long eventModifiers(const PF_EventExtra* e) {
  if (e->e_type == PF_Event_ADJUST_CURSOR) return e->u.adjust_cursor.modifiers;
  return e->u.do_click.modifiers;
}

// No length is passed, so the index must already be known to lie inside the array, as
// setPopupValue ensures through holdsParam.
void markParamChanged(PF_ParamDef* params[], int32_t index) {
  if (params && index >= 0 && params[index]) params[index]->uu.change_flags |= PF_ChangeFlag_CHANGED_VALUE;
}

int32_t popupValue(const PF_InData* in, PF_ParamDef* params[], int32_t index, int32_t fallback) {
  return holdsParam(in, params, index) ? int32_t(params[index]->u.pd.value) : fallback;
}

double floatValue(const PF_InData* in, PF_ParamDef* params[], int32_t index, double fallback) {
  return holdsParam(in, params, index) ? params[index]->u.fs_d.value : fallback;
}

void setPopupValue(const PF_InData* in, PF_ParamDef* params[], int32_t index, int32_t value) {
  if (!holdsParam(in, params, index)) return;
  params[index]->u.pd.value = value;
  markParamChanged(params, index);
}

int32_t clampRampStopCount(int32_t count) { return std::clamp(count, int32_t(2), kRampMaxStops); }
// A stored count of 0 becomes 2 and one of 12 becomes 8.
int32_t clampCurvePointCount(int32_t count) { return std::clamp(count, int32_t(2), kCurveMaxPoints); }
