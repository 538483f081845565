/*
 * Serves millisecond ticks from the steady clock, or from a stored value once setClock has fixed
 * the time.
 */
#include "nmb_os/clock.h"

#include <atomic>
#include <chrono>

namespace nmbos {
namespace {
std::atomic<bool> g_fixed{false};
std::atomic<uint64_t> g_now{0};
}  // namespace

uint64_t tickCount64() {
  if (g_fixed.load()) return g_now.load();
  using namespace std::chrono;
  return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void setClock(uint64_t ms) {
  // Stored before the flag, so no reader sees the flag with the old value.
  g_now.store(ms);
  g_fixed.store(true);
}

void advanceClock(uint64_t ms) { g_now.fetch_add(ms); }

void useRealClock() { g_fixed.store(false); }

}  // namespace nmbos
