// nmb_cuda.h - the one header every .cu file includes first.
//
// Gives the CUDA runtime and driver API, the kernel launch macro and the
// device intrinsics on either backend:
//   * under nvcc (__CUDACC__): the real toolkit headers;
//   * otherwise: the CPU device layer of platform/device, which implements the
//     same names with the same semantics on worker threads.
//
// Launch a kernel with
//     NMB_LAUNCH(kernel, grid, block, sharedBytes, stream)(args...);
// A templated kernel is launched through a function pointer so that the commas
// of its template arguments stay out of the macro:
//     auto k = haloFillKernel<__half, 2>;
//     NMB_LAUNCH(k, grid, block, 0, stream)(...);
// Dynamic shared memory is declared with NMB_DYNAMIC_SHARED(type, name).
// NMB_DEVICE_CODE is defined where device code can be compiled (nvcc, or any
// file of the cpu backend); headers guard their device-only helpers with it
// so host-only .cpp files of the cuda backend can include them.
#pragma once

#if defined(__CUDACC__) || defined(NMB_GPU_BACKEND_CUDA)

// The real toolkit. Host-only .cpp files of the cuda backend get the runtime
// API too; kernels and launches live in .cu files.
#include <cuda.h>
#include <cuda_runtime.h>
#include <cuda_fp16.h>
#include <cuda_profiler_api.h>

#define NMB_BACKEND_CUDA 1
#if defined(__CUDACC__)
#define NMB_DEVICE_CODE 1
#define NMB_LAUNCH(kernel, grid, block, sharedBytes, stream) \
  kernel<<<(grid), (block), (sharedBytes), (stream)>>>
#define NMB_DYNAMIC_SHARED(type, name) extern __shared__ type name[]
#endif

#else  // CPU device layer

#define NMB_BACKEND_CPU 1
#define NMB_DEVICE_CODE 1
#include "nmb/cpu_defs.h"
#include "nmb/cpu_runtime.h"
#include "nmb/cpu_half.h"
#include "nmb/cpu_intrinsics.h"
#include "nmb/cpu_texture.h"
#include "nmb/cpu_launch.h"

#endif
