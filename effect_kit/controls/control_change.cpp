/*
 * Writes values into the host's parameter array and reports to the host through flag bits. The
 * writers reach their entry through paramAt, so a bad index or a missing entry makes them do
 * nothing. Flags are OR-ed in, which keeps bits set earlier in the same command.
 */
#include "effect_kit/controls/control_change.h"

#include <cstdio>

PF_ParamDef* paramAt(PF_ParamDef* params[], int32_t count, int32_t index) {
  if (!params || index < 0 || index >= count) return nullptr;
  return params[index];
}

void writeFloatParam(PF_ParamDef* params[], int32_t count, int32_t index, double value) {
  if (PF_ParamDef* p = paramAt(params, count, index)) {
    p->u.fs_d.value = value;
    p->uu.change_flags |= PF_ChangeFlag_CHANGED_VALUE;
  }
}

void writePopupParam(PF_ParamDef* params[], int32_t count, int32_t index, int32_t choice) {
  if (PF_ParamDef* p = paramAt(params, count, index)) {
    p->u.pd.value = choice;
    p->uu.change_flags |= PF_ChangeFlag_CHANGED_VALUE;
  }
}

void writeCheckboxParam(PF_ParamDef* params[], int32_t count, int32_t index, bool on) {
  if (PF_ParamDef* p = paramAt(params, count, index)) {
    p->u.bd.value = on ? 1 : 0;
    p->uu.change_flags |= PF_ChangeFlag_CHANGED_VALUE;
  }
}

void refreshControls(PF_OutData* out) {
  if (out) out->out_flags |= PF_OutFlag_REFRESH_UI;
}

void showHostMessage(PF_OutData* out, const char* text) {
  if (!out || !text) return;
  // The "%s" format keeps percent signs in the text literal, and snprintf ends a cut message with
  // a zero.
  std::snprintf(out->return_msg, sizeof out->return_msg, "%s", text);
  out->out_flags |= PF_OutFlag_DISPLAY_ERROR_MESSAGE;
}
