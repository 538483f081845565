// Internal state shared by the parts of the CPU device layer.
#pragma once

#include "nmb/cpu_defs.h"

#include <cstddef>
#include <cstdint>

namespace nmb::detail {

// The runtime version the layer implements (CUDA 13.2); a reported driver
// older than this makes the runtime refuse every device call.
constexpr int kRuntimeVersion = 13020;

// Sets the calling thread's last error (sticky errors stay) and returns err.
cudaError_t setLastError(cudaError_t err);

// A fault that corrupts the context, as a kernel fault does on a GPU: from now
// on every call that uses the context (memory, copies, streams, events,
// launches, synchronisation) and the last-error queries of every thread
// return `err` (the first one raised wins) until cudaDeviceReset.
void raiseStickyError(cudaError_t err);
// The context's sticky error, cudaSuccess while there is none.
cudaError_t stickyError();

// What a device query fails with before doing anything: a driver older than
// the runtime (cudaErrorInsufficientDriver), then no device
// (cudaErrorNoDevice); cudaSuccess otherwise.
cudaError_t deviceError();
// What a call that uses the context fails with: deviceError(), then the
// sticky error.
cudaError_t contextError();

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
constexpr int kPoisonByte = 0xFF;
// Writes `bytes` of poison at the start of the file `fd`.
bool fillWithPoison(int fd, size_t bytes);
// True when streams run their work later on their own workers.
bool deferredStreams();

// Reported driver version (13020 = CUDA 13.2) and compute capability.
int driverVersion();
int computeCapability();  // major * 10 + minor
// Number of devices the hooks report (the driver API sees them whatever the
// driver version).
int reportedDeviceCount();
// A device attribute as cudaDeviceGetAttribute reports it (device valid).
int deviceAttribute(cudaDeviceAttr attr, int device);

// True when the device layer reports at least one device; every device call
// fails with cudaErrorNoDevice otherwise.
bool haveDevice();

// Runs fn after all work issued so far on `stream` (in issue order). In the
// default mode the work runs at once on the calling thread. In deferred mode
// the legacy default stream (null, cudaStreamLegacy, cudaStreamPerThread)
// waits for the work issued before on every blocking stream, and a blocking
// stream waits for the work issued before on the legacy stream; streams made
// with cudaStreamNonBlocking do neither. Returns the position of the work in
// its stream (0 when it ran at once), for waitForWork.
struct StreamWork {
  void (*fn)(void* ctx);
  void* ctx;
  void (*dispose)(void* ctx);
};
uint64_t enqueue(cudaStream_t stream, StreamWork work);
// Blocks until the work at `position` of `stream` (from enqueue) has run.
void waitForWork(cudaStream_t stream, uint64_t position);
// A synchronous call's work: issued on the legacy default stream (so it is
// ordered after earlier work of the blocking streams) and waited for.
void runSynchronously(StreamWork work);
// Waits for the work of every stream (cudaDeviceSynchronize).
void synchronizeAllStreams();
// True for the default stream handles and for streams created and not yet
// destroyed; a destroyed stream's handle stays invalid for good.
bool validStream(cudaStream_t stream);

// Back to the launch engine's hooks as the environment set them (part of
// testing::resetHooks).
void resetLaunchHooks();

// What memory an address lies in. Device-accessible memory is everything but
// Pageable: device allocations, mapped virtual memory, and pinned host memory
// (cudaHostAlloc or cudaHostRegister), which the device reaches directly.
enum class MemoryKind { Pageable, Device, Mapped, Pinned };
// Classifies ptr; *bytesToEnd (optional) gets the bytes from ptr to the end
// of its allocation (SIZE_MAX for pageable and mapped memory, whose extent
// the layer does not bound).
MemoryKind classifyMemory(const void* ptr, size_t* bytesToEnd = nullptr);

// Device allocations (cudaMalloc) are looked up to validate frees and pointer
// attributes; host (pinned or registered) memory likewise. Both look up the
// allocation containing ptr, not only its start.
bool isDeviceAllocation(const void* ptr, size_t* sizeOut = nullptr);
bool isHostAllocation(const void* ptr);
// True when ptr lies in memory mapped by the virtual-memory functions.
bool isMappedDeviceAddress(const void* ptr);

}  // namespace nmb::detail
