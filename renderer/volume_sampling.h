// Channel lookups of the render kernels: the tile search through the
// TileHash, the smooth trilinear lookup and the cubic lookups (uniform cubic
// B-spline, Mitchell-Netravali) of one tile's stored block, the soft density
// floor and the colour-ramp evaluation. A lookup reads only the block of the
// tile that holds the point (its core and apron), never a neighbour tile, so
// each costs one hash search; a null channel, a missing table, a missing tile
// or a negative slot read as 0.
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "nmb_cuda.h"

#include <cstdint>

#include "core/tile_grid.h"
#include "renderer/ramp_gpu.h"

#if defined(NMB_DEVICE_CODE)

#if defined(NMB_BACKEND_CUDA)
#define NMB_RENDER_DI __device__ __forceinline__
// Large pieces of the march kept out of line, so their registers are not
// live across the whole step loop.
#define NMB_RENDER_NOINLINE __device__ __noinline__
#else
#define NMB_RENDER_DI inline
#define NMB_RENDER_NOINLINE inline
#endif

// The stored layout of a tiled volume: core edge (32), stored edge with the
// apron (36 simulated, 34 loaded) and values per stored tile.
struct TileVolumeView {
  const uint64_t* hashKeys;
  const int32_t* hashSlots;
  int32_t hashMask;  // negative: no table, every lookup misses
  int32_t core;
  int32_t stored;
  int32_t values;
};

// The tile of a point and its slot (negative: missing).
struct TileHit {
  int32_t tx, ty, tz;
  int32_t slot;
};

// Filter settings of the cubic lookup.
struct CubicFilter {
  int32_t kind;   // 1 uniform cubic B-spline, 2 Mitchell-Netravali
  float b, c;     // Mitchell-Netravali B and C
  int32_t clamp;  // kind 2: clamp to the range of the eight nearest values
};

NMB_RENDER_DI float renderSat(float x) { return fminf(fmaxf(x, 0.0f), 1.0f); }
NMB_RENDER_DI float renderSmoothstep(float x) { return x * x * (3.0f - 2.0f * x); }
NMB_RENDER_DI float renderLuminance601(float r, float g, float b) { return 0.299f * r + 0.587f * g + 0.114f * b; }

// The tile edge of every grid is 32: the quotient is then the product with
// 1/32, exact either way (a power of two only scales), without a division.
NMB_RENDER_DI int32_t renderFloorDiv(float v, int32_t core) {
  return static_cast<int32_t>(floorf(core == 32 ? v * 0.03125f : v / static_cast<float>(core)));
}

// Tile of p and its slot through the hash (linear probing, at most mask + 1 probes).
NMB_RENDER_DI TileHit findRenderTile(const TileVolumeView& v, float px, float py, float pz) {
  TileHit h;
  h.tx = renderFloorDiv(px, v.core);
  h.ty = renderFloorDiv(py, v.core);
  h.tz = renderFloorDiv(pz, v.core);
  h.slot = lookupTileSlot(makeTileKey(h.tx, h.ty, h.tz), v.hashKeys, v.hashSlots, v.hashMask);
  return h;
}

// Hash entry of a tile key (-1: absent).
NMB_RENDER_DI int32_t findHashEntry(uint64_t key, const uint64_t* hashKeys, int32_t hashMask) {
  if (hashMask < 0 || key == kEmptyTileKey) return -1;
  uint32_t index = tileHashStart(key, hashMask);
  for (int64_t probe = 0; probe <= hashMask; ++probe) {
    const uint64_t stored = hashKeys[index];
    if (stored == key) return static_cast<int32_t>(index);
    if (stored == kEmptyTileKey) return -1;
    index = (index + 1) & static_cast<uint32_t>(hashMask);
  }
  return -1;
}

// Stored value of local voxel (x, y, z), each clamped to -1 .. core, of a slot.
NMB_RENDER_DI float storedValue(const __half* ch, const TileVolumeView& v, int32_t slot, int32_t x, int32_t y,
                                int32_t z) {
  const int32_t a = (v.stored - v.core) / 2;
  x = min(max(x, -1), v.core) + a;
  y = min(max(y, -1), v.core) + a;
  z = min(max(z, -1), v.core) + a;
  const uint64_t i = static_cast<uint64_t>(slot) * static_cast<uint64_t>(v.values) +
                     static_cast<uint64_t>((z * v.stored + y) * v.stored + x);
  return __half2float(ch[i]);
}

// Trilinear lookup inside the hit tile; `smooth` shapes the weights with the
// smoothstep t^2 (3 - 2t).
NMB_RENDER_DI float trilinearInTile(const __half* ch, const TileVolumeView& v, const TileHit& h, float px, float py,
                                    float pz, bool smooth) {
  const float lx = px - static_cast<float>(h.tx * v.core);
  const float ly = py - static_cast<float>(h.ty * v.core);
  const float lz = pz - static_cast<float>(h.tz * v.core);
  const int32_t ix = static_cast<int32_t>(lx), iy = static_cast<int32_t>(ly), iz = static_cast<int32_t>(lz);
  float fx = lx - static_cast<float>(ix), fy = ly - static_cast<float>(iy), fz = lz - static_cast<float>(iz);
  if (smooth) {
    fx = renderSmoothstep(fx);
    fy = renderSmoothstep(fy);
    fz = renderSmoothstep(fz);
  }
  float acc = 0.0f;
#pragma unroll 2
  for (int32_t k = 0; k < 8; ++k) {
    const int32_t dx = k & 1, dy = (k >> 1) & 1, dz = k >> 2;
    const float w = (dx ? fx : 1.0f - fx) * (dy ? fy : 1.0f - fy) * (dz ? fz : 1.0f - fz);
    acc += w * storedValue(ch, v, h.slot, ix + dx, iy + dy, iz + dz);
  }
  return acc;
}

// Smooth trilinear lookup of a channel at p (tile search included).
NMB_RENDER_DI float sampleTrilinear(const __half* ch, const TileVolumeView& v, float px, float py, float pz,
                                    bool smooth) {
  if (ch == nullptr) return 0.0f;
  const TileHit h = findRenderTile(v, px, py, pz);
  if (h.slot < 0) return 0.0f;
  return trilinearInTile(ch, v, h, px, py, pz, smooth);
}

// Mitchell-Netravali kernel k(x) for x in [0, 2).
NMB_RENDER_DI float mitchellKernel(float x, float b, float c) {
  const float x2 = x * x, x3 = x2 * x;
  if (x < 1.0f)
    return ((12.0f - 9.0f * b - 6.0f * c) * x3 + (-18.0f + 12.0f * b + 6.0f * c) * x2 + (6.0f - 2.0f * b)) / 6.0f;
  if (x < 2.0f)
    return ((-b - 6.0f * c) * x3 + (6.0f * b + 30.0f * c) * x2 + (-12.0f * b - 48.0f * c) * x + (8.0f * b + 24.0f * c)) /
           6.0f;
  return 0.0f;
}

// Four weights of the taps at i - 1 .. i + 2 for the fraction t.
NMB_RENDER_DI void cubicWeights(float t, const CubicFilter& f, float w[4]) {
  if (f.kind == 2) {
    w[0] = mitchellKernel(1.0f + t, f.b, f.c);
    w[1] = mitchellKernel(t, f.b, f.c);
    w[2] = mitchellKernel(1.0f - t, f.b, f.c);
    w[3] = mitchellKernel(2.0f - t, f.b, f.c);
    return;
  }
  const float t2 = t * t, t3 = t2 * t, s = 1.0f - t;
  w[0] = s * s * s / 6.0f;
  w[1] = (3.0f * t3 - 6.0f * t2 + 4.0f) / 6.0f;
  w[2] = (-3.0f * t3 + 3.0f * t2 + 3.0f * t + 1.0f) / 6.0f;
  w[3] = t3 / 6.0f;
}

// Cubic lookup of the 4 x 4 x 4 taps inside the hit tile. A Mitchell-Netravali
// result is raised to at least 0 and, with the clamp switch, kept inside the
// range of the eight nearest values.
NMB_RENDER_DI float cubicInTile(const __half* ch, const TileVolumeView& v, const TileHit& h, float px, float py,
                                float pz, const CubicFilter& f) {
  const float lx = px - static_cast<float>(h.tx * v.core);
  const float ly = py - static_cast<float>(h.ty * v.core);
  const float lz = pz - static_cast<float>(h.tz * v.core);
  const int32_t ix = static_cast<int32_t>(lx), iy = static_cast<int32_t>(ly), iz = static_cast<int32_t>(lz);
  float wx[4], wy[4], wz[4];
  cubicWeights(lx - static_cast<float>(ix), f, wx);
  cubicWeights(ly - static_cast<float>(iy), f, wy);
  cubicWeights(lz - static_cast<float>(iz), f, wz);
  float acc = 0.0f;
  float lo = 3.0e38f, hi = -3.0e38f;
  // Rolled loops keep the 64 taps from all being in flight at once.
#pragma unroll 1
  for (int32_t c = 0; c < 4; ++c) {
#pragma unroll 1
    for (int32_t b = 0; b < 4; ++b) {
      const float wyz = wy[b] * wz[c];
      for (int32_t a = 0; a < 4; ++a) {
        const float s = storedValue(ch, v, h.slot, ix - 1 + a, iy - 1 + b, iz - 1 + c);
        acc += wx[a] * wyz * s;
        if (a >= 1 && a <= 2 && b >= 1 && b <= 2 && c >= 1 && c <= 2) {
          lo = fminf(lo, s);
          hi = fmaxf(hi, s);
        }
      }
    }
  }
  if (f.kind == 2) {
    acc = fmaxf(acc, 0.0f);
    if (f.clamp) acc = fminf(fmaxf(acc, lo), hi);
  }
  return acc;
}

NMB_RENDER_DI float sampleCubic(const __half* ch, const TileVolumeView& v, float px, float py, float pz,
                                const CubicFilter& f) {
  if (ch == nullptr) return 0.0f;
  const TileHit h = findRenderTile(v, px, py, pz);
  if (h.slot < 0) return 0.0f;
  return cubicInTile(ch, v, h, px, py, pz, f);
}

// Soft floor of a density: 0 up to 0.001, smoothstep-scaled up to 0.008.
NMB_RENDER_DI float softDensityFloor(float d) {
  if (d <= 0.001f) return 0.0f;
  if (d >= 0.008f) return d;
  return d * renderSmoothstep((d - 0.001f) / 0.007f);
}

// Colour of a ramp at x. The stop count is clamped to the ramp's 32 entries.
NMB_RENDER_DI void evalRamp(const NMB_RampGpu& r, float x, float out[3]) {
  const int32_t n = min(r.count, kRampStops);
  if (n < 1) {
    out[0] = out[1] = out[2] = 0.0f;
    return;
  }
  int32_t j = 0;
  float w = 0.0f;
  if (n == 1 || x <= r.position[0]) {
    j = 0;
  } else if (x >= r.position[n - 1]) {
    j = n - 1;
  } else {
    while (j < n - 2 && !(x < r.position[j + 1])) ++j;
    const float gap = r.position[j + 1] - r.position[j];
    w = gap > 1e-6f ? (x - r.position[j]) / gap : 0.0f;
    const int32_t mode = r.blend[j];
    if (mode == kRampBlendHold) {
      w = 0.0f;
    } else if (mode == kRampBlendCosine) {
      w = (1.0f - cosf(3.14159265f * w)) * 0.5f;
    }
  }
  const int32_t k = min(j + 1, n - 1);
  out[0] = r.red[j] + (r.red[k] - r.red[j]) * w;
  out[1] = r.green[j] + (r.green[k] - r.green[j]) * w;
  out[2] = r.blue[j] + (r.blue[k] - r.blue[j]) * w;
}

// Opacity remap shared by the march, the light marches and the shadow bake:
// the opacity range (only when high > low) and then the density ramp's
// Rec. 601 luminance.
NMB_RENDER_DI float remapOpacity(float d, float low, float high, bool rampOn, const NMB_RampGpu& ramp) {
  if (!(high > low)) return d;
  d = renderSat((d - low) / (high - low));
  if (rampOn) {
    float c[3];
    evalRamp(ramp, d, c);
    d = renderLuminance601(c[0], c[1], c[2]);
  }
  return d;
}

// The 32-bit mixer of the light-march and bake jitter: (h & 0xFFFF) / 65536.
NMB_RENDER_DI float stepJitter(uint32_t k, uint32_t seed) {
  uint32_t h = k * 0x85EBCA6Bu + seed;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 13;
  return static_cast<float>(h & 0xFFFFu) / 65536.0f;
}

// Exit distance of a ray from the box of tile (tx, ty, tz), measured from p.
NMB_RENDER_DI float tileExitDistance(const TileHit& h, int32_t core, float px, float py, float pz, float dx, float dy,
                                     float dz) {
  const float e = static_cast<float>(core);
  float m = 1e30f;
  if (dx > 0.0f) m = fminf(m, ((h.tx + 1) * e - px) / dx);
  if (dx < 0.0f) m = fminf(m, (h.tx * e - px) / dx);
  if (dy > 0.0f) m = fminf(m, ((h.ty + 1) * e - py) / dy);
  if (dy < 0.0f) m = fminf(m, (h.ty * e - py) / dy);
  if (dz > 0.0f) m = fminf(m, ((h.tz + 1) * e - pz) / dz);
  if (dz < 0.0f) m = fminf(m, (h.tz * e - pz) / dz);
  return m;
}

#endif  // NMB_DEVICE_CODE
