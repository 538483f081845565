/*
 * Lays out and shows the modal message and choice windows, and paints progress bars and buttons
 * into an in-memory bitmap. A show function gets its layout, lets ModalWindow create the window
 * with its children and disable the owner, then waits for the index of the pressed button. Leaving
 * the function enables the owner again. Text is measured and child windows are set in the one font
 * from uiFont, so computed sizes fit what is displayed.
 */
#include "effect_kit/display/export_windows.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <vector>

#include <nmb_os/clock.h>
#include <nmb_os/dialogs.h>
#include <nmb_os/pump.h>

namespace {

constexpr int kMessageWidth = 520;
// The window width less a margin of 24 on each side: 520 - 48.
constexpr int kMessageTextWidth = 472;
constexpr int kMinTextHeight = 104;

// Height of text word-wrapped into `width` pixels; false when the text
// cannot be measured.
bool wrappedTextHeight(const std::string& text, int width, int* height, int* lineHeight) {
  const nmbos::TextFont& font = uiFont();
  int w = 0, h = 0;
  // "Ag" has both an ascender and a descender, so its height stands for a full line.
  if (!nmbos::measureText(font, "Ag", w, h)) return false;
  *lineHeight = h;
  int lines = 0;
  std::istringstream paragraphs(text);
  std::string paragraph;
  while (std::getline(paragraphs, paragraph)) {
    // Counted before any word is read, so a blank paragraph still takes one line.
    ++lines;
    std::istringstream words(paragraph);
    std::string word, line;
    while (words >> word) {
      // Words are rejoined with single spaces, so runs of blanks in the text are measured as one.
      const std::string candidate = line.empty() ? word : line + " " + word;
      if (!nmbos::measureText(font, candidate, w, h)) return false;
      // A single word wider than the limit is not split; it stays on its line and counts as one.
      if (w > width && !line.empty()) {
        ++lines;
        line = word;
      } else {
        line = candidate;
      }
    }
  }
  // std::getline does not report the empty line after a final newline, so it is added here: "a\n"
  // counts as 2 lines.
  if (!text.empty() && text.back() == '\n') ++lines;
  *height = lines * *lineHeight;
  return true;
}

const char* childClass(ChildKind kind) { return kind == ChildKind::Button ? "Button" : "Static"; }

unsigned childStyle(ChildKind kind) {
  switch (kind) {
    case ChildKind::Text: return 0;
    // Without this style a static control would treat '&' as a shortcut mark and not show it.
    case ChildKind::PlainText: return nmbos::SS_NOPREFIX;
    case ChildKind::Bar: return nmbos::SS_OWNERDRAW;
    case ChildKind::Button: return nmbos::BS_OWNERDRAW;
  }
  return 0;
}

// One modal window for the duration of a call: the owner is disabled while
// it is up; leaving the scope (also by an exception) enables the owner again
// and destroys the window.
class ModalWindow {
 public:
  ModalWindow(void* owner, const char* className, const std::string& title, int clientWidth, int clientHeight,
              const ChildLayout* children, size_t count, const std::string* texts)
      : owner_(owner) {
    window_ = nmbos::createWindow(className, title, clientWidth, clientHeight, owner);
    createLayoutChildren(window_, children, count, texts);
    if (owner_) nmbos::enableWindow(owner_, false);
    nmbos::setForegroundWindow(window_);
  }
  ~ModalWindow() {
    // The owner is enabled before the window goes: on Windows a disabled owner cannot take the
    // activation, which would then pass to some other window.
    if (owner_) nmbos::enableWindow(owner_, true);
    nmbos::destroyWindow(window_);
  }
  ModalWindow(const ModalWindow&) = delete;
  ModalWindow& operator=(const ModalWindow&) = delete;

 private:
  void* owner_;
  nmbos::Window window_ = nullptr;
};

}  // namespace

const nmbos::TextFont& uiFont() {
  static const nmbos::TextFont font{"Segoe UI", -14, 400};
  return font;
}

void setChildWindowFont(nmbos::Window child, const nmbos::TextFont& font) { nmbos::setWindowFont(child, font); }

// texts is matched to children by index and must hold at least count strings; extra ones are
// ignored.
void createLayoutChildren(nmbos::Window parent, const ChildLayout* children, size_t count, const std::string* texts) {
  for (size_t i = 0; i < count; ++i) {
    const ChildLayout& c = children[i];
    nmbos::createChildWindow(parent, childClass(c.kind), texts[i], childStyle(c.kind), c.id, c.rect.left, c.rect.top,
                             c.rect.right - c.rect.left, c.rect.bottom - c.rect.top);
  }
  for (nmbos::Window child : nmbos::childWindows(parent)) setChildWindowFont(child, uiFont());
}

// Computes one row of colours and copies it to each line of the rectangle. The glint's position
// depends on the clock, so the bar moves only if it is redrawn repeatedly.
void drawProgressBar(nmbos::TextBitmap& dc, const WindowRect& rect, double fraction, uint32_t trackColour,
                     uint32_t fillColour) {
  const int w = rect.right - rect.left;
  const int h = rect.bottom - rect.top;
  if (w <= 0 || h <= 0) return;
  // NaN is replaced first, because std::clamp would pass it through and its conversion to int is
  // undefined.
  const double f = std::clamp(std::isnan(fraction) ? 0.0 : fraction, 0.0, 1.0);
  // Rounds to the nearest pixel: 0.333 of 200 gives 67.
  const int fillEnd = static_cast<int>(f * w + 0.5);
  std::vector<uint32_t> column(static_cast<size_t>(w));
  for (int i = 0; i < w; ++i) column[size_t(i)] = i < fillEnd ? fillColour : trackColour;
  // The glint.
  const int p = static_cast<int>(static_cast<double>(nmbos::tickCount64() % 1800) / 1800.0 * (w + 120));
  // The band is 120 pixels wide and p runs from 0 to w + 120 in 1.8 seconds, so it enters from
  // beyond the left edge and leaves past the right one. With w = 300, halfway through the cycle p
  // is 210 and the band covers 90 to 209.
  for (int i = p - 120; i < p; ++i) {
    if (i < 0 || i >= w) continue;
    const uint32_t base = i < fillEnd ? fillColour : trackColour;
    // A triangle that is 1 at the band's centre, p - 60, and 0 at its left end; the next line
    // smooths it and makes it much fainter on the track than on the fill.
    double g = 1.0 - std::fabs(double(i - p + 60)) / 60.0;
    g = g * g * (3.0 - 2.0 * g) * (i < fillEnd ? 0.35 : 0.08);
    uint32_t out = 0;
    for (int shift = 0; shift <= 16; shift += 8) {
      const double c = double((base >> shift) & 0xFF);
      // Moves the channel towards white by g: 100 with g = 0.35 becomes 154. The top byte stays 0
      // until the copy sets alpha.
      out |= static_cast<uint32_t>(std::lround(c + (255.0 - c) * g)) << shift;
    }
    column[size_t(i)] = out;
  }
  // Copy the off-screen row into the rectangle (clipped to the bitmap).
  for (int y = std::max(0, rect.top); y < std::min(dc.height, rect.bottom); ++y)
    for (int x = std::max(0, rect.left); x < std::min(dc.width, rect.right); ++x)
      dc.pixels[size_t(y) * size_t(dc.width) + size_t(x)] = 0xFF000000u | column[size_t(x - rect.left)];
}

void drawOwnerButton(nmbos::TextBitmap& dc, const WindowRect& rect, const std::string& caption, bool pressed,
                     const nmbos::TextFont& font) {
  const uint32_t face = 0xFF000000u | (pressed ? DarkLook::kButtonPressed : DarkLook::kButtonFace);
  const uint32_t frame = 0xFF000000u | DarkLook::kButtonFrame;
  for (int y = std::max(0, rect.top); y < std::min(dc.height, rect.bottom); ++y)
    for (int x = std::max(0, rect.left); x < std::min(dc.width, rect.right); ++x) {
      // Edges are tested against the unclipped rectangle, so a button cut off by the bitmap gets
      // no false frame along the cut.
      const bool edge = x == rect.left || x == rect.right - 1 || y == rect.top || y == rect.bottom - 1;
      dc.pixels[size_t(y) * size_t(dc.width) + size_t(x)] = edge ? frame : face;
    }
  int w = 0, h = 0;
  // If the caption cannot be measured, the button is left as a plain framed box.
  if (!nmbos::measureText(font, caption, w, h)) return;
  const int x = rect.left + (rect.right - rect.left - w) / 2;
  const int y = rect.top + (rect.bottom - rect.top - h) / 2;
  nmbos::drawText(dc, font, x, y, caption, DarkLook::kText);
}

MessageWindowLayout layoutMessageWindow(const std::string& text, bool twoButtons, const std::string& firstCaption,
                                        const std::string& secondCaption) {
  MessageWindowLayout l{};
  int textHeight = 0, lineHeight = 0;
  int buttonWidth = 130;
  if (wrappedTextHeight(text, kMessageTextWidth, &textHeight, &lineHeight)) {
    // One spare line is added below the measured text, and short messages keep the minimum height.
    l.textHeight = std::max(kMinTextHeight, textHeight + lineHeight);
    int w1 = 0, w2 = 0, h = 0;
    nmbos::measureText(uiFont(), firstCaption, w1, h);
    if (twoButtons) nmbos::measureText(uiFont(), secondCaption, w2, h);
    // The upper limit keeps two buttons inside the 24-pixel margins: 252 - 228 = 24 on the left
    // and 268 + 228 = 496 = 520 - 24 on the right.
    buttonWidth = std::max(130, std::min(228, std::max(w1, w2) + 32));
  } else {
    l.textHeight = kMinTextHeight;
  }
  l.clientWidth = kMessageWidth;
  // Below the text area, which starts at 20, come a gap of 14, the 32-pixel button and 14 pixels
  // of space.
  l.clientHeight = l.textHeight + 80;
  l.buttonWidth = buttonWidth;
  l.buttonY = l.textHeight + 34;
  if (twoButtons) {
    // The pair is centred with a gap of 16: at width 130 the buttons span 122 to 252 and 268 to
    // 398.
    l.firstButtonX = 252 - buttonWidth;
    l.secondButtonX = 268;
  } else {
    l.firstButtonX = (kMessageWidth - buttonWidth) / 2;
    l.secondButtonX = -1;
  }
  const int textLeft = 24, textTop = 20;
  l.children[0] = {kStaticId, ChildKind::PlainText,
                   {textLeft, textTop, textLeft + kMessageTextWidth, textTop + l.textHeight}};
  l.children[1] = {2, ChildKind::Button, {l.firstButtonX, l.buttonY, l.firstButtonX + buttonWidth, l.buttonY + 32}};
  // Filled in even for one button, with a left edge of -1; childCount then keeps it from being
  // created.
  l.children[2] = {3, ChildKind::Button, {l.secondButtonX, l.buttonY, l.secondButtonX + buttonWidth, l.buttonY + 32}};
  l.childCount = twoButtons ? 3 : 2;
  return l;
}

int showMessageWindow(void* owner, const std::string& title, const std::string& text, bool twoButtons,
                      const std::string& firstCaption, const std::string& secondCaption) {
  const MessageWindowLayout layout = layoutMessageWindow(text, twoButtons, firstCaption, secondCaption);
  const std::string texts[3] = {text, firstCaption, secondCaption};
  ModalWindow window(owner, "NimbraVDBMessage", title, layout.clientWidth, layout.clientHeight, layout.children,
                     size_t(layout.childCount), texts);
  std::vector<std::string> buttons{firstCaption};
  if (twoButtons) buttons.push_back(secondCaption);
  // The modal loop dispatches the thread's other messages while it waits.
  nmbos::pumpMessages();
  const int pressed = nmbos::messageWindow(title, text, buttons);
  // Turns the button index into a yes/no answer: 1 for the first button, 0 for any other result.
  return pressed == 0 ? 1 : 0;
}

int showChoiceWindow(void* owner, const std::string& title, const std::string& text, const std::string& caption1,
                     const std::string& caption2, const std::string& caption3) {
  const FixedWindowLayout& layout = kChoiceWindowLayout;
  const std::string texts[4] = {text, caption1, caption2, caption3};
  // The literal 4 must match both the texts above and the number of children in the fixed layout.
  ModalWindow window(owner, "NimbraVDBChoice", title, layout.clientWidth, layout.clientHeight, layout.children, 4,
                     texts);
  nmbos::pumpMessages();
  const int pressed = nmbos::messageWindow(title, text, {caption1, caption2, caption3});
  // Any result that is not one of the three button indices is reported as -1.
  return pressed >= 0 && pressed <= 2 ? pressed : -1;
}
