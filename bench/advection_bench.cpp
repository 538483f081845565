// Advection throughput: one substep's transport of density, temperature and
// velocity over 1,000 active tiles (a 10 x 10 x 10 block of 32^3 tiles), as
// voxel updates per second, beside OpenVDB's tools::VolumeAdvection
// (MacCormack, trilinear sample, clamp limiter) of the same fields on an
// equivalent dense 320^3 grid, in the same run. Figures are printed, not
// checked. The CPU device layer runs with fresh-memory poisoning off.
#include "nmb_cuda.h"
#include "bench_help.h"

#include "core/page_pool.h"
#include "core/sim_params.h"
#include "core/sim_solver.h"
#include "core/tile_grid.h"
#include "solver/halo_fill.h"
#include "solver/scalar_advection.h"
#include "solver/transport_stage.h"
#include "solver/velocity_advection.h"

#include "nmb/testing.h"

#include "reference/volume_advection_reference.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

constexpr int32_t kTilesPerAxis = 10;
constexpr int32_t kTiles = kTilesPerAxis * kTilesPerAxis * kTilesPerAxis;
constexpr int32_t kEdge = kTilesPerAxis * 32;  // 320 voxels
constexpr double kVoxels = static_cast<double>(kTiles) * 32768.0;
constexpr float kTwoPi = 6.2831853f;

// The flow and the scalars, in world voxels (cell centres), shared by both sides.
float flowU(float, float y, float) { return 1.2f * std::sin(kTwoPi * y / kEdge); }
float flowV(float, float, float z) { return 1.2f * std::sin(kTwoPi * z / kEdge); }
float flowW(float x, float, float) { return 1.2f * std::sin(kTwoPi * x / kEdge); }
float densityAt(float x, float y, float z) {
  const float s = std::sin(0.05f * x) * std::sin(0.07f * y) * std::sin(0.06f * z);
  return s > 0.0f ? s : 0.0f;
}
float temperatureAt(float x, float y, float z) { return 1.0f + 0.5f * std::sin(0.03f * (x + y + z)); }

// Mean seconds of `repeats` runs (the stage runs once before all of them, so
// every buffer has been touched).
double seconds(const std::function<void()>& f, cudaStream_t stream, int32_t repeats) {
  cudaStreamSynchronize(stream);
  const auto t0 = std::chrono::steady_clock::now();
  for (int32_t i = 0; i < repeats; ++i) f();
  cudaStreamSynchronize(stream);
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double>(t1 - t0).count() / repeats;
}

// Fills the cores of every tile of a half channel from f (staggered: face
// positions shifted by half a voxel on `faceAxis`, -1 none).
void fillHalf(SimSolver* sim, ChannelPool& pool, float (*f)(float, float, float), int32_t faceAxis) {
  std::vector<uint16_t> block(kTileValues, 0);
  for (int32_t t = 0; t < kTiles; ++t) {
    const int32_t tx = t % kTilesPerAxis, ty = (t / kTilesPerAxis) % kTilesPerAxis, tz = t / (kTilesPerAxis * kTilesPerAxis);
    for (int32_t z = 0; z < 32; ++z)
      for (int32_t y = 0; y < 32; ++y)
        for (int32_t x = 0; x < 32; ++x) {
          float px = tx * 32 + x + 0.5f, py = ty * 32 + y + 0.5f, pz = tz * 32 + z + 0.5f;
          if (faceAxis == 0) px -= 0.5f;
          if (faceAxis == 1) py -= 0.5f;
          if (faceAxis == 2) pz -= 0.5f;
          block[tileValueIndex(0, x, y, z)] = __half_as_ushort(__float2half_rn(f(px, py, pz)));
        }
    auto* p = static_cast<uint16_t*>(pool.data) + static_cast<uint64_t>(t) * kTileValues;
    cudaMemcpy(p, block.data(), kTileValues * 2, cudaMemcpyHostToDevice);
  }
  (void)sim;
}

// Slot t holds tile (t mod 10, t / 10 mod 10, t / 100); the tables are built
// on the host as the step's claims would leave them.
bool activateBlock(SimSolver* sim) {
  std::vector<int32_t> active(kTiles);
  std::vector<uint64_t> slotKeys(sim->tileCapacity, kEmptyTileKey);
  std::vector<uint64_t> hashKeys(sim->hashSize, kEmptyTileKey);
  std::vector<int32_t> hashSlots(sim->hashSize, -1);
  for (int32_t t = 0; t < kTiles; ++t) {
    const uint64_t key = makeTileKey(t % kTilesPerAxis, (t / kTilesPerAxis) % kTilesPerAxis, t / (kTilesPerAxis * kTilesPerAxis));
    active[t] = t;
    slotKeys[t] = key;
    uint32_t index = tileHashStart(key, sim->hashMask);
    while (hashKeys[index] != kEmptyTileKey) index = (index + 1) & static_cast<uint32_t>(sim->hashMask);
    hashKeys[index] = key;
    hashSlots[index] = t;
  }
  const int32_t count = kTiles;
  return cudaMemcpy(sim->activeList.data, active.data(), kTiles * 4, cudaMemcpyHostToDevice) == cudaSuccess &&
         cudaMemcpy(sim->slotKeys.data, slotKeys.data(), slotKeys.size() * 8, cudaMemcpyHostToDevice) == cudaSuccess &&
         cudaMemcpy(sim->hashKeys.data, hashKeys.data(), hashKeys.size() * 8, cudaMemcpyHostToDevice) == cudaSuccess &&
         cudaMemcpy(sim->hashSlots.data, hashSlots.data(), hashSlots.size() * 4, cudaMemcpyHostToDevice) == cudaSuccess &&
         cudaMemcpy(sim->activeCount.data, &count, 4, cudaMemcpyHostToDevice) == cudaSuccess;
}

}  // namespace

int main(int argc, char** argv) {
  answerBenchHelp(argc, argv, "advection_bench: one substep of transport over 1,000 active tiles, voxel updates a second, beside OpenVDB's VolumeAdvection. No arguments.");
  nmb::testing::setPoisonFreshMemory(false);
  cuInit(0);
  vmmInitPagePool(0);  // plain pools: every slot is backed from the start
  SimSolver* sim = nullptr;
  if (!createSimSolver(&sim, 512, kTiles + 24, false, false) || !activateBlock(sim)) {
    std::fprintf(stderr, "advection bench: solver set-up failed\n");
    return 1;
  }
  sim->flameLive = false;
  fillHalf(sim, sim->density, densityAt, -1);
  fillHalf(sim, sim->temperature, temperatureAt, -1);
  fillHalf(sim, sim->velocityX, flowU, 0);
  fillHalf(sim, sim->velocityY, flowV, 1);
  fillHalf(sim, sim->velocityZ, flowW, 2);

  SimParams params{};
  params.dt = 1.0f;
  params.substeps = 1;
  params.useStaggered = 1;
  params.macStrength = 1.0f;
  params.velMac = 1.0f;
  TransportStep step;
  step.sim = sim;
  step.activeCount = kTiles;
  step.params = &params;
  step.requestedSubsteps = 1;
  const cudaStream_t stream = sim->stream.stream;
  auto* density = static_cast<__half*>(sim->density.data);
  auto* temperature = static_cast<__half*>(sim->temperature.data);
  auto* vx = static_cast<__half*>(sim->velocityX.data);
  auto* vy = static_cast<__half*>(sim->velocityY.data);
  auto* vz = static_cast<__half*>(sim->velocityZ.data);
  auto* scratch = static_cast<float*>(sim->pressureA.data);
  // The step's apron refresh before the stage (two layers; velocity clamps).
  auto refresh = [&] {
    stepHaloFillHalf(step, density, 0, 2);
    stepHaloFillHalf(step, temperature, 0, 2);
    stepHaloFillHalf3(step, vx, vy, vz, 1, 2);
  };
  refresh();
  uploadVelMacGate(nullptr, 0.0f, 0.0f, stream);

  const int32_t repeats = 1;
  runAdvectionStage(step);  // warm-up: first touch of every pool
  const double stage = seconds([&] { refresh(); runAdvectionStage(step); }, stream, repeats);
  const double densityChain = seconds(
      [&] {
        stepAdvectScalarTileSurfaces(step, density, scratch);
        stepTapNeutralTile(step, density, scratch);
        stepHaloFillFloat(step, scratch, 0, 2);
        stepMacCormackScalarCons(step, density, scratch, "density", 1);
      },
      stream, repeats);
  const double cubicOnly = seconds(
      [&] {
        launchAdvectScalarTile(kTiles, sim->activeList.as<int32_t>(), density, vx, vy, vz, scratch, 1.0f, 1, 1,
                               nullptr, nullptr, stream);
      },
      stream, repeats);
  const double inPlace = seconds([&] { stepAdvectScalarInPlace(step, temperature); }, stream, repeats);
  const double velocity = seconds([&] { stepAdvectVelocity(step); }, stream, repeats);
  destroySimSolver(sim);

  auto mvox = [](double s) { return kVoxels / s * 1e-6; };
  std::printf("advection bench: %d active tiles (%.1f Mvoxel), cpu device layer, poisoning off\n", kTiles, kVoxels * 1e-6);
  std::printf("  advection stage (density MacCormack chain + temperature + velocity): %8.1f ms  %8.1f Mvoxel/s\n",
              stage * 1e3, mvox(stage));
  std::printf("  density: cubic, tap-neutral, MacCormack, rescale:                      %8.1f ms  %8.1f Mvoxel/s\n",
              densityChain * 1e3, mvox(densityChain));
  std::printf("  one scalar channel, monotone cubic sample only:                       %8.1f ms  %8.1f Mvoxel/s\n",
              cubicOnly * 1e3, mvox(cubicOnly));
  std::printf("  temperature, in-place trilinear:                                     %8.1f ms  %8.1f Mvoxel/s\n",
              inPlace * 1e3, mvox(inPlace));
  std::printf("  velocity, MacCormack with band limit:                                %8.1f ms  %8.1f Mvoxel/s\n",
              velocity * 1e3, mvox(velocity));

  const VolumeAdvectionFigures vdb = runVolumeAdvectionReference(kEdge, densityAt, temperatureAt, flowU, flowV, flowW);
  const double vdbTotal = vdb.density + vdb.temperature + vdb.velocity;
  std::printf("OpenVDB tools::VolumeAdvection (MAC, BoxSampler, CLAMP) on a dense %d^3 grid:\n", kEdge);
  std::printf("  density %8.1f ms  %6.1f Mvoxel/s | temperature %8.1f ms | velocity %8.1f ms | total %8.1f ms\n",
              vdb.density * 1e3, mvox(vdb.density), vdb.temperature * 1e3, vdb.velocity * 1e3, vdbTotal * 1e3);
  std::printf("ratio (OpenVDB time / ours): whole substep %.1fx, density %.1fx, one cubic scalar %.1fx\n",
              vdbTotal / stage, vdb.density / densityChain, vdb.density / cubicOnly);
  return 0;
}
