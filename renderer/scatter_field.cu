// Multiple scattering: the seed, the separable box blurs, the step sum and
// the published field (see scatter_field.h).
#include "nmb_cuda.h"

#include "renderer/scatter_field.h"

#include "core/fnv_hash.h"
#include "core/gpu_memory.h"
#include "renderer/apron_fill.h"
#include "renderer/blackbody.h"
#include "renderer/launch_counts.h"
#include "renderer/look_records.h"
#include "renderer/render_frame.h"
#include "renderer/render_globals.h"
#include "renderer/render_stages.h"
#include "renderer/renderer_context.h"
#include "renderer/tile_tables.h"
#include "renderer/volume_sampling.h"

#include <algorithm>
#include <cmath>

__device__ const __half* g_scatField = nullptr;
__device__ int32_t g_scatInner = 16;
__device__ int32_t g_scatSize = 18;
__device__ int32_t g_scatVoxels = 5832;
__device__ int32_t g_scatStride = 0;
__device__ float g_scatInv = 0.5f;
__device__ float g_scatOffset = 0.5f;

namespace {

constexpr float kTentSpacing = 2.15f;   // voxels between the taps of the seed's tent
constexpr int32_t kMaskFactor = 2;      // the mask is sampled on a two-voxel lattice
constexpr float kBlackbodyFade = 0.1f;  // below this position the blackbody colour fades in
constexpr float kSourceEpsilon = 1e-6f;

// The layout of a frame's scatter grid.
struct ScatterGrid {
  int32_t factor;  // voxels per cell along an axis
  int32_t inner;   // cells per axis of a tile
  int32_t side;    // block side with the one-cell apron
  int32_t cells;   // cells per block
  int64_t total;   // cells per plane
  int32_t tZ;      // blocks per tile (along y)
};

// Arguments of the seed shared by every cell.
struct ScatterSeedArgs {
  const int32_t* activeList;
  const uint64_t* slotKeys;
  const uint64_t* hashKeys;
  const int32_t* hashSlots;
  int32_t hashMask;
  const __half* source;
  int32_t core, tileSide, tileValues;
  __half* colour;  // three planes
  __half* mask;    // may be null
  int32_t inner, side, cells;
  int64_t stride;
  int32_t factor;
  float spacing;
  float sourceMin, sourceMax;
  int32_t rampOn;
  NMB_RampGpu ramp;
  float physicality, kelvinMin, kelvinMax;
  float tint[3];
  int32_t maskFactor;
  float maskSpacing;
  int32_t maskMultiply;
  float fadeThreshold;
  const uint8_t* sourceId;
  const __half* temperature;
  const __half* flame;  // the context's per-source flame channel
};

// Trilinear sample of a channel at voxel p through the tile hash, the local
// position clamped inside the core (absent tile or channel: 0).
NMB_RENDER_DI float seedSample(const __half* ch, const TileVolumeView& view, float px, float py, float pz,
                               bool smooth) {
  if (ch == nullptr) return 0.0f;
  TileHit h = findRenderTile(view, px, py, pz);
  if (h.slot < 0) return 0.0f;
  const float e = static_cast<float>(view.core), top = e - 0.001f;
  const float qx = h.tx * e + fminf(fmaxf(px - h.tx * e, 0.0f), top);
  const float qy = h.ty * e + fminf(fmaxf(py - h.ty * e, 0.0f), top);
  const float qz = h.tz * e + fminf(fmaxf(pz - h.tz * e, 0.0f), top);
  return trilinearInTile(ch, view, h, qx, qy, qz, smooth);
}

// The (1, 2, 1)^3 / 64 tent of 27 samples around p with the given spacing
// (one sample when the spacing is 0).
NMB_RENDER_DI float tentSample(const __half* ch, const TileVolumeView& view, float px, float py, float pz,
                               float spacing, bool smooth) {
  if (!(spacing > 0.0f)) return seedSample(ch, view, px, py, pz, smooth);
  float sum = 0.0f;
#pragma unroll 1
  for (int32_t j = 0; j < 27; ++j) {
    const int32_t i = j % 3 - 1, k = (j / 3) % 3 - 1, l = j / 9 - 1;
    const float w = static_cast<float>((2 - (i & 1)) * (2 - (k & 1)) * (2 - (l & 1)));
    sum += w * seedSample(ch, view, px + spacing * i, py + spacing * k, pz + spacing * l, smooth);
  }
  return sum * (1.0f / 64.0f);
}

}  // namespace

// One thread per (x, y) cell of a tile's inner grid, walking z; grid
// (active count, tZ), block (inner, inner / tZ).
template <bool PerSource>
__global__ void __launch_bounds__(256) scatterSeedKernel(const ScatterSeedArgs a) {
  const int32_t k = static_cast<int32_t>(blockIdx.x);
  const int32_t slot = a.activeList[k];
  if (slot < 0) return;
  const uint64_t key = a.slotKeys[slot];
  if (key == kEmptyTileKey) return;
  const int32_t x = static_cast<int32_t>(threadIdx.x);
  const int32_t y = static_cast<int32_t>(blockIdx.y * blockDim.y + threadIdx.y);
  if (x >= a.inner || y >= a.inner) return;
  const int32_t t[3] = {tileKeyX(key), tileKeyY(key), tileKeyZ(key)};
  const TileVolumeView view{a.hashKeys, a.hashSlots, a.hashMask, a.core, a.tileSide, a.tileValues};
  const bool smooth = g_rg.smoothstepWeights != 0 && g_rg.jitterMode[0] == 0;
  const float centre = (static_cast<float>(a.factor) - 1.0f) * 0.5f;
  const bool ownMask = a.maskFactor != a.factor || a.maskSpacing != a.spacing;
  for (int32_t z = 0; z < a.inner; ++z) {
    const float P[3] = {static_cast<float>((t[0] * a.inner + x) * a.factor) + centre,
                        static_cast<float>((t[1] * a.inner + y) * a.factor) + centre,
                        static_cast<float>((t[2] * a.inner + z) * a.factor) + centre};
    const __half* source = a.source;
    float low = a.sourceMin, high = a.sourceMax;
    bool rampOn = a.rampOn != 0;
    const NMB_RampGpu* ramp = &a.ramp;
    float physicality = a.physicality, kelvinMin = a.kelvinMin, kelvinMax = a.kelvinMax;
    const float* tint = a.tint;
    bool lit = true;
    if (PerSource) {
      // The look of the voxel nearest the cell centre.
      const int32_t ap = (a.tileSide - a.core) / 2;
      int32_t v[3];
      for (int32_t n = 0; n < 3; ++n)
        v[n] = min(max(static_cast<int32_t>(floorf(P[n] + 0.5f)) - t[n] * a.core, 0), a.core - 1) + ap;
      const uint8_t id = a.sourceId ? a.sourceId[static_cast<uint64_t>(slot) * a.tileValues +
                                                 (v[2] * a.tileSide + v[1]) * a.tileSide + v[0]]
                                    : 0;
      const int32_t look = (id >= 1 && id <= kLookSlots) ? id - 1 : 0;
      const LookRecord& r = g_look[look];
      const __half* chosen = (r.scatterSourceIsFlame == 1 && a.flame != nullptr) ? a.flame : a.temperature;
      source = chosen != nullptr ? chosen : a.source;
      low = r.scatterSourceMin;
      high = r.scatterSourceMax;
      if (r.scatterOwnColour != 0) {
        rampOn = r.scatterRampOn != 0;
        ramp = &g_lookRamps[look].ramp[kLookRampScatterColour];
        physicality = r.scatterColourSet[0];
        kelvinMin = r.scatterColourSet[1];
        kelvinMax = r.scatterColourSet[2];
        tint = r.scatterColourSet + 3;
      } else {
        rampOn = r.fireRampOn != 0;
        ramp = &g_lookRamps[look].ramp[kLookRampFire];
        physicality = r.firePhysicality;
        kelvinMin = r.fireKelvinLow;
        kelvinMax = r.fireKelvinHigh;
        tint = r.fireColour;
      }
      lit = r.scatterOn != 0 && source != nullptr;
    }
    float colour[3] = {0.0f, 0.0f, 0.0f};
    float m = 0.0f;
    if (lit) {
      const float value = tentSample(source, view, P[0], P[1], P[2], a.spacing, smooth);
      const float u = fminf(fmaxf((value - low) / fmaxf(high - low, kSourceEpsilon), 0.0f), 1.0f);
      if (rampOn) {
        evalRamp(*ramp, u, colour);
      } else {
        heatRampColour(u, colour);
      }
      if (physicality > 0.0f) {
        float b[3];
        blackbodyColour(kelvinMin + u * (kelvinMax - kelvinMin), b);
        float fade = 1.0f;
        if (a.fadeThreshold > 0.0f && u < a.fadeThreshold) {
          const float g = u / a.fadeThreshold;
          fade = g * g * (3.0f - 2.0f * g);
        }
        for (int32_t n = 0; n < 3; ++n) colour[n] += physicality * (tint[n] * b[n] * fade - colour[n]);
      }
      if (a.mask != nullptr) {
        float mv = value;
        if (ownMask) {
          const float q[3] = {floorf(P[0] / kMaskFactor) * kMaskFactor + 0.5f,
                              floorf(P[1] / kMaskFactor) * kMaskFactor + 0.5f,
                              floorf(P[2] / kMaskFactor) * kMaskFactor + 0.5f};
          mv = tentSample(source, view, q[0], q[1], q[2], a.maskSpacing, smooth);
        }
        m = mv > kSourceEpsilon ? 1.0f : 0.0f;
      }
    }
    const int64_t cell =
        static_cast<int64_t>(k) * a.cells + (static_cast<int64_t>(z + 1) * a.side + (y + 1)) * a.side + (x + 1);
    if (a.mask != nullptr) a.mask[cell] = __float2half(m);
    const float keep = a.maskMultiply != 0 ? m : 1.0f;
    for (int32_t n = 0; n < 3; ++n) a.colour[cell + n * a.stride] = __float2half(colour[n] * keep);
  }
}

// One axis of the box blur: radius r plus the fraction a of the two cells
// beyond it, reading neighbour tiles' inner cells through the tile hash and
// the hash-to-active table (absent or inactive: 0; no hash: own tile only).
__global__ void __launch_bounds__(256)
    scatterBlurAxisKernel(const int32_t* activeList, const uint64_t* slotKeys, const uint64_t* hashKeys,
                          const int32_t* hashToActive, int32_t hashMask, const __half* in, __half* out,
                          const __half* mask, int32_t inner, int32_t side, int32_t cells, int32_t axis, int32_t radius,
                          float edge) {
  const int32_t k = static_cast<int32_t>(blockIdx.x);
  const int32_t slot = activeList[k];
  if (slot < 0) return;
  const uint64_t key = slotKeys[slot];
  if (key == kEmptyTileKey) return;
  const int32_t x = static_cast<int32_t>(threadIdx.x);
  const int32_t y = static_cast<int32_t>(blockIdx.y * blockDim.y + threadIdx.y);
  if (x >= inner || y >= inner) return;
  const int32_t tile[3] = {tileKeyX(key), tileKeyY(key), tileKeyZ(key)};
  const int64_t own = static_cast<int64_t>(k) * cells;
  const float norm = edge > 0.0f ? 1.0f / (2.0f * radius + 1.0f + 2.0f * edge) : 1.0f / (2.0f * radius + 1.0f);
  for (int32_t z = 0; z < inner; ++z) {
    const int32_t cell[3] = {x, y, z};
    int32_t cachedShift = 0;
    int64_t cachedBase = own;
    float sum = 0.0f;
    for (int32_t o = -radius - 1; o <= radius + 1; ++o) {
      const bool rim = o < -radius || o > radius;
      if (rim && !(edge > 0.0f)) continue;
      const int32_t g = cell[axis] + o;
      const int32_t shift = g >= 0 ? g / inner : -((-g + inner - 1) / inner);
      if (shift != cachedShift) {
        cachedShift = shift;
        cachedBase = -1;
        if (hashMask >= 0) {
          int32_t t[3] = {tile[0], tile[1], tile[2]};
          t[axis] += shift;
          const int32_t entry = findHashEntry(makeTileKey(t[0], t[1], t[2]), hashKeys, hashMask);
          const int32_t owner = entry >= 0 ? hashToActive[entry] : -1;
          if (owner >= 0) cachedBase = static_cast<int64_t>(owner) * cells;
        }
      }
      if (cachedBase < 0) continue;
      int32_t c[3] = {cell[0], cell[1], cell[2]};
      c[axis] = g - shift * inner;
      const float v = __half2float(in[cachedBase + (static_cast<int64_t>(c[2] + 1) * side + (c[1] + 1)) * side + (c[0] + 1)]);
      sum += rim ? edge * v : v;
    }
    const int64_t at = own + (static_cast<int64_t>(z + 1) * side + (y + 1)) * side + (x + 1);
    float result = sum * norm;
    if (mask != nullptr) result *= __half2float(mask[at]);
    out[at] = __float2half(result);
  }
}

// field += weight x step over the inner cells of the three planes.
__global__ void __launch_bounds__(256)
    scatterAccumKernel(const __half* step, __half* field, float weight, int32_t inner, int32_t side, int32_t cells,
                       int64_t stride) {
  const int32_t x = static_cast<int32_t>(threadIdx.x);
  const int32_t y = static_cast<int32_t>(blockIdx.y * blockDim.y + threadIdx.y);
  if (x >= inner || y >= inner) return;
  const int64_t base = static_cast<int64_t>(blockIdx.x) * cells;
  for (int32_t z = 0; z < inner; ++z) {
    const int64_t at = base + (static_cast<int64_t>(z + 1) * side + (y + 1)) * side + (x + 1);
    for (int32_t n = 0; n < 3; ++n) {
      const int64_t i = at + n * stride;
      field[i] = __float2half(__half2float(field[i]) + weight * __half2float(step[i]));
    }
  }
}

float solveBlurPasses(float target, int32_t factor, float extra) {
  if (factor == 2) return std::min(target, kScatterMaxBlurWidth);
  double v0 = 0.0;
  if (target > 0.0f) {
    const double q = std::floor(static_cast<double>(target));
    const double g = 2.0 * (static_cast<double>(target) - q);
    v0 = ((q + 1.0) * q * (2.0 * q + 1.0) / 3.0 + g * (q + 1.0) * (q + 1.0)) / (2.0 * q + 1.0 + g);
  }
  const double V = 4.0 * v0 + static_cast<double>(extra) / 4.0;
  double result = 0.0;
  if (V > 0.0) {
    const double h = std::floor((std::sqrt(12.0 * V + 1.0) - 1.0) / 2.0);
    const double m = ((2.0 * h + 1.0) * V - (h + 1.0) * h * (2.0 * h + 1.0) / 3.0) / (2.0 * ((h + 1.0) * (h + 1.0) - V));
    result = h + std::min(std::max(m, 0.0), 1.0);
  }
  return static_cast<float>(std::min(result, static_cast<double>(kScatterMaxBlurWidth)));
}

namespace {

struct ScatterPass {
  RendererContext& ctx;
  const RenderFrameInput& f;
  ScatterGrid grid;
  ScatterSeedArgs seed;  // the frame's settings; colour and mask set per call
  bool perSource;

  dim3 blocks() const { return dim3(static_cast<uint32_t>(f.activeCount), static_cast<uint32_t>(grid.tZ), 1); }
  dim3 threads() const { return dim3(static_cast<uint32_t>(grid.inner), static_cast<uint32_t>(grid.inner / grid.tZ), 1); }

  cudaError_t seedField(__half* colour, __half* mask, bool maskMultiply) {
    ScatterSeedArgs a = seed;
    a.colour = colour;
    a.mask = mask;
    a.maskMultiply = (mask != nullptr && maskMultiply) ? 1 : 0;
    auto kernel = perSource ? scatterSeedKernel<true> : scatterSeedKernel<false>;
    NMB_LAUNCH(kernel, blocks(), threads(), 0, ctx.stream)(a);
    noteRenderLaunch(kLaunchScatterBake);
    return cudaPeekAtLastError();
  }

  // Four rounds of x, z and y box blurs of each plane, with the scratch
  // plane; the result is back in the planes.
  cudaError_t blurField(__half* planes, __half* scratch, const __half* mask, float width) {
    width = std::min(width, kScatterMaxBlurWidth);
    if (!(width > 0.0f)) return cudaSuccess;
    const int32_t radius = static_cast<int32_t>(std::floor(width));
    const float edge = width - static_cast<float>(radius);
    const int32_t mk = seed.hashMask;
    for (int32_t plane = 0; plane < 3; ++plane) {
      __half* a = planes + plane * grid.total;
      __half* b = scratch;
      for (int32_t round = 0; round < 4; ++round) {
        const int32_t axes[3] = {0, 2, 1};
        __half* from[3] = {a, b, a};
        __half* to[3] = {b, a, b};
        for (int32_t n = 0; n < 3; ++n) {
          NMB_LAUNCH(scatterBlurAxisKernel, blocks(), threads(), 0, ctx.stream)
          (f.activeList, f.slotKeys, f.hashKeys, ctx.hashToActive.as<const int32_t>(), mk, from[n], to[n], mask,
           grid.inner, grid.side, grid.cells, axes[n], radius, edge);
          noteRenderLaunch(kLaunchScatterBake);
        }
        std::swap(a, b);
      }
      if (cudaError_t e = cudaPeekAtLastError(); e != cudaSuccess) return e;
    }
    return cudaSuccess;
  }

  cudaError_t accumulate(const __half* step, __half* field, float weight) {
    NMB_LAUNCH(scatterAccumKernel, blocks(), threads(), 0, ctx.stream)
    (step, field, weight, grid.inner, grid.side, grid.cells, grid.total);
    noteRenderLaunch(kLaunchScatterBake);
    return cudaPeekAtLastError();
  }
};

// Waits for the stream and polls the host's abort; true when it fired.
bool abortBetweenRounds(RendererContext& ctx, const RenderFrameInput& f) {
  syncCudaStream(&ctx);
  if (!checkRenderAbort(&f)) return false;
  ctx.aborted = 1;
  return true;
}

uint64_t scatterSettingsKey(const RenderFrameInput& f, const ScatterGrid& g, float reach, const ScatterSourceRange& r,
                            float spacing) {
  uint64_t k = kFnv64OffsetBasis;
  auto add = [&k](const void* p, uint64_t n) { k = fnv1a64(k, p, n); };
  add(&g.factor, 4);
  add(&g.inner, 4);
  add(&reach, 4);
  add(&f.scatterBlurSteps, 4);
  add(&f.scatterFalloff, 4);
  add(&f.scatterSource, 4);
  add(&r, sizeof(r));
  add(&spacing, 4);
  const int32_t own = f.scatterOwnColour != 0 ? 1 : 0;
  add(&own, 4);
  add(&f.scatterRampOn, 4);
  if (f.scatterRampOn != 0) add(&f.scatterRamp, sizeof(NMB_RampGpu));
  add(f.scatterColourSet, sizeof(f.scatterColourSet));
  add(&f.fireRampOn, 4);
  if (f.fireRampOn != 0) add(&f.fireRamp, sizeof(NMB_RampGpu));
  add(f.fireValues, sizeof(f.fireValues));
  add(&f.activeCount, 4);
  add(&f.tileSize, 4);
  add(&f.tileStride, 4);
  add(&f.voxelsPerTile, 4);
  add(&kTentSpacing, 4);
  return k;
}

cudaError_t publishField(RendererContext& ctx, const ScatterGrid& g) {
  const __half* field = ctx.pool0.as<const __half>();
  const int32_t stride = static_cast<int32_t>(g.total);
  const float inv = 1.0f / static_cast<float>(g.factor);
  const float offset = (static_cast<float>(g.factor) - 1.0f) * 0.5f;
  cudaError_t e = cudaMemcpyToSymbol(g_scatField, &field, sizeof(field));
  if (e == cudaSuccess) e = cudaMemcpyToSymbol(g_scatInner, &g.inner, sizeof(int32_t));
  if (e == cudaSuccess) e = cudaMemcpyToSymbol(g_scatSize, &g.side, sizeof(int32_t));
  if (e == cudaSuccess) e = cudaMemcpyToSymbol(g_scatVoxels, &g.cells, sizeof(int32_t));
  if (e == cudaSuccess) e = cudaMemcpyToSymbol(g_scatStride, &stride, sizeof(int32_t));
  if (e == cudaSuccess) e = cudaMemcpyToSymbol(g_scatInv, &inv, sizeof(float));
  if (e == cudaSuccess) e = cudaMemcpyToSymbol(g_scatOffset, &offset, sizeof(float));
  return e;
}

}  // namespace

cudaError_t buildScatterField(RendererContext& ctx, const RenderFrameInput& f, bool& tablesDone, bool* built) {
  bool dummy = false;
  bool& published = built ? *built : dummy;
  published = false;
  if (f.scatterOn == 0 || f.tileSize <= 0 || f.tileSize % 2 != 0 || f.activeList == nullptr || f.slotKeys == nullptr ||
      f.activeCount < 1)
    return cudaSuccess;
  const ScatterSourceRange range = scatterSourceRange(f);
  const void* source = range.isFlame ? f.flame : f.temperature;
  if (source == nullptr) return cudaSuccess;
  if (!bakeTileTables(tablesDone, f, ctx)) return cudaPeekAtLastError();

  const float reach = (f.scatterScale > 0.0f ? f.scatterScale : 1.0f) * f.scatterRadius;
  ScatterGrid g;
  g.factor = reach >= 3.0f ? 2 : 1;
  g.inner = f.tileSize / g.factor;
  g.side = g.inner + 2;
  g.cells = g.side * g.side * g.side;
  g.total = static_cast<int64_t>(f.activeCount) * g.cells;
  if (g.total >= (int64_t{1} << 31)) return cudaSuccess;
  const bool blur = reach > 0.0f;
  const int32_t stepCount = f.scatterBlurSteps;
  const bool steps = blur && stepCount >= 2;
  g.tZ = 1;
  while (g.inner * (g.inner / g.tZ) > 256 && g.inner % (2 * g.tZ) == 0) g.tZ *= 2;
  const float spacing = g.factor == 1 ? kTentSpacing * std::min(reach / 3.0f, 1.0f) : kTentSpacing;
  const bool perSource = ctx.multiLook != 0;

  // An unchanged frame publishes the stored field.
  uint64_t key = 0;
  {
    const void* fields[4] = {source, f.temperature, ctx.lookFlameChannel, f.sourceId};
    const int32_t kinds[4] = {kHashHalf, kHashHalf, kHashHalf, kHashBytes};
    const int count = perSource ? (f.sourceId ? 4 : 3) : 1;
    if (!finishCacheKey(ctx, f, scatterSettingsKey(f, g, reach, range, spacing), fields, kinds, count, &key)) {
      cudaGetLastError();
      key = 0;
    }
  }
  const uint64_t need3 = 3 * static_cast<uint64_t>(g.total);
  if (key != 0 && key == ctx.scatterKey && ctx.pool0.data && ctx.pool0.count >= need3) {
    cudaError_t e = publishField(ctx, g);
    if (e != cudaSuccess) return e;
    published = cudaPeekAtLastError() == cudaSuccess;
    return cudaSuccess;
  }
  ctx.scatterKey = 0;
  const int32_t cells = g.cells;
  const bool grown = growDeviceArray(&ctx.pool0, f.activeCount, f.tileCapacity, 3 * cells) &&
                     (!blur || growDeviceArray(&ctx.pool1, f.activeCount, f.tileCapacity, cells)) &&
                     growDeviceArray(&ctx.pool3, f.activeCount, f.tileCapacity, cells) &&
                     (!steps || growDeviceArray(&ctx.pool2, f.activeCount, f.tileCapacity, 3 * cells));
  if (!grown || ctx.pool0.count < need3) return cudaSuccess;

  ScatterPass pass{ctx, f, g, {}, perSource};
  ScatterSeedArgs& s = pass.seed;
  s.activeList = f.activeList;
  s.slotKeys = f.slotKeys;
  s.hashKeys = f.hashKeys;
  s.hashSlots = f.hashSlots;
  s.hashMask = (f.hashKeys && f.hashSlots) ? f.hashMask : -1;
  s.source = static_cast<const __half*>(source);
  s.core = f.tileSize;
  s.tileSide = f.tileStride;
  s.tileValues = f.voxelsPerTile;
  s.inner = g.inner;
  s.side = g.side;
  s.cells = g.cells;
  s.stride = g.total;
  s.factor = g.factor;
  s.spacing = spacing;
  s.sourceMin = range.min;
  s.sourceMax = range.max;
  const bool own = f.scatterOwnColour != 0;
  s.rampOn = own ? f.scatterRampOn : f.fireRampOn;
  s.ramp = own ? f.scatterRamp : f.fireRamp;
  clampRampStops(&s.ramp);
  const float* set = own ? f.scatterColourSet : nullptr;
  s.physicality = own ? set[0] : f.fireValues[kFirePhysicality];
  s.kelvinMin = own ? set[1] : f.fireValues[kFireKelvinLow];
  s.kelvinMax = own ? set[2] : f.fireValues[kFireKelvinHigh];
  for (int32_t n = 0; n < 3; ++n) s.tint[n] = own ? set[3 + n] : f.fireValues[kFireColourR + n];
  s.maskFactor = kMaskFactor;
  s.maskSpacing = kTentSpacing;
  s.fadeThreshold = kBlackbodyFade;
  s.sourceId = f.sourceId;
  s.temperature = static_cast<const __half*>(f.temperature);
  s.flame = static_cast<const __half*>(ctx.lookFlameChannel);
  if (s.hashMask >= 0 && !ctx.hashToActive.data) s.hashMask = -1;

  __half* field = ctx.pool0.as<__half>();
  __half* mask = ctx.pool3.as<__half>();
  __half* scratch = blur ? ctx.pool1.as<__half>() : nullptr;
  cudaError_t e = pass.seedField(field, mask, !blur);
  if (e != cudaSuccess) return e;
  const bool large = need3 >= kScatterLargeField;
  bool aborted = false;
  if (blur) {
    const float extra = g.factor == 1 ? 0.45f * std::min(reach / 3.0f, 1.0f) : 0.0f;
    if ((e = pass.blurField(field, scratch, mask, solveBlurPasses(reach * 0.5f, g.factor, extra))) != cudaSuccess)
      return e;
    if (steps) {
      __half* step = ctx.pool2.as<__half>();
      for (int32_t i = 1; i <= stepCount; ++i) {
        if (large && (aborted = abortBetweenRounds(ctx, f))) break;
        const float weight = std::pow(f.scatterFalloff, static_cast<float>(i));
        if ((e = pass.seedField(step, nullptr, false)) != cudaSuccess) return e;
        if ((e = pass.blurField(step, scratch, mask, solveBlurPasses(static_cast<float>(i) * reach, g.factor, extra))) !=
            cudaSuccess)
          return e;
        if ((e = pass.accumulate(step, field, weight)) != cudaSuccess) return e;
      }
    }
  }
  if (large && !aborted) aborted = abortBetweenRounds(ctx, f);
  if (aborted) return cudaPeekAtLastError();
  for (int32_t plane = 0; plane < 3; ++plane) {
    e = launchApronFillHalf(true, f.activeCount, f.activeList, f.slotKeys, f.hashKeys,
                            ctx.hashToActive.as<const int32_t>(), s.hashMask, field + plane * g.total, g.inner, g.side,
                            g.cells, false, ctx.stream);
    noteRenderLaunch(kLaunchScatterBake);
    if (e != cudaSuccess) return e;
  }
  if (cudaPeekAtLastError() != cudaSuccess) return cudaPeekAtLastError();
  if (key != 0) ctx.scatterKey = key;
  // Large work pools are given back once the field is built.
  if (2 * (ctx.pool1.count + ctx.pool2.count + ctx.pool3.count) >= kScatterLargeField + 2) {
    syncCudaStream(&ctx);
    freeDeviceArray(&ctx.pool1);
    freeDeviceArray(&ctx.pool2);
    freeDeviceArray(&ctx.pool3);
  }
  if ((e = publishField(ctx, g)) != cudaSuccess) return e;
  published = cudaPeekAtLastError() == cudaSuccess;
  return cudaSuccess;
}
