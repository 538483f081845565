#include "nmb_cuda.h"

#include "solver/continuity_scale.h"
#include "solver/transport_sampling.h"

using namespace transport;

__global__ void __launch_bounds__(1024)
    continuityScaleKernel(const int32_t* activeList, const __half* velX, const __half* velY, const __half* velZ,
                          __half* channel0, __half* channel1, __half* channel2, __half* channel3, __half* channel4,
                          float dt, float maxExponent, int32_t expansionOnly, int32_t useStaggered,
                          NmbAdvectSurfaces surfaces, const uint64_t* slotKeys, float surfaceOffset,
                          float surfaceWidth) {
  const int32_t slot = activeList[blockIdx.x];
  const int32_t x = threadIdx.x, y = threadIdx.y;
  const __half* vx = tileCore(velX, slot);
  const __half* vy = tileCore(velY, slot);
  const __half* vz = tileCore(velZ, slot);
  __half* channels[5] = {channel0, channel1, channel2, channel3, channel4};
#pragma unroll
  for (int32_t k = 0; k < 5; ++k)
    if (channels[k] != nullptr) channels[k] = tileCore(channels[k], slot);
  const SurfaceFrame frame = surfaceFrame(surfaces, slotKeys, slot);
  for (int32_t z = 0; z < kTileSize; ++z) {
    const int32_t i = at(x, y, z);
    float div;
    if (useStaggered) {
      div = (load(vx, i + 1) - load(vx, i)) + (load(vy, i + kRow) - load(vy, i)) + (load(vz, i + kPlane) - load(vz, i));
    } else {
      div = 0.5f * ((load(vx, i + 1) - load(vx, i - 1)) + (load(vy, i + kRow) - load(vy, i - kRow)) +
                    (load(vz, i + kPlane) - load(vz, i - kPlane)));
    }
    if (frame.active) {
      const float dist = surfaceDistance(frame.ox + static_cast<float>(x) + 0.5f, frame.oy + static_cast<float>(y) + 0.5f,
                                         frame.oz + static_cast<float>(z) + 0.5f, surfaces);
      div *= clampf((dist - surfaceOffset) / surfaceWidth, 0.0f, 1.0f);
    }
    float e = dt * div;
    if (expansionOnly && e < 0.0f) e = 0.0f;
    e = clampf(e, -maxExponent, maxExponent);
    const float scale = expf(-e);
#pragma unroll
    for (int32_t k = 0; k < 5; ++k)
      if (channels[k] != nullptr) store(channels[k], i, scale * load(channels[k], i));
  }
}

cudaError_t launchContinuityScale(int32_t activeCount, const int32_t* activeList, const __half* velX,
                                  const __half* velY, const __half* velZ, __half* const channels[5], float dt,
                                  float maxExponent, int32_t expansionOnly, int32_t useStaggered,
                                  const NmbAdvectSurfaces& surfaces, const uint64_t* slotKeys, float surfaceOffset,
                                  float surfaceWidth, cudaStream_t stream) {
  if (activeCount <= 0) return cudaSuccess;
  NMB_LAUNCH(continuityScaleKernel, activeCount, dim3(kBlockEdge, kBlockEdge), 0, stream)
  (activeList, velX, velY, velZ, channels[0], channels[1], channels[2], channels[3], channels[4], dt, maxExponent,
   expansionOnly, useStaggered, surfaces, slotKeys, surfaceOffset, surfaceWidth);
  return cudaPeekAtLastError();
}
