// The point spawning drivers: how many points an emitter gives in a frame,
// the per-point seed and birth moment, the split of the index range over up
// to 16 threads (the result equals a serial loop byte for byte), and the
// conversion of a sample into the point record of the ring.
#pragma once

#include <cstdint>
#include <vector>

#include "sources/point_records.h"
#include "sources/point_spawn_settings.h"

inline constexpr int32_t kMaxSpawnPerEmitter = 250000;
inline constexpr int32_t kMaxSpawnThreads = 16;

// Seed of point i in the frame: every draw of the point is salted from it.
uint32_t pointSeed(const PointSpawnSettings& s, int32_t i);
// Birth moment of point i of n as a fraction of the frame: a random moment
// of the i-th of n equal strata.
float birthFraction(uint32_t pointSeed, int32_t i, int32_t n);
// Points born in this frame: floor(rate x duration + a hashed fraction),
// at most 250,000; 0 for a rate or duration that is not a positive number.
int32_t pointSpawnCount(const PointSpawnSettings& s);
// The ring record of a sample; false when its breakup drops it.
bool buildSimPoint(const PointSpawnSettings& s, const PointSpawnSample& sample, NmbSimPoint* out);

// Threads of a driver call. `threads` 0 uses the logical processors (at most
// 16); `startLimit` >= 0 makes worker starts beyond that many fail, as a
// refused thread start would (tests).
struct SpawnThreading {
  int32_t threads = 0;
  int32_t startLimit = -1;
};

struct ShapeSpawnJob {
  const PointSpawnSettings* settings;
  int32_t count;
};
struct LayerSpawnJob {
  const PointSpawnSettings* settings;
  const LayerEmitImage* image;
  int32_t count;
};

// The kept points of indices 0..count-1 in index order into `out` (emptied
// first); counts of at least `threshold` are split over threads.
void spawnShapePointsParallel(int32_t count, std::vector<NmbSimPoint>& out, const ShapeSpawnJob& job,
                              int32_t threshold, SpawnThreading threading = {});
void spawnLayerPointsParallel(int32_t count, std::vector<NmbSimPoint>& out, const LayerSpawnJob& job,
                              int32_t threshold, SpawnThreading threading = {});
