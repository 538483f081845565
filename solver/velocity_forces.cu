#include "nmb_cuda.h"

#include "solver/velocity_forces.h"

#include "core/sim_params.h"
#include "core/sim_solver.h"
#include "solver/control_field.h"
#include "solver/halo_fill.h"
#include "solver/transport_sampling.h"

using namespace transport;

namespace {

// Smoke below this density gets no density force; the ramp is full this far above it.
constexpr float kSmokeForceDensityLo = 0.002f;
constexpr float kSmokeForceDensityRamp = 0.018f;
// The sinking push fades out at this fraction of the peak emitter temperature.
constexpr float kSmokeForceHeatFraction = 0.25f;

template <class T>
T* poolOf(ChannelPool& pool) {
  return static_cast<T*>(pool.data);
}

}  // namespace

__global__ void __launch_bounds__(1024)
    smokeDensityForceTileKernel(const int32_t* activeList, const __half* density, const __half* temperature,
                                __half* velY, float dt, float strength, float inverseReference) {
  const int32_t slot = activeList[blockIdx.x];
  const __half* d = tileCore(density, slot);
  const __half* t = tileCore(temperature, slot);
  __half* v = tileCore(velY, slot);
  const float k = dt * strength;
  for (int32_t z = 0; z < kTileSize; ++z) {
    const int32_t i = at(threadIdx.x, threadIdx.y, z);
    const float smoke = force_ramp::smoothstep(force_ramp::sat((load(d, i) - kSmokeForceDensityLo) / kSmokeForceDensityRamp));
    const float heat = force_ramp::smoothstep(force_ramp::sat(load(t, i) * inverseReference));
    const float w = smoke * (1.0f - heat);
    if (w > 0.0f) store(v, i, load(v, i) + k * w);
  }
}

__global__ void __launch_bounds__(1024)
    dragTileKernel(const int32_t* activeList, __half* velX, __half* velY, __half* velZ, float coefficient, float dt) {
  const int32_t slot = activeList[blockIdx.x];
  __half* u = tileCore(velX, slot);
  __half* v = tileCore(velY, slot);
  __half* w = tileCore(velZ, slot);
  const float k = dt * coefficient;
  for (int32_t z = 0; z < kTileSize; ++z) {
    const int32_t i = at(threadIdx.x, threadIdx.y, z);
    const float a = load(u, i), b = load(v, i), c = load(w, i);
    const float scale = 1.0f / (1.0f + k * sqrtf(a * a + b * b + c * c));
    store(u, i, a * scale);
    store(v, i, b * scale);
    store(w, i, c * scale);
  }
}

__global__ void __launch_bounds__(1024)
    addUniformVelocityKernel(const int32_t* activeList, __half* velX, __half* velY, __half* velZ, float ux, float uy,
                             float uz) {
  const int32_t slot = activeList[blockIdx.x];
  __half* u = tileCore(velX, slot);
  __half* v = tileCore(velY, slot);
  __half* w = tileCore(velZ, slot);
  for (int32_t z = 0; z < kTileSize; ++z) {
    const int32_t i = at(threadIdx.x, threadIdx.y, z);
    store(u, i, load(u, i) + ux);
    store(v, i, load(v, i) + uy);
    store(w, i, load(w, i) + uz);
  }
}

cudaError_t launchSmokeDensityForce(int32_t activeCount, const int32_t* activeList, const __half* density,
                                    const __half* temperature, __half* velY, float dt, float strength,
                                    float inverseReference, cudaStream_t stream) {
  if (activeCount <= 0) return cudaSuccess;
  NMB_LAUNCH(smokeDensityForceTileKernel, activeCount, dim3(32, 32), 0, stream)
  (activeList, density, temperature, velY, dt, strength, inverseReference);
  return cudaPeekAtLastError();
}

cudaError_t launchDrag(int32_t activeCount, const int32_t* activeList, __half* velX, __half* velY, __half* velZ,
                       float coefficient, float dt, cudaStream_t stream) {
  if (activeCount <= 0) return cudaSuccess;
  NMB_LAUNCH(dragTileKernel, activeCount, dim3(32, 32), 0, stream)(activeList, velX, velY, velZ, coefficient, dt);
  return cudaPeekAtLastError();
}

void launchAddUniformVelocity(int32_t activeCount, const int32_t* activeList, __half* velocityX, __half* velocityY,
                              __half* velocityZ, float vx, float vy, float vz, cudaStream_t stream) {
  if (activeCount <= 0) return;
  NMB_LAUNCH(addUniformVelocityKernel, activeCount, dim3(32, 32), 0, stream)
  (activeList, velocityX, velocityY, velocityZ, vx, vy, vz);
}

float smokeDensityInverseReference(float strength, float peakEmitTemperature) {
  const float reference = kSmokeForceHeatFraction * peakEmitTemperature;
  return strength < 0.0f && reference > 0.0f ? 1.0f / reference : 0.0f;
}

void applySmokeDensityForce(SimSolver* sim, const SimParams& params, int32_t activeCount) {
  if (params.densForce == 0.0f || activeCount <= 0) return;
  launchSmokeDensityForce(activeCount, sim->activeList.as<int32_t>(), poolOf<__half>(sim->density),
                          poolOf<__half>(sim->temperature), poolOf<__half>(sim->velocityY), params.dt,
                          params.densForce, smokeDensityInverseReference(params.densForce, sim->peakEmitTemperature),
                          sim->stream.stream);
}

void applyDrag(SimSolver* sim, const SimParams& params, int32_t activeCount) {
  if (!(params.dragCoeff > 0.0f) || activeCount <= 0) return;
  __half* vx = poolOf<__half>(sim->velocityX);
  __half* vy = poolOf<__half>(sim->velocityY);
  __half* vz = poolOf<__half>(sim->velocityZ);
  launchDrag(activeCount, sim->activeList.as<int32_t>(), vx, vy, vz, params.dragCoeff, params.dt, sim->stream.stream);
  haloFillHalf3(solverHaloTables(sim, activeCount), 1, 1, vx, vy, vz);
}
