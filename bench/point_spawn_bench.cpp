// Point spawning throughput: 250,000 points of a sphere emitter with breakup,
// spread and variations, spawned on the calling thread and on the spawner's
// worker threads (up to 16). Prints both times and their ratio.
#include <chrono>
#include "bench_help.h"
#include <cstdio>
#include <thread>
#include <vector>

#include "sources/point_spawn.h"

namespace {

PointSpawnSettings benchEmitter() {
  PointSpawnSettings s;
  s.frameIndex = 40;
  s.frameStart = 1.0f;
  s.frameDuration = 1.0f / 24.0f;
  s.shape = 1;
  s.surfaceOnly = 1;
  s.shellThickness = 3.0f;
  // Both frames get the same centre, half size and unit axes. Only the diagonal axis entries are
  // set; the others keep the struct's defaults.
  for (SpawnEmitterFrame* f : {&s.prevFrame, &s.curFrame}) {
    f->position[0] = f->position[1] = f->position[2] = 256.0f;
    f->half[0] = f->half[1] = f->half[2] = 40.0f;
    f->axisX[0] = f->axisY[1] = f->axisZ[2] = 1.0f;
  }
  // Only the current frame moves, so the emitter travels 8 units along x during the frame.
  s.curFrame.position[0] += 8.0f;
  s.velocity[1] = 60.0f;
  s.inheritMotion = 0.5f;
  // Sets the size of the run: 6,000,000 points a second over a frame of 1/24 s is 250,000 points.
  s.pointRate = 6e6f;
  s.pointLife = 2.0f;
  s.lifeVariation = 0.3f;
  s.sizeVariation = 0.4f;
  s.speedVariation = 0.2f;
  s.spreadAngle = 0.5f;
  s.aimVariation = 0.1f;
  s.seedSalt = 0x5eedu;
  s.sourceDensity = 1.0f;
  s.sourceTemperature = 2.0f;
  s.breakupKind = 0;
  s.breakupOctaves = 3;
  s.breakupInvScale = 1.0f / 24.0f;
  s.breakupSpeed = 0.5f;
  s.breakupAmount[0] = s.breakupAmount[1] = 0.8f;
  s.valueVariation[0] = 0.2f;
  return s;
}

template <class F>
double seconds(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  answerBenchHelp(argc, argv, "point_spawn_bench: spawns 250,000 points of a sphere emitter on one thread and on the spawner's workers. No arguments.");
  const PointSpawnSettings s = benchEmitter();
  const int32_t count = pointSpawnCount(s);
  // The job keeps a pointer to s, so s has to outlive every spawn call below.
  const ShapeSpawnJob job{&s, count};
  std::vector<NmbSimPoint> serial, threaded;
  spawnShapePointsParallel(count, threaded, job, 16384);  // warm-up
  // The count, job and 16384 are the same as in the threaded call, so the two timings differ only
  // in the SpawnThreading argument.
  const double one = seconds([&] { spawnShapePointsParallel(count, serial, job, 16384, SpawnThreading{1, -1}); });
  const double many = seconds([&] { spawnShapePointsParallel(count, threaded, job, 16384); });
  // Only used for the printed label, not passed to the spawner. hardware_concurrency may return 0,
  // which is raised to 1, and the result is capped at 16.
  const unsigned threads = std::min(std::max(std::thread::hardware_concurrency(), 1u), 16u);
  std::printf("point spawn bench: %d points requested, %zu kept (sphere shell, breakup, spread, variations)\n", count,
              serial.size());
  // The rate is worked out from the points requested, not from the smaller number that may be
  // kept.
  std::printf("  serial:            %8.1f ms  %8.2f Mpoints/s\n", one * 1e3, count / one * 1e-6);
  std::printf("  %2u threads:        %8.1f ms  %8.2f Mpoints/s\n", threads, many * 1e3, count / many * 1e-6);
  // Compares the number of points kept, not their contents.
  std::printf("ratio (serial / threaded): %.2fx; results %s\n", one / many,
              serial.size() == threaded.size() ? "equal in size" : "DIFFER");
  return 0;
}
