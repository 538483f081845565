/*
 * Splits an --output pattern at its frame field in one left-to-right scan, then joins the pieces
 * around a number to name a frame's file. Literal characters go through one pointer, which moves
 * from before to after once the field is taken. The scan fills a local pattern, handed over only
 * when the whole text has passed, so a refusal leaves the caller's object as it was.
 */
#include "output_pattern.h"

#include <nmb_os/printable.h>

#include <cctype>
#include <cstdio>

namespace vhost {

bool OutputPattern::parse(const std::string& text, OutputPattern& out, std::string& error) {
  const std::string shown = nmbos::printableName(text);  // as the refusals show it
  OutputPattern p;
  p.text = text;
  std::string* literal = &p.before;
  auto takeField = [&](int width, const std::string& spelled) {
    if (p.hasFrameField) {
      error = "--output \"" + shown + "\" has a second frame number field \"" + spelled +
              "\" (give exactly one: %04d or ####)";
      return false;
    }
    p.hasFrameField = true;
    p.width = width;
    literal = &p.after;
    return true;
  };
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '#') {
      size_t n = 0;
      while (i + n < text.size() && text[i + n] == '#') ++n;
      if (n > 9) {
        error = "--output \"" + shown + "\": a frame field of more than 9 digits";
        return false;
      }
      if (!takeField(int(n), text.substr(i, n))) return false;
      i += n;
      continue;
    }
    if (c != '%') {
      literal->push_back(c);
      ++i;
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '%') {
      literal->push_back('%');
      i += 2;
      continue;
    }
    // A conversion: "%", an optional "0" flag with a width, then its letter.
    size_t k = i + 1;
    // The flag and the digits must come together: %d has neither and %04d has both, while %4d and
    // %0d are refused.
    bool zero = false;
    if (k < text.size() && text[k] == '0') zero = true, ++k;
    int width = 0;
    size_t digits = 0;
    // Two digits are enough to refuse a width over 9 (%012d reads as 12), and the sum cannot
    // overflow.
    while (k < text.size() && std::isdigit(static_cast<unsigned char>(text[k])) && digits < 2)
      width = width * 10 + (text[k] - '0'), ++k, ++digits;
    // "%d" or "%0Nd"; "%Nd" would pad the name with spaces.
    if (k < text.size() && text[k] == 'd' && zero == (digits > 0) && width <= 9) {
      if (!takeField(width, text.substr(i, k + 1 - i))) return false;
      i = k + 1;
      continue;
    }
    // Name the whole conversion as far as printf would read it.
    size_t end = i + 1;
    while (end < text.size() && !std::isalpha(static_cast<unsigned char>(text[end])) && text[end] != '%' &&
           end - i < 12)
      ++end;
    // Takes in the character the scan stopped at, if there is one, so %5.2f is quoted up to its f.
    const std::string conv = text.substr(i, end < text.size() ? end + 1 - i : end - i);
    error = "--output \"" + shown + "\": \"" + nmbos::printableName(conv) +
            "\" is not a frame number field (use %04d or ####; %% writes a percent sign)";
    return false;
  }
  out = std::move(p);
  return true;
}

std::string OutputPattern::path(int frame) const {
  if (!hasFrameField) return before;
  char digits[32];
  // The width is a minimum: at 4, frame 12 gives 0012 and frame 12345 keeps all five digits.
  std::snprintf(digits, sizeof digits, "%0*d", width, frame);
  return before + digits + after;
}

}  // namespace vhost
