// The host's output file pattern: literal text around at most one frame
// number field, written "%d" / "%04d" (printf style) or "####" (one digit a
// mark, zero-padded). "%%" is a literal percent sign. Any other conversion is
// refused: the pattern is never handed to printf.
#pragma once

#include <string>

namespace vhost {

struct OutputPattern {
  std::string text;     // as given
  std::string before;   // literal text before the field (or all of it)
  std::string after;    // literal text after the field
  bool hasFrameField = false;
  int width = 0;        // zero-padded digits of the field; 0 = as many as needed

  // False with the reason in error when the pattern holds a conversion other
  // than one frame number, or more than one frame number field.
  static bool parse(const std::string& text, OutputPattern& out, std::string& error);
  // The file of a frame; the literal text alone when there is no field.
  std::string path(int frame) const;
};

}  // namespace vhost
