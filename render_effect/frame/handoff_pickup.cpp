/*
 * Takes over an exported volume, and a preset if one is named, when the control's token matches
 * the one in an environment variable. controlToken reads the control, handoffRefusal checks the
 * variable and fills both paths, and pickUpExportHandoff acts on an empty refusal. Until every
 * check has passed nothing is changed, so a refused hand-off costs a log line.
 */
#include "render_effect/frame/handoff_pickup.h"

#include <nmb_os/env.h>
#include <nmb_os/printable.h>

#include <cmath>
#include <string>

#include "core/debug_log.h"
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
  // Checked before the cast, because converting NaN or an out-of-range double to an integer is
  // undefined. A control at 2.6 gives 3.1 here and so token 3; one at -0.3 gives 0, which counts
  // as no token.
  if (!std::isfinite(value) || value < 0.0 || value > double(kExportHandoffMaxToken) + 1.0) return 0;
  return int32_t(value);
}

// Why the hand-off the variable holds is not for this token, said for the
// user; empty when it is, with its paths.
std::string handoffRefusal(int32_t token, std::string& volumePath, std::string& presetPath) {
  const std::string variable = kExportHandoffVariable;
  char text[kExportHandoffBufferBytes] = {};
  const size_t length = nmbos::getEnvVar(kExportHandoffVariable, text, sizeof text);
  if (length < 1) return variable + " is not set in this process's environment";
  // A length that reaches the buffer size means the value did not fit, so the text is refused
  // before parsing.
  if (length >= sizeof text)
    return variable + " holds more than " + std::to_string(kExportHandoffMaxChars) + " characters";
  int32_t handedToken = 0;
  const std::string_view handed(text, length);
  // The quoted text is cut to 200 characters, which bounds the log line whatever the variable
  // holds.
  if (!parseExportHandoffText(handed, handedToken, volumePath, presetPath))
    return variable + " holds \"" + nmbos::printableName(std::string(handed.substr(0, 200))) +
           "\", not a hand-off (a token from 1 to " + std::to_string(kExportHandoffMaxToken) +
           ", a volume file and a preset file, split by |)";
  if (handedToken != token)
    return variable + " holds the hand-off of token " + std::to_string(handedToken) + ", not of " +
           std::to_string(token);
  return exportHandoffFilesProblem(volumePath, presetPath);
}

}  // namespace

void pickUpExportHandoff(PF_InData* in, PF_OutData* out, PF_ParamDef* params[]) {
  const int32_t token = controlToken(in, params);
  if (token < 1) return;
  std::string volumePath, presetPath;
  const std::string refusal = handoffRefusal(token, volumePath, presetPath);
  if (!refusal.empty()) {
    logWarning("NimbraRender: Export Handoff was set to %d, but no volume file was taken: %s", int(token),
               refusal.c_str());
    return;
  }

  // Both paths are already copied into strings, so the variable can go before the load starts; a
  // later pick-up in this process then finds no hand-off to repeat.
  nmbos::setEnvVar(kExportHandoffVariable, nullptr);
  onVolumeFileChosen(in, out, params, volumePath, false);
  if (!presetPath.empty()) {
    std::string message;
    applyRenderPresetFile(in, params, renderPresetKeys(), presetPath, message);
  }
  // Reached whether or not the preset could be applied, since the volume has been handed over by
  // then.
  forceRerender(out);
}
