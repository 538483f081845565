// What a render preset's load could not keep as the file gives it, in the
// words a user reads: one line per value of the file, naming the file and
// the line ("look.nbrp line 3: smoke.density: 1e+09 lies outside ..."), and
// the message the Load dialog shows them in. Read by the reader (numbers),
// the applier (lines) and the dialog (message).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "effect_kit/presets/render_preset_file.h"

// A message shows this many lines of notes at most, then how many more.
inline constexpr size_t kShownPresetNoteLines = 40;

// A number in at least 6 significant digits ("%g"), more where a 32-bit float
// needs them to read back as itself ("50", "0.1", "1e+09", "0.123456791"),
// or "nan", "inf", "-inf".
std::string presetNumberText(double v);

// The notes as lines, in the file's line order, the notes of one line joined
// on one: "NAME line N: key: what; what" (the key left out for a line that is
// no entry). NAME is the last part of path; names and keys are escaped.
std::vector<std::string> presetNoteLines(const std::string& path, std::vector<RenderPresetNote> notes);

// The text of the message a load shows for its note lines: what the file
// set, then the lines (at most kShownPresetNoteLines, then how many more).
std::string presetNotesMessage(const std::string& path, int32_t changed, const std::vector<std::string>& lines);
