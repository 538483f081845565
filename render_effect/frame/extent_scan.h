// Sequence extent scan: the union of the density bounds of every frame of a
// volume sequence on disk, with the voxel size, for sequences that carry no
// base resolution of their own. A scan the user started may show a progress
// window with Cancel once it has run for 500 ms.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <nmb_os/text.h>

struct SequenceExtent {
  int32_t extentValid = 0;  // 1: at least one frame read and not cancelled
  double minimum[3] = {0.0, 0.0, 0.0};
  double maximum[3] = {0.0, 0.0, 0.0};
  double voxelSize = 1.0;
};

// Milliseconds after which an interactive scan shows its window.
inline constexpr uint32_t kScanWindowDelayMs = 500;

// What an interactive scan shows. `begin` notes the start of the scan (the
// elapsed time counts from there, the bar is empty, Cancel is cleared);
// `open` may fail (the next frame tries again); `show` puts a frame's status
// text and the bar's fraction up and dispatches waiting messages;
// `cancelled` reads the Cancel flag; `close` ends the window. `ticks` is the
// millisecond tick count.
struct ScanProgressUi {
  std::function<void()> begin;
  std::function<uint32_t()> ticks;
  std::function<bool(const char* title)> open;
  std::function<void(const std::string& status, double fraction)> show;
  std::function<bool()> cancelled;
  std::function<void()> close;
};

// The user's scan window "VortanScanProgress" (title "Vortan - Scanning
// Sequence Extent") on the process's tick count: a status label, the bar,
// "Elapsed m:ss" (from the scan's start) under it and Cancel, every child in
// the export windows' UI font; the window's close box cancels too. The window
// that was active when it opened is disabled until it closes. Opening, every update and closing dispatch the
// messages waiting in the thread's queue. One interactive scan at a time.
const ScanProgressUi& scanWindowUi();

// Scans the sequence of `path`. Invalid at once for an empty path, a single
// file, or a file whose metadata grid holds a base resolution. The frames
// walked are the frame numbers found in the folder; frames that cannot be
// named or read are skipped. With `ui` (interactive) the window opens at the
// first frame that starts 500 ms or more after the scan began, and Cancel
// gives the invalid result.
SequenceExtent scanSequenceExtent(const char* path, bool isSequence, const ScanProgressUi* ui);

// Dispatches every message waiting in the thread's queue.
void pumpScanMessages();

// The owner-drawn controls of the open scan window painted into their places
// in `client` (the window's 460 x 188 client area, laid out as the export's
// progress window): the bar (control 4) at the scan's progress fraction with
// the export windows' bar painter and colours (track RGB 56, 56, 60, fill
// RGB 76, 194, 108), and Cancel (control 1) with the export windows' button
// painter in the font the button holds. Nothing without a window.
void paintScanWindowControls(nmbos::TextBitmap& client);

// "Elapsed h:mm:ss" from one hour on, else "Elapsed m:ss".
std::string formatScanElapsed(uint64_t elapsedMs);
