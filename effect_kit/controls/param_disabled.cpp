#include "effect_kit/controls/param_disabled.h"

PF_Err setParamDisabled(const PF_InData* in, const PF_ParamUtilsSuite3* utils, PF_ParamDef* params[], int32_t index,
                        bool disabled) {
  if (!in || !utils || !utils->PF_UpdateParamUI || !params || index < 0 || !params[index]) return PF_Err_NONE;
  const PF_ParamDef& current = *params[index];
  if (current.param_type == PF_Param_ARBITRARY_DATA) return PF_Err_NONE;
  const bool isDisabled = (current.ui_flags & PF_PUI_DISABLED) != 0;
  if (isDisabled == disabled) return PF_Err_NONE;
  PF_ParamDef copy = current;
  constexpr A_long kDisabledParamFlag = 0x20;
  if (disabled) {
    copy.ui_flags |= PF_PUI_DISABLED;
    copy.flags |= kDisabledParamFlag;
  } else {
    copy.ui_flags &= ~PF_PUI_DISABLED;
    copy.flags &= ~kDisabledParamFlag;
  }
  // The host's copy changes; the definition it passed in keeps its state, as
  // the host gives fresh copies on the next command.
  return utils->PF_UpdateParamUI(in->effect_ref, index, &copy);
}
