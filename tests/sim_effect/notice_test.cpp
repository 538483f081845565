// The notice card (layout, blending, text conversion), the bitmap-font
// fallback and the stopped-simulation notice.
#include "effect_kit/display/bitmap_font.h"
#include "effect_kit/display/gpu_status.h"
#include "effect_kit/display/notice_card.h"
#include "sim_effect/record/sim_entry.h"
#include "sim_effect/overlays/stopped_notice.h"

#include <nmb_os/text.h>

#include "test_world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The text drawing fails while one of these lives.
struct TextFailure {
  TextFailure() { nmbos::setTextFailure(true); }
  ~TextFailure() { nmbos::setTextFailure(false); }
};

TEST(NoticeLayout, MetricsAtWorldHeights) {
  struct Case {
    int height;
    NoticeMetrics m;
  } cases[] = {
      {1080, {30, 22, 28, 8, 6, 17, 23}},
      {540, {15, 11, 14, 4, 3, 9, 12}},
      {720, {20, 15, 19, 5, 4, 11, 15}},
  };
  for (const Case& c : cases) {
    const NoticeMetrics m = noticeMetrics(float(c.height) / 1080.0f);
    EXPECT_EQ(m.titleHeight, c.m.titleHeight) << c.height;
    EXPECT_EQ(m.bodyHeight, c.m.bodyHeight) << c.height;
    EXPECT_EQ(m.pad, c.m.pad) << c.height;
    EXPECT_EQ(m.lineGap, c.m.lineGap) << c.height;
    EXPECT_EQ(m.titleGap, c.m.titleGap) << c.height;
    EXPECT_EQ(m.indent, c.m.indent) << c.height;
    EXPECT_EQ(m.extra, c.m.extra) << c.height;
  }
  const NoticeMetrics small = noticeMetrics(100.0f / 1080.0f);
  EXPECT_EQ(small.titleHeight, 8) << "fonts stop at 8 and 7 pixels";
  EXPECT_EQ(small.bodyHeight, 7);
}

TEST(NoticeLayout, CardSizeRowMapAndShrinks) {
  const NoticeLine lines[] = {{"Title", true, 0xffffff}, {"", false, 0xe6e6eb}, {"Body text", false, 0xb4b4be}};
  std::vector<std::u16string> wide;
  for (const NoticeLine& l : lines) wide.push_back(utf8ToWide(l.text));
  NoticeBitmap bm;
  ASSERT_TRUE(renderNoticeTextGdi(wide, lines, 3, 1920, 1080, bm));
  EXPECT_EQ(bm.shrinks, 0);
  int tw = 0, th = 0, bw = 0, bh = 0, ew = 0, eh = 0;
  ASSERT_TRUE(nmbos::measureText({"Segoe UI", -30, 600}, "Title", tw, th));
  ASSERT_TRUE(nmbos::measureText({"Segoe UI", -22, 400}, "Body text", bw, bh));
  ASSERT_TRUE(nmbos::measureText({"Segoe UI", -22, 400}, "", ew, eh));
  EXPECT_EQ(bm.width, std::max(tw, bw) + 23 + 2 * 28);
  EXPECT_EQ(bm.height, 2 * 28 + th + 6 + 8 + eh + 8 + bh) << "an empty line still takes its height";
  ASSERT_EQ(bm.rowLine.size(), size_t(bm.height));
  EXPECT_EQ(bm.rowLine[27], -1);
  EXPECT_EQ(bm.rowLine[28], 0);
  EXPECT_EQ(bm.rowLine[size_t(28 + th + 6 + 8)], 1);
  EXPECT_EQ(bm.rowLine[size_t(bm.height - 28)], -1);
  int covered = 0;
  for (uint8_t c : bm.coverage) covered += c > 0;
  EXPECT_GT(covered, 50);

  // Far too wide for a narrow world: two shrinks and no more.
  const NoticeLine wideLine[] = {{std::string(300, 'W'), true, 0xffffff}};
  const std::vector<std::u16string> w1 = {utf8ToWide(wideLine[0].text)};
  NoticeBitmap shrunk;
  ASSERT_TRUE(renderNoticeTextGdi(w1, wideLine, 1, 400, 1080, shrunk));
  EXPECT_EQ(shrunk.shrinks, 2);
  EXPECT_LT(shrunk.scale, 1.0f);
  // One shrink is enough for a line a little too wide.
  const NoticeLine mid[] = {{std::string(60, 'W'), true, 0xffffff}};
  NoticeBitmap once;
  ASSERT_TRUE(renderNoticeTextGdi({utf8ToWide(mid[0].text)}, mid, 1, 1200, 1080, once));
  EXPECT_GE(once.shrinks, 1);
  EXPECT_LE(once.width, (9 * 1200) / 10 + 4);
}

// The card's inside away from text and the accent bar, at 8 and 16 bits.
// A card whose coverage or row table does not match its size is not blended:
// each of the two checks alone stands between such a card and a read past
// its tables; a card that matches is blended.
TEST(NoticeCard, CardWithTablesOfTheWrongSizeIsNotBlended) {
  const NoticeLine lines[] = {{"Vortan", true, 0xffffff}};
  NoticeBitmap good;
  ASSERT_TRUE(renderNoticeTextGdi({utf8ToWide("Vortan")}, lines, 1, 320, 180, good));
  struct Case {
    const char* what;
    int coverageCut, rowCut;
    bool blended;
  };
  for (const Case& c : {Case{"matching", 0, 0, true}, Case{"coverage a row short", good.width, 0, false},
                        Case{"row table one short", 0, 1, false}}) {
    NoticeBitmap bm = good;
    bm.coverage.resize(bm.coverage.size() - size_t(c.coverageCut));
    bm.rowLine.resize(bm.rowLine.size() - size_t(c.rowCut));
    TestWorld<uint8_t> world(320, 180, 77);
    const std::vector<uint8_t> before = world.pixels;
    blendNotice8(&world.world, 255.0f, bm, lines);
    EXPECT_EQ(world.pixels != before, c.blended) << c.what;
  }
}

TEST(NoticeCard, CardColoursAtEachDepth) {
  const NoticeLine lines[] = {{"Vortan", true, 0xffffff}, {"Second line", false, 0xe6e6eb}};
  TestWorld<uint8_t> w8(640, 360, 77);
  drawNoticeText(&w8.world, 8, lines, 2);
  TestWorld<uint16_t> w16(640, 360, 77);
  drawNoticeText(&w16.world, 16, lines, 2);
  NoticeBitmap bm;
  ASSERT_TRUE(renderNoticeTextGdi({utf8ToWide("Vortan"), utf8ToWide("Second line")}, lines, 2, 640, 360, bm));
  const int left = (640 - bm.width) / 2, top = (360 - bm.height) / 2;
  // The corner of the world stays opaque black.
  EXPECT_EQ(w8.at(0, 0)[0], 255);
  EXPECT_EQ(w8.at(0, 0)[1], 0);
  EXPECT_EQ(w16.at(0, 0)[0], 32768);
  // Inside the card near its bottom edge, clear of text, border and accent.
  const int ix = left + bm.width / 2, iy = top + bm.height - 4;
  EXPECT_EQ(w8.at(ix, iy)[1], 14);
  EXPECT_EQ(w8.at(ix, iy)[2], 14);
  EXPECT_EQ(w8.at(ix, iy)[3], 18);
  EXPECT_EQ(w8.at(ix, iy)[0], 255) << "alpha is never touched";
  EXPECT_EQ(w16.at(ix, iy)[1], 1850);
  EXPECT_EQ(w16.at(ix, iy)[2], 1850);
  EXPECT_EQ(w16.at(ix, iy)[3], 2262);
  // The accent bar at the card's left edge, halfway down.
  const uint8_t* accent = w8.at(left, top + bm.height / 2);
  EXPECT_EQ(accent[1], 232);
  EXPECT_EQ(accent[2], 120);
  EXPECT_EQ(accent[3], 60);
}

TEST(NoticeCard, NothingForMissingWorldOrLines) {
  const NoticeLine line{"x", true, 0xffffff};
  TestWorld<uint8_t> w(8, 8, 5);
  drawNoticeText(&w.world, 8, &line, 0);
  drawNoticeText(&w.world, 8, nullptr, 1);
  PF_EffectWorld empty = w.world;
  empty.data = nullptr;
  drawNoticeText(&empty, 8, &line, 1);
  drawNoticeText(nullptr, 8, &line, 1);
  for (uint8_t v : w.pixels) EXPECT_EQ(v, 5) << "left untouched, not even filled";
}

TEST(NoticeCard, CardLargerThanTheWorldIsClipped) {
  const NoticeLine lines[] = {{std::string(80, 'M'), true, 0xffffff}, {"a", false, 0xffffff}};
  TestWorld<float> w(40, 30, 0.5f);
  drawNoticeText(&w.world, 32, lines, 2);
  for (size_t i = 0; i < w.pixels.size(); i += 4) {
    EXPECT_EQ(w.pixels[i], 1.0f);
    for (int c = 1; c < 4; ++c) EXPECT_TRUE(w.pixels[i + size_t(c)] >= 0.0f && w.pixels[i + size_t(c)] <= 1.0f);
  }
}

TEST(NoticeText, Utf8WithWindows1252Fallback) {
  EXPECT_EQ(utf8ToWide(""), u"");
  EXPECT_EQ(utf8ToWide("Frame 3"), u"Frame 3");
  EXPECT_EQ(utf8ToWide("caf\xc3\xa9 \xe2\x82\xac"), u"caf\u00e9 \u20ac");
  EXPECT_EQ(utf8ToWide("\xf0\x9f\x94\xa5"), std::u16string(u"\U0001F525"));
  // Not UTF-8: read as Windows-1252.
  EXPECT_EQ(utf8ToWide("caf\xe9 \x80"), u"caf\u00e9 \u20ac");
  EXPECT_EQ(utf8ToWide("\xc0\xaf"), u"\u00c0\u00af") << "an overlong form is not UTF-8";
  EXPECT_EQ(utf8ToWide("\xed\xa0\x80"), u"\u00ed\u00a0\u20ac") << "a surrogate is not UTF-8";
}

// The card falls back to the bitmap font when the text drawing fails.
TEST(NoticeCard, BitmapFontWhenTextDrawingFails) {
  const NoticeLine lines[] = {{"Stop", true, 0xffffff}};
  TestWorld<uint8_t> w(220, 110, 200);
  {
    TextFailure fail;
    drawNoticeText(&w.world, 8, lines, 1);
  }
  int white = 0, other = 0;
  for (size_t i = 0; i < w.pixels.size(); i += 4) {
    if (w.pixels[i + 1] == 255) ++white;
    else if (w.pixels[i + 1] == 0 && w.pixels[i] == 255) ++other;
  }
  EXPECT_GT(white, 0);
  EXPECT_EQ(white + other, 220 * 110) << "black from the fill, darkened, and white glyphs only";
}

// ---- bitmap font ---------------------------------------------------------------

struct Canvas {
  explicit Canvas(int w, int h) : world(w, h, 0) {
    target.base = world.pixels.data();
    target.width = w;
    target.height = h;
    target.rowBytes = w * 4;
    target.value8 = 255;
  }
  TestWorld<uint8_t> world;
  PlotTarget target;
};

TEST(BitmapFont, LowerCaseDrawsAsUpperAndUnknownBytesAreBlank) {
  Canvas lower(200, 20), upper(200, 20);
  drawBitmapText("vortan", 1, 1, 2, plotPixel8, &lower.target);
  drawBitmapText("VORTAN", 1, 1, 2, plotPixel8, &upper.target);
  EXPECT_EQ(lower.world.pixels, upper.world.pixels);
  EXPECT_NE(std::count(upper.world.pixels.begin(), upper.world.pixels.end(), 255), 0);
  Canvas accented(200, 20), blank(200, 20);
  drawBitmapText("\xc3\xa9", 0, 0, 3, plotPixel8, &accented.target);
  EXPECT_EQ(accented.world.pixels, blank.world.pixels);
  EXPECT_EQ(bitmapTextWidth("\xc3\xa9", 3), 36) << "two bytes, two cells";
  EXPECT_EQ(bitmapTextWidth(nullptr, 3), 0);
  EXPECT_EQ(bitmapTextWidth("abc", 0), 0);
}

TEST(BitmapFont, GlyphPixelsAndClipping) {
  Canvas c(12, 14);
  drawBitmapText("-", 0, 0, 2, plotPixel8, &c.target);  // row 3: 0x0E, columns 1..3
  for (int y = 0; y < 14; ++y)
    for (int x = 0; x < 12; ++x) {
      const bool on = y >= 6 && y < 8 && x >= 2 && x < 8;
      EXPECT_EQ(c.world.at(x, y)[0], on ? 255 : 0) << x << "," << y;
    }
  Canvas edge(4, 4);
  drawBitmapText("HH", -3, -3, 1, plotPixel8, &edge.target);  // cut at both sides, no fault
  drawBitmapText("H", 2, 2, 1, plotPixel8, &edge.target);
  EXPECT_EQ(edge.world.at(2, 2)[0], 255);
  // No callback, no text, or a scale of 0 or less: nothing, and no fault.
  Canvas none(4, 4);
  drawBitmapText("H", 0, 0, 1, nullptr, &none.target);
  drawBitmapText(nullptr, 0, 0, 1, plotPixel8, &none.target);
  drawBitmapText("H", 0, 0, 0, plotPixel8, &none.target);
  drawBitmapText("H", 0, 0, -2, plotPixel8, &none.target);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(none.world.at(x, y)[0], 0) << x << "," << y;
}

// Scale of the fallback: 1080 high gives 9; a 40-byte line on 1920 wide gives 7.
TEST(BitmapFont, NoticeScaleFromWorldAndLongestLine) {
  auto glyphHeight = [](int w, int h, const char* text) {
    TestWorld<uint8_t> world(w, h, 100);
    const char* texts[] = {text};
    drawNoticeBitmapFont8(&world.world, 255.0f, texts, 1);
    int top = -1, bottom = -1;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if (world.at(x, y)[1] == 255) {
          if (top < 0) top = y;
          bottom = y;
        }
    return bottom - top + 1;
  };
  EXPECT_EQ(glyphHeight(1920, 1080, "H"), 7 * 9);
  EXPECT_EQ(glyphHeight(1920, 1080, "HHHHHHHHHHHHHHHHHHHHHHHHHHHHHHHHHHHHHHHH"), 7 * 7);
}

// The fallback's lines form a centred block: the first glyph top at
// (5 s + H - 12 s n) / 2, each next line 12 s lower (a skipped empty line
// too), each line centred by its own width, on a world wider than high.
TEST(BitmapFont, NoticeLinesFormACentredBlockTwelveRowsApart) {
  constexpr int W = 1000, H = 600;  // scale max(600 / 110, 2) = 5
  TestWorld<uint8_t> world(W, H, 100);
  const char* texts[] = {"H", "", "HHH"};
  drawNoticeBitmapFont8(&world.world, 255.0f, texts, 3);
  constexpr int s = 5, top = (5 * s + H - 12 * s * 3) / 2;
  struct Line {
    int chars, top;
  };
  for (const Line& l : {Line{1, top}, Line{3, top + 24 * s}}) {
    int first = -1, last = -1, high = -1, low = -1;
    for (int y = l.top - 6 * s; y < l.top + 12 * s; ++y)
      for (int x = 0; x < W; ++x)
        if (world.at(x, y)[1] == 255) {
          if (first < 0 || x < first) first = x;
          last = std::max(last, x);
          if (high < 0) high = y;
          low = y;
        }
    SCOPED_TRACE(l.chars);
    EXPECT_EQ(high, l.top);
    EXPECT_EQ(low, l.top + 7 * s - 1);
    EXPECT_EQ(first, (W - 6 * s * l.chars) / 2);
    EXPECT_EQ(last, (W - 6 * s * l.chars) / 2 + 6 * s * (l.chars - 1) + 5 * s - 1);
  }
  for (int y = top + 12 * s - 4 * s; y < top + 24 * s - 4 * s; ++y)
    for (int x = 0; x < W; ++x) ASSERT_NE(world.at(x, y)[1], 255) << "the empty line draws nothing, at " << x << "," << y;
}

TEST(BitmapFont, CountZeroStillDarkensAtEveryDepth) {
  TestWorld<uint8_t> w8(4, 4, 100);
  drawNoticeBitmapFont8(&w8.world, 255.0f, nullptr, 0);
  EXPECT_EQ(w8.at(1, 1)[0], 100) << "alpha is left";
  EXPECT_EQ(w8.at(1, 1)[1], 28);
  TestWorld<uint16_t> w16(4, 4, 1000);
  drawNoticeBitmapFont16(&w16.world, 32768.0f, nullptr, 0);
  EXPECT_EQ(w16.at(1, 1)[2], 280);
  TestWorld<float> wF(4, 4, 0.5f);
  drawNoticeBitmapFontFloat(&wF.world, 1.0f, nullptr, 0);
  EXPECT_FLOAT_EQ(wF.at(1, 1)[3], 0.14f);
}

// ---- stopped notice ------------------------------------------------------------

TEST(StoppedNotice, LinesByFaultAndLastChange) {
  SimEntry e;
  e.failedFrame = -3;
  e.faultKind = kSimFaultOutOfVram;
  auto lines = simStoppedNoticeLines(e);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, "Vortan: the simulation stopped at frame -3");
  EXPECT_TRUE(lines[0].title);
  EXPECT_EQ(lines[1].text, "It ran out of GPU memory.");
  EXPECT_EQ(lines[1].colour, 0xe6e6ebu);
  EXPECT_EQ(lines[2].text, "Change a setting, or press Reset to try again.");
  EXPECT_EQ(lines[2].colour, 0xb4b4beu);

  struct Case {
    int32_t kind;
    const char* text;
  } kinds[] = {{kSimFaultGpuError, "The GPU reported an error."},
               {kSimFaultNone, "It became unstable (values ran away)."},
               {kSimFaultRanAway, "It became unstable (values ran away)."},
               {7, "It became unstable (values ran away)."}};
  for (const Case& c : kinds) {
    e.faultKind = c.kind;
    EXPECT_EQ(simStoppedNoticeLines(e)[1].text, c.text) << c.kind;
  }

  e.lastEditName = std::string(200, 'x');
  lines = simStoppedNoticeLines(e);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2].text, "Last change: " + std::string(146, 'x'));
  EXPECT_EQ(lines[3].text, "Undo that change, or press Reset to try again.");
}

TEST(GpuNotice, ThreeLinesForStatusesOneToThree) {
  NoticeLine lines[3];
  EXPECT_FALSE(gpuNoticeLines(0, lines));
  EXPECT_FALSE(gpuNoticeLines(4, lines));
  ASSERT_TRUE(gpuNoticeLines(2, lines));
  EXPECT_EQ(lines[0].text, "Vortan couldn't find an NVIDIA GPU");
  EXPECT_TRUE(lines[0].title);
  EXPECT_FALSE(lines[1].title);
  EXPECT_EQ(lines[2].colour, 0xb4b4beu);
  ASSERT_TRUE(gpuNoticeLines(1, lines));
  EXPECT_EQ(lines[0].text, "Vortan needs a newer NVIDIA driver");
  ASSERT_TRUE(gpuNoticeLines(3, lines));
  EXPECT_EQ(lines[2].text, "A driver update won't help here, as it comes down to the hardware itself.");
}

}  // namespace
