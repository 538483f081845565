/*
 * Writes strings and numbers as plain ASCII JavaScript literals, and checks text against strict
 * grammars before it is used as a value. The encoders and the string reader mirror each other:
 * what jsStringLiteral writes, readJsStringLiteral turns back into UTF-8. The number lists,
 * control values and ease lists all rest on parseDecimal, so a change to its grammar reaches each
 * of them. Nothing is kept between calls.
 */
#include "sim_effect/presets/script_bridge_literals.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Next code point of UTF-8 text at i (advancing i); U+FFFD for a bad sequence.
uint32_t nextCodePoint(const std::string& s, size_t& i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  size_t need = 0;
  uint32_t cp = 0;
  if (c < 0x80) {
    ++i;
    return c;
  } else if ((c & 0xe0) == 0xc0 && c >= 0xc2) {
    // Lead bytes 0xc0 and 0xc1 are refused above because they could only begin overlong forms of
    // ASCII.
    need = 1;
    cp = c & 0x1f;
  } else if ((c & 0xf0) == 0xe0) {
    need = 2;
    cp = c & 0x0f;
  } else if ((c & 0xf8) == 0xf0 && c <= 0xf4) {
    need = 3;
    cp = c & 0x07;
  } else {
    ++i;
    return 0xfffd;
  }
  // i + need is the last byte of the sequence. When the text ends earlier, only the lead byte is
  // consumed.
  if (i + need >= s.size()) {
    ++i;
    return 0xfffd;
  }
  for (size_t k = 1; k <= need; ++k) {
    const unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xc0) != 0x80) {
      // Moves on by one byte only, so a good character after a broken lead survives: the bytes c3
      // 41 give U+FFFD and then "A".
      ++i;
      return 0xfffd;
    }
    cp = (cp << 6) | (d & 0x3f);
  }
  // The smallest code point for each count of continuation bytes. Anything lower is overlong: e0
  // 80 80 decodes to 0, below 0x800, and becomes a single U+FFFD, as do surrogates.
  const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
  i += need + 1;
  if (cp < least[need] || cp > 0x10ffff || (cp >= 0xd800 && cp < 0xe000)) return 0xfffd;
  return cp;
}

// Takes one UTF-16 unit; a larger code point would print more than four digits, so callers split
// it into a pair first.
void appendUnit(std::string& out, uint32_t unit) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(unit));
  out += buf;
}

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xc0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += char(0xe0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3f));
    out += char(0x80 | (cp & 0x3f));
  } else {
    out += char(0xf0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3f));
    out += char(0x80 | ((cp >> 6) & 0x3f));
    out += char(0x80 | (cp & 0x3f));
  }
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string jsStringLiteral(const std::string& utf8) {
  std::string out = "'";
  for (size_t i = 0; i < utf8.size();) {
    const uint32_t cp = nextCodePoint(utf8, i);
    if (cp == '\'' || cp == '\\') {
      out += '\\';
      out += char(cp);
    } else if (cp >= 0x20 && cp < 0x7f) {
      out += char(cp);
    } else if (cp >= 0x10000) {
      appendUnit(out, 0xd800 + ((cp - 0x10000) >> 10));
      appendUnit(out, 0xdc00 + ((cp - 0x10000) & 0x3ff));
    } else {
      // Control characters and everything else outside printable ASCII are escaped, so no line
      // break can end the literal early.
      appendUnit(out, cp);
    }
  }
  out += '\'';
  return out;
}

std::string jsNumberLiteral(double value) {
  // printf would write "nan" or "inf", which are not JavaScript numbers; the result is empty
  // instead.
  if (!std::isfinite(value)) return std::string();
  if (value == 0.0) return "0";  // -0 too: a script needs no signed zero
  char buf[40];
  // Takes the fewest digits that read back as the same double: 0.1 stays "0.1", while 0.1 + 0.2
  // needs 17 digits. 17 are enough for any double.
  for (int digits = 15; digits <= 17; ++digits) {
    std::snprintf(buf, sizeof buf, "%.*g", digits, value);
    if (std::strtod(buf, nullptr) == value) break;
  }
  return buf;
}

bool parseDecimal(const std::string& text, double& value) {
  // sign? digits* ('.' digits*)? with at least one digit, then (e sign? digits+)?
  size_t i = 0;
  const size_t n = text.size();
  if (n == 0 || n > 64) return false;
  if (text[i] == '-' || text[i] == '+') ++i;
  size_t digits = 0;
  while (i < n && isDigit(text[i])) ++i, ++digits;
  if (i < n && text[i] == '.') {
    ++i;
    while (i < n && isDigit(text[i])) ++i, ++digits;
  }
  // ".5" and "5." pass, a lone "." or sign does not.
  if (digits == 0) return false;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '-' || text[i] == '+')) ++i;
    size_t expDigits = 0;
    while (i < n && isDigit(text[i])) ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  // The whole text must be used up. strtod alone would also take leading blanks, hex, "inf" and
  // "nan".
  if (i != n) return false;
  const double v = std::strtod(text.c_str(), nullptr);
  // Well-formed text can still overflow, as "1e999" does; value is left unchanged on every
  // failure.
  if (!std::isfinite(v)) return false;
  value = v;
  return true;
}

bool parseNumberList(const std::string& text, size_t count, std::vector<double>& values) {
  values.clear();
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    double v = 0.0;
    // An empty piece is no decimal, so "1,,2" and "1," are both refused. On failure values may
    // hold the numbers read so far.
    if (!parseDecimal(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start), v))
      return false;
    values.push_back(v);
    if (values.size() > count) return false;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return values.size() == count;
}

bool parseControlValue(const std::string& text, std::vector<double>& values) {
  // Each try parses afresh: "1,2,3" fails for counts 1 and 2 and passes for 3.
  for (size_t count = 1; count <= 4; ++count)
    if (parseNumberList(text, count, values)) return true;
  values.clear();
  return false;
}

// Accepts just the output alphabet of JavaScript's escape(): letters, digits, a few signs, %XX and
// %uXXXX. Empty text passes.
bool isEscapedText(const std::string& text) {
  static const char kPlain[] = "@*_+-./";
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // strchr also finds the terminator, so without the test of c a zero byte would pass as plain.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isDigit(c) || (c && std::strchr(kPlain, c))) continue;
    if (c != '%') return false;
    if (i + 5 < text.size() && text[i + 1] == 'u' && isHex(text[i + 2]) && isHex(text[i + 3]) &&
        isHex(text[i + 4]) && isHex(text[i + 5])) {
      i += 5;
    } else if (i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2])) {
      i += 2;
    } else {
      return false;
    }
  }
  return true;
}

bool isShotMatchName(const std::string& text) {
  static const char kPrefix[] = "VTSM Vortan-";
  const size_t p = sizeof kPrefix - 1;
  // The exact length is tested first: "VTSM Vortan-0012" passes, "VTSM Vortan-12" does not.
  if (text.size() != p + 4 || text.compare(0, p, kPrefix) != 0) return false;
  for (size_t i = p; i < text.size(); ++i)
    if (!isDigit(text[i])) return false;
  return true;
}

// Stricter than buildJsArrayLiteral, which skips bad items: here one bad item, or a trailing
// semicolon, fails the whole list.
bool isEaseList(const std::string& text) {
  if (text.empty()) return true;
  size_t start = 0;
  while (true) {
    const size_t semi = text.find(';', start);
    const std::string item = text.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
    size_t fieldStart = 0;
    int fields = 0;
    while (true) {
      const size_t colon = item.find(':', fieldStart);
      double v = 0.0;
      if (!parseDecimal(item.substr(fieldStart, colon == std::string::npos ? std::string::npos : colon - fieldStart), v))
        return false;
      if (++fields > 4) return false;
      if (colon == std::string::npos) break;
      fieldStart = colon + 1;
    }
    if (fields != 4) return false;
    if (semi == std::string::npos) return true;
    start = semi + 1;
  }
}

bool readJsStringLiteral(const std::string& text, size_t start, std::string& utf8, size_t& length) {
  utf8.clear();
  if (start >= text.size() || text[start] != '\'') return false;
  uint32_t pendingHigh = 0;
  for (size_t i = start + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'') {
      if (pendingHigh) return false;
      // Counts both quotes, so a caller can go on reading at start + length; it is set only on
      // success.
      length = i + 1 - start;
      return true;
    }
    if (c != '\\') {
      if (pendingHigh || static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
      utf8 += c;
      continue;
    }
    if (i + 1 >= text.size()) return false;
    const char e = text[++i];
    if (e == '\'' || e == '\\') {
      if (pendingHigh) return false;
      utf8 += e;
      continue;
    }
    if (e != 'u' || i + 4 >= text.size()) return false;
    uint32_t unit = 0;
    for (int k = 1; k <= 4; ++k) {
      const char h = text[i + size_t(k)];
      if (!isHex(h)) return false;
      // Setting bit 0x20 lowers the letter: "D" becomes "d", which counts as 13.
      unit = unit * 16 + uint32_t(isDigit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
    }
    i += 4;
    if (pendingHigh) {
      if (unit < 0xdc00 || unit >= 0xe000) return false;
      // Joins the halves: d83d and de00 give 0x10000 + 0xf400 + 0x200 = U+1F600.
      appendUtf8(utf8, 0x10000 + ((pendingHigh - 0xd800) << 10) + (unit - 0xdc00));
      pendingHigh = 0;
    } else if (unit >= 0xd800 && unit < 0xdc00) {
      pendingHigh = unit;
    } else if (unit >= 0xdc00 && unit < 0xe000) {
      return false;
    } else {
      appendUtf8(utf8, unit);
    }
  }
  // The text ended before a closing quote.
  return false;
}
