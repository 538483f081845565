// Two figures of the layer and curve emitters, printed with their ratios:
// 1. one substep of layer emission over 1,000 tiles (a 10 x 10 x 10 block the
//    layer's slab covers whole) with 1 and with 16 pose samples, beside the
//    sphere emitter stamped over the same tiles;
// 2. the curve flow of a 64-node curve over 500 tiles through the 17^3
//    lattice (coarse pass and blend) against the flow evaluated at every voxel.
#include "nmb_cuda.h"

#include "core/device_array.h"
#include "core/gpu_memory.h"
#include "core/sim_params.h"
#include "core/sim_solver.h"
#include "core/tile_grid.h"
#include "core/tile_lifecycle.h"
#include "core/tuning.h"
#include "sources/curve_emitters.h"
#include "sources/curve_flow.h"
#include "sources/emit_tile.h"
#include "sources/layer_emit.h"
#include "sources/services.h"

#include "nmb/testing.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

__global__ void benchClaimInOrder(int32_t n, const uint64_t* keys, uint64_t* hashKeys, int32_t* hashSlots,
                                  int32_t hashMask, const int32_t* freeList, int32_t* freeCount,
                                  int32_t* claimOverflow, int32_t* activeList, int32_t* activeCount,
                                  uint64_t* slotKeys) {
  if (blockIdx.x != 0 || threadIdx.x != 0) return;
  for (int32_t i = 0; i < n; ++i)
    claimTileSlot(keys[i], hashKeys, hashSlots, hashMask, freeList, freeCount, claimOverflow, activeList,
                  activeCount, slotKeys);
}

// Claims and clears an nx x ny x nz block of tiles from the origin.
bool seedBlock(SimSolver* sim, int32_t nx, int32_t ny, int32_t nz) {
  std::vector<uint64_t> keys;
  for (int32_t z = 0; z < nz; ++z)
    for (int32_t y = 0; y < ny; ++y)
      for (int32_t x = 0; x < nx; ++x) keys.push_back(makeTileKey(x, y, z));
  const int32_t count = static_cast<int32_t>(keys.size());
  DeviceArray dKeys;
  if (!allocDeviceArray64(&dKeys, keys.size())) return false;
  cudaMemcpy(dKeys.data, keys.data(), keys.size() * 8, cudaMemcpyHostToDevice);
  NMB_LAUNCH(benchClaimInOrder, 1, 1, 0, sim->stream.stream)
  (count, dKeys.as<uint64_t>(), sim->hashKeys.as<uint64_t>(), sim->hashSlots.as<int32_t>(), sim->hashMask,
   sim->freeList.as<int32_t>(), sim->freeCount.as<int32_t>(), sim->claimOverflow.as<int32_t>(),
   sim->activeList.as<int32_t>(), sim->activeCount.as<int32_t>(), sim->slotKeys.as<uint64_t>());
  syncCudaStream(&sim->stream);
  freeDeviceArray(&dKeys);
  if (!resizeFieldChannels(sim, count)) return false;
  zeroNewSlots(sim, 0, count);
  syncCudaStream(&sim->stream);
  return readSimActiveCount(sim) == count;
}

// Best of `runs` timings of f (milliseconds), after one warm-up.
double bestMs(int runs, const std::function<void()>& f) {
  f();
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return best;
}

void layerBeside(SimSolver* sim, int32_t tiles) {
  const float centre = 160.0f;
  std::vector<float> mask(256 * 256, 1.0f), poses;
  for (int i = 0; i < kLayerPoseSamples; ++i) {
    const float pose[12] = {centre, centre, centre + 0.25f * i, 170, 0, 0, 0, 170, 0, 0, 0, 1};
    poses.insert(poses.end(), pose, pose + 12);
  }
  DeviceArray dMask, dPoses;
  allocDeviceArray32(&dMask, mask.size());
  allocDeviceArray32(&dPoses, poses.size());
  cudaMemcpy(dMask.data, mask.data(), mask.size() * 4, cudaMemcpyHostToDevice);
  cudaMemcpy(dPoses.data, poses.data(), poses.size() * 4, cudaMemcpyHostToDevice);

  LayerEmitArgs a{};
  a.activeList = sim->activeList.as<int32_t>();
  a.slotKeys = sim->slotKeys.as<uint64_t>();
  a.density = static_cast<__half*>(sim->density.data);
  a.temperature = static_cast<__half*>(sim->temperature.data);
  a.velocityX = static_cast<__half*>(sim->velocityX.data);
  a.velocityY = static_cast<__half*>(sim->velocityY.data);
  a.velocityZ = static_cast<__half*>(sim->velocityZ.data);
  a.mask = dMask.as<float>();
  a.width = a.height = 256;
  a.poses = dPoses.as<float>();
  for (int i = 0; i < 3; ++i) {
    a.lastTile[i] = 9;
    a.refOrigin[i] = centre;
  }
  a.refRight[0] = a.refUp[1] = 170.0f;
  a.refNormal[2] = 1.0f;
  a.halfThickness = 170.0f;
  a.softness = 0.1f;
  a.densityRate = a.temperatureRate = 0.1f;
  a.densityTarget = a.temperatureTarget = 1.0f;
  a.velocity[1] = 1.0f;
  a.velocityMode = 1;
  a.velocityRestore = 24.0f;
  a.igniteTemperature = -1.0f;
  a.pullKeep = 0.5f;
  a.speedBlend = a.directionBlend = -1.0f;

  EmitTileArgs s{};
  s.activeList = a.activeList;
  s.slotKeys = a.slotKeys;
  s.density = a.density;
  s.temperature = a.temperature;
  s.velocityX = a.velocityX;
  s.velocityY = a.velocityY;
  s.velocityZ = a.velocityZ;
  s.shape = kEmitEllipsoid;
  for (int i = 0; i < 3; ++i) {
    s.centre[i] = centre;
    s.half[i] = 290.0f;  // covers the block
    s.halfRatio[i] = 1.0f;
  }
  s.axisX[0] = s.axisY[1] = s.axisZ[2] = 1.0f;
  s.softness = 0.1f;
  s.densityRate = s.temperatureRate = 0.1f;
  s.densityTarget = s.temperatureTarget = 1.0f;
  s.velocity[1] = 1.0f;
  s.velocityMode = 1;
  s.velocityRestore = 24.0f;
  s.dt = 1.0f / 24.0f;
  s.igniteTemperature = -1.0f;
  s.pullKeep = 0.5f;
  s.speedBlend = s.directionBlend = -1.0f;

  const double sphere = bestMs(3, [&] {
    launchEmitTile(s, tiles, &sim->stream);
    syncCudaStream(&sim->stream);
  });
  double layer[2];
  const int32_t counts[2] = {1, kLayerPoseSamples};
  for (int k = 0; k < 2; ++k) {
    a.poseCount = counts[k];
    a.sampleWeight = 1.0f / static_cast<float>(counts[k]);
    layer[k] = bestMs(3, [&] {
      launchLayerEmitTile(a, tiles, &sim->stream);
      syncCudaStream(&sim->stream);
    });
  }
  std::printf("layer emission, %d tiles: sphere %.1f ms | layer 1 sample %.1f ms (%.2f x sphere) | layer 16 samples "
              "%.1f ms (%.2f x sphere, %.2f x one sample)\n",
              tiles, sphere, layer[0], layer[0] / sphere, layer[1], layer[1] / sphere, layer[1] / layer[0]);
  freeDeviceArray(&dMask);
  freeDeviceArray(&dPoses);
}

// The flow at every voxel: one evaluation per voxel, all three components blended by its hold.
__global__ void __launch_bounds__(1024) curveFlowEveryVoxelKernel(const int32_t* activeList, const uint64_t* slotKeys,
                                                                  NmbCurveFlowSet set, __half* vx, __half* vy,
                                                                  __half* vz) {
  const int32_t slot = activeList[blockIdx.x];
  const uint64_t key = slotKeys[slot];
  const int32_t lx = static_cast<int32_t>(threadIdx.x), ly = static_cast<int32_t>(threadIdx.y);
  for (int32_t lz = 0; lz < kTileSize; ++lz) {
    const CurveFlowSample f = curveFlowAt(set, static_cast<float>(tileKeyX(key) * kTileSize + lx),
                                          static_cast<float>(tileKeyY(key) * kTileSize + ly),
                                          static_cast<float>(tileKeyZ(key) * kTileSize + lz));
    if (!(f.hold > 0.0f)) continue;
    const uint64_t idx = tileValueIndex(slot, lx, ly, lz);
    vx[idx] = __float2half_rn(__half2float(vx[idx]) + f.hold * (f.v[0] - __half2float(vx[idx])));
    vy[idx] = __float2half_rn(__half2float(vy[idx]) + f.hold * (f.v[1] - __half2float(vy[idx])));
    vz[idx] = __float2half_rn(__half2float(vz[idx]) + f.hold * (f.v[2] - __half2float(vz[idx])));
  }
}

void curveFlowBeside(SimSolver* sim, int32_t tiles) {
  // A 64-node helix through the 10 x 10 x 5 block.
  std::vector<float> nodes;
  for (int i = 0; i < 64; ++i) {
    const float a = 0.25f * i;
    nodes.insert(nodes.end(), {160.0f + 100.0f * std::cos(a), 160.0f + 100.0f * std::sin(a), 20.0f + 2.0f * i});
  }
  SimParams p;
  clearSimParams(p);
  p.substeps = 1;
  p.dt = 1.0f / 24.0f;
  p.emitShape = kEmitCurve;
  StackedEmitterPack& c = p.curves[0];
  c.nodes = nodes.data();
  c.nodeCount = 64;
  c.shellHalf = 2.0f;
  c.windowEnd = 1.0f;
  c.swirlSpeed = 30.0f;
  c.swirlRadius = 6.0f;
  c.flowSpeed = 40.0f;
  c.flowWidth = 20.0f;
  c.hold = 0.5f;
  c.reach = 40.0f;
  prepareCurveEmitters(sim, p, 0);
  syncCudaStream(&sim->stream);
  const NmbCurveFlowSet* set = preparedCurveFlowSet(sim);
  if (!set || set->count != 1) {
    std::printf("curve flow: the flow set was not prepared\n");
    return;
  }
  const double lattice = bestMs(3, [&] {
    applyCurveFlow(sim, tiles);
    syncCudaStream(&sim->stream);
  });
  const double direct = bestMs(3, [&] {
    NMB_LAUNCH(curveFlowEveryVoxelKernel, dim3(tiles), dim3(kTileSize, kTileSize), 0, sim->stream.stream)
    (sim->activeList.as<int32_t>(), sim->slotKeys.as<uint64_t>(), *set, static_cast<__half*>(sim->velocityX.data),
     static_cast<__half*>(sim->velocityY.data), static_cast<__half*>(sim->velocityZ.data));
    syncCudaStream(&sim->stream);
  });
  std::printf("curve flow, 64 nodes, %d tiles: lattice %.1f ms | every voxel %.1f ms | every voxel / lattice %.2f\n",
              tiles, lattice, direct, direct / lattice);
}

}  // namespace

int main() {
  nmb::testing::setPoisonFreshMemory(false);
  SimSolver* sim = nullptr;
  if (createSimSolver(&sim, 512, 1100, false, false) && seedBlock(sim, 10, 10, 10)) layerBeside(sim, 1000);
  else std::printf("layer emission: solver set-up failed\n");
  destroySimSolver(sim);
  sim = nullptr;
  if (createSimSolver(&sim, 512, 600, false, false) && seedBlock(sim, 10, 10, 5)) curveFlowBeside(sim, 500);
  else std::printf("curve flow: solver set-up failed\n");
  destroySimSolver(sim);
  return 0;
}
