/*
 * Turns what a preset load could not keep into text for the user. Numbers are worded one at a
 * time, notes are sorted and merged into one line per line of the file, and the finished lines go
 * under a count of the controls set. The functions share no state; the message takes lines that
 * are already built.
 */
#include "effect_kit/presets/render_preset_notes.h"

#include <nmb_os/printable.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

std::string presetNumberText(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // A float as the float it is; a bound no float holds (0.05 of a double) as itself.
  const bool isFloat = double(float(v)) == v;
  char text[40] = "0";
  // Stops at the first text that reads back as v: the float nearest 0.1 ends at 6 digits with
  // "0.1". 17 digits are enough for a double, so the last pass succeeds at the latest.
  for (int digits = 6; digits <= 17; ++digits) {  // from 6: 50, not 5e+01
    std::snprintf(text, sizeof text, "%.*g", digits, v);
    const double back = std::strtod(text, nullptr);
    if (isFloat ? float(back) == float(v) : back == v) break;
  }
  return text;
}

std::vector<std::string> presetNoteLines(const std::string& path, std::vector<RenderPresetNote> notes) {
  // The grouping below needs equal line numbers side by side; a stable sort also keeps the notes
  // of one line in the order they were made.
  std::stable_sort(notes.begin(), notes.end(),
                   [](const RenderPresetNote& a, const RenderPresetNote& b) { return a.line < b.line; });
  const size_t slash = path.find_last_of("/\\");
  const std::string name = nmbos::printableName(slash == std::string::npos ? path : path.substr(slash + 1));
  std::vector<std::string> lines;
  // No increment here: the inner loop moves i on by at least one note each pass.
  for (size_t i = 0; i < notes.size();) {
    const int32_t line = notes[i].line;
    std::string key, text;
    for (; i < notes.size() && notes[i].line == line; ++i) {
      if (key.empty()) key = notes[i].key;
      text += (text.empty() ? "" : "; ") + notes[i].text;
    }
    lines.push_back(name + " line " + std::to_string(line) + ": " +
                    (key.empty() ? "" : nmbos::printableName(key) + ": ") + text);
  }
  return lines;
}

std::string presetNotesMessage(const std::string& path, int32_t changed, const std::vector<std::string>& lines) {
  std::string text = "The preset " + nmbos::printableName(path) + " set " + std::to_string(changed) +
                     (changed == 1 ? " control" : " controls") + "; what it holds that could not be kept as written:";
  const size_t shown = std::min(lines.size(), kShownPresetNoteLines);
  for (size_t i = 0; i < shown; ++i) text += "\n" + lines[i];
  // With 43 lines, 40 are shown and this adds "... and 3 more lines like these".
  if (lines.size() > shown) text += "\n... and " + std::to_string(lines.size() - shown) + " more lines like these";
  return text;
}
