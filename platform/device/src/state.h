// Internal state shared by the parts of the CPU device layer.
#pragma once

#include "nmb/cpu_defs.h"

#include <cstddef>
#include <cstdint>

namespace nmb::detail {

// Sets the calling thread's last error (sticky errors stay) and returns err.
cudaError_t setLastError(cudaError_t err);

// A fault that corrupts the context, as a kernel fault does on a GPU: from now
// on every synchronising call and the last-error queries of every thread
// return `err` (the first one raised wins) until cudaDeviceReset.
void raiseStickyError(cudaError_t err);
// The context's sticky error, cudaSuccess while there is none.
cudaError_t stickyError();

// Accounting of simulated device memory. acquireDeviceBytes applies the test
// hooks (n-th allocation, size limit) and the reported total; it returns false
// when the bytes are not available and then accounts nothing.
bool acquireDeviceBytes(size_t bytes);
void releaseDeviceBytes(size_t bytes);
size_t deviceTotalBytes();
size_t deviceFreeBytes();

// Seed of the shuffled block order (0 = blocks start in order).
uint64_t blockOrderSeed();
// Seed of the order in which a block's threads run between barriers
// (0 = in order, 1 = reversed, anything else = shuffled with that seed).
uint64_t threadOrderSeed();
// True when fresh device memory, arrays, pages and shared memory are filled
// with the poison pattern (0xFF bytes: NaN as float or half).
bool poisonFreshMemory();

// Reported driver version (13020 = CUDA 13.2) and compute capability.
int driverVersion();
int computeCapability();  // major * 10 + minor

// True when the device layer reports at least one device; every device call
// fails with cudaErrorNoDevice otherwise.
bool haveDevice();

// Runs fn after all work issued so far on `stream` (in issue order). In the
// default mode the work runs at once on the calling thread.
struct StreamWork {
  void (*fn)(void* ctx);
  void* ctx;
  void (*dispose)(void* ctx);
};
void enqueue(cudaStream_t stream, StreamWork work);
// True for the default stream handles and streams created and not destroyed.
bool isValidStream(cudaStream_t stream);

// Back to the launch engine's default hooks (part of testing::resetHooks).
void resetLaunchHooks();

// Device allocations (cudaMalloc) are looked up to validate frees and pointer
// attributes; host (pinned) allocations likewise.
bool isDeviceAllocation(const void* ptr, size_t* sizeOut = nullptr);
bool isHostAllocation(const void* ptr);
// True when ptr lies in memory mapped by the virtual-memory functions.
bool isMappedDeviceAddress(const void* ptr);

}  // namespace nmb::detail
