/*
 * Cuts an index range into contiguous chunks, runs the first on the caller and the others on new
 * threads, and joins those before returning. The usual entry takes its thread count from a value
 * settled once from the environment. Chunks run concurrently, so the body must tolerate parallel
 * calls on disjoint ranges.
 */
#include "volume_io/loader_threads.h"

#include <nmb_os/env.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

int32_t loaderThreadCountFor(const char* envValue, uint32_t hardwareThreads) {
  if (envValue) {
    const long v = std::atol(envValue);
    if (v > 0) return static_cast<int32_t>(std::min<long>(v, INT32_MAX));
    if (v == 0) return 1;
  }
  return static_cast<int32_t>(std::clamp<uint32_t>(hardwareThreads, 1, 16));
}

int32_t loaderThreadCount() {
  // Read through the serialised environment call: a render thread may get
  // here first while the user-interface thread changes the environment.
  static const int32_t count = [] {
    char value[64] = {};
    const bool set = nmbos::envVarIsSet("NMB_LOADER_THREADS");
    if (set) nmbos::getEnvVar("NMB_LOADER_THREADS", value, sizeof value);
    return loaderThreadCountFor(set ? value : nullptr, std::thread::hardware_concurrency());
  }();
  return count;
}

void parallelForTilesWith(int32_t threads, int64_t n, int64_t grain,
                          const std::function<void(int64_t, int64_t)>& body) {
  const int64_t t = std::max<int32_t>(threads, 1);
  const int64_t chunks = grain < 1 ? t : std::min<int64_t>(t, n / grain);
  if (t < 2 || chunks < 2) {
    if (n > 0) body(0, n);
    return;
  }
  // Rounded up so the chunks cover n: 10 items, grain 3 and 8 threads give 3 chunks of size 4, the
  // last holding 2.
  const int64_t size = (n + chunks - 1) / chunks;
  std::vector<std::thread> workers;
  workers.reserve(static_cast<size_t>(chunks - 1));
  int64_t unstarted = -1;  // first range no worker took
  for (int64_t k = 1; k < chunks; ++k) {
    const int64_t begin = k * size;
    const int64_t end = std::min(n, begin + size);
    // Rounding up can use up n early: 5 items in 4 chunks of 2 leave nothing for the fourth, which
    // would begin at 6.
    if (begin >= end) break;
    try {
      // The range is copied since begin and end die with the iteration; body outlives the workers
      // through the join below.
      workers.emplace_back([&body, begin, end] { body(begin, end); });
    } catch (const std::system_error&) {
      unstarted = begin;
      break;
    }
  }
  body(0, std::min(n, size));
  if (unstarted >= 0) {
    for (int64_t begin = unstarted; begin < n; begin += size) body(begin, std::min(n, begin + size));
  }
  for (std::thread& w : workers) w.join();
}

void parallelForTiles(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& body) {
  parallelForTilesWith(loaderThreadCount(), n, grain, body);
}
