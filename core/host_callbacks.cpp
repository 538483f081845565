/*
 * Forwards abort checks and progress reports to the host's optional callbacks and supplies a
 * monotonic millisecond clock.
 */
#include "core/host_callbacks.h"

#include "nmb_host/effect_api.h"

#include <chrono>

std::atomic<int32_t> g_preemptCount{0};

int32_t abortCallback(void* hostContext) {
  // Tested before the null check, so a waiting export also stops a step that runs without a host
  // context.
  if (g_preemptCount.load() > 0) return 1;
  if (!hostContext) return 0;
  auto* in = static_cast<PF_InData*>(hostContext);
  return in->inter.abort && in->inter.abort(in->effect_ref) != 0 ? 1 : 0;
}

void progressCallback(void* hostContext, int32_t current, int32_t total) {
  if (!hostContext || total <= 0) return;
  auto* in = static_cast<PF_InData*>(hostContext);
  if (in->inter.progress) in->inter.progress(in->effect_ref, current, total);
}

int64_t steadyClockMs() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  return static_cast<int64_t>(ns.count() / 1000000);
}
