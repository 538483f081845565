// Cards in the ray march: the card constants in their device globals, the
// camera-ray hit that picks the occluder of a pixel sample, the cards'
// transmittance of every light path ("Shadow the Smoke") and the card's
// visibility of a light past its own shape. The entry points are out of
// line so the march keeps its registers; each file that includes this header
// compiles them within its own kernels' register limits. The globals live in
// march_cards.cu.
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "renderer/card_records.h"
#include "renderer/volume_sampling.h"

#if defined(NMB_DEVICE_CODE)

extern __device__ NMB_CardGpu g_rmCards[kRenderCards];
extern __device__ float g_rmCardBoxDepth[kRenderCards * 3];
extern __device__ float g_rmCardMeshShape[kRenderCards * 2];
extern __device__ float g_rmCardShadowSmoke;
extern __device__ float g_rmCardSmokeConeTan;
extern __device__ float g_rmCardSmokeMinRadius;
extern __device__ float g_rmCardSmokeMinTransmit;
extern __device__ CardMatteChain g_rmCardMattes[kRenderCards];
extern __device__ CardConeGpu g_cardCone;

// Occluder of a camera ray: distance (negative: none), strength and card.
struct MarchOccluder {
  float distance;
  float strength;
  int32_t card;
};

// ---- the card functions ----------------------------------------------------------

NMB_RENDER_DI float dot3(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Bilinear read of a w x h float matte at texel coordinates (x, y), clamped
// to the matte.
NMB_RENDER_DI float matteClamped(const float *m, int32_t w, int32_t h, float x, float y) {
  x = fminf(fmaxf(x, 0.0f), static_cast<float>(w - 1));
  y = fminf(fmaxf(y, 0.0f), static_cast<float>(h - 1));
  const int32_t x0 = min(static_cast<int32_t>(floorf(x)), w - 1), y0 = min(static_cast<int32_t>(floorf(y)), h - 1);
  const int32_t x1 = min(x0 + 1, w - 1), y1 = min(y0 + 1, h - 1);
  const float fx = x - static_cast<float>(x0), fy = y - static_cast<float>(y0);
  const float a = m[y0 * w + x0] * (1.0f - fx) + m[y0 * w + x1] * fx;
  const float b = m[y1 * w + x0] * (1.0f - fx) + m[y1 * w + x1] * fx;
  return a * (1.0f - fy) + b * fy;
}

// Bilinear read of level k of a matte chain at texel coordinates whose
// centres sit at i + 0.5; texels outside the level count 0.
NMB_RENDER_DI float chainTexel(const float *m, int32_t w, int32_t h, int32_t x, int32_t y) {
  return (x < 0 || y < 0 || x >= w || y >= h) ? 0.0f : m[y * w + x];
}
NMB_RENDER_DI float chainLevel(const CardMatteChain &c, int32_t k, float u01, float v01) {
  const float *m = reinterpret_cast<const float *>(c.level[k]);
  const int32_t w = c.width[k], h = c.height[k];
  const float x = fminf(fmaxf(u01 * static_cast<float>(w) - 0.5f, -2.0f), static_cast<float>(w) + 1.0f);
  const float y = fminf(fmaxf(v01 * static_cast<float>(h) - 0.5f, -2.0f), static_cast<float>(h) + 1.0f);
  const float fx0 = floorf(x), fy0 = floorf(y);
  const int32_t x0 = static_cast<int32_t>(fx0), y0 = static_cast<int32_t>(fy0);
  const float fx = x - fx0, fy = y - fy0;
  const float a = chainTexel(m, w, h, x0, y0) * (1.0f - fx) + chainTexel(m, w, h, x0 + 1, y0) * fx;
  const float b = chainTexel(m, w, h, x0, y0 + 1) * (1.0f - fx) + chainTexel(m, w, h, x0 + 1, y0 + 1) * fx;
  return a * (1.0f - fy) + b * fy;
}
// The chain read at a fractional level: level k blended with k + 1.
NMB_RENDER_DI float chainSample(const CardMatteChain &c, float level, float u01, float v01) {
  level = fminf(fmaxf(level, 0.0f), static_cast<float>(c.count - 1));
  const int32_t k = min(static_cast<int32_t>(floorf(level)), c.count - 1);
  const float f = level - static_cast<float>(k);
  const float v0 = chainLevel(c, k, u01, v01);
  if (k + 1 >= c.count || f <= 0.0f) return v0;
  return v0 * (1.0f - f) + chainLevel(c, k + 1, u01, v01) * f;
}

// Card i's box frame: unit axes U, V, D / 2, half lengths and box centre.
struct CardBox {
  float axis[3][3];
  float half[3];
  float centre[3];
};

// False for a flat card (zero depth vector) or a degenerate box.
NMB_RENDER_DI bool cardBox(int32_t i, CardBox &b, bool &flat) {
  const NMB_CardGpu &c = g_rmCards[i];
  const float D[3] = {g_rmCardBoxDepth[3 * i], g_rmCardBoxDepth[3 * i + 1], g_rmCardBoxDepth[3 * i + 2]};
  flat = D[0] == 0.0f && D[1] == 0.0f && D[2] == 0.0f;
  if (flat) return false;
  const float *src[3] = {c.halfU, c.halfV, D};
  const float scale[3] = {1.0f, 1.0f, 0.5f};
  for (int32_t a = 0; a < 3; ++a) {
    const float len = sqrtf(dot3(src[a], src[a]));
    b.half[a] = len * scale[a];
    if (b.half[a] < 1e-6f) return false;
    for (int32_t k = 0; k < 3; ++k) b.axis[a][k] = src[a][k] / len;
  }
  for (int32_t k = 0; k < 3; ++k) b.centre[k] = c.centre[k] + 0.5f * D[k];
  return true;
}

// Plane hit of a flat card: distance (-1: none) and the rectangle
// coordinates (s, r), which run -1..1 across the card.
NMB_RENDER_DI float flatCardHit(const NMB_CardGpu &c, const float o[3], const float d[3], float &s, float &r) {
  const float dn = dot3(d, c.normal);
  if (fabsf(dn) < 1e-8f) return -1.0f;
  const float co[3] = {c.centre[0] - o[0], c.centre[1] - o[1], c.centre[2] - o[2]};
  const float t = dot3(co, c.normal) / dn;
  const float u2 = dot3(c.halfU, c.halfU), v2 = dot3(c.halfV, c.halfV);
  if (u2 < 1e-12f || v2 < 1e-12f) return -1.0f;
  const float h[3] = {o[0] + d[0] * t - c.centre[0], o[1] + d[1] * t - c.centre[1], o[2] + d[2] * t - c.centre[2]};
  s = dot3(h, c.halfU) / u2;
  r = dot3(h, c.halfV) / v2;
  return t;
}

NMB_RENDER_DI float occluderBoxMaskSweepInline(int32_t card, float ou, float ov, float ow, float du, float dv, float dw,
                                               float lu, float lv, float lw, float t0, float t1, float *coverage) {
  *coverage = 0.0f;
  t0 = fmaxf(t0, 0.0f);
  if (fabsf(dw) < 1e-8f) {
    if (fabsf(ow) > lw) return -1.0f;
  } else {
    float a = (-lw - ow) / dw, b = (lw - ow) / dw;
    if (a > b) {
      const float x = a;
      a = b;
      b = x;
    }
    t0 = fmaxf(t0, a);
    t1 = fminf(t1, b);
  }
  if (!(t0 <= t1)) return -1.0f;
  const NMB_CardGpu &c = g_rmCards[card];
  const float *m = reinterpret_cast<const float *>(c.matte);
  const int32_t w = c.matteWidth, h = c.matteHeight;
  const float len = t1 - t0;
  const float su = static_cast<float>(w - 1) * 0.5f, sv = static_cast<float>(h - 1) * 0.5f;
  const float want = 2.0f * fmaxf(fabsf(du) * len / lu * su, fabsf(dv) * len / lv * sv);
  const int32_t n = static_cast<int32_t>(fminf(fmaxf(ceilf(want), 1.0f), 256.0f));
  float best = 0.0f, bestT = -1.0f, prevT = t0;
#pragma unroll 1
  for (int32_t i = 0; i <= n; ++i) {
    const float t = t0 + len * static_cast<float>(i) / static_cast<float>(n);
    const float v = matteClamped(m, w, h, ((ou + t * du) / lu + 1.0f) * su, ((ov + t * dv) / lv + 1.0f) * sv);
    if (v >= 0.5f) {
      if (i == 0) {
        *coverage = 1.0f;
        return t;
      }
      // The 0.5 crossing between the previous sample and this one.
      float lo = prevT, hi = t;
#pragma unroll 1
      for (int32_t k = 0; k < 4; ++k) {
        const float mid = 0.5f * (lo + hi);
        const float vm = matteClamped(m, w, h, ((ou + mid * du) / lu + 1.0f) * su, ((ov + mid * dv) / lv + 1.0f) * sv);
        if (vm >= 0.5f)
          hi = mid;
        else
          lo = mid;
      }
      *coverage = 1.0f;
      return 0.5f * (lo + hi);
    }
    if (v > best) {
      best = v;
      bestT = t;
    }
    prevT = t;
  }
  if (best <= 0.0f) return -1.0f;
  *coverage = fminf(best, 1.0f);
  return bestT;
}

// Signed distance of a mesh shape at q in the card's box frame.
NMB_RENDER_DI float meshDistance(int32_t kind, float parameter, float qu, float qv, float qw, float lu, float lv,
                                 float lw) {
  const float R = sqrtf(lu * lw);
  const float rho = R * sqrtf((qu / lu) * (qu / lu) + (qw / lw) * (qw / lw));
  if (kind == 1) {
    const float a = qu / lu, b = qv / lv, c = qw / lw;
    const float k0 = sqrtf(a * a + b * b + c * c);
    const float e = qu / (lu * lu), f = qv / (lv * lv), g = qw / (lw * lw);
    const float k1 = sqrtf(e * e + f * f + g * g);
    return k1 <= 1e-6f ? (k0 - 1.0f) * fminf(lu, fminf(lv, lw)) : k0 * (k0 - 1.0f) / k1;
  }
  if (kind == 2) {
    const float a = rho - R, b = fabsf(qv) - lv;
    const float oa = fmaxf(a, 0.0f), ob = fmaxf(b, 0.0f);
    return sqrtf(oa * oa + ob * ob) + fminf(fmaxf(a, b), 0.0f);
  }
  if (kind == 4) {
    const float m = fmaxf(parameter * R, 1e-4f);
    const float major = R - parameter * R;
    const float scale = m / fmaxf(lv, 1e-4f);
    const float x = rho - major, y = qv * scale;
    return (sqrtf(x * x + y * y) - m) * fminf(lv / m, 1.0f);
  }
  // Capped cone along V.
  const float r1 = parameter >= 0.0f ? fminf(parameter, 1.0f) * R : R;
  const float r2 = parameter >= 0.0f ? R : fminf(-parameter, 1.0f) * R;
  const float k2u = r2 - r1, k2v = 2.0f * lv;
  const float caU = rho - fminf(rho, qv < 0.0f ? r1 : r2), caV = fabsf(qv) - lv;
  const float w = renderSat(((r2 - rho) * k2u + (lv - qv) * k2v) / (k2u * k2u + k2v * k2v));
  const float cbU = rho - r2 + k2u * w, cbV = qv - lv + k2v * w;
  const float dist = sqrtf(fminf(caU * caU + caV * caV, cbU * cbU + cbV * cbV));
  return (cbU < 0.0f && caV < 0.0f) ? -dist : dist;
}

NMB_RENDER_DI float occluderMeshSweepInline(int32_t kind, float parameter, float ou, float ov, float ow, float du,
                                            float dv, float dw, float lu, float lv, float lw, float t0, float t1,
                                            float slope, float *coverage) {
  *coverage = 0.0f;
  const float R = sqrtf(lu * lw);
  if (t0 <= 0.0f && meshDistance(kind, parameter, ou, ov, ow, lu, lv, lw) <= 0.0f) {
    *coverage = 1.0f;
    return 0.0f;
  }
  float t = fmaxf(t0, 0.0f);
  float bestRatio = 1e30f, bestT = -1.0f;
#pragma unroll 1
  for (int32_t i = 0; i < 96 && t <= t1; ++i) {
    const float s = meshDistance(kind, parameter, ou + du * t, ov + dv * t, ow + dw * t, lu, lv, lw);
    const float w = slope * t;
    if (s <= 0.25f * w + 0.001f * R) {
      *coverage = 1.0f;
      return t;
    }
    if (w > 0.0f && s / w < bestRatio) {
      bestRatio = s / w;
      bestT = t;
    }
    t += fmaxf(0.9f * s, 0.001f * R);
  }
  if (bestRatio < 0.5f) {
    *coverage = renderSat(0.5f - bestRatio);
    return bestT;
  }
  return -1.0f;
}

NMB_RENDER_DI float cardShapeHitInline(int32_t i, float ox, float oy, float oz, float dx, float dy, float dz, float sf,
                                       float *coverage) {
  *coverage = 0.0f;
  const NMB_CardGpu &c = g_rmCards[i];
  const float o[3] = {ox, oy, oz}, d[3] = {dx, dy, dz};
  CardBox b;
  bool flat = false;
  if (!cardBox(i, b, flat)) {
    if (!flat) return -1.0f;
    float s = 0.0f, r = 0.0f;
    const float t = flatCardHit(c, o, d, s, r);
    if (t < 0.0f || fmaxf(fabsf(s), fabsf(r)) > 1.0f) return -1.0f;
    if (c.matte != 0 && c.matteWidth >= 1 && c.matteHeight >= 1)
      *coverage = matteClamped(reinterpret_cast<const float *>(c.matte), c.matteWidth, c.matteHeight,
                               (s + 1.0f) * 0.5f * static_cast<float>(c.matteWidth - 1),
                               (r + 1.0f) * 0.5f * static_cast<float>(c.matteHeight - 1));
    else
      *coverage = 1.0f;
    return t;
  }
  const float rel[3] = {o[0] - b.centre[0], o[1] - b.centre[1], o[2] - b.centre[2]};
  const float pad = sf * sqrtf(dot3(rel, rel));
  float oa[3], da[3];
  float t0 = -1e30f, t1 = 1e30f;
  int32_t entry = -1;
  for (int32_t a = 0; a < 3; ++a) {
    oa[a] = dot3(rel, b.axis[a]);
    da[a] = dot3(d, b.axis[a]);
    const float L = b.half[a] + pad;
    if (fabsf(da[a]) < 1e-8f) {
      if (fabsf(oa[a]) > L) return -1.0f;
      continue;
    }
    float lo = (-L - oa[a]) / da[a], hi = (L - oa[a]) / da[a];
    if (lo > hi) {
      const float x = lo;
      lo = hi;
      hi = x;
    }
    if (lo > t0) {
      t0 = lo;
      entry = a;
    }
    t1 = fminf(t1, hi);
  }
  if (fmaxf(t0, 0.0f) > t1) return -1.0f;
  const int32_t kind = static_cast<int32_t>(g_rmCardMeshShape[2 * i]);
  if (kind != 0)
    return occluderMeshSweepInline(kind, g_rmCardMeshShape[2 * i + 1], oa[0], oa[1], oa[2], da[0], da[1], da[2],
                                   b.half[0], b.half[1], b.half[2], t0, t1, sf, coverage);
  if (c.matte != 0 && c.matteWidth >= 2 && c.matteHeight >= 2)
    return occluderBoxMaskSweepInline(i, oa[0], oa[1], oa[2], da[0], da[1], da[2], b.half[0], b.half[1], b.half[2], t0,
                                      t1, coverage);
  if (t0 <= 0.0f) {
    *coverage = 1.0f;
    return 0.0f;
  }
  // Solid box: soft by how far inside its edges the entry point lies.
  float e = 1e30f;
  for (int32_t a = 0; a < 3; ++a) {
    if (a == entry) continue;
    const float x = oa[a] + t0 * da[a];
    if ((x > 0.0f && da[a] > 0.0f) || (x < 0.0f && da[a] < 0.0f)) e = fminf(e, b.half[a] - fabsf(x));
  }
  const float width = sf * t0;
  *coverage = width > 0.0f ? renderSat(e / width + 0.5f) : (e >= 0.0f ? 1.0f : 0.0f);
  return t0;
}

// The nearest card of positive strength along the ray from o in unit
// direction d; sf is the pixel footprint per voxel of distance (0: none).
static NMB_RENDER_NOINLINE MarchOccluder cardRayOccluder(float ox, float oy, float oz, float dx, float dy, float dz,
                                                         float sf) {
  MarchOccluder best{-1.0f, 0.0f, -1};
#pragma unroll 1
  for (int32_t i = 0; i < kRenderCards; ++i) {
    const NMB_CardGpu &c = g_rmCards[i];
    if (c.on == 0 || !(c.occluderOpacity > 0.0f)) continue;
    float coverage = 0.0f;
    const float t = cardShapeHitInline(i, ox, oy, oz, dx, dy, dz, sf, &coverage);
    const float strength = renderSat(coverage * c.occluderOpacity);
    if (t >= 0.0f && strength > 0.0f && (best.distance < 0.0f || t < best.distance)) {
      best.distance = t;
      best.strength = strength;
      best.card = i;
    }
  }
  return best;
}

NMB_RENDER_DI float cardSilhouetteSoftCoverageInline(int32_t card, float px, float py, float pz, float dx, float dy,
                                                     float dz, float coneTan, float *distance) {
  *distance = -1.0f;
  const CardMatteChain &chain = g_rmCardMattes[card];
  CardBox b;
  bool flat = false;
  if (chain.count < 1 || !cardBox(card, b, flat)) return 0.0f;
  const float rel[3] = {px - b.centre[0], py - b.centre[1], pz - b.centre[2]};
  const float d[3] = {dx, dy, dz};
  const float minRadius = g_rmCardSmokeMinRadius;
  const float widen = fmaxf(coneTan * sqrtf(dot3(rel, rel)), minRadius);
  float oa[3], da[3];
  float t0 = 0.0f, t1 = 1e30f;
  for (int32_t a = 0; a < 3; ++a) {
    oa[a] = dot3(rel, b.axis[a]);
    da[a] = dot3(d, b.axis[a]);
    const float L = b.half[a] + (a < 2 ? widen : 0.0f);
    if (fabsf(da[a]) < 1e-8f) {
      if (fabsf(oa[a]) > L) return 0.0f;
      continue;
    }
    float lo = (-L - oa[a]) / da[a], hi = (L - oa[a]) / da[a];
    if (lo > hi) {
      const float x = lo;
      lo = hi;
      hi = x;
    }
    t0 = fmaxf(t0, lo);
    t1 = fminf(t1, hi);
  }
  if (t0 > t1) return 0.0f;
  const float texPerVoxel = 2.0f * fmaxf(static_cast<float>(chain.width[0]) / (2.0f * b.half[0]),
                                         static_cast<float>(chain.height[0]) / (2.0f * b.half[1]));
  const float len = t1 - t0;
  const float want = texPerVoxel * fmaxf(fabsf(da[0]), fabsf(da[1])) * len;
  const int32_t n = static_cast<int32_t>(fminf(fmaxf(ceilf(want), 1.0f), 256.0f));
  float best = 0.0f;
#pragma unroll 1
  for (int32_t i = 0; i <= n; ++i) {
    const float t = t0 + len * static_cast<float>(i) / static_cast<float>(n);
    const float level = log2f(fmaxf(texPerVoxel * fmaxf(coneTan * t, minRadius), 1.0f));
    const float u01 = ((oa[0] + t * da[0]) / b.half[0] + 1.0f) * 0.5f;
    const float v01 = ((oa[1] + t * da[1]) / b.half[1] + 1.0f) * 0.5f;
    const float v = chainSample(chain, level, u01, v01);
    if (v > best) {
      best = v;
      *distance = t;
    }
  }
  return fminf(best, 1.0f);
}

// Transmittance of the light reaching p from direction d through all cards;
// maxDistance < 0 means no end.
static NMB_RENDER_NOINLINE float cardLightTransmittance(float px, float py, float pz, float dx, float dy, float dz,
                                                        float maxDistance) {
  if (!(g_rmCardShadowSmoke > 0.0f)) return 1.0f;
  const float coneTan = g_rmCardSmokeConeTan, minRadius = g_rmCardSmokeMinRadius;
  const float p[3] = {px, py, pz}, d[3] = {dx, dy, dz};
  float T = 1.0f;
#pragma unroll 1
  for (int32_t i = 0; i < kRenderCards; ++i) {
    const NMB_CardGpu &c = g_rmCards[i];
    if (c.on == 0) continue;
    float cov = 0.0f;
    CardBox b;
    bool flat = false;
    const bool box = cardBox(i, b, flat);
    const bool hasMatte = c.matte != 0 && c.matteWidth >= 2 && c.matteHeight >= 2;
    if (flat) {
      float s = 0.0f, r = 0.0f;
      const float t = flatCardHit(c, p, d, s, r);
      if (!(t > 0.0f) || (maxDistance >= 0.0f && t > maxDistance)) continue;
      const float lu = sqrtf(dot3(c.halfU, c.halfU)), lv = sqrtf(dot3(c.halfV, c.halfV));
      const float radius = fmaxf(coneTan * t, minRadius);
      if (hasMatte) {
        const CardMatteChain &chain = g_rmCardMattes[i];
        if (chain.count >= 1) {
          const float level = log2f(fmaxf(2.0f * radius *
                                              fmaxf(static_cast<float>(c.matteWidth) / (2.0f * lu),
                                                    static_cast<float>(c.matteHeight) / (2.0f * lv)),
                                          1.0f));
          cov = chainSample(chain, level, (s + 1.0f) * 0.5f, (r + 1.0f) * 0.5f);
        }
      } else {
        const float a = (fabsf(s) - 1.0f) * lu, e2 = (fabsf(r) - 1.0f) * lv;
        const float oa = fmaxf(a, 0.0f), ob = fmaxf(e2, 0.0f);
        const float e = sqrtf(oa * oa + ob * ob) + fminf(fmaxf(a, e2), 0.0f);
        const float x = renderSat(0.5f - e / (2.0f * radius));
        cov = x * x * (3.0f - 2.0f * x);
      }
    } else if (!box) {
      continue;
    } else {
      float t = -1.0f;
      if (hasMatte && static_cast<int32_t>(g_rmCardMeshShape[2 * i]) == 0) {
        cov = cardSilhouetteSoftCoverageInline(i, px, py, pz, dx, dy, dz, coneTan, &t);
      } else {
        const float rel[3] = {px - b.centre[0], py - b.centre[1], pz - b.centre[2]};
        const float slope = 2.0f * fmaxf(coneTan, minRadius / fmaxf(sqrtf(dot3(rel, rel)), 1.0f));
        t = cardShapeHitInline(i, px, py, pz, dx, dy, dz, slope, &cov);
      }
      if (t < 0.0f || (maxDistance >= 0.0f && t > maxDistance)) continue;
    }
    T *= 1.0f - renderSat(cov * c.occluderOpacity);
  }
  return fmaxf(T, g_rmCardSmokeMinTransmit);
}

// Share of the light from direction d that reaches p on card i past the
// card's own shape (1 = unblocked).
static NMB_RENDER_NOINLINE float cardSelfVisibility(int32_t card, float px, float py, float pz, float dx, float dy,
                                                    float dz) {
  float cov = 0.0f;
  const float t = cardShapeHitInline(card, px + dx, py + dy, pz + dz, dx, dy, dz, 0.0f, &cov);
  return t < 0.0f ? 1.0f : 1.0f - renderSat(cov);
}

// The out-of-line entry points of the pieces above; the card functions
// themselves inline them, so none of them makes a call.

// Hit distance of a ray in the card's box frame with the matte extruded
// through the box depth; -1 for none.
static NMB_RENDER_NOINLINE float occluderBoxMaskSweep(int32_t card, float ou, float ov, float ow, float du, float dv,
                                                      float dw, float lu, float lv, float lw, float t0, float t1,
                                                      float *coverage) {
  return occluderBoxMaskSweepInline(card, ou, ov, ow, du, dv, dw, lu, lv, lw, t0, t1, coverage);
}
// Hit distance of a ray with the mesh shape inside the card box; -1 for none.
static NMB_RENDER_NOINLINE float occluderMeshSweep(int32_t kind, float parameter, float ou, float ov, float ow,
                                                   float du, float dv, float dw, float lu, float lv, float lw, float t0,
                                                   float t1, float slope, float *coverage) {
  return occluderMeshSweepInline(kind, parameter, ou, ov, ow, du, dv, dw, lu, lv, lw, t0, t1, slope, coverage);
}
// Hit distance (-1: none) of the ray with card i's own shape and its coverage
// there; sf widens box cards by sf x distance and softens their edges.
static NMB_RENDER_NOINLINE float cardShapeHit(int32_t i, float ox, float oy, float oz, float dx, float dy, float dz,
                                              float sf, float *coverage) {
  return cardShapeHitInline(i, ox, oy, oz, dx, dy, dz, sf, coverage);
}
// Soft coverage in 0..1 of a light ray from p by a box card's matte; *distance
// is where the largest value lies (-1: none).
static NMB_RENDER_NOINLINE float cardSilhouetteSoftCoverage(int32_t card, float px, float py, float pz, float dx,
                                                            float dy, float dz, float coneTan, float *distance) {
  return cardSilhouetteSoftCoverageInline(card, px, py, pz, dx, dy, dz, coneTan, distance);
}

#endif  // NMB_DEVICE_CODE
