// GPU capability probe and GPU information: whether this machine can run the
// renderer's GPU code at all (and why not), a one-line description of the
// GPU for the log, and the free and total video memory.
#pragma once

#include "nmb_cuda.h"

#include <cstdint>

enum GpuCapability : int32_t {
  kGpuUsable = 0,
  kGpuDriverTooOld = 1,   // the driver is older than the runtime
  kGpuMissing = 2,        // no CUDA device
  kGpuTooOld = 3,         // no compiled image of this module for the GPU
};

// One of GpuCapability. Every CUDA error it provokes is cleared before it
// returns.
int32_t probeCudaCapability();

// "GPU[%d/%d]=%s CC=%d.%d VRAM=%zu/%zu MB free | CUDA driver-max=%d.%d
// built=%d.%d", or "GPU query failed: %s" when the device properties cannot
// be read; truncated to `size` as snprintf does. Nothing for a null buffer
// or a size <= 0.
void formatGpuInfoLine(char* buffer, int size);

// Free and total device memory in MiB into each non-null output; false (and
// the outputs untouched) when the query fails.
bool queryVramMiB(uint64_t* freeMiB, uint64_t* totalMiB);
// The same in bytes.
bool queryVramBytes(uint64_t* freeBytes, uint64_t* totalBytes);

#if defined(NMB_DEVICE_CODE)
__global__ void nmb_capProbeKernel();
#endif
