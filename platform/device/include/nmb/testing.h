// Test hooks of the CPU device layer. Each has an environment variable too,
// read once when the layer starts:
//   NMB_DEVICE_COUNT        number of devices (0 exercises the no-GPU path)
//   NMB_DEVICE_MEMORY_MB    reported total device memory (default 8192)
//   NMB_DEVICE_EXTERNAL_MB  memory reported as used by other processes
//   NMB_FAIL_ALLOC_NTH      the N-th device allocation from start fails (1-based)
//   NMB_FAIL_ALLOC_ABOVE_MB device allocations larger than this fail
//   NMB_RANDOM_BLOCK_ORDER  run blocks in a shuffled order (value = seed)
//   NMB_SHUFFLE_THREADS     run a block's threads between barriers reversed (1)
//                           or shuffled (any other value = seed)
//   NMB_POISON              0 leaves fresh memory unpoisoned (benchmarks only)
//   NMB_DEFERRED_STREAMS    run each stream's work later, on its own worker
//   NMB_DRIVER_VERSION      reported driver version (default 13020, CUDA 13.2);
//                           older makes device calls fail with
//                           cudaErrorInsufficientDriver
//   NMB_COMPUTE_CAPABILITY  reported compute capability as major*10+minor (75)
//   NMB_FAIL_LAUNCH_NTH     the N-th kernel launch from start faults (1-based):
//                           a sticky cudaErrorLaunchFailure, as a crashed kernel
//   NMB_CHECK_WARPS         0 lets a shuffle read a lane outside its mask
//                           unreported (on by default: a launch failure)
//   NMB_CHECK_RACES         1 checks for shared-memory races: the first
//                           launches of each kernel run one block twice, in
//                           opposite thread orders, and fail if they disagree
//
// With the real CUDA runtime (cuda backend) the hooks do nothing: tests are
// only compiled and linked there, never run.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__CUDACC__) || defined(NMB_GPU_BACKEND_CUDA)
namespace nmb::testing {
inline void setDeviceCount(int) {}
inline void setDeviceMemory(size_t) {}
inline void setExternalUsage(size_t) {}
inline void failNthAllocation(uint64_t) {}
inline void failAllocationsAbove(size_t) {}
inline void setRandomBlockOrder(uint64_t) {}
inline void setShuffledThreadOrder(uint64_t) {}
inline void setPoisonFreshMemory(bool) {}
inline void setDeferredStreams(bool) {}
inline void setDriverVersion(int) {}
inline void setComputeCapability(int, int) {}
inline void failNthLaunch(uint64_t) {}
inline void setWarpChecks(bool) {}
inline void setRaceChecks(bool) {}
inline void resetHooks() {}
inline size_t deviceBytesInUse() { return 0; }
inline size_t eventsHeld() { return 0; }
}  // namespace nmb::testing
#else
#include "nmb/cpu_defs.h"

namespace nmb::testing {
NMB_API void setDeviceCount(int count);
NMB_API void setDeviceMemory(size_t totalBytes);
// Memory that other processes hold: lowers the reported free memory.
NMB_API void setExternalUsage(size_t bytes);
// The n-th device allocation (cudaMalloc, cuMemCreate, mipmapped arrays)
// from now fails with out-of-memory; 0 switches it off.
NMB_API void failNthAllocation(uint64_t n);
// Device allocations of more than `bytes` fail; 0 switches it off.
NMB_API void failAllocationsAbove(size_t bytes);
// Shuffle the order in which blocks of a launch are started (0 = in order).
NMB_API void setRandomBlockOrder(uint64_t seed);
// Run a block's threads between barriers reversed (1) or shuffled (any other
// seed); 0 runs them in order.
NMB_API void setShuffledThreadOrder(uint64_t seed);
// Fill fresh device memory, arrays, pages and shared memory with 0xFF bytes
// (on by default; benchmarks switch it off).
NMB_API void setPoisonFreshMemory(bool on);
// Streams run their work later on their own worker (catches a missing
// synchronisation); off by default.
NMB_API void setDeferredStreams(bool on);
// Reported driver version (13020 = CUDA 13.2) and compute capability.
NMB_API void setDriverVersion(int version);
NMB_API void setComputeCapability(int major, int minor);
// The n-th kernel launch from now faults instead of running: the launch call
// succeeds and the sticky cudaErrorLaunchFailure shows at the next
// synchronisation, as a crashed kernel's does. 0 switches it off.
NMB_API void failNthLaunch(uint64_t n);
// Checking of warp operations: a shuffle reading a lane outside its mask (or
// one that has returned) and a mask that leaves out the calling lane fail the
// launch (on by default).
NMB_API void setWarpChecks(bool on);
// Shared-memory race checking (off by default; the strict pass of ./test
// switches it on): the first launches of each kernel in the process run
// their first block a second time, in a forked copy of the process, with
// every thread order reversed; where the block's shared memory at a
// __syncthreads or at its end differs between the two (or only one run
// faults), the launch fails with cudaErrorLaunchFailure naming the kernel.
NMB_API void setRaceChecks(bool on);
// Back to the values the layer started with: the environment's settings or
// the defaults (so a strict run stays strict); the n-th allocation and launch
// failures are switched off.
NMB_API void resetHooks();
// Device bytes in use by this process (allocations, physical pages, arrays).
NMB_API size_t deviceBytesInUse();
// Event objects the layer holds: created and not destroyed, or destroyed
// with a record or wait still queued on them.
NMB_API size_t eventsHeld();
}  // namespace nmb::testing
#endif
