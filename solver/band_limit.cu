#include "nmb_cuda.h"

#include "solver/band_limit.h"
#include "solver/transport_sampling.h"

using namespace transport;

__global__ void __launch_bounds__(1024)
    scalarDeltaKernel(const int32_t* activeList, const __half* channel, const float* advected, float* output) {
  const int32_t slot = activeList[blockIdx.x];
  const int32_t x = threadIdx.x, y = threadIdx.y;
  const __half* c = tileCore(channel, slot);
  const float* a = tileCore(advected, slot);
  float* o = tileCore(output, slot);
  for (int32_t z = 0; z < kTileSize; ++z) {
    const int32_t i = at(x, y, z);
    o[i] = load(c, i) - a[i];
  }
}

__global__ void __launch_bounds__(1024)
    scalarBandLimitKernel(const int32_t* activeList, __half* channel, const float* correction, float amount) {
  const int32_t slot = activeList[blockIdx.x];
  const int32_t x = threadIdx.x, y = threadIdx.y;
  __half* c = tileCore(channel, slot);
  const float* d = tileCore(correction, slot);
  LowPassColumn column;
  column.start(d, x, y);
  for (int32_t z = 0; z < kTileSize; ++z) {
    const int32_t i = at(x, y, z);
    const float smooth = column.next(d, x, y, z);
    store(c, i, load(c, i) + amount * (smooth - d[i]));
  }
}

__global__ void __launch_bounds__(1024)
    flowBinomKernel(const int32_t* activeList, __half* channel, const __half* velX, const __half* velY,
                    const __half* velZ, float amount, int32_t useStaggered) {
  __shared__ __half ring[2 * kBlockThreads];
  const int32_t slot = activeList[blockIdx.x];
  const int32_t x = threadIdx.x, y = threadIdx.y, t = y * kBlockEdge + x;
  __half* c = tileCore(channel, slot);
  const __half* vx = tileCore(velX, slot);
  const __half* vy = tileCore(velY, slot);
  const __half* vz = tileCore(velZ, slot);
  for (int32_t z = 0; z < kTileSize; ++z) {
    const int32_t i = at(x, y, z);
    float u, v, w;
    centredVelocity(vx, vy, vz, i, useStaggered, u, v, w);
    const float au = fabsf(u), av = fabsf(v), aw = fabsf(w);
    const int32_t step = (au >= av && au >= aw) ? 1 : (av >= aw ? kRow : kPlane);
    const float f = load(c, i);
    const float s = 0.25f * load(c, i - step) + 0.5f * f + 0.25f * load(c, i + step);
    ring[(z & 1) * kBlockThreads + t] = __float2half_rn(f + amount * (s - f));
    __syncthreads();
    if (z >= 1) c[at(x, y, z - 1)] = ring[((z - 1) & 1) * kBlockThreads + t];
  }
  c[at(x, y, kTileSize - 1)] = ring[((kTileSize - 1) & 1) * kBlockThreads + t];
}

__global__ void __launch_bounds__(1024)
    windSnapShiftKernel(const int32_t* activeList, const uint64_t* slotKeys, __half* channel, int32_t axis,
                        int32_t shift, int32_t surfaceMode, NmbAdvectSurfaces surfaces) {
  __shared__ __half ring[2 * kBlockThreads];
  const int32_t slot = activeList[blockIdx.x];
  const int32_t x = threadIdx.x, y = threadIdx.y, t = y * kBlockEdge + x;
  __half* c = tileCore(channel, slot);
  const SurfaceFrame frame = surfaceFrame(surfaces, slotKeys, slot);
  const int32_t ex = axis == 0 ? shift : 0, ey = axis == 1 ? shift : 0, ez = axis == 2 ? shift : 0;
  for (int32_t z = 0; z < kTileSize; ++z) {
    const int32_t i = at(x, y, z);
    const __half own = c[i];
    const __half source = c[at(x - ex, y - ey, z - ez)];
    __half result = source;
    if (frame.active) {
      const float wx = frame.ox + static_cast<float>(x) + 0.5f;
      const float wy = frame.oy + static_cast<float>(y) + 0.5f;
      const float wz = frame.oz + static_cast<float>(z) + 0.5f;
      const float d0 = surfaceDistance(wx, wy, wz, surfaces);
      const float d1 = surfaceDistance(wx - ex, wy - ey, wz - ez, surfaces);
      if (d0 < 0.0f) {
        result = own;
      } else if (surfaceMode == 0) {
        result = d1 < 0.0f ? own : source;
      } else {
        const float d2 = surfaceDistance(wx + ex, wy + ey, wz + ez, surfaces);
        result = __float2half_rn((d1 < 0.0f ? 0.0f : __half2float(source)) + (d2 < 0.0f ? __half2float(own) : 0.0f));
      }
    }
    ring[(z & 1) * kBlockThreads + t] = result;
    __syncthreads();
    if (z >= 1) c[at(x, y, z - 1)] = ring[((z - 1) & 1) * kBlockThreads + t];
  }
  c[at(x, y, kTileSize - 1)] = ring[((kTileSize - 1) & 1) * kBlockThreads + t];
}

// ---- launchers ----------------------------------------------------------------------

namespace {
const dim3 kTileBlock(kBlockEdge, kBlockEdge);
}

cudaError_t launchScalarDelta(int32_t activeCount, const int32_t* activeList, const __half* channel,
                              const float* advected, float* output, cudaStream_t stream) {
  if (activeCount <= 0) return cudaSuccess;
  NMB_LAUNCH(scalarDeltaKernel, activeCount, kTileBlock, 0, stream)(activeList, channel, advected, output);
  return cudaPeekAtLastError();
}

cudaError_t launchScalarBandLimit(int32_t activeCount, const int32_t* activeList, __half* channel,
                                  const float* correction, float amount, cudaStream_t stream) {
  if (activeCount <= 0) return cudaSuccess;
  NMB_LAUNCH(scalarBandLimitKernel, activeCount, kTileBlock, 0, stream)(activeList, channel, correction, amount);
  return cudaPeekAtLastError();
}

cudaError_t launchFlowBinom(int32_t activeCount, const int32_t* activeList, __half* channel, const __half* velX,
                            const __half* velY, const __half* velZ, float amount, int32_t useStaggered,
                            cudaStream_t stream) {
  if (activeCount <= 0) return cudaSuccess;
  NMB_LAUNCH(flowBinomKernel, activeCount, kTileBlock, 0, stream)
  (activeList, channel, velX, velY, velZ, amount, useStaggered);
  return cudaPeekAtLastError();
}

cudaError_t launchWindSnapShift(int32_t activeCount, const int32_t* activeList, const uint64_t* slotKeys,
                                __half* channel, int32_t axis, int32_t shift, int32_t surfaceMode,
                                const NmbAdvectSurfaces& surfaces, cudaStream_t stream) {
  if (activeCount <= 0) return cudaSuccess;
  NMB_LAUNCH(windSnapShiftKernel, activeCount, kTileBlock, 0, stream)
  (activeList, slotKeys, channel, axis, shift, surfaceMode, surfaces);
  return cudaPeekAtLastError();
}
