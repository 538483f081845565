// The small services the simulation effect hands to the simulation and the
// renderer: the abort check, the progress report and a steady clock.
#pragma once

#include <atomic>
#include <cstdint>

// Raised by an export while it waits for the effect mutex and lowered once it
// holds it: a running catch-up stops at its next step boundary, and a running
// step at its next sub-step check (abortCallback).
extern std::atomic<int32_t> g_preemptCount;

// 1 when an export waits for the effect mutex (the pre-emption counter is
// above 0); else 0 for a null host context; else 1 when the host's abort
// callback answers non-zero for the effect, 0 otherwise. `hostContext` is the
// host's PF_InData.
int32_t abortCallback(void* hostContext);

// Reports `current` of `total` to the host's progress callback; nothing for a
// null context, a host without the callback or a total of 0 or less.
void progressCallback(void* hostContext, int32_t current, int32_t total);

// The monotonic clock in whole milliseconds.
int64_t steadyClockMs();
