// A module loaded by path, as a plug-in is: one kernel whose threads each read
// their block's static shared memory before anything of the block wrote it,
// launched by the module itself. The reload test opens and closes it.
#include "nmb_cuda.h"

#define SHARED_MODULE_API extern "C" __attribute__((visibility("default")))

namespace {

constexpr int kThreads = 64;

// Each thread stores what it found in its word, then writes the word, so a
// block that is not given fresh poison reads either the loader's fresh
// storage or the block before it.
__global__ void firstReadKernel(unsigned* seen) {
  __shared__ unsigned words[kThreads];
  const unsigned found = words[threadIdx.x];
  __syncthreads();
  words[threadIdx.x] = blockIdx.x;
  seen[blockIdx.x * kThreads + threadIdx.x] = found;
}

}  // namespace

// How many threads of `blocks` blocks read anything but the poison pattern
// from their static shared memory; -1 when the device failed.
SHARED_MODULE_API int sharedModuleUnpoisonedReads(int blocks) {
  const size_t n = size_t(blocks) * kThreads;
  unsigned* seen = nullptr;
  if (cudaMalloc(&seen, n * sizeof(unsigned)) != cudaSuccess) return -1;
  NMB_LAUNCH(firstReadKernel, blocks, kThreads, 0, nullptr)(seen);
  unsigned* host = new unsigned[n];
  const bool ok = cudaDeviceSynchronize() == cudaSuccess &&
                  cudaMemcpy(host, seen, n * sizeof(unsigned), cudaMemcpyDeviceToHost) == cudaSuccess;
  cudaFree(seen);
  int unpoisoned = 0;
  for (size_t i = 0; i < n; ++i) unpoisoned += host[i] != 0xffffffffu;
  delete[] host;
  return ok ? unpoisoned : -1;
}

// The template address of the module's static shared section in this load.
SHARED_MODULE_API const char* sharedModuleSection() { return __start_nmb_shared; }
