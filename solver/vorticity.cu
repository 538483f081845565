#include "nmb_cuda.h"

#include "solver/vorticity.h"

#include "core/sim_params.h"
#include "core/sim_solver.h"
#include "solver/control_field.h"
#include "solver/halo_fill.h"
#include "solver/transport_sampling.h"

#include <algorithm>
#include <cmath>

using namespace transport;

namespace {

// Temperature window of the heat weight: none at 0.5, full at 2.
constexpr float kHeatWeightLo = 0.5f;
constexpr float kHeatWeightRamp = 1.5f;
// Weight of |omega| in the normaliser of the magnitude gradient.
constexpr float kOmegaNormWeight = 0.1f;

// Curl of the face velocities at core offset i by halved central differences.
NMB_TR_DI void curlAt(const __half* u, const __half* v, const __half* w, int32_t i, float& ox, float& oy,
                      float& oz) {
  ox = ((load(w, i + kRow) - load(w, i - kRow)) - (load(v, i + kPlane) - load(v, i - kPlane))) * 0.5f;
  oy = ((load(u, i + kPlane) - load(u, i - kPlane)) - (load(w, i + 1) - load(w, i - 1))) * 0.5f;
  oz = ((load(v, i + 1) - load(v, i - 1)) - (load(u, i + kRow) - load(u, i - kRow))) * 0.5f;
}

// v + half(dt f), rounded to half.
NMB_TR_DI __half confinedComponent(const __half* c, int32_t i, float increment) {
  return __float2half_rn(load(c, i) + __half2float(__float2half_rn(increment)));
}

template <class T>
T* poolOf(ChannelPool& pool) {
  return static_cast<T*>(pool.data);
}

}  // namespace

__global__ void __launch_bounds__(1024)
    vorticityMagKernel(const int32_t* activeList, const __half* velX, const __half* velY, const __half* velZ,
                       float* magnitude) {
  const int32_t slot = activeList[blockIdx.x];
  const __half* u = tileCore(velX, slot);
  const __half* v = tileCore(velY, slot);
  const __half* w = tileCore(velZ, slot);
  float* m = tileCore(magnitude, slot);
  for (int32_t z = 0; z < kTileSize; ++z) {
    const int32_t i = at(threadIdx.x, threadIdx.y, z);
    float ox, oy, oz;
    curlAt(u, v, w, i, ox, oy, oz);
    m[i] = sqrtf(ox * ox + oy * oy + oz * oz);
  }
}

__global__ void __launch_bounds__(1024)
    boxBlurMagKernel(const int32_t* activeList, const float* source, float* destination) {
  const int32_t slot = activeList[blockIdx.x];
  const float* s = tileCore(source, slot);
  float* d = tileCore(destination, slot);
  for (int32_t z = 0; z < kTileSize; ++z) {
    const int32_t i = at(threadIdx.x, threadIdx.y, z);
    float sum = 0.0f;
    for (int32_t dz = -1; dz <= 1; ++dz)
      for (int32_t dy = -1; dy <= 1; ++dy) {
        const int32_t row = i + dz * kPlane + dy * kRow;
        sum += (s[row - 1] + s[row]) + s[row + 1];
      }
    d[i] = sum * 0.037037037f;
  }
}

__global__ void __launch_bounds__(1024)
    vorticityForceKernel(const int32_t* activeList, __half* velX, __half* velY, __half* velZ,
                         const float* magnitude, const __half* density, const __half* temperature, float densLo,
                         float densHi, float strength, float dt) {
  // New values of the last two planes, per component; plane z - 1 goes out
  // only once every thread has read plane z - 1 for plane z.
  __shared__ __half ring[2 * 3 * kBlockThreads];
  const int32_t slot = activeList[blockIdx.x];
  const int32_t x = threadIdx.x, y = threadIdx.y, t = y * kBlockEdge + x;
  __half* u = tileCore(velX, slot);
  __half* v = tileCore(velY, slot);
  __half* w = tileCore(velZ, slot);
  const float* m = tileCore(magnitude, slot);
  const __half* rho = tileCore(density, slot);
  const __half* heat = tileCore(temperature, slot);
  const float densInv = 1.0f / fmaxf(densHi - densLo, 1e-4f);
  for (int32_t z = 0; z < kTileSize; ++z) {
    const int32_t i = at(x, y, z);
    const float gx = (m[i + 1] - m[i - 1]) * 0.5f;
    const float gy = (m[i + kRow] - m[i - kRow]) * 0.5f;
    const float gz = (m[i + kPlane] - m[i - kPlane]) * 0.5f;
    float ox, oy, oz;
    curlAt(u, v, w, i, ox, oy, oz);
    const float inv = 1.0f / (sqrtf(gx * gx + gy * gy + gz * gz) +
                              kOmegaNormWeight * sqrtf(ox * ox + oy * oy + oz * oz) + 1e-6f);
    const float nx = gx * inv, ny = gy * inv, nz = gz * inv;
    const float smoke = force_ramp::smoothstep(force_ramp::sat((load(rho, i) - densLo) * densInv));
    const float hot = force_ramp::smoothstep(force_ramp::sat((load(heat, i) - kHeatWeightLo) / kHeatWeightRamp));
    const float s = strength * fmaxf(smoke, hot);
    __half* plane = ring + (z & 1) * 3 * kBlockThreads;
    plane[t] = confinedComponent(u, i, dt * (s * (ny * oz - nz * oy)));
    plane[kBlockThreads + t] = confinedComponent(v, i, dt * (s * (nz * ox - nx * oz)));
    plane[2 * kBlockThreads + t] = confinedComponent(w, i, dt * (s * (nx * oy - ny * ox)));
    __syncthreads();
    if (z >= 1) {
      const int32_t j = at(x, y, z - 1);
      const __half* done = ring + ((z - 1) & 1) * 3 * kBlockThreads;
      u[j] = done[t];
      v[j] = done[kBlockThreads + t];
      w[j] = done[2 * kBlockThreads + t];
    }
  }
  const int32_t j = at(x, y, kTileSize - 1);
  const __half* done = ring + ((kTileSize - 1) & 1) * 3 * kBlockThreads;
  u[j] = done[t];
  v[j] = done[kBlockThreads + t];
  w[j] = done[2 * kBlockThreads + t];
}

int32_t vorticityBlurPasses(float strength, int32_t smoothPasses) {
  const long byStrength = std::min(8L, lroundf(std::max(0.0f, strength - 40.0f) / 25.0f) + 1L);
  const long passes = std::max(static_cast<long>(std::max(smoothPasses, 1)), byStrength);
  return static_cast<int32_t>(std::min(static_cast<long>(kVorticityMaxBlurPasses), passes));
}

void applyVorticityConfinement(SimSolver* sim, const SimParams& params, int32_t activeCount) {
  if (!(params.vorticity > 0.0f) || activeCount <= 0) return;
  const HaloTables tables = solverHaloTables(sim, activeCount);
  const int32_t* list = sim->activeList.as<int32_t>();
  __half* vx = poolOf<__half>(sim->velocityX);
  __half* vy = poolOf<__half>(sim->velocityY);
  __half* vz = poolOf<__half>(sim->velocityZ);
  float* current = poolOf<float>(sim->divergence);
  float* other = poolOf<float>(sim->pressureB);
  NMB_LAUNCH(vorticityMagKernel, activeCount, dim3(32, 32), 0, tables.stream)(list, vx, vy, vz, current);
  haloFillFloat1(tables, 0, 1, current);
  const int32_t passes = vorticityBlurPasses(params.vorticity, params.smoothPasses);
  for (int32_t pass = 0; pass < passes; ++pass) {
    NMB_LAUNCH(boxBlurMagKernel, activeCount, dim3(32, 32), 0, tables.stream)(list, current, other);
    haloFillFloat1(tables, 0, 1, other);
    std::swap(current, other);
  }
  NMB_LAUNCH(vorticityForceKernel, activeCount, dim3(32, 32), 0, tables.stream)
  (list, vx, vy, vz, current, poolOf<__half>(sim->density), poolOf<__half>(sim->temperature), params.densLo,
   params.densHi, params.vorticity, params.dt);
  haloFillHalf3(tables, 1, 1, vx, vy, vz);
}
