// The export's progress window and its remaining-time estimate.
//
// The window (status line, animated bar, time line "This frame / Total /
// Est. Remaining" and Cancel) runs on a thread of its own so that it stays
// live while the UI thread simulates; the two threads share only the atomics
// below and the status text under its mutex. Cancel and the close box both
// set g_exportCancel; the export stops before its next step.
//
// The estimate models a step's time as linear in the active tile count:
// ms = meanMs + (tiles - meanTiles) * msPerTile, fitted on the finished steps
// (the plain ratio while the tile count barely varies, the least-squares
// slope bounded to half..all of the ratio once it varies by 20 % or more),
// with the tile count extrapolated by its recent growth and bounded by the
// tile capacity.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

struct FrameTimeSample {
  double elapsedMs;    // the step's time without paused time, >= 0
  double activeTiles;  // >= 0
  bool writtenStep;
};

struct ProgressWindow {
  int window = 0;               // the progress window, 0 when not up
  void* hostWindow = nullptr;   // the host window active at the start
  std::thread uiThread;
  bool hostDisabled = false;
  std::vector<FrameTimeSample> samples;
  int32_t totalSteps = 0;
  int32_t stepsBeforeFirstWrite = 0;
  double tileCapacity = 1e30;
  int32_t activeTiles = -1;     // of the step just done; -1 not reported
  bool cutOffNow = false;
  bool writtenStep = false;
  uint64_t pausedMs = 0;        // time of the current step spent in a prompt
};

extern std::atomic<bool> g_exportCancel;
extern std::atomic<int32_t> g_progressStep;
extern std::atomic<uint64_t> g_exportStartMs;
extern std::atomic<uint64_t> g_stepStartMs;
extern std::atomic<int64_t> g_stepEstimateMs;
extern std::atomic<int64_t> g_remainingAfterStepMs;
extern std::atomic<int> g_progressWindow;

// Resets the shared state, starts the window thread and waits (at most 5 s)
// for the window; the export goes on without one when it does not come up.
void startProgressWindow(ProgressWindow* progress, int32_t totalSteps);
// At the start of every step: closes the previous step's sample, refreshes
// the estimate, stores the status text (null keeps it) and tells the window.
void recordFrameTime(ProgressWindow* progress, int32_t step, const char* statusText);
// Closes the window and joins its thread (not from that thread).
void closeProgressWindow(ProgressWindow* progress);
// Teardown on any path: closes a window still running, drops the samples.
void destroyProgressWindow(ProgressWindow* progress);
// The status line as the window last received it.
std::string progressStatusText();

// meanMs and meanTiles of the newest (at most 8) selected samples and the
// time per tile; false when no sample beyond the first can be used.
bool fitFrameTimes(const std::vector<FrameTimeSample>& samples, double* meanMs, double* meanTiles, double* msPerTile);
// Growth of the active tiles per step over the last eight samples.
double fitRecentFrameTimes(const std::vector<FrameTimeSample>& samples);
// The predicted time of `step` and of all later steps (plus the last file's
// write); false (both 0) without an estimate (5 samples or fewer).
bool estimateRemaining(const ProgressWindow* progress, int32_t step, double meanWriteMs, double* stepEstimate,
                       double* remaining);

// "h:mm:ss" when the hours are not 0, else "m:ss"; whole seconds.
void formatDuration(wchar_t* buffer, size_t capacity, uint64_t ms);
// The time line for the given times (remaining < 0: "--").
std::string progressTimeLine(uint64_t nowMs);
