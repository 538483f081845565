// The Save Preset... and Load Preset... dialogs of both effects.
#include <nmb_os/dialogs.h>

#include <cstdio>

#include "effect_kit/presets/render_preset_notes.h"
#include "effect_kit/presets/render_presets.h"

namespace {

constexpr const char* kFilterName = "Vortan Render Preset (*.nbrp)";
constexpr const char* kFilterPattern = "*.nbrp";
constexpr const char* kExtension = "nbrp";

// "Load %s Render Preset" / "Save %s Render Preset", at most 127 characters.
std::string dialogTitle(const char* verb, const char* effectName) {
  char title[128];
  // A null effect name becomes an empty string, since %s must not be given null: the title then
  // reads "Load  Render Preset", with two spaces.
  std::snprintf(title, sizeof title, "%s %s Render Preset", verb, effectName ? effectName : "");
  return title;
}

// The fallback is shown only when the failed call left error empty, so the window has a reason to
// give either way.
void showPresetError(const std::string& title, const std::string& error, const char* fallback) {
  nmbos::messageBox(error.empty() ? fallback : error, title, nmbos::MB_OK | nmbos::MB_ICONERROR,
                    nmbos::getActiveWindow());
}

}  // namespace

bool loadRenderPresetDialog(PF_InData* in, PF_ParamDef* params[], std::span<const RenderPresetKey> table,
                            const char* effectName) {
  const std::string title = dialogTitle("Load", effectName);
  std::string path;
  // One string carries the whole filter, names and patterns alternating between bars; the save
  // dialog below takes the same pairs as a list.
  const std::string filter = std::string(kFilterName) + "|" + kFilterPattern + "|All files|*.*";
  // Without a chosen path the load ends here, before any control is touched and without a message.
  if (!nmbos::openFileDialog(title, filter, path) || path.empty()) return false;
  std::string error;
  std::vector<std::string> notes;
  const int32_t changed = applyRenderPresetFile(in, params, table, path, error, &notes);
  // Negative means the file could not be read. 0 is a file that was read but changed no control,
  // and it still goes on to its notes.
  if (changed < 0) {
    showPresetError(title, error, "Could not read the preset file.");
    return false;
  }
  if (!notes.empty())
    nmbos::messageBox(presetNotesMessage(path, changed, notes), title, nmbos::MB_OK | nmbos::MB_ICONWARNING,
                      nmbos::getActiveWindow());
  // With 0 changes the caller has nothing to render again, even if notes were shown.
  return changed > 0;
}

void saveRenderPresetDialog(PF_InData* in, PF_ParamDef* params[], std::span<const RenderPresetKey> table,
                            const char* effectName) {
  nmbos::SaveDialog dialog;
  dialog.title = dialogTitle("Save", effectName);
  dialog.filters = {{kFilterName, kFilterPattern}, {"All files", "*.*"}};
  dialog.defaultExtension = kExtension;
  std::string path;
  int chosen = 1;
  if (!nmbos::saveFileDialog(dialog, path, chosen) || path.empty()) return;
  std::string error;
  if (!writeRenderPresetFromParams(in, params, table, path, error))
    showPresetError(dialog.title, error, "Could not write the preset file.");
}
