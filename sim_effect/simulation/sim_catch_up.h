// The catch-up of smart render: brings the instance's simulation from its
// last simulated frame to the requested one. It restarts the simulation when
// the layers, colliders or stacked instances it was simulated with changed,
// when the guide display switched into or out of "Points Only", or when an
// earlier frame is asked for; runs the Pre-Roll warm-up steps of a restarted
// simulation (numbered -(P+1) .. -2, then frame 0); captures the comp again
// for every frame before the requested one; reports progress after 300 ms;
// stops for the host's abort and for an export waiting for the effect (517);
// and latches a fault when a step fails for any other reason.
#pragma once

#include <nmb_host/effect_api.h>

#include <cstdint>

struct FrameRecord;

// Catch-up progress is shown only once a catch-up has run this long.
inline constexpr int64_t kCatchUpProgressAfterMs = 300;

// The frame stepped after `last` (-1 nothing simulated, -2 after the last
// warm-up step) with Pre-Roll `preRoll`: -(preRoll + 1) or 0 after -1, 0
// after -2, else last + 1. Frame -1 is never stepped.
int32_t nextSimFrame(int32_t last, int32_t preRoll);

// The number of nextSimFrame steps from `last` up to `target`.
int32_t plannedSimSteps(int32_t last, int32_t target, int32_t preRoll);

// Sees each frame the catch-up is about to step, in order (a test watches the
// numbering with it); null, the default, watches nothing.
using CatchUpStepWatcher = void (*)(int32_t frame);
void setCatchUpStepWatcher(CatchUpStepWatcher watcher);

// Runs the catch-up for the record of this render (null: nothing to do)
// under g_effectMutex. 0 when the simulation stands at the requested frame,
// could not step (no entry, no solver, a negative time, a latched fault) or
// latched a fault now; otherwise the host's abort or progress error, or 517
// for an export waiting for the effect or an abort inside a step.
PF_Err catchUpSimulation(PF_InData* in, FrameRecord* record);
