#include "nmb_cuda.h"

#include "sources/points_frame.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/debug_log.h"
#include "core/gpu_memory.h"
#include "core/sim_utils.h"
#include "sources/services.h"

namespace {

constexpr uint64_t kPointWords = sizeof(NmbSimPoint) / 4;
constexpr uint64_t kStateWords = sizeof(NmbPointState) / 4;

float length3(const float* v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// Removes the front batch from the ring: the head moves past its points.
void retireFrontBatch(SimSolver* sim) {
  const int32_t count = sim->spawnBatches.front().count;
  sim->spawnBatches.pop_front();
  sim->pointCount -= count;
  if (sim->pointCount > 0 && sim->pointCapacity > 0) {
    sim->pointHead = static_cast<int32_t>((int64_t(sim->pointHead) + count) % sim->pointCapacity);
  } else {
    sim->pointCount = 0;
    sim->pointHead = 0;
  }
}

// The per-tile point-list arrays of the splat, one int32 per tile slot.
bool ensurePointListArrays(SimSolver* sim) {
  const uint64_t slots = static_cast<uint64_t>(std::max(sim->tileCapacity, 1));
  DeviceArray* perTile[3] = {&sim->pointTileCount, &sim->pointTileOffset, &sim->pointTileCursor};
  for (DeviceArray* a : perTile)
    if (a->count < slots && !allocDeviceArray32(a, slots)) return false;
  if (sim->pointListCounters.count < 2) {
    if (!allocDeviceArray32(&sim->pointListCounters, 2)) return false;
    zeroDeviceArray32(&sim->pointListCounters, &sim->stream);
  }
  return true;
}

// Copies `count` records of `words` 4-byte words each between ring order
// (from `head`, wrapping at `capacity`) and the start of `to`.
cudaError_t copyRingPrefix(void* to, const void* from, int64_t head, int64_t count, int64_t capacity, uint64_t words,
                           SimSolver* sim) {
  const uint64_t record = words * 4;
  const int64_t first = std::min(count, capacity - head);
  cudaError_t err = cudaSuccess;
  if (first > 0)
    err = copyDeviceToDeviceAsync(to, static_cast<const char*>(from) + head * record, first * record, &sim->stream);
  if (err == cudaSuccess && count > first)
    err = copyDeviceToDeviceAsync(static_cast<char*>(to) + first * record, from, (count - first) * record,
                                  &sim->stream);
  return err;
}

}  // namespace

int64_t pointRingGrowthCapacity(int64_t capacity, int64_t needed) {
  if (capacity >= needed) return capacity;
  return std::max<int64_t>(std::max<int64_t>(2 * capacity, needed + needed / 4), kMinRingCapacity);
}

bool growPointBuffers(SimSolver* sim, int64_t needed) {
  if (!sim) return false;
  const int64_t capacity = pointRingGrowthCapacity(sim->pointCapacity, needed);
  if (capacity == sim->pointCapacity && sim->pointRecords.data) return true;
  DeviceArray points, states;
  if (!allocDeviceArray32(&points, static_cast<uint64_t>(capacity) * kPointWords) ||
      !allocDeviceArray32(&states, static_cast<uint64_t>(capacity) * kStateWords) ||
      !growPointSegments(sim, std::max<int64_t>(capacity, sim->pointSegmentCapacity),
                         sim->pointSegmentTrail.data != nullptr)) {
    freeDeviceArray(&points);
    freeDeviceArray(&states);
    return false;
  }
  const int64_t live = sim->pointCount;
  if (live > 0) {
    const cudaError_t a = copyRingPrefix(points.data, sim->pointRecords.data, sim->pointHead, live,
                                         sim->pointCapacity, kPointWords, sim);
    const cudaError_t b = copyRingPrefix(states.data, sim->pointStates.data, sim->pointHead, live,
                                         sim->pointCapacity, kStateWords, sim);
    if (a != cudaSuccess || b != cudaSuccess) {
      syncCudaStream(&sim->stream);
      freeDeviceArray(&points);
      freeDeviceArray(&states);
      return false;
    }
  }
  // The old arrays may still be read by queued copies and kernels.
  syncCudaStream(&sim->stream);
  moveDeviceArray(&sim->pointRecords, &points);
  moveDeviceArray(&sim->pointStates, &states);
  sim->pointHead = 0;
  sim->pointCapacity = static_cast<int32_t>(capacity);
  return true;
}

int32_t uploadOverLifeTable(SimSolver* sim, const float* row) {
  if (!sim || !row) return 0;
  bool allOne = true;
  for (int32_t i = 0; i < kOverLifeRowFloats && allOne; ++i) allOne = row[i] == 1.0f;
  if (allOne) return 0;
  const size_t rowBytes = kOverLifeRowFloats * sizeof(float);
  const int32_t stored = static_cast<int32_t>(sim->overLifeRows.size() / kOverLifeRowFloats);
  for (int32_t r = 0; r < stored; ++r)
    if (std::memcmp(&sim->overLifeRows[size_t(r) * kOverLifeRowFloats], row, rowBytes) == 0) return r + 1;
  if (stored >= kOverLifeRows) return 0;
  if (sim->overLifeTable.count < static_cast<uint64_t>(kOverLifeTableFloats) &&
      !allocDeviceArray32(&sim->overLifeTable, kOverLifeTableFloats))
    return 0;
  float* device = sim->overLifeTable.as<float>() + size_t(stored) * kOverLifeRowFloats;
  if (copyHostToDeviceAsync(device, row, rowBytes, &sim->stream) != cudaSuccess) return 0;
  syncCudaStream(&sim->stream);
  sim->overLifeRows.insert(sim->overLifeRows.end(), row, row + kOverLifeRowFloats);
  return stored + 1;
}

PointSpawnBatch buildSpawnBatch(const NmbSimPoint* points, int32_t count, const NmbPointLifeMap& lifeMap) {
  PointSpawnBatch b;
  b.count = count;
  b.minPush = 2.0f;
  b.maxPush = -1.0f;
  b.pointTimes.resize(size_t(std::max(count, 0)) * 4);
  const float noWind[3] = {0.0f, 0.0f, 0.0f};
  for (int32_t i = 0; i < count; ++i) {
    const NmbSimPoint& p = points[i];
    b.expiry = std::max(b.expiry, p.birth + p.life + p.burnTime);
    float endPosition[3], endVelocity[3];
    advancePointBallistic(p.position, p.velocity, p.drag, p.gravity, noWind, p.wind, p.life, endPosition,
                          endVelocity);
    b.maxPushSpeed = std::max(b.maxPushSpeed, p.push * std::max(length3(p.velocity), length3(endVelocity)));
    b.minPush = std::min(b.minPush, p.push);
    b.maxPush = std::max(b.maxPush, p.push);
    b.carriesColour = b.carriesColour || p.colour[0] >= 0.0f;
    b.anyExpansion = b.anyExpansion || p.expansion > 0.0f;
    b.anyAgeFade = b.anyAgeFade || p.fadeWithAge > 0.0f;
    b.anyOverLife = b.anyOverLife || lifeRowOfSlot(p.lifeRow, lifeMap) > 0;
    float* t = &b.pointTimes[size_t(i) * 4];
    t[0] = p.birth;
    t[1] = p.life + p.burnTime;
    t[2] = p.flame;
    t[3] = p.temperature;
  }
  return b;
}

void summarisePointBatches(const std::deque<PointSpawnBatch>& batches, int32_t live, float t0, float t1,
                           PointsFrameSummary* s) {
  *s = PointsFrameSummary{};  // the common push is set below
  float minPush = 2.0f, maxPush = -1.0f;
  for (const PointSpawnBatch& b : batches) {
    s->maxPointSpeed = std::max(s->maxPointSpeed, b.maxPushSpeed);
    minPush = std::min(minPush, b.minPush);
    maxPush = std::max(maxPush, b.maxPush);
    s->carriesColour |= b.carriesColour ? 1 : 0;
    s->anyExpansion |= b.anyExpansion ? 1 : 0;
    s->anyBlendOverride |= b.anyAgeFade ? 1 : 0;
    s->anyOverLife |= b.anyOverLife ? 1 : 0;
    const size_t n = b.pointTimes.size() / 4;
    for (size_t i = 0; i < n; ++i) {
      const float* t = &b.pointTimes[i * 4];
      if (t[0] < t1 && t[0] + t[1] > t0) {
        s->pointHeat = std::max(s->pointHeat, t[2]);
        s->pointTemperature = std::max(s->pointTemperature, t[3]);
      }
    }
  }
  s->uniformBlend = live > 0 && minPush >= maxPush ? maxPush : -1.0f;
}

__global__ void pointStateInitKernel(NmbSimPoint* points, int32_t capacity, int32_t first, int32_t count,
                                     NmbPointState* states, NmbPointLifeMap lifeMap) {
  const int32_t i = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= count) return;
  int32_t r = first + i;
  if (r >= capacity) r -= capacity;
  NmbSimPoint& p = points[r];
  p.lifeRow = lifeRowOfSlot(p.lifeRow, lifeMap);
  NmbPointState s;
  for (int k = 0; k < 3; ++k) {
    s.position[k] = p.position[k];
    s.velocity[k] = p.velocity[k];
    s.attach[k] = 0.0f;
  }
  s.dead = 0.0f;
  s.contactTime = kNoBurnStart;
  s.burnStart = kNoBurnStart;
  s.attached = 0;
  states[r] = s;
}

void runPointsFrame(SimSolver* sim, const SimParams& params, PointsFrameSummary* summary) {
  if (!sim) return;
  const float t0 = params.pointTimeBase;
  const float t1 = t0 + static_cast<float>(params.substeps) * params.dt;

  // A batch behind an unexpired front batch waits for it.
  while (!sim->spawnBatches.empty() && t0 >= sim->spawnBatches.front().expiry) retireFrontBatch(sim);

  const NmbSimPoint* fresh = params.newPoints;
  int64_t n = fresh ? params.newPointCount : 0;
  int64_t dropped = 0;
  if (n > 0) {
    if (n > kMaxRingPoints) {  // keep the newest
      dropped += n - kMaxRingPoints;
      fresh += n - kMaxRingPoints;
      n = kMaxRingPoints;
    }
    while (sim->pointCount + n > kMaxRingPoints && !sim->spawnBatches.empty()) {
      dropped += sim->spawnBatches.front().count;
      retireFrontBatch(sim);
    }
    if (!growPointBuffers(sim, sim->pointCount + n) || !ensurePointListArrays(sim)) {
      dropped += n;
      n = 0;
    }
  }
  if (n > 0) {
    const int64_t capacity = sim->pointCapacity;
    const int64_t s = (int64_t(sim->pointHead) + sim->pointCount) % capacity;
    const int64_t first = std::min(n, capacity - s);
    NmbSimPoint* ring = sim->pointRecords.as<NmbSimPoint>();
    cudaError_t err = copyHostToDeviceAsync(ring + s, fresh, uint64_t(first) * sizeof(NmbSimPoint), &sim->stream);
    if (err == cudaSuccess && n > first)
      err = copyHostToDeviceAsync(ring, fresh + first, uint64_t(n - first) * sizeof(NmbSimPoint), &sim->stream);
    if (err != cudaSuccess) {
      dropped += n;
      n = 0;
    } else {
      NmbPointLifeMap map{};
      for (int32_t k = 0; k < kPointSlots; ++k)
        if (params.pointSlotUsed[k]) map.row[k] = uploadOverLifeTable(sim, &params.pointOverLife[k][0][0]);
      const int32_t count = static_cast<int32_t>(n);
      NMB_LAUNCH(pointStateInitKernel, (count + 255) / 256, 256, 0, sim->stream.stream)
      (ring, sim->pointCapacity, static_cast<int32_t>(s), count, sim->pointStates.as<NmbPointState>(), map);
      sim->spawnBatches.push_back(buildSpawnBatch(fresh, count, map));
      sim->pointCount += count;
    }
  }
  if (dropped > 0)
    logPrintLevel(1, "POINTS: %lld points dropped this frame (point cap or allocation); %d live",
                  static_cast<long long>(dropped), sim->pointCount);
  if (summary) summarisePointBatches(sim->spawnBatches, sim->pointCount, t0, t1, summary);
}
