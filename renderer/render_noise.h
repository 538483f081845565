// Noises of the render detail, the same on the host and in the kernels:
// - the 4D gradient noise N and its octave sum are the emitters' noise
//   (core/emitter_noise.h: improved Perlin noise with Gustavson's 32
//   gradients and a lattice hash);
// - renderCellNoise: 4D Worley noise (Worley, "A cellular texture basis
//   function", SIGGRAPH 1996) with one jittered feature point in each of the
//   3^4 cells around the point, the cells in w centred on floor(phase); its
//   jitter differs from the emitters' cell noise;
// - breakupPatternValue: the six breakup patterns (ridged, swirl, stretched,
//   cells, warped cell edges, plain) in [0, 1], and breakupThreshold, the
//   curve that turns a pattern value into the kept fraction;
// - renderCurlNoise: divergence-free detail motion, the curl of three
//   gradient-noise potentials by central differences (Bridson, Hourihan,
//   Nordenstam, "Curl-noise for procedural fluid flow", SIGGRAPH 2007), octave
//   weights f^(-1/3), normalised by the root of the summed squared weights.
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "nmb_cuda.h"

#include <cmath>
#include <cstdint>

#include "core/noise_hd.h"
#include "core/emitter_noise.h"

// Breakup patterns; any other number is the plain octave sum.
enum BreakupPattern : int32_t {
  kBreakupRidged = 1,
  kBreakupSwirl = 2,
  kBreakupStretched = 3,
  kBreakupCells = 4,
  kBreakupCellEdges = 5,
};

// Jitter unit of the feature points: the float with bits 0x33800001.
inline constexpr float kRenderCellUnit = 5.96046519e-8f;
// Offset of the smoke's pattern from the fire's, in noise coordinates.
inline constexpr float kSmokePatternX = 19.3f, kSmokePatternY = 7.7f, kSmokePatternZ = 43.1f;

NMB_NOISE_HD float renderNoiseSat(float x) { return fminf(fmaxf(x, 0.0f), 1.0f); }
NMB_NOISE_HD float renderNoiseSmooth(float x) { return x * x * (3.0f - 2.0f * x); }

// Octave sum of the gradient noise over (p, w), both scaled per octave; 0
// without octaves.
NMB_NOISE_HD float renderFbm(float x, float y, float z, float w, int32_t octaves) {
  return nmb_noise::fractalNoise4D(x, y, z, w, octaves);
}

// Smallest and second smallest squared 4D distances from (p, phase) to the
// feature points of the 81 cells around it.
struct RenderCellDistances {
  float f1, f2;
};
NMB_NOISE_HD RenderCellDistances renderCellNoise(float x, float y, float z, float phase) {
  const int32_t X = nmb_noise::detail::lattice(x), Y = nmb_noise::detail::lattice(y);
  const int32_t Z = nmb_noise::detail::lattice(z), W = nmb_noise::detail::lattice(phase);
  float f1 = 1e30f, f2 = 1e30f;
  NMB_NOISE_ROLLED
  for (int32_t c = 0; c < 81; ++c) {
    const int32_t a = X + c % 3 - 1, b = Y + (c / 3) % 3 - 1, d = Z + (c / 9) % 3 - 1, e = W + c / 27 - 1;
    const uint32_t k = nmb_noise::detail::latticeMix(nmb_noise::detail::latticeSum(a, b, d, e));
    const float px = static_cast<float>(a) + static_cast<float>(k & 0xFFFFFFu) * kRenderCellUnit - x;
    const float py = static_cast<float>(b) + static_cast<float>((k * 1664525u + 7271263u) & 0xFFFFFFu) * kRenderCellUnit - y;
    const float pz = static_cast<float>(d) + static_cast<float>((k * 5918261u + 1u) & 0xFFFFFFu) * kRenderCellUnit - z;
    const float pw =
        static_cast<float>(e) + static_cast<float>((k * 9598901u + 5655301u) & 0xFFFFFFu) * kRenderCellUnit - phase;
    const float q = px * px + py * py + pz * pz + pw * pw;
    if (q < f1) {
      f2 = f1;
      f1 = q;
    } else if (q < f2) {
      f2 = q;
    }
  }
  return RenderCellDistances{f1, f2};
}

// Pattern value in [0, 1] at noise coordinates q with morph phase m and
// `octaves` octaves: low values are where the breakup removes matter.
NMB_NOISE_HD float breakupPatternValue(int32_t pattern, float qx, float qy, float qz, float m, int32_t octaves) {
  switch (pattern) {
    case kBreakupRidged: {
      float sum = 0.0f, norm = 0.0f, f = 1.0f, amp = 1.0f;
      NMB_NOISE_ROLLED
      for (int32_t j = 0; j < octaves; ++j) {
        sum += amp * (2.0f * fabsf(nmb_noise::gradientNoise4D(qx * f, qy * f, qz * f, m * f)) - 1.0f);
        norm += amp;
        f *= 2.0f;
        amp *= 0.5f;
      }
      const float b = octaves < 1 ? 0.5f : 0.5f + 0.5f * (sum / norm);
      return 1.0f - powf(fmaxf(b, 0.0f), 0.9f);
    }
    case kBreakupSwirl: {
      const float s = renderFbm(0.6f * qx, 0.6f * qy, 0.6f * qz, 0.0f, 2);
      const float a = m + 4.0f * 3.14159265f * s;
      const float t = renderFbm(qx + 1.15f * sinf(a), qy + 1.15f * cosf(a), qz, m, octaves);
      return 1.0f - renderNoiseSat(0.5f + 0.675f * t);
    }
    case kBreakupStretched: {
      const float t = renderFbm(1.8f * qx, 0.5f * qy, 1.8f * qz, m, octaves);
      return 1.0f - renderNoiseSat(0.5f + 0.75f * t);
    }
    case kBreakupCells: {
      const RenderCellDistances c = renderCellNoise(qx, qy, qz, m);
      return 1.0f - renderNoiseSmooth(renderNoiseSat((sqrtf(c.f1) - 0.06f) / 0.44f));
    }
    case kBreakupCellEdges: {
      const float x = 0.55f * qx, y = 0.55f * qy, z = 0.55f * qz;
      const float wx = renderFbm(x + 11.0f, y, z, 0.0f, 2);
      const float wy = renderFbm(x, y + 23.0f, z, 0.0f, 2);
      const float wz = renderFbm(x, y, z + 37.0f, 0.0f, 2);
      const RenderCellDistances c =
          renderCellNoise(qx + 0.9f * (wx - 0.5f), qy + 0.9f * (wy - 0.5f), qz + 0.9f * (wz - 0.5f), m);
      return renderNoiseSmooth(renderNoiseSat((sqrtf(c.f2) - sqrtf(c.f1)) / 0.42f));
    }
    default:
      return 0.5f + 0.5f * renderFbm(qx, qy, qz, m, octaves);
  }
}

// Kept fraction of a pattern value: 0 at or below 0.32, 1 at or above 0.68.
NMB_NOISE_HD float breakupThreshold(float n) { return renderNoiseSmooth(renderNoiseSat((n - 0.32f) / 0.36f)); }

// 1 / size for a noise size, 1 for a size of 0.001 or less.
NMB_NOISE_HD float detailInverseSize(float size) { return size > 0.001f ? 1.0f / size : 1.0f; }

struct DetailVector {
  float x, y, z;
};

// Curl noise at voxel position p: noise coordinates p x invSize x 2^j per
// octave, the phase unscaled; 0 without octaves.
NMB_NOISE_HD DetailVector renderCurlNoise(float px, float py, float pz, float invSize, int32_t octaves, float phase) {
  DetailVector v{0.0f, 0.0f, 0.0f};
  if (octaves < 1) return v;
  float wsum2 = 0.0f, f = 1.0f;
  NMB_NOISE_ROLLED
  for (int32_t j = 0; j < octaves; ++j) {
    const float w = exp2f(-static_cast<float>(j) / 3.0f);
    const float x = px * invSize * f, y = py * invSize * f, z = pz * invSize * f;
    // The six derivatives of the curl, term t: component (t / 2), sign +
    // for even t; potential and axis below. Potential offsets: psi x none,
    // psi y (123.4, 56.7, 89), psi z (-45.6, 78.9, -12.3).
    float c[3] = {0.0f, 0.0f, 0.0f};
    NMB_NOISE_ROLLED
    for (int32_t t = 0; t < 6; ++t) {
      // (potential, axis): dz/dy, dy/dz, dx/dz, dz/dx, dy/dx, dx/dy.
      const int32_t pot = (0x210210 >> (4 * (5 - t))) & 0xF;
      const int32_t axis = (0x122001 >> (4 * (5 - t))) & 0xF;
      const float ox = pot == 1 ? 123.4f : (pot == 2 ? -45.6f : 0.0f);
      const float oy = pot == 1 ? 56.7f : (pot == 2 ? 78.9f : 0.0f);
      const float oz = pot == 1 ? 89.0f : (pot == 2 ? -12.3f : 0.0f);
      const float ex = axis == 0 ? 0.1f : 0.0f, ey = axis == 1 ? 0.1f : 0.0f, ez = axis == 2 ? 0.1f : 0.0f;
      const float d = (nmb_noise::gradientNoise4D(x + ox + ex, y + oy + ey, z + oz + ez, phase) -
                       nmb_noise::gradientNoise4D(x + ox - ex, y + oy - ey, z + oz - ez, phase)) *
                      5.0f;
      const float sd = (t & 1) ? -d : d;
      if (t < 2) {
        c[0] += sd;
      } else if (t < 4) {
        c[1] += sd;
      } else {
        c[2] += sd;
      }
    }
    v.x += w * c[0];
    v.y += w * c[1];
    v.z += w * c[2];
    wsum2 += w * w;
    f *= 2.0f;
  }
  const float inv = 1.0f / sqrtf(wsum2);
  v.x *= inv;
  v.y *= inv;
  v.z *= inv;
  return v;
}

// Breakup settings of one look: pattern, octaves, 1 / detail size, morph
// phase, the three amounts and the temperature range of the heat.
struct BreakupSettings {
  int32_t pattern;
  int32_t octaves;
  float invSize;
  float phase;
  float reveal, smokeBreakup, fireBreakup;
  float tMin, tMax;
};

// Temperature factor (fire breakup) and density factor (reveal where hot,
// smoke breakup where cool) of the pattern at noise coordinates q.
NMB_NOISE_HD void breakupFactors(const BreakupSettings& s, float qx, float qy, float qz, float heat, float* fT,
                                 float* fD) {
  *fT = 1.0f;
  *fD = 1.0f;
  if (s.fireBreakup > 0.0f) {
    const float n = breakupPatternValue(s.pattern, qx, qy, qz, s.phase, s.octaves);
    *fT = 1.0f - s.fireBreakup * (1.0f - breakupThreshold(n));
  }
  if (s.reveal > 0.0f || s.smokeBreakup > 0.0f) {
    const float n = breakupPatternValue(s.pattern, qx + kSmokePatternX, qy + kSmokePatternY, qz + kSmokePatternZ,
                                        s.phase, s.octaves);
    const float cut = 1.0f - breakupThreshold(n);
    const float a = s.reveal > 0.0f ? 1.0f - heat * s.reveal * cut : 1.0f;
    const float b = s.smokeBreakup > 0.0f ? 1.0f - (1.0f - heat) * s.smokeBreakup * cut : 1.0f;
    *fD = a * b;
  }
}

// Heat of a temperature over a reference range: smoothstep of the clamped fraction.
NMB_NOISE_HD float breakupHeat(float t, float tMin, float tMax) {
  return renderNoiseSmooth(renderNoiseSat((t - tMin) / fmaxf(tMax - tMin, 0.001f)));
}
