/*
 * Makes one blocking upload; once the stream exists, it is synced and destroyed whether or not the
 * copy call succeeded.
 */
#include "sim_effect/capture/device_upload.h"

#include "core/gpu_memory.h"

bool uploadOnOwnStream(void* device, const void* host, uint64_t bytes) {
  if (!device || !host) return false;
  CudaStreamHolder holder{createCudaStream()};
  if (!holder.stream) return false;
  const bool ok = copyHostToDeviceAsync(device, host, bytes, &holder) == cudaSuccess;
  syncCudaStream(&holder);
  destroyCudaStream(&holder);
  return ok;
}
