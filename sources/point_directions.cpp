/*
 * Turns a settings record and a 32-bit seed into emission directions, burst offsets and
 * velocities. Shapes are built around +y or a burst axis and then turned into place, and each
 * random quantity comes from hashing the seed with a salt of its own, so the same inputs give the
 * same result and no state is kept. The explosion shape also reads an axis, centre and scale
 * stored in the settings, so measureBurstShape has to run on them before explosion heads are
 * sampled.
 */
#include "nmb_cuda.h"

#include "sources/point_directions.h"

#include <algorithm>
#include <cmath>

#include "core/emitter_noise.h"

using nmb_noise::hashMix32;
using nmb_noise::hashUnit;
using nmb_noise::valueNoise4D;

namespace {

constexpr float kPi = 3.14159265358979f;
constexpr float kTwoPi = 6.28318530717959f;
// Mixed with seedSalt both where the envelope is measured and where heads are sampled. The two
// must match, or the stored centre and scale would belong to a different noise field.
constexpr uint32_t kShapeSalt = 0x2545f491u;

SpawnVec3 add(SpawnVec3 a, SpawnVec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
SpawnVec3 sub(SpawnVec3 a, SpawnVec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
SpawnVec3 scale(SpawnVec3 a, float k) { return {a.x * k, a.y * k, a.z * k}; }
float dot(SpawnVec3 a, SpawnVec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
SpawnVec3 cross(SpawnVec3 a, SpawnVec3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
float length(SpawnVec3 a) { return std::sqrt(dot(a, a)); }
float draw(uint32_t seed, uint32_t salt) { return hashUnit(hashMix32(seed ^ salt)); }

// Rodrigues' rotation of v about unit axis k.
SpawnVec3 rodrigues(SpawnVec3 k, float c, float s, SpawnVec3 v) {
  // The axis must have unit length. With k = +z, c = 0 and s = 1, v = +x gives cross(k, v) = +y, a
  // quarter turn.
  return add(add(scale(v, c), scale(cross(k, v), s)), scale(k, dot(k, v) * (1.0f - c)));
}

// Cubic Bezier with control values 0, 0.279, 0.667 and 1. These increase, so the curve rises
// steadily over 0..1 and bisection can invert it; at t = 0.5 it gives about 0.48.
float bezierProfile(float t) {
  const float u = 1.0f - t;
  return 3.0f * t * u * u * 0.27885503f + 3.0f * t * t * u * 0.6666667f + t * t * t;
}

// Roundness 0 gives a reach of 3 and 0.5 gives 1.5; at 1 the floor of 0.001 applies.
float roundnessReach(const PointSpawnSettings& s) {
  return std::max((1.0f - std::clamp(s.roundness, 0.0f, 1.0f)) * 3.0f, 0.001f);
}

}  // namespace

SpawnVec3 uniformDirection(float o, float f) {
  // Equal steps in y cut equal areas from a sphere, so a uniform o does not crowd the poles: 0 is
  // +y, 0.5 the equator and 1 is -y.
  const float y = 1.0f - 2.0f * o;
  const float r = std::sqrt(std::max(1.0f - y * y, 0.0f));
  return {std::cos(kTwoPi * f) * r, y, std::sin(kTwoPi * f) * r};
}

SpawnVec3 rotateFromUp(SpawnVec3 d, SpawnVec3 v) {
  // Near either pole the axis computed below shrinks to nothing, so these cases return early: no
  // turn for +y, a half turn about x for -y.
  if (d.y > 0.999999f) return v;
  if (d.y < -0.999999f) return {v.x, -v.y, -v.z};
  // This is up x d, and d.y is the cosine of the angle between them.
  SpawnVec3 k{d.z, 0.0f, -d.x};
  normalize3(k);
  return rodrigues(k, d.y, std::sqrt(std::max(1.0f - d.y * d.y, 0.0f)), v);
}

SpawnVec3 rotateBetween(SpawnVec3 from, SpawnVec3 to, SpawnVec3 v) {
  SpawnVec3 axis = cross(from, to);
  float s = length(axis);
  const float c = dot(from, to);
  // Parallel vectors have no usable cross product. The same direction needs no turn, while
  // opposite ones need a half turn about some axis perpendicular to `from`.
  if (s < 1e-6f) {
    if (c > 0.0f) return v;
    // Both candidates are perpendicular to `from`; the test avoids the one that would vanish. For
    // from = +y the axis is -z, and (1, 2, 3) turns into (-1, -2, 3).
    axis = from.y * from.y + from.z * from.z < 1e-8f ? SpawnVec3{-from.z, 0.0f, from.x}
                                                      : SpawnVec3{0.0f, from.z, -from.y};
    normalize3(axis);
    s = 0.0f;
  } else {
    axis = scale(axis, 1.0f / s);
  }
  return rodrigues(axis, c, s, v);
}

void tiltDirection(SpawnVec3& d, float theta, float f) {
  // The helper axis must not be nearly parallel to d, or the cross product below would lose its
  // direction.
  const SpawnVec3 h = std::fabs(d.x) > 0.9f ? SpawnVec3{0.0f, 1.0f, 0.0f} : SpawnVec3{1.0f, 0.0f, 0.0f};
  SpawnVec3 t = cross(d, h);
  normalize3(t);
  // d and t are perpendicular unit vectors, so b already has unit length.
  const SpawnVec3 b = cross(d, t);
  const SpawnVec3 around = add(scale(t, std::cos(kTwoPi * f)), scale(b, std::sin(kTwoPi * f)));
  d = add(scale(around, std::sin(theta)), scale(d, std::cos(theta)));
}

void jitterDirectionInCone(SpawnVec3& d, float angle, uint32_t seed) {
  if (angle <= 0.0f) return;
  const float c = std::min(angle, kPi);
  // Drawing the cosine evenly, not the angle, spreads directions evenly over the cap's area. For a
  // 60 degree cone a draw of 0.5 gives cosine 0.75, about 41 degrees.
  const float cosTheta = std::clamp(1.0f - (1.0f - std::cos(c)) * draw(seed, 0x6b43a9b5u), -1.0f, 1.0f);
  tiltDirection(d, std::acos(cosTheta), draw(seed, 0x9c30d539u));
}

void normalize3(SpawnVec3& v) {
  const float l = length(v);
  // Very short vectors stay as they are, so a zero vector remains zero instead of being divided by
  // zero.
  if (l > 1e-12f) v = scale(v, 1.0f / l);
}

void emitterNoiseJitter3(const PointSpawnSettings& s, uint32_t seed, SpawnVec3& v) {
  const SpawnVec3 q{s.shapeNoiseInvSize * v.x, s.shapeNoiseInvSize * v.y - s.shapeNoiseOffset,
                    s.shapeNoiseInvSize * v.z};
  const float g = std::clamp(s.shapeNoiseRoughness, 0.0f, 1.0f);
  float* out[3] = {&v.x, &v.y, &v.z};
  float add3[3];
  for (uint32_t i = 0; i < 3; ++i) {
    // A separate seed for each component keeps x, y and z from being displaced by the same amount.
    uint32_t octaveSeed = seed + 324024u * i;
    float f = 1.0f, w = 1.0f, sum = 0.0f, weights = 0.0f;
    for (int o = 0; o < 5; ++o) {
      sum += (valueNoise4D(f * q.x + 3.7f, f * q.y + 8.1f, f * q.z + 1.9f, 0.0f, octaveSeed) - 0.5f) * w;
      weights += w * w;
      f *= 2.0f;
      // Roughness 0 leaves only the first octave; 1 gives all five equal weight.
      w *= g;
      octaveSeed += 40503u;
    }
    // Dividing by the root of the summed squared weights keeps the jitter's strength comparable as
    // roughness changes.
    add3[i] = s.shapeNoiseAmplitude * 0.32f * sum / (0.322f * std::sqrt(std::max(weights, 0.000001f)));
  }
  // The result is not renormalised, so a unit direction generally leaves with a different length.
  for (int i = 0; i < 3; ++i) *out[i] += add3[i];
}

float fractalValueNoise5(SpawnVec3 p, float frequency, uint32_t seed) {
  float f = frequency, w = 1.0f, sum = 0.0f, weights = 0.0f;
  for (int o = 0; o < 5; ++o) {
    sum += (valueNoise4D(f * p.x + 11.3f, f * p.y + 7.9f, f * p.z + 3.1f, 0.0f, seed) - 0.5f) * w;
    weights += w * w;
    f *= 2.0f;
    w *= 0.5f;
    seed += 0x61c88647u;
  }
  // If every octave reads 0.5 the sum is zero and 0.082 is returned. Values can be negative, and
  // burstShapeSample clamps them.
  return 0.213f * sum / (0.322f * std::sqrt(weights)) + 0.082f;
}

SpawnVec3 burstShapeSample(const PointSpawnSettings& s, int32_t k) {
  const uint32_t salt = s.seedSalt;
  // Only k and the salt enter the hash, never a point's seed, so all points that pick trailing k
  // share one head.
  const uint32_t f = hashMix32(hashMix32(static_cast<uint32_t>(k) ^ 0xc48f2bc4u) ^ salt ^ kShapeSalt);
  const float g = s.burstVariant == 1 ? kPi : std::clamp(s.spreadAngle, 0.0f, kPi);
  // The share of the sphere covered grows with angle / pi. A spread of 90 degrees gives y from 1
  // to 0, a hemisphere, while 45 degrees gives y from 1 to 0.5.
  const float y = 1.0f - hashUnit(hashMix32(f ^ 0xbb67ae85u)) * (g / kPi) * 2.0f;
  const float a = kTwoPi * hashUnit(hashMix32(f ^ 0x3c6ef373u));
  const float r = std::sqrt(std::max(1.0f - y * y, 0.0f));
  const SpawnVec3 up{0.0f, 1.0f, 0.0f};
  const SpawnVec3 axis{s.burstAxis[0], s.burstAxis[1], s.burstAxis[2]};
  const SpawnVec3 d = rotateBetween(up, axis, {std::cos(a) * r, y, std::sin(a) * r});
  const float kr = roundnessReach(s);
  if (s.burstVariant == 0) {  // explosion
    const float B = std::clamp(fractalValueNoise5(d, 1.538f, salt ^ kShapeSalt), 0.0f, 1.0f);
    SpawnVec3 p = scale(d, 1.0f + B * kr);
    // The measured centre and scale bring the lumpy envelope to roughly -1..1. The turn that
    // follows takes the burst axis back to +y, the pose that rotateFromUp expects from its
    // callers.
    const SpawnVec3 q = scale(sub(p, {s.burstCentre[0], s.burstCentre[1], s.burstCentre[2]}), s.burstScale);
    p = rotateBetween(axis, up, q);
    const float nx = 0.3f * p.x + 5.7f, ny = 0.3f * p.y + 2.3f, nz = 0.3f * p.z + 9.1f;
    p.x += (valueNoise4D(nx, ny, nz, 0.0f, salt ^ 0x2545f480u) - 0.5f) * 0.15f / 0.322f;
    p.z += (valueNoise4D(nx, ny, nz, 0.0f, salt ^ 0x2545f4b3u) - 0.5f) * 0.15f / 0.322f;
    return p;
  }
  // A sphere of radius 0.35 resting on the origin. C is the distance to (0, 1, 0), from 0.3 at the
  // sphere's top to 1 at the origin.
  SpawnVec3 p = add(scale(d, 0.35f), {0.0f, 0.35f, 0.0f});
  const float C = std::min(length(sub(p, up)), 1.0f);
  float lo = 0.0f, hi = 1.0f;
  // Bisection finds the t whose profile value is C; 24 halvings narrow the interval to about 6e-8.
  for (int step = 0; step < 24; ++step) {
    const float mid = 0.5f * (lo + hi);
    if (C > bezierProfile(mid))
      lo = mid;
    else
      hi = mid;
  }
  const float t = 0.5f * (lo + hi);
  // The stretch factor falls smoothly from 1 at t = 0 through 0.5 at t = 0.5 to 0 at t = 1, so the
  // top is drawn out and the part at the origin stays put.
  p.y += std::max(s.flashLength, 0.0f) * (1.0f - t) * (1.0f - t) * (1.0f + 2.0f * t);
  const float nx = 1.1f * p.x + 5.7f, ny = 1.1f * p.y + 2.3f, nz = 1.1f * p.z + 9.1f;
  // The shifted x and z go into new variables because the noise and the outward push below still
  // need the unshifted p.
  const float x2 = p.x + (valueNoise4D(nx, ny, nz, 0.0f, salt ^ 0x2545f4a2u) - 0.5f) * 0.13f / 0.322f * kr;
  const float z2 = p.z + (valueNoise4D(nx, ny, nz, 0.0f, salt ^ 0x2545f4d5u) - 0.5f) * 0.13f / 0.322f * kr;
  const float Q = std::clamp(fractalValueNoise5(p, 4.9f, salt ^ 0x2545f4c4u), 0.0f, 1.0f) * kr;
  const float P = length(p);
  SpawnVec3 out{x2, p.y, z2};
  if (P > 1e-6f) out = add(out, scale(p, Q / P));
  return out;
}

SpawnVec3 burstDirectionSample(const PointSpawnSettings& s, SpawnVec3 h, float a, float b, float c) {
  const float L = length(h);
  if (L <= 1e-6f) return h;
  const SpawnVec3 n = scale(h, 1.0f / L);
  // A trailing is never longer than its head's distance, so its far end stops at the origin
  // instead of passing through it.
  const float len = std::min(std::max(s.trailingLength, 0.0f), L);
  SpawnVec3 T = cross(n, {0.0f, 1.0f, 0.0f});
  // The cross product with y vanishes when n runs along y, so x takes over.
  if (dot(T, T) < 1e-8f) T = cross(n, {1.0f, 0.0f, 0.0f});
  normalize3(T);
  SpawnVec3 U = cross(T, n);
  normalize3(U);
  SpawnVec3 V = cross(n, U);
  normalize3(V);
  // The radius is zero at the head and widens toward the tail; sqrt(c) spreads points evenly over
  // the disc. Thickness 0.2, a = 0.5, len = 1 and c = 0.25 give 0.05.
  const float r = std::max(s.trailingThickness, 0.0f) * std::sqrt(c) * a * len;
  const float angle = kTwoPi * b;
  return add(sub(h, scale(n, a * len)), scale(add(scale(U, std::cos(angle)), scale(V, std::sin(angle))), r));
}

SpawnVec3 pointEmitDirection(const PointSpawnSettings& s, uint32_t c) {
  if (s.burstVariant == 2) {
    const float e = std::clamp(s.spreadStart, 0.0f, kPi);
    const float g = std::clamp(std::max(s.spreadAngle, 0.0f) + e, 0.0f, kPi);
    // o runs linearly between the two polar limits. A start of 90 degrees with a spread of 45
    // gives o from 0.5 to 0.75, so y from 0 to -0.5.
    const float o = (g - e) / kPi * draw(c, 0x4cf5ad43u) + e / kPi;
    const float m = std::clamp(s.azimuthSpan, 0.0f, kTwoPi) / kTwoPi;
    // The azimuth window is centred half a turn past azimuthStart: start 0 and a span of 90
    // degrees give f from 0.375 to 0.625.
    const float f = s.azimuthStart / kTwoPi - m / 2.0f + 0.5f + m * draw(c, 0x51ed270bu);
    SpawnVec3 d = uniformDirection(o, f);
    if (s.shapeNoiseAmplitude > 0.0f) emitterNoiseJitter3(s, s.seedSalt ^ kShapeSalt, d);
    const float depth = std::clamp(s.shellDepth, 0.0f, 1.0f);
    // Depth 0 keeps points on the outer shell. At depth 1 a draw of 0.25 lands at radius 0.5, and
    // at depth 0.5 the same draw lands at 0.75.
    return scale(d, 1.0f - (1.0f - std::sqrt(draw(c, 0xa0761d65u))) * depth);
  }
  const int32_t n = std::max(s.trailingCount, 1);
  const float len = s.headsOnly ? 0.0f : std::max(s.trailingLength, 0.0f);
  SpawnVec3 head{0.0f, 0.0f, 0.0f};
  for (uint32_t j = 0; j < 32; ++j) {
    const uint32_t h = hashMix32((j * 0x9e3779b9u) ^ c ^ 0xe7037ed1u);
    const int32_t k = static_cast<int32_t>(std::min(hashUnit(h) * static_cast<float>(n), static_cast<float>(n - 1)));
    head = burstShapeSample(s, k);
    if (len <= 0.0f) break;
    // Accepts a trailing in proportion to its usable length, so short ones are not overfilled:
    // with len 0.5 and a head at 0.2, 40% of draws pass. If all 32 tries fail, the last head is
    // used.
    if (hashUnit(hashMix32(h ^ 0x2c1b3c6du)) * len < std::min(length(head), len)) break;
  }
  if (s.headsOnly) return head;
  return burstDirectionSample(s, head, draw(c, 0x8f6c3e1du), draw(c, 0xd3a2646cu), draw(c, 0xfd7046c5u));
}

SpawnVec3 streamEmitDirection(const PointSpawnSettings& s, SpawnVec3 base, uint32_t c) {
  const float speed = length(base);
  if (speed <= 1e-12f) return {0.0f, 0.0f, 0.0f};
  SpawnVec3 d = scale(base, 1.0f / speed);
  if (s.headsOnly) {
    const int32_t n = std::max(s.trailingCount, 1);
    const int32_t k =
        static_cast<int32_t>(std::min(draw(c, 0xe7037ed1u) * static_cast<float>(n), static_cast<float>(n - 1)));
    PointSpawnSettings explosion = s;
    // burstShapeSample has no shell form, so variant 2 borrows the explosion's.
    if (explosion.burstVariant == 2) explosion.burstVariant = 0;
    SpawnVec3 head = burstShapeSample(explosion, k);
    if (s.shapeNoiseAmplitude > 0.0f) emitterNoiseJitter3(s, s.seedSalt ^ kShapeSalt, head);
    return scale(rotateFromUp(d, head), speed);
  }
  const float cone = std::clamp(s.spreadAngle, 0.0f, kPi);
  const float f0 = draw(c, 0xe1d3a8b3u);
  const float m = std::clamp(s.azimuthSpan, 0.0f, kTwoPi) / kTwoPi;
  // With a full span the start angle is ignored and the raw draw serves as the azimuth.
  const float f = m < 1.0f ? s.azimuthStart / kTwoPi - m / 2.0f + 0.5f + m * f0 : f0;
  if (cone > 0.0f) {
    const float cosTheta = std::clamp(1.0f - (1.0f - std::cos(cone)) * draw(c, 0x7f4a7c15u), -1.0f, 1.0f);
    tiltDirection(d, std::acos(cosTheta), f);
  }
  if (s.shapeNoiseAmplitude > 0.0f) emitterNoiseJitter3(s, s.seedSalt ^ kShapeSalt, d);
  return scale(d, speed);
}

void measureBurstShape(PointSpawnSettings& s) {
  const uint32_t b = s.seedSalt ^ kShapeSalt;
  const float kr = roundnessReach(s);
  // Starting from zero keeps the origin inside the measured box.
  float lo[3] = {0.0f, 0.0f, 0.0f}, hi[3] = {0.0f, 0.0f, 0.0f};
  float score[3] = {0.0f, 0.0f, 0.0f};
  SpawnVec3 best[3] = {{0, 1, 0}, {0, 1, 0}, {0, 1, 0}};
  for (uint32_t j = 0; j <= 24; ++j) {
    const float a = kTwoPi * hashUnit(hashMix32(hashMix32(j ^ 0x10f581a8u) ^ b));
    const float y = 1.0f - 2.0f * hashUnit(hashMix32(hashMix32(j ^ 0xd781a647u) ^ b));
    const float r = std::sqrt(std::max(1.0f - y * y, 0.0f));
    const SpawnVec3 d{std::cos(a) * r, y, std::sin(a) * r};
    const float G = fractalValueNoise5(d, 1.538f, b);
    const SpawnVec3 p = scale(d, G * kr + 1.0f);
    const float pc[3] = {p.x, p.y, p.z};
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::min(lo[k], pc[k]);
      hi[k] = std::max(hi[k], pc[k]);
    }
    for (int slot = 0; slot < 3; ++slot) {
      if (G > score[slot]) {
        // Keeps the three strongest probes in descending order. Shifting from the bottom preserves
        // the lower entries, and the break stops a probe from entering twice. Probes with noise at
        // or below zero never enter, leaving +y in unused places.
        for (int m = 2; m > slot; --m) {
          score[m] = score[m - 1];
          best[m] = best[m - 1];
        }
        score[slot] = G;
        best[slot] = p;
        break;
      }
    }
  }
  SpawnVec3 S = add(add(best[0], best[1]), best[2]);
  // The three strongest probes can cancel out, in which case +y becomes the axis.
  if (dot(S, S) < 1e-12f) S = {0.0f, 1.0f, 0.0f};
  const float len = length(S);
  if (len > 1e-12f) {
    s.burstAxis[0] = S.x / len;
    s.burstAxis[1] = S.y / len;
    s.burstAxis[2] = S.z / len;
  }
  float side = 0.0f;
  for (int k = 0; k < 3; ++k) {
    s.burstCentre[k] = 0.5f * (lo[k] + hi[k]);
    side = std::max(side, hi[k] - lo[k]);
  }
  // The longest side of the box maps to 2: a side of 2.5 gives scale 0.8. The floor prevents
  // division by zero.
  s.burstScale = 2.0f / std::max(side, 0.001f);
}
