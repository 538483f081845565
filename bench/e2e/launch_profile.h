// Kernel launch profile of a benchmark program on the CPU device layer: every
// kernel launch of the program is counted and timed by kernel, and named from
// the program's own symbol table. Streams run their work at the launch unless
// deferred, so a launch's time is its kernel's time. The fixed cost of a
// launch is measured with an empty kernel, which gives the share of time the
// device layer spends launching rather than running kernel code.
#pragma once

#include <cstdint>
#include <map>
#include <string>

struct KernelTotals {
  uint64_t launches = 0;
  uint64_t threads = 0;  // threads of all blocks of all launches
  double ms = 0.0;
};

// Totals since the program started (or since resetLaunchProfile), by the
// kernel's demangled name without its parameter list.
std::map<std::string, KernelTotals> launchProfileByKernel();
KernelTotals launchProfileTotal();
void resetLaunchProfile();

// Cost of launching an empty kernel: per launch and per thread (ms), from
// timed launches of an empty kernel at two sizes. Leaves the profile as it was.
struct LaunchCost {
  double msPerLaunch = 0.0;
  double msPerThread = 0.0;
};
LaunchCost measureLaunchCost();

// The launch overhead of `totals` by the measured cost (ms).
inline double launchOverheadMs(const KernelTotals& totals, const LaunchCost& cost) {
  return static_cast<double>(totals.launches) * cost.msPerLaunch + static_cast<double>(totals.threads) * cost.msPerThread;
}
