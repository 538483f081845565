// Noises of the combined force kernel.
//
// - curlNoise: divergence-free turbulence, the curl of a potential whose three
//   channels are 4D gradient noises over (position, phase) with the quintic
//   fade 6t^5 - 15t^4 + 10t^3 and their analytic spatial gradients (Bridson,
//   Hourihan, Nordenstam, "Curl-noise for procedural fluid flow", SIGGRAPH
//   2007), summed over octaves with weights 2^(-o roughExp) and normalised by
//   the root of the summed squared weights.
// - noise3 / smoothCurl: a 3D gradient noise with Perlin's 12-direction style
//   corner gradients, its fractal sum, and the curl of that potential by
//   central differences (step 0.1): the smooth disturbance and shredding.
// - blockNoise: a piecewise-constant random vector field on cubic cells whose
//   size shrinks by the lacunarity per layer: the block operations.
//
// The lattice hashes are fixed bit for bit (32-bit wrapping products, the
// shifts of the curl and gradient noises arithmetic, those of the block mix
// logical), so the turbulence of a seed is the same on every device.
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "nmb_cuda.h"

#include <cmath>
#include <cstdint>

#include "core/noise_hd.h"


namespace force_noise {

struct Vec3 {
  float x, y, z;
};

// Channel offsets of the potentials (A or psi x at the point itself).
constexpr float kOffsetBx = 123.4f, kOffsetBy = 56.7f, kOffsetBz = 89.0f;
constexpr float kOffsetCx = -45.6f, kOffsetCy = 78.9f, kOffsetCz = -12.3f;
// Normalisation of the summed octaves of the curl noise.
constexpr float kCurlGain = 0.972f;
// Step of the central differences of smoothCurl, and 1 / (2 step).
constexpr float kCurlStep = 0.1f;
constexpr float kCurlInvTwoStep = 5.0f;
// Added before each of the three draws of a block cell.
constexpr uint32_t kDrawIncrement = 1759714724u;

// floor(v) as a lattice coordinate; values beyond +-2^30 (and NaN) are held
// there instead of overflowing the conversion.
NMB_NOISE_HD int32_t latticeFloor(float v) {
  return static_cast<int32_t>(floorf(fminf(fmaxf(v, -1073741824.0f), 1073741824.0f)));
}

// ---- lattice hashes ------------------------------------------------------------------

// (h xor (h >> 13)) x 1274126177, then h xor (h >> 16), shifts arithmetic.
NMB_NOISE_HD int32_t latticeMix(uint32_t sum) {
  int32_t h = static_cast<int32_t>(sum);
  h ^= h >> 13;
  h = static_cast<int32_t>(static_cast<uint32_t>(h) * 1274126177u);
  h ^= h >> 16;
  return h;
}
NMB_NOISE_HD int32_t latticeHash3(int32_t ix, int32_t iy, int32_t iz) {
  return latticeMix(static_cast<uint32_t>(ix) * 374761393u + static_cast<uint32_t>(iy) * 668265263u +
                    static_cast<uint32_t>(iz) * 1274126177u);
}
NMB_NOISE_HD int32_t latticeHash4(int32_t ix, int32_t iy, int32_t iz, int32_t iw) {
  return latticeMix(static_cast<uint32_t>(ix) * 374761393u + static_cast<uint32_t>(iy) * 668265263u +
                    static_cast<uint32_t>(iz) * 1274126177u + static_cast<uint32_t>(iw) * 1597334677u);
}

// ---- 4D gradient noise ------------------------------------------------------------------

// Gradient k (0..31) of the 4D noise: one component 0 (w for 0..7, z for
// 8..15, y for 16..23, x for 24..31), the others +-1, the first, second and
// third of them negative when bit 0, 1 or 2 of k is set.
NMB_NOISE_HD void gradient4(int32_t k, float& gx, float& gy, float& gz, float& gw) {
  const float s0 = (k & 1) ? -1.0f : 1.0f;
  const float s1 = (k & 2) ? -1.0f : 1.0f;
  const float s2 = (k & 4) ? -1.0f : 1.0f;
  switch (k >> 3) {
    case 0: gx = s0; gy = s1; gz = s2; gw = 0.0f; break;
    case 1: gx = s0; gy = s1; gz = 0.0f; gw = s2; break;
    case 2: gx = s0; gy = 0.0f; gz = s1; gw = s2; break;
    default: gx = 0.0f; gy = s0; gz = s1; gw = s2; break;
  }
}

NMB_NOISE_HD float quinticFade(float t) { return t * t * t * (t * (t * 6.0f - 15.0f) + 10.0f); }
// d/dt of the quintic fade: 30 t^2 (t - 1)^2.
NMB_NOISE_HD float quinticFadeSlope(float t) {
  const float u = t * (t - 1.0f);
  return 30.0f * u * u;
}

// The fourth lattice coordinate (the phase), split once for every lookup.
struct PhaseCell {
  int32_t iw;
  float tw;
};
NMB_NOISE_HD PhaseCell phaseCell(float phase) {
  const int32_t iw = latticeFloor(phase);
  return PhaseCell{iw, phase - static_cast<float>(iw)};
}

// Spatial gradient (d/dx, d/dy, d/dz in noise coordinates) of the 4D gradient
// noise at (x, y, z, phase): the quintic-faded blend of the 16 corner values
// g . (t - c), differentiated analytically.
NMB_NOISE_HD Vec3 gradientNoise4Slope(float x, float y, float z, PhaseCell w) {
  const int32_t ix = latticeFloor(x), iy = latticeFloor(y), iz = latticeFloor(z);
  const float tx = x - static_cast<float>(ix), ty = y - static_cast<float>(iy), tz = z - static_cast<float>(iz);
  const float fx = quinticFade(tx), fy = quinticFade(ty), fz = quinticFade(tz), fw = quinticFade(w.tw);
  const float sx = quinticFadeSlope(tx), sy = quinticFadeSlope(ty), sz = quinticFadeSlope(tz);
  Vec3 d{0.0f, 0.0f, 0.0f};
  // One corner at a time keeps the kernels that call this register-lean.
#pragma unroll 1
  for (int32_t c = 0; c < 16; ++c) {
    const int32_t cx = c & 1, cy = (c >> 1) & 1, cz = (c >> 2) & 1, cw = c >> 3;
    float gx, gy, gz, gw;
    gradient4(latticeHash4(ix + cx, iy + cy, iz + cz, w.iw + cw) & 31, gx, gy, gz, gw);
    const float value = gx * (tx - static_cast<float>(cx)) + gy * (ty - static_cast<float>(cy)) +
                        gz * (tz - static_cast<float>(cz)) + gw * (w.tw - static_cast<float>(cw));
    const float wx = cx ? fx : 1.0f - fx, wy = cy ? fy : 1.0f - fy;
    const float wz = cz ? fz : 1.0f - fz, ww = cw ? fw : 1.0f - fw;
    const float dwx = cx ? sx : -sx, dwy = cy ? sy : -sy, dwz = cz ? sz : -sz;
    const float wyzw = wy * wz * ww, wxzw = wx * wz * ww, wxyw = wx * wy * ww;
    const float weight = wx * wyzw;
    d.x += dwx * wyzw * value + weight * gx;
    d.y += dwy * wxzw * value + weight * gy;
    d.z += dwz * wxyw * value + weight * gz;
  }
  return d;
}

// Value of the same 4D gradient noise at (x, y, z, phase): the quintic-faded
// blend of the 16 corner values g . (t - c).
NMB_NOISE_HD float gradientNoise4(float x, float y, float z, PhaseCell w) {
  const int32_t ix = latticeFloor(x), iy = latticeFloor(y), iz = latticeFloor(z);
  const float tx = x - static_cast<float>(ix), ty = y - static_cast<float>(iy), tz = z - static_cast<float>(iz);
  const float fx = quinticFade(tx), fy = quinticFade(ty), fz = quinticFade(tz), fw = quinticFade(w.tw);
  float sum = 0.0f;
#pragma unroll 1
  for (int32_t c = 0; c < 16; ++c) {
    const int32_t cx = c & 1, cy = (c >> 1) & 1, cz = (c >> 2) & 1, cw = c >> 3;
    float gx, gy, gz, gw;
    gradient4(latticeHash4(ix + cx, iy + cy, iz + cz, w.iw + cw) & 31, gx, gy, gz, gw);
    const float value = gx * (tx - static_cast<float>(cx)) + gy * (ty - static_cast<float>(cy)) +
                        gz * (tz - static_cast<float>(cz)) + gw * (w.tw - static_cast<float>(cw));
    sum += (cx ? fx : 1.0f - fx) * (cy ? fy : 1.0f - fy) * (cz ? fz : 1.0f - fz) * (cw ? fw : 1.0f - fw) * value;
  }
  return sum;
}

// Curl noise at q: for each octave o (frequency f = 2^o, weight a = f^-roughExp)
// the channels A, B, C are sampled at f q, f q + kOffsetB, f q + kOffsetC and
// a (dC/dy - dB/dz, dA/dz - dC/dx, dB/dx - dA/dy) is added; the sum is scaled
// by 0.972 / sqrt(sum of a^2). No octave gives 0.
NMB_NOISE_HD Vec3 curlNoise(Vec3 q, float phase, int32_t octaves, float roughExp) {
  const PhaseCell w = phaseCell(phase);
  Vec3 sum{0.0f, 0.0f, 0.0f};
  float weights = 0.0f;
  float f = 1.0f;
  for (int32_t o = 0; o < octaves; ++o) {
    const float a = exp2f(-static_cast<float>(o) * roughExp);
    const float x = f * q.x, y = f * q.y, z = f * q.z;
    const Vec3 dA = gradientNoise4Slope(x, y, z, w);
    const Vec3 dB = gradientNoise4Slope(x + kOffsetBx, y + kOffsetBy, z + kOffsetBz, w);
    const Vec3 dC = gradientNoise4Slope(x + kOffsetCx, y + kOffsetCy, z + kOffsetCz, w);
    sum.x += a * (dC.y - dB.z);
    sum.y += a * (dA.z - dC.x);
    sum.z += a * (dB.x - dA.y);
    weights += a * a;
    f *= 2.0f;
  }
  if (weights == 0.0f) return Vec3{0.0f, 0.0f, 0.0f};
  const float k = kCurlGain / sqrtf(weights);
  return Vec3{sum.x * k, sum.y * k, sum.z * k};
}

// ---- 3D gradient noise and its curl -----------------------------------------------------

// Value of corner hash k (0..15) for the offset d = t - c: s1 + s2 with s1 = dx
// (k < 8) or dy, s2 = dy (k < 4), dx (k 12 or 14) or dz; bit 0 negates s1 and
// bit 1 negates s2.
NMB_NOISE_HD float cornerValue3(int32_t k, float dx, float dy, float dz) {
  float s1 = k < 8 ? dx : dy;
  float s2 = k < 4 ? dy : ((k == 12 || k == 14) ? dx : dz);
  if (k & 1) s1 = -s1;
  if (k & 2) s2 = -s2;
  return s1 + s2;
}

// 3D gradient noise, corners blended with the fade weights x first, then y,
// then z, without further scaling.
NMB_NOISE_HD float noise3(float x, float y, float z) {
  const int32_t ix = latticeFloor(x), iy = latticeFloor(y), iz = latticeFloor(z);
  const float tx = x - static_cast<float>(ix), ty = y - static_cast<float>(iy), tz = z - static_cast<float>(iz);
  const float ux = quinticFade(tx), uy = quinticFade(ty), uz = quinticFade(tz);
  float planes[2];
  for (int32_t cz = 0; cz < 2; ++cz) {
    float rows[2];
    for (int32_t cy = 0; cy < 2; ++cy) {
      const float v0 = cornerValue3(latticeHash3(ix, iy + cy, iz + cz) & 15, tx, ty - cy, tz - cz);
      const float v1 = cornerValue3(latticeHash3(ix + 1, iy + cy, iz + cz) & 15, tx - 1.0f, ty - cy, tz - cz);
      rows[cy] = v0 + (v1 - v0) * ux;
    }
    planes[cz] = rows[0] + (rows[1] - rows[0]) * uy;
  }
  return planes[0] + (planes[1] - planes[0]) * uz;
}

// Fractal sum of `layers` octaves of noise3 (weights 0.5^l at 2^l P), divided
// by the sum of the weights.
NMB_NOISE_HD float fbm3(float x, float y, float z, int32_t layers) {
  float sum = 0.0f, weights = 0.0f, amp = 1.0f, scale = 1.0f;
  for (int32_t l = 0; l < layers; ++l) {
    sum += amp * noise3(x * scale, y * scale, z * scale);
    weights += amp;
    amp *= 0.5f;
    scale *= 2.0f;
  }
  return weights > 0.0f ? sum / weights : 0.0f;
}

// d psi / d axis at b for the channel offset o: the offset and the step are
// added before the octave scaling.
NMB_NOISE_HD float potentialSlope(Vec3 b, float ox, float oy, float oz, int32_t axis, int32_t layers) {
  const float ex = axis == 0 ? kCurlStep : 0.0f, ey = axis == 1 ? kCurlStep : 0.0f;
  const float ez = axis == 2 ? kCurlStep : 0.0f;
  const float hi = fbm3(b.x + ex + ox, b.y + ey + oy, b.z + ez + oz, layers);
  const float lo = fbm3(b.x - ex + ox, b.y - ey + oy, b.z - ez + oz, layers);
  return (hi - lo) * kCurlInvTwoStep;
}

// Curl of the potential (fbm(P), fbm(P + offset B), fbm(P + offset C)) at b by
// central differences of step 0.1.
NMB_NOISE_HD Vec3 smoothCurl(Vec3 b, int32_t layers) {
  const float dzdy = potentialSlope(b, kOffsetCx, kOffsetCy, kOffsetCz, 1, layers);
  const float dydz = potentialSlope(b, kOffsetBx, kOffsetBy, kOffsetBz, 2, layers);
  const float dxdz = potentialSlope(b, 0.0f, 0.0f, 0.0f, 2, layers);
  const float dzdx = potentialSlope(b, kOffsetCx, kOffsetCy, kOffsetCz, 0, layers);
  const float dydx = potentialSlope(b, kOffsetBx, kOffsetBy, kOffsetBz, 0, layers);
  const float dxdy = potentialSlope(b, 0.0f, 0.0f, 0.0f, 1, layers);
  return Vec3{dzdy - dydz, dxdz - dzdx, dydx - dxdy};
}

// ---- block noise ------------------------------------------------------------------------

// The lowbias32 finaliser (logical shifts).
NMB_NOISE_HD uint32_t blockMix(uint32_t h) {
  h ^= h >> 16;
  h *= 0x7FEB352Du;
  h ^= h >> 15;
  h *= 0x846CA68Bu;
  h ^= h >> 16;
  return h;
}

// A triangular value in -1..1 from the top 24 bits of h: u in [0, 1), then
// sqrt(2u) - 1 up to u = 0.5 and 1 - sqrt(2 - 2u) above.
NMB_NOISE_HD float triangularDraw(uint32_t h) {
  const float u = static_cast<float>(h >> 8) * (1.0f / 16777216.0f);
  return u <= 0.5f ? sqrtf(2.0f * u) - 1.0f : 1.0f - sqrtf(2.0f - 2.0f * u);
}

// Random vector of block cell (cx, cy, cz) of layer l: three draws from the
// mixed cell hash, each after adding kDrawIncrement and mixing again.
NMB_NOISE_HD Vec3 blockCellVector(int32_t cx, int32_t cy, int32_t cz, int32_t layer, int32_t pulse, int32_t salt) {
  uint32_t h = (static_cast<uint32_t>(cx) * 73856093u) ^ (static_cast<uint32_t>(cy) * 19349663u) ^
               (static_cast<uint32_t>(cz) * 83492791u) ^ (static_cast<uint32_t>(layer) * 0x9E3779B9u) ^
               ((static_cast<uint32_t>(pulse) * 0x9E3779B1u) ^ static_cast<uint32_t>(salt));
  h = blockMix(h);
  h = blockMix(h + kDrawIncrement);
  const float x = triangularDraw(h);
  h = blockMix(h + kDrawIncrement);
  const float y = triangularDraw(h);
  h = blockMix(h + kDrawIncrement);
  const float z = triangularDraw(h);
  return Vec3{x, y, z};
}

// Sum over `octaves` layers of amp_l x the cell vector of floor((p + 0.5) freq_l),
// freq_0 = 1 / blockVox, amp_0 = 1, each layer freq x lac and amp x rough.
NMB_NOISE_HD Vec3 blockNoise(Vec3 p, float blockVox, float lac, float rough, int32_t octaves, int32_t pulse,
                             int32_t salt) {
  Vec3 sum{0.0f, 0.0f, 0.0f};
  float freq = 1.0f / blockVox, amp = 1.0f;
  for (int32_t l = 0; l < octaves; ++l) {
    const Vec3 r = blockCellVector(latticeFloor((p.x + 0.5f) * freq), latticeFloor((p.y + 0.5f) * freq),
                                   latticeFloor((p.z + 0.5f) * freq), l, pulse, salt);
    sum.x += amp * r.x;
    sum.y += amp * r.y;
    sum.z += amp * r.z;
    freq *= lac;
    amp *= rough;
  }
  return sum;
}

}  // namespace force_noise
