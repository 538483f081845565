#include "toy.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

// Checks clampedSum and secondOf; calls tripled without looking at its result.
int main() {
  if (const char* delay = std::getenv("TOY_TEST_DELAY_MS"))
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(delay)));
  volatile int ignored = tripled(7);
  (void)ignored;
  const bool ok = clampedSum(2, 3) == 5 && clampedSum(60, 70) == 100 && secondOf(Pair{1, 2}) == 2;
  std::puts(ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}
