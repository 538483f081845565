/*
 * Tallies launches in one relaxed atomic per kind, so threads count without locks; out-of-range
 * kinds are ignored and read as 0.
 */
#include "renderer/launch_counts.h"

#include <atomic>

namespace {
std::atomic<uint64_t> g_launches[kRenderLaunchKinds];
}

void noteRenderLaunch(RenderLaunchKind kind) {
  if (kind >= 0 && kind < kRenderLaunchKinds) g_launches[kind].fetch_add(1, std::memory_order_relaxed);
}

uint64_t renderLaunchCount(RenderLaunchKind kind) {
  if (kind < 0 || kind >= kRenderLaunchKinds) return 0;
  return g_launches[kind].load(std::memory_order_relaxed);
}

// Not a snapshot: launches noted during the loop may be missed.
uint64_t renderLaunchTotal() {
  uint64_t total = 0;
  for (const auto& c : g_launches) total += c.load(std::memory_order_relaxed);
  return total;
}
