// The CUDA runtime on the CPU: one simulated device whose memory is host
// memory, per-thread last errors, streams that run their work in issue order,
// events, symbol copies, and the testing hooks.
#include "nmb/cpu_runtime.h"
#include "nmb/testing.h"
#include "state.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace nmb::detail {
namespace {

constexpr size_t kMiB = size_t(1) << 20;
constexpr size_t kAllocAlign = 256;

long long envInteger(const char* name, long long fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  long long x = std::strtoll(v, &end, 10);
  return (end && *end == '\0') ? x : fallback;
}

struct DeviceState {
  std::mutex mutex;
  int deviceCount = 1;
  size_t totalBytes = 8192 * kMiB;
  size_t externalBytes = 0;
  std::atomic<size_t> usedBytes{0};
  uint64_t allocationSerial = 0;  // device allocations attempted so far
  uint64_t failAt = 0;            // serial that fails (0 = off)
  size_t failAbove = 0;
  std::atomic<uint64_t> blockOrderSeed{0};
  std::atomic<uint64_t> threadOrderSeed{0};
  std::atomic<bool> poison{true};
  std::atomic<bool> deferred{false};
  int driverVersion = 13020;
  int computeCapability = 75;
  size_t limits[8] = {1024, 1 << 20, 8 << 20, 2, 2048, 0, 0, 0};
  std::map<uintptr_t, size_t> deviceAllocs;  // start -> size
  std::unordered_set<const void*> hostAllocs;

  DeviceState() { readEnvironment(); }
  void readEnvironment() {
    deviceCount = static_cast<int>(envInteger("NMB_DEVICE_COUNT", 1));
    totalBytes = static_cast<size_t>(envInteger("NMB_DEVICE_MEMORY_MB", 8192)) * kMiB;
    externalBytes = static_cast<size_t>(envInteger("NMB_DEVICE_EXTERNAL_MB", 0)) * kMiB;
    long long nth = envInteger("NMB_FAIL_ALLOC_NTH", 0);
    failAt = nth > 0 ? static_cast<uint64_t>(nth) : 0;
    failAbove = static_cast<size_t>(std::max(0LL, envInteger("NMB_FAIL_ALLOC_ABOVE_MB", 0))) * kMiB;
    blockOrderSeed = static_cast<uint64_t>(std::max(0LL, envInteger("NMB_RANDOM_BLOCK_ORDER", 0)));
    threadOrderSeed = static_cast<uint64_t>(std::max(0LL, envInteger("NMB_SHUFFLE_THREADS", 0)));
    poison = envInteger("NMB_POISON", 1) != 0;
    deferred = envInteger("NMB_DEFERRED_STREAMS", 0) != 0;
    driverVersion = static_cast<int>(envInteger("NMB_DRIVER_VERSION", 13020));
    computeCapability = static_cast<int>(envInteger("NMB_COMPUTE_CAPABILITY", 75));
  }
};

DeviceState& dev() {
  static DeviceState* s = new DeviceState();  // never destroyed: used at exit
  return *s;
}

thread_local cudaError_t t_lastError = cudaSuccess;
thread_local int t_currentDevice = 0;

}  // namespace

std::atomic<int> g_stickyError{cudaSuccess};

cudaError_t setLastError(cudaError_t err) {
  if (err != cudaSuccess) t_lastError = err;
  return err;
}

void raiseStickyError(cudaError_t err) {
  int none = cudaSuccess;
  if (err != cudaSuccess) g_stickyError.compare_exchange_strong(none, static_cast<int>(err));
}

cudaError_t stickyError() { return static_cast<cudaError_t>(g_stickyError.load()); }

bool haveDevice() { return dev().deviceCount > 0; }

bool acquireDeviceBytes(size_t bytes) {
  DeviceState& d = dev();
  std::lock_guard<std::mutex> lock(d.mutex);
  ++d.allocationSerial;
  if (d.failAt != 0 && d.allocationSerial == d.failAt) return false;
  if (d.failAbove != 0 && bytes > d.failAbove) return false;
  size_t used = d.usedBytes.load();
  if (bytes > d.totalBytes || used + d.externalBytes + bytes > d.totalBytes) return false;
  d.usedBytes = used + bytes;
  return true;
}

void releaseDeviceBytes(size_t bytes) {
  size_t used = dev().usedBytes.load();
  while (!dev().usedBytes.compare_exchange_weak(used, used >= bytes ? used - bytes : 0)) {
  }
  if (used < bytes) std::fprintf(stderr, "nmb: device memory released twice (%zu bytes)\n", bytes);
}

int driverVersion() { return dev().driverVersion; }
int computeCapability() { return dev().computeCapability; }

size_t deviceTotalBytes() { return dev().totalBytes; }

size_t deviceFreeBytes() {
  DeviceState& d = dev();
  size_t used = d.usedBytes.load() + d.externalBytes;
  return used >= d.totalBytes ? 0 : d.totalBytes - used;
}

uint64_t blockOrderSeed() { return dev().blockOrderSeed.load(); }
uint64_t threadOrderSeed() { return dev().threadOrderSeed.load(); }
bool poisonFreshMemory() { return dev().poison.load(); }

bool isDeviceAllocation(const void* ptr, size_t* sizeOut) {
  DeviceState& d = dev();
  std::lock_guard<std::mutex> lock(d.mutex);
  auto it = d.deviceAllocs.upper_bound(reinterpret_cast<uintptr_t>(ptr));
  if (it == d.deviceAllocs.begin()) return false;
  --it;
  uintptr_t p = reinterpret_cast<uintptr_t>(ptr);
  if (p >= it->first && p < it->first + std::max<size_t>(it->second, 1)) {
    if (sizeOut) *sizeOut = it->second;
    return true;
  }
  return false;
}

bool isHostAllocation(const void* ptr) {
  DeviceState& d = dev();
  std::lock_guard<std::mutex> lock(d.mutex);
  return d.hostAllocs.count(ptr) != 0;
}

}  // namespace nmb::detail

// ---- streams ------------------------------------------------------------------
// In the default mode a stream's work runs at once, on the calling thread, so
// work on one stream trivially runs in issue order and every copy has taken
// its bytes when the call returns. In deferred mode every stream has a worker
// that runs its queue later; synchronous calls wait for all streams first, as
// the legacy default stream does.
struct CUstream_st {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<nmb::detail::StreamWork> queue;
  bool busy = false;
  bool stop = false;
  std::thread worker;
  unsigned flags = 0;

  void start() {
    worker = std::thread([this] {
      std::unique_lock<std::mutex> lock(mutex);
      for (;;) {
        cv.wait(lock, [this] { return stop || !queue.empty(); });
        if (queue.empty() && stop) return;
        nmb::detail::StreamWork w = queue.front();
        queue.pop_front();
        busy = true;
        lock.unlock();
        w.fn(w.ctx);
        if (w.dispose) w.dispose(w.ctx);
        lock.lock();
        busy = false;
        cv.notify_all();
      }
    });
  }
  void drain() {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [this] { return queue.empty() && !busy; });
  }
  bool idle() {
    std::lock_guard<std::mutex> lock(mutex);
    return queue.empty() && !busy;
  }
  void shutdown() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop = true;
    }
    cv.notify_all();
    if (worker.joinable()) worker.join();
  }
};

struct CUevent_st {
  std::atomic<bool> recorded{false};
  std::atomic<bool> complete{false};
  std::chrono::steady_clock::time_point when{};
  unsigned flags = 0;
};

namespace nmb::detail {
namespace {

std::mutex g_streamsMutex;
std::unordered_set<CUstream_st*>& liveStreams() {
  static auto* s = new std::unordered_set<CUstream_st*>();
  return *s;
}
std::unordered_set<CUevent_st*>& liveEvents() {
  static auto* s = new std::unordered_set<CUevent_st*>();
  return *s;
}
CUstream_st* defaultStream() {
  static CUstream_st* s = [] {
    auto* st = new CUstream_st();
    return st;
  }();
  return s;
}

bool validStream(cudaStream_t s) {
  if (s == nullptr || s == cudaStreamLegacy || s == cudaStreamPerThread) return true;
  std::lock_guard<std::mutex> lock(g_streamsMutex);
  return liveStreams().count(s) != 0;
}

CUstream_st* resolve(cudaStream_t s) {
  if (s == nullptr || s == cudaStreamLegacy || s == cudaStreamPerThread) return defaultStream();
  return s;
}

void drainAll() {
  if (!dev().deferred) return;
  std::vector<CUstream_st*> all;
  {
    std::lock_guard<std::mutex> lock(g_streamsMutex);
    all.assign(liveStreams().begin(), liveStreams().end());
  }
  all.push_back(defaultStream());
  for (CUstream_st* s : all) s->drain();
}

}  // namespace

bool isValidStream(cudaStream_t stream) { return validStream(stream); }

void enqueue(cudaStream_t stream, StreamWork work) {
  if (!dev().deferred) {
    work.fn(work.ctx);
    if (work.dispose) work.dispose(work.ctx);
    return;
  }
  CUstream_st* s = resolve(stream);
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    if (!s->worker.joinable()) s->start();
    s->queue.push_back(work);
  }
  s->cv.notify_all();
}

}  // namespace nmb::detail

using namespace nmb::detail;

namespace {
#define NMB_REQUIRE_DEVICE() \
  do { if (!haveDevice()) return setLastError(cudaErrorNoDevice); } while (0)

bool validKind(cudaMemcpyKind kind) {
  return kind == cudaMemcpyHostToHost || kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToHost ||
         kind == cudaMemcpyDeviceToDevice || kind == cudaMemcpyDefault;
}

// Work item that copies bytes; `owned` holds a snapshot of pageable source
// bytes taken at the call.
struct CopyWork {
  void* dst;
  const void* src;
  size_t dpitch, spitch, width, height;
  std::vector<unsigned char> owned;
  static void run(void* p) {
    auto* c = static_cast<CopyWork*>(p);
    const unsigned char* src = c->owned.empty() ? static_cast<const unsigned char*>(c->src) : c->owned.data();
    if (c->height == 1) {
      std::memmove(c->dst, src, c->width);
      return;
    }
    for (size_t row = 0; row < c->height; ++row)
      std::memmove(static_cast<unsigned char*>(c->dst) + row * c->dpitch, src + row * c->spitch, c->width);
  }
  static void dispose(void* p) { delete static_cast<CopyWork*>(p); }
};

cudaError_t issueCopy(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width, size_t height,
                      cudaMemcpyKind kind, cudaStream_t stream, bool async) {
  NMB_REQUIRE_DEVICE();
  if (!validKind(kind)) return setLastError(cudaErrorInvalidMemcpyDirection);
  if (width == 0 || height == 0) return cudaSuccess;
  if (!dst || !src) return setLastError(cudaErrorInvalidValue);
  if (height > 1 && (dpitch < width || spitch < width)) return setLastError(cudaErrorInvalidPitchValue);
  if (!validStream(stream)) return setLastError(cudaErrorInvalidResourceHandle);
  auto* work = new CopyWork{dst, src, dpitch, spitch, width, height, {}};
  if (!async) {
    drainAll();
    CopyWork::run(work);
    CopyWork::dispose(work);
    return cudaSuccess;
  }
  // An asynchronous copy from pageable host memory takes its bytes at the
  // call: the caller may reuse the buffer (often a local) at once.
  if (dev().deferred && (kind == cudaMemcpyHostToDevice || kind == cudaMemcpyHostToHost ||
                         (kind == cudaMemcpyDefault && !isDeviceAllocation(src) && !isHostAllocation(src)))) {
    if (!isHostAllocation(src)) {
      size_t bytes = (height - 1) * spitch + width;
      work->owned.assign(static_cast<const unsigned char*>(src), static_cast<const unsigned char*>(src) + bytes);
      work->spitch = spitch;
    }
  }
  enqueue(stream, {&CopyWork::run, work, &CopyWork::dispose});
  return cudaSuccess;
}

struct SetWork {
  void* dst;
  int value;
  size_t count;
  static void run(void* p) {
    auto* w = static_cast<SetWork*>(p);
    std::memset(w->dst, w->value, w->count);
  }
  static void dispose(void* p) { delete static_cast<SetWork*>(p); }
};

}  // namespace

extern "C" {

cudaError_t cudaGetDeviceCount(int* count) {
  if (!count) return setLastError(cudaErrorInvalidValue);
  *count = std::max(0, dev().deviceCount);
  if (*count == 0) return setLastError(cudaErrorNoDevice);
  return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
  NMB_REQUIRE_DEVICE();
  if (device < 0 || device >= dev().deviceCount) return setLastError(cudaErrorInvalidDevice);
  t_currentDevice = device;
  return cudaSuccess;
}

cudaError_t cudaGetDevice(int* device) {
  NMB_REQUIRE_DEVICE();
  if (!device) return setLastError(cudaErrorInvalidValue);
  *device = t_currentDevice;
  return cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
  NMB_REQUIRE_DEVICE();
  if (!prop) return setLastError(cudaErrorInvalidValue);
  if (device < 0 || device >= dev().deviceCount) return setLastError(cudaErrorInvalidDevice);
  std::memset(prop, 0, sizeof(*prop));
  std::snprintf(prop->name, sizeof(prop->name), "NMB CPU Device %d", device);
  prop->totalGlobalMem = dev().totalBytes;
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
  prop->major = dev().computeCapability / 10;
  prop->minor = dev().computeCapability % 10;
  prop->textureAlignment = 512;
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
  prop->maxTexture3D[0] = prop->maxTexture3D[1] = prop->maxTexture3D[2] = 16384;
  return cudaSuccess;
}

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) {
  NMB_REQUIRE_DEVICE();
  if (!value) return setLastError(cudaErrorInvalidValue);
  if (device < 0 || device >= dev().deviceCount) return setLastError(cudaErrorInvalidDevice);
  cudaDeviceProp p;
  cudaGetDeviceProperties(&p, device);
  switch (attr) {
    case cudaDevAttrComputeCapabilityMajor: *value = p.major; break;
    case cudaDevAttrComputeCapabilityMinor: *value = p.minor; break;
    case cudaDevAttrMultiProcessorCount: *value = p.multiProcessorCount; break;
    case cudaDevAttrMaxThreadsPerBlock: *value = p.maxThreadsPerBlock; break;
    case cudaDevAttrWarpSize: *value = p.warpSize; break;
    case cudaDevAttrMaxSharedMemoryPerBlock: *value = static_cast<int>(p.sharedMemPerBlock); break;
    case cudaDevAttrMaxSharedMemoryPerBlockOptin: *value = static_cast<int>(p.sharedMemPerBlockOptin); break;
    case cudaDevAttrUnifiedAddressing: *value = 1; break;
    case cudaDevAttrPciBusId: *value = 1; break;
    case cudaDevAttrPciDeviceId: *value = device; break;
    case cudaDevAttrIntegrated: *value = 0; break;
    default: *value = 0; break;
  }
  return cudaSuccess;
}

cudaError_t cudaMemGetInfo(size_t* freeBytes, size_t* totalBytes) {
  NMB_REQUIRE_DEVICE();
  if (!freeBytes || !totalBytes) return setLastError(cudaErrorInvalidValue);
  *freeBytes = deviceFreeBytes();
  *totalBytes = deviceTotalBytes();
  return cudaSuccess;
}

// The layer behaves as a CUDA 13.2 driver and runtime.
cudaError_t cudaDriverGetVersion(int* version) {
  if (!version) return setLastError(cudaErrorInvalidValue);
  *version = dev().driverVersion;
  return cudaSuccess;
}

cudaError_t cudaRuntimeGetVersion(int* version) {
  if (!version) return setLastError(cudaErrorInvalidValue);
  *version = 13020;
  return cudaSuccess;
}

cudaError_t cudaDeviceSynchronize(void) {
  NMB_REQUIRE_DEVICE();
  drainAll();
  if (cudaError_t e = stickyError()) return setLastError(e);
  return cudaSuccess;
}

cudaError_t cudaDeviceReset(void) {
  NMB_REQUIRE_DEVICE();
  drainAll();
  g_stickyError = cudaSuccess;
  t_lastError = cudaSuccess;
  return cudaSuccess;
}

cudaError_t cudaDeviceSetLimit(cudaLimit limit, size_t value) {
  NMB_REQUIRE_DEVICE();
  int i = static_cast<int>(limit);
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
  if (cudaError_t sticky = stickyError()) return sticky;
  cudaError_t e = t_lastError;
  t_lastError = cudaSuccess;
  return e;
}

cudaError_t cudaPeekAtLastError(void) {
  if (cudaError_t sticky = stickyError()) return sticky;
  return t_lastError;
}

const char* cudaGetErrorName(cudaError_t error) {
  switch (error) {
#define NMB_NAME(e) case e: return #e;
    NMB_NAME(cudaSuccess)
    NMB_NAME(cudaErrorInvalidValue)
    NMB_NAME(cudaErrorMemoryAllocation)
    NMB_NAME(cudaErrorInitializationError)
    NMB_NAME(cudaErrorInvalidConfiguration)
    NMB_NAME(cudaErrorInvalidPitchValue)
    NMB_NAME(cudaErrorInvalidSymbol)
    NMB_NAME(cudaErrorInvalidMemcpyDirection)
    NMB_NAME(cudaErrorInvalidDevicePointer)
    NMB_NAME(cudaErrorInvalidTexture)
    NMB_NAME(cudaErrorInvalidChannelDescriptor)
    NMB_NAME(cudaErrorInvalidDevice)
    NMB_NAME(cudaErrorNoDevice)
    NMB_NAME(cudaErrorInvalidResourceHandle)
    NMB_NAME(cudaErrorNotReady)
    NMB_NAME(cudaErrorLaunchFailure)
    NMB_NAME(cudaErrorLaunchOutOfResources)
    NMB_NAME(cudaErrorUnsupportedLimit)
    NMB_NAME(cudaErrorInsufficientDriver)
    NMB_NAME(cudaErrorIllegalAddress)
    NMB_NAME(cudaErrorNotSupported)
    NMB_NAME(cudaErrorUnknown)
#undef NMB_NAME
    default: return "cudaErrorUnknown";
  }
}

const char* cudaGetErrorString(cudaError_t error) {
  switch (error) {
    case cudaSuccess: return "no error";
    case cudaErrorInvalidValue: return "invalid argument";
    case cudaErrorMemoryAllocation: return "out of memory";
    case cudaErrorInitializationError: return "initialization error";
    case cudaErrorInvalidConfiguration: return "invalid configuration argument";
    case cudaErrorInvalidPitchValue: return "invalid pitch argument";
    case cudaErrorInvalidSymbol: return "invalid device symbol";
    case cudaErrorInvalidMemcpyDirection: return "invalid copy direction for memcpy";
    case cudaErrorInvalidDevicePointer: return "invalid device pointer";
    case cudaErrorInvalidTexture: return "invalid texture reference";
    case cudaErrorInvalidChannelDescriptor: return "invalid channel descriptor";
    case cudaErrorInvalidDevice: return "invalid device ordinal";
    case cudaErrorNoDevice: return "no CUDA-capable device is detected";
    case cudaErrorInvalidResourceHandle: return "invalid resource handle";
    case cudaErrorNotReady: return "device not ready";
    case cudaErrorLaunchFailure: return "unspecified launch failure";
    case cudaErrorLaunchOutOfResources: return "too many resources requested for launch";
    case cudaErrorUnsupportedLimit: return "limit is not supported on this architecture";
    case cudaErrorInsufficientDriver: return "CUDA driver version is insufficient for CUDA runtime version";
    case cudaErrorIllegalAddress: return "an illegal memory access was encountered";
    case cudaErrorNotSupported: return "operation not supported";
    default: return "unknown error";
  }
}

cudaError_t cudaPointerGetAttributes(cudaPointerAttributes* attributes, const void* ptr) {
  NMB_REQUIRE_DEVICE();
  if (!attributes) return setLastError(cudaErrorInvalidValue);
  std::memset(attributes, 0, sizeof(*attributes));
  if (isDeviceAllocation(ptr) || isMappedDeviceAddress(ptr)) {
    attributes->type = cudaMemoryTypeDevice;
    attributes->device = t_currentDevice;
    attributes->devicePointer = const_cast<void*>(ptr);
  } else if (isHostAllocation(ptr)) {
    attributes->type = cudaMemoryTypeHost;
    attributes->hostPointer = const_cast<void*>(ptr);
    attributes->devicePointer = const_cast<void*>(ptr);
  } else {
    attributes->type = cudaMemoryTypeUnregistered;
    attributes->device = -2;
  }
  return cudaSuccess;
}

cudaError_t cudaMalloc(void** devPtr, size_t size) {
  NMB_REQUIRE_DEVICE();
  if (!devPtr) return setLastError(cudaErrorInvalidValue);
  *devPtr = nullptr;
  if (size == 0) return cudaSuccess;
  size_t rounded = (size + kAllocAlign - 1) & ~(kAllocAlign - 1);
  if (rounded < size || !acquireDeviceBytes(rounded)) return setLastError(cudaErrorMemoryAllocation);
  void* p = std::aligned_alloc(kAllocAlign, rounded);
  if (!p) {
    releaseDeviceBytes(rounded);
    return setLastError(cudaErrorMemoryAllocation);
  }
  {
    std::lock_guard<std::mutex> lock(dev().mutex);
    dev().deviceAllocs[reinterpret_cast<uintptr_t>(p)] = rounded;
  }
  *devPtr = p;
  return cudaSuccess;
}

cudaError_t cudaFree(void* devPtr) {
  if (!devPtr) return cudaSuccess;
  NMB_REQUIRE_DEVICE();
  size_t size = 0;
  {
    std::lock_guard<std::mutex> lock(dev().mutex);
    auto it = dev().deviceAllocs.find(reinterpret_cast<uintptr_t>(devPtr));
    if (it == dev().deviceAllocs.end()) return setLastError(cudaErrorInvalidValue);
    size = it->second;
    dev().deviceAllocs.erase(it);
  }
  drainAll();  // cudaFree synchronises with the device
  std::free(devPtr);
  releaseDeviceBytes(size);
  return cudaSuccess;
}

cudaError_t cudaHostAlloc(void** pHost, size_t size, unsigned int flags) {
  NMB_REQUIRE_DEVICE();
  (void)flags;
  if (!pHost) return setLastError(cudaErrorInvalidValue);
  *pHost = nullptr;
  if (size == 0) return cudaSuccess;
  void* p = std::aligned_alloc(4096, (size + 4095) & ~size_t(4095));
  if (!p) return setLastError(cudaErrorMemoryAllocation);
  std::lock_guard<std::mutex> lock(dev().mutex);
  dev().hostAllocs.insert(p);
  *pHost = p;
  return cudaSuccess;
}

cudaError_t cudaMallocHost(void** ptr, size_t size) { return cudaHostAlloc(ptr, size, 0); }

cudaError_t cudaFreeHost(void* ptr) {
  if (!ptr) return cudaSuccess;
  NMB_REQUIRE_DEVICE();
  {
    std::lock_guard<std::mutex> lock(dev().mutex);
    if (dev().hostAllocs.erase(ptr) == 0) return setLastError(cudaErrorInvalidValue);
  }
  drainAll();
  std::free(ptr);
  return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
  return issueCopy(dst, count, src, count, count, 1, kind, nullptr, false);
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind, cudaStream_t stream) {
  return issueCopy(dst, count, src, count, count, 1, kind, stream, true);
}

cudaError_t cudaMemcpy2D(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width, size_t height,
                         cudaMemcpyKind kind) {
  return issueCopy(dst, dpitch, src, spitch, width, height, kind, nullptr, false);
}

cudaError_t cudaMemcpy2DAsync(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width,
                              size_t height, cudaMemcpyKind kind, cudaStream_t stream) {
  return issueCopy(dst, dpitch, src, spitch, width, height, kind, stream, true);
}

cudaError_t cudaMemset(void* devPtr, int value, size_t count) {
  NMB_REQUIRE_DEVICE();
  if (count == 0) return cudaSuccess;
  if (!devPtr) return setLastError(cudaErrorInvalidValue);
  drainAll();
  std::memset(devPtr, value, count);
  return cudaSuccess;
}

cudaError_t cudaMemsetAsync(void* devPtr, int value, size_t count, cudaStream_t stream) {
  NMB_REQUIRE_DEVICE();
  if (count == 0) return cudaSuccess;
  if (!devPtr) return setLastError(cudaErrorInvalidValue);
  if (!validStream(stream)) return setLastError(cudaErrorInvalidResourceHandle);
  enqueue(stream, {&SetWork::run, new SetWork{devPtr, value, count}, &SetWork::dispose});
  return cudaSuccess;
}

cudaError_t nmbMemcpyToSymbol(void* symbol, size_t symbolSize, const void* src, size_t count, size_t offset,
                              cudaMemcpyKind kind, cudaStream_t stream, int async) {
  NMB_REQUIRE_DEVICE();
  if (!symbol) return setLastError(cudaErrorInvalidSymbol);
  if (offset > symbolSize || count > symbolSize - offset) return setLastError(cudaErrorInvalidValue);
  if (kind != cudaMemcpyHostToDevice && kind != cudaMemcpyDeviceToDevice && kind != cudaMemcpyDefault)
    return setLastError(cudaErrorInvalidMemcpyDirection);
  return issueCopy(static_cast<char*>(symbol) + offset, count, src, count, count, 1, kind, stream, async != 0);
}

cudaError_t nmbMemcpyFromSymbol(void* dst, const void* symbol, size_t symbolSize, size_t count, size_t offset,
                                cudaMemcpyKind kind, cudaStream_t stream, int async) {
  NMB_REQUIRE_DEVICE();
  if (!symbol) return setLastError(cudaErrorInvalidSymbol);
  if (offset > symbolSize || count > symbolSize - offset) return setLastError(cudaErrorInvalidValue);
  if (kind != cudaMemcpyDeviceToHost && kind != cudaMemcpyDeviceToDevice && kind != cudaMemcpyDefault)
    return setLastError(cudaErrorInvalidMemcpyDirection);
  return issueCopy(dst, count, static_cast<const char*>(symbol) + offset, count, count, 1, kind, stream,
                   async != 0);
}

cudaError_t cudaStreamCreate(cudaStream_t* stream) { return cudaStreamCreateWithFlags(stream, 0); }

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags) {
  NMB_REQUIRE_DEVICE();
  if (!stream) return setLastError(cudaErrorInvalidValue);
  auto* s = new CUstream_st();
  s->flags = flags;
  std::lock_guard<std::mutex> lock(g_streamsMutex);
  liveStreams().insert(s);
  *stream = s;
  return cudaSuccess;
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
  NMB_REQUIRE_DEVICE();
  if (stream == nullptr || stream == cudaStreamLegacy || stream == cudaStreamPerThread)
    return setLastError(cudaErrorInvalidResourceHandle);
  {
    std::lock_guard<std::mutex> lock(g_streamsMutex);
    if (liveStreams().erase(stream) == 0) return setLastError(cudaErrorInvalidResourceHandle);
  }
  // Work already issued still completes, as on the device.
  stream->drain();
  stream->shutdown();
  delete stream;
  return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  NMB_REQUIRE_DEVICE();
  if (!validStream(stream)) return setLastError(cudaErrorInvalidResourceHandle);
  if (dev().deferred) {
    if (resolve(stream) == defaultStream()) drainAll();
    else resolve(stream)->drain();
  }
  if (cudaError_t e = stickyError()) return setLastError(e);
  return cudaSuccess;
}

cudaError_t cudaStreamQuery(cudaStream_t stream) {
  NMB_REQUIRE_DEVICE();
  if (!validStream(stream)) return setLastError(cudaErrorInvalidResourceHandle);
  return resolve(stream)->idle() ? cudaSuccess : cudaErrorNotReady;
}

cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int) {
  NMB_REQUIRE_DEVICE();
  if (!validStream(stream) || !event) return setLastError(cudaErrorInvalidResourceHandle);
  if (!dev().deferred) return cudaSuccess;
  struct Wait {
    static void run(void* p) {
      auto* e = static_cast<CUevent_st*>(p);
      while (e->recorded && !e->complete) std::this_thread::yield();
    }
  };
  enqueue(stream, {&Wait::run, event, nullptr});
  return cudaSuccess;
}

cudaError_t cudaEventCreate(cudaEvent_t* event) { return cudaEventCreateWithFlags(event, 0); }

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags) {
  NMB_REQUIRE_DEVICE();
  if (!event) return setLastError(cudaErrorInvalidValue);
  auto* e = new CUevent_st();
  e->flags = flags;
  std::lock_guard<std::mutex> lock(g_streamsMutex);
  liveEvents().insert(e);
  *event = e;
  return cudaSuccess;
}

cudaError_t cudaEventDestroy(cudaEvent_t event) {
  NMB_REQUIRE_DEVICE();
  {
    std::lock_guard<std::mutex> lock(g_streamsMutex);
    if (!event || liveEvents().erase(event) == 0) return setLastError(cudaErrorInvalidResourceHandle);
  }
  while (event->recorded && !event->complete) std::this_thread::yield();
  delete event;
  return cudaSuccess;
}

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
  NMB_REQUIRE_DEVICE();
  {
    std::lock_guard<std::mutex> lock(g_streamsMutex);
    if (!event || liveEvents().count(event) == 0) return setLastError(cudaErrorInvalidResourceHandle);
  }
  if (!validStream(stream)) return setLastError(cudaErrorInvalidResourceHandle);
  event->complete = false;
  event->recorded = true;
  struct Stamp {
    static void run(void* p) {
      auto* e = static_cast<CUevent_st*>(p);
      e->when = std::chrono::steady_clock::now();
      e->complete = true;
    }
  };
  enqueue(stream, {&Stamp::run, event, nullptr});
  return cudaSuccess;
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
  NMB_REQUIRE_DEVICE();
  if (!event) return setLastError(cudaErrorInvalidResourceHandle);
  while (event->recorded && !event->complete) std::this_thread::yield();
  return cudaSuccess;
}

cudaError_t cudaEventQuery(cudaEvent_t event) {
  NMB_REQUIRE_DEVICE();
  if (!event) return setLastError(cudaErrorInvalidResourceHandle);
  return (!event->recorded || event->complete) ? cudaSuccess : cudaErrorNotReady;
}

cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end) {
  NMB_REQUIRE_DEVICE();
  if (!ms) return setLastError(cudaErrorInvalidValue);
  if (!start || !end) return setLastError(cudaErrorInvalidResourceHandle);
  if (!start->recorded || !end->recorded) return setLastError(cudaErrorInvalidResourceHandle);
  if (!start->complete || !end->complete) return cudaErrorNotReady;
  if ((start->flags | end->flags) & cudaEventDisableTiming) return setLastError(cudaErrorInvalidResourceHandle);
  *ms = std::chrono::duration<float, std::milli>(end->when - start->when).count();
  return cudaSuccess;
}

}  // extern "C"

namespace nmb::testing {
void setDeviceCount(int count) { dev().deviceCount = count; }
void setDeviceMemory(size_t totalBytes) { dev().totalBytes = totalBytes; }
void setExternalUsage(size_t bytes) { dev().externalBytes = bytes; }
void failNthAllocation(uint64_t n) {
  std::lock_guard<std::mutex> lock(dev().mutex);
  dev().failAt = n == 0 ? 0 : dev().allocationSerial + n;
}
void failAllocationsAbove(size_t bytes) { dev().failAbove = bytes; }
void setRandomBlockOrder(uint64_t seed) { dev().blockOrderSeed = seed; }
void setShuffledThreadOrder(uint64_t seed) { dev().threadOrderSeed = seed; }
void setPoisonFreshMemory(bool on) { dev().poison = on; }
void setDriverVersion(int version) { dev().driverVersion = version; }
void setComputeCapability(int major, int minor) { dev().computeCapability = major * 10 + minor; }
void setDeferredStreams(bool on) {
  if (!on) drainAll();
  dev().deferred = on;
}
void resetHooks() {
  drainAll();
  DeviceState& d = dev();
  d.deviceCount = 1;
  d.totalBytes = 8192 * kMiB;
  d.externalBytes = 0;
  d.failAt = 0;
  d.failAbove = 0;
  d.blockOrderSeed = 0;
  d.threadOrderSeed = 0;
  d.poison = true;
  d.deferred = false;
  d.driverVersion = 13020;
  d.computeCapability = 75;
  resetLaunchHooks();
}
size_t deviceBytesInUse() { return dev().usedBytes.load(); }
}  // namespace nmb::testing
