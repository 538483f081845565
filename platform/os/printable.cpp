/*
 * Escapes text into printable ASCII on a single line, so control characters and bytes above 0x7e
 * cannot disturb the output.
 */
#include "nmb_os/printable.h"

namespace nmbos {

void printableByte(char c, char out[5]) {
  static const char kHex[] = "0123456789abcdef";
  const unsigned char u = static_cast<unsigned char>(c);
  const char* escape = c == '\\' ? "\\\\" : c == '\r' ? "\\r" : c == '\n' ? "\\n" : c == '\t' ? "\\t" : nullptr;
  if (escape) {
    out[0] = escape[0], out[1] = escape[1], out[2] = 0;
  } else if (u < 0x20 || u >= 0x7f) {
    // The byte 0xe9 splits into 14 and 9 and gives "\xe9", which with its terminator fills all
    // five chars.
    out[0] = '\\', out[1] = 'x', out[2] = kHex[u >> 4], out[3] = kHex[u & 15], out[4] = 0;
  } else {
    out[0] = c, out[1] = 0;
  }
}

std::string printableName(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  char shown[5];
  for (const char c : name) {
    printableByte(c, shown);
    out += shown;
  }
  return out;
}

}  // namespace nmbos
