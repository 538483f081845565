#include "nmb_cuda.h"

#include "sources/emit_tile.h"

#include "core/frame_constants.h"
#include "core/gpu_memory.h"
#include "core/tile_grid.h"
#include "sources/curve_distance.h"
#include "sources/emit_common.h"
#include "core/emitter_noise.h"

__device__ NmbFuelEmit g_fuelEmit = {-1.0f, 0.0f, 0};
__device__ float g_shapeFollow = 0.0f;
__device__ NmbCurveEmit g_curveEmit;

namespace {

using nmb_noise::noiseContrast;
using namespace nmb_emit;

__device__ __forceinline__ Vec3 toLocal(const EmitTileArgs& a, Vec3 d) {
  return Vec3{dot(v3(a.axisX), d), dot(v3(a.axisY), d), dot(v3(a.axisZ), d)};
}

// Signed distance of the analytic shapes in local coordinates; 1e9 for a
// degenerate size or a code without a shape here.
NMB_EMIT_CALL float shapeDistance(int32_t shape, Vec3 l, Vec3 h) {
  if (fminf(h.x, fminf(h.y, h.z)) < 1e-4f) return 1e9f;
  if (shape == kEmitEllipsoid) {
    const float k0 = len(Vec3{l.x / h.x, l.y / h.y, l.z / h.z});
    const float k1 = len(Vec3{l.x / (h.x * h.x), l.y / (h.y * h.y), l.z / (h.z * h.z)});
    return k1 < 1e-6f ? -fminf(h.x, fminf(h.y, h.z)) : k0 * (k0 - 1.0f) / k1;
  }
  if (shape == kEmitBox) {
    const float qx = fabsf(l.x) - h.x, qy = fabsf(l.y) - h.y, qz = fabsf(l.z) - h.z;
    return len(Vec3{fmaxf(qx, 0.0f), fmaxf(qy, 0.0f), fmaxf(qz, 0.0f)}) + fminf(fmaxf(qx, fmaxf(qy, qz)), 0.0f);
  }
  if (shape == kEmitCylinder) {
    const float k0 = sqrtf((l.x / h.x) * (l.x / h.x) + (l.z / h.z) * (l.z / h.z));
    const float k1 = sqrtf((l.x / (h.x * h.x)) * (l.x / (h.x * h.x)) + (l.z / (h.z * h.z)) * (l.z / (h.z * h.z)));
    const float e = k1 < 1e-6f ? -fminf(h.x, h.z) : k0 * (k0 - 1.0f) / k1;
    const float ay = fabsf(l.y) - h.y;
    return fminf(fmaxf(e, ay), 0.0f) + sqrtf(fmaxf(e, 0.0f) * fmaxf(e, 0.0f) + fmaxf(ay, 0.0f) * fmaxf(ay, 0.0f));
  }
  if (shape == kEmitTorus) {
    const float ring = fmaxf(h.x - h.y / 3.0f, 0.0f);
    const float lz = l.z * h.x / h.z;
    const float q = sqrtf(l.x * l.x + lz * lz) - ring;
    return sqrtf(q * q + l.y * l.y) - h.y / 3.0f;
  }
  return 1e9f;
}

// Edge radius of the soft coverage: the smallest half size (the tube radius for a torus).
__device__ __forceinline__ float edgeRadius(int32_t shape, Vec3 h) {
  float r = fminf(h.x, fminf(h.y, h.z));
  if (shape == kEmitTorus) r = fminf(r, h.y / 3.0f);
  return r;
}

// Coverage from a signed distance: a soft edge of width softness x r inside
// the surface, or with surface only a shell of thickness T inside it.
__device__ __forceinline__ float coverageOf(const EmitTileArgs& a, float s, float r) {
  const float t = a.shellThickness;
  if (a.surfaceOnly && t > 0.0f) {
    const float ss = fmaxf(a.softness * t * 0.5f, 0.5f);
    return sat(fminf(-s / ss, (t + s) / ss));
  }
  return sat(-s / fmaxf(a.softness * r, 0.5f));
}

// Coverage of a curve emitter at world position p (the window weight applied).
NMB_EMIT_CALL float curveCoverage(const EmitTileArgs& a, Vec3 p) {
  const NmbCurveEmit& c = g_curveEmit;
  const CurveNearest n = curveNearestPoint(c.points, c.count, c.closed, c.spheres, c.sphereCount, p.x, p.y, p.z);
  if (n.segment < 0) return 0.0f;
  const float window = curveWindowWeight(n.u, c.windowStart, c.windowEnd, c.windowOffset, c.feather, c.closed);
  if (window <= 0.0f) return 0.0f;
  const float s = fabsf(sqrtf(n.distance2) - c.shellRadius) - c.shellHalf;
  const float t = a.shellThickness;
  if (a.surfaceOnly && t > 0.0f) {
    const float ss = fmaxf(a.softness * t * 0.5f, 0.5f);
    return sat(fminf(-s / ss, (t + s) / ss) * window);
  }
  return sat(-s / fmaxf(a.softness * c.shellHalf, 0.5f)) * window;
}

// Emitted velocity with its spread: turned away from its direction towards
// the voxel's weighted local offset by up to half the spread angle.
NMB_EMIT_CALL Vec3 spreadVelocity(const EmitTileArgs& a, Vec3 l, Vec3 h) {
  const Vec3 V = v3(a.velocity);
  const float speed = len(V);
  if (!(a.spreadAngle > 0.0f) || !(speed > 1e-12f)) return V;
  const Vec3 dir = mul(V, 1.0f / speed);
  const Vec3 w = add(add(mul(v3(a.axisX), a.spreadWeight[0] * l.x), mul(v3(a.axisY), a.spreadWeight[1] * l.y)),
                     mul(v3(a.axisZ), a.spreadWeight[2] * l.z));
  const Vec3 perp = sub(w, mul(dir, dot(w, dir)));
  const float pl = len(perp);
  if (!(pl > 1e-6f)) return V;
  const float meanHalf = (h.x + h.y + h.z) / 3.0f;
  const float angle = 0.5f * a.spreadAngle * fminf(pl / (meanHalf > 1e-4f ? meanHalf : 1.0f), 1.0f);
  return mul(add(mul(dir, cosf(angle)), mul(perp, sinf(angle) / pl)), speed);
}

// Factor of the velocity noise at a voxel: 1 + amount x (2 sat(0.5 n + 0.5) - 1).
NMB_EMIT_CALL float velocityNoiseFactor(const EmitTileArgs& a, int32_t x, int32_t y, int32_t z) {
  const float n = nmb_noise::fractalNoise4D((a.noiseOffset[0] + static_cast<float>(x)) * a.velNoiseFrequency,
                                            (a.noiseOffset[1] + static_cast<float>(y)) * a.velNoiseFrequency,
                                            (a.noiseOffset[2] + static_cast<float>(z)) * a.velNoiseFrequency,
                                            a.velNoisePhase, 3);
  return 1.0f + sat(a.velNoiseAmount * 0.01f) * (2.0f * sat(0.5f * n + 0.5f) - 1.0f);
}

// The voxel's sample point relative to the emitter centre: the voxel with
// its position jitter and motion jitter, bent with the flow by the shape
// follow. Recomputed where needed instead of kept live across the voxel's work.
__device__ __forceinline__ Vec3 sampleOffset(const EmitTileArgs& a, int32_t x, int32_t y, int32_t z, Vec3 vel,
                                             bool curve) {
  Vec3 p{static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)};
  if (a.jitterAmplitude > 0.0f) {
    const Vec3 u = voxelHashes(x, y, z, a.jitterSeed);
    p = add(p, mul(Vec3{u.x - 0.5f, u.y - 0.5f, u.z - 0.5f}, a.jitterAmplitude));
  }
  if (a.motionJitter > 0.0f) {
    const float u = hashUnit01(static_cast<uint32_t>(a.motionJitterSeed) * 73856093u ^ 1220714926u);
    p = add(p, mul(vel, a.dt * a.motionJitter * (u - 0.5f)));
  }
  Vec3 d = sub(p, v3(a.centre));
  const float follow = curve ? 0.0f : g_shapeFollow;
  if (follow > 0.0f) {
    // The shape bends with the flow, more towards its top.
    const Vec3 Y = v3(a.axisY);
    const float g = fabsf(a.axisX[1]) * a.half[0] + fabsf(Y.y) * a.half[1] + fabsf(a.axisZ[1]) * a.half[2];
    const float f = sat((g + d.y) / fmaxf(2.0f * g, 0.001f)) * follow;
    const float r = edgeRadius(a.shape, v3(a.half));
    const Vec3 perp = mul(sub(vel, mul(Y, dot(vel, Y))), f);
    d = sub(d, Vec3{fminf(fmaxf(perp.x, -r), r), fminf(fmaxf(perp.y, -r), r), fminf(fmaxf(perp.z, -r), r)});
  }
  return d;
}

// Coverage of the voxel: the soft shape (or shell) at the sample point, or
// the mean over four points back along the flow with motion smear.
__device__ __forceinline__ float voxelCoverage(const EmitTileArgs& a, int32_t x, int32_t y, int32_t z, Vec3 vel,
                                               bool curve) {
  const Vec3 d = sampleOffset(a, x, y, z, vel, curve);
  if (curve) return curveCoverage(a, add(d, v3(a.centre)));
  const Vec3 h = v3(a.half), l = toLocal(a, d);
  const float r = edgeRadius(a.shape, h);
  if (a.motionSmear) {
    Vec3 m = mul(vel, a.dt);
    const float m2 = dot(m, m);
    if (m2 > 0.0625f) {
      if (m2 > 9.0f) m = mul(m, 3.0f / sqrtf(m2));
      const Vec3 ml = toLocal(a, m);
      float sum = 0.0f;
      for (int k = 0; k < 4; ++k) {
        const float f = 0.125f + 0.25f * static_cast<float>(k);
        sum += coverageOf(a, shapeDistance(a.shape, sub(l, mul(ml, f)), h), r);
      }
      return 0.25f * sum;
    }
  }
  return coverageOf(a, shapeDistance(a.shape, l, h), r);
}

__device__ __forceinline__ Vec3 loadVelocity(const EmitTileArgs& a, uint64_t idx) {
  return Vec3{__half2float(a.velocityX[idx]), __half2float(a.velocityY[idx]), __half2float(a.velocityZ[idx])};
}

// Breakup noises of the voxel: density (and fuel), temperature, flame.
struct BreakupNoise {
  float nd, nt, nf;
};
__device__ __forceinline__ BreakupNoise voxelBreakup(const EmitTileArgs& a, int32_t x, int32_t y, int32_t z) {
  BreakupNoise n{1.0f, 1.0f, 1.0f};
  if (!(a.breakupAmount[0] > 0.0f || a.breakupAmount[1] > 0.0f || a.breakupAmount[2] > 0.0f ||
        g_fuelEmit.breakupAmount > 0.0f))
    return n;
  // In the emitter's frame, from the unjittered voxel.
  const Vec3 q = toLocal(a, sub(Vec3{static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)}, v3(a.centre)));
  const float F = a.breakupFrequency;
  auto field = [&](float sx, float sy, float sz) {
    return breakupAt(a.breakupKind, (a.noiseOffset[0] + q.x + sx) * F, (a.noiseOffset[1] + q.y + sy) * F,
                     (a.noiseOffset[2] + q.z + sz) * F, a.breakupPhase, a.breakupOctaves, a.breakupContrast);
  };
  n.nd = field(0.0f, 0.0f, 0.0f);
  n.nt = n.nf = n.nd;
  if (a.separateBreakup) {
    const float s = g_noiseOffsetScale;
    if (a.breakupAmount[1] > 0.0f) n.nt = field(173.1f * s, -91.7f * s, 57.3f * s);
    if (a.breakupAmount[2] > 0.0f) n.nf = field(-311.9f * s, 227.3f * s, -143.7f * s);
  }
  return n;
}

}  // namespace

__global__ void __launch_bounds__(1024) emitTileKernel(EmitTileArgs a) {
  const int32_t slot = a.activeList[blockIdx.x];
  const uint64_t key = a.slotKeys[slot];
  const int32_t oz = tileKeyZ(key) * kTileSize;
  const bool curve = a.shape == kEmitCurve;
  if (curve) {
    const NmbCurveEmit& c = g_curveEmit;
    if (c.count < 2 || !c.points) return;
    // The tile's box [32 t, 32 t + 32] against the curve's bounds.
    const float bx = static_cast<float>(tileKeyX(key) * kTileSize), by = static_cast<float>(tileKeyY(key) * kTileSize);
    const float bz = static_cast<float>(oz), e = static_cast<float>(kTileSize);
    if (bx + e < c.boundsMin[0] || bx > c.boundsMax[0] || by + e < c.boundsMin[1] || by > c.boundsMax[1] ||
        bz + e < c.boundsMin[2] || bz > c.boundsMax[2])
      return;
  }
  const int32_t x = tileKeyX(key) * kTileSize + static_cast<int32_t>(threadIdx.x);
  const int32_t y = tileKeyY(key) * kTileSize + static_cast<int32_t>(threadIdx.y);
  const bool needVelocity = a.motionJitter > 0.0f || (!curve && (g_shapeFollow > 0.0f || a.motionSmear));

  for (int32_t lz = 0; lz < kTileSize; ++lz) {
    const int32_t z = oz + lz;
    const uint64_t idx = tileValueIndex(slot, static_cast<int32_t>(threadIdx.x), static_cast<int32_t>(threadIdx.y), lz);
    const Vec3 still{0.0f, 0.0f, 0.0f};
    const float c = voxelCoverage(a, x, y, z, needVelocity ? loadVelocity(a, idx) : still, curve);
    if (!(c > 0.0f)) continue;

    const BreakupNoise n = voxelBreakup(a, x, y, z);
    const float fuelMaskAmount = g_fuelEmit.breakupAmount >= 0.0f ? g_fuelEmit.breakupAmount : a.breakupAmount[2];
    const float md = noiseContrast(n.nd, a.breakupAmount[0]);
    const float mt = noiseContrast(n.nt, a.breakupAmount[1]);

    // Density and temperature.
    const EmittedDT dt = emitDensityTemperature(a, idx, c, c, md, mt);
    const float D = dt.density, T = dt.temperature;

    // Fuel.
    float fuelChange = 0.0f, fuelNew = 0.0f;
    if (a.fuel) {
      const float F0 = __half2float(a.fuel[idx]);
      const float mf = noiseContrast(n.nd, fuelMaskAmount);
      const int32_t mode = g_fuelEmit.mode;
      if (mode == 0)
        fuelNew = F0 + a.fuelRate * c * mf;
      else
        fuelNew = approach(F0, c * g_fuelEmit.target * mf, mode == 1 ? 0.0f : a.pullKeep);
      fuelChange = fuelNew - F0;
      if (fuelChange != 0.0f) a.fuel[idx] = __float2half_rn(fuelNew);
    }

    if (a.expansion) a.expansion[idx] += a.expansionAmount * c * md;

    // Ignition at emission and flame emission.
    if (a.flame)
      emitFlame(a, idx, fuelChange, fuelNew, T, a.ignitionFloor, a.flameEmission != 0,
                a.flameEmission ? a.flameAmount * c * noiseContrast(n.nf, a.breakupAmount[2]) : 0.0f);

    // Velocity, from the sample point again.
    const float blendMask = a.velocityIgnoresBreakup
                                ? 1.0f
                                : fmaxf(md, fmaxf(mt, noiseContrast(a.flameEmission ? n.nf : n.nd, a.breakupAmount[2])));
    Vec3 u = loadVelocity(a, idx);
    const Vec3 d = sampleOffset(a, x, y, z, needVelocity ? u : still, curve);
    const Vec3 l = toLocal(a, d);
    const float fn = a.velNoiseAmount > 0.0f ? velocityNoiseFactor(a, x, y, z) : 1.0f;
    const Vec3 Vs = spreadVelocity(a, l, v3(a.half));
    // Inherited motion: the linear part plus the rotation and scaling of the
    // emitter since a little earlier, jittered per voxel.
    Vec3 W = v3(a.motion);
    if (a.rotationFactor != 0.0f) {
      const Vec3 rl{a.halfRatio[0] * l.x, a.halfRatio[1] * l.y, a.halfRatio[2] * l.z};
      const Vec3 before = add(add(mul(v3(a.prevAxisX), rl.x), mul(v3(a.prevAxisY), rl.y)), mul(v3(a.prevAxisZ), rl.z));
      W = add(W, mul(sub(d, before), a.rotationFactor));
      const Vec3 j = voxelHashes(x, y, z, a.inheritJitterSeed);
      const float amp = g_motionJitterAmp;
      W = Vec3{W.x * (1.0f + amp * (2.0f * j.x - 1.0f)), W.y * (1.0f + amp * (2.0f * j.y - 1.0f)),
               W.z * (1.0f + amp * (2.0f * j.z - 1.0f))};
    }
    if (a.velocityMode != 1) {
      u = add(u, mul(add(Vs, W), fn * c));
    } else {
      const float k = fminf(c, 1.0f) * blendMask;
      const float beta = a.directionBlend >= 0.0f ? a.directionBlend * k : -1.0f;
      const float sigma = a.speedBlend >= 0.0f ? a.speedBlend * k : k;
      if (a.spin != 0.0f || a.velocity[0] != 0.0f || a.velocity[1] != 0.0f || a.velocity[2] != 0.0f) {
        const Vec3 vt = add(mul(Vs, a.velocityRestore * fn), mul(cross(v3(a.axisY), d), a.spin * fn));
        u = beta < 0.0f ? add(u, mul(sub(vt, u), sigma)) : steerVelocity(u, vt, beta, sigma);
      }
      if (a.spreadAngle > 0.0f && a.divergenceTarget) {
        // Divergence of the spread velocity over one voxel, as the flow it asks for.
        float div = 0.0f;
        for (int i = 0; i < 3; ++i) {
          const Vec3 e{a.axisX[i], a.axisY[i], a.axisZ[i]};
          const Vec3 plus = spreadVelocity(a, add(l, mul(e, 0.5f)), v3(a.half));
          const Vec3 minus = spreadVelocity(a, sub(l, mul(e, 0.5f)), v3(a.half));
          div += i == 0 ? plus.x - minus.x : (i == 1 ? plus.y - minus.y : plus.z - minus.z);
        }
        const float old = a.divergenceTarget[idx];
        a.divergenceTarget[idx] = old + sigma * (a.velocityRestore * fn * div - old);
      }
      if (W.x != 0.0f || W.y != 0.0f || W.z != 0.0f) {
        const Vec3 Wv = mul(W, a.velocityRestore * fn);
        const float lw = len(Wv);
        if (lw > 1e-6f) {
          const Vec3 dir = mul(Wv, 1.0f / lw);
          u = add(u, mul(dir, fminf(c, 1.0f) * (lw - dot(u, dir))));
        }
      }
    }
    a.velocityX[idx] = __float2half_rn(u.x);
    a.velocityY[idx] = __float2half_rn(u.y);
    a.velocityZ[idx] = __float2half_rn(u.z);
  }
}

__global__ void __launch_bounds__(1024) expansionNoiseKernel(const int32_t* activeList, const uint64_t* slotKeys, float* expansion,
                                     float amplitude, float frequency, float phase, int32_t octaves, float cx,
                                     float cy, float cz) {
  const int32_t slot = activeList[blockIdx.x];
  const uint64_t key = slotKeys[slot];
  const int32_t x = tileKeyX(key) * kTileSize + static_cast<int32_t>(threadIdx.x);
  const int32_t y = tileKeyY(key) * kTileSize + static_cast<int32_t>(threadIdx.y);
  const int32_t oz = tileKeyZ(key) * kTileSize;
  for (int32_t lz = 0; lz < kTileSize; ++lz) {
    const uint64_t idx = tileValueIndex(slot, static_cast<int32_t>(threadIdx.x), static_cast<int32_t>(threadIdx.y), lz);
    const float v = expansion[idx];
    if (v == 0.0f) continue;
    const float n = nmb_noise::fractalNoise4D((static_cast<float>(x) - cx) * frequency + 13.7f,
                                              (static_cast<float>(y) - cy) * frequency + 57.1f,
                                              (static_cast<float>(oz + lz) - cz) * frequency + 91.3f, phase, octaves);
    expansion[idx] = v * (1.0f + amplitude * n);
  }
}

void launchEmitTile(const EmitTileArgs& args, int32_t activeCount, void* holder) {
  if (activeCount <= 0) return;
  NMB_LAUNCH(emitTileKernel, dim3(activeCount), dim3(kTileSize, kTileSize), 0, holderStream(holder))(args);
}

cudaError_t uploadFuelEmit(void* holder, int32_t mode, bool breakupOn, float breakupAmount, float fuelTarget) {
  const NmbFuelEmit v{breakupOn ? (breakupAmount > 0.0f ? breakupAmount : 0.0f) : -1.0f, fuelTarget, mode};
  return cudaMemcpyToSymbolAsync(g_fuelEmit, &v, sizeof(v), 0, cudaMemcpyHostToDevice, holderStream(holder));
}

cudaError_t uploadShapeFollow(void* holder, float amount) {
  return cudaMemcpyToSymbolAsync(g_shapeFollow, &amount, sizeof(amount), 0, cudaMemcpyHostToDevice,
                                 holderStream(holder));
}

cudaError_t uploadCurveEmit(void* holder, const NmbCurveEmit& record) {
  return cudaMemcpyToSymbolAsync(g_curveEmit, &record, sizeof(record), 0, cudaMemcpyHostToDevice,
                                 holderStream(holder));
}
