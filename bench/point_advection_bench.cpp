// Point advection throughput: pointSegKernel moving 1,000,000 points that
// follow the fluid through one substep of a rotating flow over a 4 x 4 x 4
// block of tiles (128^3 voxels), beside OpenVDB's points::advectPoints of the
// same points through the same field (one forward-Euler step), in the same
// run. Figures are printed, not checked. The CPU device layer runs with
// fresh-memory poisoning off.
#include "nmb_cuda.h"
#include "bench_help.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/frame_constants.h"
#include "core/gpu_memory.h"
#include "core/page_pool.h"
#include "core/sim_solver.h"
#include "core/tile_grid.h"
#include "nmb/testing.h"
#include "sources/points_frame.h"
#include "sources/services.h"

#include "reference/point_advection_reference.h"

namespace {

constexpr int32_t kTilesPerAxis = 4;
constexpr int32_t kTiles = kTilesPerAxis * kTilesPerAxis * kTilesPerAxis;
// 4 tiles of 32 voxels make an edge of 128, so the block's centre is at 64 on each axis.
constexpr int32_t kEdge = kTilesPerAxis * 32;
constexpr int32_t kPoints = 1000000;

// With flowV this turns the fluid about the line x = y = 64 at a speed of half the distance from
// it: 32 voxels out, the speed is 16. flowW adds a gentle drift along z of at most 4 either way.
float flowU(float, float y, float) { return (y - 64.0f) * 0.5f; }
float flowV(float x, float, float) { return (64.0f - x) * 0.5f; }
float flowW(float, float, float z) { return std::sin(z * 0.05f) * 4.0f; }

// Writes one velocity component into the pool, tile by tile. Slot t has to hold the same tile that
// activateBlock stores under slot t, so both work out the tile position from t with the same
// formula.
void fillFaces(ChannelPool& pool, float (*f)(float, float, float), int axis) {
  std::vector<uint16_t> block(kTileValues, 0);
  for (int32_t t = 0; t < kTiles; ++t) {
    // x runs fastest, then y, then z: t = 21 gives 21 % 4 = 1, (21 / 4) % 4 = 1 and 21 / 16 = 1,
    // tile (1, 1, 1).
    const int32_t tx = t % kTilesPerAxis, ty = (t / kTilesPerAxis) % kTilesPerAxis, tz = t / (kTilesPerAxis * kTilesPerAxis);
    for (int32_t z = 0; z < 32; ++z)
      for (int32_t y = 0; y < 32; ++y)
        for (int32_t x = 0; x < 32; ++x) {
          float p[3] = {tx * 32 + x + 0.5f, ty * 32 + y + 0.5f, tz * 32 + z + 0.5f};
          // Each component is stored on the voxel faces across its own axis, half a voxel below
          // the centre. For axis 0, voxel x = 0 of tile 1 is sampled at x = 32.0, while y and z
          // stay at the centres.
          p[axis] -= 0.5f;
          // block holds a single tile, hence index 0 here; the copy below applies the slot's
          // offset. The values are stored as the raw bits of 16-bit floats.
          block[tileValueIndex(0, x, y, z)] = __half_as_ushort(__float2half_rn(f(p[0], p[1], p[2])));
        }
    // t is widened to 64 bits before the multiplication, so the offset cannot overflow 32 bits.
    // The size is in bytes, two for each half.
    cudaMemcpy(static_cast<uint16_t*>(pool.data) + static_cast<uint64_t>(t) * kTileValues, block.data(),
               kTileValues * 2, cudaMemcpyHostToDevice);
  }
}

// Builds both hash arrays on the host and copies them over whole, so whatever the table held
// before is replaced.
bool activateBlock(SimSolver* sim) {
  std::vector<uint64_t> hashKeys(sim->hashSize, kEmptyTileKey);
  std::vector<int32_t> hashSlots(sim->hashSize, -1);
  for (int32_t t = 0; t < kTiles; ++t) {
    const uint64_t key =
        makeTileKey(t % kTilesPerAxis, (t / kTilesPerAxis) % kTilesPerAxis, t / (kTilesPerAxis * kTilesPerAxis));
    // Linear probing: a taken entry sends the key to the next one, and the mask wraps the index at
    // the end of the table. The search ends only because the table has more entries than the 64
    // keys put in. A lookup has to walk the same way to find them.
    uint32_t index = tileHashStart(key, sim->hashMask);
    while (hashKeys[index] != kEmptyTileKey) index = (index + 1) & static_cast<uint32_t>(sim->hashMask);
    hashKeys[index] = key;
    hashSlots[index] = t;
  }
  return cudaMemcpy(sim->hashKeys.data, hashKeys.data(), hashKeys.size() * 8, cudaMemcpyHostToDevice) == cudaSuccess &&
         cudaMemcpy(sim->hashSlots.data, hashSlots.data(), hashSlots.size() * 4, cudaMemcpyHostToDevice) == cudaSuccess;
}

}  // namespace

int main(int argc, char** argv) {
  answerBenchHelp(argc, argv, "point_advection_bench: moves 1,000,000 points through one substep, beside OpenVDB's advectPoints. No arguments.");
  nmb::testing::setPoisonFreshMemory(false);
  cuInit(0);
  vmmInitPagePool(0);
  SimSolver* sim = nullptr;
  // 64 tiles plus 24 spare slots. activateBlock writes through sim, so it must run only after the
  // solver has been created, which the order of the || ensures.
  if (!createSimSolver(&sim, 512, kTiles + 24, false, false) || !activateBlock(sim)) {
    std::fprintf(stderr, "point advection bench: solver set-up failed\n");
    return 1;
  }
  fillFaces(sim->velocityX, flowU, 0);
  fillFaces(sim->velocityY, flowV, 1);
  fillFaces(sim->velocityZ, flowW, 2);

  // Points spread over the block (a fixed lattice hash), born before the step.
  std::vector<NmbSimPoint> points(kPoints);
  std::vector<float> positions(3 * size_t(kPoints));
  uint32_t h = 12345u;
  for (int32_t i = 0; i < kPoints; ++i) {
    NmbSimPoint& p = points[size_t(i)];
    std::memset(&p, 0, sizeof(p));
    for (int k = 0; k < 3; ++k) {
      // The generator wraps modulo 2^32. Its upper 24 bits, scaled by 112 / 2^24, spread the
      // points from 8 to 120 on each axis. The fastest point then moves under 2 voxels in a step
      // of 1/24 s, so none leaves the filled block.
      h = h * 1664525u + 1013904223u;
      p.position[k] = 8.0f + (h >> 8) * (112.0f / 16777216.0f);
      positions[3 * size_t(i) + k] = p.position[k];
    }
    p.birth = -1.0f;
    p.life = 100.0f;
    p.size = 1.0f;
    p.strength = 1.0f;
    p.radiusFactor = 1.0f;
    p.follow = 1.0f;  // coupled: moves with the fluid
    p.colour[0] = p.colour[1] = p.colour[2] = -1.0f;
  }
  SimParams params{};
  params.substeps = 1;
  params.dt = 1.0f / 24.0f;
  // A plain pointer into points, so the vector has to outlive the runPointsFrame call.
  params.newPoints = points.data();
  params.newPointCount = kPoints;
  PointsFrameSummary summary;
  runPointsFrame(sim, params, &summary);
  const float origin[3] = {0.0f, 0.0f, 0.0f};
  uploadPointFieldOffset(origin, &sim->stream);
  syncCudaStream(&sim->stream);
  NmbPointSolids solids;
  std::memset(&solids, 0, sizeof(solids));
  // This step covers time 0 to dt and the timed one dt to 2 dt, so the points' time runs on
  // without a gap.
  launchPointMotion(sim, solids, 0.0f, params.dt);  // warm-up: first touch of the segments
  syncCudaStream(&sim->stream);
  const auto t0 = std::chrono::steady_clock::now();
  launchPointMotion(sim, solids, params.dt, 2.0f * params.dt);
  // The launch may return before the work is done, so the clock is read only after the stream has
  // drained. The sync after the warm-up likewise keeps that work out of the timed span.
  syncCudaStream(&sim->stream);
  const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Read now, because the solver is destroyed on the next line.
  const int32_t live = sim->pointCount;
  destroySimSolver(sim);

  const PointAdvectionFigures ref = runPointAdvectionReference(positions, kEdge, flowU, flowV, flowW, params.dt);
  std::printf("point advection bench: %d coupled points, %d active tiles, cpu device layer, poisoning off\n", live,
              kTiles);
  std::printf("  pointSegKernel (grid velocity through the tile hash, one substep): %8.1f ms  %8.2f Mpoints/s\n",
              ours * 1e3, live / ours * 1e-6);
  std::printf("OpenVDB points::advectPoints (order 1, one step) on %zu points, dense %d^3 field:\n", ref.points, kEdge);
  std::printf("  %8.1f ms  %8.2f Mpoints/s\n", ref.seconds * 1e3, ref.points / ref.seconds * 1e-6);
  // Above 1 means that pointSegKernel is faster than OpenVDB.
  std::printf("ratio (OpenVDB time / ours): %.2fx\n", ref.seconds / ours);
  return 0;
}
