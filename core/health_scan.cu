#include "nmb_cuda.h"

#include "core/health_scan.h"

#include "core/gpu_memory.h"
#include "core/sim_solver.h"
#include "core/sim_utils.h"
#include "core/tile_grid.h"

#include <cstring>

namespace {

constexpr float kLargestFinite = 3.4028235e38f;
constexpr unsigned kFullWarp = 0xFFFFFFFFu;

// |v| when it is a finite number, else 0: neither NaN nor infinity raises a maximum.
__device__ inline float finiteAbs(float v) {
  const float a = fabsf(v);
  return a <= kLargestFinite ? a : 0.0f;
}

// Running maximum that passes over NaN (a NaN never compares greater).
__device__ inline float keepMax(float m, float v) { return v > m ? v : m; }

__device__ inline float warpMax(float v) {
  for (int offset = 16; offset > 0; offset >>= 1) v = keepMax(v, __shfl_down_sync(kFullWarp, v, offset));
  return v;
}

// Plane stride of a slot block: z steps by a whole 36 x 36 plane.
constexpr uint64_t kPlane = static_cast<uint64_t>(kTileStride) * kTileStride;

}  // namespace

__global__ void __launch_bounds__(1024)
healthScanKernel(const int32_t* activeList, const __half* density, const __half* temperature,
                 const __half* velocityX, const __half* velocityY, const __half* velocityZ,
                 HealthExtraChannels extra, int32_t* nanFlag, int32_t* infFlag, int32_t* maxDensity,
                 int32_t* maxTemperature, int32_t* maxVelocity) {
  const int32_t slot = activeList[blockIdx.x];
  const uint64_t base = tileValueIndex(slot, static_cast<int32_t>(threadIdx.x), static_cast<int32_t>(threadIdx.y), 0);
  bool nan = false, inf = false;
  float md = 0.0f, mt = 0.0f, mv = 0.0f;
  for (int32_t z = 0; z < kTileSize; ++z) {
    const uint64_t i = base + static_cast<uint64_t>(z) * kPlane;
    const float d = __half2float(density[i]);
    const float t = __half2float(temperature[i]);
    const float vx = __half2float(velocityX[i]);
    const float vy = __half2float(velocityY[i]);
    const float vz = __half2float(velocityZ[i]);
    nan = nan || d != d || t != t || vx != vx || vy != vy || vz != vz;
    // A NaN operand compares false here, so it never counts as infinite.
    inf = inf || fabsf(d) > kLargestFinite || fabsf(t) > kLargestFinite || fabsf(vx) > kLargestFinite ||
          fabsf(vy) > kLargestFinite || fabsf(vz) > kLargestFinite;
    md = keepMax(md, finiteAbs(d));
    mt = keepMax(mt, finiteAbs(t));
    // Largest component magnitude, NaN components passed over; an infinite one keeps the voxel out.
    const float m = keepMax(keepMax(keepMax(0.0f, fabsf(vx)), fabsf(vy)), fabsf(vz));
    if (m <= kLargestFinite) mv = keepMax(mv, m);
  }
  for (int32_t c = 0; c < kHealthExtraChannels; ++c) {
    const __half* field = extra.field[c];
    if (!field) continue;
    for (int32_t z = 0; z < kTileSize; ++z) {
      const float v = __half2float(field[base + static_cast<uint64_t>(z) * kPlane]);
      nan = nan || v != v;
      inf = inf || fabsf(v) > kLargestFinite;
    }
  }

  // Each warp merges its 32 columns with shuffles and votes; its lane 0
  // raises the result cells, so a block sends at most 32 atomics per cell.
  const bool warpNan = __ballot_sync(kFullWarp, nan) != 0;
  const bool warpInf = __ballot_sync(kFullWarp, inf) != 0;
  md = warpMax(md);
  mt = warpMax(mt);
  mv = warpMax(mv);
  if (threadIdx.x != 0) return;
  if (warpNan) atomicOr(nanFlag, 1);
  if (warpInf) atomicOr(infFlag, 1);
  // Non-negative floats order like their bit patterns as integers.
  if (md > 0.0f) atomicMax(maxDensity, __float_as_int(md));
  if (mt > 0.0f) atomicMax(maxTemperature, __float_as_int(mt));
  if (mv > 0.0f) atomicMax(maxVelocity, __float_as_int(mv));
}

HealthScanOutcome runSimHealthScan(SimSolver* sim, SimHealth* out) {
  if (out) std::memset(out, 0, sizeof(*out));
  if (!sim || !out) return HealthScanOutcome::NoTiles;
  int32_t active = 0;
  if (!readActiveCount(sim, &active)) {
    checkCudaError(nullptr);
    return HealthScanOutcome::Failed;
  }
  out->activeTiles = active;
  if (active <= 0) return HealthScanOutcome::NoTiles;

  auto* cells = static_cast<int32_t*>(trackedMalloc(sizeof(int32_t) * kHealthCells));
  if (!cells) return HealthScanOutcome::NoMemory;

  HealthExtraChannels extra{};
  int32_t n = 0;
  extra.field[n++] = liveFuel(sim);
  extra.field[n++] = liveFlame(sim);
  extra.field[n++] = liveCrackle(sim);
  if (sim->hasColour) {
    extra.field[n++] = static_cast<const __half*>(sim->colourR.data);
    extra.field[n++] = static_cast<const __half*>(sim->colourG.data);
    extra.field[n++] = static_cast<const __half*>(sim->colourB.data);
  }

  int32_t host[kHealthCells] = {};
  bool ok = memsetDeviceAsync(cells, 0, sizeof(host), &sim->stream) == cudaSuccess;
  if (ok) {
    NMB_LAUNCH(healthScanKernel, active, dim3(32, 32), 0, sim->stream.stream)
    (sim->activeList.as<int32_t>(), static_cast<const __half*>(sim->density.data),
     static_cast<const __half*>(sim->temperature.data), static_cast<const __half*>(sim->velocityX.data),
     static_cast<const __half*>(sim->velocityY.data), static_cast<const __half*>(sim->velocityZ.data), extra,
     cells + kHealthNanCell, cells + kHealthInfCell, cells + kHealthMaxDensityCell,
     cells + kHealthMaxTemperatureCell, cells + kHealthMaxVelocityCell);
    ok = cudaGetLastError() == cudaSuccess;
  }
  if (ok) ok = copyDeviceToHostAsync(host, cells, sizeof(host), &sim->stream) == cudaSuccess;
  // The buffer is freed only once the stream has finished with it, on every path.
  ok = cudaStreamSynchronize(sim->stream.stream) == cudaSuccess && ok;
  trackedFree(cells);
  if (!ok) {
    checkCudaError(nullptr);
    return HealthScanOutcome::Failed;
  }
  out->nanFound = host[kHealthNanCell] != 0 ? 1 : 0;
  out->infFound = host[kHealthInfCell] != 0 ? 1 : 0;
  std::memcpy(&out->maxDensity, &host[kHealthMaxDensityCell], sizeof(float));
  std::memcpy(&out->maxTemperature, &host[kHealthMaxTemperatureCell], sizeof(float));
  std::memcpy(&out->maxVelocity, &host[kHealthMaxVelocityCell], sizeof(float));
  return HealthScanOutcome::Scanned;
}

bool scanSimHealth(SimSolver* sim, SimHealth* out) {
  return runSimHealthScan(sim, out) == HealthScanOutcome::Scanned;
}
