// The built-in 5 x 7 bitmap font: upper-case letters, digits and a few signs,
// magnified by a whole-number scale. The notice card falls back to it when
// the system's text drawing fails. The font knows nothing of worlds: it calls
// a per-pixel callback, one per depth.
#pragma once

#include <nmb_host/effect_api.h>

#include <cstdint>

// Context of the plot callbacks: the pixels, their size and row bytes, and
// the value written into all four channels.
struct PlotTarget {
  void* base = nullptr;
  int32_t width = 0, height = 0;
  int32_t rowBytes = 0;
  uint8_t value8 = 0;
  uint16_t value16 = 0;
  float valueFloat = 0.0f;
};
using PlotCallback = void (*)(int32_t x, int32_t y, const PlotTarget* target);

// Sets all four channels of (x, y) to the target's value; nothing outside.
void plotPixel8(int32_t x, int32_t y, const PlotTarget* target);
void plotPixel16(int32_t x, int32_t y, const PlotTarget* target);
void plotPixelFloat(int32_t x, int32_t y, const PlotTarget* target);

// Draws a zero-terminated byte string with its first glyph's top-left at
// (x, y), each glyph cell 6 x scale wide. Lower case draws as upper case;
// bytes without a glyph are blank cells.
void drawBitmapText(const char* text, int32_t x, int32_t y, int32_t scale, PlotCallback plot,
                    const PlotTarget* target);
// Byte length x 6 x scale; 0 for no text or a scale of 0 or less.
int32_t bitmapTextWidth(const char* text, int32_t scale);

// The notice in the bitmap font: the world's colour darkened to 28 %, then
// the texts (null allowed) as a centred block of opaque white lines.
void drawNoticeBitmapFont8(PF_EffectWorld* world, float white, const char* const* texts, int32_t count);
void drawNoticeBitmapFont16(PF_EffectWorld* world, float white, const char* const* texts, int32_t count);
void drawNoticeBitmapFontFloat(PF_EffectWorld* world, float white, const char* const* texts, int32_t count);
