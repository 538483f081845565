// FrameTimer: the timing of one smart render, logged as one FRAMETIME line
// when it is destroyed (so a frame that leaves through an exception is
// logged too, and every frame at most once): the stages in order with their
// milliseconds, the device memory before and after, and the simulation's and
// renderer's memory after the render.
#pragma once

#include <nmb_host/effect_api.h>

#include <cstddef>
#include <cstdint>

class FrameTimer {
 public:
  // Starts the clock and reads the free and total device memory.
  FrameTimer(const char* name, const PF_InData* in);
  ~FrameTimer();
  FrameTimer(const FrameTimer&) = delete;
  FrameTimer& operator=(const FrameTimer&) = delete;

  // Appends " name=<ms since the last stage>" while the list has room (it is
  // capped at 319 characters) and starts the next stage.
  void addStage(const char* name);
  // Whether the line is logged: a record exists, the time step is positive
  // and the record simulates.
  void arm(bool armed) { armed_ = armed; }
  // The simulation's and renderer's state after the render.
  void setRenderFigures(int64_t tiles, uint64_t poolBytes, uint64_t rendererBytes) {
    tiles_ = tiles;
    poolBytes_ = poolBytes;
    rendererBytes_ = rendererBytes;
  }

  // The frame number the line names (by default the in-data's comp frame).
  void setFrame(int32_t frame) { frame_ = frame; }

  const char* stages() const { return stages_; }
  int32_t stagesLength() const { return stagesLength_; }
  int32_t frame() const { return frame_; }

 private:
  static constexpr int32_t kStagesSize = 320;
  const char* name_;
  int32_t frame_ = 0;
  int64_t start_ = 0;
  int64_t stageStart_ = 0;
  char stages_[kStagesSize] = {};
  int32_t stagesLength_ = 0;
  uint64_t freeBeforeMiB_ = 0, totalBeforeMiB_ = 0;
  int64_t tiles_ = -1;
  uint64_t poolBytes_ = 0;
  uint64_t rendererBytes_ = 0;
  bool armed_ = false;
};
