// Shadow bake: the optical depth toward the effect's own directional light,
// one block of n^3 cells per active tile (n the stored tile edge, or core + 4
// without an apron), so the ray march reads the light's transmittance with one
// interpolated lookup. Keyed by its settings, the looks and the density (and
// source-id) contents: an unchanged frame reuses the stored bake. Large bakes
// run in chunks with an abort poll between them.
#include "renderer/shadow_bake.h"

#include "core/debug_log.h"
#include "core/fnv_hash.h"
#include "core/gpu_memory.h"
#include "renderer/apron_fill.h"
#include "renderer/launch_counts.h"
#include "renderer/look_records.h"
#include "renderer/march_cards.h"
#include "renderer/render_globals.h"
#include "renderer/render_stages.h"
#include "renderer/renderer_context.h"
#include "renderer/tile_tables.h"
#include "renderer/volume_sampling.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr int32_t kBakeBlock = 256;

// Brick table of the bake: every active tile's 32^3 core split into 8^3
// bricks of 4^3 voxels (active index x 512 + brick), each with a byte and a
// 64-bit mask of its cells, and after them the box of the active tiles.
// Bit c of a brick's mask (c = (z * 4 + y) * 4 + x, the cell's voxel within
// the brick) is clear when the eight stored values a trilinear read of a
// point in that cell blends (voxels x .. x + 1 on each axis) are all within
// kBrickQuiet of 0: the read gives at most kBrickQuiet, which the soft floor
// turns into 0, so the march passes the point without reading it; a brick
// whose mask is 0 is passed as a whole. Bit kBrickNear of the byte is clear
// when every value within one voxel of the brick (voxels 4b - 1 .. 4b + 4) is
// at most 1e-4, so each of its cells is empty with its 3 x 3 x 3
// neighbourhood.
constexpr int32_t kBrickEdge = 4;
constexpr int32_t kBricksPerAxis = 8;
constexpr int32_t kBricksPerTile = 512;
constexpr float kBrickQuiet = 0.0009f;
constexpr uint8_t kBrickNear = 2;

struct ShadowBrickTable {
  const uint64_t* cells;         // null: no table, every step reads the density
  const uint8_t* occupied;
  const int32_t* tileBox;        // lowest x, y, z and highest x, y, z tile of the active tiles
  const int32_t* slotToActive;   // active index of each slot (negative: not active)
  int32_t slots;                 // entries of slotToActive
};
__device__ ShadowBrickTable g_shadowBricks;

__global__ void __launch_bounds__(1024)
    shadowBrickKernel(const int32_t* activeList, const __half* density, int32_t core, int32_t stored,
                      int32_t values, uint64_t* cells, uint8_t* occupied) {
  const int32_t k = static_cast<int32_t>(blockIdx.x);
  const int32_t b = static_cast<int32_t>(threadIdx.y * blockDim.x + threadIdx.x);
  if (b >= kBricksPerTile) return;
  const int32_t slot = activeList[k];
  uint8_t bits = kBrickNear;
  uint64_t mask = ~0ull;
  if (slot >= 0) {
    bits = 0;
    mask = 0;
    const int32_t a = (stored - core) / 2;
    const int32_t x0 = (b % kBricksPerAxis) * kBrickEdge, y0 = ((b / kBricksPerAxis) % kBricksPerAxis) * kBrickEdge,
                  z0 = (b / (kBricksPerAxis * kBricksPerAxis)) * kBrickEdge;
    const __half* tile = density + static_cast<uint64_t>(slot) * static_cast<uint64_t>(values);
    // Loud voxels of the brick's reach (4b .. 4b + 4 on each axis), 5 x 5 x 5 bits.
    uint32_t loud[kBrickEdge + 1][kBrickEdge + 1] = {};
    for (int32_t z = z0 - 1; z <= z0 + kBrickEdge; ++z)
      for (int32_t y = y0 - 1; y <= y0 + kBrickEdge; ++y)
        for (int32_t x = x0 - 1; x <= x0 + kBrickEdge; ++x) {
          const float v = __half2float(tile[((z + a) * stored + (y + a)) * stored + (x + a)]);
          if (!(v <= 1e-4f)) bits |= kBrickNear;
          if (x >= x0 && y >= y0 && z >= z0 && !(fabsf(v) <= kBrickQuiet)) loud[z - z0][y - y0] |= 1u << (x - x0);
        }
    for (int32_t c = 0; c < kBrickEdge * kBrickEdge * kBrickEdge; ++c) {
      const int32_t cx = c % kBrickEdge, cy = (c / kBrickEdge) % kBrickEdge, cz = c / (kBrickEdge * kBrickEdge);
      const uint32_t pair = 3u << cx;
      if (((loud[cz][cy] | loud[cz][cy + 1] | loud[cz + 1][cy] | loud[cz + 1][cy + 1]) & pair) != 0)
        mask |= 1ull << c;
    }
  }
  cells[static_cast<uint64_t>(k) * kBricksPerTile + b] = mask;
  occupied[static_cast<uint64_t>(k) * kBricksPerTile + b] = bits;
}

// The box of the active tiles, in tile coordinates: one thread per active
// tile takes its key into the lowest and highest corner, which start at the
// byte patterns 0x7f7f7f7f and 0x80808080, beyond any tile coordinate.
constexpr int32_t kTileBoxBlock = 256;
__global__ void __launch_bounds__(kTileBoxBlock)
    shadowTileBoxKernel(const int32_t* activeList, const uint64_t* slotKeys, int32_t activeCount, int32_t* box) {
  const int32_t k = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
  if (k >= activeCount) return;
  const int32_t slot = activeList[k];
  if (slot < 0) return;
  const uint64_t key = slotKeys[slot];
  const int32_t c[3] = {tileKeyX(key), tileKeyY(key), tileKeyZ(key)};
  for (int32_t j = 0; j < 3; ++j) {
    atomicMin(&box[j], c[j]);
    atomicMax(&box[j + 3], c[j]);
  }
}

// True when tile h lies beyond the box of the active tiles on an axis the
// ray does not come back along: positions grow (or shrink) monotonically
// with the step on each axis, so every later step misses too.
NMB_RENDER_DI bool pastTileBox(const TileHit& h, const int32_t* box, float dx, float dy, float dz) {
  return (h.tx > box[3] && dx >= 0.0f) || (h.tx < box[0] && dx <= 0.0f) || (h.ty > box[4] && dy >= 0.0f) ||
         (h.ty < box[1] && dy <= 0.0f) || (h.tz > box[5] && dz >= 0.0f) || (h.tz < box[2] && dz <= 0.0f);
}

// Stored density at local voxel (x, y, z) of a slot, or 0 outside the stored block.
NMB_RENDER_DI float bakeDensityAt(const __half* density, const TileVolumeView& v, int32_t slot, int32_t x, int32_t y,
                                  int32_t z) {
  const int32_t a = (v.stored - v.core) / 2;
  x += a;
  y += a;
  z += a;
  if (x < 0 || y < 0 || z < 0 || x >= v.stored || y >= v.stored || z >= v.stored) return 0.0f;
  return __half2float(density[static_cast<uint64_t>(slot) * static_cast<uint64_t>(v.values) +
                              static_cast<uint64_t>((z * v.stored + y) * v.stored + x)]);
}

// Distance of march step i: the step length times i plus the step's jitter.
NMB_RENDER_DI float bakeStepDistance(float step, int32_t i) {
  return step * (static_cast<float>(i) + stepJitter(static_cast<uint32_t>(i), 0x49AB79F5u));
}

// Cell along one axis of a point in tile t: the voxel its trilinear read
// starts at (the local position clamped inside the core, as the march clamps
// it); its brick is the cell / kBrickEdge.
NMB_RENDER_DI int32_t bakeCellOf(float q, int32_t t, int32_t core) {
  return min(static_cast<int32_t>(q - static_cast<float>(t * core)), core - 1);
}

}  // namespace

template <bool PathSwitch, bool PerSource>
__global__ void __launch_bounds__(256)
    shadowBakeKernel(const int32_t* activeList, const uint64_t* slotKeys, int activeCount, const __half* density,
                     const uint64_t* hashKeys, const int32_t* hashSlots, int hashMask, int core, int tileSide,
                     int tileValues, int n, int cells, const int32_t* hashToActive, float dirX, float dirY, float dirZ,
                     float densityScale, float step, int steps, int skipEmpty, float opacityMin, float opacityMax,
                     __half* out, const uint8_t* sourceId, long long chunkOffset) {
  const long long g = chunkOffset + static_cast<long long>(blockIdx.x) * kBakeBlock + threadIdx.x;
  if (g >= static_cast<long long>(activeCount) * cells) return;
  const int32_t k = static_cast<int32_t>(g / cells);
  const int32_t c = static_cast<int32_t>(g - static_cast<long long>(k) * cells);
  const int32_t slot = activeList[k];
  if (slot < 0) return;
  const uint64_t key = slotKeys[slot];
  const int32_t tx = tileKeyX(key), ty = tileKeyY(key), tz = tileKeyZ(key);
  const int32_t cx = c % n, cy = (c / n) % n, cz = c / (n * n);
  const int32_t p = (n - core) / 2;
  const int32_t lx = cx - p, ly = cy - p, lz = cz - p;
  const TileVolumeView view{hashKeys, hashSlots, hashMask, core, tileSide, tileValues};
  // Apron cells owned by an active neighbour are copied by the apron fill.
  if (hashToActive != nullptr && (lx < 0 || lx >= core || ly < 0 || ly >= core || lz < 0 || lz >= core)) {
    const float vx = static_cast<float>(tx * core + lx), vy = static_cast<float>(ty * core + ly),
                vz = static_cast<float>(tz * core + lz);
    const int32_t entry = findHashEntry(
        makeTileKey(renderFloorDiv(vx, core), renderFloorDiv(vy, core), renderFloorDiv(vz, core)), hashKeys, hashMask);
    if (entry >= 0 && hashToActive[entry] >= 0) {
      out[g] = __float2half(0.0f);
      return;
    }
  }
  // Empty cell with an empty 3 x 3 x 3 neighbourhood: fully lit.
  const ShadowBrickTable bricks = g_shadowBricks;
  const bool core3 = lx >= 0 && lx < core && ly >= 0 && ly < core && lz >= 0 && lz < core;
  const int32_t ownBrick = ((lz / kBrickEdge) * kBricksPerAxis + ly / kBrickEdge) * kBricksPerAxis + lx / kBrickEdge;
  const bool quietNear = core3 && bricks.cells != nullptr &&
                         (bricks.occupied[static_cast<uint64_t>(k) * kBricksPerTile + ownBrick] & kBrickNear) == 0;
  bool empty = quietNear || bakeDensityAt(density, view, slot, lx, ly, lz) <= 1e-4f;
  for (int32_t j = 0; empty && !quietNear && j < 27; ++j) {
    const int32_t ox = j % 3 - 1, oy = (j / 3) % 3 - 1, oz = j / 9 - 1;
    if (cx + ox < 0 || cx + ox >= n || cy + oy < 0 || cy + oy >= n || cz + oz < 0 || cz + oz >= n) continue;
    empty = bakeDensityAt(density, view, slot, lx + ox, ly + oy, lz + oz) <= 1e-4f;
  }
  if (empty) {
    out[g] = __float2half(0.0f);
    return;
  }
  const float x0 = static_cast<float>(tx * core + lx), y0 = static_cast<float>(ty * core + ly),
              z0 = static_cast<float>(tz * core + lz);
  const bool smooth = g_rg.smoothstepWeights != 0 && g_rg.jitterMode[0] == 0;
  const float e = static_cast<float>(core);
  float tau = 0.0f;
  TileHit h{0, 0, 0, -1};
  bool haveTile = false;
  // A quiet cell adds nothing when a density of 0 adds nothing: always with
  // per-source looks (only positive samples count), with one look when its
  // opacity remap keeps 0 at 0.
  const bool quietSkips =
      bricks.cells != nullptr &&
      (PerSource || (remapOpacity(0.0f, opacityMin, opacityMax, g_rg.densityRampOn != 0, g_rg.densityRamp) == 0.0f &&
                     fabsf(step * densityScale) <= 3.0e38f));
  int32_t active = -1;
  // With the edge of 32 a point is in the last step's tile exactly when its
  // offset from the tile's corner is in [0, 32) on each axis: the offset is
  // 0 only at the corner, and it reaches 32 only when the point does.
  const bool edge32 = core == 32;
  for (int32_t i = 0; i < steps; ++i) {
    const float t = bakeStepDistance(step, i);
    const float px = x0 + dirX * t, py = y0 + dirY * t, pz = z0 + dirZ * t;
    const float ox = px - h.tx * e, oy = py - h.ty * e, oz = pz - h.tz * e;
    const bool sameTile =
        haveTile && (edge32 ? (ox >= 0.0f && ox < e && oy >= 0.0f && oy < e && oz >= 0.0f && oz < e)
                            : (renderFloorDiv(px, core) == h.tx && renderFloorDiv(py, core) == h.ty &&
                               renderFloorDiv(pz, core) == h.tz));
    if (!sameTile) {
      h = findRenderTile(view, px, py, pz);
      haveTile = true;
      if (h.slot < 0 && bricks.tileBox != nullptr && pastTileBox(h, bricks.tileBox, dirX, dirY, dirZ)) break;
      active = (quietSkips && h.slot >= 0 && h.slot < bricks.slots) ? bricks.slotToActive[h.slot] : -1;
    }
    if (h.slot < 0) {
      if (skipEmpty) {
        const float exit = t + tileExitDistance(h, core, px, py, pz, dirX, dirY, dirZ);
        i = max(i, static_cast<int32_t>(floorf(exit / step - 1.0f)));
      }
      continue;
    }
    // Local position clamped inside the core, so the blend stays within the apron.
    const float qx = h.tx * e + fminf(fmaxf(px - h.tx * e, 0.0f), 31.999f);
    const float qy = h.ty * e + fminf(fmaxf(py - h.ty * e, 0.0f), 31.999f);
    const float qz = h.tz * e + fminf(fmaxf(pz - h.tz * e, 0.0f), 31.999f);
    if (active >= 0) {
      // A quiet cell (in a quiet brick, every cell) is passed without its read.
      const int32_t cx = bakeCellOf(qx, h.tx, core), cy = bakeCellOf(qy, h.ty, core), cz = bakeCellOf(qz, h.tz, core);
      const uint64_t mask = bricks.cells[static_cast<uint64_t>(active) * kBricksPerTile +
                                         ((cz / kBrickEdge) * kBricksPerAxis + cy / kBrickEdge) * kBricksPerAxis +
                                         cx / kBrickEdge];
      if ((mask >> (((cz % kBrickEdge) * kBrickEdge + cy % kBrickEdge) * kBrickEdge + cx % kBrickEdge) & 1u) == 0)
        continue;
    }
    float d = softDensityFloor(trilinearInTile(density, view, h, qx, qy, qz, smooth));
    if (PerSource) {
      if (!(d > 0.0f)) continue;
      const int32_t a = (tileSide - core) / 2;
      const int32_t vx = min(max(static_cast<int32_t>(floorf(qx - h.tx * e + 0.5f)), 0), core - 1) + a;
      const int32_t vy = min(max(static_cast<int32_t>(floorf(qy - h.ty * e + 0.5f)), 0), core - 1) + a;
      const int32_t vz = min(max(static_cast<int32_t>(floorf(qz - h.tz * e + 0.5f)), 0), core - 1) + a;
      const uint8_t id = sourceId[static_cast<uint64_t>(h.slot) * tileValues + (vz * tileSide + vy) * tileSide + vx];
      const int32_t look = (id >= 1 && id <= kLookSlots) ? id - 1 : 0;
      const LookRecord& r = g_look[look];
      if (r.renderSmoke == 0) continue;
      d = remapOpacity(d, r.smokeValues.opacityMin, r.smokeValues.opacityMax, r.densityRampOn != 0,
                       g_lookRamps[look].ramp[kLookRampDensity]);
      tau += step * d * (r.smokeDensity * r.smokeValues.shadowDensity);
    } else {
      d = remapOpacity(d, opacityMin, opacityMax, g_rg.densityRampOn != 0, g_rg.densityRamp);
      tau += step * densityScale * d;
    }
    if (tau > 8.0f) break;
  }
  const float T = fmaxf(expf(-tau) * cardLightTransmittance(x0, y0, z0, dirX, dirY, dirZ, -1.0f), 1e-30f);
  out[g] = __float2half(-logf(T));
}

template __global__ void shadowBakeKernel<false, false>(const int32_t*, const uint64_t*, int, const __half*,
                                                        const uint64_t*, const int32_t*, int, int, int, int, int, int,
                                                        const int32_t*, float, float, float, float, float, int, int,
                                                        float, float, __half*, const uint8_t*, long long);
template __global__ void shadowBakeKernel<false, true>(const int32_t*, const uint64_t*, int, const __half*,
                                                       const uint64_t*, const int32_t*, int, int, int, int, int, int,
                                                       const int32_t*, float, float, float, float, float, int, int,
                                                       float, float, __half*, const uint8_t*, long long);

bool launchChunkedWithAbort(int64_t total, int64_t chunk, int32_t block, RendererContext& ctx,
                            const RenderFrameInput& frame, const ShadowBakeParams& p) {
  const bool poll = total >= kShadowChunkThreshold;
  if (!poll) chunk = total;
  auto kernel = p.perSource ? shadowBakeKernel<false, true> : shadowBakeKernel<false, false>;
  for (int64_t start = 0; start < total; start += chunk) {
    const int64_t range = std::min(chunk, total - start);
    const uint32_t blocks = static_cast<uint32_t>((range + block - 1) / block);
    NMB_LAUNCH(kernel, blocks, block, 0, ctx.stream)
    (frame.activeList, frame.slotKeys, frame.activeCount, static_cast<const __half*>(frame.density), frame.hashKeys,
     frame.hashSlots, frame.hashMask, frame.tileSize, frame.tileStride, frame.voxelsPerTile, p.side, p.cells,
     p.hashToActive, p.dir[0], p.dir[1], p.dir[2], p.densityScale, p.step, p.steps, p.skipEmpty, p.opacityMin,
     p.opacityMax, p.out, frame.sourceId, static_cast<long long>(start));
    noteRenderLaunch(kLaunchShadowBake);
    if (poll && start + range < total) {
      syncCudaStream(&ctx);
      if (frame.abortCallback && frame.abortCallback(frame.abortUser) != 0) {
        ctx.aborted = 1;
        return false;
      }
    }
  }
  return true;
}

namespace {

// Builds the brick table of this frame's density over the active tiles and
// points g_shadowBricks at it; without it (another tile layout, no memory,
// a refused launch) the table is cleared and every step reads the density.
bool prepareShadowBricks(RendererContext& ctx, const RenderFrameInput& f) {
  ShadowBrickTable table{nullptr, nullptr, nullptr, nullptr, 0};
  const uint64_t bricks = static_cast<uint64_t>(f.activeCount) * kBricksPerTile;
  // Masks, then bytes, then the tile box.
  const uint64_t bytes = bricks * (sizeof(uint64_t) + 1) + 6 * sizeof(int32_t);
  const bool layout = f.tileSize == 32 && f.tileStride >= f.tileSize + 2 && (f.tileStride - f.tileSize) % 2 == 0 &&
                      ctx.slotToActive.count >= static_cast<uint64_t>(f.tileCapacity);
  if (layout && (ctx.shadowBricks.count * 4 >= bytes || allocDeviceArray32(&ctx.shadowBricks, (bytes + 3) / 4))) {
    uint64_t* cells = ctx.shadowBricks.as<uint64_t>();
    uint8_t* occupied = reinterpret_cast<uint8_t*>(cells + bricks);
    int32_t* box = reinterpret_cast<int32_t*>(occupied + bricks);
    NMB_LAUNCH(shadowBrickKernel, f.activeCount, dim3(32, 32, 1), 0, ctx.stream)
    (f.activeList, static_cast<const __half*>(f.density), f.tileSize, f.tileStride, f.voxelsPerTile, cells, occupied);
    noteRenderLaunch(kLaunchShadowBake);
    cudaMemsetAsync(box, 0x7f, 3 * sizeof(int32_t), ctx.stream);
    cudaMemsetAsync(box + 3, 0x80, 3 * sizeof(int32_t), ctx.stream);
    NMB_LAUNCH(shadowTileBoxKernel, (f.activeCount + kTileBoxBlock - 1) / kTileBoxBlock, kTileBoxBlock, 0, ctx.stream)
    (f.activeList, f.slotKeys, f.activeCount, box);
    noteRenderLaunch(kLaunchShadowBake);
    if (cudaPeekAtLastError() == cudaSuccess)
      table = ShadowBrickTable{cells, occupied, box, ctx.slotToActive.as<const int32_t>(), f.tileCapacity};
  }
  return cudaMemcpyToSymbolAsync(g_shadowBricks, &table, sizeof(table), 0, cudaMemcpyHostToDevice, ctx.stream) ==
         cudaSuccess;
}

}  // namespace

bool shadowBakeWanted(const RenderFrameInput& f) {
  if (f.shadowsOn == 0 || f.lights.count < 0) return false;
  const int32_t count = std::min(f.lights.count, kMaxSceneLights);
  if (count >= 1) {
    bool own = false;
    for (int32_t i = 0; i < count; ++i) own = own || f.lights.ownLight[i] != 0;
    if (!own) return false;
  }
  if (f.quality == kQualityPoints || f.quality == kQualityPreview) return false;
  return f.activeList != nullptr && f.slotKeys != nullptr && f.activeCount >= 1 && f.tileCapacity >= 1;
}

int32_t shadowBakeSteps(const RenderFrameInput& f, float step) {
  int32_t steps = f.shadowSteps;
  if (f.boundsValid != 0 && step > 0.001f) {
    double sum = 0.0;
    for (int k = 0; k < 3; ++k) {
      const double e = static_cast<double>(f.boundsMax[k]) - f.boundsMin[k] + 1.0;
      sum += e * e;
    }
    const double diag = std::sqrt(sum);
    const double want = std::trunc(diag / step) + 2.0;
    steps = static_cast<int32_t>(std::min<double>(std::max<double>(steps, want), kShadowMaxSteps));
  }
  return steps;
}

float shadowBakeStep(const RenderFrameInput& f) {
  const float size = f.shadowStepScale > 0.0f ? f.shadowStepScale : 1.5f;
  const int32_t b = f.marchStepsFinal >= 1 ? f.marchStepsFinal : f.marchSteps;
  return size * static_cast<float>(f.marchLength) / static_cast<float>(b);
}

uint64_t shadowBakeKey(RendererContext& ctx, const RenderFrameInput& f) {
  const NMB_CardGpu* cards[kRenderCards] = {&f.firstCard, &f.otherCards[0], &f.otherCards[1], &f.otherCards[2]};
  for (const NMB_CardGpu* c : cards)
    if (c->on != 0 && c->matte != 0) return 0;
  uint64_t k = kFnv64OffsetBasis;
  auto add = [&k](const void* p, uint64_t n) { k = fnv1a64(k, p, n); };
  const int32_t path = 1;
  add(&path, 4);
  const uint8_t nbr = f.nbr27 != nullptr ? 1 : 0;
  add(&nbr, 1);
  add(&f.activeCount, 4);
  add(&f.tileSize, 4);
  add(&f.tileStride, 4);
  add(&f.voxelsPerTile, 4);
  add(f.lightDir, 12);
  add(&f.smokeDensity, 4);
  add(&f.smokeValues.shadowDensity, 4);
  add(&f.marchLength, 4);
  add(&f.marchStepsFinal, 4);
  add(&f.marchSteps, 4);
  add(&f.shadowStepScale, 4);
  add(&f.shadowSteps, 4);
  add(&f.boundsValid, 4);
  add(f.boundsMin, 12);
  add(f.boundsMax, 12);
  add(&f.shadowSkipEmptyTiles, 4);
  add(&f.smokeValues.opacityMin, 4);
  add(&f.smokeValues.opacityMax, 4);
  add(&f.densityRampOn, 4);
  if (f.densityRampOn != 0) add(&f.densityRamp, sizeof(NMB_RampGpu));
  // Everything the cards' light transmittance reads, so a changed card re-bakes.
  add(&f.cardShadowSmoke, 4);
  if (f.cardShadowSmoke > 0.0f) {
    for (const NMB_CardGpu* c : cards) add(c, sizeof(NMB_CardGpu));
    add(f.cardBoxDepth, sizeof(f.cardBoxDepth));
    add(f.cardMeshShape, sizeof(f.cardMeshShape));
    add(&f.cardShadowSoftness, 4);
  }
  const void* fields[2] = {f.density, f.sourceId};
  const int32_t kinds[2] = {kHashHalf, kHashBytes};
  const int count = (ctx.multiLook != 0 && f.sourceId != nullptr) ? 2 : 1;
  uint64_t key = 0;
  if (!finishCacheKey(ctx, f, k, fields, kinds, count, &key)) {
    cudaGetLastError();
    return 0;
  }
  return key;
}

cudaError_t bakeShadowVolume(RendererContext& ctx, const RenderFrameInput& f, bool& tablesDone,
                             ShadowBakeOutcome* outcome) {
  ShadowBakeOutcome dummy;
  ShadowBakeOutcome& result = outcome ? *outcome : dummy;
  ctx.shadowValid = 0;
  result = ShadowBakeOutcome::kNotWanted;
  if (!shadowBakeWanted(f) || f.density == nullptr) return cudaSuccess;
  const int32_t n = f.tileStride != f.tileSize ? f.tileStride : f.tileSize + 4;
  const int64_t cells = static_cast<int64_t>(n) * n * n;
  const int64_t needed = static_cast<int64_t>(f.activeCount) * cells;
  const uint64_t key = shadowBakeKey(ctx, f);
  if (key != 0 && key == ctx.shadowKey && static_cast<int64_t>(ctx.d_shadowVox.count) >= needed) {
    if (bakeTileTables(tablesDone, f, ctx)) {
      ctx.shadowValid = 1;
      result = ShadowBakeOutcome::kReused;
    }
    return cudaPeekAtLastError();
  }
  ctx.shadowKey = 0;
  const bool tables = bakeTileTables(tablesDone, f, ctx);
  const bool grown = tables && growDeviceArray(&ctx.d_shadowVox, f.activeCount, f.tileCapacity, static_cast<int>(cells));
  if (!tables || !grown || static_cast<int64_t>(ctx.d_shadowVox.count) < needed) {
    result = ShadowBakeOutcome::kNotAllocated;
    return cudaPeekAtLastError();
  }
  ShadowBakeParams p;
  p.side = n;
  p.cells = static_cast<int32_t>(cells);
  p.hashToActive = ctx.hashToActive.as<const int32_t>();
  float len = std::sqrt(f.lightDir[0] * f.lightDir[0] + f.lightDir[1] * f.lightDir[1] + f.lightDir[2] * f.lightDir[2]);
  if (len < 1e-6f) len = 1.0f;
  for (int k = 0; k < 3; ++k) p.dir[k] = f.lightDir[k] / len;
  p.densityScale = f.smokeDensity * f.smokeValues.shadowDensity;
  p.step = shadowBakeStep(f);
  p.steps = shadowBakeSteps(f, p.step);
  p.skipEmpty = f.shadowSkipEmptyTiles;
  p.opacityMin = f.smokeValues.opacityMin;
  p.opacityMax = f.smokeValues.opacityMax;
  p.out = ctx.d_shadowVox.as<__half>();
  p.perSource = ctx.multiLook != 0 && f.sourceId != nullptr;
  if (!prepareShadowBricks(ctx, f)) return cudaPeekAtLastError();
  if (!launchChunkedWithAbort(needed, kShadowChunk, kBakeBlock, ctx, f, p)) return cudaPeekAtLastError();
  const cudaError_t e =
      launchApronFillHalf(true, f.activeCount, f.activeList, f.slotKeys, f.hashKeys, p.hashToActive, f.hashMask, p.out,
                          f.tileSize, n, cells, true, ctx.stream);
  noteRenderLaunch(kLaunchShadowBake);
  if (e != cudaSuccess) return e;
  ctx.shadowValid = 1;
  result = ShadowBakeOutcome::kBaked;
  if (key != 0 && cudaPeekAtLastError() == cudaSuccess) ctx.shadowKey = key;
  return cudaPeekAtLastError();
}
