/*
 * Draws a notice card in the middle of a frame and puts the same text into messages.
 * drawNoticeText clears the frame, converts the lines to UTF-16 and has renderNoticeTextGdi lay
 * them out into a NoticeBitmap, which holds text coverage and the line each row belongs to, but no
 * colours. blendNotice then composes background, border, accent strip and text in the frame's own
 * pixel type. If the text cannot be measured or drawn, the bitmap font takes over. noticeSentences
 * and reportFrameProblem carry the wording to the host's message field instead.
 */
#include "effect_kit/display/notice_card.h"

#include <nmb_os/debug_output.h>
#include <nmb_os/text.h>

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <type_traits>

#include "effect_kit/display/bitmap_font.h"
#include "effect_kit/display/colour_blits.h"

namespace {

// Windows-1252 code points of bytes 0x80..0x9F; the five bytes the code page
// leaves undefined map to the control code of the same value.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool decodeUtf8Strict(const std::string& s, std::u16string& out) {
  // Each lead byte gives the sequence length and its first bits. E2 80 93 starts with 2, becomes
  // 0x80 and then 0x2013. On failure out may hold a partial result, which utf8ToWide clears.
  out.clear();
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = 0;
    size_t n = 0;
    if (c < 0x80) { cp = c; n = 1; }
    else if (c >= 0xC2 && c <= 0xDF) { cp = c & 0x1Fu; n = 2; }
    else if (c >= 0xE0 && c <= 0xEF) { cp = c & 0x0Fu; n = 3; }
    else if (c >= 0xF0 && c <= 0xF4) { cp = c & 0x07u; n = 4; }
    else return false;
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      const unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3Fu);
    }
    // The lead byte ranges already exclude overlong two-byte forms; the longer overlong forms,
    // surrogates and values above the Unicode limit show only in the assembled value.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    // Values beyond 16 bits become a surrogate pair: U+1F600 leaves 0xF600, giving D83D and DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(char16_t(0xD800 + (cp >> 10)));
      out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(char16_t(cp));
    }
    i += n;
  }
  return true;
}

// Back to UTF-8 for the text drawing (which takes UTF-8).
std::string wideToUtf8(const std::u16string& w) {
  std::string out;
  for (size_t i = 0; i < w.size(); ++i) {
    uint32_t cp = w[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < w.size() && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (w[i + 1] - 0xDC00u);
      ++i;
    }
    if (cp < 0x80) {
      out.push_back(char(cp));
    } else if (cp < 0x800) {
      out.push_back(char(0xC0 | (cp >> 6)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(char(0xE0 | (cp >> 12)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(char(0xF0 | (cp >> 18)));
      out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

int32_t roundLength(float v) { return int32_t(std::lround(v)); }

constexpr float kCardBackground[3] = {18.0f / 255.0f, 18.0f / 255.0f, 22.0f / 255.0f};
constexpr float kCardAccent[3] = {232.0f / 255.0f, 120.0f / 255.0f, 60.0f / 255.0f};
constexpr float kBorderLift = 40.0f / 255.0f;
constexpr float kBackgroundOpacity = 0.8f;

// T is the channel type and white its full-scale value, by which channels are divided before
// blending and multiplied afterwards. lines must be the array the bitmap was rendered from, since
// rowLine holds indices into it.
template <typename T>
void blendNotice(PF_EffectWorld* world, float white, const NoticeBitmap& bm, const NoticeLine* lines) {
  if (!world || !world->data || bm.width <= 0 || bm.height <= 0) return;
  if (bm.coverage.size() != size_t(bm.width) * size_t(bm.height) || bm.rowLine.size() != size_t(bm.height)) return;
  const float s = bm.scale;
  const float wc = float(bm.width), hc = float(bm.height), radius = 12.0f * s;
  // Negative when the card is larger than the frame; the wy and wx checks then clip the overhang.
  const int32_t left = (world->width - bm.width) / 2, top = (world->height - bm.height) / 2;
  const float border = std::max(s, 1.0f), accent = std::max(5.0f * s, 1.0f);
  for (int32_t j = 0; j < bm.height; ++j) {
    const int32_t wy = top + j;
    if (wy < 0 || wy >= world->height) continue;
    T* row = reinterpret_cast<T*>(static_cast<char*>(world->data) + size_t(wy) * world->rowbytes);
    const int32_t line = bm.rowLine[size_t(j)];
    // Rows in the padding and gaps have line -1 and fall back to white.
    const uint32_t colour = line >= 0 && lines ? lines[line].colour : 0xffffffu;
    const float text[3] = {float((colour >> 16) & 0xff) / 255.0f, float((colour >> 8) & 0xff) / 255.0f,
                           float(colour & 0xff) / 255.0f};
    const float qy = std::fabs(float(j) + 0.5f - hc / 2) - (hc / 2 - radius);
    for (int32_t m = 0; m < bm.width; ++m) {
      const int32_t wx = left + m;
      if (wx < 0 || wx >= world->width) continue;
      const float qx = std::fabs(float(m) + 0.5f - wc / 2) - (wc / 2 - radius);
      // Signed distance to the rounded rectangle: negative inside, zero on the edge, positive
      // outside. Adding half a pixel to the inside gives the coverage that smooths the outline.
      const float d = std::sqrt(std::pow(std::max(qx, 0.0f), 2.0f) + std::pow(std::max(qy, 0.0f), 2.0f)) +
                      std::min(std::max(qx, qy), 0.0f) - radius;
      const float cover = 0.5f - d;
      if (!(cover > 0.0f)) continue;
      const float p = std::min(cover, 1.0f);
      // Coverage of the same shape shrunk by the border width, so p - inner is the border ring
      // alone.
      const float inner = std::clamp(0.5f - (d + border), 0.0f, 1.0f);
      // The strip's last column may be partial: at scale 0.5 it is 2.5 pixels wide, so column 2
      // gets half coverage.
      const float accentCover = float(m) < accent ? p * std::clamp(accent - float(m), 0.0f, 1.0f) : 0.0f;
      const float t = float(bm.coverage[size_t(j) * size_t(bm.width) + size_t(m)]) / 255.0f;
      T* px = row + 4 * size_t(wx);
      // Channel 0, the alpha, is left as it is. The order of the layers matters: the text comes
      // last so that it covers background, border and accent.
      for (int ch = 0; ch < 3; ++ch) {
        float c = float(px[ch + 1]) / white;
        c += (kCardBackground[ch] - c) * kBackgroundOpacity * p;
        if (p - inner > 0.0f) c += (1.0f - c) * (p - inner) * kBorderLift;
        if (accentCover > 0.0f) c += (kCardAccent[ch] - c) * accentCover;
        if (t > 0.0f) c += (text[ch] - c) * t;
        if constexpr (std::is_floating_point_v<T>) px[ch + 1] = c;
        else px[ch + 1] = T(white * c + 0.5f);
      }
    }
  }
}

}  // namespace

// One invalid sequence makes the whole string be read as Windows-1252, byte by byte. A lone 0x96
// thus becomes U+2013, and bytes from 0xA0 up keep their value.
std::u16string utf8ToWide(const std::string& text) {
  std::u16string out;
  if (text.empty() || decodeUtf8Strict(text, out)) return out;
  out.clear();
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    out.push_back(c >= 0x80 && c < 0xA0 ? kCp1252High[c - 0x80] : char16_t(c));
  }
  return out;
}

// Lengths are given for a 1080-pixel-high frame and rounded with halves away from zero: at scale
// 0.5 the indent is 8.5 and becomes 9. Only the font heights have a lower limit, which keeps small
// frames readable.
NoticeMetrics noticeMetrics(float scale) {
  NoticeMetrics m;
  m.titleHeight = std::max(roundLength(30.0f * scale), 8);
  m.bodyHeight = std::max(roundLength(22.0f * scale), 7);
  m.pad = roundLength(28.0f * scale);
  m.lineGap = roundLength(8.0f * scale);
  m.titleGap = roundLength(6.0f * scale);
  m.indent = roundLength(17.0f * scale);
  m.extra = roundLength(23.0f * scale);
  return m;
}

// Measures, shrinks if needed, then draws. out is written only after every line has been drawn, so
// a false result leaves it unchanged.
bool renderNoticeTextGdi(const std::vector<std::u16string>& texts, const NoticeLine* lines, int32_t count,
                         int32_t worldWidth, int32_t worldHeight, NoticeBitmap& out) {
  if (!lines || count <= 0 || texts.size() < size_t(count)) return false;
  std::vector<std::string> utf8(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) utf8[size_t(i)] = wideToUtf8(texts[size_t(i)]);
  float scale = float(worldHeight) / 1080.0f;
  const int32_t limit = (9 * worldWidth) / 10;
  std::vector<int32_t> widths(static_cast<size_t>(count)), heights(static_cast<size_t>(count));
  nmbos::TextFont title, body;
  title.weight = 600;
  body.weight = 400;
  NoticeMetrics m{};
  int32_t cardW = 0, cardH = 0, shrinks = 0;
  for (;;) {
    m = noticeMetrics(scale);
    title.height = -m.titleHeight;
    body.height = -m.bodyHeight;
    int32_t widest = 0;
    cardH = 2 * m.pad;
    for (int32_t i = 0; i < count; ++i) {
      int32_t w = 0, h = 0;
      if (!nmbos::measureText(lines[i].title ? title : body, utf8[size_t(i)], w, h)) return false;
      widths[size_t(i)] = w;
      heights[size_t(i)] = h;
      widest = std::max(widest, w);
      cardH += h + (lines[i].title ? m.titleGap : 0) + (i + 1 < count ? m.lineGap : 0);
    }
    cardW = widest + m.extra + 2 * m.pad;
    // A card wider than nine tenths of the frame is scaled by the excess: 2160 against a limit of
    // 1728 gives a factor of 0.8. Rounding and the minimum font sizes can leave it too wide, so it
    // may shrink twice; the third measurement is accepted as it stands.
    if (cardW > limit && shrinks < 2 && cardW > 0) {
      scale = scale * float(limit) / float(cardW);
      ++shrinks;
      continue;
    }
    break;
  }
  if (cardW <= 0 || cardH <= 0) return false;
  nmbos::TextBitmap bitmap;
  bitmap.width = cardW;
  bitmap.height = cardH;
  bitmap.pixels.assign(size_t(cardW) * size_t(cardH), 0u);
  std::vector<int32_t> rowLine(size_t(cardH), -1);
  int32_t y = m.pad;
  for (int32_t i = 0; i < count; ++i) {
    // Drawn in white on zeroed pixels, so a pixel's brightness is its text coverage; the line's
    // colour is applied when blending.
    if (!nmbos::drawText(bitmap, lines[i].title ? title : body, m.pad + m.indent, y, utf8[size_t(i)], 0xffffff))
      return false;
    for (int32_t r = y; r < y + heights[size_t(i)]; ++r)
      if (r >= 0 && r < cardH) rowLine[size_t(r)] = i;
    // Must advance by the same gaps that were summed into cardH, or the lower lines would leave
    // the card.
    y += heights[size_t(i)] + (lines[i].title ? m.titleGap : 0) + m.lineGap;
  }
  out.width = cardW;
  out.height = cardH;
  out.scale = scale;
  out.shrinks = shrinks;
  out.coverage.resize(bitmap.pixels.size());
  // One colour channel is enough, since white text has the same intensity in all three.
  for (size_t i = 0; i < bitmap.pixels.size(); ++i) out.coverage[i] = uint8_t((bitmap.pixels[i] >> 8) & 0xff);
  out.rowLine = std::move(rowLine);
  return true;
}

void blendNotice8(PF_EffectWorld* world, float white, const NoticeBitmap& bitmap, const NoticeLine* lines) {
  blendNotice<uint8_t>(world, white, bitmap, lines);
}
void blendNotice16(PF_EffectWorld* world, float white, const NoticeBitmap& bitmap, const NoticeLine* lines) {
  blendNotice<uint16_t>(world, white, bitmap, lines);
}
void blendNoticeFloat(PF_EffectWorld* world, float white, const NoticeBitmap& bitmap, const NoticeLine* lines) {
  blendNotice<float>(world, white, bitmap, lines);
}

void drawNoticeText(PF_EffectWorld* world, int32_t depth, const NoticeLine* lines, int32_t count) {
  if (!world || !world->data || !lines || count <= 0) return;
  // What the frame says is also said on the debugger output, where a host
  // without a viewer (or a developer) reads it.
  std::string said = "notice on the frame:";
  for (int32_t i = 0; i < count; ++i) said += (i ? " | " : " ") + lines[i].text;
  nmbos::outputDebugString((said + "\n").c_str());
  fillOutputWorld(world, depth);
  std::vector<std::u16string> wide(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) wide[size_t(i)] = utf8ToWide(lines[i].text);
  NoticeBitmap bitmap;
  // The white values match the depth: 255 for 8 bits, 32768 for 16 bits and 1.0 for float, which
  // is used for any other depth.
  if (renderNoticeTextGdi(wide, lines, count, world->width, world->height, bitmap)) {
    if (depth == 8) blendNotice8(world, 255.0f, bitmap, lines);
    else if (depth == 16) blendNotice16(world, 32768.0f, bitmap, lines);
    else blendNoticeFloat(world, 1.0f, bitmap, lines);
    return;
  }
  // These pointers refer to the strings inside lines, which must stay unchanged during the calls
  // below.
  std::vector<const char*> texts(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) texts[size_t(i)] = lines[i].text.c_str();
  if (depth == 8) drawNoticeBitmapFont8(world, 255.0f, texts.data(), count);
  else if (depth == 16) drawNoticeBitmapFont16(world, 32768.0f, texts.data(), count);
  else drawNoticeBitmapFontFloat(world, 1.0f, texts.data(), count);
}

// Joins the lines with spaces and adds a full stop where one is missing, as for a title. It stops
// at the first line that would exceed the host's message length, so no sentence is cut and later
// lines are dropped too.
std::string noticeSentences(const NoticeLine* lines, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    const std::string& line = lines[i].text;
    const bool ends = !line.empty() && line.back() == '.';
    const std::string more = (text.empty() ? "" : " ") + line + (ends ? "" : ".");
    if (text.size() + more.size() > size_t(PF_MAX_EFFECT_MSG_LEN)) break;
    text += more;
  }
  return text;
}

// An empty text keeps any message already there. The "%s" format prevents percent signs in the
// text from being interpreted, and snprintf cuts it to the field's size.
void reportFrameProblem(PF_OutData* out, const std::string& text) {
  if (out && !text.empty()) std::snprintf(out->return_msg, sizeof out->return_msg, "%s", text.c_str());
}
