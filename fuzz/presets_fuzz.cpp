// Fuzz target over the render-preset reader and the export hand-off text:
// any bytes read as a preset must give a count within the array, a line for
// each entry and notes on lines of the text, and what is read must write out
// as a preset that reads again without a note; any hand-off text must
// give a token in range and paths within the length limit, or be refused.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "effect_kit/state/export_handoff.h"
#include "effect_kit/presets/render_preset_file.h"
#include "effect_kit/presets/render_preset_notes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  std::vector<RenderPresetEntry> entries(kRenderPresetMaxEntries);
  std::string error;
  RenderPresetReading reading;
  const int32_t count = readRenderPresetText(text, entries.data(), kRenderPresetMaxEntries, error, &reading);
  if (count < -1 || count > kRenderPresetMaxEntries) std::abort();
  if (count >= 0) {
    if (reading.entryLines.size() != size_t(count)) std::abort();
    const int32_t lines = 1 + int32_t(std::count(text.begin(), text.end(), '\n'));
    for (const RenderPresetNote& n : reading.notes)
      if (n.line < 1 || n.line > lines || n.text.empty()) std::abort();
    if (presetNoteLines("fuzz.nbrp", reading.notes).empty() != reading.notes.empty()) std::abort();
    renameLegacyPresetKeys(entries.data(), count);
    for (int32_t i = 0; i < count; ++i)
      if (entries[size_t(i)].ramp.count < 0 || entries[size_t(i)].ramp.count > kRampStops) std::abort();
    const std::string written = formatRenderPreset(entries.data(), count);
    std::vector<RenderPresetEntry> again(kRenderPresetMaxEntries);
    RenderPresetReading rereading;
    const int32_t reread = readRenderPresetText(written, again.data(), kRenderPresetMaxEntries, error, &rereading);
    if (reread < 0 || reread > count || !rereading.notes.empty()) std::abort();
  }

  int32_t token = 0;
  std::string volume, preset;
  if (parseExportHandoffText(text, token, volume, preset)) {
    if (token < 1 || token > kExportHandoffMaxToken) std::abort();
    if (volume.empty() || volume.size() > kExportHandoffMaxPath || preset.size() > kExportHandoffMaxPath) std::abort();
  }
  return 0;
}
