/*
 * Holds one process-wide byte limit in a relaxed atomic, where zero means unset and selects a
 * default worked out once from physical memory.
 */
#include "volume_io/load_limits.h"

#include <algorithm>
#include <atomic>

#include <unistd.h>

namespace {

std::atomic<uint64_t> g_loadMemoryLimit{0};

uint64_t defaultLimit() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  // A failed sysconf returns -1; that counts as 0 bytes, leaving the 1 GiB floor.
  const uint64_t physical = pages > 0 && pageSize > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize) : 0;
  return std::max<uint64_t>(physical / 2, 1ull << 30);
}

}  // namespace

uint64_t loadMemoryLimit() {
  const uint64_t set = g_loadMemoryLimit.load(std::memory_order_relaxed);
  if (set) return set;
  static const uint64_t fallback = defaultLimit();
  return fallback;
}

void setLoadMemoryLimit(uint64_t bytes) { g_loadMemoryLimit.store(bytes, std::memory_order_relaxed); }
