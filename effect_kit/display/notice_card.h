// The notice card: a frame without a simulation (no usable GPU, a stopped
// simulation) becomes opaque black with a rounded card in its centre that
// holds a few lines of text, a semibold title first. The text is laid out
// and rasterised by the system's text drawing into an 8-bit coverage bitmap
// and blended into the output world at its depth; when the system cannot
// deliver, the lines are drawn in the built-in bitmap font instead.
#pragma once

#include <nmb_host/effect_api.h>

#include <cstdint>
#include <string>
#include <vector>

// One line of a notice: UTF-8 text, the title flag (title font, title gap
// below) and its colour 0xRRGGBB.
struct NoticeLine {
  std::string text;
  bool title = false;
  uint32_t colour = 0xffffff;
};

// The laid-out card: its size, the final layout scale, a coverage byte per
// card pixel (rows top down, 0 none, 255 full text) and the index of the line
// whose text box covers each card row (-1 for none).
struct NoticeBitmap {
  int32_t width = 0, height = 0;
  float scale = 1.0f;
  int32_t shrinks = 0;  // layouts redone because the card was too wide
  std::vector<uint8_t> coverage;
  std::vector<int32_t> rowLine;
};

// Pixel sizes of a layout at a scale (world height / 1080, after shrinks).
struct NoticeMetrics {
  int32_t titleHeight, bodyHeight;  // character heights of the two fonts
  int32_t pad, lineGap, titleGap, indent, extra;
};
NoticeMetrics noticeMetrics(float scale);

// Blackens the world and draws the lines as a card, or in the bitmap font
// when the text drawing fails. Depth 8, 16 or anything else for float.
// Nothing at all (not even the fill) for a missing world or pixels, no lines
// or a count of 0 or less.
void drawNoticeText(PF_EffectWorld* world, int32_t depth, const NoticeLine* lines, int32_t count);

// A notice's lines as one run of sentences, each closed by a full stop: as
// many whole lines, from the first, as the out data's message holds.
std::string noticeSentences(const NoticeLine* lines, size_t count);

// What went wrong with a frame drawn as a notice (no usable GPU, a stopped
// simulation, a solver that could not be made), for the host: the out data's
// message, without the flag that has a host show it (the user reads the
// notice). A host without a viewer counts the frame as one with an error.
// Nothing for a null out data or an empty text.
void reportFrameProblem(PF_OutData* out, const std::string& text);

// Lays the lines out for a world of the given size and rasterises them;
// false when the text drawing failed (nothing is kept).
bool renderNoticeTextGdi(const std::vector<std::u16string>& texts, const NoticeLine* lines, int32_t count,
                         int32_t worldWidth, int32_t worldHeight, NoticeBitmap& out);

// Blend the card, centred, into a world of the given white; alpha untouched.
void blendNotice8(PF_EffectWorld* world, float white, const NoticeBitmap& bitmap, const NoticeLine* lines);
void blendNotice16(PF_EffectWorld* world, float white, const NoticeBitmap& bitmap, const NoticeLine* lines);
void blendNoticeFloat(PF_EffectWorld* world, float white, const NoticeBitmap& bitmap, const NoticeLine* lines);

// UTF-8 to UTF-16; text that is not valid UTF-8 is read as Windows-1252 (the
// system's ANSI code page). Empty in, empty out.
std::u16string utf8ToWide(const std::string& text);
