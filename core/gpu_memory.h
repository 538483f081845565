// GPU memory layer: device choice, the retained primary context, plain device
// allocations, per-simulation streams with their copies and fills, free and
// total device memory, the pending-error check and the stack-limit trim.
// Every call may come from any host thread.
#pragma once

#include "nmb_cuda.h"

#include <cstdint>
#include <string>

// A stream holder is any standard-layout record whose first member is a
// cudaStream_t (null = none): the solver and the renderer embed one. The
// stream helpers take the holder, not the bare stream.
struct CudaStreamHolder {
  cudaStream_t stream = nullptr;
};

// Result of the one-time stack-limit trim.
struct GpuStackLimitInfo {
  bool lowered = false;      // the limit was set to the target
  bool queried = false;      // the current limit could be read
  uint64_t limitBefore = 0;  // bytes per thread before the trim
  uint64_t limitAfter = 0;   // read back after the trim (limitBefore when nothing was set)
  uint64_t targetLimit = 0;  // 448 or 816 bytes
};

// Device and context.
int32_t selectCudaDevice(int32_t hostDeviceIndex);
int32_t getCudaDevice();
void makeGpuContextCurrent();
void releaseGpuContext();
// Retains the primary context of `device` unless one is retained already and
// makes it current; used by the page pool's initialisation.
bool retainGpuContext(CUdevice device);
bool hasRetainedGpuContext();

// The driver's view of a device's primary context, for diagnostics.
struct GpuContextState {
  bool primaryActive = false;      // the device's primary context exists
  uint32_t primaryFlags = 0;       // its flags
  bool hasCurrent = false;         // a context is current on the calling thread
  bool currentIsRetained = false;  // and it is the primary context this module retained
  int32_t driverVersion = 0;       // driver API version (13020 = 13.2)
};
// Initialises the driver API and fills `state` for device ordinal `device`;
// false (state partly filled) when a driver call fails. Retains nothing.
bool queryGpuContextState(int32_t device, GpuContextState& state);

// Memory.
void* trackedMalloc(uint64_t bytes);
void trackedFree(void* ptr);
void queryVramFreeTotal(uint64_t* freeBytes, uint64_t* totalBytes);

// Streams.
cudaStream_t createCudaStream();
void destroyCudaStream(void* holder);
void syncCudaStream(void* holder);
cudaStream_t holderStream(const void* holder);
cudaError_t copyHostToDeviceAsync(void* dst, const void* src, uint64_t bytes, void* holder);
cudaError_t copyDeviceToHostAsync(void* dst, const void* src, uint64_t bytes, void* holder);
cudaError_t copyDeviceToDeviceAsync(void* dst, const void* src, uint64_t bytes, void* holder);
cudaError_t memsetDeviceAsync(void* ptr, int32_t value, uint64_t bytes, void* holder);

// Takes and clears the pending runtime error; true when there was none,
// otherwise the error string goes into text (when given).
bool checkCudaError(std::string* text);

// The per-thread stack limit the trim aims for on a device of this compute
// capability major number.
uint64_t gpuStackLimitTarget(int32_t computeMajor);
// Lowers the device's per-thread stack limit once per process. An inactive
// primary context skips it without caching, so a later call tries again.
GpuStackLimitInfo trimGpuStackLimit(int32_t device);
