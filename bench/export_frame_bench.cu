// Exported frame files: a plume frame of about 2M voxels with velocity read
// back from a simulation (fillVdbGridsFromSim) and written as ".nvdb" and
// ".vdb" (writeVdbFrame), beside OpenVDB's own io::File write of the same
// float grids in the same run.
//
//   export_frame_bench [--repeat N] [--dir PATH]
//
// Prints voxels/s and MB/s per write, the ratio to the OpenVDB write, and
// the read-back rate.
#include "nmb_cuda.h"

#include "core/device_array.h"
#include "core/page_pool.h"
#include "core/sim_solver.h"
#include "core/tile_grid.h"
#include "core/tile_lifecycle.h"
#include "sim_effect/export/vdb_export_grids.h"

#include "reference/export_openvdb_reference.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

__global__ void claimInOrder(int32_t n, const uint64_t* keys, uint64_t* hashKeys, int32_t* hashSlots,
                             int32_t hashMask, int32_t* freeList, int32_t* freeCount, int32_t* claimOverflow,
                             int32_t* activeList, int32_t* activeCount, uint64_t* slotKeys, int32_t* out) {
  if (blockIdx.x != 0 || threadIdx.x != 0) return;
  for (int32_t i = 0; i < n; ++i)
    out[i] = claimTileSlot(keys[i], hashKeys, hashSlots, hashMask, freeList, freeCount, claimOverflow, activeList,
                           activeCount, slotKeys);
}

double seconds(std::chrono::steady_clock::time_point a) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

// The plume: a ball of radius 78 voxels (about 2M voxels) around (128, 128, 128).
constexpr float kCentre = 128.0f;
constexpr float kRadius = 78.0f;
float plumeDensity(int32_t x, int32_t y, int32_t z) {
  const float dx = x - kCentre, dy = y - kCentre, dz = z - kCentre;
  const float r = std::sqrt(dx * dx + dy * dy + dz * dz);
  return r < kRadius ? 0.2f + 0.8f * (1.0f - r / kRadius) * (0.5f + 0.5f * std::sin(0.21f * x + 0.13f * y)) : 0.0f;
}

int localIndex(int x, int y, int z) { return ((z + 2) * 36 + (y + 2)) * 36 + (x + 2); }

// Fills one channel's tiles with f (halves, aprons too).
template <class F>
void fillChannel(ChannelPool& pool, const std::vector<int32_t>& slots, const std::vector<int32_t>& tiles, F f) {
  std::vector<__half> block(kTileValues);
  for (size_t t = 0; t < slots.size(); ++t) {
    const int32_t tx = tiles[3 * t], ty = tiles[3 * t + 1], tz = tiles[3 * t + 2];
    for (int z = -2; z < 34; ++z)
      for (int y = -2; y < 34; ++y)
        for (int x = -2; x < 34; ++x)
          block[size_t(localIndex(x, y, z))] = __float2half_rn(f(tx * 32 + x, ty * 32 + y, tz * 32 + z));
    cudaMemcpy(static_cast<__half*>(pool.data) + size_t(slots[t]) * kTileValues, block.data(),
               block.size() * sizeof(__half), cudaMemcpyHostToDevice);
  }
}

double fileMB(const std::string& path) { return double(std::filesystem::file_size(path)) / (1024.0 * 1024.0); }

}  // namespace

int main(int argc, char** argv) {
  int repeat = 3;
  std::string dir = (std::filesystem::temp_directory_path() / ("vortan_export_bench_" + std::to_string(getpid())))
                        .string();
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--repeat") && i + 1 < argc) repeat = std::max(1, std::atoi(argv[++i]));
    if (!std::strcmp(argv[i], "--dir") && i + 1 < argc) dir = argv[++i];
  }
  std::filesystem::create_directories(dir);
  cuInit(0);
  vmmInitPagePool(0);  // plain pools: any claimed slot can be written directly
  initVdbLibrary();

  // Tiles of the ball.
  std::vector<int32_t> tiles;
  for (int32_t tz = 0; tz < 8; ++tz)
    for (int32_t ty = 0; ty < 8; ++ty)
      for (int32_t tx = 0; tx < 8; ++tx) {
        const float cx = std::fmax(tx * 32.0f, std::fmin(kCentre, tx * 32.0f + 31.0f));
        const float cy = std::fmax(ty * 32.0f, std::fmin(kCentre, ty * 32.0f + 31.0f));
        const float cz = std::fmax(tz * 32.0f, std::fmin(kCentre, tz * 32.0f + 31.0f));
        const float d2 = (cx - kCentre) * (cx - kCentre) + (cy - kCentre) * (cy - kCentre) + (cz - kCentre) * (cz - kCentre);
        if (d2 < kRadius * kRadius) tiles.insert(tiles.end(), {tx, ty, tz});
      }
  const int32_t n = int32_t(tiles.size() / 3);
  SimSolver* sim = nullptr;
  if (!createSimSolver(&sim, 256, n + 8, false, false)) {
    std::fprintf(stderr, "export_frame_bench: cannot create the solver\n");
    return 1;
  }
  std::vector<uint64_t> keys;
  for (int32_t i = 0; i < n; ++i) keys.push_back(makeTileKey(tiles[3 * i], tiles[3 * i + 1], tiles[3 * i + 2]));
  DeviceArray dKeys, dSlots;
  allocDeviceArray64(&dKeys, n);
  allocDeviceArray32(&dSlots, n);
  cudaMemcpy(dKeys.data, keys.data(), size_t(n) * 8, cudaMemcpyHostToDevice);
  NMB_LAUNCH(claimInOrder, 1, 1, 0, sim->stream.stream)
  (n, dKeys.as<uint64_t>(), sim->hashKeys.as<uint64_t>(), sim->hashSlots.as<int32_t>(), sim->hashMask,
   sim->freeList.as<int32_t>(), sim->freeCount.as<int32_t>(), sim->claimOverflow.as<int32_t>(),
   sim->activeList.as<int32_t>(), sim->activeCount.as<int32_t>(), sim->slotKeys.as<uint64_t>(), dSlots.as<int32_t>());
  cudaStreamSynchronize(sim->stream.stream);
  std::vector<int32_t> slots(static_cast<size_t>(n));
  cudaMemcpy(slots.data(), dSlots.data, size_t(n) * 4, cudaMemcpyDeviceToHost);
  fillChannel(sim->density, slots, tiles, plumeDensity);
  fillChannel(sim->temperature, slots, tiles, [](int x, int y, int z) { return plumeDensity(x, y, z) * 3.0f; });
  fillChannel(sim->velocityX, slots, tiles, [](int x, int, int) { return 0.01f * (x - 128); });
  fillChannel(sim->velocityY, slots, tiles, [](int, int y, int) { return 1.0f + 0.01f * y; });
  fillChannel(sim->velocityZ, slots, tiles, [](int, int, int z) { return -0.01f * (z - 128); });
  for (ChannelPool* p : {&sim->fuel, &sim->flame, &sim->crackle})
    fillChannel(*p, slots, tiles, [](int, int, int) { return 0.0f; });
  computeActiveBounds(sim, n);
  cudaStreamSynchronize(sim->stream.stream);
  freeDeviceArray(&dKeys);
  freeDeviceArray(&dSlots);

  const int32_t flags = kVdbExportDensity | kVdbExportTemperature | kVdbExportVelocity;
  double fillBest = 1e30;
  VdbGridSet* set = nullptr;
  for (int r = 0; r < repeat; ++r) {
    deleteVdbGridSet(set);
    const auto t0 = std::chrono::steady_clock::now();
    set = fillVdbGridsFromSim(sim, (dir + "/bench.0000.nvdb").c_str(), 256, 0.1f, 1e-4f, flags, 1.0f, 0.0f, nullptr,
                              nullptr, 0);
    fillBest = std::min(fillBest, seconds(t0));
  }
  if (!set) return 1;
  const double voxels = double(set->voxelCount);
  std::printf("frame: %d tiles, %.0f voxels, grids density+temperature+velocity\n", n, voxels);
  std::printf("fillVdbGridsFromSim: %.3f s, %.2f Mvoxels/s\n", fillBest, voxels / fillBest * 1e-6);

  auto timeWrite = [&](const std::string& path, double* mb) {
    double best = 1e30;
    set->path = path;
    for (int r = 0; r < repeat; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      if (!writeVdbFrame(set, nullptr, 0)) std::fprintf(stderr, "write of %s failed\n", path.c_str());
      best = std::min(best, seconds(t0));
    }
    *mb = fileMB(path);
    return best;
  };
  double nvdbMB = 0, vdbMB = 0;
  const double nvdb = timeWrite(dir + "/bench.0000.nvdb", &nvdbMB);
  const double vdb = timeWrite(dir + "/bench.0000.vdb", &vdbMB);

  // OpenVDB's own write of the same five float grids.
  double ownMB = 0;
  const double own = writeWithOpenVdbFile(dir + "/openvdb_own.vdb", 256, repeat, plumeDensity, &ownMB);

  std::printf("%-28s %9s %12s %9s %9s %14s\n", "write", "s", "Mvoxels/s", "MB", "MB/s", "vs io::File");
  auto row = [&](const char* what, double s, double mb) {
    std::printf("%-28s %9.3f %12.2f %9.2f %9.1f %13.2fx\n", what, s, voxels / s * 1e-6, mb, mb / s, own / s);
  };
  row("writeVdbFrame .nvdb (Fp16)", nvdb, nvdbMB);
  row("writeVdbFrame .vdb", vdb, vdbMB);
  row("openvdb io::File (float)", own, ownMB);
  deleteVdbGridSet(set);
  destroySimSolver(sim);
  std::filesystem::remove_all(dir);
  return 0;
}
