/*
 * Times one frame from construction to destruction and logs the result. The constructor samples
 * the steady clock and device memory, addStage turns the time since the previous stage into a list
 * entry, and the destructor closes the list with "rest" before logging, provided the timer was
 * armed. The name pointer is kept, not copied, so its string must outlive the timer.
 */
#include "effect_kit/display/frame_timer.h"

#include <chrono>
#include <cstdio>

#include "core/debug_log.h"
#include "renderer/gpu_probe.h"

namespace {
int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

FrameTimer::FrameTimer(const char* name, const PF_InData* in) : name_(name) {
  if (in && in->time_step > 0) frame_ = int32_t(in->current_time / in->time_step);
  start_ = stageStart_ = nowNs();
  queryVramMiB(&freeBeforeMiB_, &totalBeforeMiB_);
}

void FrameTimer::addStage(const char* name) {
  const int64_t now = nowNs();
  if (stagesLength_ <= kStagesSize - 2) {
    // snprintf returns the length it wanted, not what it stored: at length 310 a 15-character
    // entry stores 9 characters, and the clamp below turns 325 into 319.
    const int n = std::snprintf(stages_ + stagesLength_, size_t(kStagesSize - stagesLength_), " %s=%.0f", name,
                                double(now - stageStart_) / 1e6);
    if (n > 0) stagesLength_ += n;
    if (stagesLength_ > kStagesSize - 1) stagesLength_ = kStagesSize - 1;
  }
  stageStart_ = now;
}

FrameTimer::~FrameTimer() {
  if (!armed_) return;
  addStage("rest");
  const double total = double(nowNs() - start_) / 1e6;
  uint64_t freeAfter = 0, totalAfter = 0;
  queryVramMiB(&freeAfter, &totalAfter);
  if (totalAfter == 0) totalAfter = totalBeforeMiB_;
  logPrintLevel(1, "FRAMETIME %s f%d: %.0f ms |%s ms | VRAM free %zu -> %zu of %zu MB | tiles=%lld pool=%zu MB render=%zu MB",
                name_, frame_, total, stages_, size_t(freeBeforeMiB_), size_t(freeAfter), size_t(totalAfter),
                static_cast<long long>(tiles_), size_t(poolBytes_ >> 20), size_t(rendererBytes_ >> 20));
}
