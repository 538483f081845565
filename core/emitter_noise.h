// Emitter noises, one source for the CPU spawners and the emission kernels:
// 4D gradient noise (Perlin's improved noise with Gustavson's 32 gradients,
// a lattice hash in place of the permutation table) and its fractal sum,
// 4D cellular noise (Worley: distances to the nearest two feature points of
// the 3^4 cells around the point), 4D value noise, the breakup pattern of the
// emitters with its six kinds equalised to a near-uniform [0, 1] value, and
// the contrast window that turns a breakup value into a mask.
//
// All integer arithmetic wraps modulo 2^32; `>>s` below is the arithmetic
// shift of the signed value. The equalisation rows are compile-time data on
// both sides (constant memory on the GPU).
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "nmb_cuda.h"

#include <cmath>
#include <cstdint>

#include "core/noise_hd.h"


// Keeps a loop rolled in device code (fewer live registers); no effect on the host.
#if defined(__CUDA_ARCH__)
#define NMB_NOISE_ROLLED _Pragma("unroll 1")
#else
#define NMB_NOISE_ROLLED
#endif

namespace nmb_noise {

// Breakup kinds of the "Clouds|Billow|Plume|Wisps|Stipple|Giraffe" menu.
enum BreakupKind : int32_t { kClouds = 0, kBillow = 1, kPlume = 2, kWisps = 3, kStipple = 4, kGiraffe = 5 };

inline constexpr int kEqualiseQuantiles = 17;
inline constexpr int kEqualiseRows = 34;  // kinds 0..3 x octaves 1..8, then Stipple, Giraffe
inline constexpr int kStippleRow = 32;
inline constexpr int kGiraffeRow = 33;

// Quantiles q0 .. q16 of the raw breakup values, one row per kind and octave count.
#define NMB_BREAKUP_EQUALISE_ROWS                                                                                     \
  {                                                                                                                   \
    /* Clouds 1..8 */                                                                                                 \
    {0.100846f, 0.272942f, 0.326211f, 0.364752f, 0.396805f, 0.425188f, 0.45096f, 0.475956f, 0.499789f, 0.524118f,     \
     0.549336f, 0.575535f, 0.604066f, 0.635638f, 0.674253f, 0.727552f, 0.901891f},                                    \
    {0.188588f, 0.331447f, 0.371614f, 0.400168f, 0.423712f, 0.44449f, 0.463695f, 0.481964f, 0.499665f, 0.517495f,     \
     0.535814f, 0.555209f, 0.575966f, 0.599515f, 0.628341f, 0.668641f, 0.812103f},                                    \
    {0.223011f, 0.3515f, 0.387287f, 0.412424f, 0.433111f, 0.45139f, 0.468161f, 0.484082f, 0.499626f, 0.515233f,       \
     0.53116f, 0.548028f, 0.566279f, 0.586919f, 0.612121f, 0.648011f, 0.775822f},                                     \
    {0.24067f, 0.361118f, 0.394368f, 0.418247f, 0.437836f, 0.454952f, 0.470507f, 0.485308f, 0.500077f, 0.514741f,     \
     0.529618f, 0.545511f, 0.562548f, 0.581953f, 0.605669f, 0.638825f, 0.759999f},                                    \
    {0.247973f, 0.365582f, 0.398078f, 0.42083f, 0.439597f, 0.455923f, 0.47131f, 0.485877f, 0.500046f, 0.514206f,      \
     0.528867f, 0.544289f, 0.560852f, 0.57968f, 0.602447f, 0.634999f, 0.752056f},                                     \
    {0.252236f, 0.367286f, 0.399297f, 0.421786f, 0.440343f, 0.45668f, 0.471826f, 0.486247f, 0.500277f, 0.514058f,     \
     0.528197f, 0.543054f, 0.559487f, 0.577948f, 0.600547f, 0.632474f, 0.747215f},                                    \
    {0.254635f, 0.36887f, 0.400032f, 0.422445f, 0.440629f, 0.456805f, 0.471711f, 0.485966f, 0.49984f, 0.513741f,      \
     0.52805f, 0.542927f, 0.559062f, 0.577549f, 0.599911f, 0.631285f, 0.745508f},                                     \
    {0.253835f, 0.369179f, 0.400226f, 0.422535f, 0.440695f, 0.456762f, 0.471627f, 0.48559f, 0.499527f, 0.513332f,     \
     0.527631f, 0.542469f, 0.558578f, 0.576803f, 0.599203f, 0.631117f, 0.744352f},                                    \
    /* Billow 1..8 */                                                                                                 \
    {0.145156f, 0.428129f, 0.508484f, 0.566612f, 0.614344f, 0.655321f, 0.692094f, 0.726166f, 0.758398f, 0.78911f,     \
     0.818973f, 0.848055f, 0.876409f, 0.905495f, 0.934859f, 0.965326f, 0.999181f},                                    \
    {0.288031f, 0.507954f, 0.566809f, 0.607728f, 0.641462f, 0.670065f, 0.696221f, 0.720359f, 0.742888f, 0.764622f,    \
     0.785773f, 0.807293f, 0.829585f, 0.853343f, 0.880047f, 0.913976f, 0.98689f},                                     \
    {0.341791f, 0.534837f, 0.58693f, 0.622663f, 0.651644f, 0.677007f, 0.699694f, 0.720242f, 0.739797f, 0.758656f,     \
     0.777338f, 0.79614f, 0.815741f, 0.836823f, 0.860695f, 0.891248f, 0.970704f},                                     \
    {0.363199f, 0.546046f, 0.594714f, 0.628679f, 0.655898f, 0.679407f, 0.700531f, 0.720093f, 0.738455f, 0.756193f,    \
     0.773652f, 0.791266f, 0.809533f, 0.829393f, 0.851898f, 0.881054f, 0.958898f},                                    \
    {0.375387f, 0.551791f, 0.599013f, 0.631892f, 0.658679f, 0.681299f, 0.701507f, 0.720342f, 0.738278f, 0.755429f,    \
     0.77228f, 0.789239f, 0.807148f, 0.826205f, 0.847981f, 0.876153f, 0.952909f},                                     \
    {0.382397f, 0.555198f, 0.601382f, 0.633659f, 0.659605f, 0.681944f, 0.70194f, 0.720533f, 0.737971f, 0.754865f,     \
     0.77148f, 0.788182f, 0.805751f, 0.824712f, 0.846089f, 0.873725f, 0.947985f},                                     \
    {0.379653f, 0.556551f, 0.602271f, 0.634532f, 0.660362f, 0.682395f, 0.702354f, 0.720631f, 0.738096f, 0.754848f,    \
     0.771429f, 0.787952f, 0.805297f, 0.823826f, 0.845134f, 0.872256f, 0.946194f},                                    \
    {0.381959f, 0.55675f, 0.602941f, 0.634649f, 0.660255f, 0.682314f, 0.70214f, 0.720361f, 0.73768f, 0.754329f,       \
     0.770559f, 0.78748f, 0.804801f, 0.823289f, 0.844491f, 0.871802f, 0.945534f},                                     \
    /* Plume 1..8 */                                                                                                  \
    {0.0f, 0.191883f, 0.264611f, 0.316789f, 0.359615f, 0.397884f, 0.433234f, 0.466745f, 0.499358f, 0.532356f,         \
     0.566297f, 0.60156f, 0.639742f, 0.683545f, 0.735211f, 0.807202f, 1.0f},                                          \
    {0.077525f, 0.272139f, 0.327143f, 0.365993f, 0.397709f, 0.42571f, 0.451612f, 0.476036f, 0.500031f, 0.524152f,     \
     0.548586f, 0.574722f, 0.602714f, 0.634227f, 0.673464f, 0.727782f, 0.917546f},                                    \
    {0.125519f, 0.300514f, 0.348517f, 0.382469f, 0.410527f, 0.435224f, 0.458178f, 0.479436f, 0.500508f, 0.521664f,    \
     0.543223f, 0.565619f, 0.590161f, 0.618068f, 0.6518f, 0.699877f, 0.871423f},                                      \
    {0.149045f, 0.312993f, 0.357982f, 0.389678f, 0.415895f, 0.438914f, 0.460351f, 0.480553f, 0.500174f, 0.520006f,    \
     0.54045f, 0.561577f, 0.584605f, 0.610616f, 0.642577f, 0.687589f, 0.850313f},                                     \
    {0.159995f, 0.317875f, 0.361655f, 0.392755f, 0.418146f, 0.440662f, 0.461152f, 0.480617f, 0.499794f, 0.518951f,    \
     0.538665f, 0.559328f, 0.581706f, 0.607218f, 0.638147f, 0.681944f, 0.837343f},                                    \
    {0.166828f, 0.320908f, 0.36404f, 0.394332f, 0.419404f, 0.441646f, 0.461807f, 0.480929f, 0.499932f, 0.518852f,     \
     0.538201f, 0.558339f, 0.58043f, 0.60579f, 0.636341f, 0.679183f, 0.833418f},                                      \
    {0.167166f, 0.322935f, 0.365434f, 0.395694f, 0.420483f, 0.442384f, 0.462423f, 0.48157f, 0.500138f, 0.518692f,     \
     0.537704f, 0.557937f, 0.579722f, 0.60434f, 0.634564f, 0.677111f, 0.83289f},                                      \
    {0.170648f, 0.322537f, 0.365157f, 0.395376f, 0.420527f, 0.442362f, 0.462409f, 0.481489f, 0.500146f, 0.518752f,    \
     0.537864f, 0.557799f, 0.579483f, 0.604099f, 0.634166f, 0.677115f, 0.831803f},                                    \
    /* Wisps 1..8 */                                                                                                  \
    {0.0f, 0.159633f, 0.239617f, 0.297204f, 0.345039f, 0.387223f, 0.427074f, 0.464572f, 0.500819f, 0.537084f,         \
     0.574276f, 0.613548f, 0.655719f, 0.703608f, 0.761404f, 0.841308f, 1.0f},                                         \
    {0.032889f, 0.246616f, 0.307316f, 0.350481f, 0.385892f, 0.4167f, 0.445461f, 0.472915f, 0.499421f, 0.526031f,      \
     0.553433f, 0.582179f, 0.61339f, 0.649205f, 0.692428f, 0.753796f, 0.965724f},                                     \
    {0.085639f, 0.277408f, 0.330989f, 0.368968f, 0.399902f, 0.427329f, 0.452674f, 0.476614f, 0.499896f, 0.523344f,    \
     0.547512f, 0.572834f, 0.60019f, 0.631067f, 0.668829f, 0.721929f, 0.914064f},                                     \
    {0.109905f, 0.291707f, 0.341888f, 0.377378f, 0.406427f, 0.431986f, 0.455543f, 0.477939f, 0.499866f, 0.521601f,    \
     0.543985f, 0.567711f, 0.593377f, 0.622447f, 0.657858f, 0.708018f, 0.888863f},                                    \
    {0.123991f, 0.29789f, 0.346649f, 0.381291f, 0.409362f, 0.433961f, 0.456827f, 0.478531f, 0.499841f, 0.521059f,     \
     0.542914f, 0.565568f, 0.590612f, 0.618906f, 0.653558f, 0.70234f, 0.877201f},                                     \
    {0.126876f, 0.300648f, 0.348383f, 0.382359f, 0.410552f, 0.435037f, 0.457783f, 0.478974f, 0.499649f, 0.520505f,    \
     0.542127f, 0.564715f, 0.58927f, 0.617166f, 0.651024f, 0.69883f, 0.872364f},                                      \
    {0.132031f, 0.30333f, 0.350495f, 0.383879f, 0.411463f, 0.435891f, 0.45821f, 0.479417f, 0.500115f, 0.520965f,      \
     0.541986f, 0.564518f, 0.588674f, 0.615874f, 0.649341f, 0.696511f, 0.870552f},                                    \
    {0.134475f, 0.303072f, 0.350533f, 0.383999f, 0.411477f, 0.435956f, 0.458192f, 0.479341f, 0.499948f, 0.520605f,    \
     0.54191f, 0.564223f, 0.588527f, 0.616007f, 0.649574f, 0.697019f, 0.867148f},                                     \
    /* Stipple */                                                                                                     \
    {0.119701f, 0.336159f, 0.402101f, 0.447565f, 0.484384f, 0.516164f, 0.545073f, 0.57176f, 0.59751f, 0.622531f,      \
     0.64778f, 0.673807f, 0.701613f, 0.732552f, 0.769563f, 0.820973f, 1.001784f},                                     \
    /* Giraffe */                                                                                                     \
    {0.000187f, 0.012275f, 0.02522f, 0.039072f, 0.053693f, 0.069256f, 0.085926f, 0.104173f, 0.123993f, 0.145848f,     \
     0.170474f, 0.198602f, 0.231258f, 0.270613f, 0.322429f, 0.402705f, 0.717052f},                                    \
  }

namespace detail {

inline constexpr float kEqualiseHost[kEqualiseRows][kEqualiseQuantiles] = NMB_BREAKUP_EQUALISE_ROWS;
#if defined(__CUDACC__)
static __constant__ const float kEqualiseDevice[kEqualiseRows][kEqualiseQuantiles] = NMB_BREAKUP_EQUALISE_ROWS;
#endif

NMB_NOISE_HD const float* equaliseRow(int32_t row) {
#if defined(__CUDA_ARCH__)
  return kEqualiseDevice[row];
#else
  return kEqualiseHost[row];
#endif
}

// floor() as the int32 lattice coordinate.
NMB_NOISE_HD int32_t lattice(float v) { return static_cast<int32_t>(floorf(v)); }

// Lattice hash sum of gradient and cellular noise.
NMB_NOISE_HD uint32_t latticeSum(int32_t x, int32_t y, int32_t z, int32_t w) {
  return static_cast<uint32_t>(x) * 0x165667b1u + static_cast<uint32_t>(y) * 0x27d4eb2fu +
         static_cast<uint32_t>(z) * 0x4bf19f61u + static_cast<uint32_t>(w) * 0x5f356495u;
}

// h = (H ^ (H >>s 13)) x 0x4bf19f61; h ^ (h >>s 16).
NMB_NOISE_HD uint32_t latticeMix(uint32_t hash) {
  const int32_t s = static_cast<int32_t>(hash);
  const uint32_t h = (hash ^ static_cast<uint32_t>(s >> 13)) * 0x4bf19f61u;
  return h ^ static_cast<uint32_t>(static_cast<int32_t>(h) >> 16);
}

NMB_NOISE_HD float gradientAt(uint32_t hash, float a, float b, float c, float d) {
  const uint32_t g = latticeMix(hash) & 31u;
  const float u = g < 24u ? a : b;
  const float v = g < 16u ? b : c;
  const float s = g < 8u ? c : d;
  return ((g & 1u) ? -u : u) + ((g & 2u) ? -v : v) + ((g & 4u) ? -s : s);
}

NMB_NOISE_HD float fade(float t) { return t * t * t * (t * (t * 6.0f - 15.0f) + 10.0f); }
NMB_NOISE_HD float lerp(float a, float b, float t) { return a + t * (b - a); }
NMB_NOISE_HD float clamp01(float v) { return fminf(fmaxf(v, 0.0f), 1.0f); }

}  // namespace detail

// ---- hashes of the spawners -----------------------------------------------------------
// The 32-bit mixer of every random draw of the spawners.
NMB_NOISE_HD uint32_t hashMix32(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352du;
  x ^= x >> 15;
  x *= 0x846ca68bu;
  x ^= x >> 16;
  return x;
}
// A float in [0, 1) from the top 24 bits.
NMB_NOISE_HD float hashUnit(uint32_t h) { return static_cast<float>(h >> 8) * (1.0f / 16777216.0f); }

// ---- noises ------------------------------------------------------------------------------
// 4D gradient noise, roughly in [-1, 1]; the 16 corner values are blended with
// the quintic fade along x, then y, z and w. No output scaling.
NMB_NOISE_HD float gradientNoise4D(float x, float y, float z, float w) {
  const int32_t X = detail::lattice(x), Y = detail::lattice(y), Z = detail::lattice(z), W = detail::lattice(w);
  const float fx = x - static_cast<float>(X), fy = y - static_cast<float>(Y);
  const float fz = z - static_cast<float>(Z), fw = w - static_cast<float>(W);
  const float ux = detail::fade(fx), uy = detail::fade(fy), uz = detail::fade(fz), uw = detail::fade(fw);
  // Nested blends kept as running values (x within y within z within w), so
  // the outer loops need not be unrolled on the GPU.
  float alongW = 0.0f;
  NMB_NOISE_ROLLED
  for (int32_t dw = 0; dw < 2; ++dw) {
    float alongZ = 0.0f;
    NMB_NOISE_ROLLED
    for (int32_t dz = 0; dz < 2; ++dz) {
      const float c = fz - static_cast<float>(dz), d = fw - static_cast<float>(dw);
      const float y0 = detail::lerp(detail::gradientAt(detail::latticeSum(X, Y, Z + dz, W + dw), fx, fy, c, d),
                                    detail::gradientAt(detail::latticeSum(X + 1, Y, Z + dz, W + dw), fx - 1.0f, fy, c, d),
                                    ux);
      const float y1 = detail::lerp(
          detail::gradientAt(detail::latticeSum(X, Y + 1, Z + dz, W + dw), fx, fy - 1.0f, c, d),
          detail::gradientAt(detail::latticeSum(X + 1, Y + 1, Z + dz, W + dw), fx - 1.0f, fy - 1.0f, c, d), ux);
      const float alongY = detail::lerp(y0, y1, uy);
      alongZ = dz == 0 ? alongY : detail::lerp(alongZ, alongY, uz);
    }
    alongW = dw == 0 ? alongZ : detail::lerp(alongW, alongZ, uw);
  }
  return alongW;
}

// Sum of `octaves` gradient octaves (frequency doubling on all four
// coordinates, amplitude halving) over the sum of the amplitudes; 0 without octaves.
NMB_NOISE_HD float fractalNoise4D(float x, float y, float z, float w, int32_t octaves) {
  if (octaves <= 0) return 0.0f;
  float sum = 0.0f, norm = 0.0f, freq = 1.0f, amp = 1.0f;
  for (int32_t i = 0; i < octaves; ++i) {
    sum += gradientNoise4D(x * freq, y * freq, z * freq, w * freq) * amp;
    norm += amp;
    freq *= 2.0f;
    amp *= 0.5f;
  }
  return sum / norm;
}

// Distances to the nearest (F1) and second nearest (F2) feature point of the
// 3^4 cells around the point's cell, one feature point per cell.
struct CellDistances {
  float f1;
  float f2;
};
NMB_NOISE_HD CellDistances cellNoise4D(float x, float y, float z, float w) {
  const int32_t X = detail::lattice(x), Y = detail::lattice(y), Z = detail::lattice(z), W = detail::lattice(w);
  constexpr float kUnit = 1.0f / 16777215.0f;
  float f1 = 1e30f, f2 = 1e30f;
  for (int32_t l = -1; l <= 1; ++l)
    for (int32_t k = -1; k <= 1; ++k)
      for (int32_t j = -1; j <= 1; ++j)
        for (int32_t i = -1; i <= 1; ++i) {
          const int32_t cx = X + i, cy = Y + j, cz = Z + k, cw = W + l;
          const uint32_t h = detail::latticeMix(detail::latticeSum(cx, cy, cz, cw));
          const float px = static_cast<float>(cx) + static_cast<float>(h & 0xFFFFFFu) * kUnit - x;
          const float py = static_cast<float>(cy) + static_cast<float>((1664525u * h + 7271263u) & 0xFFFFFFu) * kUnit - y;
          const float pz = static_cast<float>(cz) + static_cast<float>((5918261u * h + 1u) & 0xFFFFFFu) * kUnit - z;
          const float pw = static_cast<float>(cw) + static_cast<float>((5655301u - 7178315u * h) & 0xFFFFFFu) * kUnit - w;
          const float d = px * px + py * py + pz * pz + pw * pw;
          if (d < f1) {
            f2 = f1;
            f1 = d;
          } else if (d < f2) {
            f2 = d;
          }
        }
  return CellDistances{sqrtf(f1), sqrtf(f2)};
}

// 4D value noise in [0, 1]: hashed corner values blended with the cubic
// smoothstep per axis, then its contrast doubled about 0.5.
NMB_NOISE_HD float valueNoise4D(float x, float y, float z, float w, uint32_t seed) {
  const int32_t X = detail::lattice(x), Y = detail::lattice(y), Z = detail::lattice(z), W = detail::lattice(w);
  const float f[4] = {x - static_cast<float>(X), y - static_cast<float>(Y), z - static_cast<float>(Z),
                      w - static_cast<float>(W)};
  float s[4];
  for (int a = 0; a < 4; ++a) s[a] = 3.0f * f[a] * f[a] - 2.0f * f[a] * f[a] * f[a];
  float n = 0.0f;
  for (int corner = 0; corner < 16; ++corner) {
    const int32_t dx = corner & 1, dy = (corner >> 1) & 1, dz = (corner >> 2) & 1, dw = (corner >> 3) & 1;
    const uint32_t a = (static_cast<uint32_t>(X + dx) * 0x8da6b343u) ^ (static_cast<uint32_t>(Y + dy) * 0xd8163841u) ^
                       (static_cast<uint32_t>(Z + dz) * 0xcb1ab31fu) ^ (static_cast<uint32_t>(W + dw) * 0x165667b1u) ^
                       seed;
    const float weight = (dx ? s[0] : 1.0f - s[0]) * (dy ? s[1] : 1.0f - s[1]) * (dz ? s[2] : 1.0f - s[2]) *
                         (dw ? s[3] : 1.0f - s[3]);
    n += hashUnit(hashMix32(a)) * weight;
  }
  return detail::clamp01(2.0f * (n - 0.5f) + 0.5f);
}

// Contrast window of a breakup value: 1 for amount <= 0; otherwise a smooth
// step down over [0.97 - 0.91 amount, +0.18]. Amount 1 keeps values below 0.06
// and removes those above 0.24.
NMB_NOISE_HD float noiseContrast(float v, float amount) {
  if (amount <= 0.0f) return 1.0f;
  const float c = detail::clamp01((v - (0.97f - 0.91f * amount)) / 0.18f);
  return 1.0f - c * c * (3.0f - 2.0f * c);
}

// Piecewise-linear cumulative distribution of one equalisation row:
// q_k maps to k / 16, below q0 to 0, above q16 to 1.
NMB_NOISE_HD float equaliseBreakup(int32_t row, float v) {
  const float* q = detail::equaliseRow(row);
  float sum = 0.0f;
  for (int k = 0; k < kEqualiseQuantiles - 1; ++k) sum += detail::clamp01((v - q[k]) / (q[k + 1] - q[k]));
  return sum * (1.0f / 16.0f);
}

// Raw (not yet equalised) value of the kinds Clouds, Billow, Plume and Wisps.
NMB_NOISE_HD float breakupRawValue(int32_t kind, float x, float y, float z, float t, int32_t octaves) {
  if (kind == kBillow) {
    float h = 0.5f;
    if (octaves >= 1) {
      float sum = 0.0f, norm = 0.0f, freq = 1.0f, amp = 1.0f;
      for (int32_t i = 0; i < octaves; ++i) {
        sum += (2.0f * fabsf(gradientNoise4D(x * freq, y * freq, z * freq, t * freq)) - 1.0f) * amp;
        norm += amp;
        freq *= 2.0f;
        amp *= 0.5f;
      }
      if (norm != 0.0f) h = 0.5f * sum / norm + 0.5f;
    }
    return 1.0f - powf(h, 0.9f);
  }
  if (kind == kPlume) {
    const float h = fractalNoise4D(0.6f * x, 0.6f * y, 0.6f * z, 0.0f, 2);
    const float angle = 12.566f * h + t;
    return 1.0f - detail::clamp01(0.675f * fractalNoise4D(x + 1.15f * cosf(angle), y + 1.15f * sinf(angle), z, t, octaves) + 0.5f);
  }
  if (kind == kWisps) return 1.0f - detail::clamp01(0.75f * fractalNoise4D(1.8f * x, 0.5f * y, 1.8f * z, t, octaves) + 0.5f);
  return 0.5f * fractalNoise4D(x, y, z, t, octaves) + 0.5f;
}

// The emitters' breakup pattern at (x, y, z) and time t: a value in [0, 1]
// close to uniformly distributed for every kind and octave count. Kinds
// outside 0..5 act as Clouds; octaves are clamped to 1..8 for the equalisation.
NMB_NOISE_HD float breakupSourceField01(int32_t kind, float x, float y, float z, float t, int32_t octaves) {
  if (kind == kStipple) return 1.0f - equaliseBreakup(kStippleRow, cellNoise4D(x, y, z, t).f1);
  if (kind == kGiraffe) {
    const float a = 0.55f * x, b = 0.55f * y, c = 0.55f * z;
    const float w1 = fractalNoise4D(a, b, c + 37.0f, 0.0f, 2);
    const float w2 = fractalNoise4D(a, b + 23.0f, c, 0.0f, 2);
    const float w3 = fractalNoise4D(a + 11.0f, b, c, 0.0f, 2);
    const CellDistances d =
        cellNoise4D(x + 0.9f * (w3 - 0.5f), y + 0.9f * (w2 - 0.5f), z + 0.9f * (w1 - 0.5f), t);
    return equaliseBreakup(kGiraffeRow, d.f2 - d.f1);
  }
  const int32_t k = kind >= kBillow && kind <= kWisps ? kind : kClouds;
  const int32_t o = octaves < 1 ? 1 : (octaves > 8 ? 8 : octaves);
  return equaliseBreakup(k * 8 + (o - 1), breakupRawValue(k, x, y, z, t, octaves));
}

}  // namespace nmb_noise
