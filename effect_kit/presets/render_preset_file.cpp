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

// A decimal number as a float: a finite value beyond the float range becomes
// the largest float of its sign; NaN and infinities stay what they are.
float toPresetFloat(double d) {
  if (std::isfinite(d)) return float(std::clamp(d, -double(FLT_MAX), double(FLT_MAX)));
  return float(d);
}

// Reads one number ("%f"): false (p unchanged) when none starts here.
bool readNumber(const char*& p, float& out) {
  char* end = nullptr;
  const double d = std::strtod(p, &end);
  if (end == p) return false;
  out = toPresetFloat(d);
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

void readRamp(const char* p, NMB_RampGpu& ramp) {
  int32_t declared = 0;
  if (!readInteger(p, declared)) return;  // the entry counts, without stops
  declared = std::clamp(declared, 0, kRampStops);
  int32_t n = 0;
  for (; n < declared; ++n) {
    float pos, r, g, b;
    int32_t blend;
    if (!readNumber(p, pos) || !readNumber(p, r) || !readNumber(p, g) || !readNumber(p, b) || !readInteger(p, blend))
      break;
    ramp.position[n] = pos;
    ramp.red[n] = r;
    ramp.green[n] = g;
    ramp.blue[n] = b;
    ramp.blend[n] = blend;
  }
  ramp.count = n;
}

// Parses one entry line into e: false when the line is not an entry.
bool parseEntryLine(const char* line, RenderPresetEntry& e) {
  char name[kRenderPresetNameChars] = {};
  char word[16] = {};
  const char* p = readWord(line, name, kRenderPresetNameChars - 1);
  if (!p) return false;
  p = readWord(p, word, sizeof word - 1);
  if (!p) return false;
  const int32_t type = typeOfWord(word);
  if (type < 0) return false;
  p = skipBlanks(p);
  std::memset(&e, 0, sizeof e);
  std::memcpy(e.name, name, sizeof name);
  e.type = type;
  switch (RenderPresetValueType(type)) {
    case RenderPresetValueType::Colour:
      for (int i = 0; i < 3 && readNumber(p, e.v[i]); ++i) {}
      break;
    case RenderPresetValueType::Kelvin:
      for (int i = 0; i < 2 && readNumber(p, e.v[i]); ++i) {}
      break;
    case RenderPresetValueType::Ramp: readRamp(p, e.ramp); break;
    default:
      if (!readNumber(p, e.v[0])) e.v[0] = 0.0f;
      break;
  }
  return true;
}

// The next line of text as a line buffer of kRenderPresetLineChars holds it
// (through its newline, at most 4,095 characters), cut at a NUL.
std::string nextLine(std::string_view text, size_t& pos) {
  const size_t limit = std::min(text.size() - pos, kRenderPresetLineChars - 1);
  size_t n = 0;
  while (n < limit && text[pos + n] != '\n') ++n;
  if (n < limit) ++n;  // the newline belongs to the line
  std::string line(text.substr(pos, n));
  pos += n;
  line.resize(std::strlen(line.c_str()));
  return line;
}

// An int or bool value as the file holds it: value + 0.5 truncated toward
// zero, held to the int32 range (NaN writes 0).
int32_t presetWholeNumber(float v) {
  const double t = std::trunc(double(v) + 0.5);
  if (!(t == t)) return 0;
  return int32_t(std::clamp(t, double(INT32_MIN), double(INT32_MAX)));
}

bool isHeader(const std::string& line) {
  int version = 0;
  return std::sscanf(line.c_str(), "nbrp %d", &version) == 1;
}

}  // namespace

int32_t readRenderPresetText(std::string_view text, RenderPresetEntry* entries, int32_t maxEntries,
                             std::string& error) {
  if (!entries || maxEntries <= 0) {
    error = "preset read: bad args";
    return -1;
  }
  std::memset(entries, 0, sizeof(RenderPresetEntry) * size_t(maxEntries));
  size_t pos = 0;
  if (text.empty()) return 0;
  if (!isHeader(nextLine(text, pos))) {
    error = "preset read: not a .nbrp file";
    return -1;
  }
  int32_t count = 0;
  RenderPresetEntry scratch;
  while (pos < text.size()) {
    const std::string line = nextLine(text, pos);
    if (line.empty() || line[0] == '\n' || line[0] == '\r' || line[0] == '#') continue;
    RenderPresetEntry& e = count < maxEntries ? entries[count] : scratch;
    if (parseEntryLine(line.c_str(), e) && count < maxEntries) ++count;
  }
  return count;
}

int32_t readRenderPreset(RenderPresetEntry* entries, int32_t maxEntries, const std::string& path, std::string& error) {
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
  return readRenderPresetText(text, entries, maxEntries, error);
}

std::string formatRenderPreset(const RenderPresetEntry* entries, int32_t count) {
  std::string out = "nbrp 1\n# Nimbra render preset\n";
  char buf[96];
  for (int32_t i = 0; entries && i < count; ++i) {
    const RenderPresetEntry& e = entries[i];
    char name[kRenderPresetNameChars];
    std::memcpy(name, e.name, sizeof name);
    name[kRenderPresetNameChars - 1] = '\0';
    if (!name[0]) continue;
    const auto type = RenderPresetValueType(e.type);
    const char* word = renderPresetTypeName(type);
    out += name;
    switch (type) {
      case RenderPresetValueType::Int:
      case RenderPresetValueType::Bool:
        std::snprintf(buf, sizeof buf, " %s %d\n", word, presetWholeNumber(e.v[0]));
        break;
      case RenderPresetValueType::Colour:
        std::snprintf(buf, sizeof buf, " color %.6g %.6g %.6g\n", e.v[0], e.v[1], e.v[2]);
        break;
      case RenderPresetValueType::Kelvin: std::snprintf(buf, sizeof buf, " kelvin %.6g %.6g\n", e.v[0], e.v[1]); break;
      case RenderPresetValueType::Ramp: {
        const int32_t n = std::clamp(e.ramp.count, 0, kRampStops);
        std::snprintf(buf, sizeof buf, " ramp %d", n);
        out += buf;
        for (int32_t s = 0; s < n; ++s) {
          std::snprintf(buf, sizeof buf, " %.6g %.6g %.6g %.6g %d", e.ramp.position[s], e.ramp.red[s], e.ramp.green[s],
                        e.ramp.blue[s], e.ramp.blend[s]);
          out += buf;
        }
        std::snprintf(buf, sizeof buf, "\n");
        break;
      }
      default: std::snprintf(buf, sizeof buf, " %s %.6g\n", word, e.v[0]); break;
    }
    out += buf;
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
