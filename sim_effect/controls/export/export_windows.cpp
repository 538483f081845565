/*
 * Measures and lays out message text, paints an animated progress bar directly into a bitmap's
 * pixels, and runs modal windows. Text height comes from wrapping words with the shared font, and
 * that height sets the client height and the button row. The two window functions first pump
 * waiting messages, then pass the captions to nmbos::messageWindow and turn the index of the
 * pressed button into their own return codes.
 */
#include "sim_effect/controls/export/export_windows.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <vector>

#include <nmb_os/clock.h>
#include <nmb_os/dialogs.h>
#include <nmb_os/pump.h>

namespace {

constexpr int kMessageWidth = 520;
constexpr int kMessageTextWidth = 472;
constexpr int kMinTextHeight = 104;

// Height of text word-wrapped into `width` pixels; false when the text
// cannot be measured.
bool wrappedTextHeight(const std::string& text, int width, int* height, int* lineHeight) {
  const nmbos::TextFont& font = uiFont();
  int w = 0, h = 0;
  // "Ag" has a tall letter and a descender, so its height serves as the height of every line,
  // blank ones included.
  if (!nmbos::measureText(font, "Ag", w, h)) return false;
  *lineHeight = h;
  int lines = 0;
  std::istringstream paragraphs(text);
  std::string paragraph;
  while (std::getline(paragraphs, paragraph)) {
    ++lines;
    std::istringstream words(paragraph);
    std::string word, line;
    while (words >> word) {
      const std::string candidate = line.empty() ? word : line + " " + word;
      if (!nmbos::measureText(font, candidate, w, h)) return false;
      // A word wider than the whole width still takes one line of its own. Without the test for an
      // empty line, such a word would also count a blank line before it.
      if (w > width && !line.empty()) {
        ++lines;
        line = word;
      } else {
        line = candidate;
      }
    }
  }
  // getline does not report the empty line after a final newline: "a\n" yields one paragraph but
  // occupies two lines.
  if (!text.empty() && text.back() == '\n') ++lines;
  *height = lines * *lineHeight;
  return true;
}

}  // namespace

const nmbos::TextFont& uiFont() {
  static const nmbos::TextFont font{"Segoe UI", -14, 400};
  return font;
}

void drawProgressBar(nmbos::TextBitmap& dc, const WindowRect& rect, double fraction, uint32_t trackColour,
                     uint32_t fillColour) {
  const int w = rect.right - rect.left;
  const int h = rect.bottom - rect.top;
  if (w <= 0 || h <= 0) return;
  // NaN is replaced first because std::clamp would pass it through, and converting NaN to int is
  // undefined.
  const double f = std::clamp(std::isnan(fraction) ? 0.0 : fraction, 0.0, 1.0);
  const int fillEnd = static_cast<int>(f * w + 0.5);
  std::vector<uint32_t> column(static_cast<size_t>(w));
  for (int i = 0; i < w; ++i) column[size_t(i)] = i < fillEnd ? fillColour : trackColour;
  // The glint.
  const int p = static_cast<int>(static_cast<double>(nmbos::tickCount64() % 1800) / 1800.0 * (w + 120));
  // The glint is a 120-pixel band ending at p, which runs from 0 to w + 119 so the band enters and
  // leaves fully. Its strength peaks at p - 60 and eases to zero at the trailing edge. At the peak
  // over the fill, a channel of 76 becomes 76 + 179 * 0.35, rounded to 139.
  for (int i = p - 120; i < p; ++i) {
    if (i < 0 || i >= w) continue;
    const uint32_t base = i < fillEnd ? fillColour : trackColour;
    double g = 1.0 - std::fabs(double(i - p + 60)) / 60.0;
    g = g * g * (3.0 - 2.0 * g) * (i < fillEnd ? 0.35 : 0.08);
    uint32_t out = 0;
    for (int shift = 0; shift <= 16; shift += 8) {
      const double c = double((base >> shift) & 0xFF);
      out |= static_cast<uint32_t>(std::lround(c + (255.0 - c) * g)) << shift;
    }
    column[size_t(i)] = out;
  }
  // Copy the off-screen row into the rectangle (clipped to the bitmap).
  for (int y = std::max(0, rect.top); y < std::min(dc.height, rect.bottom); ++y)
    for (int x = std::max(0, rect.left); x < std::min(dc.width, rect.right); ++x)
      dc.pixels[size_t(y) * size_t(dc.width) + size_t(x)] = 0xFF000000u | column[size_t(x - rect.left)];
}

MessageWindowLayout layoutMessageWindow(const std::string& text, bool twoButtons, const std::string& firstCaption,
                                        const std::string& secondCaption) {
  MessageWindowLayout l{};
  int textHeight = 0, lineHeight = 0;
  int buttonWidth = 130;
  if (wrappedTextHeight(text, kMessageTextWidth, &textHeight, &lineHeight)) {
    l.textHeight = std::max(kMinTextHeight, textHeight + lineHeight);
    int w1 = 0, w2 = 0, h = 0;
    nmbos::measureText(uiFont(), firstCaption, w1, h);
    if (twoButtons) nmbos::measureText(uiFont(), secondCaption, w2, h);
    // The wider caption plus 32 pixels sets one width for both buttons, held to 130..228: a
    // 90-pixel caption gives 130, a 150-pixel one 182.
    buttonWidth = std::max(130, std::min(228, std::max(w1, w2) + 32));
  } else {
    l.textHeight = kMinTextHeight;
  }
  l.clientWidth = kMessageWidth;
  l.clientHeight = l.textHeight + 80;
  l.buttonWidth = buttonWidth;
  l.buttonY = l.textHeight + 34;
  if (twoButtons) {
    // The pair keeps a 16-pixel gap centred on x = 260. At the widest, 228, the buttons span
    // 24..252 and 268..496, leaving equal side margins of 24.
    l.firstButtonX = 252 - buttonWidth;
    l.secondButtonX = 268;
  } else {
    l.firstButtonX = (kMessageWidth - buttonWidth) / 2;
    l.secondButtonX = -1;
  }
  return l;
}

int showMessageWindow(void* /*owner*/, const std::string& title, const std::string& text, bool twoButtons,
                      const std::string& firstCaption, const std::string& secondCaption) {
  layoutMessageWindow(text, twoButtons, firstCaption, secondCaption);
  std::vector<std::string> buttons{firstCaption};
  if (twoButtons) buttons.push_back(secondCaption);
  // The modal loop dispatches the thread's other messages while it waits.
  nmbos::pumpMessages();
  const int pressed = nmbos::messageWindow(title, text, buttons);
  // Indexes follow the order of the buttons vector. Any result but 0 returns 0, so callers cannot
  // tell the second button from a closed window.
  return pressed == 0 ? 1 : 0;
}

int showChoiceWindow(void* /*owner*/, const std::string& title, const std::string& text, const std::string& caption1,
                     const std::string& caption2, const std::string& caption3) {
  nmbos::pumpMessages();
  const int pressed = nmbos::messageWindow(title, text, {caption1, caption2, caption3});
  // Results outside the three button indexes all become -1.
  return pressed >= 0 && pressed <= 2 ? pressed : -1;
}
