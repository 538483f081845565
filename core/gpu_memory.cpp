/*
 * Wraps the CUDA driver and runtime calls for device choice, one shared primary context, plain
 * allocations, stream-ordered copies and the stack limit. retainGpuContext takes the single
 * context reference, makeGpuContextCurrent binds it to other threads and releaseGpuContext gives
 * it back. The context with its device and the cached stack-limit result each have their own
 * mutex, and the two are never held together. Allocation, stream creation and the count and memory
 * queries clear the runtime error they raise, so a later checkCudaError does not report it.
 */
#include "nmb_cuda.h"

#include "core/gpu_memory.h"

#include <atomic>
#include <mutex>

namespace {

std::atomic<int32_t> g_deviceOrdinal{0};

// The primary context retained by the page pool, kept until global setdown.
std::mutex g_contextMutex;
CUcontext g_retainedContext = nullptr;
CUdevice g_retainedDevice = 0;

std::mutex g_stackLimitMutex;
bool g_stackLimitCached = false;
GpuStackLimitInfo g_stackLimitInfo;

constexpr uint64_t kStackTrimFloor = 1024;  // limits below this are left alone

}  // namespace

int32_t selectCudaDevice(int32_t hostDeviceIndex) {
  int count = 0;
  if (cudaGetDeviceCount(&count) != cudaSuccess) {
    cudaGetLastError();  // a failed count query leaves no pending error behind
    count = 0;
  }
  // An index outside the device range falls back to 0: with two devices, 1 is kept while 2 and -1
  // become 0. With no device, 0 is stored as well, so only the returned count tells the caller.
  g_deviceOrdinal.store(hostDeviceIndex >= 0 && hostDeviceIndex < count ? hostDeviceIndex : 0);
  return count;
}

int32_t getCudaDevice() { return g_deviceOrdinal.load(); }

// The driver counts retains, so only the first successful call takes one, matching the one release
// in releaseGpuContext. Later calls ignore the device argument and bind the context already held,
// because the current context is a per-thread setting.
bool retainGpuContext(CUdevice device) {
  std::lock_guard<std::mutex> lock(g_contextMutex);
  if (!g_retainedContext) {
    CUcontext ctx = nullptr;
    if (cuDevicePrimaryCtxRetain(&ctx, device) != CUDA_SUCCESS || !ctx) return false;
    g_retainedContext = ctx;
    g_retainedDevice = device;
  }
  return cuCtxSetCurrent(g_retainedContext) == CUDA_SUCCESS;
}

bool hasRetainedGpuContext() {
  std::lock_guard<std::mutex> lock(g_contextMutex);
  return g_retainedContext != nullptr;
}

bool queryGpuContextState(int32_t device, GpuContextState& state) {
  state = GpuContextState{};
  if (cuInit(0) != CUDA_SUCCESS) return false;
  int version = 0;
  if (cuDriverGetVersion(&version) != CUDA_SUCCESS) return false;
  state.driverVersion = version;
  CUdevice dev = 0;
  if (cuDeviceGet(&dev, device) != CUDA_SUCCESS) return false;
  unsigned int flags = 0;
  int active = 0;
  if (cuDevicePrimaryCtxGetState(dev, &flags, &active) != CUDA_SUCCESS) return false;
  state.primaryActive = active != 0;
  state.primaryFlags = flags;
  CUcontext current = nullptr;
  if (cuCtxGetCurrent(&current) != CUDA_SUCCESS) return false;
  state.hasCurrent = current != nullptr;
  std::lock_guard<std::mutex> lock(g_contextMutex);
  // Without the null test, a thread with no context would match an empty g_retainedContext.
  state.currentIsRetained = current != nullptr && current == g_retainedContext;
  return true;
}

void makeGpuContextCurrent() {
  std::lock_guard<std::mutex> lock(g_contextMutex);
  if (g_retainedContext) cuCtxSetCurrent(g_retainedContext);
}

void releaseGpuContext() {
  std::lock_guard<std::mutex> lock(g_contextMutex);
  if (!g_retainedContext) return;
  cuDevicePrimaryCtxRelease(g_retainedDevice);
  g_retainedContext = nullptr;
  g_retainedDevice = 0;
}

void* trackedMalloc(uint64_t bytes) {
  void* ptr = nullptr;
  if (cudaMalloc(&ptr, static_cast<size_t>(bytes)) != cudaSuccess) {
    cudaGetLastError();  // the caller reports the missing buffer itself
    return nullptr;
  }
  return ptr;
}

void trackedFree(void* ptr) {
  if (ptr) cudaFree(ptr);
}

// A failed query yields 0 for both values, so a total of 0 means unknown. Either pointer may be
// null.
void queryVramFreeTotal(uint64_t* freeBytes, uint64_t* totalBytes) {
  size_t f = 0, t = 0;
  if (cudaMemGetInfo(&f, &t) != cudaSuccess) {
    cudaGetLastError();
    f = 0;
    t = 0;
  }
  if (freeBytes) *freeBytes = f;
  if (totalBytes) *totalBytes = t;
}

// Reads the stream through the holder's address, which works only while the stream is its first
// member. A null holder gives the null stream, CUDA's default one.
cudaStream_t holderStream(const void* holder) {
  return holder ? *static_cast<const cudaStream_t*>(holder) : nullptr;
}

cudaStream_t createCudaStream() {
  cudaStream_t s = nullptr;
  if (cudaStreamCreate(&s) != cudaSuccess) {
    cudaGetLastError();
    return nullptr;
  }
  return s;
}

void destroyCudaStream(void* holder) {
  if (!holder) return;
  cudaStream_t& s = *static_cast<cudaStream_t*>(holder);
  if (s) cudaStreamDestroy(s);
  // Written through the reference, so the holder forgets the stream and a second call does
  // nothing.
  s = nullptr;
}

void syncCudaStream(void* holder) {
  if (cudaStream_t s = holderStream(holder)) cudaStreamSynchronize(s);
}

cudaError_t copyHostToDeviceAsync(void* dst, const void* src, uint64_t bytes, void* holder) {
  return cudaMemcpyAsync(dst, src, bytes, cudaMemcpyHostToDevice, holderStream(holder));
}

cudaError_t copyDeviceToHostAsync(void* dst, const void* src, uint64_t bytes, void* holder) {
  return cudaMemcpyAsync(dst, src, bytes, cudaMemcpyDeviceToHost, holderStream(holder));
}

cudaError_t copyDeviceToDeviceAsync(void* dst, const void* src, uint64_t bytes, void* holder) {
  return cudaMemcpyAsync(dst, src, bytes, cudaMemcpyDeviceToDevice, holderStream(holder));
}

cudaError_t memsetDeviceAsync(void* ptr, int32_t value, uint64_t bytes, void* holder) {
  return cudaMemsetAsync(ptr, value, bytes, holderStream(holder));
}

bool checkCudaError(std::string* text) {
  cudaError_t err = cudaGetLastError();
  if (err == cudaSuccess) return true;
  if (text) *text = cudaGetErrorString(err);
  return false;
}

uint64_t gpuStackLimitTarget(int32_t computeMajor) { return computeMajor < 12 ? 448 : 816; }

GpuStackLimitInfo trimGpuStackLimit(int32_t device) {
  std::lock_guard<std::mutex> lock(g_stackLimitMutex);
  if (g_stackLimitCached) return g_stackLimitInfo;

  GpuStackLimitInfo info;
  CUdevice dev = 0;
  unsigned int flags = 0;
  int active = 0;
  // The active test comes before the retain, since retaining an inactive primary context would
  // create it.
  if (cuInit(0) != CUDA_SUCCESS || cuDeviceGet(&dev, device) != CUDA_SUCCESS ||
      cuDevicePrimaryCtxGetState(dev, &flags, &active) != CUDA_SUCCESS || !active) {
    return GpuStackLimitInfo{};
  }
  CUcontext ctx = nullptr;
  if (cuDevicePrimaryCtxRetain(&ctx, dev) != CUDA_SUCCESS) return GpuStackLimitInfo{};

  int major = 0;
  cuDeviceGetAttribute(&major, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR, dev);
  info.targetLimit = gpuStackLimitTarget(major);

  if (cuCtxPushCurrent(ctx) == CUDA_SUCCESS) {
    size_t limit = 0;
    if (cuCtxGetLimit(&limit, CU_LIMIT_STACK_SIZE) == CUDA_SUCCESS) {
      info.queried = true;
      info.limitBefore = info.limitAfter = limit;
      // With compute major 8 the target is 448: a limit of 1024 is lowered, while 1000 stays
      // because it is under the floor.
      if (limit >= kStackTrimFloor && limit > info.targetLimit &&
          cuCtxSetLimit(CU_LIMIT_STACK_SIZE, info.targetLimit) == CUDA_SUCCESS) {
        info.lowered = true;
        size_t after = 0;
        if (cuCtxGetLimit(&after, CU_LIMIT_STACK_SIZE) == CUDA_SUCCESS) info.limitAfter = after;
      }
    }
    CUcontext popped = nullptr;
    cuCtxPopCurrent(&popped);
  }
  cuDevicePrimaryCtxRelease(dev);

  // Cached once the limit could be read, even when it was not lowered; after a failed read the
  // next call tries again.
  if (info.queried) {
    g_stackLimitInfo = info;
    g_stackLimitCached = true;
  }
  return info;
}
