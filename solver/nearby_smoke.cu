#include "nmb_cuda.h"

#include "solver/nearby_smoke.h"

#include "core/sim_params.h"
#include "core/sim_solver.h"
#include "solver/halo_fill.h"
#include "solver/transport_sampling.h"

using namespace transport;

__device__ const float* g_nearbySmokeSpeed = nullptr;
__device__ uint32_t g_nearbySmokeKind = 3;

namespace {

// Mean of the face neighbours of offset i that count as known (>= 0 for a
// field, > 0 for a speed), or `none` when no neighbour is known.
template <bool Positive>
NMB_TR_DI float knownNeighbourMean(const float* f, int32_t i, float none) {
  const float n[6] = {f[i - 1], f[i + 1], f[i - kRow], f[i + kRow], f[i - kPlane], f[i + kPlane]};
  float sum = 0.0f;
  int32_t count = 0;
#pragma unroll
  for (int32_t k = 0; k < 6; ++k) {
    const bool known = Positive ? n[k] > 0.0f : n[k] >= 0.0f;
    if (known) {
      sum += n[k];
      ++count;
    }
  }
  return count > 0 ? sum / static_cast<float>(count) : none;
}

template <bool Positive>
NMB_TR_DI void spreadColumn(const int32_t* activeList, const float* in, float* out, float none) {
  const int32_t slot = activeList[blockIdx.x];
  const float* src = tileCore(in, slot);
  float* dst = tileCore(out, slot);
  for (int32_t z = 0; z < kTileSize; ++z) {
    const int32_t i = at(threadIdx.x, threadIdx.y, z);
    const float own = src[i];
    const bool known = Positive ? own > 0.0f : own >= 0.0f;
    dst[i] = known ? own : knownNeighbourMean<Positive>(src, i, none);
  }
}

// Sum over the 5 x 5 square of plane z around column (x, y).
NMB_TR_DI float squareSum(const __half* c, int32_t x, int32_t y, int32_t z) {
  float s = 0.0f;
  for (int32_t dy = -2; dy <= 2; ++dy) {
    const int32_t row = at(x - 2, y + dy, z);
#pragma unroll
    for (int32_t dx = 0; dx < 5; ++dx) s += load(c, row + dx);
  }
  return s;
}

template <class T>
T* poolOf(ChannelPool& pool) {
  return static_cast<T*>(pool.data);
}

// `passes` spread passes alternating between the two float pools, starting
// from `a`; each refreshes one apron layer of its input. Returns the pool
// written last. Outside the active tiles nothing is known: for the speed the
// zero rule says so (0 is unknown); for the field, whose unknown is -1, the
// zero rule would read as known zeros and pull border values toward 0, so
// its apron there copies the voxel itself, which adds nothing to the mean.
template <bool Positive>
float* spreadPasses(SimSolver* sim, int32_t activeCount, float* a, float* b) {
  const HaloTables tables = solverHaloTables(sim, activeCount);
  const int32_t* list = sim->activeList.as<int32_t>();
  auto kernel = Positive ? smokeSpeedSpreadKernel : smokeFieldSpreadKernel;
  const int32_t outsideRule = Positive ? 0 : 1;
  for (int32_t pass = 0; pass < kNearbySmokePasses; ++pass) {
    haloFillFloat1(tables, outsideRule, 1, a);
    NMB_LAUNCH(kernel, activeCount, dim3(32, 32), 0, tables.stream)(list, a, b);
    float* t = a;
    a = b;
    b = t;
  }
  return a;
}

}  // namespace

__global__ void __launch_bounds__(1024)
    smokeFieldSeedKernel(const int32_t* activeList, const __half* density, const __half* source, float* out) {
  const int32_t slot = activeList[blockIdx.x];
  const __half* d = tileCore(density, slot);
  const __half* s = tileCore(source, slot);
  float* o = tileCore(out, slot);
  for (int32_t z = 0; z < kTileSize; ++z) {
    const int32_t i = at(threadIdx.x, threadIdx.y, z);
    o[i] = load(d, i) >= kNearbySmokeDensity ? fmaxf(load(s, i), 0.0f) : -1.0f;
  }
}

__global__ void __launch_bounds__(1024) smokeFieldSpreadKernel(const int32_t* activeList, const float* in, float* out) {
  spreadColumn<false>(activeList, in, out, -1.0f);
}

__global__ void __launch_bounds__(1024)
    smokeSpeedSeedBulkKernel(const int32_t* activeList, const __half* density, const float* bulkSpeed, float* out) {
  const int32_t slot = activeList[blockIdx.x];
  const __half* d = tileCore(density, slot);
  const float* b = tileCore(bulkSpeed, slot);
  float* o = tileCore(out, slot);
  for (int32_t z = 0; z < kTileSize; ++z) {
    const int32_t i = at(threadIdx.x, threadIdx.y, z);
    o[i] = load(d, i) >= kNearbySmokeDensity ? b[i] : 0.0f;
  }
}

__global__ void __launch_bounds__(1024) smokeSpeedSpreadKernel(const int32_t* activeList, const float* in, float* out) {
  spreadColumn<true>(activeList, in, out, 0.0f);
}

__global__ void __launch_bounds__(1024)
    bulkSpeedKernel(const int32_t* activeList, const __half* velX, const __half* velY, const __half* velZ,
                    float* out) {
  const int32_t slot = activeList[blockIdx.x];
  const int32_t x = threadIdx.x, y = threadIdx.y;
  const __half* u = tileCore(velX, slot);
  const __half* v = tileCore(velY, slot);
  const __half* w = tileCore(velZ, slot);
  float* o = tileCore(out, slot);
  // The square sums of the five planes z - 2 .. z + 2 slide along the column.
  float u0 = 0.0f, u1 = squareSum(u, x, y, -2), u2 = squareSum(u, x, y, -1), u3 = squareSum(u, x, y, 0),
        u4 = squareSum(u, x, y, 1);
  float v0 = 0.0f, v1 = squareSum(v, x, y, -2), v2 = squareSum(v, x, y, -1), v3 = squareSum(v, x, y, 0),
        v4 = squareSum(v, x, y, 1);
  float w0 = 0.0f, w1 = squareSum(w, x, y, -2), w2 = squareSum(w, x, y, -1), w3 = squareSum(w, x, y, 0),
        w4 = squareSum(w, x, y, 1);
  for (int32_t z = 0; z < kTileSize; ++z) {
    u0 = u1; u1 = u2; u2 = u3; u3 = u4; u4 = squareSum(u, x, y, z + 2);
    v0 = v1; v1 = v2; v2 = v3; v3 = v4; v4 = squareSum(v, x, y, z + 2);
    w0 = w1; w1 = w2; w2 = w3; w3 = w4; w4 = squareSum(w, x, y, z + 2);
    const float mu = (((u0 + u1) + (u2 + u3)) + u4) * 0.008f;
    const float mv = (((v0 + v1) + (v2 + v3)) + v4) * 0.008f;
    const float mw = (((w0 + w1) + (w2 + w3)) + w4) * 0.008f;
    o[at(x, y, z)] = sqrtf(mu * mu + mv * mv + mw * mw);
  }
}

__global__ void __launch_bounds__(1024)
    frontGateKernel(const int32_t* activeList, const __half* velX, const __half* velY, const __half* velZ,
                    float* gate, float amount, int32_t staggered) {
  const int32_t slot = activeList[blockIdx.x];
  const __half* u = tileCore(velX, slot);
  const __half* v = tileCore(velY, slot);
  const __half* w = tileCore(velZ, slot);
  float* g = tileCore(gate, slot);
  for (int32_t z = 0; z < kTileSize; ++z) {
    const int32_t i = at(threadIdx.x, threadIdx.y, z);
    float d;
    if (staggered) {
      d = (load(u, i + 1) - load(u, i)) + (load(v, i + kRow) - load(v, i)) + (load(w, i + kPlane) - load(w, i));
    } else {
      d = ((load(u, i + 1) - load(u, i - 1)) + (load(v, i + kRow) - load(v, i - kRow)) +
           (load(w, i + kPlane) - load(w, i - kPlane))) *
          0.5f;
    }
    g[i] = d > 0.0f ? fminf(d / amount, 1.0f) : 0.0f;
  }
}

void computeBulkSpeed(SimSolver* sim, int32_t activeCount, float* out) {
  if (!sim || activeCount <= 0) return;
  const HaloTables tables = solverHaloTables(sim, activeCount);
  __half* vx = poolOf<__half>(sim->velocityX);
  __half* vy = poolOf<__half>(sim->velocityY);
  __half* vz = poolOf<__half>(sim->velocityZ);
  haloFillHalf3(tables, 1, 2, vx, vy, vz);
  NMB_LAUNCH(bulkSpeedKernel, activeCount, dim3(32, 32), 0, tables.stream)
  (sim->activeList.as<int32_t>(), vx, vy, vz, out);
}

float* spreadNearbySmokeSpeed(SimSolver* sim, int32_t activeCount) {
  float* divergence = poolOf<float>(sim->divergence);
  float* scratch = poolOf<float>(sim->pressureB);
  if (activeCount <= 0) return divergence;
  computeBulkSpeed(sim, activeCount, scratch);
  NMB_LAUNCH(smokeSpeedSeedBulkKernel, activeCount, dim3(32, 32), 0, sim->stream.stream)
  (sim->activeList.as<int32_t>(), poolOf<__half>(sim->density), scratch, divergence);
  return spreadPasses<true>(sim, activeCount, divergence, scratch);
}

float* spreadNearbySmokeField(SimSolver* sim, int32_t activeCount, const __half* source) {
  float* divergence = poolOf<float>(sim->divergence);
  float* scratch = poolOf<float>(sim->pressureB);
  if (activeCount <= 0) return divergence;
  NMB_LAUNCH(smokeFieldSeedKernel, activeCount, dim3(32, 32), 0, sim->stream.stream)
  (sim->activeList.as<int32_t>(), poolOf<__half>(sim->density), source, divergence);
  return spreadPasses<false>(sim, activeCount, divergence, scratch);
}

NearbySmokeSwitches nearbySmokeSwitches(const SimParams& p) {
  NearbySmokeSwitches s;
  if (p.pyroModel == 0 || !(p.disturbStr > 0.0f)) return s;
  const int32_t source = p.disturbControl.source;
  s.speedSpread = p.disturbActsOn == 0 && source == 3;
  s.bulkSpeed = p.disturbActsOn != 0 && source == 3;
  s.smokeField = p.disturbActsOn == 0 && (source == 1 || source == 2);
  return s;
}

NearbySmoke buildNearbySmoke(SimSolver* sim, const SimParams& params, int32_t activeCount) {
  NearbySmoke result;
  const NearbySmokeSwitches s = nearbySmokeSwitches(params);
  if (s.speedSpread) result.field = spreadNearbySmokeSpeed(sim, activeCount);
  if (s.bulkSpeed) {
    computeBulkSpeed(sim, activeCount, poolOf<float>(sim->divergence));
    result.field = poolOf<float>(sim->divergence);
  }
  if (s.smokeField) {
    const int32_t source = params.disturbControl.source;
    // The flame is a source only while its pool is live.
    const __half* channel = source == 1 ? getSimTemperature(sim) : (sim->flameLive ? getSimFlame(sim) : nullptr);
    if (channel) {
      result.field = spreadNearbySmokeField(sim, activeCount, channel);
      result.kind = static_cast<uint32_t>(source);
    }
  }
  const cudaStream_t stream = sim->stream.stream;
  cudaMemcpyToSymbolAsync(g_nearbySmokeKind, &result.kind, sizeof(uint32_t), 0, cudaMemcpyHostToDevice, stream);
  cudaMemcpyToSymbolAsync(g_nearbySmokeSpeed, &result.field, sizeof(const float*), 0, cudaMemcpyHostToDevice,
                          stream);
  return result;
}

float* buildFrontGate(SimSolver* sim, const SimParams& params, int32_t activeCount, const float* nearbyField) {
  float* divergence = poolOf<float>(sim->divergence);
  float* gate = nearbyField == divergence ? poolOf<float>(sim->pressureB) : divergence;
  if (activeCount <= 0) return gate;
  NMB_LAUNCH(frontGateKernel, activeCount, dim3(32, 32), 0, sim->stream.stream)
  (sim->activeList.as<int32_t>(), poolOf<__half>(sim->velocityX), poolOf<__half>(sim->velocityY),
   poolOf<__half>(sim->velocityZ), gate, kFrontGateAmount, params.useStaggered);
  return gate;
}
