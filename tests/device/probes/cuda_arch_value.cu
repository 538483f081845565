// A kernel whose body depends on the architecture's value. The cpu backend
// compiles host and device code in one pass with no __CUDA_ARCH__, so the
// condition would silently drop the body: the build must refuse it.
#include "nmb_cuda.h"

__global__ void archKernel(int* out) {
#if __CUDA_ARCH__ >= 700
  out[threadIdx.x] = 1;
#endif
}
