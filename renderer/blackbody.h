// Colours of hot emission shared by the ray march, the scatter seed and the
// host: the blackbody colour bb(K) and the built-in heat ramp.
//
// bb(K) follows the Planckian locus in CIE 1960 UCS by Krystek's rational
// fit (M. Krystek, "An algorithm to calculate correlated colour temperature",
// Color Res. Appl. 10, 1985) from 1900 K up (capped at 15000 K), converted to
// linear sRGB with the D65 matrix; below 1700 K, where the fit leaves the
// gamut, a polynomial red-to-orange curve with no blue; between the two a
// linear blend of green and a fade of blue. Colours are normalised so their
// largest component is 1.
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "nmb_cuda.h"

#include <cmath>

#if defined(NMB_BACKEND_CUDA)
#define NMB_EMISSION_HD __host__ __device__ __forceinline__
#else
#define NMB_EMISSION_HD inline
#endif

inline constexpr float kBlackbodyFitLow = 1700.0f;   // below: the polynomial curve
inline constexpr float kBlackbodyFitHigh = 1900.0f;  // from here: the locus fit
inline constexpr float kBlackbodyFitCap = 15000.0f;

NMB_EMISSION_HD float emissionSat(float x) { return fminf(fmaxf(x, 0.0f), 1.0f); }

// Green of the low-temperature curve (red is 1, blue 0).
NMB_EMISSION_HD float blackbodyLowGreen(float kelvin) {
  const float t = 1000.0f / fmaxf(kelvin, 850.0f);
  return fmaxf(0.0f, 1.3118602f + t * (-3.7567406f + t * (4.4985046f + t * (-2.6489661f + 0.62392807f * t))));
}

// Planckian locus colour at kelvin (capped at 15000 K), normalised.
NMB_EMISSION_HD void blackbodyLocus(float kelvin, float out[3]) {
  const float K = fminf(kelvin, kBlackbodyFitCap);
  const float u = (0.860117757f + 1.54118254e-4f * K + 1.28641212e-7f * K * K) /
                  (1.0f + 8.42420235e-4f * K + 7.08145163e-7f * K * K);
  const float v = (0.317398726f + 4.22806245e-5f * K + 4.20481691e-8f * K * K) /
                  (1.0f - 2.89741816e-5f * K + 1.61456053e-7f * K * K);
  const float den = 2.0f * u - 8.0f * v + 4.0f;
  const float x = 3.0f * u / den;
  const float y = fmaxf(2.0f * v / den, 1e-6f);
  const float X = x / y, Z = (1.0f - x - y) / y;
  out[0] = fmaxf(3.2404542f * X - 1.5371385f - 0.4985314f * Z, 0.0f);
  out[1] = fmaxf(-0.9692660f * X + 1.8760108f + 0.0415560f * Z, 0.0f);
  out[2] = fmaxf(0.0556434f * X - 0.2040259f + 1.0572252f * Z, 0.0f);
  const float m = fmaxf(out[0], fmaxf(out[1], out[2]));
  if (m > 1e-6f) {
    out[0] /= m;
    out[1] /= m;
    out[2] /= m;
  }
}

// bb(K): the blackbody colour of a temperature in kelvin.
NMB_EMISSION_HD void blackbodyColour(float kelvin, float out[3]) {
  if (kelvin <= kBlackbodyFitLow) {
    out[0] = 1.0f;
    out[1] = blackbodyLowGreen(kelvin);
    out[2] = 0.0f;
    return;
  }
  blackbodyLocus(kelvin, out);
  if (kelvin < kBlackbodyFitHigh) {
    const float w = 1.0f - (kelvin - kBlackbodyFitLow) / (kBlackbodyFitHigh - kBlackbodyFitLow);
    out[1] += w * (blackbodyLowGreen(kelvin) - out[1]);
    out[2] *= 1.0f - w;
  }
}

// The built-in heat ramp: black through red and yellow to white.
NMB_EMISSION_HD void heatRampColour(float u, float out[3]) {
  out[0] = emissionSat(3.0f * u);
  out[1] = emissionSat(3.0f * u - 1.0f);
  out[2] = emissionSat(3.0f * u - 2.0f);
}

// Moves `colour` toward tint x bb(kelvin) by the physicality p (nothing when
// p <= 0).
NMB_EMISSION_HD void blendBlackbody(float p, float kelvin, const float tint[3], float colour[3]) {
  if (!(p > 0.0f)) return;
  float b[3];
  blackbodyColour(kelvin, b);
  for (int c = 0; c < 3; ++c) colour[c] += p * (tint[c] * b[c] - colour[c]);
}
