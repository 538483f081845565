// The dark look of the export's windows, the shared progress-bar painter and
// UI font, and the modal message window (one or two buttons) and choice
// window (three buttons). Message and choice windows run their modal loop on
// the calling thread, which keeps dispatching its other messages meanwhile.
#pragma once

#include <cstdint>
#include <string>

#include <nmb_os/text.h>
#include <nmb_os/windows.h>

// Colours as 0xRRGGBB.
struct DarkLook {
  static constexpr uint32_t kBackground = 0x202022;    // RGB(32, 32, 34)
  static constexpr uint32_t kText = 0xEBEBEE;          // RGB(235, 235, 238)
  static constexpr uint32_t kTimeLineText = 0xA0A0A6;  // RGB(160, 160, 166)
  static constexpr uint32_t kButtonFace = 0x3A3A3E;    // RGB(58, 58, 62)
  static constexpr uint32_t kButtonPressed = 0x525258; // RGB(82, 82, 88)
  static constexpr uint32_t kButtonFrame = 0x64646A;   // RGB(100, 100, 106)
  static constexpr uint32_t kBarTrack = 0x38383C;      // RGB(56, 56, 60)
  static constexpr uint32_t kBarFill = 0x4CC26C;       // RGB(76, 194, 108)
};

struct WindowRect {
  int left, top, right, bottom;
};

// A child control of these windows: control id (-1 for static texts), kind
// and place in the client area.
enum class ChildKind {
  Text,       // static text, an ampersand marks a mnemonic
  PlainText,  // static text without prefix processing
  Bar,        // owner-drawn static, painted by drawProgressBar
  Button,     // owner-drawn button
};
struct ChildLayout {
  int id;
  ChildKind kind;
  WindowRect rect;
};
inline constexpr int kStaticId = -1;

// Windows of a fixed size with four children.
struct FixedWindowLayout {
  int clientWidth, clientHeight;
  ChildLayout children[4];
};
// The export's progress window, and the render effect's sequence scan window
// that looks the same: status line, bar (id 4), time line, Cancel (id 1).
inline constexpr FixedWindowLayout kProgressWindowLayout{460,
                                                         188,
                                                         {{kStaticId, ChildKind::Text, {26, 20, 434, 44}},
                                                          {4, ChildKind::Bar, {26, 52, 434, 78}},
                                                          {kStaticId, ChildKind::PlainText, {26, 88, 434, 108}},
                                                          {1, ChildKind::Button, {170, 128, 290, 162}}}};
// The choice window: the question and three buttons (ids 2, 3, 4).
inline constexpr FixedWindowLayout kChoiceWindowLayout{620,
                                                       290,
                                                       {{kStaticId, ChildKind::Text, {24, 20, 596, 226}},
                                                        {2, ChildKind::Button, {26, 242, 206, 274}},
                                                        {3, ChildKind::Button, {220, 242, 400, 274}},
                                                        {4, ChildKind::Button, {414, 242, 594, 274}}}};

// "Segoe UI", 14 pixels, normal weight; one font for the process.
const nmbos::TextFont& uiFont();
// Gives one child window the font (WM_SETFONT with redraw).
void setChildWindowFont(nmbos::Window child, const nmbos::TextFont& font);
// Creates the children of `parent` from the layout with their texts (in
// layout order) and gives every child the UI font.
void createLayoutChildren(nmbos::Window parent, const ChildLayout* children, size_t count, const std::string* texts);

// Paints a bar into rect of the bitmap: [0, fill end) in fillColour, the rest
// in trackColour, with a glint sweeping across every 1.8 s (system tick).
// Nothing for an empty rectangle; fraction is clamped to 0..1.
void drawProgressBar(nmbos::TextBitmap& dc, const WindowRect& rect, double fraction, uint32_t trackColour,
                     uint32_t fillColour);

// Paints an owner-drawn button into rect: the face (the pressed face while
// pressed), a one-pixel frame, and the caption centred on one line in the
// normal text colour with `font` (the font the button was given).
void drawOwnerButton(nmbos::TextBitmap& dc, const WindowRect& rect, const std::string& caption, bool pressed,
                     const nmbos::TextFont& font);

// Geometry of a message window (client coordinates): the text, then the
// first button (id 2) and with two buttons the second (id 3).
struct MessageWindowLayout {
  int clientWidth, clientHeight;
  int textHeight;  // H, at least 104
  int buttonWidth, buttonY;
  int firstButtonX, secondButtonX;  // secondButtonX -1 with one button
  int childCount;
  ChildLayout children[3];
};
MessageWindowLayout layoutMessageWindow(const std::string& text, bool twoButtons, const std::string& firstCaption,
                                        const std::string& secondCaption);

// The modal windows below run on the calling thread: the window ("NimbraVDBMessage" or
// "NimbraVDBChoice", titled title) comes up with its children, owner (when
// not null) is disabled, and the loop dispatches the thread's waiting
// messages until a button or the close box answers; owner is enabled again
// and the window destroyed on every way out, an exception thrown by a
// dispatched message included.
// Modal; 1 for the first button, 0 for the second or a closed window.
int showMessageWindow(void* owner, const std::string& title, const std::string& text, bool twoButtons,
                      const std::string& firstCaption, const std::string& secondCaption);
// Modal; 0, 1 or 2 for the button pressed, -1 when the window was closed.
int showChoiceWindow(void* owner, const std::string& title, const std::string& text, const std::string& caption1,
                     const std::string& caption2, const std::string& caption3);
