/*
 * Turns preset text into a ShotPreset line by line: a line is split at '|', its first field picks
 * the line parser, and the result is stored only when the whole line passes. The line parsers
 * index their fields directly and rely on parseShotPreset having checked the field count. Control
 * values and escaped texts are kept as checked text, other numbers as parsed values. A bad line
 * does not fail the preset; only a wrong header does.
 */
#include "sim_effect/presets/shot_preset_format.h"

#include <cstring>

#include "sim_effect/presets/script_bridge.h"
#include "sim_effect/presets/script_bridge_literals.h"

namespace {

// The longest escaped expression or Null name a preset may carry.
constexpr size_t kMaxEscapedText = 64 * 1024;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A whole number in plain decimal digits (optional '-'), within int32.
bool parseInt(const std::string& text, int32_t& value) {
  double v = 0.0;
  // Eleven characters are enough for "-2147483648". The character filter keeps out forms that
  // parseDecimal accepts, such as "1e3" or "2.0", and the range is tested before the cast because
  // converting an out-of-range double to int32_t is undefined.
  if (text.empty() || text.size() > 11 || text.find_first_not_of("-0123456789") != std::string::npos ||
      !parseDecimal(text, v) || v < -2147483648.0 || v > 2147483647.0)
    return false;
  value = int32_t(v);
  return true;
}

bool parseFlag(const std::string& text, bool& flag) {
  if (text != "0" && text != "1") return false;
  flag = text == "1";
  return true;
}

bool isInterpType(int32_t t) { return t == kKeyInterpLinear || t == kKeyInterpBezier || t == kKeyInterpHold; }

bool isControlValue(const std::string& text) {
  std::vector<double> values;
  // Empty is allowed because the save script leaves the value of a keyed control blank.
  return text.empty() || parseControlValue(text, values);
}

bool isEscapedField(const std::string& text) { return text.size() <= kMaxEscapedText && isEscapedText(text); }

// 2 or 3 numbers into three (the missing z takes fill); exactly 3 when exact.
bool parseTriple(const std::string& text, double out[3], double fill, bool exact) {
  // With fill 100, "50,60" becomes 50, 60, 100; with exact set the same text fails.
  std::vector<double> v;
  if (parseNumberList(text, 3, v)) {
    for (int i = 0; i < 3; ++i) out[i] = v[size_t(i)];
    return true;
  }
  if (exact || !parseNumberList(text, 2, v)) return false;
  out[0] = v[0];
  out[1] = v[1];
  out[2] = fill;
  return true;
}

bool parseControlLine(const std::vector<std::string>& f, ShotPresetControl& c) {
  if (!isShotMatchName(f[1]) || !isEscapedField(f[2]) || !isControlValue(f[4])) return false;
  c.matchName = f[1];
  c.expression = f[2];
  if (!parseInt(f[3], c.keyCount)) c.keyCount = 0;  // informative only
  c.value = f[4];
  return true;
}

bool parseKeyLine(const std::vector<std::string>& f, ShotPresetKey& k) {
  if (!parseDecimal(f[1], k.time) || !isControlValue(f[2]) || !parseInt(f[3], k.inType) || !isInterpType(k.inType) ||
      !parseInt(f[4], k.outType) || !isInterpType(k.outType) || !parseFlag(f[5], k.autoBezier) ||
      !parseFlag(f[6], k.continuous) || !isEaseList(f[7]))
    return false;
  k.value = f[2];
  k.eases = f[7];
  return true;
}

bool parseArbLine(const std::vector<std::string>& f, ShotPresetArbValue& a) {
  // The byte count is bounded before it is converted to size_t, so a negative one cannot wrap to a
  // huge size. Two hex digits make one byte: a count of 4 needs exactly 8 digits.
  if (!isShotMatchName(f[1]) || !parseInt(f[2], a.byteCount) || a.byteCount < 1 ||
      a.byteCount > kShotPresetMaxArbBytes || f[3].size() != size_t(a.byteCount) * 2 || !hexDecode(f[3], a.bytes))
    return false;
  a.matchName = f[1];
  return true;
}

bool parseNullLine(const std::vector<std::string>& f, ShotPresetNull& n) {
  std::vector<double> size;
  if (!isShotMatchName(f[1]) || !isEscapedField(f[2]) || !parseFlag(f[3], n.threeD) ||
      !parseTriple(f[4], n.offset, 0.0, false) || !parseTriple(f[5], n.anchor, 0.0, false) ||
      !parseTriple(f[6], n.scale, 100.0, false) || !parseTriple(f[7], n.orientation, 0.0, false) ||
      !parseTriple(f[8], n.rotation, 0.0, true) || !parseNumberList(f[9], 2, size))
    return false;
  n.matchName = f[1];
  n.name = f[2];
  n.compSize[0] = size[0];
  n.compSize[1] = size[1];
  return true;
}

}  // namespace

bool hexDecode(const std::string& hex, std::vector<uint8_t>& bytes) {
  bytes.clear();
  if (hex.size() % 2) return false;
  bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hexValue(hex[i]), lo = hexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      bytes.clear();
      return false;
    }
    // "7f" gives 7 * 16 + 15 = 127.
    bytes.push_back(uint8_t(hi * 16 + lo));
  }
  return true;
}

bool parseShotPreset(const std::string& text, ShotPreset& preset) {
  preset = ShotPreset{};
  const size_t headerLen = std::strlen(kShotPresetHeader);
  if (text.compare(0, headerLen, kShotPresetHeader) != 0) return false;
  // Text with a header and no line feed skips the loop and yields an empty preset, which still
  // counts as read.
  size_t start = text.find('\n');
  bool lastControlGood = false;  // whether K lines have a control to join
  while (start != std::string::npos) {
    ++start;
    const size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // On a last line without a line feed, end is npos, which ends the loop after this line.
    start = end;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::vector<std::string> f = splitString(line, '|');
    // Needs splitString to return at least one field even for an empty line.
    const std::string& tag = f[0];
    if (tag == "P" && f.size() >= 5) {
      ShotPresetControl c;
      // A rejected P line clears the flag, so the K lines after it are rejected too and do not
      // attach to the control stored before it.
      lastControlGood = parseControlLine(f, c);
      if (lastControlGood) preset.controls.push_back(std::move(c));
      else ++preset.rejectedLines;
    } else if (tag == "K" && f.size() >= 8) {
      if (preset.controls.empty()) continue;  // a key before any control
      ShotPresetKey k;
      if (lastControlGood && parseKeyLine(f, k)) preset.controls.back().keys.push_back(std::move(k));
      else ++preset.rejectedLines;
    } else if (tag == "A" && f.size() >= 4) {
      ShotPresetArbValue a;
      if (parseArbLine(f, a)) preset.arbValues.push_back(std::move(a));
      else ++preset.rejectedLines;
    } else if (tag == "L" && f.size() >= 10) {
      ShotPresetNull n;
      if (parseNullLine(f, n)) preset.nulls.push_back(std::move(n));
      else ++preset.rejectedLines;
    }
  }
  return true;
}
