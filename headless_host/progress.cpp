/*
 * Writes a run's progress as lines of text and works out how long the rest will take. The frame
 * loop brackets a frame with starting and finished; the public methods that write take mutex_, and
 * the private helpers expect it to be held already. finished collects the frame times, from which
 * timeLeftText builds its estimate and summary its average. current_ is nonzero only between
 * starting and finished, which is how tick and pluginProgress know that a frame is being worked
 * on.
 */
#include "progress.h"

#include <nmb_os/printable.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace vhost {

// Times of 50, 10, 12 and 14 with a total of 6 leave out the 50; the fit over k = 1 to 3 has mean
// 12 and slope 2, so frames 4 and 5 are put at 16 and 18 and the result is 34.
double estimateRemainingSeconds(const std::vector<double>& frameSeconds, int total) {
  const int done = int(frameSeconds.size());
  if (done == 0) return -1.0;
  if (done >= total) return 0.0;
  // The frames the fit reads: the recent ones, the first left out once there are others.
  const int first = std::max(done > 1 ? 1 : 0, std::min(done - 4, done / 3));
  // With 12 frames done, first is min(8, 4) = 4 and n is 8; with one done, first is 0 and n is 1,
  // so the divisions by n are defined.
  const int n = done - first;
  double sx = 0, sy = 0, sxx = 0, sxy = 0, shortest = frameSeconds[size_t(first)];
  for (int k = first; k < done; ++k) {
    const double y = frameSeconds[size_t(k)];
    sx += k, sy += y, sxx += double(k) * k, sxy += k * y;
    shortest = std::min(shortest, y);
  }
  const double meanX = sx / n, meanY = sy / n, spread = sxx - sx * meanX;
  // A single frame has no spread in k, so the slope falls back to 0 and the mean alone predicts.
  const double slope = n > 1 && spread > 0 ? (sxy - sx * meanY) / spread : 0.0;
  double rest = 0;
  for (int k = done; k < total; ++k) rest += std::max(meanY + slope * (k - meanX), 0.5 * shortest);
  return rest;
}

std::string timeLeftText(const std::vector<double>& frameSeconds, int total) {
  const int done = int(frameSeconds.size());
  if (done < 4 || done >= total) return "";
  const int recent = std::min(4, done - 1);
  double sum = 0;
  for (int k = done - recent; k < done; ++k) sum += frameSeconds[size_t(k)];
  const double steady = sum / recent * (total - done);
  const double trend = estimateRemainingSeconds(frameSeconds, total);
  // With times of 50, 10, 12 and 14 and a total of 6, steady is 24 and trend 34, within 1.25 * 24
  // + 5 = 35, so one time is given; with a total of 7 they are 36 and 54, beyond 50, so both are.
  const double low = std::min(steady, trend), high = std::max(steady, trend);
  // Two ends within a quarter (or a few seconds) of each other read as one time.
  if (high <= 1.25 * low + 5.0) return "about " + clockText(trend) + " left";
  return "about " + clockText(low) + " to " + clockText(high) + " left";
}

std::string clockText(double seconds) {
  // Rounding comes before the split into units, so 59.6 reads 1:00 and not 0:60; a negative time
  // reads 0:00.
  const long s = long(std::max(seconds, 0.0) + 0.5);
  char buf[32];
  if (s >= 3600) std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
  return buf;
}

namespace {
double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
}  // namespace

Progress::Progress(int count, Options options) : count_(count), o_(std::move(options)) {
  // The defaults must be in place before start_ is taken, as that already calls now.
  if (!o_.now) o_.now = steadySeconds;
  if (!o_.write) o_.write = [](const std::string& s) {
    std::fputs(s.c_str(), stderr);
    std::fflush(stderr);
  };
  start_ = o_.now();
  lastLine_ = start_;
}

// Takes no lock: the methods that call it hold mutex_, which is not recursive, and start_ does not
// change after construction.
double Progress::elapsed() const { return o_.now() - start_; }

std::string Progress::bar(int done) const {
  // done must lie in 0 to count_, or one of the two lengths turns negative and wraps as a size_t.
  // 5 of 10 fills 12 places.
  const int width = 24, filled = count_ > 0 ? done * width / count_ : width;
  return "[" + std::string(size_t(filled), '#') + std::string(size_t(width - filled), ' ') + "]";
}

// What the frame in progress is at: how long it has taken so far, and the
// plug-in's own count when it gives one.
std::string Progress::frameLine() const {
  std::string s = "frame " + std::to_string(current_) + " of " + std::to_string(count_) + " (comp frame " +
                  std::to_string(currentFrame_) + "): " + clockText(o_.now() - frameStart_) + " on it";
  if (pluginCurrent_ >= 0)
    s += ", the plug-in at " + std::to_string(pluginCurrent_) + " of " + std::to_string(pluginTotal_);
  return s;
}

// One line: redrawn in place on a terminal, appended elsewhere.
void Progress::emit(const std::string& text, bool redraw) {
  if (o_.terminal && redraw) {
    o_.write("\r\033[K" + text);
    drawn_ = true;
  } else {
    // A line drawn in place has no newline yet, so it is wiped before an ordinary line takes its
    // row.
    if (drawn_) o_.write("\r\033[K");
    drawn_ = false;
    o_.write("vortan_host: " + text + "\n");
  }
  lastLine_ = o_.now();
}

void Progress::starting(int n, int frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  current_ = n;
  currentFrame_ = frame;
  frameStart_ = o_.now();
  // Forgets the previous frame's count, so frameLine leaves the plug-in out until it reports
  // again.
  pluginCurrent_ = -1;
  currentFailed_ = false;
  // Far enough back that the frame's first report is written at once, even when its total equals
  // the last frame's.
  lastPluginLine_ = -1e9;
  lastLine_ = frameStart_;
  if (o_.enabled && o_.terminal)
    emit(bar(n - 1) + " frame " + std::to_string(n) + " of " + std::to_string(count_) + ": rendering comp frame " +
             std::to_string(frame) + " | " + clockText(elapsed()) + " elapsed",
         true);
}

void Progress::frameFailed(int frame, const std::string& why) {
  std::lock_guard<std::mutex> lock(mutex_);
  currentFailed_ = true;
  emit("frame " + std::to_string(frame) + " failed: " + why, false);
}

void Progress::finished(int n, int frame, double seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Kept even when progress lines are disabled, since summary needs the times; a failed frame's
  // time counts as well.
  times_.push_back(seconds);
  current_ = 0;
  if (!o_.enabled) return;
  const std::string left = n < count_ ? timeLeftText(times_, count_) : "";
  const std::string rest = left.empty() ? "" : " | " + left;
  const std::string outcome = (currentFailed_ ? " failed after " : " done in ") + clockText(seconds);
  if (o_.terminal) {
    emit(bar(n) + " frame " + std::to_string(n) + " of " + std::to_string(count_) + outcome + " | " +
             clockText(elapsed()) + " elapsed" + rest,
         true);
    // The last frame's line is ended with a newline and no longer counts as drawn, so the summary
    // does not wipe it.
    if (n == count_) o_.write("\n"), drawn_ = false;
  } else {
    emit("frame " + std::to_string(n) + " of " + std::to_string(count_) + " (comp frame " + std::to_string(frame) +
             ")" + outcome + " | " + clockText(elapsed()) + " elapsed" + rest,
         false);
  }
}

void Progress::pluginProgress(long current, long total) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Compared before pluginTotal_ is overwritten. The count is stored even when no line is written,
  // so a later tick shows the newest one.
  const bool newCount = total != pluginTotal_;
  pluginCurrent_ = current;
  pluginTotal_ = total;
  if (!o_.enabled || current_ == 0) return;
  if (o_.terminal) {
    emit(bar(current_ - 1) + " " + frameLine() + " | " + clockText(elapsed()) + " elapsed", true);
    return;
  }
  // A new count (the simulation's steps, then the render's rows) is said at
  // once; the same count again only a while later.
  const double t = o_.now();
  if (!newCount && t - lastPluginLine_ < o_.pluginProgressSeconds) return;
  lastPluginLine_ = t;
  emit(frameLine(), false);
}

void Progress::tick() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!o_.enabled || current_ == 0) return;
  if (o_.terminal) {
    emit(bar(current_ - 1) + " " + frameLine() + " | " + clockText(elapsed()) + " elapsed", true);
    return;
  }
  // emit renews lastLine_, so a plug-in line or a message also puts off the heartbeat.
  if (o_.now() - lastLine_ < o_.heartbeatSeconds) return;
  emit(frameLine() + ", still rendering", false);
}

void Progress::message(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  emit(line, false);
}

void Progress::summary(int written, int withErrors, int failed, const std::string& folder) {
  std::lock_guard<std::mutex> lock(mutex_);
  const double total = elapsed();
  const int frames = int(times_.size());
  std::string s = std::to_string(written) + " frame" + (written == 1 ? "" : "s") + " written";
  if (withErrors > 0) s += " (" + std::to_string(withErrors) + " with errors)";
  s += ", " + std::to_string(failed) + " failed, in " + clockText(total);
  if (frames > 0) {
    double sum = 0;
    for (double t : times_) sum += t;
    s += " (" + clockText(sum / frames) + " a frame on average)";
  }
  emit(s + ", to " + nmbos::printableName(folder), false);
}

}  // namespace vhost
