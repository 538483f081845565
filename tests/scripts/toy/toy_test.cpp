#include "toy.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

// Checks clampedSum and secondOf; calls tripled without looking at its result.
// TOY_TEST_DELAY_MS holds a failing run that long (time to interrupt the sweep).
int main() {
  volatile int ignored = tripled(7);
  (void)ignored;
  const bool ok = clampedSum(2, 3) == 5 && clampedSum(60, 70) == 100 && secondOf(Pair{1, 2}) == 2;
  const char* delay = std::getenv("TOY_TEST_DELAY_MS");
  if (!ok && delay)
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(delay)));
  std::puts(ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}
