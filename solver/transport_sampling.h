// Device helpers shared by the transport kernels: addressing inside a tile's
// 36^3 block, the centred and face velocities of the staggered grid, the
// clamped trilinear sample, the monotone cubic Hermite sample (Fritsch-Carlson
// slope limiting) with its blend back to trilinear near solid surfaces, the
// deterministic 1,024-thread block sum, the fixed-point mass cells and the
// slice-ring guard of the in-place kernels.
//
// Every per-tile transport kernel runs one 32 x 32 block per active tile;
// thread (x, y) walks the core column (x, y, 0..31). Samples never leave the
// tile's own block: coordinates are clamped into the two apron layers.
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "nmb_cuda.h"

#include "core/sim_params.h"
#include "core/tile_grid.h"
#include "core/surface_distance.h"

#include <cstdint>

#if defined(NMB_DEVICE_CODE)

#if defined(NMB_BACKEND_CUDA)
#define NMB_TR_DI __device__ __forceinline__
#else
#define NMB_TR_DI inline
#endif

namespace transport {

// Threads of a per-tile block and the edge of its 2D thread grid.
constexpr int32_t kBlockEdge = 32;
constexpr int32_t kBlockThreads = 1024;
// Strides of the tile block (values per row, per plane).
constexpr int32_t kRow = kTileStride;
constexpr int32_t kPlane = kTileStride * kTileStride;
// Sample coordinates stay inside the two apron layers.
constexpr float kSampleLow = -1.9999f;
constexpr float kSampleHigh = 32.9999f;
// The cubic needs one more voxel on each side than trilinear.
constexpr float kCubicLow = -0.9999f;
constexpr float kCubicHigh = 31.9999f;
// Depth of the write-back ring of the in-place kernels: slice z is written
// after slice z + kRingLag has been computed.
constexpr int32_t kRingSlices = 8;
constexpr int32_t kRingLag = 7;
// Fixed point of the mass cells: units per unit of density.
constexpr double kMassUnits = 1048576.0;

// Offset of local voxel (x, y, z), each -2..33, from core voxel (0, 0, 0).
NMB_TR_DI int32_t at(int32_t x, int32_t y, int32_t z) { return (z * kPlane + y * kRow) + x; }

// Core voxel (0, 0, 0) of a slot's block in a channel.
template <class T>
NMB_TR_DI T* tileCore(T* channel, int32_t slot) {
  return channel + (static_cast<uint64_t>(slot) * kTileValues + kTileCoreOffset);
}

NMB_TR_DI float load(const float* p, int32_t i) { return p[i]; }
NMB_TR_DI float load(const __half* p, int32_t i) { return __half2float(p[i]); }
NMB_TR_DI void store(float* p, int32_t i, float v) { p[i] = v; }
NMB_TR_DI void store(__half* p, int32_t i, float v) { p[i] = __float2half_rn(v); }

NMB_TR_DI float clampf(float v, float lo, float hi) { return fminf(fmaxf(v, lo), hi); }

// Centred velocity of core voxel offset i. Staggered: the mean of the two
// faces on each axis (the value at a voxel is its low face); otherwise the
// stored values are centred already.
NMB_TR_DI void centredVelocity(const __half* vx, const __half* vy, const __half* vz, int32_t i, int32_t staggered,
                               float& u, float& v, float& w) {
  if (staggered) {
    u = 0.5f * (load(vx, i) + load(vx, i + 1));
    v = 0.5f * (load(vy, i) + load(vy, i + kRow));
    w = 0.5f * (load(vz, i) + load(vz, i + kPlane));
  } else {
    u = load(vx, i);
    v = load(vy, i);
    w = load(vz, i);
  }
}

// Clamped trilinear sample of a tile block at local position (px, py, pz):
// x first, then y, then z.
template <class T>
NMB_TR_DI float sampleTrilinear(const T* blk, float px, float py, float pz) {
  px = clampf(px, kSampleLow, kSampleHigh);
  py = clampf(py, kSampleLow, kSampleHigh);
  pz = clampf(pz, kSampleLow, kSampleHigh);
  const float flx = floorf(px), fly = floorf(py), flz = floorf(pz);
  const float fx = px - flx, fy = py - fly, fz = pz - flz;
  const T* p = blk + at(static_cast<int32_t>(flx), static_cast<int32_t>(fly), static_cast<int32_t>(flz));
  const float a00 = load(p, 0), a10 = load(p, 1);
  const float b00 = load(p, kRow), b10 = load(p, kRow + 1);
  const float c00 = load(p, kPlane), c10 = load(p, kPlane + 1);
  const float d00 = load(p, kPlane + kRow), d10 = load(p, kPlane + kRow + 1);
  const float x0 = a00 + (a10 - a00) * fx;
  const float x1 = b00 + (b10 - b00) * fx;
  const float x2 = c00 + (c10 - c00) * fx;
  const float x3 = d00 + (d10 - d00) * fx;
  const float y0 = x0 + (x1 - x0) * fy;
  const float y1 = x2 + (x3 - x2) * fy;
  return y0 + (y1 - y0) * fz;
}

// Monotone cubic Hermite interpolation between p1 and p2 at t (Fritsch-
// Carlson): central slopes, zeroed when they oppose the secant, scaled back
// onto the circle of radius 3 in units of the secant.
NMB_TR_DI float monotoneCubic(float p0, float p1, float p2, float p3, float t) {
  float m0 = (p2 - p0) * 0.5f;
  float m1 = (p3 - p1) * 0.5f;
  if (p2 == p1) {
    m0 = 0.0f;
    m1 = 0.0f;
  } else {
    const float inv = 1.0f / (p2 - p1);  // one division for both slope ratios
    const float a = m0 * inv;
    const float b = m1 * inv;
    if (a < 0.0f) m0 = 0.0f;
    if (b < 0.0f) m1 = 0.0f;
    const float r = a * a + b * b;
    if (r > 9.0f) {
      const float k = 3.0f / sqrtf(r);
      m0 *= k;
      m1 *= k;
    }
  }
  const float t2 = t * t;
  const float t3 = t2 * t;
  const float h00 = 2.0f * t3 - 3.0f * t2 + 1.0f;
  const float h10 = t3 - 2.0f * t2 + t;
  const float h01 = -2.0f * t3 + 3.0f * t2;
  const float h11 = t3 - t2;
  return h00 * p1 + h10 * m0 + h01 * p2 + h11 * m1;
}

// True when the 4 x 4 x 4 stencil of the cubic fits inside the block.
NMB_TR_DI bool cubicFits(float px, float py, float pz) {
  return px >= kCubicLow && px <= kCubicHigh && py >= kCubicLow && py <= kCubicHigh && pz >= kCubicLow &&
         pz <= kCubicHigh;
}

// Tricubic sample over voxels floor - 1 .. floor + 2 on each axis: 16 rows
// along x, then 4 along y, then 1 along z. The position must satisfy cubicFits.
template <class T>
NMB_TR_DI float sampleCubic(const T* blk, float px, float py, float pz) {
  const float flx = floorf(px), fly = floorf(py), flz = floorf(pz);
  const float fx = px - flx, fy = py - fly, fz = pz - flz;
  const T* base = blk + at(static_cast<int32_t>(flx) - 1, static_cast<int32_t>(fly) - 1, static_cast<int32_t>(flz) - 1);
  float zs[4];
#pragma unroll
  for (int32_t k = 0; k < 4; ++k) {
    float ys[4];
#pragma unroll
    for (int32_t j = 0; j < 4; ++j) {
      const T* r = base + k * kPlane + j * kRow;
      ys[j] = monotoneCubic(load(r, 0), load(r, 1), load(r, 2), load(r, 3), fx);
    }
    zs[k] = monotoneCubic(ys[0], ys[1], ys[2], ys[3], fy);
  }
  return monotoneCubic(zs[0], zs[1], zs[2], zs[3], fz);
}

// Separable five-tap low-pass [-1, 2, 6, 2, -1] / 8 per axis (sum 1; it
// removes a voxel-scale checkerboard and keeps a constant).
NMB_TR_DI float lowPass5(float a, float b, float c, float d, float e) {
  return (6.0f * c + 2.0f * (b + d) - (a + e)) * 0.125f;
}

// The x and y passes of the low-pass over the plane of offset i (a core or
// apron voxel whose 5 x 5 neighbourhood lies in the block).
NMB_TR_DI float lowPassRow(const float* r) { return lowPass5(r[-2], r[-1], r[0], r[1], r[2]); }
NMB_TR_DI float lowPassPlane(const float* blk, int32_t i) {
  const float* c = blk + i;
  return lowPass5(lowPassRow(c - 2 * kRow), lowPassRow(c - kRow), lowPassRow(c), lowPassRow(c + kRow),
                  lowPassRow(c + 2 * kRow));
}

// Walks a thread's core column with the full 3D low-pass: the plane passes of
// slices z - 2 .. z + 2 are kept in a window, so each voxel costs one plane.
struct LowPassColumn {
  float window[5];
  NMB_TR_DI void start(const float* blk, int32_t x, int32_t y) {
#pragma unroll
    for (int32_t k = 0; k < 4; ++k) window[k + 1] = lowPassPlane(blk, at(x, y, k - 2));
  }
  // Low-passed value at (x, y, z); call for z = 0, 1, 2, ... in order.
  NMB_TR_DI float next(const float* blk, int32_t x, int32_t y, int32_t z) {
#pragma unroll
    for (int32_t k = 0; k < 4; ++k) window[k] = window[k + 1];
    window[4] = lowPassPlane(blk, at(x, y, z + 2));
    return lowPass5(window[0], window[1], window[2], window[3], window[4]);
  }
};

// World position of a tile's voxel origin, from its key.
NMB_TR_DI void tileOrigin(uint64_t key, float& ox, float& oy, float& oz) {
  ox = static_cast<float>(tileKeyX(key) * kTileSize);
  oy = static_cast<float>(tileKeyY(key) * kTileSize);
  oz = static_cast<float>(tileKeyZ(key) * kTileSize);
}

// Weight of the high-order sample at surface distance dist: trilinear within
// 2 voxels, full cubic from 3.5 voxels, smoothstep between.
NMB_TR_DI float surfaceBlendWeight(float dist) {
  const float s = clampf((dist - 2.0f) * 0.6666667f, 0.0f, 1.0f);
  return s * s * (3.0f - 2.0f * s);
}

// What the surface-aware samplers need to know of a launch: whether the
// surfaces are in play and the tile's world origin.
struct SurfaceFrame {
  bool active;
  float ox, oy, oz;
};

NMB_TR_DI SurfaceFrame surfaceFrame(const NmbAdvectSurfaces& s, const uint64_t* slotKeys, int32_t slot) {
  SurfaceFrame f{false, 0.0f, 0.0f, 0.0f};
  if (surfacesActive(s) && slotKeys != nullptr) {
    f.active = true;
    tileOrigin(slotKeys[slot], f.ox, f.oy, f.oz);
  }
  return f;
}

// The scalar sampler of the high-order advection: trilinear with the switch
// off; with it on the cubic where its stencil fits (else trilinear), blended
// back to trilinear near the surfaces when they are active.
template <class T>
NMB_TR_DI float sampleScalar(const T* blk, float px, float py, float pz, int32_t highOrder,
                             const NmbAdvectSurfaces& surfaces, const SurfaceFrame& frame) {
  if (!highOrder || !cubicFits(px, py, pz)) return sampleTrilinear(blk, px, py, pz);
  const float high = sampleCubic(blk, px, py, pz);
  if (!frame.active) return high;
  const float lin = sampleTrilinear(blk, px, py, pz);
  const float dist = surfaceDistance(frame.ox + px + 0.5f, frame.oy + py + 0.5f, frame.oz + pz + 0.5f, surfaces);
  return lin + (high - lin) * surfaceBlendWeight(dist);
}

// Sums a and b over the 1,024 threads of the block in a fixed order, so the
// totals do not depend on thread scheduling; every thread gets both totals.
// `shared` holds kSumScratch floats of shared memory; the call begins and
// ends with the block in step (a later reuse of `shared` needs a barrier).
constexpr int32_t kSumScratch = 2 * kBlockThreads + 2 * kBlockEdge;
NMB_TR_DI void blockSum2(float& a, float& b, float* shared, int32_t t) {
  shared[t] = a;
  shared[kBlockThreads + t] = b;
  __syncthreads();
  if (t < kBlockEdge) {
    float sa = 0.0f, sb = 0.0f;
    for (int32_t j = 0; j < kBlockEdge; ++j) {
      sa += shared[j * kBlockEdge + t];
      sb += shared[kBlockThreads + j * kBlockEdge + t];
    }
    shared[2 * kBlockThreads + t] = sa;
    shared[2 * kBlockThreads + kBlockEdge + t] = sb;
  }
  __syncthreads();
  float ta = 0.0f, tb = 0.0f;
  for (int32_t j = 0; j < kBlockEdge; ++j) {
    ta += shared[2 * kBlockThreads + j];
    tb += shared[2 * kBlockThreads + kBlockEdge + j];
  }
  a = ta;
  b = tb;
}

// Nearest integer of value x 2^20, halves away from zero.
NMB_TR_DI long long toMassUnits(double value) {
  const double v = value * kMassUnits;
  return static_cast<long long>(v >= 0.0 ? floor(v + 0.5) : -floor(-v + 0.5));
}
NMB_TR_DI void addMass(long long* cell, double value) {
  atomicAdd(reinterpret_cast<unsigned long long*>(cell), static_cast<unsigned long long>(toMassUnits(value)));
}

// Departure z of an in-place kernel that is computing slice z: once slice z
// is done, slices below z - kRingLag already hold this launch's results. A
// departure further back than that is pulled up to z - kRingLag, so the
// sample (which reads its floor slice and the one above) sees only values
// from before the launch, and `overruns` counts it.
NMB_TR_DI float ringSafeZ(float pz, int32_t z, int32_t& overruns) {
  const float limit = static_cast<float>(z - kRingLag);
  if (floorf(fmaxf(fminf(pz, kSampleHigh), kSampleLow)) < limit) {
    ++overruns;
    return limit;
  }
  return pz;
}

// Adds a thread's overrun count to the transport overrun cell (null: none).
NMB_TR_DI void reportOverruns(int32_t* cell, int32_t overruns) {
  if (cell != nullptr && overruns > 0) atomicAdd(cell, overruns);
}

}  // namespace transport

#endif  // NMB_DEVICE_CODE
