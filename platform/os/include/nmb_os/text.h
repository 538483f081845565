// Text measured and drawn into a 32-bit memory bitmap, standing in for GDI
// text in a DIB section. The host's "Segoe UI" is stood in for by DejaVu Sans
// (bold from weight 600). A test can make every call fail so that the
// caller's fallback runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nmbos {

struct TextFont {
  std::string face = "Segoe UI";
  int height = -14;   // negative: the character height in pixels; positive: the cell height
  int weight = 400;   // 400 normal, 600 semibold, 700 bold
};

// A top-down bitmap of BGRA pixels (the layout of a 32-bit DIB section).
struct TextBitmap {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;  // 0xAARRGGBB
};

// Size of one line of UTF-8 text: advance width and the font's line height.
bool measureText(const TextFont& font, const std::string& utf8, int& width, int& height);
// Draws one line with its top-left at (x, y), blending the colour (0xRRGGBB)
// by glyph coverage; the alpha byte of touched pixels becomes 0xff.
bool drawText(TextBitmap& bitmap, const TextFont& font, int x, int y, const std::string& utf8, uint32_t colour);
// While set, measureText and drawText fail.
void setTextFailure(bool fail);

}  // namespace nmbos
