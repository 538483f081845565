// The system clock as GetTickCount64 gives it, which a test can stop and set.
#pragma once

#include <cstdint>

namespace nmbos {

// Milliseconds since the system started (or the test's clock when set).
uint64_t tickCount64();
// Fixes the clock at ms; it then moves only through advanceClock.
void setClock(uint64_t ms);
void advanceClock(uint64_t ms);
// Back to the real clock.
void useRealClock();

}  // namespace nmbos
