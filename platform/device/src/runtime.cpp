// The CUDA runtime on the CPU: one simulated device, its reported
// capabilities and memory accounting, per-thread last errors and the
// context-wide sticky error, the error tables, and the testing hooks.
// Memory, copies, streams and events live in memory.cpp and streams.cpp.
#include "nmb/cpu_runtime.h"
#include "nmb/testing.h"
#include "state.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace nmb::detail {
namespace {

// Unit for the settings given in megabytes: 8192 * kMiB is 8589934592 bytes. It is a size_t, so
// the products are computed at that width and not as int.
constexpr size_t kMiB = size_t(1) << 20;

// Reads a base-10 integer from the environment. Unset, empty or partly numeric text gives the
// fallback: "12" yields 12, while "12MB" and "0x10" stop at a letter, so end is not at the
// terminator and the whole value is ignored.
long long envInteger(const char* name, long long fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  long long x = std::strtoll(v, &end, 10);
  return (end && *end == '\0') ? x : fallback;
}

// The hooks may be set by one thread while others use the device: every
// field is atomic or guarded by `mutex`.
struct DeviceState {
  std::mutex mutex;
  std::atomic<int> deviceCount{1};
  std::atomic<size_t> totalBytes{8192 * kMiB};
  // Counted against totalBytes together with usedBytes, but never changed by acquiring or
  // releasing, so a test can shrink the free memory without allocating anything.
  std::atomic<size_t> externalBytes{0};
  std::atomic<size_t> usedBytes{0};
  uint64_t allocationSerial = 0;  // device allocations attempted so far (mutex)
  uint64_t failAt = 0;            // serial that fails, 0 = off (mutex)
  std::atomic<size_t> failAbove{0};
  std::atomic<uint64_t> blockOrderSeed{0};
  std::atomic<uint64_t> threadOrderSeed{0};
  // On unless NMB_POISON is 0, unlike the other switches here, which start off.
  std::atomic<bool> poison{true};
  std::atomic<bool> deferred{false};
  std::atomic<int> driverVersion{kRuntimeVersion};
  std::atomic<int> computeCapability{75};
  std::atomic<unsigned> deviceFlags{0};
  // Indexed by the integer value of cudaLimit. The length must match the bound of 8 tested in
  // cudaDeviceSetLimit and cudaDeviceGetLimit.
  size_t limits[8] = {1024, 1 << 20, 8 << 20, 2, 2048, 0, 0, 0};  // mutex

  DeviceState() { readEnvironment(); }
  // Runs from the constructor and again from resetHooks, which holds the mutex because failAt is
  // written here. It overwrites the hooks but leaves usedBytes, allocationSerial, limits and
  // deviceFlags alone, so live allocations stay accounted across a reset.
  void readEnvironment() {
    deviceCount = static_cast<int>(envInteger("NMB_DEVICE_COUNT", 1));
    totalBytes = static_cast<size_t>(envInteger("NMB_DEVICE_MEMORY_MB", 8192)) * kMiB;
    externalBytes = static_cast<size_t>(envInteger("NMB_DEVICE_EXTERNAL_MB", 0)) * kMiB;
    long long nth = envInteger("NMB_FAIL_ALLOC_NTH", 0);
    // The serial counts from 1, so 3 makes the third allocation of the process fail. Zero and
    // negative values turn the failure off.
    failAt = nth > 0 ? static_cast<uint64_t>(nth) : 0;
    // A negative setting is raised to 0, which means off. Cast directly to size_t it would become
    // a huge threshold.
    failAbove = static_cast<size_t>(std::max(0LL, envInteger("NMB_FAIL_ALLOC_ABOVE_MB", 0))) * kMiB;
    blockOrderSeed = static_cast<uint64_t>(std::max(0LL, envInteger("NMB_RANDOM_BLOCK_ORDER", 0)));
    threadOrderSeed = static_cast<uint64_t>(std::max(0LL, envInteger("NMB_SHUFFLE_THREADS", 0)));
    poison = envInteger("NMB_POISON", 1) != 0;
    deferred = envInteger("NMB_DEFERRED_STREAMS", 0) != 0;
    driverVersion = static_cast<int>(envInteger("NMB_DRIVER_VERSION", kRuntimeVersion));
    computeCapability = static_cast<int>(envInteger("NMB_COMPUTE_CAPABILITY", 75));
  }
};

// The first call builds the state and so reads the environment. Initialisation of a function-local
// static is thread-safe, so threads may race to be first.
DeviceState& dev() {
  static DeviceState* s = new DeviceState();  // never destroyed: used at exit
  return *s;
}

// Each thread has its own last error, so a failing call on one thread is not seen by
// cudaGetLastError on another. Only the sticky error crosses threads.
thread_local cudaError_t t_lastError = cudaSuccess;
thread_local int t_currentDevice = 0;
// Holds the cudaError_t as an int, where cudaSuccess means no fault. It changes from cudaSuccess
// only through raiseStickyError and goes back only through cudaDeviceReset.
std::atomic<int> g_stickyError{cudaSuccess};

// Every code the layer returns, with the runtime's name and text.
struct ErrorText {
  cudaError_t code;
  const char* name;
  const char* text;
};

// Stringizes the enumerator, so the reported name cannot drift from the code it stands for.
#define NMB_ERROR(code, text) {code, #code, text}
// cudaErrorUnknown must stay the last entry, because findError falls back on the last element. Add
// new codes above it.
const ErrorText kErrors[] = {
    NMB_ERROR(cudaSuccess, "no error"),
    NMB_ERROR(cudaErrorInvalidValue, "invalid argument"),
    NMB_ERROR(cudaErrorMemoryAllocation, "out of memory"),
    NMB_ERROR(cudaErrorInitializationError, "initialization error"),
    NMB_ERROR(cudaErrorCudartUnloading, "driver shutting down"),
    NMB_ERROR(cudaErrorProfilerDisabled, "profiler disabled while using external profiling tool"),
    NMB_ERROR(cudaErrorInvalidConfiguration, "invalid configuration argument"),
    NMB_ERROR(cudaErrorInvalidPitchValue, "invalid pitch argument"),
    NMB_ERROR(cudaErrorInvalidSymbol, "invalid device symbol"),
    NMB_ERROR(cudaErrorInvalidDevicePointer, "invalid device pointer"),
    NMB_ERROR(cudaErrorInvalidTexture, "invalid texture reference"),
    NMB_ERROR(cudaErrorInvalidChannelDescriptor, "invalid channel descriptor"),
    NMB_ERROR(cudaErrorInvalidMemcpyDirection, "invalid copy direction for memcpy"),
    NMB_ERROR(cudaErrorInsufficientDriver, "CUDA driver version is insufficient for CUDA runtime version"),
    NMB_ERROR(cudaErrorNoDevice, "no CUDA-capable device is detected"),
    NMB_ERROR(cudaErrorInvalidDevice, "invalid device ordinal"),
    NMB_ERROR(cudaErrorNoKernelImageForDevice, "no kernel image is available for execution on the device"),
    NMB_ERROR(cudaErrorInvalidResourceHandle, "invalid resource handle"),
    NMB_ERROR(cudaErrorNotReady, "device not ready"),
    NMB_ERROR(cudaErrorIllegalAddress, "an illegal memory access was encountered"),
    NMB_ERROR(cudaErrorLaunchOutOfResources, "too many resources requested for launch"),
    NMB_ERROR(cudaErrorLaunchTimeout, "the launch timed out and was terminated"),
    NMB_ERROR(cudaErrorUnsupportedLimit, "limit is not supported on this architecture"),
    NMB_ERROR(cudaErrorHostMemoryAlreadyRegistered, "part or all of the requested memory range is already mapped"),
    NMB_ERROR(cudaErrorHostMemoryNotRegistered, "pointer does not correspond to a registered memory region"),
    NMB_ERROR(cudaErrorAssert, "device-side assert triggered"),
    NMB_ERROR(cudaErrorIllegalInstruction, "an illegal instruction was encountered"),
    NMB_ERROR(cudaErrorMisalignedAddress, "misaligned address"),
    NMB_ERROR(cudaErrorLaunchFailure, "unspecified launch failure"),
    NMB_ERROR(cudaErrorNotSupported, "operation not supported"),
    NMB_ERROR(cudaErrorUnknown, "unknown error"),
};
#undef NMB_ERROR

// Linear search by code. It returns a reference into the static table, so the name and text
// pointers handed to callers stay valid and must not be freed.
const ErrorText& findError(cudaError_t e) {
  for (const ErrorText& t : kErrors)
    if (t.code == e) return t;
  return kErrors[std::size(kErrors) - 1];  // cudaErrorUnknown
}

}  // namespace

// Success does not clear an earlier error: after a failed call and then a good one,
// cudaGetLastError still reports the failure. Returning err lets callers record and return in one
// statement.
cudaError_t setLastError(cudaError_t err) {
  if (err != cudaSuccess) t_lastError = err;
  return err;
}

void raiseStickyError(cudaError_t err) {
  int none = cudaSuccess;
  // The exchange succeeds only while the value is still cudaSuccess, so when two threads raise
  // faults at once the first one stays and the second is dropped without a lock.
  if (err != cudaSuccess) g_stickyError.compare_exchange_strong(none, static_cast<int>(err));
}

cudaError_t stickyError() { return static_cast<cudaError_t>(g_stickyError.load()); }

cudaError_t deviceError() {
  // The order decides which error wins: with driver version 13010 and no devices the result is
  // cudaErrorInsufficientDriver, not cudaErrorNoDevice.
  if (dev().driverVersion.load() < kRuntimeVersion) return cudaErrorInsufficientDriver;
  if (dev().deviceCount.load() <= 0) return cudaErrorNoDevice;
  return cudaSuccess;
}

cudaError_t contextError() {
  if (cudaError_t e = deviceError()) return e;
  return stickyError();
}

bool haveDevice() { return dev().deviceCount.load() > 0; }
// A negative count set through the hooks or the environment is reported as 0.
int reportedDeviceCount() { return std::max(0, dev().deviceCount.load()); }

bool acquireDeviceBytes(size_t bytes) {
  DeviceState& d = dev();
  std::lock_guard<std::mutex> lock(d.mutex);
  // Counted before any check, so refused attempts also use up a serial. failNthAllocation relies
  // on this to count attempts and not successes.
  ++d.allocationSerial;
  if (d.failAt != 0 && d.allocationSerial == d.failAt) return false;
  const size_t failAbove = d.failAbove.load();
  // The threshold itself still passes: with failAbove at 64 MiB a request of exactly 64 MiB goes
  // on to the capacity check, and one byte more fails.
  if (failAbove != 0 && bytes > failAbove) return false;
  const size_t used = d.usedBytes.load(), total = d.totalBytes.load();
  // Testing bytes against total first rejects a request near SIZE_MAX before it could wrap the
  // sum. With 8192 MiB in total, 8000 used and 100 external, a request for 92 MiB just fits and
  // one for 93 is refused.
  if (bytes > total || used + d.externalBytes.load() + bytes > total) return false;
  d.usedBytes = used + bytes;
  return true;
}

void releaseDeviceBytes(size_t bytes) {
  size_t used = dev().usedBytes.load();
  // A failed exchange reloads used, so the new value is recomputed from the current count. The
  // result is clamped at 0 because an unsigned subtraction would wrap to a huge usage and make
  // later allocations fail.
  while (!dev().usedBytes.compare_exchange_weak(used, used >= bytes ? used - bytes : 0)) {
  }
  // After the successful exchange used still holds the count from before the release, so this
  // detects that more was given back than was accounted: releasing 150 bytes with 100 in use
  // leaves 0 and prints the message.
  if (used < bytes) std::fprintf(stderr, "nmb: device memory released twice (%zu bytes)\n", bytes);
}

int driverVersion() { return dev().driverVersion.load(); }
int computeCapability() { return dev().computeCapability.load(); }

size_t deviceTotalBytes() { return dev().totalBytes.load(); }

size_t deviceFreeBytes() {
  DeviceState& d = dev();
  const size_t used = d.usedBytes.load() + d.externalBytes.load(), total = d.totalBytes.load();
  // The hooks can set the total below what is already in use, so the difference is clamped: a
  // total of 100 MiB with 120 in use reports 0 free.
  return used >= total ? 0 : total - used;
}

uint64_t blockOrderSeed() { return dev().blockOrderSeed.load(); }
uint64_t threadOrderSeed() { return dev().threadOrderSeed.load(); }
bool poisonFreshMemory() { return dev().poison.load(); }
bool deferredStreams() { return dev().deferred.load(); }

namespace {

void fillProperties(cudaDeviceProp* prop, int device) {
  // Fields not assigned below read as zero instead of whatever the caller's struct held.
  std::memset(prop, 0, sizeof(*prop));
  std::snprintf(prop->name, sizeof(prop->name), "NMB CPU Device %d", device);
  prop->totalGlobalMem = dev().totalBytes.load();
  prop->sharedMemPerBlock = 48 * 1024;
  prop->sharedMemPerBlockOptin = 96 * 1024;
  prop->sharedMemPerMultiprocessor = 96 * 1024;
  prop->regsPerBlock = 65536;
  prop->regsPerMultiprocessor = 65536;
  prop->warpSize = 32;
  prop->memPitch = SIZE_MAX;
  prop->maxThreadsPerBlock = 1024;
  prop->maxThreadsDim[0] = 1024;
  prop->maxThreadsDim[1] = 1024;
  prop->maxThreadsDim[2] = 64;
  prop->maxGridSize[0] = 0x7fffffff;
  prop->maxGridSize[1] = 65535;
  prop->maxGridSize[2] = 65535;
  prop->totalConstMem = 64 * 1024;
  // Splits the packed value: 75 gives major 7 and minor 5.
  prop->major = dev().computeCapability.load() / 10;
  prop->minor = dev().computeCapability.load() % 10;
  prop->textureAlignment = 512;
  prop->texturePitchAlignment = 32;
  // hardware_concurrency may return 0 when the count is unknown, so at least one multiprocessor is
  // reported.
  prop->multiProcessorCount = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  prop->maxThreadsPerMultiProcessor = 1024;
  prop->integrated = 0;
  prop->canMapHostMemory = 1;
  prop->concurrentKernels = 1;
  prop->pciDeviceID = device;
  prop->unifiedAddressing = 1;
  prop->memoryBusWidth = 256;
  prop->l2CacheSize = 4 << 20;
  prop->asyncEngineCount = 2;
  prop->maxTexture2D[0] = prop->maxTexture2D[1] = 65536;
  prop->maxTexture3D[0] = prop->maxTexture3D[1] = prop->maxTexture3D[2] = 16384;
}

}  // namespace

// Cases that read p take their value from the same fill as cudaGetDeviceProperties, so a compute
// capability hook shows up in both. The device index is not checked here; cudaDeviceGetAttribute
// does that first.
int deviceAttribute(cudaDeviceAttr attr, int device) {
  cudaDeviceProp p;
  fillProperties(&p, device);
  switch (attr) {
    case cudaDevAttrComputeCapabilityMajor: return p.major;
    case cudaDevAttrComputeCapabilityMinor: return p.minor;
    case cudaDevAttrMultiProcessorCount: return p.multiProcessorCount;
    case cudaDevAttrMaxThreadsPerBlock: return p.maxThreadsPerBlock;
    case cudaDevAttrWarpSize: return p.warpSize;
    case cudaDevAttrMaxSharedMemoryPerBlock: return static_cast<int>(p.sharedMemPerBlock);
    case cudaDevAttrMaxSharedMemoryPerBlockOptin: return static_cast<int>(p.sharedMemPerBlockOptin);
    case cudaDevAttrUnifiedAddressing: return 1;
    case cudaDevAttrPciBusId: return 1;
    case cudaDevAttrPciDeviceId: return device;
    case cudaDevAttrIntegrated: return 0;
    // An attribute without a case reads as 0 and is not an error, so a caller cannot tell it from
    // a real zero.
    default: return 0;
  }
}

}  // namespace nmb::detail

using namespace nmb::detail;

// Returns from the enclosing function on failure. It leaves out the sticky error, so device
// queries and cudaDeviceReset keep working after a fault; calls that must fail then use
// contextError. The do-while makes it a single statement.
#define NMB_REQUIRE_DEVICE() \
  do { if (cudaError_t e_ = deviceError()) return setLastError(e_); } while (0)

extern "C" {

cudaError_t cudaGetDeviceCount(int* count) {
  // The null check comes first because the count is zeroed before the device check: a caller that
  // ignores the error then still reads 0 devices.
  if (!count) return setLastError(cudaErrorInvalidValue);
  *count = 0;
  NMB_REQUIRE_DEVICE();
  *count = reportedDeviceCount();
  return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
  NMB_REQUIRE_DEVICE();
  if (device < 0 || device >= reportedDeviceCount()) return setLastError(cudaErrorInvalidDevice);
  // Affects the calling thread only; other threads keep their own current device, which starts at
  // 0. Memory accounting and hooks are shared by all device indices.
  t_currentDevice = device;
  return cudaSuccess;
}

cudaError_t cudaGetDevice(int* device) {
  NMB_REQUIRE_DEVICE();
  if (!device) return setLastError(cudaErrorInvalidValue);
  *device = t_currentDevice;
  return cudaSuccess;
}

// Flags are recorded whenever they are set, as the runtime does today; the
// scheduling choice must be one of the four the runtime knows.
cudaError_t cudaSetDeviceFlags(unsigned int flags) {
  NMB_REQUIRE_DEVICE();
  const unsigned schedule = flags & cudaDeviceScheduleMask;
  const bool knownSchedule = schedule == cudaDeviceScheduleAuto || schedule == cudaDeviceScheduleSpin ||
                             schedule == cudaDeviceScheduleYield || schedule == cudaDeviceScheduleBlockingSync;
  // Bits outside cudaDeviceMask and unknown scheduling combinations are both refused before the
  // store, so a failed call leaves the previous flags in place.
  if ((flags & ~unsigned(cudaDeviceMask)) != 0 || !knownSchedule) return setLastError(cudaErrorInvalidValue);
  dev().deviceFlags = flags;
  return cudaSuccess;
}

cudaError_t cudaGetDeviceFlags(unsigned int* flags) {
  NMB_REQUIRE_DEVICE();
  if (!flags) return setLastError(cudaErrorInvalidValue);
  *flags = dev().deviceFlags.load() | cudaDeviceMapHost;  // implicit for the runtime
  return cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
  NMB_REQUIRE_DEVICE();
  if (!prop) return setLastError(cudaErrorInvalidValue);
  if (device < 0 || device >= reportedDeviceCount()) return setLastError(cudaErrorInvalidDevice);
  fillProperties(prop, device);
  return cudaSuccess;
}

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) {
  NMB_REQUIRE_DEVICE();
  if (!value) return setLastError(cudaErrorInvalidValue);
  if (device < 0 || device >= reportedDeviceCount()) return setLastError(cudaErrorInvalidDevice);
  *value = deviceAttribute(attr, device);
  return cudaSuccess;
}

cudaError_t cudaMemGetInfo(size_t* freeBytes, size_t* totalBytes) {
  // Unlike the property queries this one uses the context, so it fails after a fault until the
  // device is reset.
  if (cudaError_t e = contextError()) return setLastError(e);
  if (!freeBytes || !totalBytes) return setLastError(cudaErrorInvalidValue);
  *freeBytes = deviceFreeBytes();
  *totalBytes = deviceTotalBytes();
  return cudaSuccess;
}

// The layer behaves as a CUDA 13.2 runtime; the driver version is a hook.
cudaError_t cudaDriverGetVersion(int* version) {
  // There is no device check, so the version can be read even when the driver is too old or no
  // device is reported, which are the cases a program may want to diagnose.
  if (!version) return setLastError(cudaErrorInvalidValue);
  *version = dev().driverVersion.load();
  return cudaSuccess;
}

cudaError_t cudaRuntimeGetVersion(int* version) {
  if (!version) return setLastError(cudaErrorInvalidValue);
  *version = kRuntimeVersion;
  return cudaSuccess;
}

cudaError_t cudaDeviceSynchronize(void) {
  NMB_REQUIRE_DEVICE();
  synchronizeAllStreams();
  // Read after the wait, because queued work may raise the fault while it drains; a check made
  // before would miss it.
  if (cudaError_t e = stickyError()) return setLastError(e);
  return cudaSuccess;
}

cudaError_t cudaDeviceReset(void) {
  NMB_REQUIRE_DEVICE();
  // The queues are drained before the errors are cleared. Otherwise work still running could raise
  // a fault just after the reset and break the fresh context.
  synchronizeAllStreams();
  g_stickyError = cudaSuccess;
  // Clears the calling thread's last error only. Another thread that failed earlier still gets its
  // own error from its next cudaGetLastError.
  t_lastError = cudaSuccess;
  return cudaSuccess;
}

cudaError_t cudaDeviceSetLimit(cudaLimit limit, size_t value) {
  NMB_REQUIRE_DEVICE();
  int i = static_cast<int>(limit);
  // The index goes straight into the array, so values outside 0 to 7 must be stopped here. The
  // limit is then stored as given, without rounding or clamping.
  if (i < 0 || i >= 8) return setLastError(cudaErrorUnsupportedLimit);
  std::lock_guard<std::mutex> lock(dev().mutex);
  dev().limits[i] = value;
  return cudaSuccess;
}

cudaError_t cudaDeviceGetLimit(size_t* value, cudaLimit limit) {
  NMB_REQUIRE_DEVICE();
  int i = static_cast<int>(limit);
  if (!value) return setLastError(cudaErrorInvalidValue);
  if (i < 0 || i >= 8) return setLastError(cudaErrorUnsupportedLimit);
  std::lock_guard<std::mutex> lock(dev().mutex);
  *value = dev().limits[i];
  return cudaSuccess;
}

cudaError_t cudaGetLastError(void) {
  // A sticky error is returned without being consumed, and the thread's own last error stays
  // stored behind it. Without a fault the call reads and clears, so a second call in a row returns
  // cudaSuccess.
  if (cudaError_t sticky = stickyError()) return sticky;
  cudaError_t e = t_lastError;
  t_lastError = cudaSuccess;
  return e;
}

// Same precedence as cudaGetLastError, but nothing is cleared, so repeated calls give the same
// answer until something else changes the error.
cudaError_t cudaPeekAtLastError(void) {
  if (cudaError_t sticky = stickyError()) return sticky;
  return t_lastError;
}

const char* cudaGetErrorName(cudaError_t error) { return findError(error).name; }
const char* cudaGetErrorString(cudaError_t error) { return findError(error).text; }

// Nothing records a profile here: the calls succeed and do nothing.
cudaError_t cudaProfilerStart(void) {
  if (cudaError_t e = contextError()) return setLastError(e);
  return cudaSuccess;
}

cudaError_t cudaProfilerStop(void) {
  if (cudaError_t e = contextError()) return setLastError(e);
  return cudaSuccess;
}

}  // extern "C"

namespace nmb::testing {
void setDeviceCount(int count) { dev().deviceCount = count; }
void setDeviceMemory(size_t totalBytes) { dev().totalBytes = totalBytes; }
void setExternalUsage(size_t bytes) { dev().externalBytes = bytes; }
void failNthAllocation(uint64_t n) {
  std::lock_guard<std::mutex> lock(dev().mutex);
  // The caller counts from now while failAt is an absolute serial: after 10 attempts, n = 3 sets
  // 13 and the third attempt from here fails. The serial only rises, so the failure happens once.
  dev().failAt = n == 0 ? 0 : dev().allocationSerial + n;
}
void failAllocationsAbove(size_t bytes) { dev().failAbove = bytes; }
void setRandomBlockOrder(uint64_t seed) { dev().blockOrderSeed = seed; }
void setShuffledThreadOrder(uint64_t seed) { dev().threadOrderSeed = seed; }
void setPoisonFreshMemory(bool on) { dev().poison = on; }
void setDriverVersion(int version) { dev().driverVersion = version; }
// Packs the pair as fillProperties unpacks it: 8 and 6 become 86. The minor number must be a
// single digit, since 8 and 12 would give 92 and read back as 9.2.
void setComputeCapability(int major, int minor) { dev().computeCapability = major * 10 + minor; }
void setDeferredStreams(bool on) {
  // Must come before the flag is cleared: synchronizeAllStreams returns at once when deferred mode
  // is off, so queued work would be left running while new work already executes on the calling
  // thread.
  if (!on) synchronizeAllStreams();
  dev().deferred = on;
}
// Back to what the layer started with: the environment's settings, so a
// strict run (shuffled order, deferred streams) stays strict after a test
// resets its own hooks. The n-th allocation failure is one-shot and stays off.
void resetHooks() {
  // Drained while the old deferred setting still holds, since readEnvironment may switch it off,
  // and before the mutex is taken, so queued work that needs the mutex cannot deadlock with this
  // wait.
  synchronizeAllStreams();
  DeviceState& d = dev();
  std::lock_guard<std::mutex> lock(d.mutex);
  d.readEnvironment();
  // Has to follow readEnvironment, which sets failAt again from NMB_FAIL_ALLOC_NTH.
  d.failAt = 0;
  d.deviceFlags = 0;
  // Called with the mutex held, so it must not lock it again: std::mutex is not recursive.
  resetLaunchHooks();
}
// Counts only bytes acquired and not yet released; the external usage is left out, so a test can
// compare it before and after to find leaks.
size_t deviceBytesInUse() { return dev().usedBytes.load(); }
}  // namespace nmb::testing
