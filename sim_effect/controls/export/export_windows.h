// The dark look of the export's windows, the shared progress-bar painter and
// UI font, and the modal message window (one or two buttons) and choice
// window (three buttons). Message and choice windows run their modal loop on
// the calling thread, which keeps dispatching its other messages meanwhile.
#pragma once

#include <cstdint>
#include <string>

#include <nmb_os/text.h>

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

// "Segoe UI", 14 pixels, normal weight; one font for the process.
const nmbos::TextFont& uiFont();

// Paints a bar into rect of the bitmap: [0, fill end) in fillColour, the rest
// in trackColour, with a glint sweeping across every 1.8 s (system tick).
// Nothing for an empty rectangle; fraction is clamped to 0..1.
void drawProgressBar(nmbos::TextBitmap& dc, const WindowRect& rect, double fraction, uint32_t trackColour,
                     uint32_t fillColour);

// Geometry of a message window (client coordinates).
struct MessageWindowLayout {
  int clientWidth, clientHeight;
  int textHeight;  // H, at least 104
  int buttonWidth, buttonY;
  int firstButtonX, secondButtonX;  // secondButtonX -1 with one button
};
MessageWindowLayout layoutMessageWindow(const std::string& text, bool twoButtons, const std::string& firstCaption,
                                        const std::string& secondCaption);

// Modal; 1 for the first button, 0 for the second or a closed window.
int showMessageWindow(void* owner, const std::string& title, const std::string& text, bool twoButtons,
                      const std::string& firstCaption, const std::string& secondCaption);
// Modal; 0, 1 or 2 for the button pressed, -1 when the window was closed.
int showChoiceWindow(void* owner, const std::string& title, const std::string& text, const std::string& caption1,
                     const std::string& caption2, const std::string& caption3);
