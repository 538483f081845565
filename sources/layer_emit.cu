#include "nmb_cuda.h"

#include "sources/layer_emit.h"

#include "core/frame_constants.h"
#include "core/gpu_memory.h"
#include "core/tile_grid.h"
#include "sources/emit_common.h"
#include "sources/emit_tile.h"
#include "core/emitter_noise.h"

namespace {

using namespace nmb_emit;
using nmb_noise::noiseContrast;

// A pose sample in shared memory: origin, right, up, normal, then |right|^2,
// |up|^2, |right|, |up|.
constexpr int32_t kPoseStride = 16;

// Bilinear sample of a w x h image with the position clamped to the image.
__device__ __forceinline__ float bilinear(const float* img, int32_t w, int32_t h, float x, float y) {
  x = fminf(fmaxf(x, 0.0f), static_cast<float>(w - 1));
  y = fminf(fmaxf(y, 0.0f), static_cast<float>(h - 1));
  const int32_t i = static_cast<int32_t>(floorf(x)), j = static_cast<int32_t>(floorf(y));
  const int32_t i1 = i + 1 < w ? i + 1 : i, j1 = j + 1 < h ? j + 1 : j;
  const float fx = x - static_cast<float>(i), fy = y - static_cast<float>(j);
  const int64_t r0 = static_cast<int64_t>(j) * w, r1 = static_cast<int64_t>(j1) * w;
  return ((1.0f - fx) * img[r0 + i] + fx * img[r0 + i1]) * (1.0f - fy) +
         ((1.0f - fx) * img[r1 + i] + fx * img[r1 + i1]) * fy;
}

// Bilinear sample of the signed-distance image (at most 256 x 256, so 32-bit indices).
__device__ __forceinline__ float bilinearSdf(const float* img, int32_t w, int32_t h, float x, float y) {
  x = fminf(fmaxf(x, 0.0f), static_cast<float>(w - 1));
  y = fminf(fmaxf(y, 0.0f), static_cast<float>(h - 1));
  const int32_t i = static_cast<int32_t>(x), j = static_cast<int32_t>(y);
  const float fx = x - static_cast<float>(i), fy = y - static_cast<float>(j);
  const float* r0 = img + j * w + i;
  const int32_t di = i + 1 < w ? 1 : 0, dj = j + 1 < h ? w : 0;
  return ((1.0f - fx) * r0[0] + fx * r0[di]) * (1.0f - fy) + ((1.0f - fx) * r0[dj] + fx * r0[dj + di]) * fy;
}

// Coverage sum S of the voxel over the pose samples, and the layer position
// (a, b) of the strongest sample (the image centre when none contributes).
struct LayerCover {
  float sum;
  float a, b;
};
__device__ __forceinline__ LayerCover layerCoverage(const LayerEmitArgs& args, const float* poses, int32_t n,
                                                    Vec3 p) {
  LayerCover c{0.0f, 0.0f, 0.0f};
  float best = 0.0f;
  const float softBand = fmaxf(args.halfThickness * args.softness, 0.5f);
  for (int32_t s = 0; s < n; ++s) {
    const float* q = poses + s * kPoseStride;
    const float r2 = q[12], u2 = q[13];
    if (!(r2 >= 1e-6f) || !(u2 >= 1e-6f)) continue;
    const Vec3 d = sub(p, v3(q));
    const float band = sat((args.halfThickness - fabsf(dot(v3(q + 9), d))) / softBand + 0.5f);
    if (!(band > 0.0f)) continue;
    const float a = dot(v3(q + 3), d) / r2, b = dot(v3(q + 6), d) / u2;
    const float qa = fabsf(a) * q[14] - q[14], qb = fabsf(b) * q[15] - q[15];
    const float ea = fmaxf(qa, 0.0f), eb = fmaxf(qb, 0.0f);
    const float rect = sqrtf(ea * ea + eb * eb) + fminf(fmaxf(qa, qb), 0.0f);
    const float edge = sat(0.5f - rect);
    if (!(edge > 0.0f)) continue;
    const float m = bilinear(args.mask, args.width, args.height, (0.5f * a + 0.5f) * static_cast<float>(args.width),
                             (0.5f * b + 0.5f) * static_cast<float>(args.height));
    const float contribution = band * edge * m;
    c.sum += contribution;
    if (contribution > best) {
      best = contribution;
      c.a = a;
      c.b = b;
    }
  }
  return c;
}

// The emitted velocity V tilted by the spread at signed-distance image
// position (x, y): towards the in-plane gradient of the mask's distance, by
// up to half the spread angle at the mask edge and none deep inside.
__device__ __forceinline__ Vec3 layerSpread(const LayerEmitArgs& a, float x, float y) {
  const Vec3 V = v3(a.velocity);
  const float speed = len(V);
  if (!(speed > 1e-12f)) return V;
  const int32_t w = a.sdfWidth, h = a.sdfHeight;
  const float gx = bilinearSdf(a.sdf, w, h, x + 1.0f, y) - bilinearSdf(a.sdf, w, h, x - 1.0f, y);
  const float gy = bilinearSdf(a.sdf, w, h, x, y + 1.0f) - bilinearSdf(a.sdf, w, h, x, y - 1.0f);
  const float px = a.spreadWeight[0] * gx, py = a.spreadWeight[1] * gy;
  if (!(px * px + py * py > 1e-12f)) return V;
  const Vec3 R = v3(a.refRight), U = v3(a.refUp);
  const float lr = len(R), lu = len(U);
  const Vec3 world = add(mul(R, lr > 0.0f ? px / lr : 0.0f), mul(U, lu > 0.0f ? py / lu : 0.0f));
  const Vec3 dir = mul(V, 1.0f / speed);
  const Vec3 perp = sub(world, mul(dir, dot(world, dir)));
  const float pl = len(perp);
  if (!(pl > 1e-6f)) return V;
  const float s = bilinearSdf(a.sdf, w, h, x, y);
  const float angle = 0.5f * a.spreadAngle * sat(s / fmaxf(0.12f * static_cast<float>(max(w, h)), 1.0f) + 1.0f);
  return mul(add(mul(dir, cosf(angle)), mul(perp, sinf(angle) / pl)), speed);
}

// In-plane divergence of the spread velocity at distance-image position (x, y).
__device__ __forceinline__ float layerSpreadDivergence(const LayerEmitArgs& a, float x, float y) {
  const Vec3 R = v3(a.refRight), U = v3(a.refUp);
  const float lr = len(R), lu = len(U);
  if (!(lr > 1e-6f) || !(lu > 1e-6f) || a.sdfWidth < 1 || a.sdfHeight < 1) return 0.0f;
  // One neighbour at a time, so only one spread evaluation is live; the
  // axes are read again per neighbour rather than held through the loop.
  float div = 0.0f;
#pragma unroll 1
  for (int32_t k = 0; k < 4; ++k) {
    const float sign = (k & 1) ? -1.0f : 1.0f;
    const bool alongRight = k < 2;
    const Vec3 v = layerSpread(a, alongRight ? x + sign : x, alongRight ? y : y + sign);
    const Vec3 axis = alongRight ? v3(a.refRight) : v3(a.refUp);
    const float size = static_cast<float>(alongRight ? a.sdfWidth : a.sdfHeight);
    div += sign * dot(v, axis) * size / (4.0f * dot(axis, axis));
  }
  return div;
}

// Inherited motion of the voxel at offset d from the reference origin: the
// linear part, plus the layer's turn and stretch since a little earlier,
// jittered per voxel.
__device__ __forceinline__ Vec3 layerInheritedMotion(const LayerEmitArgs& a, Vec3 d, int32_t x, int32_t y,
                                                     int32_t z) {
  Vec3 W = v3(a.motion);
  if (a.rotationFactor != 0.0f) {
    const Vec3 R = v3(a.refRight), U = v3(a.refUp), Rp = v3(a.prevRight), Up = v3(a.prevUp);
    const float r2 = dot(R, R), u2 = dot(U, U);
    const float ar = r2 > 1e-12f && dot(Rp, Rp) > 1e-12f ? dot(R, d) / r2 : 0.0f;
    const float bu = u2 > 1e-12f && dot(Up, Up) > 1e-12f ? dot(U, d) / u2 : 0.0f;
    const float nn = dot(v3(a.refNormal), d);
    const Vec3 before = add(add(mul(Rp, ar), mul(Up, bu)), mul(v3(a.prevNormal), nn));
    W = add(W, mul(sub(d, before), a.rotationFactor));
  }
  if (a.motion[0] != 0.0f || a.motion[1] != 0.0f || a.motion[2] != 0.0f || a.rotationFactor != 0.0f) {
    const Vec3 j = voxelHashes(x, y, z, a.inheritJitterSeed);
    const float amp = g_motionJitterAmp;
    W = Vec3{W.x * (1.0f + amp * (2.0f * j.x - 1.0f)), W.y * (1.0f + amp * (2.0f * j.y - 1.0f)),
             W.z * (1.0f + amp * (2.0f * j.z - 1.0f))};
  }
  return W;
}

__device__ __forceinline__ float velocityNoise(const LayerEmitArgs& a, int32_t x, int32_t y, int32_t z) {
  if (!(a.velNoiseAmount > 0.0f)) return 1.0f;
  const float n = nmb_noise::fractalNoise4D((a.noiseOffset[0] + static_cast<float>(x)) * a.velNoiseFrequency,
                                            (a.noiseOffset[1] + static_cast<float>(y)) * a.velNoiseFrequency,
                                            (a.noiseOffset[2] + static_cast<float>(z)) * a.velNoiseFrequency,
                                            a.velNoisePhase, 3);
  return 1.0f + sat(a.velNoiseAmount * 0.01f) * (2.0f * sat(0.5f * n + 0.5f) - 1.0f);
}

// The breakup noise value of voxel p, in world axes about the reference origin.
__device__ __forceinline__ float layerBreakupNoise(const LayerEmitArgs& a, Vec3 p) {
  const Vec3 d = sub(p, v3(a.refOrigin));
  const float F = a.breakupFrequency;
  float nb = nmb_noise::breakupSourceField01(a.breakupKind, (d.x + a.noiseOffset[0]) * F, (d.y + a.noiseOffset[1]) * F,
                                             (d.z + a.noiseOffset[2]) * F, a.breakupPhase, a.breakupOctaves);
  if (a.breakupContrast > 0.0f) nb = sat((nb - 0.5f) * (1.0f + 3.0f * a.breakupContrast) + 0.5f);
  return nb;
}

__device__ __forceinline__ bool layerNoiseOn(const LayerEmitArgs& a) {
  return a.breakupAmount[0] > 0.0f || a.breakupAmount[1] > 0.0f || a.breakupAmount[2] > 0.0f ||
         g_fuelEmit.breakupAmount > 0.0f;
}

// The block's tile when it lies in the layer's tile range, with the pose
// samples copied into shared memory with their lengths; false for a tile
// outside the range (the whole block returns).
__device__ __forceinline__ bool layerBlockSetUp(const LayerEmitArgs& a, float* poses, int32_t* n, int32_t* slot,
                                                int32_t* tx, int32_t* ty, int32_t* tz) {
  *slot = a.activeList[blockIdx.x];
  const uint64_t key = a.slotKeys[*slot];
  *tx = tileKeyX(key);
  *ty = tileKeyY(key);
  *tz = tileKeyZ(key);
  if (*tx < a.firstTile[0] || *ty < a.firstTile[1] || *tz < a.firstTile[2] || *tx > a.lastTile[0] ||
      *ty > a.lastTile[1] || *tz > a.lastTile[2])
    return false;
  // At most 16 samples fit the shared table; a larger count is cut, never read past it.
  *n = min(max(a.poseCount, 0), kLayerPoseSamples);
  const int32_t t = static_cast<int32_t>(threadIdx.y * blockDim.x + threadIdx.x);
  if (t < *n * kLayerPoseFloats) poses[(t / kLayerPoseFloats) * kPoseStride + t % kLayerPoseFloats] = a.poses[t];
  __syncthreads();
  if (t < *n) {
    float* q = poses + t * kPoseStride;
    q[12] = q[3] * q[3] + q[4] * q[4] + q[5] * q[5];
    q[13] = q[6] * q[6] + q[7] * q[7] + q[8] * q[8];
    q[14] = sqrtf(q[12]);
    q[15] = sqrtf(q[13]);
  }
  __syncthreads();
  return true;
}

}  // namespace

__global__ void __launch_bounds__(1024) layerEmitTileKernel(LayerEmitArgs a) {
  __shared__ float poses[kLayerPoseSamples * kPoseStride];
  int32_t n, slot, tx, ty, tz;
  if (!layerBlockSetUp(a, poses, &n, &slot, &tx, &ty, &tz)) return;

  const int32_t x = tx * kTileSize + static_cast<int32_t>(threadIdx.x);
  const int32_t y = ty * kTileSize + static_cast<int32_t>(threadIdx.y);
  const bool noise = layerNoiseOn(a);
  for (int32_t lz = 0; lz < kTileSize; ++lz) {
    const int32_t z = tz * kTileSize + lz;
    const Vec3 p{static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)};
    const LayerCover cover = layerCoverage(a, poses, n, p);
    const float c = a.sampleWeight * cover.sum;
    if (!(c > 0.001f)) continue;
    const float c1 = fminf(c, 1.0f);
    const uint64_t idx = tileValueIndex(slot, static_cast<int32_t>(threadIdx.x), static_cast<int32_t>(threadIdx.y), lz);
    // One breakup noise value serves every mask.
    const float nb = noise ? layerBreakupNoise(a, p) : 1.0f;
    const float md = noiseContrast(nb, a.breakupAmount[0]);
    const float mt = noiseContrast(nb, a.breakupAmount[1]);
    const float mf = noiseContrast(nb, a.breakupAmount[2]);
    const float blendMask = a.velocityIgnoresBreakup ? 1.0f : fmaxf(md, fmaxf(mt, mf));

    // Density: rates scale with c, targets with min(c, 1).
    const float D0 = __half2float(a.density[idx]);
    const EmittedDT dt = emitDensityTemperature(a, idx, c, c1, md, mt);
    const float D = dt.density, T = dt.temperature;

    float fuelChange = 0.0f, fuelNew = 0.0f;
    if (a.fuel) {
      const float F0 = __half2float(a.fuel[idx]);
      const int32_t mode = g_fuelEmit.mode;
      if (mode == 0) {
        fuelNew = F0 + a.fuelRate * c * noiseContrast(nb, g_fuelEmit.breakupAmount >= 0.0f ? g_fuelEmit.breakupAmount
                                                                                           : a.breakupAmount[2]);
      } else {
        const float amount = g_fuelEmit.breakupAmount >= 0.0f ? g_fuelEmit.breakupAmount : a.breakupAmount[2];
        fuelNew = approach(F0, c1 * g_fuelEmit.target * noiseContrast(nb, amount), mode == 1 ? 0.0f : a.pullKeep);
      }
      fuelChange = fuelNew - F0;
      if (fuelChange != 0.0f) a.fuel[idx] = __float2half_rn(fuelNew);
    }

    if (a.expansion) a.expansion[idx] += a.expansionAmount * c1 * md;

    if (a.flame) emitFlame(a, idx, fuelChange, fuelNew, T, a.flameAmount, g_pyroFuelRef > 0.0f, a.flameAmount * c1 * mf);

    // Colour from the planes at the strongest sample's layer position.
    const float iu = 0.5f * cover.a + 0.5f, iv = 0.5f * cover.b + 0.5f;
    const float densityChange = D - D0;
    if (a.colourEmission && a.colour[0] && a.colour[1] && a.colour[2] && densityChange > 0.0f) {
      const float px = iu * static_cast<float>(a.width), py = iv * static_cast<float>(a.height);
      const float m = bilinear(a.mask, a.width, a.height, px, py);
      const float rgb[3] = {bilinear(a.planes[0], a.width, a.height, px, py),
                            bilinear(a.planes[1], a.width, a.height, px, py),
                            bilinear(a.planes[2], a.width, a.height, px, py)};
      const float top = fmaxf(fmaxf(rgb[0], rgb[1]), fmaxf(rgb[2], m));
      const float f = fminf(densityChange / fmaxf(D, 1e-6f), 1.0f);
      for (int k = 0; k < 3; ++k) {
        const float target = top > 1e-6f ? fminf(rgb[k] / top, 1.0f) : 0.0f;
        const float old = __half2float(a.colour[k][idx]);
        a.colour[k][idx] = __float2half_rn(old + f * (target - old));
      }
    }

    // Velocity (the spread's divergence target is written by its own pass).
    const float fn = velocityNoise(a, x, y, z);
    Vec3 u;
    if (a.velocityMode != 1) {
      const Vec3 d = sub(p, v3(a.refOrigin));
      const Vec3 W = layerInheritedMotion(a, d, x, y, z);
      u = Vec3{__half2float(a.velocityX[idx]), __half2float(a.velocityY[idx]), __half2float(a.velocityZ[idx])};
      u = add(u, mul(add(v3(a.velocity), W), fn * c));
    } else {
      const float S1 = fminf(cover.sum, 1.0f);
      const float k = S1 * blendMask;
      const float beta = a.directionBlend >= 0.0f ? a.directionBlend * k : -1.0f;
      const float sigma = a.speedBlend >= 0.0f ? a.speedBlend * k : k;
      const bool spread = a.spreadAngle > 0.0f && a.sdf;
      const float sx = iu * static_cast<float>(a.sdfWidth), sy = iv * static_cast<float>(a.sdfHeight);
      u = Vec3{__half2float(a.velocityX[idx]), __half2float(a.velocityY[idx]), __half2float(a.velocityZ[idx])};
      const Vec3 d = sub(p, v3(a.refOrigin));
      if (a.spin != 0.0f || a.velocity[0] != 0.0f || a.velocity[1] != 0.0f || a.velocity[2] != 0.0f) {
        const Vec3 Vs = spread ? layerSpread(a, sx, sy) : v3(a.velocity);
        const Vec3 vt = add(mul(Vs, a.velocityRestore * fn), mul(cross(v3(a.refNormal), d), a.spin * fn));
        u = beta < 0.0f ? add(u, mul(sub(vt, u), sigma)) : steerVelocity(u, vt, beta, sigma);
      }
      const Vec3 W = layerInheritedMotion(a, d, x, y, z);
      if (W.x != 0.0f || W.y != 0.0f || W.z != 0.0f) {
        const Vec3 Wv = mul(W, a.velocityRestore * fn);
        const float lw = len(Wv);
        if (lw > 1e-6f) {
          const Vec3 dir = mul(Wv, 1.0f / lw);
          u = add(u, mul(dir, S1 * (lw - dot(u, dir))));
        }
      }
    }
    a.velocityX[idx] = __float2half_rn(u.x);
    a.velocityY[idx] = __float2half_rn(u.y);
    a.velocityZ[idx] = __float2half_rn(u.z);
  }
}

__global__ void __launch_bounds__(1024) layerSpreadDivergenceKernel(LayerEmitArgs a) {
  __shared__ float poses[kLayerPoseSamples * kPoseStride];
  int32_t n, slot, tx, ty, tz;
  if (!layerBlockSetUp(a, poses, &n, &slot, &tx, &ty, &tz)) return;
  const int32_t x = tx * kTileSize + static_cast<int32_t>(threadIdx.x);
  const int32_t y = ty * kTileSize + static_cast<int32_t>(threadIdx.y);
  const bool noise = layerNoiseOn(a);
  for (int32_t lz = 0; lz < kTileSize; ++lz) {
    const int32_t z = tz * kTileSize + lz;
    const Vec3 p{static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)};
    const LayerCover cover = layerCoverage(a, poses, n, p);
    if (!(a.sampleWeight * cover.sum > 0.001f)) continue;
    const float div = layerSpreadDivergence(a, (0.5f * cover.a + 0.5f) * static_cast<float>(a.sdfWidth),
                                            (0.5f * cover.b + 0.5f) * static_cast<float>(a.sdfHeight));
    float blendMask = 1.0f;
    if (!a.velocityIgnoresBreakup) {
      const float nb = noise ? layerBreakupNoise(a, p) : 1.0f;
      blendMask = fmaxf(noiseContrast(nb, a.breakupAmount[0]),
                        fmaxf(noiseContrast(nb, a.breakupAmount[1]), noiseContrast(nb, a.breakupAmount[2])));
    }
    const float k = fminf(cover.sum, 1.0f) * blendMask;
    const float sigma = a.speedBlend >= 0.0f ? a.speedBlend * k : k;
    const float fn = velocityNoise(a, x, y, z);
    const uint64_t idx = tileValueIndex(slot, static_cast<int32_t>(threadIdx.x), static_cast<int32_t>(threadIdx.y), lz);
    const float old = a.divergenceTarget[idx];
    a.divergenceTarget[idx] = old + sigma * (a.velocityRestore * fn * div - old);
  }
}

__global__ void buildLayerCovMipKernel(const float* image, int32_t width, int32_t height, float* coverage) {
  const int32_t i = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
  const int32_t j = static_cast<int32_t>(blockIdx.y * blockDim.y + threadIdx.y);
  if (i >= kLayerCoverageCells || j >= kLayerCoverageCells) return;
  const int64_t w = width, h = height, cells = kLayerCoverageCells;
  const int64_t x0 = w * i / cells, y0 = h * j / cells;
  int64_t x1 = (w * (i + 1) + cells - 1) / cells, y1 = (h * (j + 1) + cells - 1) / cells;
  if (x1 > w) x1 = w;
  if (y1 > h) y1 = h;
  float best = 0.0f;
  for (int64_t py = y0; py < y1; ++py)
    for (int64_t px = x0; px < x1; ++px) best = fmaxf(best, image[py * w + px]);
  coverage[j * kLayerCoverageCells + i] = best;
}

void launchLayerEmitTile(const LayerEmitArgs& args, int32_t activeCount, void* holder) {
  if (activeCount <= 0) return;
  NMB_LAUNCH(layerEmitTileKernel, dim3(activeCount), dim3(kTileSize, kTileSize), 0, holderStream(holder))(args);
  if (args.velocityMode == 1 && args.spreadAngle > 0.0f && args.sdf && args.divergenceTarget)
    NMB_LAUNCH(layerSpreadDivergenceKernel, dim3(activeCount), dim3(kTileSize, kTileSize), 0, holderStream(holder))
    (args);
}

void launchLayerCoverage(const float* mask, int32_t w, int32_t h, float* coverage, void* holder) {
  NMB_LAUNCH(buildLayerCovMipKernel, dim3(8, 8), dim3(8, 8), 0, holderStream(holder))(mask, w, h, coverage);
}
