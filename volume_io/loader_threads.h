// Loader threads: the CPU passes of a frame load (leaf walks, averaging,
// apron fill) are cut into contiguous ranges that run on short-lived worker
// threads; each pass starts its threads and joins them before it returns.
// Chunk 0 always runs on the calling thread.
#pragma once

#include <cstdint>
#include <functional>

// Thread count of the loader, fixed on the first call for the life of the
// process: NMB_LOADER_THREADS read like atol; above 0 is the count (no upper
// limit), 0 or text that is not a number gives 1, negative or unset gives
// the hardware thread count clamped to 1..16.
int32_t loaderThreadCount();
// The same rule for a given variable value (null = unset) and a reported
// hardware thread count; loaderThreadCount applies it once.
int32_t loaderThreadCountFor(const char* envValue, uint32_t hardwareThreads);

// Runs body(begin, end) over half-open ranges covering 0 .. itemCount - 1 and
// returns when all are done: min(threads, itemCount / grain) ranges (the
// thread count when grain < 1), serial below two. Should a worker fail to
// start, the ranges it would have run are run on the calling thread.
void parallelForTiles(int64_t itemCount, int64_t grain, const std::function<void(int64_t, int64_t)>& body);
// The same with an explicit thread count (tests and callers that need it).
void parallelForTilesWith(int32_t threads, int64_t itemCount, int64_t grain,
                          const std::function<void(int64_t, int64_t)>& body);
