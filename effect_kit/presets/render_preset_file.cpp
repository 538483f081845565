#include "effect_kit/presets/render_preset_file.h"

#include <nmb_os/printable.h>
#include <nmb_os/regular_file.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "effect_kit/presets/render_preset_notes.h"

namespace {

// A preset holds at most a few hundred lines of a few thousand characters:
// far below this. A larger file is refused rather than read whole, so that a
// huge foreign file ends with a message instead of memory growing until the
// process fails; the shot-preset reader keeps to the same bound. A name that
// leads to no regular file (a pipe, /dev/zero, a folder) is refused before
// anything is read from it, without waiting on it.
constexpr size_t kMaxRenderPresetBytes = size_t(4) << 20;

constexpr const char* kColourGainKey = "scatter.colourGain";
constexpr const char* kGainKey = "scatter.gain";

bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
const char* skipBlanks(const char* p) {
  while (*p && isBlank(*p)) ++p;
  return p;
}

// Copies up to max non-blank characters from p into out (terminated), as
// "%<max>s" does after its blanks: the position after them, or null when
// there was no character.
const char* readWord(const char* p, char* out, size_t max) {
  p = skipBlanks(p);
  size_t n = 0;
  while (*p && !isBlank(*p) && n < max) out[n++] = *p++;
  out[n] = '\0';
  return n ? p : nullptr;
}

// What a line's reading took otherwise than written, in a user's words.
using Said = std::vector<std::string>;

// Text of a file quoted in a note: escaped, and at most 24 characters.
std::string quotedText(std::string_view text) {
  constexpr size_t kShown = 24;
  const std::string shown = nmbos::printableName(std::string(text.substr(0, kShown)));
  return "\"" + shown + (text.size() > kShown ? "...\"" : "\"");
}

// A decimal number as a float: a finite value beyond the float range becomes
// the largest float of its sign (said); NaN and infinities stay what they are.
float toPresetFloat(double d, std::string_view written, Said& said) {
  if (!std::isfinite(d)) return float(d);
  const double held = std::clamp(d, -double(FLT_MAX), double(FLT_MAX));
  if (held != d)
    said.push_back("the number " + quotedText(written) + " lies beyond the 32-bit float range: read as " +
                   presetNumberText(held));
  return float(held);
}

// Reads one number ("%f"): false (p unchanged) when none starts here.
bool readNumber(const char*& p, float& out, Said& said) {
  char* end = nullptr;
  const double d = std::strtod(p, &end);
  if (end == p) return false;
  out = toPresetFloat(d, std::string_view(p, size_t(end - p)), said);
  p = end;
  return true;
}
// Reads one integer ("%d"), held to the int32 range.
bool readInteger(const char*& p, int32_t& out) {
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(p, &end, 10);
  if (end == p) return false;
  out = int32_t(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
  p = end;
  return true;
}

// The value type a type word stands for, or -1.
int32_t typeOfWord(const char* word) {
  for (int32_t t = 0; t <= int32_t(RenderPresetValueType::Kelvin); ++t)
    if (!std::strcmp(word, renderPresetTypeName(RenderPresetValueType(t)))) return t;
  return -1;
}

// Reads a ramp's stop count and stops: true when the count was there and the
// stops read were all it declared (text after them may follow).
bool readRamp(const char*& p, NMB_RampGpu& ramp, Said& said) {
  int32_t declared = 0;
  if (!readInteger(p, declared)) {
    said.push_back("no stop count follows the word ramp: read as a ramp of no stops");
    return false;  // the entry counts, without stops
  }
  const int32_t wanted = std::clamp(declared, 0, kRampStops);
  if (declared != wanted)
    said.push_back("the stop count " + std::to_string(declared) + " lies outside 0 to " + std::to_string(kRampStops) +
                   ": read as " + std::to_string(wanted));
  int32_t n = 0;
  for (; n < wanted; ++n) {
    float pos, r, g, b;
    int32_t blend;
    if (!readNumber(p, pos, said) || !readNumber(p, r, said) || !readNumber(p, g, said) ||
        !readNumber(p, b, said) || !readInteger(p, blend))
      break;
    ramp.position[n] = pos;
    ramp.red[n] = r;
    ramp.green[n] = g;
    ramp.blue[n] = b;
    ramp.blend[n] = blend;
  }
  ramp.count = n;
  if (n < wanted)
    said.push_back("it declares " + std::to_string(wanted) + " stops and holds " + std::to_string(n) +
                   " whole ones (position, red, green, blue, blend): read as " + std::to_string(n));
  return declared == wanted && n == wanted;
}

// Reads up to `wanted` numbers into v: true when all were there, else says
// how many were missing (read as 0), naming what they stand for.
bool readNumbers(const char*& p, float* v, int wanted, const char* what, Said& said) {
  int n = 0;
  while (n < wanted && readNumber(p, v[n], said)) ++n;
  if (n == wanted) return true;
  if (wanted == 1) said.push_back("no number follows the type word: read as 0");
  else
    said.push_back(std::string(what) + " takes " + std::to_string(wanted) + " numbers and the line gives " +
                   std::to_string(n) + ": the missing ones read as 0");
  return false;
}

// Says what follows an entry's values on its line (it is not read).
void sayWhatFollows(const char* p, Said& said) {
  std::string_view rest = skipBlanks(p);
  while (!rest.empty() && isBlank(rest.back())) rest.remove_suffix(1);
  if (!rest.empty()) said.push_back(quotedText(rest) + " follows the values: not read");
}

// Parses one entry line into e: false when the line is not an entry (said,
// unless it holds nothing but blanks).
bool parseEntryLine(const char* line, RenderPresetEntry& e, Said& said) {
  char name[kRenderPresetNameChars] = {};
  char word[16] = {};
  const char* p = readWord(line, name, kRenderPresetNameChars - 1);
  if (!p) return false;
  const bool keyCut = *p && !isBlank(*p);  // the rest of the key is read as the type word
  p = readWord(p, word, sizeof word - 1);
  const int32_t type = p ? typeOfWord(word) : -1;
  if (type < 0) {
    const std::string key = quotedText(name);
    said.push_back(keyCut ? key + " and what follows it make a key longer than " +
                                std::to_string(kRenderPresetNameChars - 1) + " characters: the line is skipped"
                   : p    ? key + " is followed by " + quotedText(word) +
                             ", no type word (float, int, bool, angle, color, ramp or kelvin): the line is skipped"
                          : key + " is followed by no type word and value: the line is skipped");
    return false;
  }
  p = skipBlanks(p);
  std::memset(&e, 0, sizeof e);
  std::memcpy(e.name, name, sizeof name);
  e.type = type;
  bool whole = true;  // all its values were there: what follows them is said
  switch (RenderPresetValueType(type)) {
    case RenderPresetValueType::Colour: whole = readNumbers(p, e.v, 3, "a color (red, green, blue)", said); break;
    case RenderPresetValueType::Kelvin: whole = readNumbers(p, e.v, 2, "a kelvin range (its two ends)", said); break;
    case RenderPresetValueType::Ramp: whole = readRamp(p, e.ramp, said); break;
    default: whole = readNumbers(p, e.v, 1, "", said); break;
  }
  if (whole) sayWhatFollows(p, said);
  return true;
}

// One line of the text as a line buffer of kRenderPresetLineChars holds it.
struct TextLine {
  std::string text;  // through its newline, at most 4,095 characters, cut at a NUL
  int32_t number;    // 1-based line of the file
  bool ended;        // its newline is there
  bool overlong;     // the line goes on past the buffer, as the next piece
};

// Takes the text's lines one by one, keeping their numbers: the rest of a
// line longer than the buffer keeps its line's number.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : text_(text) {}
  bool done() const { return pos_ >= text_.size(); }
  TextLine next() {
    const size_t limit = std::min(text_.size() - pos_, kRenderPresetLineChars - 1);
    size_t n = 0;
    while (n < limit && text_[pos_ + n] != '\n') ++n;
    const bool ended = n < limit;
    if (ended) ++n;  // the newline belongs to the line
    const size_t after = pos_ + n;
    TextLine line{std::string(text_.substr(pos_, n)), number_, ended,
                  !ended && after < text_.size() && text_[after] != '\n'};
    pos_ = after;
    if (ended) ++number_;
    line.text.resize(std::strlen(line.text.c_str()));
    return line;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  int32_t number_ = 1;
};

// Notes what the reading of one line said, under its key.
void note(RenderPresetReading* reading, int32_t line, const char* key, Said& said) {
  if (reading)
    for (std::string& text : said) reading->notes.push_back({line, key ? key : "", std::move(text)});
  said.clear();
}

// What a line says of itself, whatever it holds: longer than the buffer, or
// the text's last one without its line break.
void sayLineShape(const TextLine& line, bool last, Said& said) {
  if (line.overlong)
    said.push_back("the line is longer than " + std::to_string(kRenderPresetLineChars - 1) +
                   " characters: the rest of it is read as a line of its own");
  else if (last && !line.ended)
    said.push_back("the last line ends without its line break: the file may be cut short here");
}

// Reads the header line: false when it is none. A newer version is said.
bool takeHeader(LineReader& lines, RenderPresetReading* reading) {
  const TextLine header = lines.next();
  int version = 0;
  if (std::sscanf(header.text.c_str(), "nbrp %d", &version) != 1) return false;
  Said said;
  if (version > kRenderPresetFormatVersion)
    said.push_back("the file is of format version " + std::to_string(version) + ", newer than the version " +
                   std::to_string(kRenderPresetFormatVersion) + " this plug-in reads: what it does not know is "
                   "skipped");
  sayLineShape(header, lines.done(), said);
  note(reading, header.number, nullptr, said);
  return true;
}

// Reads the lines after the header into entries: the number filled. Entries
// past maxEntries are read and dropped (said once).
int32_t takeEntries(LineReader& lines, RenderPresetEntry* entries, int32_t maxEntries, RenderPresetReading* reading) {
  int32_t count = 0;
  bool full = false;
  RenderPresetEntry scratch;
  Said said;
  while (!lines.done()) {
    const TextLine line = lines.next();
    sayLineShape(line, lines.done(), said);
    const char first = line.text.empty() ? '\0' : line.text[0];
    const bool skipped = first == '\0' || first == '\n' || first == '\r' || first == '#';
    RenderPresetEntry& e = count < maxEntries ? entries[count] : scratch;
    const bool entry = !skipped && parseEntryLine(line.text.c_str(), e, said);
    if (entry && count < maxEntries) {
      ++count;
      if (reading) reading->entryLines.push_back(line.number);
    } else if (entry && !full) {
      full = true;
      said.push_back("a preset holds at most " + std::to_string(maxEntries) +
                     " values: this one and those after it are skipped");
    }
    note(reading, line.number, entry ? e.name : nullptr, said);
  }
  return count;
}

// An int or bool value as the file holds it: value + 0.5 truncated toward
// zero, held to the int32 range (NaN writes 0).
int32_t presetWholeNumber(float v) {
  const double t = std::trunc(double(v) + 0.5);
  if (!(t == t)) return 0;
  return int32_t(std::clamp(t, double(INT32_MIN), double(INT32_MAX)));
}

}  // namespace

int32_t readRenderPresetText(std::string_view text, RenderPresetEntry* entries, int32_t maxEntries,
                             std::string& error, RenderPresetReading* reading) {
  if (!entries || maxEntries <= 0) {
    error = "preset read: bad args";
    return -1;
  }
  std::memset(entries, 0, sizeof(RenderPresetEntry) * size_t(maxEntries));
  if (text.empty()) return 0;
  LineReader lines(text);
  if (!takeHeader(lines, reading)) {
    error = "preset read: not a .nbrp file";
    return -1;
  }
  return takeEntries(lines, entries, maxEntries, reading);
}

int32_t readRenderPreset(RenderPresetEntry* entries, int32_t maxEntries, const std::string& path, std::string& error,
                         RenderPresetReading* reading) {
  if (!entries || maxEntries <= 0 || path.empty()) {
    error = "preset read: bad args";
    return -1;
  }
  std::string text;
  const nmbos::FileRefusal refusal = nmbos::readRegularFile(path, kMaxRenderPresetBytes, &text);
  if (refusal) {
    error = refusal.kind == nmbos::FileRefusal::Kind::CannotOpen
                ? "preset read: cannot open file"
                : "preset read: " + nmbos::printableName(path) + " " + refusal.reason();
    return -1;
  }
  return readRenderPresetText(text, entries, maxEntries, error, reading);
}

std::string presetValueText(const RenderPresetEntry& e, RenderPresetValueType type) {
  const char* word = renderPresetTypeName(type);
  char buf[96];
  switch (type) {
    case RenderPresetValueType::Int:
    case RenderPresetValueType::Bool: std::snprintf(buf, sizeof buf, "%s %d", word, presetWholeNumber(e.v[0])); break;
    case RenderPresetValueType::Colour:
      std::snprintf(buf, sizeof buf, "color %.6g %.6g %.6g", e.v[0], e.v[1], e.v[2]);
      break;
    case RenderPresetValueType::Kelvin: std::snprintf(buf, sizeof buf, "kelvin %.6g %.6g", e.v[0], e.v[1]); break;
    case RenderPresetValueType::Ramp: {
      const int32_t n = std::clamp(e.ramp.count, 0, kRampStops);
      std::string out = "ramp " + std::to_string(n);
      for (int32_t s = 0; s < n; ++s) {
        std::snprintf(buf, sizeof buf, " %.6g %.6g %.6g %.6g %d", e.ramp.position[s], e.ramp.red[s],
                      e.ramp.green[s], e.ramp.blue[s], e.ramp.blend[s]);
        out += buf;
      }
      return out;
    }
    default: std::snprintf(buf, sizeof buf, "%s %.6g", word, e.v[0]); break;
  }
  return buf;
}

std::string formatRenderPreset(const RenderPresetEntry* entries, int32_t count) {
  std::string out = "nbrp " + std::to_string(kRenderPresetFormatVersion) + "\n# Nimbra render preset\n";
  for (int32_t i = 0; entries && i < count; ++i) {
    const RenderPresetEntry& e = entries[i];
    char name[kRenderPresetNameChars];
    std::memcpy(name, e.name, sizeof name);
    name[kRenderPresetNameChars - 1] = '\0';
    if (!name[0]) continue;
    out += std::string(name) + " " + presetValueText(e, RenderPresetValueType(e.type)) + "\n";
  }
  return out;
}

bool writeRenderPreset(const RenderPresetEntry* entries, int32_t count, const std::string& path, std::string& error) {
  if (path.empty() || (!entries && count > 0)) {
    error = "preset write: bad args";
    return false;
  }
  const std::string text = formatRenderPreset(entries, count);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    error = "preset write: cannot open file";
    return false;
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed) {
    error = "preset write: cannot write file";
    return false;
  }
  return true;
}

const RenderPresetEntry* findPresetEntry(const RenderPresetEntry* entries, int32_t count, const char* name) {
  if (!entries || !name) return nullptr;
  for (int32_t i = 0; i < count; ++i)
    if (!std::strncmp(entries[i].name, name, kRenderPresetNameChars)) return &entries[i];
  return nullptr;
}

bool renameLegacyPresetKeys(RenderPresetEntry* entries, int32_t count) {
  if (!entries || findPresetEntry(entries, count, kColourGainKey)) return false;
  RenderPresetEntry* first = nullptr;
  int32_t gains = 0;
  for (int32_t i = 0; i < count; ++i) {
    if (std::strncmp(entries[i].name, kGainKey, kRenderPresetNameChars)) continue;
    if (!first) first = &entries[i];
    ++gains;
  }
  if (gains < 2) return false;
  std::snprintf(first->name, sizeof first->name, "%s", kColourGainKey);
  return true;
}
