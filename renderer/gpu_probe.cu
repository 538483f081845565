#include "renderer/gpu_probe.h"

#include <cstdio>

// Does nothing: its launch fails when the GPU has no image of this module.
__global__ void nmb_capProbeKernel() {}

int32_t probeCudaCapability() {
  int count = 0;
  const cudaError_t e = cudaGetDeviceCount(&count);
  if (e == cudaErrorInsufficientDriver) {
    cudaGetLastError();
    return kGpuDriverTooOld;
  }
  if (e != cudaSuccess || count == 0) {
    cudaGetLastError();
    return kGpuMissing;
  }
  NMB_LAUNCH(nmb_capProbeKernel, 1, 1, 0, nullptr)();
  const cudaError_t launch = cudaGetLastError();
  cudaDeviceSynchronize();
  cudaGetLastError();
  return launch == cudaErrorNoKernelImageForDevice ? kGpuTooOld : kGpuUsable;
}

bool queryVramBytes(uint64_t* freeBytes, uint64_t* totalBytes) {
  size_t f = 0, t = 0;
  if (cudaMemGetInfo(&f, &t) != cudaSuccess) {
    cudaGetLastError();
    return false;
  }
  if (freeBytes) *freeBytes = f;
  if (totalBytes) *totalBytes = t;
  return true;
}

bool queryVramMiB(uint64_t* freeMiB, uint64_t* totalMiB) {
  uint64_t f = 0, t = 0;
  if (!queryVramBytes(&f, &t)) return false;
  if (freeMiB) *freeMiB = f >> 20;
  if (totalMiB) *totalMiB = t >> 20;
  return true;
}

void formatGpuInfoLine(char* buffer, int size) {
  if (!buffer || size <= 0) return;
  int device = 0, count = 0, driver = 0, runtime = 0;
  if (cudaGetDevice(&device) != cudaSuccess) cudaGetLastError();
  if (cudaGetDeviceCount(&count) != cudaSuccess) cudaGetLastError();
  cudaDeviceProp prop{};
  const cudaError_t e = cudaGetDeviceProperties(&prop, device);
  if (e != cudaSuccess) {
    cudaGetLastError();
    std::snprintf(buffer, static_cast<size_t>(size), "GPU query failed: %s", cudaGetErrorString(e));
    return;
  }
  uint64_t freeMiB = 0, totalMiB = 0;
  queryVramMiB(&freeMiB, &totalMiB);
  if (cudaDriverGetVersion(&driver) != cudaSuccess) cudaGetLastError();
  if (cudaRuntimeGetVersion(&runtime) != cudaSuccess) cudaGetLastError();
  std::snprintf(buffer, static_cast<size_t>(size),
                "GPU[%d/%d]=%s CC=%d.%d VRAM=%zu/%zu MB free | CUDA driver-max=%d.%d built=%d.%d", device, count,
                prop.name, prop.major, prop.minor, static_cast<size_t>(freeMiB), static_cast<size_t>(totalMiB),
                driver / 1000, (driver % 1000) / 10, runtime / 1000, (runtime % 1000) / 10);
}
