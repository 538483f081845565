#include "nmb_cuda.h"

#include "solver/velocity_advection.h"
#include "solver/transport_sampling.h"

using namespace transport;

__device__ unsigned long long g_velMacGateDens = 0;
__device__ float g_velMacGateLo = 0.0f;
__device__ float g_velMacGateHi = 0.0f;

namespace {

// The three channels of one tile, and the channel of component c.
template <class T>
struct Components {
  T* c[3];
};

template <class T>
NMB_TR_DI Components<T> tileComponents(T* x, T* y, T* z, int32_t slot) {
  return {{tileCore(x, slot), tileCore(y, slot), tileCore(z, slot)}};
}

// Offset of the voxel below along axis c.
NMB_TR_DI int32_t axisStep(int32_t c) { return c == 0 ? 1 : (c == 1 ? kRow : kPlane); }

// Bilinear sample at fraction 0.5 on two axes (first the lower one): the
// clamped trilinear sample at a point half a voxel off on both.
NMB_TR_DI float faceMean(const __half* p, int32_t base, int32_t first, int32_t second) {
  const float a = load(p, base), b = load(p, base + first);
  const float c = load(p, base + second), d = load(p, base + first + second);
  const float r0 = a + (b - a) * 0.5f;
  const float r1 = c + (d - c) * 0.5f;
  return r0 + (r1 - r0) * 0.5f;
}

// Velocity at the face that component c of core voxel (x, y, z) sits on: the
// component itself, and the other two interpolated to that face. Without the
// staggered layout every component is centred and the centred velocity is used.
NMB_TR_DI void faceVelocity(const Components<const __half>& v, int32_t c, int32_t x, int32_t y, int32_t z,
                            int32_t staggered, float& u, float& vv, float& w) {
  const int32_t i = at(x, y, z);
  if (!staggered) {
    u = load(v.c[0], i);
    vv = load(v.c[1], i);
    w = load(v.c[2], i);
    return;
  }
  // The other components sit half a voxel off on two axes: the trilinear
  // sample there is the mean of four faces (x first, then y, then z; the
  // third axis has fraction 0).
  if (c == 0) {
    u = load(v.c[0], i);
    vv = faceMean(v.c[1], at(x - 1, y, z), 1, kRow);
    w = faceMean(v.c[2], at(x - 1, y, z), 1, kPlane);
  } else if (c == 1) {
    u = faceMean(v.c[0], at(x, y - 1, z), 1, kRow);
    vv = load(v.c[1], i);
    w = faceMean(v.c[2], at(x, y - 1, z), kRow, kPlane);
  } else {
    u = faceMean(v.c[0], at(x, y, z - 1), 1, kPlane);
    vv = faceMean(v.c[1], at(x, y, z - 1), kRow, kPlane);
    w = load(v.c[2], i);
  }
}

// Fade of the correction at the face of component c of voxel offset i: a
// smoothstep of the larger density of the two voxels sharing the face.
NMB_TR_DI float gateFactor(const __half* density, int32_t i, int32_t c, float lo, float hi) {
  const float g = fmaxf(load(density, i), load(density, i - axisStep(c)));
  const float t = clampf((g - lo) / fmaxf(hi - lo, 1e-6f), 0.0f, 1.0f);
  return t * t * (3.0f - 2.0f * t);
}

// Ring cell of component c, slice z, thread t.
NMB_TR_DI int32_t ringCell(int32_t c, int32_t z, int32_t t) {
  return (c * kRingSlices + (z & (kRingSlices - 1))) * kBlockThreads + t;
}

// Writes slice z of the three components back from the ring.
NMB_TR_DI void writeBackSlice(const Components<__half>& v, const __half* ring, int32_t x, int32_t y, int32_t z,
                              int32_t t) {
  const int32_t i = at(x, y, z);
#pragma unroll
  for (int32_t c = 0; c < 3; ++c) v.c[c][i] = ring[ringCell(c, z, t)];
}

template <bool Gated>
NMB_TR_DI void macCormackVelocityBody(const int32_t* activeList, __half* velX, __half* velY, __half* velZ,
                                      const float* advX, const float* advY, const float* advZ, float dt,
                                      float strength, int32_t* windShiftCell, __half* ring) {
  const int32_t slot = activeList[blockIdx.x];
  const int32_t x = threadIdx.x, y = threadIdx.y, t = y * kBlockEdge + x;
  const Components<__half> out = tileComponents(velX, velY, velZ, slot);
  const Components<const __half> old = {{out.c[0], out.c[1], out.c[2]}};
  const Components<const float> adv = tileComponents(advX, advY, advZ, slot);
  const __half* gate = nullptr;
  float lo = 0.0f, hi = 0.0f;
  if (Gated && g_velMacGateDens != 0ull) {
    gate = tileCore(reinterpret_cast<const __half*>(g_velMacGateDens), slot);
    lo = g_velMacGateLo;
    hi = g_velMacGateHi;
  }
  int32_t overruns = 0;
  for (int32_t z = 0; z < kTileSize; ++z) {
    const int32_t i = at(x, y, z);
#pragma unroll 1
    for (int32_t c = 0; c < 3; ++c) {
      float u, v, w;
      faceVelocity(old, c, x, y, z, 1, u, v, w);
      const float fx = static_cast<float>(x), fy = static_cast<float>(y), fz = static_cast<float>(z);
      const float a = adv.c[c][i];
      const float e = load(old.c[c], i) - sampleTrilinear(adv.c[c], fx + dt * u, fy + dt * v, fz + dt * w);
      const float s = gate != nullptr ? strength * gateFactor(gate, i, c, lo, hi) : strength;
      const float corrected = a + 0.5f * s * e;
      // Range of the old values around the departure point; slices the ring
      // has already written back are out of reach.
      const int32_t lx = static_cast<int32_t>(floorf(clampf(fx - dt * u, kSampleLow, kSampleHigh)));
      const int32_t ly = static_cast<int32_t>(floorf(clampf(fy - dt * v, kSampleLow, kSampleHigh)));
      const int32_t lz =
          static_cast<int32_t>(floorf(clampf(ringSafeZ(fz - dt * w, z, overruns), kSampleLow, kSampleHigh)));
      const __half* corner = old.c[c] + at(lx, ly, lz);
      float mn = load(corner, 0), mx = mn;
#pragma unroll
      for (int32_t k = 1; k < 8; ++k) {
        const float q = load(corner, (k & 1) + ((k >> 1) & 1) * kRow + (k >> 2) * kPlane);
        mn = fminf(mn, q);
        mx = fmaxf(mx, q);
      }
      const float result = (corrected < mn || corrected > mx) ? a : corrected;
      ring[ringCell(c, z, t)] = __float2half_rn(result);
    }
    __syncthreads();
    if (z >= kRingLag) writeBackSlice(out, ring, x, y, z - kRingLag, t);
  }
  for (int32_t z = kTileSize - kRingLag; z < kTileSize; ++z) writeBackSlice(out, ring, x, y, z, t);
  reportOverruns(windShiftCell, overruns);
}

}  // namespace

template <class TOut>
__global__ void __launch_bounds__(1024)
    advectVelocityTileKernel(const int32_t* activeList, const __half* velX, const __half* velY, const __half* velZ,
                             TOut* outX, TOut* outY, TOut* outZ, float dt, int32_t useStaggered) {
  const int32_t slot = activeList[blockIdx.x];
  const int32_t x = threadIdx.x, y = threadIdx.y;
  const Components<const __half> v = tileComponents(velX, velY, velZ, slot);
  const Components<TOut> out = tileComponents(outX, outY, outZ, slot);
  for (int32_t z = 0; z < kTileSize; ++z) {
    const int32_t i = at(x, y, z);
#pragma unroll 1
    for (int32_t c = 0; c < 3; ++c) {
      float u, vv, w;
      faceVelocity(v, c, x, y, z, useStaggered, u, vv, w);
      store(out.c[c], i,
            sampleTrilinear(v.c[c], static_cast<float>(x) - dt * u, static_cast<float>(y) - dt * vv,
                            static_cast<float>(z) - dt * w));
    }
  }
}
template __global__ void advectVelocityTileKernel<float>(const int32_t*, const __half*, const __half*, const __half*,
                                                         float*, float*, float*, float, int32_t);

__global__ void __launch_bounds__(1024)
    macCormackVelocityKernel(const int32_t* activeList, __half* velX, __half* velY, __half* velZ, const float* advX,
                             const float* advY, const float* advZ, float dt, float strength, int32_t limiterMode,
                             int32_t* windShiftCell) {
  (void)limiterMode;
  __shared__ __half ring[3 * kRingSlices * kBlockThreads];
  macCormackVelocityBody<false>(activeList, velX, velY, velZ, advX, advY, advZ, dt, strength, windShiftCell, ring);
}

__global__ void __launch_bounds__(1024)
    macCormackVelocityGatedKernel(const int32_t* activeList, __half* velX, __half* velY, __half* velZ,
                                  const float* advX, const float* advY, const float* advZ, float dt, float strength,
                                  int32_t limiterMode, int32_t* windShiftCell) {
  (void)limiterMode;
  __shared__ __half ring[3 * kRingSlices * kBlockThreads];
  macCormackVelocityBody<true>(activeList, velX, velY, velZ, advX, advY, advZ, dt, strength, windShiftCell, ring);
}

__global__ void __launch_bounds__(1024)
    velDeltaKernel(const int32_t* activeList, const __half* velX, const __half* velY, const __half* velZ,
                   float* advX, float* advY, float* advZ) {
  const int32_t slot = activeList[blockIdx.x];
  const int32_t x = threadIdx.x, y = threadIdx.y;
  const Components<const __half> v = tileComponents(velX, velY, velZ, slot);
  const Components<float> a = tileComponents(advX, advY, advZ, slot);
  for (int32_t z = 0; z < kTileSize; ++z) {
    const int32_t i = at(x, y, z);
#pragma unroll
    for (int32_t c = 0; c < 3; ++c) a.c[c][i] = load(v.c[c], i) - a.c[c][i];
  }
}

__global__ void __launch_bounds__(1024)
    velDeltaBandLimitKernel(const int32_t* activeList, __half* velX, __half* velY, __half* velZ,
                            const float* deltaX, const float* deltaY, const float* deltaZ, float amount) {
  const int32_t slot = activeList[blockIdx.x];
  const int32_t x = threadIdx.x, y = threadIdx.y;
  const Components<__half> v = tileComponents(velX, velY, velZ, slot);
  const Components<const float> d = tileComponents(deltaX, deltaY, deltaZ, slot);
#pragma unroll 1
  for (int32_t c = 0; c < 3; ++c) {
    LowPassColumn column;
    column.start(d.c[c], x, y);
    for (int32_t z = 0; z < kTileSize; ++z) {
      const int32_t i = at(x, y, z);
      const float smooth = column.next(d.c[c], x, y, z);
      store(v.c[c], i, load(v.c[c], i) + amount * (smooth - d.c[c][i]));
    }
  }
}

__global__ void __launch_bounds__(1024)
    advectVelocityInPlaceKernel(const int32_t* activeList, __half* velX, __half* velY, __half* velZ, float dt,
                                int32_t useStaggered, int32_t* windShiftCell) {
  __shared__ __half ring[3 * kRingSlices * kBlockThreads];
  const int32_t slot = activeList[blockIdx.x];
  const int32_t x = threadIdx.x, y = threadIdx.y, t = y * kBlockEdge + x;
  const Components<__half> out = tileComponents(velX, velY, velZ, slot);
  const Components<const __half> old = {{out.c[0], out.c[1], out.c[2]}};
  int32_t overruns = 0;
  for (int32_t z = 0; z < kTileSize; ++z) {
#pragma unroll 1
    for (int32_t c = 0; c < 3; ++c) {
      float u, v, w;
      faceVelocity(old, c, x, y, z, useStaggered, u, v, w);
      const float pz = ringSafeZ(static_cast<float>(z) - dt * w, z, overruns);
      ring[ringCell(c, z, t)] = __float2half_rn(
          sampleTrilinear(old.c[c], static_cast<float>(x) - dt * u, static_cast<float>(y) - dt * v, pz));
    }
    __syncthreads();
    if (z >= kRingLag) writeBackSlice(out, ring, x, y, z - kRingLag, t);
  }
  for (int32_t z = kTileSize - kRingLag; z < kTileSize; ++z) writeBackSlice(out, ring, x, y, z, t);
  reportOverruns(windShiftCell, overruns);
}

// ---- host side ----------------------------------------------------------------------

namespace {
const dim3 kTileBlock(kBlockEdge, kBlockEdge);
thread_local bool t_velMacGateOn = false;
}  // namespace

cudaError_t uploadVelMacGate(const __half* density, float lo, float hi, cudaStream_t stream) {
  t_velMacGateOn = hi > 0.0f;
  const unsigned long long address = reinterpret_cast<uintptr_t>(density);
  cudaError_t err = cudaMemcpyToSymbolAsync(g_velMacGateDens, &address, sizeof(address), 0,
                                            cudaMemcpyHostToDevice, stream);
  const cudaError_t e2 = cudaMemcpyToSymbolAsync(g_velMacGateLo, &lo, sizeof(lo), 0, cudaMemcpyHostToDevice, stream);
  const cudaError_t e3 = cudaMemcpyToSymbolAsync(g_velMacGateHi, &hi, sizeof(hi), 0, cudaMemcpyHostToDevice, stream);
  if (err == cudaSuccess) err = e2;
  if (err == cudaSuccess) err = e3;
  return err;
}

bool velMacGateOn() { return t_velMacGateOn; }

cudaError_t launchAdvectVelocityTile(int32_t activeCount, const int32_t* activeList, const __half* velX,
                                     const __half* velY, const __half* velZ, float* outX, float* outY, float* outZ,
                                     float dt, int32_t useStaggered, cudaStream_t stream) {
  if (activeCount <= 0) return cudaSuccess;
  auto kernel = advectVelocityTileKernel<float>;
  NMB_LAUNCH(kernel, activeCount, kTileBlock, 0, stream)
  (activeList, velX, velY, velZ, outX, outY, outZ, dt, useStaggered);
  return cudaPeekAtLastError();
}

cudaError_t launchMacCormackVelocity(int32_t activeCount, const int32_t* activeList, __half* velX, __half* velY,
                                     __half* velZ, const float* advX, const float* advY, const float* advZ, float dt,
                                     float strength, int32_t limiterMode, int32_t* windShiftCell,
                                     cudaStream_t stream) {
  if (activeCount <= 0) return cudaSuccess;
  if (t_velMacGateOn) {
    NMB_LAUNCH(macCormackVelocityGatedKernel, activeCount, kTileBlock, 0, stream)
    (activeList, velX, velY, velZ, advX, advY, advZ, dt, strength, limiterMode, windShiftCell);
  } else {
    NMB_LAUNCH(macCormackVelocityKernel, activeCount, kTileBlock, 0, stream)
    (activeList, velX, velY, velZ, advX, advY, advZ, dt, strength, limiterMode, windShiftCell);
  }
  return cudaPeekAtLastError();
}

cudaError_t launchVelDelta(int32_t activeCount, const int32_t* activeList, const __half* velX, const __half* velY,
                           const __half* velZ, float* advX, float* advY, float* advZ, cudaStream_t stream) {
  if (activeCount <= 0) return cudaSuccess;
  NMB_LAUNCH(velDeltaKernel, activeCount, kTileBlock, 0, stream)(activeList, velX, velY, velZ, advX, advY, advZ);
  return cudaPeekAtLastError();
}

cudaError_t launchVelDeltaBandLimit(int32_t activeCount, const int32_t* activeList, __half* velX, __half* velY,
                                    __half* velZ, const float* deltaX, const float* deltaY, const float* deltaZ,
                                    float amount, cudaStream_t stream) {
  if (activeCount <= 0) return cudaSuccess;
  NMB_LAUNCH(velDeltaBandLimitKernel, activeCount, kTileBlock, 0, stream)
  (activeList, velX, velY, velZ, deltaX, deltaY, deltaZ, amount);
  return cudaPeekAtLastError();
}

cudaError_t launchAdvectVelocityInPlace(int32_t activeCount, const int32_t* activeList, __half* velX, __half* velY,
                                        __half* velZ, float dt, int32_t useStaggered, int32_t* windShiftCell,
                                        cudaStream_t stream) {
  if (activeCount <= 0) return cudaSuccess;
  NMB_LAUNCH(advectVelocityInPlaceKernel, activeCount, kTileBlock, 0, stream)
  (activeList, velX, velY, velZ, dt, useStaggered, windShiftCell);
  return cudaPeekAtLastError();
}
