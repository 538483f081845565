/*
 * Measures and draws UTF-8 text with FreeType, drawing into a 32-bit pixel bitmap. Both operations
 * take the same mutex, get a sized face from faceFor, decode the string to code points and add up
 * glyph advances. The library and the two faces are created on first use and then kept.
 */
#include "nmb_os/text.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

namespace nmbos {
namespace {

std::atomic<bool> g_fail{false};
std::mutex g_mutex;  // FreeType faces are not safe to share across threads
FT_Library g_library = nullptr;
FT_Face g_regular = nullptr, g_bold = nullptr;

// The system font the host asks for, by weight.
const char* kRegularFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const char* kBoldFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

// Caller holds g_mutex. Null when the font cannot be had.
FT_Face faceFor(const TextFont& font) {
  if (!g_library && FT_Init_FreeType(&g_library)) return nullptr;
  // A reference to the global slot, so a face opened below stays cached for later calls.
  FT_Face& face = font.weight >= 600 ? g_bold : g_regular;
  if (!face && FT_New_Face(g_library, font.weight >= 600 ? kBoldFont : kRegularFont, 0, &face)) {
    face = nullptr;
    return nullptr;
  }
  // A negative height is the character height in pixels; a positive one the cell height.
  const int px = std::max(1, std::abs(font.height));
  // Fonts of different heights share one cached face, so the size is set again on each call.
  if (FT_Set_Pixel_Sizes(face, 0, FT_UInt(px))) return nullptr;
  return face;
}

// Reads sequences of one to three bytes: C3 A9 becomes (3 << 6) | 0x29 = 0xE9. A byte that starts
// none of these, or whose sequence is cut off by the end, yields one '?' and advances by one byte.
std::u32string decode(const std::string& s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp = U'?';
    size_t n = 1;
    if (c < 0x80) cp = c;
    else if ((c >> 5) == 6 && i + 1 < s.size()) { cp = ((c & 0x1f) << 6) | (s[i + 1] & 0x3f); n = 2; }
    else if ((c >> 4) == 14 && i + 2 < s.size()) { cp = ((c & 0x0f) << 12) | ((s[i + 1] & 0x3f) << 6) | (s[i + 2] & 0x3f); n = 3; }
    i += n;
    out.push_back(cp);
  }
  return out;
}

// FreeType metrics count 64 units to a pixel, and adding 63 rounds up: 1000 units (15.6 pixels)
// give 16.
int lineHeight(FT_Face f) { return int((f->size->metrics.height + 63) >> 6); }
int ascender(FT_Face f) { return int((f->size->metrics.ascender + 63) >> 6); }

}  // namespace

void setTextFailure(bool fail) { g_fail.store(fail); }

// On failure width and height keep their old values. The height is that of one line whatever the
// text, so an empty string measures 0 by a full line.
bool measureText(const TextFont& font, const std::string& utf8, int& width, int& height) {
  if (g_fail.load()) return false;
  std::lock_guard<std::mutex> lock(g_mutex);
  FT_Face f = faceFor(font);
  if (!f) return false;
  long advance = 0;
  for (char32_t cp : decode(utf8)) {
    if (FT_Load_Char(f, cp, FT_LOAD_DEFAULT)) continue;
    advance += f->glyph->advance.x;
  }
  width = int((advance + 63) >> 6);
  height = lineHeight(f);
  return true;
}

bool drawText(TextBitmap& bmp, const TextFont& font, int x, int y, const std::string& utf8, uint32_t colour) {
  if (g_fail.load()) return false;
  if (bmp.width <= 0 || bmp.height <= 0 || bmp.pixels.size() != size_t(bmp.width) * size_t(bmp.height)) return false;
  std::lock_guard<std::mutex> lock(g_mutex);
  FT_Face f = faceFor(font);
  if (!f) return false;
  // y is the top of the line, and glyphs hang from the baseline below it.
  const int baseline = y + ascender(f);
  // The pen keeps 1/64 pixel units and is cut to whole pixels only when a glyph is placed.
  long penX = long(x) << 6;
  const uint32_t cr = (colour >> 16) & 0xff, cg = (colour >> 8) & 0xff, cb = colour & 0xff;
  for (char32_t cp : decode(utf8)) {
    if (FT_Load_Char(f, cp, FT_LOAD_RENDER)) continue;
    const FT_GlyphSlot g = f->glyph;
    const int gx = int(penX >> 6) + g->bitmap_left, gy = baseline - g->bitmap_top;
    for (unsigned row = 0; row < g->bitmap.rows; ++row)
      for (unsigned col = 0; col < g->bitmap.width; ++col) {
        const int px = gx + int(col), py = gy + int(row);
        if (px < 0 || py < 0 || px >= bmp.width || py >= bmp.height) continue;
        const uint32_t a = g->bitmap.buffer[row * unsigned(g->bitmap.pitch) + col];
        if (!a) continue;
        uint32_t& d = bmp.pixels[size_t(py) * size_t(bmp.width) + size_t(px)];
        // Adding 127 rounds the division by 255: 200 over 100 at coverage 128 gives 38427 / 255 =
        // 150.
        auto mix = [a](uint32_t dst, uint32_t src) { return (src * a + dst * (255 - a) + 127) / 255; };
        d = 0xff000000u | (mix((d >> 16) & 0xff, cr) << 16) | (mix((d >> 8) & 0xff, cg) << 8) | mix(d & 0xff, cb);
      }
    penX += g->advance.x;
  }
  return true;
}

}  // namespace nmbos
