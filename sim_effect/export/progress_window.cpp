/*
 * Shows export progress from a separate window thread and predicts how long the remaining steps
 * take. The exporting thread calls startProgressWindow, then recordFrameTime at each step, which
 * turns the previous step into a sample, refits the estimate and posts a status message. The
 * window thread drains that message queue, polls its timers and builds the time line from the
 * shared atomics, so the clock keeps moving while a step is being computed. Cancelling travels the
 * other way, through g_exportCancel. closeProgressWindow posts the close message and joins the
 * thread.
 */
#include "sim_effect/export/progress_window.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cwchar>
#include <deque>
#include <future>
#include <mutex>

#include <nmb_os/clock.h>
#include <nmb_os/dialogs.h>
#include <nmb_os/pump.h>

#include "effect_kit/display/export_windows.h"
#include "sim_effect/export/export_writer.h"

std::atomic<bool> g_exportCancel{false};
std::atomic<int32_t> g_progressStep{0};
std::atomic<uint64_t> g_exportStartMs{0};
std::atomic<uint64_t> g_stepStartMs{0};
std::atomic<int64_t> g_stepEstimateMs{-1};
std::atomic<int64_t> g_remainingAfterStepMs{0};
std::atomic<int> g_progressWindow{0};

namespace {

constexpr const char* kProgressTitle = "Vortan - Exporting VDB Sequence";
constexpr int kStatusMessage = 1;  // the status text changed
constexpr int kCloseMessage = 2;   // kill the timers and destroy the window
constexpr const char* kProgressClass = "NimbraVDBProgress";
constexpr int kKeepOnTopTimer = 1;
constexpr unsigned kKeepOnTopMs = 150;
constexpr int kTimeLineTimer = 2;
constexpr unsigned kTimeLineMs = 33;
constexpr int kLoopWakeMs = 5;  // how often the loop looks at its timers

std::mutex g_statusMutex;
std::string g_statusText = "Preparing...";

// The window thread's message queue (PostMessage to the progress window).
std::mutex g_windowQueueMutex;
std::condition_variable g_windowQueueWake;
std::deque<int> g_windowQueue;

void postToWindow(int message) {
  {
    std::lock_guard<std::mutex> lock(g_windowQueueMutex);
    g_windowQueue.push_back(message);
  }
  g_windowQueueWake.notify_all();
}

// Casts each character to one byte, which loses nothing here because formatDuration produces only
// digits and colons.
std::string narrow(const wchar_t* w) {
  std::string s;
  for (; *w; ++w) s.push_back(static_cast<char>(*w));
  return s;
}

std::string durationText(uint64_t ms) {
  wchar_t buffer[32];
  formatDuration(buffer, 32, ms);
  return narrow(buffer);
}

// Keeps the progress window above the host's windows: when the foreground
// window is another window of this process, the progress window goes to the
// top of the z-order without being activated, moved or sized.
void keepOnTop(nmbos::Window window) {
  const nmbos::Window foreground = nmbos::getForegroundWindow();
  if (foreground && foreground != window && nmbos::isOwnProcessWindow(foreground))
    nmbos::raiseWithoutActivating(window);
}

// The window thread: creates the window with its children and timers,
// publishes it, then runs its loop (application messages, the timers) until
// it is closed.
void progressWindowThread(std::promise<void>* ready, int32_t barTotal) {
  const int window = nmbos::progressOpen(kProgressTitle, "");
  std::string status;
  {
    std::lock_guard<std::mutex> lock(g_statusMutex);
    status = g_statusText;
  }
  nmbos::progressSetStatus(window, status);
  const FixedWindowLayout& layout = kProgressWindowLayout;
  const nmbos::Window frame =
      nmbos::createWindow(kProgressClass, kProgressTitle, layout.clientWidth, layout.clientHeight, nullptr);
  const std::string texts[4] = {status, "", "", "Cancel"};
  createLayoutChildren(frame, layout.children, 4, texts);
  const std::vector<nmbos::Window> children = nmbos::childWindows(frame);
  // These indexes follow the order of the texts array: 0 is the status, 2 the time line and 3 the
  // Cancel button.
  const nmbos::Window statusLine = children[0], timeLine = children[2];
  nmbos::setTimer(frame, kKeepOnTopTimer, kKeepOnTopMs);
  nmbos::setTimer(frame, kTimeLineTimer, kTimeLineMs);
  std::string timeline;
  // Stored before the promise is fulfilled, so startProgressWindow reads a valid id as soon as its
  // wait succeeds.
  g_progressWindow = window;
  ready->set_value();
  for (;;) {
    std::unique_lock<std::mutex> lock(g_windowQueueMutex);
    g_windowQueueWake.wait_for(lock, std::chrono::milliseconds(kLoopWakeMs), [] { return !g_windowQueue.empty(); });
    std::deque<int> messages;
    // Taking the whole batch at once lets the lock go before any window call, so postToWindow is
    // not held up by drawing.
    messages.swap(g_windowQueue);
    lock.unlock();
    bool closing = false;
    for (int m : messages) {
      if (m == kCloseMessage) closing = true;
      if (m == kStatusMessage) {
        {
          std::lock_guard<std::mutex> statusLock(g_statusMutex);
          status = g_statusText;
        }
        nmbos::setWindowText(statusLine, status);
        nmbos::progressSetStatus(window, status);
        // The bar shows the steps before the current one: step 30 of 120 gives 0.25. The lower
        // bound of 1 keeps the divisor from being zero.
        nmbos::progressUpdate(window, static_cast<double>(g_progressStep.load()) / std::max(1, barTotal), status);
      }
    }
    // Tested after the whole batch, so a status message queued together with the close is still
    // shown.
    if (closing) break;
    // The Cancel button and the close box.
    if (nmbos::progressCancelled(window) || nmbos::progressClosedByUser(window)) g_exportCancel = true;
    for (int timer : nmbos::takeDueTimers(frame)) {
      if (timer == kKeepOnTopTimer) keepOnTop(frame);
      if (timer != kTimeLineTimer) continue;
      const std::string line = progressTimeLine(nmbos::tickCount64());
      // The timer fires far more often than the whole-second text changes, so the window is
      // touched only when the text differs.
      if (line != timeline) {
        timeline = line;
        nmbos::setWindowText(timeLine, timeline);
        nmbos::progressSetTimeline(window, timeline);
      }
    }
  }
  nmbos::killTimer(frame, kKeepOnTopTimer);
  nmbos::killTimer(frame, kTimeLineTimer);
  nmbos::destroyWindow(frame);
  nmbos::progressClose(window);
  g_progressWindow = 0;
}

}  // namespace

std::string progressStatusText() {
  std::lock_guard<std::mutex> lock(g_statusMutex);
  return g_statusText;
}

// Counts the step estimate down and adds the time of the later steps. With an estimate of 2000 ms,
// a step started at 10000, now at 10500 and 6000 ms for later steps, 1500 + 6000 gives 0:07. Once
// the step overruns its estimate, only the later steps count, so the value holds still instead of
// falling further. A negative estimate leaves the dashes.
std::string progressTimeLine(uint64_t now) {
  const uint64_t stepStart = g_stepStartMs.load();
  const uint64_t exportStart = g_exportStartMs.load();
  const std::string thisFrame = durationText(now > stepStart ? now - stepStart : 0);
  const std::string total = durationText(now > exportStart ? now - exportStart : 0);
  std::string remaining = "--";
  const int64_t estimate = g_stepEstimateMs.load();
  if (estimate >= 0) {
    const int64_t r = estimate + static_cast<int64_t>(stepStart) - static_cast<int64_t>(now);
    const int64_t after = g_remainingAfterStepMs.load();
    remaining = durationText(static_cast<uint64_t>(std::max<int64_t>(0, r <= 0 ? after : after + r)));
  }
  return "This frame: " + thisFrame + "      Total: " + total + "      Est. Remaining: " + remaining;
}

void startProgressWindow(ProgressWindow* progress, int32_t totalSteps) {
  g_exportCancel = false;
  g_progressStep = 0;
  {
    std::lock_guard<std::mutex> lock(g_statusMutex);
    g_statusText = "Preparing...";
  }
  const uint64_t now = nmbos::tickCount64();
  g_exportStartMs = now;
  g_stepStartMs = now;
  {
    std::lock_guard<std::mutex> lock(g_windowQueueMutex);
    // A close message left from an earlier export would otherwise end the new window at once.
    g_windowQueue.clear();
  }
  progress->hostWindow = nmbos::getActiveWindow();
  // Shared with the thread's lambda, because this function may time out and return before the
  // thread fulfils the promise.
  auto ready = std::make_shared<std::promise<void>>();
  std::future<void> up = ready->get_future();
  const int32_t barTotal = std::max(1, totalSteps);
  progress->uiThread = std::thread([ready, barTotal] { progressWindowThread(ready.get(), barTotal); });
  // After a timeout progress->window stays 0, but the thread keeps running and can still publish
  // its window later; recordFrameTime therefore tests g_progressWindow instead.
  if (up.wait_for(std::chrono::milliseconds(5000)) == std::future_status::ready) progress->window = g_progressWindow;
  if (progress->hostWindow) {
    nmbos::enableWindow(progress->hostWindow, false);
    progress->hostDisabled = true;
  }
  nmbos::pumpMessages();
}

void recordFrameTime(ProgressWindow* progress, int32_t step, const char* statusText) {
  // A repeated call with the same step changes only the status text. The start resets the step to
  // 0, so a first call for step 0 closes no sample and keeps the start time set there.
  if (step != g_progressStep.load()) {
    const uint64_t now = nmbos::tickCount64();
    if (progress->activeTiles >= 0) {
      const uint64_t span = now - g_stepStartMs.load();
      // The comparison keeps the unsigned subtraction from wrapping: a span of 900 ms with 200 ms
      // paused gives 700, and a pause as long as the span gives 0.
      const uint64_t elapsed = progress->pausedMs >= span ? 0 : span - progress->pausedMs;
      const int32_t tiles = std::max(0, progress->activeTiles);
      progress->samples.push_back({static_cast<double>(elapsed), static_cast<double>(tiles), progress->writtenStep});
      // A cut-off step shows a tile count that cannot be exceeded, so the capacity only ever
      // shrinks to the smallest such count.
      if (progress->cutOffNow && tiles > 0) progress->tileCapacity = std::min(progress->tileCapacity, double(tiles));
      // Marks the count as used, so the same step cannot be sampled twice.
      progress->activeTiles = -1;
    }
    progress->pausedMs = 0;
    g_stepStartMs = now;
    const int32_t writes = g_exportWriteCount.load();
    const double meanWriteMs = writes > 0 ? static_cast<double>(g_exportWriteMsTotal.load()) / writes : 0.0;
    double e = 0.0, r = 0.0;
    const bool ok = estimateRemaining(progress, step, meanWriteMs, &e, &r);
    g_remainingAfterStepMs = static_cast<int64_t>(r);
    g_stepEstimateMs = ok ? static_cast<int64_t>(e) : -1;
  }
  g_progressStep = step;
  if (statusText) {
    std::lock_guard<std::mutex> lock(g_statusMutex);
    g_statusText = statusText;
  }
  if (g_progressWindow.load() != 0) postToWindow(kStatusMessage);
  nmbos::pumpMessages();
}

void closeProgressWindow(ProgressWindow* progress) {
  // Done before the thread check below, so the host window is enabled again even when this returns
  // early.
  if (progress->hostDisabled) {
    nmbos::enableWindow(progress->hostWindow, true);
    progress->hostDisabled = false;
  }
  if (progress->uiThread.joinable()) {
    if (progress->uiThread.get_id() == std::this_thread::get_id()) return;  // would wait for itself
    // Posted even if the window is not up yet: the message waits in the queue and the thread finds
    // it on its first pass.
    postToWindow(kCloseMessage);
    progress->uiThread.join();
  }
  progress->window = 0;
  nmbos::pumpMessages();
}

void destroyProgressWindow(ProgressWindow* progress) {
  if (progress->uiThread.joinable()) closeProgressWindow(progress);
  progress->samples.clear();
  progress->samples.shrink_to_fit();
}

// Takes the means from up to 8 samples but the slope and spread from up to 12, then blends two
// rates: plain time per tile, and the bounded least-squares slope. The outputs are written only on
// success.
bool fitFrameTimes(const std::vector<FrameTimeSample>& samples, double* meanMs, double* meanTiles,
                   double* msPerTile) {
  const size_t n = samples.size();
  size_t written = 0;
  for (size_t i = 1; i < n; ++i) written += samples[i].writtenStep ? 1 : 0;
  std::vector<const FrameTimeSample*> selected;  // newest first
  // Walks back from the newest sample and stops before index 0, so the first step never counts.
  // Once five later samples come from written steps, only written ones are used.
  for (size_t i = n; i-- > 1 && selected.size() < 12;)
    if (written < 5 || samples[i].writtenStep) selected.push_back(&samples[i]);
  if (selected.empty()) return false;
  const size_t k = std::min<size_t>(8, selected.size());
  double ms = 0.0, tiles = 0.0;
  for (size_t i = 0; i < k; ++i) {
    ms += selected[i]->elapsedMs;
    tiles += selected[i]->activeTiles;
  }
  ms /= double(k);
  tiles /= double(k);
  const double ratio = tiles > 0.0 ? ms / tiles : 0.0;
  double T = 0.0, M = 0.0;
  for (const FrameTimeSample* s : selected) {
    T += s->activeTiles;
    M += s->elapsedMs;
  }
  T /= double(selected.size());
  M /= double(selected.size());
  double stt = 0.0, stm = 0.0;
  for (const FrameTimeSample* s : selected) {
    stt += (s->activeTiles - T) * (s->activeTiles - T);
    stm += (s->elapsedMs - M) * (s->activeTiles - T);
  }
  const double slope = stt > 0.0 ? stm / stt : 0.0;
  // Noise could give a flat, negative or very steep slope, so it is held between half the ratio
  // and the ratio: with a ratio of 10, a slope of 3 becomes 5 and one of 14 becomes 10.
  const double clampedSlope = std::min(ratio, std::max(0.5 * ratio, slope));
  const double cv = T > 0.0 ? std::sqrt(stt / double(selected.size())) / T : 0.0;
  // Relative spread of the tile counts sets the trust in the slope: none up to 0.05, full from
  // 0.20. At 0.125 the weight is 0.5, so a ratio of 10 and a bounded slope of 5 give 7.5.
  const double weight = std::clamp((cv - 0.05) / 0.15, 0.0, 1.0);
  *meanMs = ms;
  *meanTiles = tiles;
  *msPerTile = (1.0 - weight) * ratio + weight * clampedSlope;
  return true;
}

// Least-squares slope of tile count against sample index: counts of 100, 110 and 120 give 10 per
// step. Fewer than two samples give 0, meaning no growth.
double fitRecentFrameTimes(const std::vector<FrameTimeSample>& samples) {
  const size_t n = samples.size();
  const size_t first = n > 8 ? n - 8 : 0;
  const size_t count = n - first;
  if (count < 2) return 0.0;
  double meanTiles = 0.0, meanIndex = 0.0;
  for (size_t i = first; i < n; ++i) {
    meanTiles += samples[i].activeTiles;
    meanIndex += double(i);
  }
  meanTiles /= double(count);
  meanIndex /= double(count);
  double num = 0.0, den = 0.0;
  for (size_t i = first; i < n; ++i) {
    num += (samples[i].activeTiles - meanTiles) * (double(i) - meanIndex);
    den += (double(i) - meanIndex) * (double(i) - meanIndex);
  }
  return den != 0.0 ? num / den : 0.0;
}

bool estimateRemaining(const ProgressWindow* progress, int32_t step, double meanWriteMs, double* stepEstimate,
                       double* remaining) {
  *stepEstimate = 0.0;
  *remaining = 0.0;
  // More than five samples are required, so at least five remain after the fit leaves out the
  // first.
  if (step < 0 || step >= progress->totalSteps || progress->samples.size() <= 5) return false;
  double c = 0.0, d = 0.0, e = 0.0;
  if (!fitFrameTimes(progress->samples, &c, &d, &e)) return false;
  const double g = fitRecentFrameTimes(progress->samples);
  const double last = progress->samples.back().activeTiles;
  const double h = double(progress->samples.size() - 1);
  // Shrinking counts are not extrapolated below half the latest one, and the capacity wins if it
  // is lower still.
  const double floor = std::min(progress->tileCapacity, 0.5 * last);
  const double minStep = 0.25 * c;
  auto predicted = [&](int32_t j) {
    // With 100 tiles in the last sample at index 5 and a growth of 10, step 7 is predicted at 120
    // tiles, or 110 if that is the capacity. The time is then the mean corrected by the distance
    // from the mean tile count, and at least a quarter of the mean.
    const double tiles = std::min(std::max(last + (double(j) - h) * g, floor), progress->tileCapacity);
    return std::max(minStep, c + (tiles - d) * e);
  };
  double estimate = predicted(step);
  double rest = 0.0;
  for (int32_t j = step + 1; j < progress->totalSteps; ++j) rest += predicted(j);
  // Adds a single mean write, and only if the export is long enough to reach a written step. It
  // belongs to the last step, so it moves from the rest into the step estimate when that step
  // begins.
  if (meanWriteMs > 0.0 && progress->totalSteps - 1 >= progress->stepsBeforeFirstWrite) {
    if (step == progress->totalSteps - 1)
      estimate += meanWriteMs;
    else
      rest += meanWriteMs;
  }
  *stepEstimate = estimate;
  *remaining = rest;
  return true;
}

void formatDuration(wchar_t* buffer, size_t capacity, uint64_t ms) {
  if (!buffer || capacity == 0) return;
  // Fractions of a second are dropped, not rounded: 3725900 ms becomes 3725 s and prints as
  // 1:02:05.
  const uint64_t seconds = ms / 1000;
  const unsigned h = static_cast<unsigned>(seconds / 3600);
  const unsigned m = static_cast<unsigned>((seconds / 60) % 60);
  const unsigned s = static_cast<unsigned>(seconds % 60);
  if (h != 0)
    std::swprintf(buffer, capacity, L"%u:%02u:%02u", h, m, s);
  else
    std::swprintf(buffer, capacity, L"%u:%02u", m, s);
}
