#include "nmb_cuda.h"

#include "sources/fire_probe.h"

#include "core/gpu_memory.h"
#include "core/tile_grid.h"

namespace {

// Running maximum of non-negative values: a negative value never enters, and
// a NaN or an infinity counts as 0, so one broken voxel cannot keep a dead
// fire's channels alive forever.
__device__ inline float probeMax(float m, float v) { return v > m && v <= 3.402823466e38f ? v : m; }

__device__ inline float warpMax(float v) {
  for (int offset = 16; offset > 0; offset >>= 1) v = probeMax(v, __shfl_down_sync(0xFFFFFFFFu, v, offset));
  return v;
}

}  // namespace

__global__ void __launch_bounds__(1024)
fireProbeTileKernel(const int32_t* activeList, const __half* fuel, const __half* flame, const __half* temperature,
                    uint32_t* cells) {
  const int32_t slot = activeList[blockIdx.x];
  const uint64_t base = tileValueIndex(slot, static_cast<int32_t>(threadIdx.x), static_cast<int32_t>(threadIdx.y), 0);
  float mf = 0.0f, ml = 0.0f, mt = 0.0f;
  for (int32_t z = 0; z < kTileSize; ++z) {
    const uint64_t i = base + static_cast<uint64_t>(z) * (kTileStride * kTileStride);
    if (fuel) mf = probeMax(mf, __half2float(fuel[i]));
    if (flame) ml = probeMax(ml, __half2float(flame[i]));
    if (temperature) mt = probeMax(mt, __half2float(temperature[i]));
  }
  mf = warpMax(mf);
  ml = warpMax(ml);
  mt = warpMax(mt);
  if ((threadIdx.x & 31) == 0) {
    // Non-negative floats order like their bit patterns as unsigned integers.
    atomicMax(cells + 0, __float_as_uint(mf));
    atomicMax(cells + 1, __float_as_uint(ml));
    atomicMax(cells + 2, __float_as_uint(mt));
  }
}

void launchFireProbe(int32_t activeCount, const int32_t* activeList, const __half* fuel, const __half* flame,
                     const __half* temperature, uint32_t* cells, void* holder) {
  if (activeCount <= 0 || !activeList || !cells) return;
  NMB_LAUNCH(fireProbeTileKernel, activeCount, dim3(32, 32), 0, holderStream(holder))
  (activeList, fuel, flame, temperature, cells);
}
