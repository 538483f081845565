// Point splat throughput: one substep's tile marks, point lists and splat of
// 1,000,000 moving points over a 6 x 6 x 6 block of tiles (192^3 voxels),
// once without trails and once with 3 trail copies per point (4,000,000
// segments), beside OpenVDB's points::FrustumRasterizer rasterising the same
// spheres with velocity motion blur into a density grid of unit voxels, in
// the same run. Figures are printed, not checked. The CPU device layer runs
// with fresh-memory poisoning off.
#include "nmb_cuda.h"
#include "bench_help.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/device_array.h"
#include "core/frame_constants.h"
#include "core/gpu_memory.h"
#include "core/page_pool.h"
#include "step/point_trail_frame.h"
#include "core/sim_solver.h"
#include "core/step_frame.h"
#include "step/step_stages.h"
#include "core/tile_grid.h"
#include "core/tile_lifecycle.h"
#include "nmb/testing.h"
#include "sources/points_frame.h"
#include "sources/services.h"

#include "reference/point_raster_reference.h"

namespace {

constexpr int32_t kTilesPerAxis = 6;
// 6 tiles of 32 voxels make an edge of 192, and the block has 216 tiles.
constexpr int32_t kEdge = kTilesPerAxis * 32;
constexpr int32_t kPoints = 1000000;
constexpr float kDt = 1.0f / 24.0f;

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct SubstepFigures {
  double motion = 0.0;  // advection (and trail copies)
  double splat = 0.0;   // marks, lists and splat
  int32_t segments = 0;
  // The point-to-tile pairs in the lists. A segment that touches several tiles is counted once for
  // each.
  int32_t entries = 0;
  int32_t tiles = 0;
  double total = 0.0;   // density over the active tiles
};

// Copies the integer's bits into a float slot without converting the value. Assigning 3 would
// store 3.0f, which has a different bit pattern from the integer 3.
void storeWord(float* w, int32_t v) { std::memcpy(w, &v, sizeof(v)); }

// Adds up the density of the active tiles so that the two runs and the reference can be compared.
// The sum is a double because millions of small values are added, and a float would drop the
// smallest once the total had grown.
double densityTotal(SimSolver* sim) {
  const int32_t active = readSimActiveCount(sim);
  std::vector<int32_t> list(static_cast<size_t>(active));
  cudaMemcpy(list.data(), sim->activeList.data, list.size() * 4, cudaMemcpyDeviceToHost);
  std::vector<uint16_t> block(kTileValues);
  double sum = 0.0;
  // s is the tile's slot in the pool, taken from the active list. It is not the position in that
  // list, so the offset has to use s itself.
  for (int32_t s : list) {
    cudaMemcpy(block.data(), static_cast<uint16_t*>(sim->density.data) + uint64_t(s) * kTileValues, kTileValues * 2,
               cudaMemcpyDeviceToHost);
    for (int32_t z = 0; z < 32; ++z)
      for (int32_t y = 0; y < 32; ++y)
        for (int32_t x = 0; x < 32; ++x) sum += __half2float(__ushort_as_half(block[tileValueIndex(0, x, y, z)]));
  }
  return sum;
}

// The activation's point marks and lists, then the "points splat" stage.
bool markListAndSplat(SimSolver* sim, const SimParams& params, int32_t* entriesOut) {
  // The marks can activate tiles. Comparing the active count before and after shows whether there
  // are new ones, and how many.
  const int32_t before = readSimActiveCount(sim);
  // The marks count into these counters, so they have to be cleared before both launches.
  zeroDeviceArray32(&sim->pointListCounters, &sim->stream);
  launchPointTileMarks(sim, false);
  launchPointTileMarks(sim, true);
  const int32_t after = readSimActiveCount(sim);
  if (after > before) {
    // The channels are resized first, so that the new slots have storage when zeroNewSlots clears
    // them. Without the clearing, the splat would add to whatever the memory held.
    if (!resizeFieldChannels(sim, readSimUsedSlots(sim))) return false;
    zeroNewSlots(sim, before, after - before);
  }
  int32_t entries = 0;
  // The copy is asynchronous, so entries is valid only after the sync that follows.
  if (copyDeviceToHostAsync(&entries, sim->pointListCounters.data, 4, &sim->stream) != cudaSuccess) return false;
  syncCudaStream(&sim->stream);
  // Grows by half as much again plus 4,096 entries, so a slightly longer list in the next pass
  // fits without a new allocation: 2,000,000 entries would reserve 3,004,096.
  if (sim->pointList.count < static_cast<uint64_t>(entries) &&
      !allocDeviceArray32(&sim->pointList, uint64_t(entries) + uint64_t(entries) / 2 + 4096))
    return false;
  buildPointTileLists(sim, entries);
  // A frame record on the stack, holding just what the splat stage is given here. sim->stepFrame
  // points at it only for the stage call and is reset to null before f goes out of scope.
  StepFrameValues f{};
  f.activeCount = after;
  f.pointEntries = entries;
  initPointsFrameSummary(&f.points);
  f.points.uniformBlend = 1.0f;
  sim->stepFrame = &f;
  runPointsSplatStage(sim, params, 0);
  sim->stepFrame = nullptr;
  // Waits for the splat to finish, so that the caller's clock covers the work itself and not only
  // its launch.
  syncCudaStream(&sim->stream);
  *entriesOut = entries;
  return cudaGetLastError() == cudaSuccess;
}

// A fresh solver, the points put into its ring, one warm-up substep (claims
// the tiles, grows the lists), then the timed substep.
bool runOurs(const std::vector<NmbSimPoint>& points, int32_t copies, SubstepFigures* out) {
  // This solver belongs to the call and is destroyed before the normal return, so the runs with
  // and without trails share no tiles or lists.
  SimSolver* sim = nullptr;
  // 216 tiles for the block plus 64 spare slots.
  if (!createSimSolver(&sim, 512, kTilesPerAxis * kTilesPerAxis * kTilesPerAxis + 64, false, false)) return false;
  const uint64_t slots = static_cast<uint64_t>(sim->tileCapacity);
  bool ok = allocDeviceArray32(&sim->pointTileCount, slots) && allocDeviceArray32(&sim->pointTileOffset, slots) &&
            allocDeviceArray32(&sim->pointTileCursor, slots) && allocDeviceArray32(&sim->pointListCounters, 2);
  SimParams params{};
  params.substeps = 1;
  params.dt = kDt;
  params.newPoints = points.data();
  params.newPointCount = static_cast<int32_t>(points.size());
  if (copies > 0) {
    params.trailSlotUsed[0] = 1;
    // This entry is an integer kept in a float array, so its bits go in through storeWord.
    storeWord(&params.trailSettings[0][0], copies);
    params.trailSettings[0][1] = 1.0f;  // one frame long
    // A falling ramp of 32 values in entries 9 to 40: 1.0 at i = 0 down to 0.5 at i = 31.
    for (int i = 0; i < 32; ++i) params.trailSettings[0][9 + i] = 1.0f - 0.5f * i / 31.0f;
  }
  PointsFrameSummary summary;
  runPointsFrame(sim, params, &summary);
  // The points are already in the solver. With the pointer and count cleared, the calls below that
  // take params are not handed them as new points again.
  params.newPoints = nullptr;
  params.newPointCount = 0;
  preparePointTrails(sim, params);
  const float origin[3] = {0.0f, 0.0f, 0.0f};
  uploadPointFieldOffset(origin, &sim->stream);
  uploadControlConstants(params, false);
  NmbPointSolids solids;
  std::memset(&solids, 0, sizeof(solids));
  int32_t entries = 0;
  // If copies were asked for but trails did not come on, the run fails, so a run without trails is
  // never timed under the name of one with them.
  ok = ok && (copies == 0 || sim->trailsOn);
  // Pass 0 is the warm-up, from dt to 2 dt, and pass 1 is the timed substep, from 2 dt to 3 dt.
  // Each pass overwrites the figures, so those of the second remain. main relies on the timed
  // substep starting at 2 dt when it places the points.
  for (int32_t pass = 0; ok && pass < 2; ++pass) {
    const float t = static_cast<float>(pass + 1) * kDt;
    auto t0 = Clock::now();
    launchPointMotion(sim, solids, t, t + kDt);
    // Ends the motion time at finished work. Otherwise the rest of it would be counted in the
    // splat time.
    syncCudaStream(&sim->stream);
    out->motion = since(t0);
    t0 = Clock::now();
    ok = markListAndSplat(sim, params, &entries);
    out->splat = since(t0);
  }
  // Each point counts once without trails, and trailSegmentCount times with them: 1,000,000 points
  // at 4 segments make 4,000,000.
  out->segments = sim->pointCount * (sim->trailsOn ? sim->trailSegmentCount : 1);
  out->entries = entries;
  out->tiles = readSimActiveCount(sim);
  out->total = densityTotal(sim);
  sim->pointCount = 0;
  destroySimSolver(sim);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  answerBenchHelp(argc, argv, "point_splat_bench: splats 1,000,000 moving points (with and without trails), beside OpenVDB's FrustumRasterizer. No arguments.");
  nmb::testing::setPoisonFreshMemory(false);
  cuInit(0);
  vmmInitPagePool(0);
  uploadAllocFloor(0);

  // Ballistic points spread over the block (a fixed lattice hash), born a
  // second before the substep, moving 1 to 2 voxels a substep.
  std::vector<NmbSimPoint> points(kPoints);
  std::vector<float> positions(3 * size_t(kPoints)), velocities(3 * size_t(kPoints)), radii(kPoints);
  uint32_t h = 12345u;
  // Takes the upper 24 bits of a generator that wraps modulo 2^32, which gives a value from 0 up
  // to but not including 1. The state h is captured by reference, so each call moves the sequence
  // on.
  auto next = [&h]() {
    h = h * 1664525u + 1013904223u;
    return (h >> 8) * (1.0f / 16777216.0f);
  };
  for (int32_t i = 0; i < kPoints; ++i) {
    NmbSimPoint& p = points[size_t(i)];
    std::memset(&p, 0, sizeof(p));
    p.birth = 0.0f;
    p.life = 100.0f;
    p.size = 1.5f;
    p.density = 1.0f;
    p.strength = 0.05f;
    p.push = 1.0f;
    p.radiusFactor = 1.0f;
    p.colour[0] = p.colour[1] = p.colour[2] = -1.0f;
    p.emitterSlot = 1;
    // The multiplier is odd, so modulo 2^32 no two points get the same seed.
    p.seed = static_cast<uint32_t>(i) * 2654435761u;
    for (int k = 0; k < 3; ++k) {
      // Up to 28 voxels a second on each axis either way, about 1.17 voxels in a substep of 1/24
      // s. The velocity has to be drawn first, because the position below depends on it.
      p.velocity[k] = (next() * 2.0f - 1.0f) * 28.0f;
      // The start is moved back by two substeps of travel, so that the point lies between 16 and
      // 176 when the timed substep begins. At 24 voxels a second the shift is 2 voxels.
      p.position[k] = 16.0f + next() * (kEdge - 32.0f) - p.velocity[k] * 2.0f * kDt;  // where it is at t = 2 dt
    }
    // Moves the points forward again to 2 dt, so the reference starts from where our points are at
    // the start of the timed substep.
    for (int k = 0; k < 3; ++k) {
      positions[3 * size_t(i) + k] = p.position[k] + p.velocity[k] * 2.0f * kDt;
      velocities[3 * size_t(i) + k] = p.velocity[k];
    }
    radii[size_t(i)] = p.size;
  }

  SubstepFigures plain, trails;
  // The run with trails starts only if the plain one succeeded.
  if (!runOurs(points, 0, &plain) || !runOurs(points, 3, &trails)) {
    std::fprintf(stderr, "point splat bench: our substep failed\n");
    return 1;
  }
  const PointRasterFigures ref = runPointRasterReference(positions, velocities, radii, kDt);

  std::printf("point splat bench: %d ballistic points of radius 1.5 over %d^3 voxels, cpu device layer, "
              "poisoning off\n",
              kPoints, kEdge);
  const SubstepFigures* rows[2] = {&plain, &trails};
  const char* names[2] = {"no trails", "3 trail copies"};
  for (int r = 0; r < 2; ++r) {
    const SubstepFigures& f = *rows[r];
    // The segment rate uses the time for marks, lists and splat only. Motion is printed beside it
    // and is not part of the rate.
    std::printf("  %-15s %8d segments %9d pairs %4d tiles: motion %8.1f ms, marks+lists+splat %8.1f ms "
                "(%6.2f Msegments/s), density %.1f\n",
                names[r], f.segments, f.entries, f.tiles, f.motion * 1e3, f.splat * 1e3, f.segments / f.splat * 1e-6,
                f.total);
  }
  std::printf("OpenVDB points::FrustumRasterizer (uniform density, accumulate, radius, velocity motion blur "
              "over the substep) on %zu points:\n",
              ref.points);
  std::printf("  %8.1f ms  %8.2f Mpoints/s, %zu active voxels, density %.1f\n", ref.seconds * 1e3,
              ref.points / ref.seconds * 1e-6, ref.activeVoxels, ref.total);
  // Both ratios divide the same reference time, which is for the points without trail copies. The
  // second therefore sets four times as many segments on our side against the same OpenVDB work.
  std::printf("ratio (OpenVDB time / ours, marks+lists+splat): no trails %.3gx, 3 copies %.3gx\n",
              ref.seconds / plain.splat, ref.seconds / trails.splat);
  return 0;
}
