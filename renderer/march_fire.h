// Fire and emission of the ray march: the emitted light of a step (fire
// mask, density coupling, fuel gate, eighth sub-steps near fire, ramp or
// blackbody colour, self-absorbed emission and fire coverage), the glow of
// fire light scattered in the smoke (from the multiple-scattering field, the
// fire irradiance volume or the local emission field), the fire's own
// absorption, and the sample finish of the emission: pass weights, the
// highlight tone map with hue preservation and the card-visible share.
//
// Only included by the ray-march kernel's file, after smoke_shading.h.
#pragma once

#include "nmb_cuda.h"

#include <cstdint>

#include "renderer/blackbody.h"
#include "renderer/look_records.h"
#include "renderer/raymarch_args.h"
#include "renderer/render_globals.h"
#include "renderer/scatter_field.h"
#include "renderer/volume_sampling.h"

#if defined(NMB_DEVICE_CODE)

extern __device__ NMB_RampGpu g_rmFireRamp;
extern __device__ NMB_RampGpu g_rmFireIntensityRamp;

// Fire and glow gathered along one sample's ray.
struct MarchFireState {
  float amount;        // fire amount F of the current step (thins the smoke)
  float fireCoverage;
  float glowCoverage;
  float fireLayer[3];
  float glowLayer[3];
  float heldFire;      // luminance of the fire behind the nearest card
  float heldGlow;      // luminance of the glow behind it
};

NMB_RENDER_DI void clearMarchFire(MarchFireState& f) {
  f.amount = f.fireCoverage = f.glowCoverage = 0.0f;
  for (int32_t c = 0; c < 3; ++c) f.fireLayer[c] = f.glowLayer[c] = 0.0f;
  f.heldFire = f.heldGlow = 0.0f;
}

NMB_RENDER_DI float renderLuminance709(float r, float g, float b) { return 0.2126f * r + 0.7152f * g + 0.0722f * b; }

// The fire and glow settings of a step: the kernel arguments, render globals
// and ramp globals of the frame, or in multi-look variants the voxel's look
// record and ramp set.
template <bool MultiLook>
struct FireLook {
  const RaymarchArgs& a;
  const LookRecord& r;
  const LookRampSet& ramps;

  NMB_RENDER_DI int32_t renderFire() const { return MultiLook ? r.renderFire : a.renderFire; }
  NMB_RENDER_DI float intensity() const { return MultiLook ? r.fireIntensity : a.fireIntensity; }
  NMB_RENDER_DI float falloff() const { return MultiLook ? r.fireFalloff : a.fireFalloff; }
  NMB_RENDER_DI float sourceLow() const { return MultiLook ? r.fireRangeMin : a.fireRangeMin; }
  NMB_RENDER_DI float sourceHigh() const { return MultiLook ? r.fireRangeMax : a.fireRangeMax; }
  NMB_RENDER_DI int32_t flamePresent() const { return MultiLook ? r.flamePresent : a.flamePresent; }
  NMB_RENDER_DI float flameLow() const { return MultiLook ? r.flameRangeMin : a.flameRangeMin; }
  NMB_RENDER_DI float flameHigh() const { return MultiLook ? r.flameRangeMax : a.flameRangeMax; }
  NMB_RENDER_DI float refBase() const { return MultiLook ? r.fireRefBase : g_rg.fireRefBase; }
  NMB_RENDER_DI float refInvSpan() const { return MultiLook ? r.fireRefInvSpan : g_rg.fireRefInvSpan; }
  NMB_RENDER_DI int32_t rampOn() const { return MultiLook ? r.fireRampOn : a.fireRampOn; }
  NMB_RENDER_DI const NMB_RampGpu& ramp() const { return MultiLook ? ramps.ramp[kLookRampFire] : g_rmFireRamp; }
  NMB_RENDER_DI int32_t intensityRampOn() const { return MultiLook ? r.fireIntensityRampOn : a.fireIntensityRampOn; }
  NMB_RENDER_DI const NMB_RampGpu& intensityRamp() const {
    return MultiLook ? ramps.ramp[kLookRampFireIntensity] : g_rmFireIntensityRamp;
  }
  NMB_RENDER_DI float physicality() const { return MultiLook ? r.firePhysicality : a.firePhysicality; }
  NMB_RENDER_DI float kelvinLow() const { return MultiLook ? r.fireKelvinLow : a.fireKelvinLow; }
  NMB_RENDER_DI float kelvinHigh() const { return MultiLook ? r.fireKelvinHigh : a.fireKelvinHigh; }
  NMB_RENDER_DI const float* tint() const { return MultiLook ? r.fireColour : a.fireTint; }
  NMB_RENDER_DI float glowGain() const { return MultiLook ? r.fireSkipGate : a.glowGain; }
  NMB_RENDER_DI const RenderMaskRecord& fireMask() const { return MultiLook ? r.fireMask : g_rg.fireMask; }
  NMB_RENDER_DI int32_t fireMaskRampOn() const { return MultiLook ? r.fireMaskRampOn : g_rg.fireMaskRampOn; }
  NMB_RENDER_DI const NMB_RampGpu& fireMaskRamp() const {
    return MultiLook ? ramps.ramp[kLookRampFireMask] : g_rg.fireMaskRamp;
  }
  NMB_RENDER_DI int32_t glowOn() const { return MultiLook ? r.scatterOn : g_rg.glowOn; }
  NMB_RENDER_DI int32_t glowFromFlame() const { return MultiLook ? r.scatterSourceIsFlame : g_rg.glowSourceIsFlame; }
  NMB_RENDER_DI float glowLow() const { return MultiLook ? r.scatterSourceMin : g_rg.glowSourceMin; }
  NMB_RENDER_DI float glowHigh() const { return MultiLook ? r.scatterSourceMax : g_rg.glowSourceMax; }
  // Hot core, tint with smoke, gamma, gain.
  NMB_RENDER_DI const float* glowTone() const { return MultiLook ? r.scatterTone : g_rg.glowTone; }
  NMB_RENDER_DI int32_t glowOwnRamp() const { return MultiLook ? r.scatterOwnColour : g_rg.glowOwnRamp; }
  NMB_RENDER_DI int32_t glowRampOn() const { return MultiLook ? r.scatterRampOn : g_rg.glowRampOn; }
  NMB_RENDER_DI const NMB_RampGpu& glowRamp() const {
    return MultiLook ? ramps.ramp[kLookRampScatterColour] : g_rg.glowRamp;
  }
  // Physicality, kelvin low, kelvin high, tint red, green, blue.
  NMB_RENDER_DI const float* glowColourSet() const { return MultiLook ? r.scatterColourSet : g_rg.glowColourSet; }
  NMB_RENDER_DI const float* glowLastStop() const { return MultiLook ? r.normalisedTint : g_rg.glowTint; }
  NMB_RENDER_DI const RenderMaskRecord& glowMask() const { return MultiLook ? r.scatterMask : g_rg.glowMask; }
  NMB_RENDER_DI int32_t glowMaskRampOn() const { return MultiLook ? r.scatterMaskRampOn : g_rg.glowMaskRampOn; }
  NMB_RENDER_DI const NMB_RampGpu& glowMaskRamp() const {
    return MultiLook ? ramps.ramp[kLookRampScatterMask] : g_rg.glowMaskRamp;
  }
};

// The march's sampler: cubic when cubic filtering is on, else smooth trilinear.
NMB_RENDER_DI float marchFieldAt(const RaymarchArgs& a, const __half* ch, float x, float y, float z) {
  if (ch == nullptr) return 0.0f;
  const TileVolumeView view{a.hashKeys, a.hashSlots, a.hashMask, a.tileCore, a.tileStored, a.tileValues};
  if (a.cubic) {
    const CubicFilter cubic{g_rg.cubicKind, g_rg.mitchellB, g_rg.mitchellC, g_rg.mitchellClamp};
    return sampleCubic(ch, view, x, y, z, cubic);
  }
  return sampleTrilinear(ch, view, x, y, z, g_rg.smoothstepWeights != 0 && g_rg.jitterMode[0] == 0);
}

// Active index of a step's tile through the hash-to-active table (-1: none).
NMB_RENDER_DI int32_t marchActiveIndex(const RaymarchArgs& a, const TileHit& h) {
  if (a.hashToActive == nullptr) return -1;
  const int32_t entry = findHashEntry(makeTileKey(h.tx, h.ty, h.tz), a.hashKeys, a.hashMask);
  return entry >= 0 ? a.hashToActive[entry] : -1;
}

// True when the fire bound table says the step's tile cannot emit. A bound
// that is not a number (an inactive neighbour) never skips.
NMB_RENDER_DI bool fireSkipped(const RaymarchArgs& a, const TileHit& h) {
  if (a.fireSkipTable == nullptr) return false;
  const int32_t k = marchActiveIndex(a, h);
  return k >= 0 && a.fireSkipTable[k] < a.fireSkipThreshold;
}

// Strength of a fire or glow mask at the field value f, with its colour tint.
NMB_RENDER_DI float maskStrength(const RenderMaskRecord& m, bool rampOn, const NMB_RampGpu& ramp, float f,
                                 float tint[3]) {
  tint[0] = tint[1] = tint[2] = 1.0f;
  if (m.enable == 0) return 1.0f;
  float s = 1.0f - renderSat((f * m.valueScale - (m.centre - m.width * 0.5f)) / fmaxf(m.width, 1e-4f));
  if (m.falloff != 1.0f) s = powf(s, m.falloff);
  if (rampOn) {
    float c[3];
    evalRamp(ramp, 1.0f - s, c);
    s = renderLuminance601(c[0], c[1], c[2]);
    if (s > 1e-6f)
      for (int32_t k = 0; k < 3; ++k) tint[k] = c[k] / s;
  }
  return s;
}

// The field a mask reads at p: 1 flame (density without a flame source),
// 2 temperature, anything else the step's density d.
NMB_RENDER_DI float maskField(const RaymarchArgs& a, int32_t field, const float p[3], float d) {
  if (field == 1 && a.flameSource != nullptr) return marchFieldAt(a, a.flameSource, p[0], p[1], p[2]);
  if (field == 2) return marchFieldAt(a, a.temperature, p[0], p[1], p[2]);
  return d;
}

// Colour of a ramp-or-heat colour set at position `pos`, moved toward the
// tinted blackbody colour at the kelvin of position `kelvinPos`.
NMB_RENDER_DI void colourSetAt(bool rampOn, const NMB_RampGpu& ramp, float physicality, float kelvinLow,
                               float kelvinHigh, const float* tint, float pos, float kelvinPos, float out[3]) {
  if (rampOn) {
    evalRamp(ramp, pos, out);
  } else {
    heatRampColour(pos, out);
  }
  blendBlackbody(physicality, kelvinLow + (kelvinHigh - kelvinLow) * kelvinPos, tint, out);
}

// The frame's fire colour at 0.4, normalised: the glow colour where the
// glow's own colour is black and it follows the fire.
NMB_RENDER_DI void representativeFireColour(const RaymarchArgs& a, float out[3]) {
  colourSetAt(a.fireRampOn != 0, g_rmFireRamp, a.firePhysicality, a.fireKelvinLow, a.fireKelvinHigh, a.fireTint,
              0.4f, 0.4f, out);
  const float m = fmaxf(out[0], fmaxf(out[1], out[2]));
  if (m > 0.02f)
    for (int32_t c = 0; c < 3; ++c) out[c] /= m;
}

// Emission of one march step at p (ray direction dir, step length s, the
// step's density d, cutter factor c, occluder fade v, transmittance T before
// the step): adds to the fire layer and coverage and sets the step's fire
// amount. Geometry variants gather the coverage only. H is the held-out
// coverage of the sample. heatFactor (the render detail's fire breakup)
// scales the colour field of every sub-sample before the source range maps it.
template <bool MultiLook, bool Geometry>
NMB_RENDER_DI void marchFireStep(const RaymarchArgs& a, const FireLook<MultiLook>& fl, const StepLook& look,
                                 const float p[3], const float dir[3], float s, float d, float c, float v, float T,
                                 float& H, MarchFireState& fire, float heatFactor = 1.0f) {
  fire.amount = 0.0f;
  const float intensity = fl.intensity();
  if (!(intensity > 0.0f || fl.glowGain() > 0.0f)) return;
  // Mask, density coupling and fuel gate of the whole step.
  float tint[3];
  const RenderMaskRecord& mask = fl.fireMask();
  float strength = maskStrength(mask, fl.fireMaskRampOn() != 0, fl.fireMaskRamp(),
                               mask.enable != 0 ? maskField(a, mask.field, p, d) : 0.0f, tint);
  const float coupling = a.fireDensityCoupling;
  if (coupling != 0.0f) {
    const float x = renderSat(d / fmaxf(a.fireDensityScale, 0.001f));
    strength *= coupling > 0.0f ? 1.0f + coupling * (x - 1.0f) : 1.0f + coupling * x;
  }
  float gate = 1.0f;
  if (a.fuelGateAmount > 0.0f && (a.fuel != nullptr || a.auxFire != nullptr)) {
    float m;
    if (a.auxFire != nullptr) {
      m = marchFieldAt(a, a.auxFire, p[0], p[1], p[2]);
    } else {
      const float centre = a.fuelGateCentre, h = fmaxf(centre * 0.25f, 1.0f);
      const float tc = marchFieldAt(a, a.contrastTemperature, p[0], p[1], p[2]);
      m = renderSat(marchFieldAt(a, a.fuel, p[0], p[1], p[2]) / 3.0f) *
          renderSmoothstep(renderSat((tc - (centre - h)) * 0.5f / h));
    }
    gate = 1.0f - a.fuelGateAmount * (1.0f - m);
  }
  const bool render = fl.renderFire() != 0;
  const bool emit = render && intensity > 0.0f;
  const float low = fl.sourceLow();
  const float span = fmaxf(fl.sourceHigh() - low, 0.001f);
  const bool flame = fl.flamePresent() != 0;
  const float flameLow = fl.flameLow(), flameSpan = fmaxf(fl.flameHigh() - flameLow, 1e-4f);
  // The field that decides whether a sub-step emits (the flame when there is
  // one, else the colour field) and the value at or below which the middle
  // sub-step counts as far from fire: the low end of its range less half of
  // it (at most 8). The temperature of a flame's roots can lie far below its
  // own range while the flame there is at its brightest.
  const float driverLow = flame ? flameLow : low;
  const float cold = driverLow - fminf(driverLow * 0.5f, 8.0f);
  const float boost = flame ? g_rg.fireHue[0] : 1.0f;
  const float sub = s * 0.125f;
  float selfAbsorb = -1.0f;  // computed at the first emitting sub-step
  // Eighth sub-steps, the middle one first; the other seven only near fire.
#pragma unroll 1
  for (int32_t j = 0; j < 8; ++j) {
    const int32_t i = j == 0 ? 4 : (j <= 4 ? j - 1 : j);
    const float off = (static_cast<float>(i) + 0.5f) * sub - 0.5f * s;
    const float q[3] = {p[0] + dir[0] * off, p[1] + dir[1] * off, p[2] + dir[2] * off};
    const float tc = heatFactor * marchFieldAt(a, a.contrastTemperature, q[0], q[1], q[2]);
    const float u = renderSat((tc - low) / span);
    const float driver = flame ? marchFieldAt(a, a.emissionField, q[0], q[1], q[2]) : tc;
    float e = flame ? renderSat((driver - flameLow) / flameSpan) : u;
    if (emit && e > 0.0f) {
      if (fl.intensityRampOn() != 0) {
        float r[3];
        evalRamp(fl.intensityRamp(), e, r);
        e = renderSat((r[0] == r[1] && r[1] == r[2]) ? r[0] : renderLuminance601(r[0], r[1], r[2]));
      }
      const float falloff = fl.falloff();
      const float w = falloff == 0.0f ? 1.0f : powf(e, falloff);
      const float k = strength * w * gate * c * boost;
      if (!Geometry) {
        if (selfAbsorb < 0.0f) {
          selfAbsorb = 1.0f;
          if (a.renderSmoke != 0 && d > 0.0f) {
            float dm = remapOpacity(d, look.values->opacityMin, look.values->opacityMax, look.densityRampOn != 0,
                                    *look.densityRamp);
            if (a.densityGamma != 1.0f && a.densityGamma > 0.0f) dm = powf(dm, a.densityGamma);
            const float x = s * look.smokeDensity * dm;
            if (x > 1e-4f) selfAbsorb = (1.0f - expf(-x)) / x;
          }
        }
        const float refSpan = fl.refInvSpan();
        const float pos = refSpan > 0.0f ? renderSat((tc - fl.refBase()) * refSpan) : u;
        float colour[3];
        colourSetAt(fl.rampOn() != 0, fl.ramp(), fl.physicality(), fl.kelvinLow(), fl.kelvinHigh(), fl.tint(), pos, u,
                    colour);
        const float E = intensity * T * k * sub * 0.3f * selfAbsorb;
        for (int32_t n = 0; n < 3; ++n) fire.fireLayer[n] += tint[n] * colour[n] * E;
        if (v < 1.0f)
          fire.heldFire += (1.0f - v) * E *
                           renderLuminance601(tint[0] * colour[0], tint[1] * colour[1], tint[2] * colour[2]);
      }
      float alpha = 1.0f - expf(-(k * intensity * sub * 0.3f));
      if (g_rg.outputPass == kPassFire) alpha *= T;
      H += (1.0f - v) * T * (1.0f - fire.glowCoverage) * (1.0f - fire.fireCoverage) * alpha;
      fire.fireCoverage += (1.0f - fire.fireCoverage) * alpha;
    }
    if (j == 0) {
      fire.amount = render ? e * gate * c : 0.0f;
      if (!(driver > cold)) break;
    }
  }
}

// Multiple-scattering field at p in the tile hit h with active index k: the
// three planes read trilinearly from the tile's block of cells.
NMB_RENDER_DI void scatterFieldAt(const TileHit& h, int32_t k, int32_t core, const float p[3], float rgb[3]) {
  rgb[0] = rgb[1] = rgb[2] = 0.0f;
  const __half* field = g_scatField;
  if (k < 0 || field == nullptr) return;
  const int32_t inner = g_scatInner, side = g_scatSize;
  const float inv = g_scatInv, off = g_scatOffset;
  const int32_t t[3] = {h.tx, h.ty, h.tz};
  int32_t i0[3];
  float w[3];
  for (int32_t n = 0; n < 3; ++n) {
    const float l = (p[n] - static_cast<float>(t[n] * core) - off) * inv;
    const float f = floorf(l);
    i0[n] = static_cast<int32_t>(f);
    w[n] = l - f;
  }
  const uint64_t base = static_cast<uint64_t>(k) * static_cast<uint64_t>(g_scatVoxels);
  const uint64_t stride = static_cast<uint64_t>(g_scatStride);
#pragma unroll 1
  for (int32_t corner = 0; corner < 8; ++corner) {
    const int32_t dx = corner & 1, dy = (corner >> 1) & 1, dz = corner >> 2;
    const int32_t x = min(max(i0[0] + dx, -1), inner) + 1, y = min(max(i0[1] + dy, -1), inner) + 1,
                  z = min(max(i0[2] + dz, -1), inner) + 1;
    const float wt = (dx ? w[0] : 1.0f - w[0]) * (dy ? w[1] : 1.0f - w[1]) * (dz ? w[2] : 1.0f - w[2]);
    const uint64_t cell = base + static_cast<uint64_t>((z * side + y) * side + x);
    rgb[0] += wt * __half2float(field[cell]);
    rgb[1] += wt * __half2float(field[cell + stride]);
    rgb[2] += wt * __half2float(field[cell + 2 * stride]);
  }
}

// Fire irradiance at p from the tile's block of the irradiance volume.
NMB_RENDER_DI float fireIrradianceAt(const RaymarchArgs& a, const TileHit& h, int32_t k, const float p[3]) {
  if (k < 0) return 0.0f;
  const TileVolumeView block{a.hashKeys, a.hashSlots, a.hashMask, a.tileCore, a.shadowSide, a.shadowCells};
  const TileHit hit{h.tx, h.ty, h.tz, k};
  if (a.cubic) {
    const CubicFilter cubic{g_rg.cubicKind, g_rg.mitchellB, g_rg.mitchellC, g_rg.mitchellClamp};
    return cubicInTile(a.fireIrradiance, block, hit, p[0], p[1], p[2], cubic);
  }
  return trilinearInTile(a.fireIrradiance, block, hit, p[0], p[1], p[2],
                         g_rg.smoothstepWeights != 0 && g_rg.jitterMode[0] == 0);
}

// Glow of one step with density d > 0 at p in tile h: d' its mapped density,
// alpha and tau the smoke opacity and optical depth of the step, v the
// occluder fade, T the transmittance before the step. Lean variants always
// read the multiple-scattering field (absent: 0).
template <bool MultiLook, bool Lean>
NMB_RENDER_DI void marchGlowStep(const RaymarchArgs& a, const FireLook<MultiLook>& fl, const StepLook& look,
                                 const TileHit& h, const float p[3], float s, float d, float dm, float alpha, float tau,
                                 float v, float T, float& H, MarchFireState& fire) {
  const float gain = fl.glowGain();
  if (!(gain > 0.0f)) return;
  const bool scattered = Lean || g_scatModel != 0;
  const bool irradiance = !Lean && !scattered && a.fireIrradiance != nullptr && a.fireLight > 0.0f;
  const int32_t k = (scattered || irradiance) ? marchActiveIndex(a, h) : -1;
  const float* tone = fl.glowTone();
  // The local emission field gives the glow its colour position (and its
  // value when no volume carries the fire light).
  const bool fromFlame = fl.glowFromFlame() != 0 && fl.flamePresent() != 0;
  const float low = fl.glowLow(), high = fl.glowHigh();
  float colour[3], y, local = 0.0f;
  if (scattered) {
    scatterFieldAt(h, k, a.tileCore, p, colour);
    y = renderLuminance601(colour[0], colour[1], colour[2]);
  } else {
    local = marchFieldAt(a, fromFlame ? a.flameSource : a.temperature, p[0], p[1], p[2]);
    y = irradiance ? fireIrradianceAt(a, h, k, p) : renderSat((local - low) / fmaxf(high - low, 0.001f));
  }
  const RenderMaskRecord& mask = fl.glowMask();
  float tint[3];
  const float sg = maskStrength(mask, fl.glowMaskRampOn() != 0, fl.glowMaskRamp(),
                                mask.enable != 0 ? maskField(a, mask.field, p, d) : 0.0f, tint);
  const float hot = tone[0];
  float A;
  if (scattered) {
    A = gain * sg * fmaxf(d, 0.0f) * (1.0f + hot * renderSat(powf(fminf(fmaxf(y * 0.5f, 0.0f), 2.0f), 2.5f)));
  } else {
    A = gain * y * sg * renderSat(40.0f * dm);
    if (hot != 0.0f) A *= 1.0f + hot * renderSat(y);
  }
  if (!(A > 0.0f)) return;
  const int32_t pass = g_rg.outputPass;
  if (pass == kPassScatterMask) {
    colour[0] = colour[1] = colour[2] = sg;
  } else {
    if (!scattered) {
      const float pos = renderSat((local - low) / fmaxf(high - low, 1e-4f));
      const bool own = fl.glowOwnRamp() != 0;
      if (own) {
        const float* set = fl.glowColourSet();
        colourSetAt(fl.glowRampOn() != 0, fl.glowRamp(), set[0], set[1], set[2], set + 3, pos, pos, colour);
      } else {
        colourSetAt(fl.rampOn() != 0, fl.ramp(), fl.physicality(), fl.kelvinLow(), fl.kelvinHigh(), fl.tint(), pos,
                    pos, colour);
      }
      const float m = fmaxf(colour[0], fmaxf(colour[1], colour[2]));
      if (m > 1e-4f) {
        for (int32_t n = 0; n < 3; ++n) colour[n] /= m;
      } else if (own) {
        const float* last = fl.glowLastStop();
        for (int32_t n = 0; n < 3; ++n) colour[n] = last[n];
      } else {
        representativeFireColour(a, colour);
      }
    }
    for (int32_t n = 0; n < 3; ++n) colour[n] *= tint[n];
    const float withSmoke = tone[1];
    if (withSmoke > 0.0f)
      for (int32_t n = 0; n < 3; ++n) colour[n] += withSmoke * (look.colour[n] * colour[n] - colour[n]);
    const float gamma = tone[2];
    if (gamma != 1.0f)
      for (int32_t n = 0; n < 3; ++n) colour[n] = powf(fmaxf(colour[n], 0.0f), 1.0f / fmaxf(gamma, 0.001f));
    const float gainTone = tone[3];
    if (gainTone != 1.0f)
      for (int32_t n = 0; n < 3; ++n) colour[n] *= gainTone;
  }
  const float l = pass == kPassScatterMask ? 1.0f : fminf(renderLuminance709(colour[0], colour[1], colour[2]), 1.0f);
  const float glowAlpha = 1.0f - expf(-(l * A * s * 0.3f));
  if (pass == kPassScatterMask) {
    const float add = sg * (1.0f - fire.glowCoverage) * glowAlpha;
    for (int32_t n = 0; n < 3; ++n) fire.glowLayer[n] += add;
  } else {
    const float self = alpha > 1e-4f && tau > 0.0f ? (1.0f - expf(-tau)) / tau : 1.0f;
    const float G = T * A * s * 0.3f * self;
    for (int32_t n = 0; n < 3; ++n) fire.glowLayer[n] += colour[n] * G;
    if (v < 1.0f) fire.heldGlow += (1.0f - v) * G * renderLuminance601(colour[0], colour[1], colour[2]);
  }
  const float beta = pass == kPassScatter ? glowAlpha * T : glowAlpha;
  H += (1.0f - v) * T * (1.0f - fire.fireCoverage) * (1.0f - fire.glowCoverage) * beta;
  fire.glowCoverage += (1.0f - fire.glowCoverage) * beta;
}

// The fire's own absorption after the smoke of the step; true when the ray
// is now opaque.
NMB_RENDER_DI bool fireAbsorption(const RaymarchArgs& a, int32_t renderFire, float s, float v, float& T, float& H,
                                  const MarchFireState& fire) {
  if (!(fire.amount > 0.0f) || !(a.fireOpacity > 0.0f) || renderFire == 0) return false;
  const float x = fire.amount * a.fireOpacity * s * 0.4f;
  const float keep = expf(-x);
  H += (1.0f - v) * T * (1.0f - fire.fireCoverage) * (1.0f - fire.glowCoverage) * (1.0f - keep);
  T *= keep;
  return T < 0.005f;
}

// The emitted colour a finished sample adds for the output pass: the fire
// and glow layers by the pass weights, tone-mapped (exposure, soft highlight
// curve, hue preservation) and scaled by the card-visible share; Scatter
// Mask returns the weighted glow layer unchanged. o is the smoke opacity.
NMB_RENDER_DI void finishEmission(const RaymarchArgs& a, const MarchFireState& fire, float o, float out[3]) {
  const int32_t pass = g_rg.outputPass;
  const float kF = (pass == kPassCombined || pass == kPassFire) ? 1.0f : 0.0f;
  const float kG = (pass == kPassCombined || pass == kPassScatter || pass == kPassScatterMask) ? o : 0.0f;
  float e[3];
  for (int32_t n = 0; n < 3; ++n) e[n] = kF * fire.fireLayer[n] + kG * fire.glowLayer[n];
  if (pass == kPassScatterMask) {
    for (int32_t n = 0; n < 3; ++n) out[n] = e[n];
    return;
  }
  out[0] = out[1] = out[2] = 0.0f;
  if (g_rg.flatLighting != 0) return;
  const float X = a.fireExposure;
  if (a.fireToneMapOff != 0) {
    for (int32_t n = 0; n < 3; ++n) out[n] = X * e[n];
  } else {
    const float clip = g_rg.fireHue[2] / fmaxf(a.fireSoftClip, 0.05f);
    const float W = clip * clip;
    for (int32_t n = 0; n < 3; ++n) {
      const float x = X * e[n];
      out[n] = renderSat(x * (1.0f + x / W) / (1.0f + x));
    }
    const float h = g_rg.fireHue[1] >= 0.0f ? g_rg.fireHue[1] : g_rg.fireHue[3];
    const float m = fmaxf(e[0], fmaxf(e[1], e[2]));
    if (h > 0.0f && m > 1e-6f) {
      const float xm = X * m;
      const float scale = renderSat(xm * (1.0f + xm / W) / (1.0f + xm)) / m;
      for (int32_t n = 0; n < 3; ++n) out[n] += h * (e[n] * scale - out[n]);
    }
  }
  const float held = fire.heldGlow * o + fire.heldFire;
  if (held > 0.0f) {
    const float lum = renderLuminance601(e[0], e[1], e[2]);
    const float share = lum <= 1e-6f ? 0.0f : renderSat(1.0f - held / lum);
    for (int32_t n = 0; n < 3; ++n) out[n] *= share;
  }
}

#endif  // NMB_DEVICE_CODE
