// sparseRaymarchKernel: one thread per pixel of a row band walks a camera ray
// (perspective through the comp camera, or the orthographic view of the
// volume bounds) in equal steps through the sparse tiles, turns density into
// opacity (footprint filter, soft floor, density control, opacity range,
// density ramp, gamma), shades each step (smoke_shading.h) and composites
// front to back; the finished samples become the output pass's colour and
// alpha. Nineteen variants are compiled; the table at the end maps a
// variant's flags to its instance, and the ramp globals are uploaded here.
#include "nmb_cuda.h"

#include "renderer/raymarch_kernel.h"

#include "renderer/camera_ray.h"
#include "renderer/smoke_shading.h"
#include "renderer/march_detail.h"
#include "renderer/march_fire.h"
#include "renderer/march_cutters.h"
#include "renderer/march_card_shadow.h"

#include <cstddef>

#if defined(NMB_BACKEND_CUDA)
#define NMB_GRID_CONSTANT __grid_constant__
#else
#define NMB_GRID_CONSTANT
#endif

__device__ NMB_RampGpu g_rmSmokeRamp;
__device__ NMB_RampGpu g_rmColourRange;
__device__ NMB_RampGpu g_rmShadowRamp;
__device__ NMB_RampGpu g_rmFireRamp;
__device__ NMB_RampGpu g_rmFireIntensityRamp;

namespace {

// Fixed sub-pixel pattern of the first four samples in Final mode.
__constant__ const float kFinalJx[4] = {-0.125f, 0.375f, -0.375f, 0.125f};
__constant__ const float kFinalJy[4] = {-0.375f, -0.125f, 0.375f, 0.125f};

NMB_RENDER_DI void subPixelOffset(int32_t mode, int32_t n, int32_t k, uint32_t row, uint32_t x, float& jx, float& jy) {
  if (mode == 2 && k <= 3) {
    jx = kFinalJx[k];
    jy = kFinalJy[k];
    return;
  }
  if (n < 2) {
    jx = jy = 0.0f;
    return;
  }
  uint32_t h = (static_cast<uint32_t>(k) * 0x27D4EB2Fu) ^ (row * 0x85EBCA6Bu) ^ (x * 0x9E3779B9u);
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 13;
  jx = static_cast<float>(h & 0xFFFFu) / 65535.0f - 0.5f;
  uint32_t g = h ^ (h >> 16);
  g *= 0x85EBCA6Bu;
  g ^= g >> 13;
  jy = static_cast<float>(g & 0xFFFFu) / 65535.0f - 0.5f;
}

// Ray jitter u in [0, 1).
NMB_RENDER_DI float rayJitter(int32_t mode, int32_t n, int32_t k, uint32_t row, uint32_t x) {
  const uint32_t a = (mode == 2 || n > 1) ? static_cast<uint32_t>(k) * 83492791u : 0u;
  uint32_t h = a ^ (row * 19349663u) ^ (x * 73856093u);
  h ^= h >> 13;
  h *= 0x5BD1E995u;
  return static_cast<float>((h & 0xFFFFFFu) ^ (h >> 15)) / 16777216.0f;
}

using Ray = CameraRay;

NMB_RENDER_DI Ray cameraRay(const RaymarchArgs& a, int32_t x, int32_t y, float jx, float jy) {
  const float px = static_cast<float>(x) + 0.5f + jx;
  const float py = static_cast<float>(a.firstRow + y) + 0.5f + jy;
  if (a.cameraValid != 0)
    return perspectiveRay(cameraViewOfArgs(a), frameCoordinate(px, static_cast<float>(a.windowX), a.frameWidth, a.width),
                          frameCoordinate(py, static_cast<float>(a.windowY), a.frameHeight, a.height));
  return orthographicRay((a.boundsMin[0] + a.boundsMax[0]) / 2.0f, (a.boundsMin[1] + a.boundsMax[1]) / 2.0f,
                         orthographicHalfExtent(a.boundsMin, a.boundsMax), a.boundsMax[2] + 1.0f, px, py, a.width,
                         a.height);
}

// The pixel's four output sums, or for the geometry passes the weighted sums.
struct PixelSums {
  float alpha, r, g, b;
  float w, wz, nx, ny, nz;
};

// Density at p after the footprint filter, soft floor, cutters, detail and
// density control; `h` is p's tile (a missing tile reads 0 at p itself).
NMB_RENDER_DI float stepDensity(const RaymarchArgs& a, const StepLook& look,
                                const TileHit& h, const float p[3], float footprint, float cutter) {
  const CubicFilter cubic{g_rg.cubicKind, g_rg.mitchellB, g_rg.mitchellC, g_rg.mitchellClamp};
  float d = 0.0f;
  if (h.slot >= 0)
    d = a.cubic ? cubicInTile(a.density, marchView(a), h, p[0], p[1], p[2], cubic)
                : trilinearInTile(a.density, marchView(a), h, p[0], p[1], p[2], marchSmooth());
  if (footprint > 1.0f) {
    const float hh = fminf(footprint * 0.5f, 2.5f), q = 0.577f * hh;
    float sum = d;
#pragma unroll 1
    for (int32_t k = 0; k < 14; ++k) {
      float ox, oy, oz;
      if (k < 6) {
        const float v = (k & 1) ? -hh : hh;
        ox = (k >> 1) == 0 ? v : 0.0f;
        oy = (k >> 1) == 1 ? v : 0.0f;
        oz = (k >> 1) == 2 ? v : 0.0f;
      } else {
        const int32_t c = k - 6;
        ox = (c & 1) ? -q : q;
        oy = (c & 2) ? -q : q;
        oz = (c & 4) ? -q : q;
      }
      sum += sampleTrilinear(a.density, marchView(a), p[0] + ox, p[1] + oy, p[2] + oz, marchSmooth());
    }
    const float w = fminf(footprint - 1.0f, 1.0f);
    d = (1.0f - w) * d + w * (sum / 15.0f);
  }
  d = softDensityFloor(d) * cutter;
  const DensityControlRecord& dc = *look.densityControl;
  if (dc.enable != 0 && d > 0.0f) {
    float v = d;
    if (dc.field == 1 && a.flameSource != nullptr) {
      v = sampleTrilinear(a.flameSource, marchView(a), p[0], p[1], p[2], marchSmooth());
    } else if (dc.field == 2) {
      v = sampleTrilinear(a.temperature, marchView(a), p[0], p[1], p[2], marchSmooth());
    }
    const float x = renderSat((v * dc.valueScale - dc.rangeMin) / fmaxf(dc.rangeMax - dc.rangeMin, 1e-4f));
    d *= dc.scaleMin + (dc.scaleMax - dc.scaleMin) * x;
  }
  return d;
}

// Walks one sample's ray and adds its result to the pixel sums.
// Unit camera axes (right, up, forward); the orthographic view looks down -z.
struct ViewAxes {
  float right[3], up[3], forward[3];
};

NMB_RENDER_DI void unitAxis(const float* v, float fallbackX, float fallbackY, float fallbackZ, bool camera,
                            float out[3]) {
  if (!camera) {
    out[0] = fallbackX;
    out[1] = fallbackY;
    out[2] = fallbackZ;
    return;
  }
  const float inv = rsqrtf(fmaxf(v[0] * v[0] + v[1] * v[1] + v[2] * v[2], 1e-30f));
  for (int32_t k = 0; k < 3; ++k) out[k] = v[k] * inv;
}

template <int Mode, bool Detail, bool MultiLook, bool Geometry, bool Lean>
NMB_RENDER_DI void marchSample(const RaymarchArgs& a, const Ray& ray, float u,
                               const ViewAxes& axes, PixelSums& px) {
  const float fwdInv = ray.d[0] * axes.forward[0] + ray.d[1] * axes.forward[1] + ray.d[2] * axes.forward[2];
  float t0, t1;
  float T = 1.0f, T2 = 1.0f, H = 0.0f;
  float layer[3] = {0.0f, 0.0f, 0.0f};
  MarchFireState fire;
  clearMarchFire(fire);
  const bool flat = g_rg.flatLighting != 0;
  const bool glowOn = g_rg.glowOn != 0;
  float coverage = 0.0f;  // geometry passes: 1 - T (1 - fire coverage) so far
  // The card hit, once per sample: the pixel footprint per voxel of distance
  // widens and softens box cards.
  const float sf = a.cameraValid != 0 ? a.compWidth / (a.imagePlane * (a.frameWidth > 0.0f ? a.frameWidth
                                                                                         : static_cast<float>(a.width)))
                                      : 0.0f;
  const MarchOccluder occ = cardRayOccluder(ray.o[0], ray.o[1], ray.o[2], ray.d[0], ray.d[1], ray.d[2], sf);
  if (clipRay(ray, a.boundsMin, a.boundsMax, t0, t1)) {
    t0 = fmaxf(t0, 0.0f);
    const float s = marchStep(a);
    const int32_t N = min(static_cast<int32_t>((t1 - t0) / s) + 1, 8 * max(a.marchSteps, 1));
    const float slope = a.cameraValid != 0
                            ? a.compWidth * g_rg.footprintFactor /
                                  (a.imagePlane * (a.frameWidth > 0.0f ? a.frameWidth : static_cast<float>(a.width)))
                            : 0.0f;
    for (int32_t i = 0; i < N; ++i) {
      const float t = t0 + s * (static_cast<float>(i) + u);
      const float p[3] = {ray.o[0] + ray.d[0] * t, ray.o[1] + ray.d[1] * t, ray.o[2] + ray.d[2] * t};
      float fade = 1.0f;
      if (occ.distance >= 0.0f && occ.strength > 0.0f) {
        const float w = renderSat((t - occ.distance) / (4.0f * s));
        fade = 1.0f - occ.strength * renderSmoothstep(w);
      }
      const TileHit h = findRenderTile(marchView(a), p[0], p[1], p[2]);
      // Sparse volumes jump over a missing tile. A dense volume walks through
      // it: its own lookups read 0, but the footprint filter and the detail's
      // read points can reach the tiles around it.
      if (h.slot < 0 && a.sparse != 0) {
        const float lo[3] = {static_cast<float>(h.tx * a.tileCore), static_cast<float>(h.ty * a.tileCore),
                             static_cast<float>(h.tz * a.tileCore)};
        const float hi[3] = {lo[0] + a.tileCore, lo[1] + a.tileCore, lo[2] + a.tileCore};
        float e0, e1;
        if (clipRay(ray, lo, hi, e0, e1)) i = max(static_cast<int32_t>(floorf((e1 - t0) / s - u)) + 1, i + 1) - 1;
        continue;
      }
      int32_t look = 0;
      if (MultiLook && a.sourceId != nullptr && h.slot >= 0) {
        const int32_t ap = (a.tileStored - a.tileCore) / 2;
        int32_t v[3];
        const int32_t tc[3] = {h.tx, h.ty, h.tz};
        for (int32_t k = 0; k < 3; ++k)
          v[k] = min(max(static_cast<int32_t>(floorf(p[k] - tc[k] * a.tileCore + 0.5f)), 0), a.tileCore - 1) + ap;
        look = lookIndexOf(a.sourceId[static_cast<uint64_t>(h.slot) * a.tileValues +
                                      (v[2] * a.tileStored + v[1]) * a.tileStored + v[0]]);
      }
      const StepLook L = loadStepLook<MultiLook>(a, a.smoke, look);
      const FireLook<MultiLook> fl{a, g_look[look], g_lookRamps[look]};
      const float cutter = marchCutterFactor(a.cutters, p[0], p[1], p[2]);
      // Render detail: smoke read at pd (in its own tile), fire around pf.
      MarchDetail detail;
      if (Detail) marchDetailStep<MultiLook>(a, look, p, detail);
      const float* pd = Detail ? detail.pd : p;
      const float* pf = Detail ? detail.pf : p;
      const TileHit hd = Detail ? findRenderTile(marchView(a), pd[0], pd[1], pd[2]) : h;
      const float footprint = slope * t;
      float d = 0.0f;
      if (hd.slot >= 0 || footprint > 1.0f) d = stepDensity(a, L, hd, pd, footprint, Detail ? cutter * detail.fD : cutter);
      if (Detail) d = marchEdgeNoise(a, detail, d);
      fire.amount = 0.0f;
      if (!fireSkipped(a, h))
        marchFireStep<MultiLook, Geometry>(a, fl, L, pf, ray.d, s, d, cutter, fade, T, H, fire,
                                           Detail ? detail.fT : 1.0f);
      const bool smoke = L.renderSmoke != 0;
      if (Geometry) {
        if (d > 0.0f) {
          float dp = remapOpacity(d, L.values->opacityMin, L.values->opacityMax, L.densityRampOn != 0, *L.densityRamp);
          if (a.densityGamma != 1.0f && a.densityGamma > 0.0f) dp = powf(dp, a.densityGamma);
          T *= expf(-s * L.smokeDensity * (1.0f - a.smokeFireInteraction * fire.amount) * dp);
        }
        const float c = 1.0f - T * (1.0f - fire.fireCoverage);
        const float w = c - coverage;
        coverage = c;
        if (w > 0.0f) {
          px.w += w;
          px.wz += w * t * fwdInv;
          if (g_rg.outputPass == kPassNormals) {
            const float gx = sampleTrilinear(a.density, marchView(a), pd[0] + 1.5f, pd[1], pd[2], marchSmooth()) -
                             sampleTrilinear(a.density, marchView(a), pd[0] - 1.5f, pd[1], pd[2], marchSmooth());
            const float gy = sampleTrilinear(a.density, marchView(a), pd[0], pd[1] + 1.5f, pd[2], marchSmooth()) -
                             sampleTrilinear(a.density, marchView(a), pd[0], pd[1] - 1.5f, pd[2], marchSmooth());
            const float gz = sampleTrilinear(a.density, marchView(a), pd[0], pd[1], pd[2] + 1.5f, marchSmooth()) -
                             sampleTrilinear(a.density, marchView(a), pd[0], pd[1], pd[2] - 1.5f, marchSmooth());
            const float g2 = gx * gx + gy * gy + gz * gz;
            if (g2 >= 1e-12f) {
              const float inv = -rsqrtf(g2);
              const float n[3] = {gx * inv, gy * inv, gz * inv};
              px.nx += w * (n[0] * axes.right[0] + n[1] * axes.right[1] + n[2] * axes.right[2]);
              px.ny -= w * (n[0] * axes.up[0] + n[1] * axes.up[1] + n[2] * axes.up[2]);
              px.nz -= w * (n[0] * axes.forward[0] + n[1] * axes.forward[1] + n[2] * axes.forward[2]);
            }
          }
        }
        if (T < 0.005f) break;
        continue;
      }
      if ((smoke || glowOn) && d > 0.0f) {
        const SmokeValues& sv = *L.values;
        const float dm = remapOpacity(d, sv.opacityMin, sv.opacityMax, L.densityRampOn != 0, *L.densityRamp);
        const float dp = (a.densityGamma != 1.0f && a.densityGamma > 0.0f) ? powf(dm, a.densityGamma) : dm;
        const float sigma = L.smokeDensity * (1.0f - a.smokeFireInteraction * fire.amount) * dp;
        const float alpha = 1.0f - expf(-s * sigma);
        if (glowOn && fl.glowOn() != 0)
          marchGlowStep<MultiLook, Lean>(a, fl, L, hd, pd, s, d, dm, alpha, s * sigma, fade, T, H, fire);
        if (!smoke) {
          T2 *= 1.0f - alpha;
        } else {
          float col[3];
          if (flat) {
            smokeAlbedo<Lean>(a, L, pd[0], pd[1], pd[2], d, 1.0f, true, col);
          } else {
            const StepLight lit =
                lightStep<Mode, Lean>(a, L, pd[0], pd[1], pd[2], ray.d[0], ray.d[1], ray.d[2], T, fire.amount, u);
            smokeAlbedo<Lean>(a, L, pd[0], pd[1], pd[2], d, lit.visibility, false, col);
            for (int32_t c = 0; c < 3; ++c) col[c] *= lit.lit[c];
          }
          for (int32_t c = 0; c < 3; ++c) layer[c] += col[c] * T * fade * alpha;
          H += T * alpha * (1.0f - fade) * (1.0f - fire.glowCoverage) * (1.0f - fire.fireCoverage);
          T *= 1.0f - alpha;
          if (T < 0.005f) break;
        }
      }
      if (fireAbsorption(a, fl.renderFire(), s, fade, T, H, fire)) break;
    }
  }
  if (Geometry) return;
  // Sample finish.
  const float denom = 1.0f - (1.0f - fire.glowCoverage) * T * (1.0f - fire.fireCoverage);
  const float held = (H <= 0.0f || denom <= 1e-6f) ? 0.0f : renderSat(H / denom);
  const float big = fmaxf(layer[0], fmaxf(layer[1], layer[2]));
  if (big > 1.0f)
    for (int32_t c = 0; c < 3; ++c) layer[c] /= big;
  const float o = 1.0f - T * T2;
  float passAlpha = 0.0f;
  bool smokeColour = false;
  switch (g_rg.outputPass) {
    case kPassCombined: {
      const float c = fire.fireCoverage + (1.0f - fire.fireCoverage) * o * fire.glowCoverage;
      passAlpha = 1.0f - T * (1.0f - c);
      smokeColour = true;
      break;
    }
    case kPassSmoke:
      passAlpha = 1.0f - T;
      smokeColour = true;
      break;
    case kPassScatter:
    case kPassScatterMask:
      passAlpha = o * fire.glowCoverage;
      break;
    default:
      passAlpha = fire.fireCoverage;
      break;
  }
  px.alpha += (1.0f - held) * passAlpha;
  // The smoke's shadow on the card darkens it through the alpha alone.
  if (a.renderSmoke != 0 && occ.distance >= 0.0f && occ.strength > 0.0f &&
      g_rmCards[occ.card].shadowOpacity > 0.0f) {
    const float share = cardShadowShare(a, ray.o, ray.d, occ.distance, occ.card);
    px.alpha += share * (1.0f - (1.0f - held) * passAlpha) * occ.strength * g_rmCards[occ.card].shadowOpacity;
  }
  float emitted[3];
  finishEmission(a, fire, o, emitted);
  const float keep = smokeColour ? 1.0f : 0.0f;
  px.r += keep * layer[0] + emitted[0];
  px.g += keep * layer[1] + emitted[1];
  px.b += keep * layer[2] + emitted[2];
}

}  // namespace

template <int Mode, bool Detail, bool MultiLook, bool Geometry, bool Lean>
__global__ void __launch_bounds__(256, (Detail ? 1 : (MultiLook ? 2 : 3)))
    sparseRaymarchKernel(const NMB_GRID_CONSTANT RaymarchArgs a) {
  const int32_t x = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
  const int32_t y = static_cast<int32_t>(blockIdx.y * blockDim.y + threadIdx.y);
  if (x >= a.width || y >= a.rowCount) return;
  const int32_t n = Mode == 2 ? max(a.pixelSamples, 4) : max(a.pixelSamples, 1);
  // Depth runs along the unit forward axis: t x (r . forward).
  ViewAxes axes;
  const bool camera = a.cameraValid != 0;
  unitAxis(a.cameraRight, 1.0f, 0.0f, 0.0f, camera, axes.right);
  unitAxis(a.cameraUp, 0.0f, 1.0f, 0.0f, camera, axes.up);
  unitAxis(a.cameraForward, 0.0f, 0.0f, -1.0f, camera, axes.forward);
  const uint32_t row = static_cast<uint32_t>(a.firstRow + y);
  PixelSums px{0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  for (int32_t k = 0; k < n; ++k) {
    float jx, jy;
    subPixelOffset(Mode, n, k, row, static_cast<uint32_t>(x), jx, jy);
    const Ray ray = cameraRay(a, x, y, jx, jy);
    const float u = rayJitter(Mode, n, k, row, static_cast<uint32_t>(x));
    marchSample<Mode, Detail, MultiLook, Geometry, Lean>(a, ray, u, axes, px);
  }
  float* out = a.output + (static_cast<uint64_t>(y) * static_cast<uint64_t>(a.width) + static_cast<uint64_t>(x)) * 4;
  if (Geometry) {
    float v[3] = {0.0f, 0.0f, 0.0f};
    const bool covered = px.w > 1e-6f;
    if (g_rg.outputPass == kPassNormals) {
      const float n2 = px.nx * px.nx + px.ny * px.ny + px.nz * px.nz;
      if (covered && n2 >= 1e-12f) {
        const float inv = rsqrtf(n2);
        v[0] = 0.5f + 0.5f * px.nx * inv;
        v[1] = 0.5f + 0.5f * px.ny * inv;
        v[2] = 0.5f + 0.5f * px.nz * inv;
      }
    } else {
      const float scale = g_rg.depthScale > 0.0f ? g_rg.depthScale : 1.0f;
      const float Z = covered ? px.wz / px.w * scale : fmaxf(g_rg.depthNear, g_rg.depthFar);
      float z = Z;
      if (g_rg.outputPass == kPassDepth) {
        const float span = g_rg.depthFar - g_rg.depthNear;
        z = fabsf(span) <= 1e-6f ? 0.0f : renderSat((g_rg.depthFar - Z) / span);
      }
      v[0] = v[1] = v[2] = z;
    }
    out[0] = 1.0f;
    out[1] = v[0];
    out[2] = v[1];
    out[3] = v[2];
    return;
  }
  const float inv = 1.0f / static_cast<float>(n);
  out[0] = px.alpha * inv;
  out[1] = px.r * inv;
  out[2] = px.g * inv;
  out[3] = px.b * inv;
}

namespace {

using RaymarchKernelFn = void (*)(RaymarchArgs);

struct RaymarchVariantEntry {
  RaymarchVariant flags;
  RaymarchKernelFn kernel;
};

// The compiled variants <Q, A, B, C, D>.
const RaymarchVariantEntry kRaymarchVariants[] = {
    {{1, true, true, false, false}, sparseRaymarchKernel<1, true, true, false, false>},
    {{1, true, false, false, false}, sparseRaymarchKernel<1, true, false, false, false>},
    {{1, false, true, false, false}, sparseRaymarchKernel<1, false, true, false, false>},
    {{1, false, false, false, true}, sparseRaymarchKernel<1, false, false, false, true>},
    {{1, false, false, false, false}, sparseRaymarchKernel<1, false, false, false, false>},
    {{2, true, true, false, false}, sparseRaymarchKernel<2, true, true, false, false>},
    {{2, true, false, false, false}, sparseRaymarchKernel<2, true, false, false, false>},
    {{2, false, true, false, false}, sparseRaymarchKernel<2, false, true, false, false>},
    {{2, false, false, false, true}, sparseRaymarchKernel<2, false, false, false, true>},
    {{2, false, false, false, false}, sparseRaymarchKernel<2, false, false, false, false>},
    {{0, true, true, true, false}, sparseRaymarchKernel<0, true, true, true, false>},
    {{0, true, true, false, false}, sparseRaymarchKernel<0, true, true, false, false>},
    {{0, true, false, true, false}, sparseRaymarchKernel<0, true, false, true, false>},
    {{0, true, false, false, false}, sparseRaymarchKernel<0, true, false, false, false>},
    {{0, false, true, true, false}, sparseRaymarchKernel<0, false, true, true, false>},
    {{0, false, true, false, false}, sparseRaymarchKernel<0, false, true, false, false>},
    {{0, false, false, true, false}, sparseRaymarchKernel<0, false, false, true, false>},
    {{0, false, false, false, true}, sparseRaymarchKernel<0, false, false, false, true>},
    {{0, false, false, false, false}, sparseRaymarchKernel<0, false, false, false, false>},
};
constexpr int32_t kRaymarchVariantCount = static_cast<int32_t>(sizeof(kRaymarchVariants) / sizeof(kRaymarchVariants[0]));

bool sameVariant(const RaymarchVariant& x, const RaymarchVariant& y) {
  return x.mode == y.mode && x.detail == y.detail && x.multiLook == y.multiLook && x.geometry == y.geometry &&
         x.lean == y.lean;
}

}  // namespace

int32_t raymarchVariantIndex(const RaymarchVariant& v) {
  for (int32_t i = 0; i < kRaymarchVariantCount; ++i)
    if (sameVariant(kRaymarchVariants[i].flags, v)) return i;
  return -1;
}

cudaError_t launchRaymarchVariant(int32_t index, dim3 grid, dim3 block, cudaStream_t stream, const RaymarchArgs& a) {
  if (index < 0 || index >= kRaymarchVariantCount) return cudaErrorInvalidValue;
  const RaymarchKernelFn kernel = kRaymarchVariants[index].kernel;
  NMB_LAUNCH(kernel, grid, block, 0, stream)(a);
  return cudaPeekAtLastError();
}

cudaError_t uploadMarchRamps(const NMB_RampGpu* const ramps[kMarchRampCount], cudaStream_t stream) {
  cudaError_t e = cudaSuccess;
  // Order: smoke, colour range, shadow, fire, fire intensity.
  e = cudaMemcpyToSymbolAsync(g_rmSmokeRamp, ramps[0], sizeof(NMB_RampGpu), 0, cudaMemcpyHostToDevice, stream);
  if (e == cudaSuccess)
    e = cudaMemcpyToSymbolAsync(g_rmColourRange, ramps[1], sizeof(NMB_RampGpu), 0, cudaMemcpyHostToDevice, stream);
  if (e == cudaSuccess)
    e = cudaMemcpyToSymbolAsync(g_rmShadowRamp, ramps[2], sizeof(NMB_RampGpu), 0, cudaMemcpyHostToDevice, stream);
  if (e == cudaSuccess)
    e = cudaMemcpyToSymbolAsync(g_rmFireRamp, ramps[3], sizeof(NMB_RampGpu), 0, cudaMemcpyHostToDevice, stream);
  if (e == cudaSuccess)
    e = cudaMemcpyToSymbolAsync(g_rmFireIntensityRamp, ramps[4], sizeof(NMB_RampGpu), 0, cudaMemcpyHostToDevice,
                                stream);
  return e;
}
