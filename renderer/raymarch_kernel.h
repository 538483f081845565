// The compiled variants of sparseRaymarchKernel and the ramp globals it
// reads: launch one variant by its index in the variant table, and upload the
// five march ramps on a stream.
#pragma once

#include "nmb_cuda.h"

#include <cstdint>

#include "renderer/ramp_gpu.h"
#include "renderer/raymarch_args.h"

// Smoke, colour range, shadow, fire and fire intensity ramps, in this order.
inline constexpr int32_t kMarchRampCount = 5;

// Launches variant `index` (raymarchVariantIndex) with the pushed shape; the
// launch error, or cudaErrorInvalidValue for an unknown index.
cudaError_t launchRaymarchVariant(int32_t index, dim3 grid, dim3 block, cudaStream_t stream, const RaymarchArgs& a);

// Queues the five 644-byte ramp uploads on `stream`.
cudaError_t uploadMarchRamps(const NMB_RampGpu* const ramps[kMarchRampCount], cudaStream_t stream);
