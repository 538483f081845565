#include "nmb_cuda.h"

#include "sources/curve_emitters.h"

#include "core/debug_log.h"
#include "core/device_array.h"
#include "core/gpu_memory.h"
#include "core/page_pool.h"
#include "core/sim_params.h"
#include "core/sim_solver.h"
#include "core/tile_grid.h"
#include "core/tuning.h"
#include "sources/curve_flow.h"
#include "sources/polyline_nearest.h"
#include "sources/services.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// Host state of the curve preparation, owned by the simulation.
struct CurveEmitterState {
  NmbCurveEmit records[kCurveSlots];
  bool ready[kCurveSlots];
  NmbCurveFlowSet flow;
  NmbCurveCarrySet carry;
  std::vector<float> staging = std::vector<float>(static_cast<size_t>(kCurveSlots) * kCurveListFloats);
  std::vector<int32_t> tiles;
  uint32_t cutLogged = 0;  // slots whose cut to 256 nodes was logged
  bool flowScratchLogged = false;
};

namespace {

constexpr int64_t kMiB = 1024 * 1024;
constexpr int64_t kCurveMaskCap = int64_t{1} << 24;  // bytes of the tile mask before collecting per segment
constexpr float kTileHalfDiagonal = 27.7128f;       // 16 sqrt 3
constexpr uint64_t kFlowScratchSpare = 1257728;     // floats added when the scratch grows
constexpr int32_t kClaimThreads = 128;

CurveEmitterState* stateOf(SimSolver* sim) {
  if (!sim->curveState) sim->curveState = std::make_shared<CurveEmitterState>();
  return sim->curveState.get();
}

void clearPrepared(CurveEmitterState* s) {
  std::memset(s->records, 0, sizeof(s->records));
  std::memset(s->ready, 0, sizeof(s->ready));
  std::memset(&s->flow, 0, sizeof(s->flow));
  std::memset(&s->carry, 0, sizeof(s->carry));
  s->tiles.clear();
}

// The slot's emitter is a curve with a point list of two or more nodes; its
// point-emission switch comes back in *points.
bool slotUsed(const SimParams& p, int32_t k, bool* points) {
  const StackedEmitterPack& c = p.curves[k];
  if (!c.nodes || c.nodeCount < 2) return false;
  if (k == 0) {
    *points = p.pointsOnly != 0;
    return p.emitShape == kEmitCurve;
  }
  if (k - 1 >= std::clamp(p.stackedCount, 0, kMaxStackedEmitters)) return false;
  const StackedEmitter& e = p.stacked[k - 1];
  *points = e.points != 0;
  return e.shape == kEmitCurve && e.layer == 0;
}

int64_t floorTile(double v) { return static_cast<int64_t>(std::floor(v / 32.0)); }

// Squared distance of point c to segment a-b (to a when the segment has no length).
double segmentDistance2(const float* a, const float* b, const double c[3]) {
  double e[3], q[3], len2 = 0.0, dotq = 0.0;
  for (int i = 0; i < 3; ++i) {
    e[i] = static_cast<double>(b[i]) - a[i];
    q[i] = c[i] - a[i];
    len2 += e[i] * e[i];
    dotq += q[i] * e[i];
  }
  const double t = len2 <= 1e-12 ? 0.0 : std::clamp(dotq / len2, 0.0, 1.0);
  double d2 = 0.0;
  for (int i = 0; i < 3; ++i) d2 += (q[i] - t * e[i]) * (q[i] - t * e[i]);
  return d2;
}

// Calls f(i, j, k) for every tile near segment a-b.
template <class F>
void forTilesNearSegment(const float* a, const float* b, double c, F&& f) {
  int64_t lo[3], hi[3];
  for (int i = 0; i < 3; ++i) {
    lo[i] = floorTile(std::min(a[i], b[i]) - c);
    hi[i] = floorTile(std::max(a[i], b[i]) + c);
  }
  const double limit = (c + kTileHalfDiagonal) * (c + kTileHalfDiagonal);
  for (int64_t i = lo[0]; i <= hi[0]; ++i)
    for (int64_t j = lo[1]; j <= hi[1]; ++j)
      for (int64_t k = lo[2]; k <= hi[2]; ++k) {
        const double centre[3] = {32.0 * i + 16.0, 32.0 * j + 16.0, 32.0 * k + 16.0};
        if (segmentDistance2(a, b, centre) <= limit) f(i, j, k);
      }
}

template <class F>
void forSegments(const std::vector<CurveReach>& curves, F&& f) {
  for (const CurveReach& c : curves) {
    if (!c.points || c.count < 2) continue;
    const int32_t segments = c.count - 1 + (c.closed ? 1 : 0);
    for (int32_t s = 0; s < segments; ++s) {
      const int32_t t = s + 1 < c.count ? s + 1 : 0;
      f(c, c.points + 4 * s, c.points + 4 * t);
    }
  }
}

}  // namespace

void collectCurveTiles(const std::vector<CurveReach>& curves, float scale, std::vector<int32_t>* tiles) {
  tiles->clear();
  int64_t lo[3] = {INT64_MAX, INT64_MAX, INT64_MAX}, hi[3] = {INT64_MIN, INT64_MIN, INT64_MIN};
  bool any = false;
  for (const CurveReach& c : curves) {
    if (!c.points || c.count < 2) continue;
    const double m = static_cast<double>(scale) * c.reach + 32.0;
    for (int32_t i = 0; i < c.count; ++i)
      for (int a = 0; a < 3; ++a) {
        lo[a] = std::min(lo[a], floorTile(c.points[4 * i + a] - m));
        hi[a] = std::max(hi[a], floorTile(c.points[4 * i + a] + m));
        any = true;
      }
  }
  if (!any) return;
  const int64_t n[3] = {hi[0] - lo[0] + 1, hi[1] - lo[1] + 1, hi[2] - lo[2] + 1};
  // The box's byte count in 64 bits: one far node or a large reach must not wrap it.
  const bool small = n[0] <= kCurveMaskCap && n[1] <= kCurveMaskCap / n[0] && n[2] <= kCurveMaskCap / (n[0] * n[1]);
  auto push = [&](int64_t i, int64_t j, int64_t k) {
    tiles->push_back(static_cast<int32_t>(i));
    tiles->push_back(static_cast<int32_t>(j));
    tiles->push_back(static_cast<int32_t>(k));
  };
  if (small) {
    std::vector<uint8_t> mask(static_cast<size_t>(n[0] * n[1] * n[2]), 0);
    forSegments(curves, [&](const CurveReach& c, const float* a, const float* b) {
      forTilesNearSegment(a, b, static_cast<double>(scale) * c.reach, [&](int64_t i, int64_t j, int64_t k) {
        mask[static_cast<size_t>(((i - lo[0]) * n[1] + (j - lo[1])) * n[2] + (k - lo[2]))] = 1;
      });
    });
    for (int64_t i = 0; i < n[0]; ++i)
      for (int64_t j = 0; j < n[1]; ++j)
        for (int64_t k = 0; k < n[2]; ++k)
          if (mask[static_cast<size_t>((i * n[1] + j) * n[2] + k)]) push(lo[0] + i, lo[1] + j, lo[2] + k);
    return;
  }
  struct Tile {
    int64_t i, j, k;
    bool operator<(const Tile& o) const { return i != o.i ? i < o.i : (j != o.j ? j < o.j : k < o.k); }
    bool operator==(const Tile& o) const { return i == o.i && j == o.j && k == o.k; }
  };
  std::vector<Tile> list;
  forSegments(curves, [&](const CurveReach& c, const float* a, const float* b) {
    forTilesNearSegment(a, b, static_cast<double>(scale) * c.reach,
                        [&](int64_t i, int64_t j, int64_t k) { list.push_back(Tile{i, j, k}); });
  });
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  for (const Tile& t : list) push(t.i, t.j, t.k);
}

float curveHoldFactor(float hold, float flowSpeed, float swirlSpeed, float swirlRadius, float flowWidth, float dt) {
  const float x = std::clamp(hold, 0.0f, 1.0f);
  if (x >= 1.0f) return 1.0f;
  if (x <= 0.0f) return 0.0f;
  const float speed = std::max(std::fabs(flowSpeed), std::fabs(swirlSpeed));
  const float size = std::max({swirlRadius, flowWidth * 0.5f, 1.0f});
  return 1.0f - std::exp(-(x / (1.0f - x)) * speed / size * dt);
}

int64_t curveTileBudget(int64_t poolUsedBytes, int64_t freeBytes, int32_t channels) {
  const int64_t room = poolUsedBytes + freeBytes - 512 * kMiB;
  if (room <= 0 || channels <= 0) return 0;
  return room / (static_cast<int64_t>(channels) * kSimHalfChannelSlotBytes) / 2;
}

void prepareCurveEmitters(SimSolver* sim, const SimParams& p, int32_t substep) {
  if (!sim) return;
  CurveEmitterState* s = stateOf(sim);
  clearPrepared(s);
  if (!hasCurveEmitter(p)) return;
  const uint64_t listFloats = static_cast<uint64_t>(kCurveSlots) * kCurveListFloats;
  if (sim->curveSamples.count < listFloats && !allocDeviceArray32(&sim->curveSamples, listFloats)) return;
  float* device = sim->curveSamples.as<float>();
  const float t = (static_cast<float>(substep) + 0.5f) / static_cast<float>(std::max(p.substeps, 1));
  std::vector<CurveReach> reach;
  bool any = false;

  for (int32_t k = 0; k < kCurveSlots; ++k) {
    bool points = false;
    if (!slotUsed(p, k, &points)) continue;
    const StackedEmitterPack& c = p.curves[k];
    const int32_t n = std::min(c.nodeCount, kCurveEmitterMaxNodes);
    if (c.nodeCount > kCurveEmitterMaxNodes && !(s->cutLogged & (1u << k))) {
      s->cutLogged |= 1u << k;
      logPrint("curve emitter %d: %d nodes, only the first %d are used", k, c.nodeCount, kCurveEmitterMaxNodes);
    }
    float* list = s->staging.data() + static_cast<size_t>(k) * kCurveListFloats;
    float lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f};
    for (int32_t i = 0; i < n; ++i)
      for (int a = 0; a < 3; ++a) {
        const float now = c.nodes[3 * i + a];
        const float v = c.prevNodes ? c.prevNodes[3 * i + a] + t * (now - c.prevNodes[3 * i + a]) : now;
        list[4 * i + a] = v;
        lo[a] = std::min(lo[a], v);
        hi[a] = std::max(hi[a], v);
      }
    // Arc-length fraction of each point (the closing segment counts on a closed curve).
    auto gap = [&](int32_t i, int32_t j) {
      double d2 = 0.0;
      for (int a = 0; a < 3; ++a) d2 += static_cast<double>(list[4 * j + a] - list[4 * i + a]) * (list[4 * j + a] - list[4 * i + a]);
      return std::sqrt(d2);
    };
    std::vector<double> arc(static_cast<size_t>(n), 0.0);
    for (int32_t i = 1; i < n; ++i) arc[i] = arc[i - 1] + gap(i - 1, i);
    const double total = arc[n - 1] + (c.closed ? gap(n - 1, 0) : 0.0);
    for (int32_t i = 0; i < n; ++i) list[4 * i + 3] = total > 1e-9 ? static_cast<float>(arc[i] / total) : 0.0f;
    const int32_t spheres = curveSegmentBounds(list, n, c.closed, list + kCurveSpheresOffset);

    const float radius = std::max(c.shellCentre, 0.0f), half = std::max(c.shellHalf, 0.5f);
    const float shellReach = half + radius + 2.0f;
    NmbCurveEmit& r = s->records[k];
    r.points = device + static_cast<size_t>(k) * kCurveListFloats;
    r.count = n;
    r.closed = c.closed ? 1 : 0;
    r.shellRadius = radius;
    r.shellHalf = half;
    r.windowStart = c.windowStart;
    r.windowEnd = c.windowEnd;
    r.windowOffset = c.windowOffset;
    r.feather = std::clamp(c.windowFeather, 0.0f, 0.5f);
    for (int a = 0; a < 3; ++a) {
      r.boundsMin[a] = lo[a] - shellReach;
      r.boundsMax[a] = hi[a] + shellReach;
    }
    r.spheres = r.points + kCurveSpheresOffset;
    r.sphereCount = spheres;
    s->ready[k] = true;
    any = true;

    float tileReach = shellReach;
    if (c.swirlSpeed != 0.0f || c.flowSpeed != 0.0f) {
      NmbCurveEntry e{};
      const float sr = std::max(c.swirlRadius, 0.5f);
      e.points = r.points;
      e.count = n;
      e.closed = r.closed;
      e.swirlStrength = sr * c.swirlSpeed;
      e.swirlCore = sr * sr;
      e.flowSpeed = c.flowSpeed;
      e.flowRadius = std::max(c.flowWidth * 0.5f, 0.25f);
      e.influence = std::max(c.reach, 2.0f);
      e.hold = curveHoldFactor(c.hold, c.flowSpeed, c.swirlSpeed, c.swirlRadius, c.flowWidth, p.dt);
      e.windowOn = 0;
      e.windowStart = c.windowStart;
      e.windowEnd = c.windowEnd;
      e.windowOffset = c.windowOffset;
      e.feather = c.windowFeather;
      for (int a = 0; a < 3; ++a) {
        e.boundsMin[a] = lo[a] - e.influence;
        e.boundsMax[a] = hi[a] + e.influence;
      }
      e.spheres = r.spheres;
      e.sphereCount = spheres;
      if (points) {
        s->carry.entry[k] = e;
        s->carry.mask |= 1 << k;
      } else if (s->flow.count < kCurveSetEntries) {
        s->flow.entry[s->flow.count++] = e;
        tileReach = std::max(shellReach, e.influence);
      }
    }
    reach.push_back(CurveReach{list, n, r.closed, tileReach});
  }
  if (!any) return;
  copyHostToDeviceAsync(device, s->staging.data(), listFloats * sizeof(float), &sim->stream);

  float scale = 1.0f;
  collectCurveTiles(reach, scale, &s->tiles);
  if (!isVmmPoolEnabled()) return;
  uint64_t freeBytes = 0, totalBytes = 0;
  queryVramFreeTotal(&freeBytes, &totalBytes);
  if (totalBytes == 0) return;
  const bool fire = sim->flameLive || sim->fuelLive;
  const int32_t channels = 6 + (fire ? (sim->crackleLive ? 8 : 7) : 5) + (sim->hasPressureHistory ? 1 : 0) +
                           (sim->hasColour ? 3 : 0);
  const int64_t budget = curveTileBudget(static_cast<int64_t>(vmmUsedBytes()), static_cast<int64_t>(freeBytes),
                                         channels);
  for (int shrink = 0; shrink < 6 && budget > 0; ++shrink) {
    const int64_t tiles = static_cast<int64_t>(s->tiles.size() / 3);
    if (tiles <= budget) break;
    scale *= 0.9f * static_cast<float>(std::sqrt(static_cast<double>(budget) / static_cast<double>(tiles)));
    collectCurveTiles(reach, scale, &s->tiles);
  }
}

const NmbCurveEmit* preparedCurveEmit(SimSolver* sim, int32_t slot) {
  if (!sim || !sim->curveState || slot < 0 || slot >= kCurveSlots) return nullptr;
  const CurveEmitterState* s = sim->curveState.get();
  return s->ready[slot] ? &s->records[slot] : nullptr;
}

const NmbCurveCarrySet* preparedCurveCarry(SimSolver* sim) {
  if (!sim || !sim->curveState || sim->curveState->carry.mask == 0) return nullptr;
  return &sim->curveState->carry;
}

const NmbCurveFlowSet* preparedCurveFlowSet(SimSolver* sim) {
  if (!sim || !sim->curveState) return nullptr;
  return &sim->curveState->flow;
}

const std::vector<int32_t>* preparedCurveTiles(SimSolver* sim) {
  if (!sim || !sim->curveState) return nullptr;
  return &sim->curveState->tiles;
}

__global__ void curveClaimKernel(const int32_t* tiles, int32_t count, NmbTileClaimTables t) {
  const int32_t i = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= count) return;
  const uint64_t key = makeTileKey(tiles[3 * i], tiles[3 * i + 1], tiles[3 * i + 2]);
  const int32_t slot = claimTileSlot(key, t.hashKeys, t.hashSlots, t.hashMask, t.freeList, t.freeCount,
                                     t.claimShortfall, t.activeList, t.activeCount, t.slotKeys);
  if (slot >= 0) t.seedFlags[slot] = 1;
}

void claimCurveTiles(SimSolver* sim) {
  if (!sim || !sim->curveState) return;
  const std::vector<int32_t>& tiles = sim->curveState->tiles;
  const int64_t count = static_cast<int64_t>(tiles.size() / 3);
  if (count <= 0 || count > INT32_MAX / 3) return;
  const uint64_t ints = static_cast<uint64_t>(tiles.size());
  if (sim->curveTiles.count < ints && !allocDeviceArray32(&sim->curveTiles, ints + 3072)) return;
  copyHostToDeviceAsync(sim->curveTiles.data, tiles.data(), ints * sizeof(int32_t), &sim->stream);
  const int32_t blocks = static_cast<int32_t>((count + kClaimThreads - 1) / kClaimThreads);
  NMB_LAUNCH(curveClaimKernel, dim3(blocks), dim3(kClaimThreads), 0, sim->stream.stream)
  (sim->curveTiles.as<int32_t>(), static_cast<int32_t>(count), simClaimTables(sim));
}

__global__ void __launch_bounds__(512) curveFlowCoarseKernel(const int32_t* activeList, const uint64_t* slotKeys,
                                                             NmbCurveFlowSet set, float* lattice) {
  const int32_t i = static_cast<int32_t>(blockIdx.y * blockDim.x + threadIdx.x);
  if (i >= kCurveLatticePoints) return;
  const uint64_t key = slotKeys[activeList[blockIdx.x]];
  const float px = static_cast<float>(tileKeyX(key) * kTileSize + 2 * (i % kCurveLattice));
  const float py = static_cast<float>(tileKeyY(key) * kTileSize + 2 * ((i / kCurveLattice) % kCurveLattice));
  const float pz = static_cast<float>(tileKeyZ(key) * kTileSize + 2 * (i / (kCurveLattice * kCurveLattice)));
  const CurveFlowSample f = curveFlowAt(set, px, py, pz);
  float* out = lattice + (static_cast<int64_t>(blockIdx.x) * kCurveLatticePoints + i) * 4;
  out[0] = f.v[0];
  out[1] = f.v[1];
  out[2] = f.v[2];
  out[3] = f.hold;
}

namespace {

// Trilinear lookup of lattice value c (0..2 flow, 3 hold) at lattice position (x, y, z).
__device__ __forceinline__ float latticeAt(const float* tile, float x, float y, float z, int32_t c) {
  x = fminf(fmaxf(x, 0.0f), 16.0f);
  y = fminf(fmaxf(y, 0.0f), 16.0f);
  z = fminf(fmaxf(z, 0.0f), 16.0f);
  const int32_t i = min(static_cast<int32_t>(x), 15), j = min(static_cast<int32_t>(y), 15),
                k = min(static_cast<int32_t>(z), 15);
  const float fx = x - static_cast<float>(i), fy = y - static_cast<float>(j), fz = z - static_cast<float>(k);
  auto v = [&](int32_t di, int32_t dj, int32_t dk) {
    return tile[((k + dk) * 289 + (j + dj) * 17 + (i + di)) * 4 + c];
  };
  const float x00 = v(0, 0, 0) + fx * (v(1, 0, 0) - v(0, 0, 0)), x10 = v(0, 1, 0) + fx * (v(1, 1, 0) - v(0, 1, 0));
  const float x01 = v(0, 0, 1) + fx * (v(1, 0, 1) - v(0, 0, 1)), x11 = v(0, 1, 1) + fx * (v(1, 1, 1) - v(0, 1, 1));
  const float y0 = x00 + fy * (x10 - x00), y1 = x01 + fy * (x11 - x01);
  return y0 + fz * (y1 - y0);
}

}  // namespace

__global__ void __launch_bounds__(1024) curveFlowBlendKernel(const int32_t* activeList, const float* lattice,
                                                             __half* velocityX, __half* velocityY,
                                                             __half* velocityZ) {
  const int32_t slot = activeList[blockIdx.x];
  const float* tile = lattice + static_cast<int64_t>(blockIdx.x) * kCurveFlowFloatsPerTile;
  const int32_t lx = static_cast<int32_t>(threadIdx.x), ly = static_cast<int32_t>(threadIdx.y);
  __half* channels[3] = {velocityX, velocityY, velocityZ};
  for (int32_t lz = 0; lz < kTileSize; ++lz) {
    const uint64_t idx = tileValueIndex(slot, lx, ly, lz);
    for (int32_t c = 0; c < 3; ++c) {
      // The component sits on its face: half a voxel back along its own axis.
      const float x = (static_cast<float>(lx) - (c == 0 ? 0.5f : 0.0f)) * 0.5f;
      const float y = (static_cast<float>(ly) - (c == 1 ? 0.5f : 0.0f)) * 0.5f;
      const float z = (static_cast<float>(lz) - (c == 2 ? 0.5f : 0.0f)) * 0.5f;
      const float H = latticeAt(tile, x, y, z, 3);
      if (!(H > 0.0f)) continue;
      const float flow = latticeAt(tile, x, y, z, c);
      const float u = __half2float(channels[c][idx]);
      channels[c][idx] = __float2half_rn(u + H * (flow - u));
    }
  }
}

void applyCurveFlow(SimSolver* sim, int32_t activeCount) {
  if (!sim || !sim->curveState || activeCount <= 0) return;
  CurveEmitterState* s = sim->curveState.get();
  if (s->flow.count <= 0) return;
  const uint64_t needed = static_cast<uint64_t>(activeCount) * kCurveFlowFloatsPerTile;
  if (sim->curveFlowSet.count < needed && !allocDeviceArray32(&sim->curveFlowSet, needed + kFlowScratchSpare)) {
    // Never a launch over a short buffer: the flow waits for a substep with room.
    logPrint("curve flow skipped this substep: no room for its lattice (%d tiles, %zu MB)", activeCount,
             static_cast<size_t>(needed * sizeof(float) / kMiB));
    return;
  }
  NMB_LAUNCH(curveFlowCoarseKernel, dim3(activeCount, 10), dim3(512), 0, sim->stream.stream)
  (sim->activeList.as<int32_t>(), sim->slotKeys.as<uint64_t>(), s->flow, sim->curveFlowSet.as<float>());
  NMB_LAUNCH(curveFlowBlendKernel, dim3(activeCount), dim3(kTileSize, kTileSize), 0, sim->stream.stream)
  (sim->activeList.as<int32_t>(), sim->curveFlowSet.as<float>(), static_cast<__half*>(sim->velocityX.data),
   static_cast<__half*>(sim->velocityY.data), static_cast<__half*>(sim->velocityZ.data));
}
