#include "render_effect/frame/handoff_pickup.h"

#include <nmb_os/env.h>

#include <cmath>
#include <string>

#include "effect_kit/state/export_handoff.h"
#include "render_effect/frame/render_control_list.h"
#include "render_effect/frame/render_preset_keys.h"
#include "render_effect/frame/volume_actions.h"
#include "effect_kit/presets/render_presets.h"

namespace {

// The token the control holds: its value + 0.5 truncated; 0 without the
// control or for a value outside the tokens.
int32_t controlToken(const PF_InData* in, PF_ParamDef* params[]) {
  if (!params || (in && rc::kExportHandoff >= in->num_params) || !params[rc::kExportHandoff]) return 0;
  const double value = params[rc::kExportHandoff]->u.fs_d.value + 0.5;
  if (!std::isfinite(value) || value < 0.0 || value > double(kExportHandoffMaxToken) + 1.0) return 0;
  return int32_t(value);
}

}  // namespace

void pickUpExportHandoff(PF_InData* in, PF_OutData* out, PF_ParamDef* params[]) {
  const int32_t token = controlToken(in, params);
  char text[kExportHandoffBufferBytes] = {};
  const size_t length = nmbos::getEnvVar(kExportHandoffVariable, text, sizeof text);
  if (token < 1 || length < 1 || length >= sizeof text) return;

  int32_t handedToken = 0;
  std::string volumePath, presetPath;
  if (!parseExportHandoff(std::string_view(text, length), handedToken, volumePath, presetPath)) return;
  if (handedToken != token) return;

  nmbos::setEnvVar(kExportHandoffVariable, nullptr);
  onVolumeFileChosen(in, out, params, volumePath, false);
  if (!presetPath.empty()) {
    std::string message;
    applyRenderPresetFile(in, params, renderPresetKeys(), presetPath, message);
  }
  forceRerender(out);
}
