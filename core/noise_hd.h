// Inline marker of the noise functions shared by host and device code (the
// emitter noises, the force noises and the render detail noises), so one
// definition of each noise serves the CPU spawners, the kernels and the
// tests that compare them.
#pragma once

#include "nmb_cuda.h"

#if !defined(NMB_NOISE_HD)
#if defined(NMB_BACKEND_CUDA)
#define NMB_NOISE_HD __host__ __device__ __forceinline__
#else
#define NMB_NOISE_HD inline
#endif
#endif
