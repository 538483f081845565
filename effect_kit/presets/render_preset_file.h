// The ".nbrp" render preset file: a header line "nbrp <version>", comment
// lines beginning with '#', and one "key type values..." line per entry.
// Reading and writing only: which controls the entries land on is the
// business of the key tables (render_presets.h). A read also tells where
// each entry stood and what it could not take as written, so that a load
// can say so line by line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "effect_kit/presets/render_preset_entry.h"

// The format version the writer writes; a file of a newer one is read all
// the same, and said to be newer.
inline constexpr int32_t kRenderPresetFormatVersion = 1;

// What was mended or skipped on one line of a preset, in a user's words.
struct RenderPresetNote {
  int32_t line;     // 1-based line of the file
  std::string key;  // the entry's key, or empty for a line that is no entry
  std::string text;
};

// What a read found beside its entries: the line of each entry filled (in
// entry order) and what it could not take as written (in line order). A file
// the writer wrote gives no note.
struct RenderPresetReading {
  std::vector<int32_t> entryLines;
  std::vector<RenderPresetNote> notes;
};

// Parses preset text into entries (zeroed first): the number filled, or -1
// with a reason in error ("preset read: bad args" for no array or a
// non-positive maxEntries; "preset read: not a .nbrp file" when the first
// line is not "nbrp <integer>"). Text is taken in lines of at most 4,095
// characters (a longer line goes on as the next one); lines beginning with
// NUL, LF, CR or '#' are skipped, so are lines without both a key and a known
// type word. Entries past maxEntries are read and dropped. Numbers beyond the
// float range become the largest float of their sign; "nan" and "inf" are
// kept as they are (appliers refuse them). Empty text reads as 0 entries.
// With a reading, each entry's line goes into it and a note for each thing
// taken otherwise than written: a newer format version (once), a line that is
// no entry (no type word, an unknown one), a missing number (read as 0), a
// number beyond the float range, a ramp's stops that are not all there or
// too many, text after the values, entries past maxEntries (once), a line
// longer than the buffer, and a last line without its line break (the file
// may be cut short).
int32_t readRenderPresetText(std::string_view text, RenderPresetEntry* entries, int32_t maxEntries,
                             std::string& error, RenderPresetReading* reading = nullptr);

// Reads a preset file (as above): -1 also for "preset read: cannot open file",
// an empty path, and "preset read: PATH is not a regular file (a folder, pipe
// or device)" (never waited on), "... PATH is larger than 4 MiB" (read no
// further) or "... PATH could not be read (REASON)", PATH escaped as a line
// shows it.
int32_t readRenderPreset(RenderPresetEntry* entries, int32_t maxEntries, const std::string& path, std::string& error,
                         RenderPresetReading* reading = nullptr);

// The text of a preset: "nbrp 1", "# Nimbra render preset", then one line per
// entry with a name (entries with an empty name are left out).
std::string formatRenderPreset(const RenderPresetEntry* entries, int32_t count);

// An entry's type word and values read as the given type, as the writer
// writes them on its line: "color 1 0 0", "int 3", "ramp 0".
std::string presetValueText(const RenderPresetEntry& e, RenderPresetValueType type);

// Creates or truncates path and writes the entries: false with "preset
// write: bad args" (empty path, or no array with a positive count) or
// "preset write: cannot open file".
bool writeRenderPreset(const RenderPresetEntry* entries, int32_t count, const std::string& path, std::string& error);

// The first entry named exactly name, or null.
const RenderPresetEntry* findPresetEntry(const RenderPresetEntry* entries, int32_t count, const char* name);

// Older files carry "scatter.gain" twice, the first time for the colour gain:
// when no entry is named "scatter.colourGain" and two or more are named
// "scatter.gain", the first of them is renamed "scatter.colourGain". True
// when a name changed.
bool renameLegacyPresetKeys(RenderPresetEntry* entries, int32_t count);
