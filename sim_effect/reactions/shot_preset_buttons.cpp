/*
 * Turns a change of the shot-preset controls into one save or one apply. An apply first gets the
 * preset's text, from a chosen file or from the built-in shots, then asks the user if controls are
 * animated, and only then touches the effect. The result tells the caller whether to restart the
 * simulation, so a save, a cancel or a failure gives false. A summary that has to wait sits in
 * g_pendingShotPresetMessage until a layer control changes.
 */
#include "sim_effect/reactions/shot_preset_buttons.h"

#include <nmb_os/dialogs.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "effect_kit/display/export_windows.h"
#include "sim_effect/presets/shot_presets.h"
#include "effect_kit/controls/control_change.h"
#include "sim_effect/controls/control_list.h"
#include "effect_kit/state/effect_state.h"

namespace {

// The count, the save and the apply all get this same list, so the question to the user covers the
// same controls as the operation that follows.
constexpr int32_t kSkipList[] = {
    1,    // the hidden control nothing reads
    2,    // Reset
    3,    // Pass Through
    5,    // Shot Preset
    6,    // Save Shot Preset...
    7,    // Load Shot Preset...
    525,  // Reset Nonce
    518,  // Frame Range
    519,  // Voxel Size
    520,  // Temperature
    521,  // Export Velocity
    522,  // Color (Cd)
    523,  // Export VDB Sequence...
    14,   // Camera Cull
    15,   // Get Camera
    16,   // Camera Cull Data
};
constexpr int32_t kSkipCount = int32_t(std::size(kSkipList));
constexpr int32_t kCustomChoice = 1;
constexpr const char* kShotTitle = "Vortan Shot Preset";

// Display names of the built-in shots by popup value 2..6.
constexpr const char* kBuiltInNames[] = {"Smoke Plume", "Candle", "Log Fire", "Incense", "Explosion"};

int32_t aegpId() { return g_aegpPluginId.load(); }

void showIfAny(PF_OutData* out, const std::string& message) {
  if (!message.empty()) showHostMessage(out, message.c_str());
}

// Asks before animated controls are replaced. False when the user cancelled;
// settingsOnly is true for "Settings Only".
bool confirmApply(PF_InData* in, PF_ParamDef* params[], const std::string& name, bool& settingsOnly) {
  settingsOnly = false;
  int32_t keyframed = 0, expressions = 0;
  countAnimatedControls(in, params, kControlCount, aegpId(), kSkipList, kSkipCount, keyframed, expressions);
  // With nothing animated there is nothing to lose, so the preset goes on without a question and
  // settingsOnly stays false.
  if (keyframed <= 0 && expressions <= 0) return true;
  // A very long preset name cuts off the end of the text; snprintf does not write past the 900
  // bytes.
  char text[900];
  std::snprintf(text, sizeof text,
                "This effect has %d keyframed control%s and %d expression%s. Loading \"%s\" can replace them.\n\n"
                "Replace Everything: wipe the effect and build the shot exactly - its keyframes, expressions, values "
                "and ramps.\n\nSettings Only: keep your keyframes and expressions. Every control you have not "
                "animated takes the shot's value (its starting value where the shot animates it); the shot's own "
                "keyframes are not added.\n\nOne Ctrl+Z undoes either.",
                int(keyframed), keyframed == 1 ? "" : "s", int(expressions), expressions == 1 ? "" : "s",
                name.c_str());
  const int choice = showChoiceWindow(nmbos::getActiveWindow(), kShotTitle, text, "Replace Everything",
                                      "Settings Only", "Cancel");
  // 0 is "Replace Everything" and 1 is "Settings Only"; every other result counts as a cancel.
  if (choice != 0 && choice != 1) return false;
  settingsOnly = choice == 1;
  return true;
}

}  // namespace

std::span<const int32_t> shotPresetSkipList() { return kSkipList; }

bool shotPresetAction(PF_InData* in, PF_OutData* out, PF_ParamDef* params[], int32_t index) {
  std::string message;
  if (index == kSaveShotPresetButton) {
    saveShotPreset(in, params, kControlCount, aegpId(), kSkipList, kSkipCount, kResetNonceIndex, message);
    showIfAny(out, message);
    return false;
  }
  std::string text, name;
  if (index == kLoadShotPresetButton) {
    if (!loadShotPresetFile(text, name, message)) {
      showIfAny(out, message);
      return false;
    }
  } else if (index == kShotPresetPopup) {
    const PF_ParamDef* popup = paramAt(params, kControlCount, kShotPresetPopup);
    // A popup that cannot be read counts as Custom, which applies nothing.
    const int32_t value = popup ? popup->u.pd.value : kCustomChoice;
    if (value <= kCustomChoice) return false;
    const char* builtIn = builtInShotPresetText(value);
    if (!builtIn) {
      showHostMessage(out, "This shot preset has not been authored yet. The setting is back on Custom.");
      // Without this the popup would go on naming a shot that was not applied.
      writePopupParam(params, kControlCount, kShotPresetPopup, kCustomChoice);
      return false;
    }
    text = builtIn;
    // Value 2 is the first name and 6 gives index 4, "Explosion"; a value of 7 would give index 5,
    // past the five names, and falls back to the general wording.
    name = value - 2 < int32_t(std::size(kBuiltInNames)) ? kBuiltInNames[value - 2] : "this shot";
  } else {
    return false;
  }

  bool settingsOnly = false;
  if (!confirmApply(in, params, name, settingsOnly)) {
    // Only the popup has a choice to take back; a cancelled file load leaves it as it was.
    if (index == kShotPresetPopup) writePopupParam(params, kControlCount, kShotPresetPopup, kCustomChoice);
    return false;
  }
  const bool applied = applyShotPreset(in, params, kControlCount, aegpId(), kSkipList, kSkipCount, kResetNonceIndex,
                                       text, settingsOnly, message);
  // The popup is in the skip list, so after a file load it could still name a built-in shot;
  // Custom is written here instead. After a built-in shot it keeps the user's choice.
  if (applied && index == kLoadShotPresetButton) writePopupParam(params, kControlCount, kShotPresetPopup, kCustomChoice);
  showIfAny(out, message);
  return applied;
}

void showPendingShotPresetMessage(PF_ParamDef* params[], int32_t index) {
  if (index < 1 || index >= kControlCount) return;
  const PF_ParamDef* p = paramAt(params, kControlCount, index);
  if (!p || p->param_type != PF_Param_LAYER) return;
  std::string pending;
  {
    // The swap empties the shared text, so it is shown once, and the lock ends before the window
    // opens, so an open window does not hold up other users of g_effectMutex.
    std::lock_guard<std::mutex> lock(g_effectMutex);
    if (g_pendingShotPresetMessage.empty()) return;
    pending.swap(g_pendingShotPresetMessage);
  }
  showMessageWindow(nmbos::getActiveWindow(), kShotTitle, pending, false, "OK", "");
}
