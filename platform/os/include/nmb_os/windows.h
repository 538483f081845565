// Window records standing in for USER32 windows. Nothing reaches a screen:
// a window here is what the plug-ins' window code decides about it (class,
// title, owner, client size, child controls with their place, text and font,
// the enabled state, timers) plus the desktop's foreground window and
// z-order, so that this logic runs and can be inspected without a desktop.
// Handles are opaque and never reused; every call accepts a stale or null
// handle and then does nothing (false, empty).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nmb_os/text.h"

namespace nmbos {

using Window = void*;  // an HWND; null is none

// Control styles the stand-in keeps (the Windows values).
enum WindowStyle : unsigned {
  SS_OWNERDRAW = 0x0D,
  SS_NOPREFIX = 0x80,
  BS_OWNERDRAW = 0x0B,
};

struct WindowRecord {
  std::string className;
  std::string text;         // title of a top-level window, caption of a control
  Window owner = nullptr;   // top-level windows
  Window parent = nullptr;  // child controls
  int id = 0;               // child controls: the control id
  unsigned style = 0;
  int x = 0, y = 0;         // child controls: position in the parent's client area
  int width = 0, height = 0;  // client size (top-level) or control size
  bool enabled = true;
  bool otherProcess = false;  // a window of another program
  std::optional<TextFont> font;  // set by setWindowFont (WM_SETFONT)
  std::vector<int> timers;       // ids of the running timers
};

// A top-level window with the given client size, owned by owner (may be
// null). It is placed on top of the z-order but not activated.
Window createWindow(const std::string& className, const std::string& title, int clientWidth, int clientHeight,
                    Window owner);
// A window that belongs to another program (for foreground tests).
Window createOtherProcessWindow(const std::string& title);
// A child control of parent at (x, y) in its client area.
Window createChildWindow(Window parent, const std::string& className, const std::string& text, unsigned style, int id,
                         int x, int y, int width, int height);
// Destroys the window, its children and its timers. When it was the
// foreground or active window, its owner takes that place.
bool destroyWindow(Window w);
bool isWindow(Window w);
std::optional<WindowRecord> windowRecord(Window w);
// Children of a window in creation order; top-level windows of a class.
std::vector<Window> childWindows(Window parent);
std::vector<Window> windowsOfClass(const std::string& className);

bool setWindowText(Window w, const std::string& text);
// WM_SETFONT.
bool setWindowFont(Window w, const TextFont& font);

// EnableWindow: true when the window was disabled before the call.
bool enableWindow(Window w, bool enable);
bool isWindowEnabled(Window w);

// The active window of the calling thread (GetActiveWindow / SetActiveWindow).
Window getActiveWindow();
void setActiveWindow(Window w);

// SetTimer / KillTimer on the clock of clock.h: a timer is due once its
// interval has passed since it was set or last taken.
bool setTimer(Window w, int id, unsigned intervalMs);
bool killTimer(Window w, int id);
// The ids of the window's due timers (the caller dispatches WM_TIMER for
// each); each restarts its interval.
std::vector<int> takeDueTimers(Window w);

// The desktop: SetForegroundWindow activates and raises a window to the top.
void setForegroundWindow(Window w);
Window getForegroundWindow();
// Whether the window belongs to this process (GetWindowThreadProcessId).
bool isOwnProcessWindow(Window w);
// SetWindowPos(HWND_TOP, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE).
bool raiseWithoutActivating(Window w);
// Top-level windows, topmost first.
std::vector<Window> zOrder();

}  // namespace nmbos
