/*
 * Walks the host's devices in index order and stops at the first match, with ordinal 0 as the
 * answer when a step before the walk fails.
 */
#include "effect_kit/state/host_gpu_device.h"

#include <nmb_host/suite_handler.h>

#include <cstdint>

int32_t hostCudaDeviceOrdinal(const PF_InData* in) {
  if (!in || !in->pica_basicP) return 0;
  SuiteScope<PF_GPUDeviceSuite1> gpu(in->pica_basicP, kPFGPUDeviceSuite, kPFGPUDeviceSuiteVersion1, nullptr);
  if (!gpu.get() || !gpu->GetDeviceCount || !gpu->GetDeviceInfo) return 0;
  A_u_long count = 0;
  if (gpu->GetDeviceCount(in->effect_ref, &count) != PF_Err_NONE) return 0;
  for (A_u_long i = 0; i < count; ++i) {
    PF_GPUDeviceInfo info{};
    // A device whose record cannot be read is passed over; the search goes on.
    if (gpu->GetDeviceInfo(in->effect_ref, i, &info) != PF_Err_NONE) continue;
    if (info.device_framework == PF_GPU_Framework_CUDA && info.compatibleB)
      return int32_t(reinterpret_cast<intptr_t>(info.devicePV));
  }
  return 0;
}
