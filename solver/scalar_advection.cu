#include "nmb_cuda.h"

#include "solver/scalar_advection.h"
#include "solver/transport_sampling.h"

using namespace transport;

namespace {

// Departure point of core voxel (x, y, z): one substep back along the centred velocity.
struct Backtrace {
  float px, py, pz;
};

NMB_TR_DI Backtrace backtrace(const __half* vx, const __half* vy, const __half* vz, int32_t x,
                                               int32_t y, int32_t z, float dt, int32_t staggered) {
  float u, v, w;
  centredVelocity(vx, vy, vz, at(x, y, z), staggered, u, v, w);
  return {static_cast<float>(x) - dt * u, static_cast<float>(y) - dt * v, static_cast<float>(z) - dt * w};
}

// Core voxel (x, y, z) of one channel, lent to the error smoothing: the
// neighbour along `axis`, its coordinate moved by `step` and kept in the core.
NMB_TR_DI int32_t coreNeighbour(int32_t x, int32_t y, int32_t z, int32_t axis, int32_t step) {
  auto move = [step](int32_t c) { return step < 0 ? max(c, 1) - 1 : min(c, 30) + 1; };
  if (axis == 0) return at(move(x), y, z);
  if (axis == 1) return at(x, move(y), z);
  return at(x, y, move(z));
}

// Axis of the largest |component|; ties go to x, then y.
NMB_TR_DI int32_t dominantAxis(float u, float v, float w) {
  const float au = fabsf(u), av = fabsf(v), aw = fabsf(w);
  if (au >= av && au >= aw) return 0;
  return av >= aw ? 1 : 2;
}

// Tile factor that returns a tile to the total of its unlimited values:
// 1 when the tile holds no positive mass or the sums are not numbers.
NMB_TR_DI float tileFactor(float kept, float target, float low, float high) {
  if (isnan(kept) || isnan(target) || kept <= 1e-6f || target <= 0.0f) return 1.0f;
  return clampf(target / kept, low, high);
}

}  // namespace

template <class TIn, class TOut>
__global__ void __launch_bounds__(1024)
    advectScalarTileKernel(const int32_t* activeList, const TIn* source, const __half* velX, const __half* velY,
                           const __half* velZ, TOut* destination, float dt, int32_t useStaggered,
                           int32_t highOrder, NmbAdvectSurfaces surfaces, const uint64_t* slotKeys) {
  const int32_t slot = activeList[blockIdx.x];
  const int32_t x = threadIdx.x, y = threadIdx.y;
  const TIn* src = tileCore(source, slot);
  const __half* vx = tileCore(velX, slot);
  const __half* vy = tileCore(velY, slot);
  const __half* vz = tileCore(velZ, slot);
  TOut* dst = tileCore(destination, slot);
  const SurfaceFrame frame =
      highOrder ? surfaceFrame(surfaces, slotKeys, slot) : SurfaceFrame{false, 0.0f, 0.0f, 0.0f};
  for (int32_t z = 0; z < kTileSize; ++z) {
    const Backtrace d = backtrace(vx, vy, vz, x, y, z, dt, useStaggered);
    store(dst, at(x, y, z), sampleScalar(src, d.px, d.py, d.pz, highOrder, surfaces, frame));
  }
}
template __global__ void advectScalarTileKernel<__half, float>(const int32_t*, const __half*, const __half*,
                                                               const __half*, const __half*, float*, float, int32_t,
                                                               int32_t, NmbAdvectSurfaces, const uint64_t*);

__global__ void __launch_bounds__(1024)
    tapNeutralTileKernel(const int32_t* activeList, const __half* source, const __half* velX, const __half* velY,
                         const __half* velZ, float* advected, float dt, int32_t useStaggered) {
  __shared__ float sums[kSumScratch];
  const int32_t slot = activeList[blockIdx.x];
  const int32_t x = threadIdx.x, y = threadIdx.y, t = y * kBlockEdge + x;
  const __half* src = tileCore(source, slot);
  const __half* vx = tileCore(velX, slot);
  const __half* vy = tileCore(velY, slot);
  const __half* vz = tileCore(velZ, slot);
  float* adv = tileCore(advected, slot);
  float gain = 0.0f, loss = 0.0f;
  for (int32_t z = 0; z < kTileSize; ++z) {
    const Backtrace d = backtrace(vx, vy, vz, x, y, z, dt, useStaggered);
    const float r = adv[at(x, y, z)] - sampleTrilinear(src, d.px, d.py, d.pz);
    if (r > 0.0f) gain += r;
    if (r < 0.0f) loss += r;
  }
  blockSum2(gain, loss, sums, t);
  // Scale down whichever sign is in excess so the deviations cancel.
  float s;
  int32_t sign;
  if (gain > 0.0f && gain + loss > 0.0f) {
    s = -loss / gain;
    sign = 1;
  } else if (loss < 0.0f && gain + loss < 0.0f) {
    s = gain / -loss;
    sign = -1;
  } else {
    return;
  }
  for (int32_t z = 0; z < kTileSize; ++z) {
    const Backtrace d = backtrace(vx, vy, vz, x, y, z, dt, useStaggered);
    const float lin = sampleTrilinear(src, d.px, d.py, d.pz);
    const int32_t i = at(x, y, z);
    const float r = adv[i] - lin;
    if ((sign > 0 && r > 0.0f) || (sign < 0 && r < 0.0f)) adv[i] = lin + s * r;
  }
}

// The correction's shared sums, reached through a plain function: a static
// __shared__ array inside a template is not block storage on the cpu backend.
static __device__ float* macCormackSharedSums() {
  __shared__ float sums[kSumScratch];
  return sums;
}

template <bool Conservative>
__global__ void __launch_bounds__(1024)
    macCormackScalarConsKernel(const int32_t* activeList, __half* channel, const float* advected, const __half* velX,
                               const __half* velY, const __half* velZ, float dt, float strength,
                               float errorSmoothing, int32_t useStaggered, long long* massSums, float boundLow,
                               float boundHigh, int32_t highOrder, NmbAdvectSurfaces surfaces,
                               const uint64_t* slotKeys, float* corrected, float* errorScratch,
                               int32_t* windShiftCell) {
  static_assert(Conservative, "only the conservative correction exists");
  float* sums = macCormackSharedSums();
  const int32_t slot = activeList[blockIdx.x];
  const int32_t x = threadIdx.x, y = threadIdx.y, t = y * kBlockEdge + x;
  __half* phi = tileCore(channel, slot);
  const float* adv = tileCore(advected, slot);
  const __half* vx = tileCore(velX, slot);
  const __half* vy = tileCore(velY, slot);
  const __half* vz = tileCore(velZ, slot);
  float* out = tileCore(corrected, slot);
  float* err = tileCore(errorScratch, slot);
  const SurfaceFrame frame =
      highOrder ? surfaceFrame(surfaces, slotKeys, slot) : SurfaceFrame{false, 0.0f, 0.0f, 0.0f};

  // Error pass: how far advecting the result forward misses the old values.
  for (int32_t z = 0; z < kTileSize; ++z) {
    const int32_t i = at(x, y, z);
    float u, v, w;
    centredVelocity(vx, vy, vz, i, useStaggered, u, v, w);
    const float back = sampleScalar(adv, static_cast<float>(x) + dt * u, static_cast<float>(y) + dt * v,
                                    static_cast<float>(z) + dt * w, highOrder, surfaces, frame);
    err[i] = load(phi, i) - back;
  }
  __syncthreads();

  // Correction pass: smoothed error, limited to the source voxels' range.
  float clipped = 0.0f, kept = 0.0f;
  int32_t overruns = 0;
  for (int32_t z = 0; z < kTileSize; ++z) {
    const int32_t i = at(x, y, z);
    float u, v, w;
    centredVelocity(vx, vy, vz, i, useStaggered, u, v, w);
    float e = err[i];
    if (errorSmoothing > 0.0f) {
      const int32_t axis = dominantAxis(u, v, w);
      const float es = 0.25f * err[coreNeighbour(x, y, z, axis, -1)] + 0.5f * e +
                       0.25f * err[coreNeighbour(x, y, z, axis, 1)];
      e = e + errorSmoothing * (es - e);
    }
    const float value = adv[i] + 0.5f * strength * e;
    const int32_t fx = static_cast<int32_t>(floorf(clampf(static_cast<float>(x) - dt * u, kSampleLow, kSampleHigh)));
    const int32_t fy = static_cast<int32_t>(floorf(clampf(static_cast<float>(y) - dt * v, kSampleLow, kSampleHigh)));
    const int32_t fz = static_cast<int32_t>(floorf(clampf(static_cast<float>(z) - dt * w, kSampleLow, kSampleHigh)));
    if (fz < z - kRingLag) ++overruns;
    const __half* c = phi + at(fx, fy, fz);
    float lo = load(c, 0), hi = lo;
#pragma unroll
    for (int32_t k = 1; k < 8; ++k) {
      const float s = load(c, (k & 1) + ((k >> 1) & 1) * kRow + (k >> 2) * kPlane);
      lo = fminf(lo, s);
      hi = fmaxf(hi, s);
    }
    float limited = fminf(fmaxf(value, lo), hi);
    limited = fmaxf(limited, 0.0f);
    out[i] = limited;
    clipped += limited - value;
    kept += limited;
  }
  blockSum2(clipped, kept, sums, t);
  // The tile returns to the total of its unlimited corrected values.
  const float k = tileFactor(kept, kept - clipped, boundLow, boundHigh);
  for (int32_t z = 0; z < kTileSize; ++z) {
    const int32_t i = at(x, y, z);
    store(phi, i, k * out[i]);
    err[i] = 0.0f;
  }
  if (t == 0) {
    const double f = kept, c = clipped, fk = f * static_cast<double>(k);
    addMass(massSums + 0, fk - (f - c));
    addMass(massSums + 1, fk);
    addMass(massSums + 2, fabs(c));
    addMass(massSums + 3, fabs(fk - (f - c)));
  }
  reportOverruns(windShiftCell, overruns);
}
template __global__ void macCormackScalarConsKernel<true>(const int32_t*, __half*, const float*, const __half*,
                                                          const __half*, const __half*, float, float, float, int32_t,
                                                          long long*, float, float, int32_t, NmbAdvectSurfaces,
                                                          const uint64_t*, float*, float*, int32_t*);

__global__ void __launch_bounds__(1024)
    conservativeGlobalRescaleKernel(const int32_t* activeList, __half* channel, const long long* massSums,
                                    float boundLow, float boundHigh) {
  const double after = static_cast<double>(massSums[1]) / kMassUnits;
  const double added = static_cast<double>(massSums[0]) / kMassUnits;
  if (after <= 1e-6 || added == 0.0) return;
  float g = static_cast<float>((after - added) / after);
  if (isnan(g)) return;
  g = clampf(g, boundLow, boundHigh);
  if (g == 1.0f) return;
  __half* c = tileCore(channel, activeList[blockIdx.x]);
  const int32_t x = threadIdx.x, y = threadIdx.y;
  for (int32_t z = 0; z < kTileSize; ++z) {
    const int32_t i = at(x, y, z);
    store(c, i, g * load(c, i));
  }
}

__global__ void __launch_bounds__(1024)
    conservativePositivityKernel(const int32_t* activeList, __half* channel, long long* massSums, float boundLow,
                                 float boundHigh) {
  __shared__ float sums[kSumScratch];
  const int32_t x = threadIdx.x, y = threadIdx.y, t = y * kBlockEdge + x;
  __half* c = tileCore(channel, activeList[blockIdx.x]);
  float removed = 0.0f, kept = 0.0f;
  for (int32_t z = 0; z < kTileSize; ++z) {
    const float v = load(c, at(x, y, z));
    const float p = fmaxf(v, 0.0f);
    removed += p - v;
    kept += p;
  }
  blockSum2(removed, kept, sums, t);
  const float total = kept - removed;  // the signed total before the clip
  const float k = tileFactor(kept, total, boundLow, boundHigh);
  if (!(removed == 0.0f && k == 1.0f)) {
    for (int32_t z = 0; z < kTileSize; ++z) {
      const int32_t i = at(x, y, z);
      store(c, i, k * fmaxf(load(c, i), 0.0f));
    }
  }
  if (t == 0) {
    const double p = kept, d = removed, pk = p * static_cast<double>(k), signedTotal = p - d;
    addMass(massSums + 0, pk - signedTotal);
    addMass(massSums + 1, pk);
    addMass(massSums + 2, fabs(d));
    addMass(massSums + 3, fabs(pk - signedTotal));
  }
}

__global__ void __launch_bounds__(1024)
    advectScalarInPlaceKernel(const int32_t* activeList, __half* channel, const __half* velX, const __half* velY,
                              const __half* velZ, float dt, int32_t useStaggered, int32_t* windShiftCell) {
  __shared__ __half ring[kRingSlices * kBlockThreads];
  const int32_t slot = activeList[blockIdx.x];
  const int32_t x = threadIdx.x, y = threadIdx.y, t = y * kBlockEdge + x;
  __half* c = tileCore(channel, slot);
  const __half* vx = tileCore(velX, slot);
  const __half* vy = tileCore(velY, slot);
  const __half* vz = tileCore(velZ, slot);
  int32_t overruns = 0;
  for (int32_t z = 0; z < kTileSize; ++z) {
    const Backtrace d = backtrace(vx, vy, vz, x, y, z, dt, useStaggered);
    const float pz = ringSafeZ(d.pz, z, overruns);
    ring[(z & (kRingSlices - 1)) * kBlockThreads + t] = __float2half_rn(sampleTrilinear(c, d.px, d.py, pz));
    __syncthreads();
    if (z >= kRingLag) c[at(x, y, z - kRingLag)] = ring[((z - kRingLag) & (kRingSlices - 1)) * kBlockThreads + t];
  }
  for (int32_t z = kTileSize - kRingLag; z < kTileSize; ++z)
    c[at(x, y, z)] = ring[(z & (kRingSlices - 1)) * kBlockThreads + t];
  reportOverruns(windShiftCell, overruns);
}

// ---- launchers ----------------------------------------------------------------------

namespace {
const dim3 kTileBlock(kBlockEdge, kBlockEdge);
}

cudaError_t launchAdvectScalarTile(int32_t activeCount, const int32_t* activeList, const __half* source,
                                   const __half* velX, const __half* velY, const __half* velZ, float* destination,
                                   float dt, int32_t useStaggered, int32_t highOrder,
                                   const NmbAdvectSurfaces* surfaces, const uint64_t* slotKeys, cudaStream_t stream) {
  if (activeCount <= 0) return cudaSuccess;
  NmbAdvectSurfaces s{};
  if (surfaces != nullptr) s = *surfaces;
  auto kernel = advectScalarTileKernel<__half, float>;
  NMB_LAUNCH(kernel, activeCount, kTileBlock, 0, stream)
  (activeList, source, velX, velY, velZ, destination, dt, useStaggered, highOrder, s, slotKeys);
  return cudaPeekAtLastError();
}

cudaError_t launchTapNeutralTile(int32_t activeCount, const int32_t* activeList, const __half* source,
                                 const __half* velX, const __half* velY, const __half* velZ, float* advected,
                                 float dt, int32_t useStaggered, cudaStream_t stream) {
  if (activeCount <= 0) return cudaSuccess;
  NMB_LAUNCH(tapNeutralTileKernel, activeCount, kTileBlock, 0, stream)
  (activeList, source, velX, velY, velZ, advected, dt, useStaggered);
  return cudaPeekAtLastError();
}

cudaError_t launchMacCormackScalarCons(int32_t activeCount, const int32_t* activeList, __half* channel,
                                       const float* advected, const __half* velX, const __half* velY,
                                       const __half* velZ, float dt, float strength, float errorSmoothing,
                                       int32_t useStaggered, long long* massSums, float boundLow, float boundHigh,
                                       int32_t highOrder, const NmbAdvectSurfaces& surfaces,
                                       const uint64_t* slotKeys, float* corrected, float* errorScratch,
                                       int32_t* windShiftCell, cudaStream_t stream) {
  if (activeCount <= 0) return cudaSuccess;
  auto kernel = macCormackScalarConsKernel<true>;
  NMB_LAUNCH(kernel, activeCount, kTileBlock, 0, stream)
  (activeList, channel, advected, velX, velY, velZ, dt, strength, errorSmoothing, useStaggered, massSums, boundLow,
   boundHigh, highOrder, surfaces, slotKeys, corrected, errorScratch, windShiftCell);
  return cudaPeekAtLastError();
}

cudaError_t launchConservativeGlobalRescale(int32_t activeCount, const int32_t* activeList, __half* channel,
                                            const long long* massSums, float boundLow, float boundHigh,
                                            cudaStream_t stream) {
  if (activeCount <= 0) return cudaSuccess;
  NMB_LAUNCH(conservativeGlobalRescaleKernel, activeCount, kTileBlock, 0, stream)
  (activeList, channel, massSums, boundLow, boundHigh);
  return cudaPeekAtLastError();
}

cudaError_t launchConservativePositivity(int32_t activeCount, const int32_t* activeList, __half* channel,
                                         long long* massSums, float boundLow, float boundHigh, cudaStream_t stream) {
  if (activeCount <= 0) return cudaSuccess;
  NMB_LAUNCH(conservativePositivityKernel, activeCount, kTileBlock, 0, stream)
  (activeList, channel, massSums, boundLow, boundHigh);
  return cudaPeekAtLastError();
}

cudaError_t launchAdvectScalarInPlace(int32_t activeCount, const int32_t* activeList, __half* channel,
                                      const __half* velX, const __half* velY, const __half* velZ, float dt,
                                      int32_t useStaggered, int32_t* windShiftCell, cudaStream_t stream) {
  if (activeCount <= 0) return cudaSuccess;
  NMB_LAUNCH(advectScalarInPlaceKernel, activeCount, kTileBlock, 0, stream)
  (activeList, channel, velX, velY, velZ, dt, useStaggered, windShiftCell);
  return cudaPeekAtLastError();
}
