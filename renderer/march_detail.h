// Render detail of one march step in the detail variants of the ray march:
// curl displacement of the sample point, velocity detail (a curl vector at
// the point traced back along the velocity frames moves the smoke's and the
// fire's read points), the breakup pattern at the traced point (density and
// temperature factors), edge displacement (a curl push scaled by the
// sharpness of the density edge) and edge noise (noise added in proportion
// to the density gradient). The step then reads its smoke at pd and its fire
// around pf.
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "renderer/raymarch_args.h"
#include "renderer/render_noise.h"
#include "renderer/smoke_shading.h"
#include "renderer/velocity_trace.h"

#if defined(NMB_DEVICE_CODE)

// The step's read points and factors (pd = pf = p, factors 1 when nothing acts).
struct MarchDetail {
  float pd[3];  // smoke: density, colour, light and shadow lookups
  float pf[3];  // fire: centre of the emission sub-samples and fire masks
  float fD;     // density factor
  float fT;     // temperature factor of the emission colour field
  float phase;  // morph phase of the step's look (edge noise)
};

// Magnitude of the central-difference gradient (unit steps) of the raw density at p.
NMB_RENDER_DI float densityGradientLength(const RaymarchArgs& a, const float p[3]) {
  if (a.density == nullptr) return 0.0f;
  float g2 = 0.0f;
#pragma unroll 1
  for (int32_t k = 0; k < 3; ++k) {
    const float ex = k == 0 ? 1.0f : 0.0f, ey = k == 1 ? 1.0f : 0.0f, ez = k == 2 ? 1.0f : 0.0f;
    const float g = 0.5f * (sampleTrilinear(a.density, marchView(a), p[0] + ex, p[1] + ey, p[2] + ez, marchSmooth()) -
                            sampleTrilinear(a.density, marchView(a), p[0] - ex, p[1] - ey, p[2] - ez, marchSmooth()));
    g2 += g * g;
  }
  return sqrtf(g2);
}

NMB_RENDER_DI float marchTemperatureAt(const RaymarchArgs& a, const float p[3]) {
  return sampleTrilinear(a.temperature, marchView(a), p[0], p[1], p[2], marchSmooth());
}

// Steps 1 to 8 of the detail at sample point p with the step's look.
template <bool MultiLook>
NMB_RENDER_NOINLINE void marchDetailStep(const RaymarchArgs& a, int32_t look, const float p[3], MarchDetail& out) {
  BreakupSettings s{a.breakupPattern, a.breakupOctaves, detailInverseSize(a.breakupScale), a.breakupPhase,
                    a.breakupReveal, a.smokeBreakup, a.fireBreakup, a.fireRangeMin, a.fireRangeMax};
  if (MultiLook) {
    const LookRecord& l = g_look[look];
    s = BreakupSettings{l.breakupPattern, l.breakupOctaves, detailInverseSize(l.breakupScale), l.breakupPhase,
                        l.breakupReveal, l.smokeBreakup, l.fireBreakup, l.fireRangeMin, l.fireRangeMax};
  }
  float sp[3] = {p[0], p[1], p[2]};
  out.fD = out.fT = 1.0f;
  out.phase = s.phase;
  const bool velocityDetail = a.useVelocity != 0 && fmaxf(a.fireDetail, a.smokeDetail) > 0.0f;
  bool open = a.curlDisplace > 0.0f || s.reveal > 0.0f || s.smokeBreakup > 0.0f || velocityDetail;
  if (open && a.detailEverywhere == 0) {
    const float d = sampleTrilinear(a.density, marchView(a), p[0], p[1], p[2], marchSmooth());
    open = d >= 1e-4f || marchTemperatureAt(a, p) >= 1e-4f;
  }
  for (int32_t k = 0; k < 3; ++k) out.pd[k] = out.pf[k] = p[k];
  if (open) {
    float q[3] = {p[0], p[1], p[2]};
    if (a.useVelocity != 0 && min(a.velFrameCount, a.advectionDepth) > 0)
      traceVelocityBack(a.velFrames, a.velFrameCount, a.advectionDepth, a.advectionStep, a.tileCore, a.tileStored,
                        a.tileValues, q);
    if (a.curlDisplace > 0.0f) {
      const DetailVector c = renderCurlNoise(p[0], p[1], p[2], s.invSize, s.octaves, s.phase);
      sp[0] += a.curlDisplace * c.x;
      sp[1] += a.curlDisplace * c.y;
      sp[2] += a.curlDisplace * c.z;
    }
    for (int32_t k = 0; k < 3; ++k) out.pd[k] = out.pf[k] = sp[k];
    if (velocityDetail) {
      const DetailVector v =
          renderCurlNoise(q[0], q[1], q[2], detailInverseSize(a.velDetailScale), a.velDetailOctaves, s.phase);
      float m = 1.0f;
      if (a.temperature != nullptr && a.advectionTempMask > 0.0f)
        m = 1.0f + a.advectionTempMask * (breakupHeat(marchTemperatureAt(a, sp), s.tMin, s.tMax) - 1.0f);
      const float vd[3] = {v.x, v.y, v.z};
      for (int32_t k = 0; k < 3; ++k) {
        out.pd[k] = sp[k] + a.smokeDetail * vd[k];
        out.pf[k] = sp[k] + a.fireDetail * m * vd[k];
      }
    }
    if (s.fireBreakup > 0.0f || s.reveal > 0.0f || s.smokeBreakup > 0.0f) {
      const float heat = breakupHeat(marchTemperatureAt(a, out.pf), s.tMin, s.tMax);
      breakupFactors(s, q[0] * s.invSize, q[1] * s.invSize, q[2] * s.invSize, heat, &out.fT, &out.fD);
    }
  }
  if (a.edgeDisplace > 0.0f) {
    const float g = densityGradientLength(a, out.pd);
    const float e = g / (g + 0.05f);
    const DetailVector c = renderCurlNoise(out.pd[0], out.pd[1], out.pd[2], detailInverseSize(a.edgeDisplaceScale), 4,
                                           s.phase);
    out.pd[0] += a.edgeDisplace * e * c.x;
    out.pd[1] += a.edgeDisplace * e * c.y;
    out.pd[2] += a.edgeDisplace * e * c.z;
  }
}

// Step 10: edge noise on the step's density d read at pd (never below 0).
NMB_RENDER_DI float marchEdgeNoise(const RaymarchArgs& a, const MarchDetail& m, float d) {
  if (!(a.edgeNoise > 0.0f) || !(d > 1e-4f)) return d;
  const float inv = detailInverseSize(a.edgeNoiseScale);
  const float n = renderFbm(m.pd[0] * inv, m.pd[1] * inv, m.pd[2] * inv, m.phase, 4);
  return fmaxf(0.0f, d + a.edgeNoise * densityGradientLength(a, m.pd) * n);
}

#endif  // NMB_DEVICE_CODE
