// Smoke shading of the ray march: the look of a step (one look, or the
// voxel's own look in multi-look variants), light marches toward the key and
// comp lights, the baked-shadow lookup, the Henyey-Greenstein phase with its
// back lobe, coloured absorption, ambient occlusion by single lookups, the
// comp lights (spot cone, point and falloff), the multiple-scattering fill
// and the smoke colour (ramps, colour channels, shadow ramp).
//
// Only included by the ray-march kernel's file.
#pragma once

#include "nmb_cuda.h"

#include <cstdint>

#include "renderer/look_records.h"
#include "renderer/march_cards.h"
#include "renderer/raymarch_args.h"
#include "renderer/render_globals.h"
#include "renderer/volume_sampling.h"

#if defined(NMB_DEVICE_CODE)

extern __device__ NMB_RampGpu g_rmSmokeRamp;
extern __device__ NMB_RampGpu g_rmColourRange;
extern __device__ NMB_RampGpu g_rmShadowRamp;
extern __device__ NMB_RampGpu g_rmFireRamp;
extern __device__ NMB_RampGpu g_rmFireIntensityRamp;

// Ambient-occlusion directions: the six axes, the twelve edge diagonals, the
// eight corner diagonals. Low, Medium and High take the first 6, 14 or 26.
__constant__ const float kAoDir[26][3] = {
    {1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1},
    {0.7071f, 0.7071f, 0}, {0.7071f, -0.7071f, 0}, {-0.7071f, 0.7071f, 0}, {-0.7071f, -0.7071f, 0},
    {0.7071f, 0, 0.7071f}, {0.7071f, 0, -0.7071f}, {-0.7071f, 0, 0.7071f}, {-0.7071f, 0, -0.7071f},
    {0, 0.7071f, 0.7071f}, {0, 0.7071f, -0.7071f}, {0, -0.7071f, 0.7071f}, {0, -0.7071f, -0.7071f},
    {0.5774f, 0.5774f, 0.5774f}, {0.5774f, 0.5774f, -0.5774f}, {0.5774f, -0.5774f, 0.5774f},
    {0.5774f, -0.5774f, -0.5774f}, {-0.5774f, 0.5774f, 0.5774f}, {-0.5774f, 0.5774f, -0.5774f},
    {-0.5774f, -0.5774f, 0.5774f}, {-0.5774f, -0.5774f, -0.5774f},
};

// The smoke settings one step reads.
struct StepLook {
  const float* colour;          // 3
  const SmokeValues* values;
  const DensityControlRecord* densityControl;
  const NMB_RampGpu* smokeRamp;
  const NMB_RampGpu* colourRangeRamp;
  const NMB_RampGpu* shadowRamp;
  const NMB_RampGpu* densityRamp;
  const float* tint;            // 3, null: no tint
  float smokeDensity;
  float fireRangeMin, fireRangeMax;
  int32_t smokeRampOn, colourRangeRampOn, shadowRampOn, densityRampOn;
  int32_t renderSmoke;
};

// Look index of a voxel: ids 1..17 select look id - 1, anything else look 0.
NMB_RENDER_DI int32_t lookIndexOf(uint8_t id) { return (id >= 1 && id <= kLookSlots) ? id - 1 : 0; }

template <bool MultiLook>
NMB_RENDER_DI StepLook loadStepLook(const RaymarchArgs& a, const SmokeValues& own, int32_t look) {
  StepLook s;
  if (MultiLook) {
    const LookRecord& r = g_look[look];
    const LookRampSet& ramps = g_lookRamps[look];
    s.colour = r.smokeColour;
    s.values = &r.smokeValues;
    s.densityControl = &r.densityControl;
    s.smokeRamp = &ramps.ramp[kLookRampSmoke];
    s.colourRangeRamp = &ramps.ramp[kLookRampColourRange];
    s.shadowRamp = &ramps.ramp[kLookRampShadow];
    s.densityRamp = &ramps.ramp[kLookRampDensity];
    s.tint = r.sourceTintA;
    s.smokeDensity = r.smokeDensity;
    s.fireRangeMin = r.fireRangeMin;
    s.fireRangeMax = r.fireRangeMax;
    s.smokeRampOn = r.smokeRampOn;
    s.colourRangeRampOn = r.colourRangeRampOn;
    s.shadowRampOn = r.shadowRampOn;
    s.densityRampOn = r.densityRampOn;
    s.renderSmoke = r.renderSmoke;
  } else {
    s.colour = a.smokeColour;
    s.values = &own;
    s.densityControl = &g_rg.densityControl;
    s.smokeRamp = &g_rmSmokeRamp;
    s.colourRangeRamp = &g_rmColourRange;
    s.shadowRamp = &g_rmShadowRamp;
    s.densityRamp = &g_rg.densityRamp;
    s.tint = nullptr;
    s.smokeDensity = a.smokeDensity;
    s.fireRangeMin = a.fireRangeMin;
    s.fireRangeMax = a.fireRangeMax;
    s.smokeRampOn = a.smokeRampOn;
    s.colourRangeRampOn = a.colourRangeRampOn;
    s.shadowRampOn = a.shadowRampOn;
    s.densityRampOn = g_rg.densityRampOn;
    s.renderSmoke = a.renderSmoke;
  }
  return s;
}

// The volume layout, the march step and the weight switch, read from the
// argument block where they are used rather than held in registers.
NMB_RENDER_DI TileVolumeView marchView(const RaymarchArgs& a) {
  return TileVolumeView{a.hashKeys, a.hashSlots, a.hashMask, a.tileCore, a.tileStored, a.tileValues};
}
NMB_RENDER_DI float marchStep(const RaymarchArgs& a) {
  return fmaxf(static_cast<float>(a.marchLength) / static_cast<float>(max(a.marchSteps, 1)), 0.001f);
}

// Seed of the light-march jitter from the ray jitter u.
NMB_RENDER_DI uint32_t lightSeed(float u) {
  return static_cast<uint32_t>(u * 16777216.0f) * 0x9E3779B9u + 0x6D2B79F5u;
}

// Optical depth from p along unit l toward a light at distance D (negative:
// no end), with the look's density scale, opacity range and density ramp.
NMB_RENDER_DI float marchLightTau(const RaymarchArgs& a, const StepLook& look, float px, float py, float pz,
                                  float lx, float ly, float lz, float D, uint32_t seed) {
  float sp = marchStep(a) * a.shadowStepFactor;
  int32_t n = a.shadowSteps;
  if (D > 0.0f) {
    if (D / 8.0f < sp) sp = fmaxf(D / 8.0f, sp / 8.0f);
    n = min(static_cast<int32_t>(D / sp) + 1, a.shadowSteps);
  }
  const float scale = sp * look.smokeDensity * look.values->shadowDensity;
  const float lo = look.values->opacityMin, hi = look.values->opacityMax;
  const bool rampOn = look.densityRampOn != 0;
  float tau = 0.0f;
  for (int32_t k = 0; k < n; ++k) {
    const float t = sp * (static_cast<float>(k) + stepJitter(static_cast<uint32_t>(k), seed));
    if (D > 0.0f && t >= D) break;
    const float qx = px + lx * t, qy = py + ly * t, qz = pz + lz * t;
    const TileHit h = findRenderTile(marchView(a), qx, qy, qz);
    if (h.slot < 0) {
      if (a.skipEmptyLightTiles) {
        const float exit = t + tileExitDistance(h, a.tileCore, qx, qy, qz, lx, ly, lz);
        k = max(k, static_cast<int32_t>(floorf(exit / sp)) - 1);
      }
      continue;
    }
    float d = softDensityFloor(trilinearInTile(a.density, marchView(a), h, qx, qy, qz, marchSmooth()));
    d = remapOpacity(d, lo, hi, rampOn, *look.densityRamp);
    tau += scale * d;
    if (tau > 8.0f) break;
  }
  return tau;
}

// Optical depth toward the baked light from the shadow volume (0 for a missing tile).
NMB_RENDER_DI float bakedShadowTau(const RaymarchArgs& a, float px, float py, float pz) {
  TileHit h;
  h.tx = renderFloorDiv(px, a.tileCore);
  h.ty = renderFloorDiv(py, a.tileCore);
  h.tz = renderFloorDiv(pz, a.tileCore);
  const int32_t entry = findHashEntry(makeTileKey(h.tx, h.ty, h.tz), a.hashKeys, a.hashMask);
  if (entry < 0) return 0.0f;
  h.slot = a.hashToActive[entry];
  if (h.slot < 0) return 0.0f;
  const TileVolumeView block{a.hashKeys, a.hashSlots, a.hashMask, a.tileCore, a.shadowSide, a.shadowCells};
  if (a.cubic) {
    const CubicFilter cubic{g_rg.cubicKind, g_rg.mitchellB, g_rg.mitchellC, g_rg.mitchellClamp};
    return cubicInTile(a.shadowVox, block, h, px, py, pz, cubic);
  }
  return trilinearInTile(a.shadowVox, block, h, px, py, pz, marchSmooth());
}

// Henyey-Greenstein phase for c = r . l, mixed with a backward lobe (g = -0.5)
// by half the back scatter; no 1 / (4 pi) factor.
NMB_RENDER_DI float scatterPhase(float c, float g, float back) {
  const float q = fmaxf(1.0f + g * g - 2.0f * g * c, 1e-4f);
  const float hg = (1.0f - g * g) / (q * sqrtf(q));
  if (!(back > 0.0f)) return hg;
  const float b = fminf(back, 1.0f) * 0.5f;
  const float qb = fmaxf(c + 1.25f, 1e-4f);
  return (1.0f - b) * hg + b * 0.75f / (qb * sqrtf(qb));
}

// Visibility per channel under coloured absorption.
NMB_RENDER_DI void absorbVisibility(float V, const SmokeValues& v, float out[3]) {
  if (v.absorption > 0.0f) {
    for (int32_t c = 0; c < 3; ++c) out[c] = powf(V, 1.0f + v.absorption * (1.0f - v.absorptionColour[c]));
  } else {
    out[0] = out[1] = out[2] = V;
  }
}

// Ambient occlusion by single density lookups around p.
NMB_RENDER_DI float ambientOcclusion(const RaymarchArgs& a, const StepLook& look, float px,
                                     float py, float pz, float T) {
  if (!(a.aoIntensity > 0.0f) || T < 0.05f) return 1.0f;
  const int32_t n = a.aoSamples >= 26 ? 26 : (a.aoSamples >= 14 ? 14 : 6);
  const float r = a.aoRadius;
  float sum = 0.0f;
  for (int32_t e = 0; e < n; ++e) {
    const float d = sampleTrilinear(a.density, marchView(a), px + r * kAoDir[e][0], py + r * kAoDir[e][1],
                                    pz + r * kAoDir[e][2], marchSmooth());
    sum += 1.0f - expf(-r * look.smokeDensity * d);
  }
  return 1.0f - a.aoIntensity * sum / static_cast<float>(n);
}

// Soft light of one light from n golden-angle directions around l.
NMB_RENDER_DI float scatteredLight(const RaymarchArgs& a, const StepLook& look, float px,
                                   float py, float pz, float rx, float ry, float rz, float lx, float ly, float lz,
                                   float D, float u) {
  const int32_t n = a.scatterSamples;
  const bool yAxis = fabsf(ly) < 0.9f;
  // t1 = normalize(axis x l), t2 = l x t1.
  float t1x = yAxis ? lz : 0.0f, t1y = yAxis ? 0.0f : -lz, t1z = yAxis ? -lx : ly;
  const float inv = rsqrtf(fmaxf(t1x * t1x + t1y * t1y + t1z * t1z, 1e-20f));
  t1x *= inv;
  t1y *= inv;
  t1z *= inv;
  const float t2x = ly * t1z - lz * t1y, t2y = lz * t1x - lx * t1z, t2z = lx * t1y - ly * t1x;
  float S = 0.0f;
  for (int32_t j = 0; j < n; ++j) {
    const float z = (static_cast<float>(j) + 0.5f) / static_cast<float>(n);
    const float r = sqrtf(fmaxf(1.0f - z * z, 0.0f));
    const float phi = 2.39996314f * static_cast<float>(j);
    const float cp = cosf(phi), sp = sinf(phi);
    const float dx = z * lx + r * (cp * t1x + sp * t2x);
    const float dy = z * ly + r * (cp * t1y + sp * t2y);
    const float dz = z * lz + r * (cp * t1z + sp * t2z);
    const float tau =
        marchLightTau(a, look, px, py, pz, dx, dy, dz, D, lightSeed(u + 0.137f * static_cast<float>(j)));
    S += scatterPhase(rx * dx + ry * dy + rz * dz, a.anisotropy, a.backScatter) * expf(-tau);
  }
  return n > 0 ? S / static_cast<float>(n) : 0.0f;
}

// Light arriving at a step: lit colour and the scalar visibility Vs.
struct StepLight {
  float lit[3];
  float visibility;
};

// Lighting of one step at p for the ray direction r, transmittance T, fire
// amount F. The comp lights, or the key light alone when there are none, run
// through one loop (index -1 is the key light); every term goes straight
// into the lit sum, so only the unshadowed sum waits for the fast fill.
template <int Mode, bool Lean>
NMB_RENDER_DI StepLight lightStep(const RaymarchArgs& a, const StepLook& look, float px, float py, float pz, float rx,
                                  float ry, float rz, float T, float F, float u) {
  StepLight out;
  const bool baked = a.bakedShadowsOn != 0 && a.shadowVox != nullptr && a.hashToActive != nullptr;
  const float AO = ambientOcclusion(a, look, px, py, pz, T);
  const bool fastFill = Mode == 0 || a.scatterSamples < 1;
  float lit[3] = {0.0f, 0.0f, 0.0f}, unshadowed[3] = {0.0f, 0.0f, 0.0f};
  float visMax = 0.0f;
  bool counted = false;
  const int32_t count = min(max(a.lights.count, 0), kMaxSceneLights);
  const int32_t first = count >= 1 ? 0 : -1;
#pragma unroll 1
  for (int32_t i = first; i < max(count, 0); ++i) {
    const bool key = i < 0;
    const int32_t j = key ? 0 : i;
    const float cr = key ? a.keyColour[0] : a.lights.colR[j];
    const float cg = key ? a.keyColour[1] : a.lights.colG[j];
    const float cb = key ? a.keyColour[2] : a.lights.colB[j];
    const int32_t kind = key ? kLightDirectional : a.lights.kind[j];
    if (kind == kLightAmbient) {
      lit[0] += AO * cr;
      lit[1] += AO * cg;
      lit[2] += AO * cb;
      continue;
    }
    float lx, ly, lz, D = -1.0f;
    if (key) {
      lx = a.keyDir[0];
      ly = a.keyDir[1];
      lz = a.keyDir[2];
    } else if (kind == kLightDirectional) {
      lx = -a.lights.dirX[j];
      ly = -a.lights.dirY[j];
      lz = -a.lights.dirZ[j];
    } else {
      lx = a.lights.posX[j] - px;
      ly = a.lights.posY[j] - py;
      lz = a.lights.posZ[j] - pz;
      D = sqrtf(lx * lx + ly * ly + lz * lz);
      const float inv = D > 1e-4f ? 1.0f / D : 0.0f;
      lx *= inv;
      ly *= inv;
      lz *= inv;
    }
    float f = 1.0f;
    if (!key && kind != kLightDirectional) {
      const float radius = a.lights.falloffStart[j];
      if (a.lights.falloffKind[j] == 2) {
        const float r1 = fmaxf(radius, 1.0f);
        if (D > r1) f = (r1 / D) * (r1 / D);
      } else if (a.lights.falloffKind[j] == 1 && D > radius) {
        const float len = a.lights.falloffLength[j];
        f = len > 0.0f ? fmaxf(1.0f - (D - radius) / len, 0.0f) : 0.0f;
      }
      if (kind == kLightSpot) {
        const float c = -(lx * a.lights.dirX[j] + ly * a.lights.dirY[j] + lz * a.lights.dirZ[j]);
        const float cosOuter = a.lights.spotCosHalfAngle[j];
        const float feather = a.lights.spotFeather[j];
        if (c < cosOuter) continue;
        if (feather > 0.001f) {
          const float inner = cosOuter + (1.0f - cosOuter) * feather;
          if (c < inner) {
            const float w = (c - cosOuter) / fmaxf(inner - cosOuter, 1e-4f);
            f *= w * w * (3.0f - 2.0f * w);
          }
        }
      }
    }
    if (f <= 0.0f) continue;
    const float P = scatterPhase(rx * lx + ry * ly + rz * lz, a.anisotropy, a.backScatter);
    const bool strong = key || f * fmaxf(cr, fmaxf(cg, cb)) >= 0.01f;
    float V = 1.0f;
    if (key || (T >= 0.05f && strong && a.lights.castsShadows[j] != 0)) {
      if (baked && (key || a.lights.ownLight[j] != 0)) {
        V = expf(-fmaxf(bakedShadowTau(a, px, py, pz), 0.0f));
      } else {
        V = expf(-marchLightTau(a, look, px, py, pz, lx, ly, lz, D, lightSeed(u))) *
            cardLightTransmittance(px, py, pz, lx, ly, lz, D);
      }
    }
    if (!key) {
      const float k = a.lights.shadowStrength[j];
      if (k < 1.0f) V = V + (1.0f - V) * (1.0f - k);
    }
    float Vc[3];
    absorbVisibility(V, *look.values, Vc);
    float w = f;  // weight of the light colour in the lit sum beside the absorbed direct term
    float g = 0.0f;
    if (!Lean && !key && a.internalGlow > 0.0f) {
      const float pen = 1.0f - a.lightPenetration;
      g = a.internalGlow * f * (pen == 0.0f ? 1.0f : powf(V, pen));
    }
    if (!fastFill && T >= 0.05f && strong)
      w = a.scatterFill * AO * f * scatteredLight(a, look, px, py, pz, rx, ry, rz, lx, ly, lz, D, u);
    else
      w = 0.0f;
    lit[0] += (f * P * Vc[0] + g + w) * cr;
    lit[1] += (f * P * Vc[1] + g + w) * cg;
    lit[2] += (f * P * Vc[2] + g + w) * cb;
    unshadowed[0] += f * cr;
    unshadowed[1] += f * cg;
    unshadowed[2] += f * cb;
    visMax = fmaxf(visMax, V);
    counted = true;
  }
  if (count < 1)
    for (int32_t c = 0; c < 3; ++c) lit[c] += AO * a.ambientColour[c];
  const float Vs = counted ? visMax : 1.0f;
  if (fastFill) {
    const float v = fmaxf(Vs, 1e-4f), sp = a.scatterSpread;
    const float w = a.scatterFill * AO * (0.4f * powf(v, sp) + 0.16f * powf(v, sp * sp));
    for (int32_t c = 0; c < 3; ++c) lit[c] += unshadowed[c] * w;
  }
  const float thin = g_rg.fixedSwitches[3] != 0 ? 1.0f - F : 1.0f;  // byte 1492: fire thins the lighting
  for (int32_t c = 0; c < 3; ++c) out.lit[c] = thin * lit[c];
  out.visibility = Vs;
  return out;
}

// Smoke colour (albedo) of a step at p with density d.
template <bool Lean>
NMB_RENDER_DI void smokeAlbedo(const RaymarchArgs& a, const StepLook& look, float px,
                               float py, float pz, float d, float Vs, bool flat, float out[3]) {
  const SmokeValues& v = *look.values;
  out[0] = look.colour[0];
  out[1] = look.colour[1];
  out[2] = look.colour[2];
  bool channels = false;
  if (!Lean && a.hasColour != 0) {
    channels = true;
    const float r = sampleTrilinear(a.colour[0], marchView(a), px, py, pz, marchSmooth());
    const float g = sampleTrilinear(a.colour[1], marchView(a), px, py, pz, marchSmooth());
    const float b = sampleTrilinear(a.colour[2], marchView(a), px, py, pz, marchSmooth());
    if (fmaxf(r, fmaxf(g, b)) > 0.001f) {
      out[0] = fminf(r, 1.0f);
      out[1] = fminf(g, 1.0f);
      out[2] = fminf(b, 1.0f);
    }
  }
  if (!channels && v.colourSource != 1 && look.smokeRampOn != 0) {
    float x;
    if (v.colourSource == 2) {
      const bool own = v.colourRangeMax > v.colourRangeMin;
      const float lo = own ? v.colourRangeMin : v.opacityMin, hi = own ? v.colourRangeMax : v.opacityMax;
      x = (d - lo) / fmaxf(hi - lo, 0.001f);
    } else {
      const float temp = sampleTrilinear(a.temperature, marchView(a), px, py, pz, marchSmooth());
      x = (temp - look.fireRangeMin) / fmaxf(look.fireRangeMax - look.fireRangeMin, 0.001f);
    }
    x = renderSat(x);
    if (look.colourRangeRampOn != 0) {
      float c[3];
      evalRamp(*look.colourRangeRamp, x, c);
      x = renderSat((c[0] == c[1] && c[1] == c[2]) ? c[0] : renderLuminance601(c[0], c[1], c[2]));
    }
    evalRamp(*look.smokeRamp, x, out);
  }
  if (look.tint != nullptr)
    for (int32_t c = 0; c < 3; ++c) out[c] *= look.tint[c];
  if (look.shadowRampOn != 0 && !flat) {
    float s[3];
    evalRamp(*look.shadowRamp, Vs, s);
    for (int32_t c = 0; c < 3; ++c) out[c] *= s[c];
  }
}

#endif  // NMB_DEVICE_CODE
