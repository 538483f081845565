// The smoke's shadow on the occluding card of a pixel sample, after the
// march: per light, how much of it reaches the card's hit point through the
// smoke, read from the mipmapped card cone volume at the width of a cone
// that grows with distance (soft shadows from one ray), or by a plain march
// of the density with a per-sample hashed jitter that is the same for every
// pixel. Only raymarch_kernel.cu includes this header.
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "renderer/march_cards.h"
#include "renderer/raymarch_args.h"
#include "renderer/smoke_shading.h"

#if defined(NMB_DEVICE_CODE)

// Mapped smoke extinction of the density at p (0 outside the tiles).
NMB_RENDER_DI float cardShadowExtinction(const RaymarchArgs &a, float px, float py, float pz) {
  const float d = softDensityFloor(sampleTrilinear(a.density, marchView(a), px, py, pz, marchSmooth()));
  if (!(d > 0.0f)) return 0.0f;
  return a.smokeDensity * a.smoke.shadowDensity *
         remapOpacity(d, a.smoke.opacityMin, a.smoke.opacityMax, g_rg.densityRampOn != 0, g_rg.densityRamp);
}

// Cubic B-spline read of one cone level at normalised (x, y, z), from eight
// linearly filtered reads.
NMB_RENDER_DI float coneLevelBSpline(const CardConeGpu &cone, int32_t level, float x, float y, float z) {
  float c[3] = {x, y, z};
  float h0[3], h1[3], g0[3];
  for (int32_t k = 0; k < 3; ++k) {
    const float n = static_cast<float>(max(cone.size[k] >> level, 1));
    const float u = c[k] * n - 0.5f;
    const float i = floorf(u), f = u - i;
    const float w0 = (1.0f / 6.0f) * (1.0f - f) * (1.0f - f) * (1.0f - f);
    const float w1 = (1.0f / 6.0f) * (3.0f * f * f * f - 6.0f * f * f + 4.0f);
    const float w2 = (1.0f / 6.0f) * (-3.0f * f * f * f + 3.0f * f * f + 3.0f * f + 1.0f);
    const float w3 = (1.0f / 6.0f) * f * f * f;
    g0[k] = w0 + w1;
    h0[k] = (i - 0.5f + w1 / fmaxf(g0[k], 1e-20f)) / n;
    h1[k] = (i + 1.5f + w3 / fmaxf(w2 + w3, 1e-20f)) / n;
  }
  const cudaTextureObject_t tex = static_cast<cudaTextureObject_t>(cone.texture);
  const float lv = static_cast<float>(level);
  float sum = 0.0f;
#pragma unroll 1
  for (int32_t k = 0; k < 8; ++k) {
    const float wx = (k & 1) ? 1.0f - g0[0] : g0[0], wy = (k & 2) ? 1.0f - g0[1] : g0[1];
    const float wz = (k & 4) ? 1.0f - g0[2] : g0[2];
    const float v = tex3DLod<float>(tex, (k & 1) ? h1[0] : h0[0], (k & 2) ? h1[1] : h0[1], (k & 4) ? h1[2] : h0[2], lv);
    sum += wx * wy * wz * v;
  }
  return sum;
}

// Optical depth from p along unit l between distances tStart and tEnd
// through the cone volume, the cone widening with distance.
NMB_RENDER_DI float coneMarchTau(const RaymarchArgs &a, const float p[3], const float l[3], float tStart, float tEnd,
                                 int32_t limit) {
  const CardConeGpu &cone = g_cardCone;
  const float base = marchStep(a) * a.shadowStepFactor;
  float tau = 0.0f, t = tStart;
#pragma unroll 1
  for (int32_t i = 0; i < limit && t < tEnd; ++i) {
    const float h = fmaxf(base, t * cone.slope * 0.5f);
    const float tm = t + 0.5f * h;
    const float q[3] = {p[0] + l[0] * tm, p[1] + l[1] * tm, p[2] + l[2] * tm};
    const float lu = log2f(fmaxf(2.0f * tm * cone.slope, 1.0f)) - 1.35f - cone.levelBias;
    const float lc = fminf(fmaxf(lu, 0.0f), cone.topLevel);
    float x[3];
    for (int32_t k = 0; k < 3; ++k) x[k] = (q[k] - cone.origin[k] + 0.5f) * cone.inverseSize[k];
    const int32_t l0 = static_cast<int32_t>(floorf(lc));
    const float f = lc - static_cast<float>(l0);
    float v = coneLevelBSpline(cone, l0, x[0], x[1], x[2]);
    if (f > 0.0f && l0 < kCardConeTopLevel) v += f * (coneLevelBSpline(cone, l0 + 1, x[0], x[1], x[2]) - v);
    if (lu < 0.0f && cone.levelBias > 0.0f) {
      const float w = fminf(-lu / cone.levelBias, 1.0f);
      v += w * (cardShadowExtinction(a, q[0], q[1], q[2]) - v);
    }
    tau += h * fmaxf(v, 0.0f);
    if (tau > 8.0f) break;
    t += h;
  }
  return tau;
}

// Jitter j_i in [0, 1) of sample i of the plain card-shadow march.
NMB_RENDER_DI float cardShadowJitter(uint32_t i) {
  uint32_t k = i * 2246822507u + 1235974645u;
  k ^= k >> 15;
  k *= 739982445u;
  k ^= k >> 13;
  return static_cast<float>(k & 65535u) / 65536.0f;
}

// Optical depth by a plain march of the density between tStart and tEnd.
NMB_RENDER_DI float plainMarchTau(const RaymarchArgs &a, const float p[3], const float l[3], float tStart, float tEnd,
                                  int32_t limit) {
  const float base = marchStep(a) * a.shadowStepFactor;
  const float len = tEnd - tStart;
  float h = base;
  if (len / 8.0f < h) h = fmaxf(len / 8.0f, base / 8.0f);
  const int32_t n = min(static_cast<int32_t>(fminf(len / h, 1e9f)) + 1, limit);
  float tau = 0.0f;
#pragma unroll 1
  for (int32_t i = 0; i < n; ++i) {
    const float t = tStart + h * (static_cast<float>(i) + cardShadowJitter(static_cast<uint32_t>(i)));
    if (t >= tEnd) break;
    tau += h * cardShadowExtinction(a, p[0] + l[0] * t, p[1] + l[1] * t, p[2] + l[2] * t);
    if (tau > 8.0f) break;
  }
  return tau;
}

// Share of the light the smoke takes from the card's hit point at distance
// tc along the camera ray: sat(1 - S / W) over the lights that face the card.
static NMB_RENDER_NOINLINE float cardShadowShare(const RaymarchArgs &a, const float o[3], const float d[3], float tc,
                                                 int32_t card) {
  const NMB_CardGpu &c = g_rmCards[card];
  const float H[3] = {o[0] + d[0] * tc, o[1] + d[1] * tc, o[2] + d[2] * tc};
  float ext[3], mid[3];
  for (int32_t k = 0; k < 3; ++k) {
    ext[k] = a.boundsMax[k] - a.boundsMin[k];
    mid[k] = 0.5f * (a.boundsMax[k] + a.boundsMin[k]);
  }
  const float diag = sqrtf(ext[0] * ext[0] + ext[1] * ext[1] + ext[2] * ext[2]);
  const float base = marchStep(a) * a.shadowStepFactor;
  const int32_t limit =
      min(max(max(static_cast<int32_t>(fminf(diag / fmaxf(base, 1e-6f), 1e6f)) + 2, a.shadowSteps), 1), 4096);
  const bool cone = g_cardCone.on != 0 && g_cardCone.slope > 0.0f;
  const float slope = g_cardCone.on != 0 ? g_cardCone.slope : 0.0f;
  const float rel[3] = {H[0] - mid[0], H[1] - mid[1], H[2] - mid[2]};
  const float pad = 2.0f * slope * (sqrtf(rel[0] * rel[0] + rel[1] * rel[1] + rel[2] * rel[2]) + 0.5f * diag);
  const bool box = g_rmCardBoxDepth[3 * card] != 0.0f || g_rmCardBoxDepth[3 * card + 1] != 0.0f ||
                   g_rmCardBoxDepth[3 * card + 2] != 0.0f;
  float n[3] = {c.normal[0], c.normal[1], c.normal[2]};
  if (n[0] * d[0] + n[1] * d[1] + n[2] * d[2] > 0.0f)
    for (int32_t k = 0; k < 3; ++k) n[k] = -n[k];
  const int32_t lights = min(a.lights.count, kMaxSceneLights);
  float W = 0.0f, S = 0.0f;
#pragma unroll 1
  for (int32_t j = 0; j < max(lights, 1); ++j) {
    float l[3], colour[3], D = -1.0f;
    if (lights == 0) {
      for (int32_t k = 0; k < 3; ++k) {
        l[k] = a.keyDir[k];
        colour[k] = a.keyColour[k];
      }
    } else {
      const int32_t kind = a.lights.kind[j];
      if (kind == kLightAmbient) continue;
      colour[0] = a.lights.colR[j];
      colour[1] = a.lights.colG[j];
      colour[2] = a.lights.colB[j];
      if (kind == kLightDirectional) {
        l[0] = -a.lights.dirX[j];
        l[1] = -a.lights.dirY[j];
        l[2] = -a.lights.dirZ[j];
      } else {
        l[0] = a.lights.posX[j] - H[0];
        l[1] = a.lights.posY[j] - H[1];
        l[2] = a.lights.posZ[j] - H[2];
        D = sqrtf(l[0] * l[0] + l[1] * l[1] + l[2] * l[2]);
        if (D <= 1e-4f) continue;
        for (int32_t k = 0; k < 3; ++k) l[k] /= D;
      }
    }
    const float lum = renderLuminance601(colour[0], colour[1], colour[2]);
    if (!(lum > 0.0f)) continue;
    const float f = box ? cardSelfVisibility(card, H[0], H[1], H[2], l[0], l[1], l[2])
                        : fmaxf(n[0] * l[0] + n[1] * l[1] + n[2] * l[2], 0.0f);
    if (!(f > 0.0f)) continue;
    // The stretch of the light path inside the widened bounds.
    float t0 = 0.0f, t1 = D >= 0.0f ? D : 1e30f;
    for (int32_t k = 0; k < 3; ++k) {
      const float lo = a.boundsMin[k] - pad, hi = a.boundsMax[k] + pad;
      if (fabsf(l[k]) < 1e-8f) {
        if (H[k] < lo || H[k] > hi) t1 = -1.0f;
        continue;
      }
      float e0 = (lo - H[k]) / l[k], e1 = (hi - H[k]) / l[k];
      if (e0 > e1) {
        const float x = e0;
        e0 = e1;
        e1 = x;
      }
      t0 = fmaxf(t0, e0);
      t1 = fminf(t1, e1);
    }
    float T = 1.0f;
    if (t1 > t0) T = expf(-(cone ? coneMarchTau(a, H, l, t0, t1, limit) : plainMarchTau(a, H, l, t0, t1, limit)));
    W += lum * f;
    S += lum * f * T;
  }
  return W > 0.0f ? renderSat(1.0f - S / W) : 0.0f;
}

#endif  // NMB_DEVICE_CODE
