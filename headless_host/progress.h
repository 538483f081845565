// The host program's progress on stderr: frame n of N with the time so far
// and an estimate of the rest, what the plug-in reports while it works on a
// frame (a simulation's pre-roll and catch-up, the rows of a render), a sign
// of life during a long frame, and a summary at the end of the run.
//
// On a terminal one line is redrawn in place; elsewhere (a log file) a line
// is written per frame, and during a long frame at most one line a while.
// Every line goes through one lock: the plug-in's messages, its progress
// reports and the heartbeat come from other threads than the frame loop.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vhost {

// Seconds the frames still to render will take: the times of the frames
// rendered so far (in order), and how many the run has in all. Frames grow
// or shrink as a simulation fills or empties its grid, so the rest is
// extrapolated from a straight-line fit (least squares) of the recent frame
// times against the frame number: the last two thirds of the frames so far, at
// least four, never the first frame once there are others (it carries the
// pre-roll, or the catch-up to a late first frame). A frame is predicted no
// shorter than half the shortest frame of the fit. Negative when nothing has
// been rendered yet.
double estimateRemainingSeconds(const std::vector<double>& frameSeconds, int total);

// What the progress line says of the time left: nothing until the run has a
// basis for it (three frames done after the first, which carries the
// pre-roll or the catch-up to a late first frame: a trend through fewer
// swings from minutes to hours a frame), then a range from the frames to come
// taking as long as the recent ones to their fitted trend (the lower of the
// two first), or one time when the two agree. Empty when there is nothing to say.
std::string timeLeftText(const std::vector<double>& frameSeconds, int total);

// "m:ss", or "h:mm:ss" from an hour on.
std::string clockText(double seconds);

class Progress {
 public:
  struct Options {
    bool enabled = true;   // false: only messages and the summary are written
    bool terminal = false; // redraw one line in place
    // Seconds without a line after which a long frame says it is still
    // being worked on (not on a terminal, whose line is redrawn each tick).
    double heartbeatSeconds = 30.0;
    // Seconds between two lines of the plug-in's own progress (not on a terminal).
    double pluginProgressSeconds = 5.0;
    std::function<double()> now;                     // seconds; a steady clock when empty
    std::function<void(const std::string&)> write;   // stderr when empty
  };
  Progress(int count, Options options);

  void starting(int n, int frame);  // frame n (1-based) of the run, comp frame `frame`
  // The frame in progress failed: says why at once, and its finished line
  // then says that it failed rather than that it is done.
  void frameFailed(int frame, const std::string& why);
  void finished(int n, int frame, double seconds);
  // The plug-in's progress within the frame being rendered: current of total.
  void pluginProgress(long current, long total);
  // Called about once a second while a frame renders.
  void tick();
  // A message in between: on a terminal the progress line makes room first.
  void message(const std::string& line);
  // The end of the run: frames written (and how many of them the plug-in
  // made while reporting an error) and failed, the total and mean time a
  // frame, and where the frames went (a path shown escaped).
  void summary(int written, int withErrors, int failed, const std::string& folder);

  double elapsed() const;

 private:
  void emit(const std::string& text, bool redraw);
  std::string bar(int done) const;
  std::string frameLine() const;

  int count_;
  Options o_;
  double start_;
  mutable std::mutex mutex_;
  bool drawn_ = false;
  bool currentFailed_ = false;
  int current_ = 0, currentFrame_ = 0;
  double frameStart_ = 0.0, lastLine_ = 0.0, lastPluginLine_ = -1e9;
  long pluginCurrent_ = -1, pluginTotal_ = 0;
  std::vector<double> times_;
};

}  // namespace vhost
