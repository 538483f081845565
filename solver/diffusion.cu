#include "nmb_cuda.h"

#include "solver/diffusion.h"
#include "solver/transport_sampling.h"

#include <cmath>

using namespace transport;

namespace {

constexpr float kSixth = 0.16666667f;

// Offsets of the six face neighbours.
NMB_TR_DI int32_t faceOffset(int32_t k) {
  const int32_t step = k < 2 ? 1 : (k < 4 ? kRow : kPlane);
  return (k & 1) ? step : -step;
}

}  // namespace

__global__ void __launch_bounds__(1024) diffuseScalarKernel(const int32_t* activeList, __half* channel, float amount) {
  __shared__ __half ring[2 * kBlockThreads];
  const int32_t x = threadIdx.x, y = threadIdx.y, t = y * kBlockEdge + x;
  __half* c = tileCore(channel, activeList[blockIdx.x]);
  for (int32_t z = 0; z < kTileSize; ++z) {
    const int32_t i = at(x, y, z);
    const float v = load(c, i);
    float sum = 0.0f;
#pragma unroll
    for (int32_t k = 0; k < 6; ++k) sum += load(c, i + faceOffset(k));
    ring[(z & 1) * kBlockThreads + t] = __float2half_rn(v + amount * (sum * kSixth - v));
    __syncthreads();
    if (z >= 1) c[at(x, y, z - 1)] = ring[((z - 1) & 1) * kBlockThreads + t];
  }
  c[at(x, y, kTileSize - 1)] = ring[((kTileSize - 1) & 1) * kBlockThreads + t];
}

__global__ void __launch_bounds__(1024)
    diffuseColorWeightedRGBKernel(const int32_t* activeList, __half* red, __half* green, __half* blue,
                                  const __half* density, float amount) {
  __shared__ __half ring[3 * 2 * kBlockThreads];
  const int32_t slot = activeList[blockIdx.x];
  const int32_t x = threadIdx.x, y = threadIdx.y, t = y * kBlockEdge + x;
  __half* colour[3] = {tileCore(red, slot), tileCore(green, slot), tileCore(blue, slot)};
  const __half* d = tileCore(density, slot);
  for (int32_t z = 0; z < kTileSize; ++z) {
    const int32_t i = at(x, y, z);
    float weight = 0.0f;
#pragma unroll
    for (int32_t k = 0; k < 6; ++k) weight += fmaxf(load(d, i + faceOffset(k)), 0.0f);
#pragma unroll 1
    for (int32_t ch = 0; ch < 3; ++ch) {
      const float v = load(colour[ch], i);
      float out = v;
      if (weight > 1e-6f) {
        float sum = 0.0f;
#pragma unroll
        for (int32_t k = 0; k < 6; ++k) sum += fmaxf(load(d, i + faceOffset(k)), 0.0f) * load(colour[ch], i + faceOffset(k));
        out = v + amount * (sum / weight - v);
      }
      ring[(ch * 2 + (z & 1)) * kBlockThreads + t] = __float2half_rn(out);
    }
    __syncthreads();
    if (z >= 1)
      for (int32_t ch = 0; ch < 3; ++ch) colour[ch][at(x, y, z - 1)] = ring[(ch * 2 + ((z - 1) & 1)) * kBlockThreads + t];
  }
  for (int32_t ch = 0; ch < 3; ++ch)
    colour[ch][at(x, y, kTileSize - 1)] = ring[(ch * 2 + ((kTileSize - 1) & 1)) * kBlockThreads + t];
}

__global__ void __launch_bounds__(1024)
    advectColorWeightedRGBKernel(const int32_t* activeList, __half* red, __half* green, __half* blue,
                                 const __half* density, const __half* velX, const __half* velY, const __half* velZ,
                                 float dt, int32_t useStaggered, int32_t* windShiftCell) {
  __shared__ __half ring[3 * kRingSlices * kBlockThreads];
  const int32_t slot = activeList[blockIdx.x];
  const int32_t x = threadIdx.x, y = threadIdx.y, t = y * kBlockEdge + x;
  __half* colour[3] = {tileCore(red, slot), tileCore(green, slot), tileCore(blue, slot)};
  const __half* d = tileCore(density, slot);
  const __half* vx = tileCore(velX, slot);
  const __half* vy = tileCore(velY, slot);
  const __half* vz = tileCore(velZ, slot);
  int32_t overruns = 0;
  for (int32_t z = 0; z < kTileSize; ++z) {
    float u, v, w;
    centredVelocity(vx, vy, vz, at(x, y, z), useStaggered, u, v, w);
    const float px = clampf(static_cast<float>(x) - dt * u, kSampleLow, kSampleHigh);
    const float py = clampf(static_cast<float>(y) - dt * v, kSampleLow, kSampleHigh);
    const float pz = clampf(ringSafeZ(static_cast<float>(z) - dt * w, z, overruns), kSampleLow, kSampleHigh);
    const float flx = floorf(px), fly = floorf(py), flz = floorf(pz);
    const float fx = px - flx, fy = py - fly, fz = pz - flz;
    const int32_t base = at(static_cast<int32_t>(flx), static_cast<int32_t>(fly), static_cast<int32_t>(flz));
    float tw[8], mw[8];
    float mass = 0.0f;
#pragma unroll
    for (int32_t k = 0; k < 8; ++k) {
      const float wx = (k & 1) ? fx : 1.0f - fx;
      const float wy = (k & 2) ? fy : 1.0f - fy;
      const float wz = (k & 4) ? fz : 1.0f - fz;
      tw[k] = wx * wy * wz;
      mw[k] = tw[k] * fmaxf(load(d, base + (k & 1) + ((k >> 1) & 1) * kRow + (k >> 2) * kPlane), 0.0f);
      mass += mw[k];
    }
    const bool weighted = mass > 1e-6f;
#pragma unroll 1
    for (int32_t ch = 0; ch < 3; ++ch) {
      float sum = 0.0f;
#pragma unroll
      for (int32_t k = 0; k < 8; ++k)
        sum += (weighted ? mw[k] : tw[k]) * load(colour[ch], base + (k & 1) + ((k >> 1) & 1) * kRow + (k >> 2) * kPlane);
      ring[(ch * kRingSlices + (z & (kRingSlices - 1))) * kBlockThreads + t] =
          __float2half_rn(weighted ? sum / mass : sum);
    }
    __syncthreads();
    if (z >= kRingLag) {
      const int32_t s = z - kRingLag;
      for (int32_t ch = 0; ch < 3; ++ch)
        colour[ch][at(x, y, s)] = ring[(ch * kRingSlices + (s & (kRingSlices - 1))) * kBlockThreads + t];
    }
  }
  for (int32_t s = kTileSize - kRingLag; s < kTileSize; ++s)
    for (int32_t ch = 0; ch < 3; ++ch)
      colour[ch][at(x, y, s)] = ring[(ch * kRingSlices + (s & (kRingSlices - 1))) * kBlockThreads + t];
  reportOverruns(windShiftCell, overruns);
}

// ---- host side ----------------------------------------------------------------------

namespace {
const dim3 kTileBlock(kBlockEdge, kBlockEdge);
}

int32_t diffusionPasses(float amount) {
  const float n = std::ceil(2.0f * amount);
  return n > 1.0f ? static_cast<int32_t>(n) : 1;
}

cudaError_t launchDiffuseScalar(int32_t activeCount, const int32_t* activeList, __half* channel, float amount,
                                cudaStream_t stream) {
  if (activeCount <= 0) return cudaSuccess;
  NMB_LAUNCH(diffuseScalarKernel, activeCount, kTileBlock, 0, stream)(activeList, channel, amount);
  return cudaPeekAtLastError();
}

cudaError_t launchDiffuseColorWeightedRGB(int32_t activeCount, const int32_t* activeList, __half* red, __half* green,
                                          __half* blue, const __half* density, float amount, cudaStream_t stream) {
  if (activeCount <= 0) return cudaSuccess;
  NMB_LAUNCH(diffuseColorWeightedRGBKernel, activeCount, kTileBlock, 0, stream)
  (activeList, red, green, blue, density, amount);
  return cudaPeekAtLastError();
}

cudaError_t launchAdvectColorWeightedRGB(int32_t activeCount, const int32_t* activeList, __half* red, __half* green,
                                         __half* blue, const __half* density, const __half* velX, const __half* velY,
                                         const __half* velZ, float dt, int32_t useStaggered, int32_t* windShiftCell,
                                         cudaStream_t stream) {
  if (activeCount <= 0) return cudaSuccess;
  NMB_LAUNCH(advectColorWeightedRGBKernel, activeCount, kTileBlock, 0, stream)
  (activeList, red, green, blue, density, velX, velY, velZ, dt, useStaggered, windShiftCell);
  return cudaPeekAtLastError();
}
