/*
 * Walks the frames of a volume sequence, merges their density bounds into one box and, for an
 * interactive caller, reports progress and listens for Cancel. scanSequenceExtent does the walking
 * and reaches the display through the callbacks of ScanProgressUi, so it also runs without a
 * window. scanWindowUi supplies callbacks that share g_scanWindow, which paintScanWindowControls
 * reads to draw the bar and the button. Messages are dispatched from inside the scan when the
 * window opens, updates or closes, so other handlers of the thread can run in the middle of it.
 */
#include "render_effect/frame/extent_scan.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include <nmb_os/clock.h>
#include <nmb_os/dialogs.h>
#include <nmb_os/pump.h>
#include <nmb_os/windows.h>

#include "render_effect/frame/meta_resolution_cache.h"
#include "volume_io/sequence_paths.h"
#include "volume_io/volume_reader.h"
#include "effect_kit/display/export_windows.h"

namespace {

constexpr char kScanTitle[] = "Vortan - Scanning Sequence Extent";
constexpr int32_t kFrameNameBytes = 1024;
constexpr double kSmallestVoxel = 1e-9;

// The flag is cleared even when there is no close callback, so a second call does nothing.
void closeIfOpen(const ScanProgressUi* ui, bool& open) {
  if (open && ui->close) ui->close();
  open = false;
}

// The one scan window of the process: its answer record, its window with the
// status label (child 0), bar (1), elapsed label (2) and Cancel (3), the
// owner it disabled, when its scan started and how far its bar is.
struct ScanWindowState {
  // The handle from progressOpen, 0 while no window is open; the callbacks test it before they
  // touch the frame or its children.
  int window = 0;
  nmbos::Window frame = nullptr;
  nmbos::Window owner = nullptr;
  std::vector<nmbos::Window> children;
  uint64_t startMs = 0;
  double fraction = 0.0;
};

constexpr char kScanClass[] = "VortanScanProgress";
constexpr int kRedrawTimer = 1;
constexpr unsigned kRedrawMs = 33;
constexpr int kStatusChild = 0, kBarChild = 1, kElapsedChild = 2, kCancelChild = 3;
ScanWindowState g_scanWindow;

// The window with its children (each given the UI font), its timer, and
// the owner (the active window) disabled.
void createScanWindow(const char* title) {
  const FixedWindowLayout& layout = kProgressWindowLayout;
  // Read before the new window exists, so the owner cannot be the scan window itself.
  g_scanWindow.owner = nmbos::getActiveWindow();
  g_scanWindow.frame = nmbos::createWindow(kScanClass, title, layout.clientWidth, layout.clientHeight, nullptr);
  const std::string texts[4] = {"Scanning...", "", "", "Cancel"};
  createLayoutChildren(g_scanWindow.frame, layout.children, 4, texts);
  g_scanWindow.children = nmbos::childWindows(g_scanWindow.frame);
  nmbos::setTimer(g_scanWindow.frame, kRedrawTimer, kRedrawMs);
  if (g_scanWindow.owner) nmbos::enableWindow(g_scanWindow.owner, false);
}

void destroyScanWindow() {
  // The owner is enabled before the frame is destroyed, so it can take input again by the time the
  // window is gone.
  if (g_scanWindow.owner) nmbos::enableWindow(g_scanWindow.owner, true);
  nmbos::killTimer(g_scanWindow.frame, kRedrawTimer);
  nmbos::destroyWindow(g_scanWindow.frame);
  g_scanWindow.frame = nullptr;
  g_scanWindow.owner = nullptr;
  g_scanWindow.children.clear();
}

// The elapsed label, from the scan's start.
void updateScanElapsed() {
  const std::string text = formatScanElapsed(nmbos::tickCount64() - g_scanWindow.startMs);
  nmbos::setWindowText(g_scanWindow.children[kElapsedChild], text);
  nmbos::progressSetTimeline(g_scanWindow.window, text);
}

WindowRect childRect(int child) {
  return kProgressWindowLayout.children[child].rect;
}

}  // namespace

const ScanProgressUi& scanWindowUi() {
  // Built once, on the first call. The lambdas capture nothing and work on g_scanWindow, so begin
  // has to run before open: opening already shows the elapsed time, which counts from startMs.
  static const ScanProgressUi ui = [] {
    ScanProgressUi u;
    u.begin = [] {
      g_scanWindow.startMs = nmbos::tickCount64();
      g_scanWindow.fraction = 0.0;
    };
    // Cut to 32 bits, the count wraps after about 49.7 days; the scan copes by comparing unsigned
    // differences.
    u.ticks = [] { return uint32_t(nmbos::tickCount64()); };
    u.open = [](const char* title) {
      g_scanWindow.window = nmbos::progressOpen(title, "Scanning...");
      if (g_scanWindow.window != 0) {
        createScanWindow(title);
        updateScanElapsed();
        pumpScanMessages();
      }
      return g_scanWindow.window != 0;
    };
    u.show = [](const std::string& status, double fraction) {
      if (g_scanWindow.window == 0) return;
      g_scanWindow.fraction = fraction;
      nmbos::progressSetStatus(g_scanWindow.window, status);
      nmbos::setWindowText(g_scanWindow.children[kStatusChild], status);
      nmbos::progressUpdate(g_scanWindow.window, fraction, status);
      updateScanElapsed();
      pumpScanMessages();
    };
    u.cancelled = [] {
      return g_scanWindow.window != 0 &&
             (nmbos::progressCancelled(g_scanWindow.window) || nmbos::progressClosedByUser(g_scanWindow.window));
    };
    u.close = [] {
      if (g_scanWindow.window != 0) {
        // The frame goes first, while the handle is still set. Messages are pumped last, when the
        // handle is 0 and the children are cleared, so a paint arriving then returns at once.
        destroyScanWindow();
        nmbos::progressClose(g_scanWindow.window);
      }
      g_scanWindow.window = 0;
      pumpScanMessages();
    };
    return u;
  }();
  return ui;
}

void pumpScanMessages() {
  // Repeats until a pass dispatches nothing, which also covers messages posted by the handlers
  // just run.
  while (nmbos::pumpMessages() > 0) {
  }
}

void paintScanWindowControls(nmbos::TextBitmap& client) {
  if (g_scanWindow.children.empty()) return;
  drawProgressBar(client, childRect(kBarChild), g_scanWindow.fraction, DarkLook::kBarTrack, DarkLook::kBarFill);
  const std::optional<nmbos::WindowRecord> cancel = nmbos::windowRecord(g_scanWindow.children[kCancelChild]);
  if (cancel && cancel->font) drawOwnerButton(client, childRect(kCancelChild), cancel->text, false, *cancel->font);
}

std::string formatScanElapsed(uint64_t elapsedMs) {
  const uint64_t seconds = elapsedMs / 1000;
  // For example, 3,725,000 ms is 3725 s: h = 1, m = 62 % 60 = 2 and s = 5, giving "Elapsed
  // 1:02:05". Below an hour the minutes need no remainder.
  const unsigned h = unsigned(seconds / 3600), m = unsigned(seconds / 60 % 60), s = unsigned(seconds % 60);
  char text[64];
  if (h > 0)
    std::snprintf(text, sizeof text, "Elapsed %u:%02u:%02u", h, m, s);
  else
    std::snprintf(text, sizeof text, "Elapsed %u:%02u", unsigned(seconds / 60), s);
  return text;
}

SequenceExtent scanSequenceExtent(const char* path, bool isSequence, const ScanProgressUi* ui) {
  const SequenceExtent invalid;
  if (!path || !path[0] || !isSequence || metaResolutionCached(path) > 0) return invalid;
  SequencePath sequence{};
  std::vector<int32_t> frames;
  if (!resolveSequencePath(path, &sequence) || !listSequenceFrames(&sequence, &frames)) return invalid;
  const int32_t total = int32_t(frames.size());

  // Without a tick source the delay cannot be measured, so such a ui is ignored altogether, Cancel
  // included.
  const bool interactive = ui && ui->ticks;
  if (interactive && ui->begin) ui->begin();
  const uint32_t start = interactive ? ui->ticks() : 0;
  bool windowOpen = false;

  SequenceExtent result;
  // Inverted limits, so the first frame read replaces both ends whatever its coordinates are.
  double lo[3] = {1e300, 1e300, 1e300}, hi[3] = {-1e300, -1e300, -1e300};
  double voxelSize = 0.0;
  int32_t counted = 0;
  for (int32_t i = 0; i < total; ++i) {
    char status[96];
    std::snprintf(status, sizeof status, "Reading frame %d of %d...", i + 1, total);
    if (interactive) {
      // The unsigned subtraction stays right across a wrap: from 0xFFFFFF00 to 0x100 is 0x200, or
      // 512 ms, which opens the window.
      if (!windowOpen && uint32_t(ui->ticks() - start) >= kScanWindowDelayMs && ui->open)
        windowOpen = ui->open(kScanTitle);
      // The fraction counts the frames already passed, so four frames show 0, 0.25, 0.5 and 0.75.
      if (windowOpen && ui->show) ui->show(status, double(i) / double(std::max(1, total)));
      // Asked once per frame, before its read, so a read under way finishes first. The bounds
      // gathered so far are dropped, since a partial union would look like a full extent.
      if (ui->cancelled && ui->cancelled()) {
        closeIfOpen(ui, windowOpen);
        return invalid;
      }
    }
    char name[kFrameNameBytes];
    VolumeWorldBounds bounds{};
    if (!formatFrameName(&sequence, frames[size_t(i)], name, kFrameNameBytes) ||
        !readDensityWorldBounds(name, &bounds))
      continue;
    ++counted;
    for (int c = 0; c < 3; ++c) {
      lo[c] = std::min(lo[c], bounds.worldMin[c]);
      hi[c] = std::max(hi[c], bounds.worldMax[c]);
    }
    // The last frame read decides the voxel size; unlike the bounds, it is not merged.
    voxelSize = bounds.voxelSize;
  }
  if (interactive) closeIfOpen(ui, windowOpen);
  // With no frame read the limits are still inverted and must not reach the result.
  if (counted == 0) return invalid;
  result.extentValid = 1;
  for (int c = 0; c < 3; ++c) {
    result.minimum[c] = lo[c];
    result.maximum[c] = hi[c];
  }
  // A zero, negative, tiny or NaN size fails this comparison and becomes 1.0, so the reported size
  // is above zero.
  result.voxelSize = voxelSize > kSmallestVoxel ? voxelSize : 1.0;
  return result;
}
