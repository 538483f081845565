/*
 * Sorts one control change into three groups tried in order: the look preset popups, the reference
 * fit buttons, then a switch over single controls. The first match ends the handler. Branches that
 * add, clear or load entries finish with sequenceDataChanged, which marks the project data and
 * forces a render; the fits, the file choice and the hand-off pass the same host records on to
 * their own functions.
 */
#include "render_effect/frame/render_user_changed_param.h"

#include <string>

#include "render_effect/frame/handoff_pickup.h"
#include "render_effect/frame/instance_token.h"
#include "render_effect/frame/reference_fits.h"
#include "render_effect/frame/render_control_list.h"
#include "render_effect/frame/render_preset_keys.h"
#include "render_effect/frame/volume_actions.h"
#include "effect_kit/presets/render_presets.h"
#include "effect_kit/controls/control_change.h"
#include "effect_kit/controls/look_preset.h"

namespace {

// Controls of this handler.
constexpr int32_t kChooseFileButton = 4;
constexpr int32_t kAddCombine = 12;
constexpr int32_t kClearCombined = 13;
constexpr int32_t kSavePresetButton = 30;
constexpr int32_t kLoadPresetButton = 31;
constexpr int32_t kFitSourceRangeButton = 118;
constexpr int32_t kAddCutterButton = 191;
constexpr int32_t kClearCuttersButton = 192;
constexpr const char* kRenderPresetEffectName = "Vortan";

constexpr LookPreset kLookPresets[] = {
    {64, rc::kColourRamp, rc::kSmokeColourSource, LookPresetKind::Smoke},          // Smoke Preset
    {79, rc::kFireColourRamp, rc::kFirePhysicality, LookPresetKind::Fire},         // Fire Preset
    {111, rc::kScatterColourRamp, rc::kScatterPhysicality, LookPresetKind::Scatter},  // Scatter Preset
};

// The nonce and a forced re-render after a change of the sequence data.
void sequenceDataChanged(const PF_InData* in, PF_OutData* out, PF_ParamDef* params[]) {
  raiseDirtyNonce(in, params);
  forceRerender(out);
}

}  // namespace

PF_Err renderEffectUserChangedParam(PF_InData* in, PF_OutData* out, PF_ParamDef* params[],
                                    PF_UserChangedParamExtra* extra) {
  // Without the record there is no control index to sort by, so the Instance Token is not
  // refreshed either.
  if (!extra) return PF_Err_NONE;
  // Comes before the sorting, so the token is refreshed even for a control that no branch below
  // handles.
  refreshInstanceToken(in, params);
  const int32_t index = extra->param_index;

  for (const LookPreset& preset : kLookPresets)
    if (index == preset.popup) {
      applyLookPreset(in, params, kRenderControlCount, preset);
      refreshControls(out);
      return PF_Err_NONE;
    }
  if (isReferenceFitButton(index)) {
    fitReferenceRange(in, out, params, index);
    return PF_Err_NONE;
  }
  switch (index) {
    case kChooseFileButton: {
      std::string path;
      // The path is used only when the dialog call returns true; otherwise the controls stay as
      // they were.
      if (chooseVolumeFile(kChooseVolumeTitle, path)) onVolumeFileChosen(in, out, params, path, true);
      break;
    }
    case kAddCombine:
      // Re-renders only when a volume was really added, unlike the two clear buttons, which
      // re-render whatever they found to clear.
      if (addCombineVolume(in, out, params)) sequenceDataChanged(in, out, params);
      break;
    case kClearCombined:
      clearCombinedVolumes(in, out, params);
      sequenceDataChanged(in, out, params);
      break;
    case kSavePresetButton:
      // Saving and loading pass the same key list and effect name, so a change to either must
      // reach both calls. Only a successful load forces a render.
      saveRenderPresetDialog(in, params, renderPresetKeys(), kRenderPresetEffectName);
      break;
    case kLoadPresetButton:
      if (loadRenderPresetDialog(in, params, renderPresetKeys(), kRenderPresetEffectName))
        sequenceDataChanged(in, out, params);
      break;
    case kFitSourceRangeButton: fitSourceRange(in, out, params); break;
    case kAddCutterButton:
      // A full list makes no entry but still renders again.
      addCutterShape(in, out);
      sequenceDataChanged(in, out, params);
      break;
    case kClearCuttersButton:
      clearCutterShapes(in, out);
      sequenceDataChanged(in, out, params);
      break;
    case rc::kExportHandoff: pickUpExportHandoff(in, out, params); break;
    // Other controls need nothing beyond the token refresh.
    default: break;
  }
  return PF_Err_NONE;
}
