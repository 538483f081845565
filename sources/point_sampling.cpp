/*
 * Builds the complete spawn sample of point i out of n, either on a shape, curve or burst emitter
 * or on an image layer. The point's seed fixes its birth moment within the frame, the emitter's
 * pose is taken at that moment, and position, breakup, velocity and the remaining amounts follow
 * from it. Random values are hashes of the seed with different salts, so a point can be rebuilt
 * from the same settings without stored state.
 */
#include "nmb_cuda.h"

#include "sources/point_sampling.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/emitter_noise.h"
#include "sources/point_directions.h"
#include "sources/point_spawn.h"

using nmb_noise::hashMix32;
using nmb_noise::hashUnit;

namespace {

constexpr float kTwoPi = 6.28318530717959f;

float draw(uint32_t seed, uint32_t salt) { return hashUnit(hashMix32(seed ^ salt)); }
// A factor around 1: x = 0.3 with a draw of 0.9 gives 1.24. Capping x at 1 keeps the factor from
// going negative, and x at or below zero turns the variation off.
float variation(float x, uint32_t seed, uint32_t salt) {
  return x > 0.0f ? 1.0f + std::min(x, 1.0f) * (2.0f * draw(seed, salt) - 1.0f) : 1.0f;
}
float len3(const float* v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }
void normaliseIfLong(float* v) {
  const float l = len3(v);
  if (l > 1e-6f)
    for (int k = 0; k < 3; ++k) v[k] /= l;
}
void crossInto(const float* a, const float* b, float* out) {
  out[0] = a[1] * b[2] - a[2] * b[1];
  out[1] = a[2] * b[0] - a[0] * b[2];
  out[2] = a[0] * b[1] - a[1] * b[0];
}

// Segment k and its fraction within a piecewise-linear path of `count` samples at t.
void sampleSegment(int32_t count, float t, int32_t* k, float* f) {
  // Needs at least two samples. With 5 samples, t = 0.6 gives segment 2 and fraction 0.4; t = 1 is
  // held to the last segment with fraction 1, so reading k + 1 stays in bounds.
  const float s = static_cast<float>(count - 1) * t;
  *k = std::min(std::max(static_cast<int32_t>(std::floor(s)), 0), count - 2);
  *f = s - static_cast<float>(*k);
}
void lerp3(const float* a, const float* b, float f, float* out) {
  for (int c = 0; c < 3; ++c) out[c] = a[c] + f * (b[c] - a[c]);
}

// The emitter frame at frame fraction t, from the motion samples when there are two or more.
SpawnEmitterFrame shapeFrameAt(const PointSpawnSettings& s, float t) {
  if (s.motionSampleCount < 2) return lerpEmitterFrame(s.prevFrame, s.curFrame, t);
  // The count is capped at the arrays' length before it is used for indexing.
  const int32_t n = std::min(s.motionSampleCount, kSpawnMotionSamples);
  int32_t k;
  float f;
  sampleSegment(n, t, &k, &f);
  SpawnEmitterFrame e{};
  lerp3(s.motionPosition[k], s.motionPosition[k + 1], f, e.position);
  lerp3(s.motionAxisX[k], s.motionAxisX[k + 1], f, e.axisX);
  lerp3(s.motionAxisY[k], s.motionAxisY[k + 1], f, e.axisY);
  lerp3(s.motionHalfSize[k], s.motionHalfSize[k + 1], f, e.half);
  // Blending two unit axes shortens them, so they are restored to unit length before the third
  // axis is derived from their cross product.
  normaliseIfLong(e.axisX);
  normaliseIfLong(e.axisY);
  crossInto(e.axisX, e.axisY, e.axisZ);
  normaliseIfLong(e.axisZ);
  return e;
}

// Breakup factors at the noise position q (already scaled) and birth time.
void breakupFactors(const PointSpawnSettings& s, const float* q, float birth, float* out) {
  out[0] = out[1] = out[2] = 1.0f;
  // Written as a negated comparison so that a NaN scale also leaves the factors at 1.
  if (!(s.breakupInvScale > 0.0f)) return;
  if (!(s.breakupAmount[0] > 0.0f || s.breakupAmount[1] > 0.0f || s.breakupAmount[2] > 0.0f)) return;
  float v = nmb_noise::breakupSourceField01(s.breakupKind, q[0], q[1], q[2], s.breakupSpeed * birth,
                                            s.breakupOctaves);
  // Steepens the noise around 0.5 and clips it: contrast 1 turns 0.6 into 0.9.
  if (s.breakupContrast > 0.0f) v = std::clamp((v - 0.5f) * (1.0f + 3.0f * s.breakupContrast) + 0.5f, 0.0f, 1.0f);
  for (int c = 0; c < 3; ++c) out[c] = nmb_noise::noiseContrast(v, s.breakupAmount[c]);
}

void startSample(const PointSpawnSettings& s, int32_t i, int32_t n, PointSpawnSample* a, float* t) {
  std::memset(a, 0, sizeof(*a));
  // Negative red marks a point without its own colour; only spawnLayerPoint replaces it.
  a->colour[0] = a->colour[1] = a->colour[2] = -1.0f;
  a->pointSeed = pointSeed(s, i);
  *t = birthFraction(a->pointSeed, i, n);
  // The fraction spreads births through the frame: start 2, duration 0.04 and fraction 0.25 give
  // 2.01.
  a->birth = s.frameStart + *t * s.frameDuration;
}

// Life, size, amounts, drag, gravity and wind of the sample.
void finishSample(const PointSpawnSettings& s, float drag, PointSpawnSample* a) {
  const uint32_t c = a->pointSeed;
  // The floor keeps life positive even when full variation meets a draw of zero.
  a->life = std::max((1.0f + std::clamp(s.lifeVariation, 0.0f, 1.0f) * (2.0f * draw(c, 0x3c6ef372u) - 1.0f)) *
                         s.pointLife,
                     0.001f);
  a->size = variation(s.sizeVariation, c, 0x85ebca6bu) * s.pointSize;
  a->value[0] = variation(s.valueVariation[0], c, 0x1b873593u);
  a->value[1] = variation(s.valueVariation[1], c, 0xcc9e2d51u);
  a->value[2] = variation(s.valueVariation[2], c, 0xe6546b64u);
  // Passed in by the caller because a burst replaces the drag from the settings.
  a->drag = drag;
  a->gravity = s.pointGravity;
  for (int k = 0; k < 3; ++k) a->wind[k] = s.pointWind[k];
}

// Stream velocity with the aim jitter and the speed variation.
SpawnVec3 streamVelocity(const PointSpawnSettings& s, SpawnVec3 base, uint32_t c) {
  SpawnVec3 v = streamEmitDirection(s, base, c);
  const float speed = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
  // The jitter acts on a unit direction and the speed is put back afterwards. A velocity near zero
  // has no direction to jitter.
  if (s.aimVariation > 0.0f && speed > 1e-12f) {
    SpawnVec3 d{v.x / speed, v.y / speed, v.z / speed};
    jitterDirectionInCone(d, s.aimVariation, c);
    v = {d.x * speed, d.y * speed, d.z * speed};
  }
  return v;
}

void applySpeedVariation(const PointSpawnSettings& s, uint32_t c, float* v) {
  if (s.speedVariation <= 0.0f) return;
  // One factor scales all three components, so the direction is kept; full variation ranges from
  // standstill to double speed.
  const float k = 1.0f + std::min(s.speedVariation, 1.0f) * (2.0f * draw(c, 0xc2b2ae35u) - 1.0f);
  for (int a = 0; a < 3; ++a) v[a] *= k;
}

void layerPoint(const LayerEmitState& pose, float a, float c, float e, float* out) {
  // right and up are used at their full length, with a and c as fractions of them, while e is a
  // distance along the normal.
  for (int k = 0; k < 3; ++k) out[k] = pose.origin[k] + a * pose.right[k] + c * pose.up[k] + e * pose.normal[k];
}

}  // namespace

float emitterShapeDistance(int32_t shape, float x, float y, float z, float hx, float hy, float hz) {
  // The formulas below divide by the half sizes, so a nearly flat shape is reported as far outside
  // instead. Negative results mean inside.
  if (hx < 0.0001f || hy < 0.0001f || hz < 0.0001f) return 1e9f;
  switch (shape) {
    case 2: {
      // Box: the first term measures outside points, the second the depth of inside ones. With
      // half sizes of 1, (2, 0, 0) gives 1 and the centre gives -1.
      const float qx = std::fabs(x) - hx, qy = std::fabs(y) - hy, qz = std::fabs(z) - hz;
      const float ox = std::max(qx, 0.0f), oy = std::max(qy, 0.0f), oz = std::max(qz, 0.0f);
      return std::sqrt(ox * ox + oy * oy + oz * oz) + std::min(std::max(std::max(qx, qy), qz), 0.0f);
    }
    case 1: {
      // Ellipsoid: an estimate that is exact for a sphere. For radius 2 and x = 3, k0 = 1.5 and k1
      // = 0.75 give a distance of 1.
      const float k0 = std::sqrt((x / hx) * (x / hx) + (y / hy) * (y / hy) + (z / hz) * (z / hz));
      const float k1 =
          std::sqrt((x / (hx * hx)) * (x / (hx * hx)) + (y / (hy * hy)) * (y / (hy * hy)) + (z / (hz * hz)) * (z / (hz * hz)));
      // k1 vanishes at the centre, where the quotient would be 0 / 0, so the depth there is the
      // smallest half size.
      if (k1 < 1e-6f) return -std::min(std::min(hx, hy), hz);
      return (k0 - 1.0f) * k0 / k1;
    }
    case 3: {
      // Cylinder along y: the ellipse estimate in x and z is combined with the distance to the
      // caps in the same way as a box.
      const float k0 = std::sqrt((x / hx) * (x / hx) + (z / hz) * (z / hz));
      const float k1 = std::sqrt((x / (hx * hx)) * (x / (hx * hx)) + (z / (hz * hz)) * (z / (hz * hz)));
      const float u = k1 < 1e-6f ? -std::min(hx, hz) : (k0 - 1.0f) * k0 / k1;
      const float dy = std::fabs(y) - hy;
      const float ou = std::max(u, 0.0f), oy = std::max(dy, 0.0f);
      return std::min(std::max(u, dy), 0.0f) + std::sqrt(ou * ou + oy * oy);
    }
    case 6: {
      // Ring around y with a tube radius of a third of hy; z is stretched so that an elliptical
      // ring is measured as a round one. hx = 2 and hy = 0.9 give r = 0.3 and R = 1.7, so the
      // outer edge lies at x = 2.
      const float r = hy / 3.0f;
      const float R = std::max(hx - r, 0.0f);
      const float zz = (hx / hz) * z;
      const float q = std::sqrt(x * x + zz * zz);
      return std::sqrt((q - R) * (q - R) + y * y) - r;
    }
    default:
      return 1e9f;
  }
}

SpawnVec3 shapeCandidate(int32_t shape, const float* half, uint32_t seed, int32_t i) {
  // The attempt number enters the hash, so each retry gets a new candidate from the same seed.
  const uint32_t h0 = hashMix32(seed ^ (static_cast<uint32_t>(i + 1) * 0x51ed27a3u));
  const float u1 = hashUnit(h0), u2 = hashUnit(hashMix32(h0 ^ 0x2c1b3c6du)), u3 = hashUnit(hashMix32(h0 ^ 0x297a2d39u));
  const float hx = half[0], hy = half[1], hz = half[2];
  switch (shape) {
    case 2:
      return {(2.0f * u1 - 1.0f) * hx, (2.0f * u2 - 1.0f) * hy, (2.0f * u3 - 1.0f) * hz};
    case 3: {
      // The square root spreads points evenly over the disc instead of crowding them at the axis.
      const float r = std::sqrt(u1), a = kTwoPi * u2;
      return {std::cos(a) * r * hx, (2.0f * u3 - 1.0f) * hy, std::sin(a) * r * hz};
    }
    case 6:
      // Candidates fill the ring's bounding box, and the caller rejects those outside the tube.
      return {(2.0f * u1 - 1.0f) * hx, (2.0f * u2 - 1.0f) * hy / 3.0f, (2.0f * u3 - 1.0f) * hz};
    default: {
      // The cube root makes the filling even by volume: u3 = 0.125 lands at half the radius.
      const float g = 2.0f * u1 - 1.0f, a = kTwoPi * u2, s = std::cbrt(u3);
      const float q = std::sqrt(std::max(1.0f - g * g, 0.0f)) * s;
      return {std::cos(a) * q * hx, std::sin(a) * q * hy, g * s * hz};
    }
  }
}

SpawnVec3 sampleShapePosition(int32_t shape, const float* half, int32_t surfaceOnly, float shellThickness,
                              uint32_t seed) {
  const bool shell = surfaceOnly && shellThickness > 0.0f;
  // Solid shapes other than the ring are inside by construction and need one draw. Rings and thin
  // shells depend on rejection, shells with the larger allowance because fewer candidates fit.
  const int32_t tries = shell ? 256 : (shape == 6 ? 64 : 1);
  SpawnVec3 p{0.0f, 0.0f, 0.0f};
  for (int32_t i = 0; i < tries; ++i) {
    p = shapeCandidate(shape, half, seed, i);
    if (tries == 1) break;
    const float d = emitterShapeDistance(shape, p.x, p.y, p.z, half[0], half[1], half[2]);
    if (shell ? (d >= -shellThickness && d <= 0.0f) : d <= 0.0f) break;
  }
  // If no try was accepted, the last candidate is returned, so the point can lie outside the
  // wanted region.
  return p;
}

// Returns false with `out` untouched when there is no usable path or no draw falls in the window.
bool samplePathPoint(const StackedEmitterPack& path, float t, uint32_t seed, SpawnVec3* out) {
  if (!path.nodes || path.nodeCount < 2) return false;
  const int32_t n = path.nodeCount;
  auto node = [&](int32_t k, float* p) {
    const float* c = path.nodes + 3 * k;
    // A moving path is blended to its shape at the birth moment before any length is measured.
    if (path.prevNodes) {
      lerp3(path.prevNodes + 3 * k, c, t, p);
    } else {
      p[0] = c[0], p[1] = c[1], p[2] = c[2];
    }
  };
  // A closed path has an extra segment from the last node back to the first, which is why end
  // nodes are taken modulo n.
  const int32_t segments = n - 1 + (path.closed ? 1 : 0);
  std::vector<float> pts(3 * static_cast<size_t>(n));
  for (int32_t k = 0; k < n; ++k) node(k, &pts[3 * size_t(k)]);
  std::vector<double> lengths(static_cast<size_t>(segments));
  double L = 0.0;
  for (int32_t k = 0; k < segments; ++k) {
    const float* a = &pts[3 * size_t(k)];
    const float* b = &pts[3 * size_t((k + 1) % n)];
    const double dx = b[0] - a[0], dy = b[1] - a[1], dz = b[2] - a[2];
    lengths[size_t(k)] = std::sqrt(dx * dx + dy * dy + dz * dz);
    L += lengths[size_t(k)];
  }
  if (L <= 1e-6) return false;
  // The window ends may come in either order.
  const float S = std::min(path.windowStart, path.windowEnd);
  const float W = std::max(path.windowStart, path.windowEnd) - S;
  if (W <= 1e-6f) return false;
  const bool whole = path.closed && W >= 0.999999f;
  float s = 0.0f;
  bool accepted = false;
  for (uint32_t j = 1; j <= 16 && !accepted; ++j) {
    const uint32_t h = hashMix32((j * 0x7f4a7c15u) ^ seed);
    const float u = hashUnit(h);
    const float F = u * W;
    // A fully open window on a closed path ignores the offset. Otherwise a closed path wraps, so
    // start 0.8, offset 0.3 and F = 0.1 land at 0.2, while an open path redraws positions beyond
    // its ends.
    s = whole ? u : S + path.windowOffset + F;
    if (path.closed) {
      s = s - std::floor(s);
    } else if (s < 0.0f || s > 1.0f) {
      continue;
    }
    if (!whole && path.windowFeather > 0.0f) {
      // Thins points near the window ends with a smooth ramp: with feather 0.1, a position 0.05
      // from an end is kept half the time.
      const float g = std::min(std::min(F, W - F) / path.windowFeather, 1.0f);
      if (hashUnit(hashMix32(h ^ 0x3c6ef372u)) > g * g * (3.0f - 2.0f * g)) continue;
    }
    accepted = true;
  }
  if (!accepted) return false;
  const double target = static_cast<double>(s) * L;
  double walked = 0.0;
  int32_t k = 0;
  // Walks by arc length so that points are even along the path however the nodes are spaced. With
  // lengths 1 and 3 and s = 0.5 the target is 2, a third of the way into the second segment.
  // Stopping at the last segment keeps k valid despite rounding.
  for (; k < segments - 1; ++k) {
    if (walked + lengths[size_t(k)] >= target) break;
    walked += lengths[size_t(k)];
  }
  const float* a = &pts[3 * size_t(k)];
  const float* b = &pts[3 * size_t((k + 1) % n)];
  const double segLength = lengths[size_t(k)];
  const float d = segLength <= 1e-9 ? 0.0f : static_cast<float>(std::clamp((target - walked) / segLength, 0.0, 1.0));
  // The tangent stays +y when the chosen segment has no length.
  float C[3], T[3] = {0.0f, 1.0f, 0.0f};
  lerp3(a, b, d, C);
  if (segLength > 1e-9)
    for (int c = 0; c < 3; ++c) T[c] = static_cast<float>((b[c] - a[c]) / segLength);
  // Chosen away from the tangent so that the cross product with it keeps a usable length.
  const float H[3] = {std::fabs(T[0]) < 0.9f ? 1.0f : 0.0f, std::fabs(T[0]) < 0.9f ? 0.0f : 1.0f, 0.0f};
  float A[3], B[3];
  crossInto(T, H, A);
  const float la = len3(A);
  if (la > 1e-12f)
    for (float& v : A) v /= la;
  crossInto(T, A, B);
  const float angle = kTwoPi * draw(seed, 0x9e3779b9u);
  const float inner = std::max(path.shellCentre - path.shellHalf, 0.0f);
  const float outer = path.shellCentre + path.shellHalf;
  // Picks a radius evenly by area in the ring between inner and outer: 1, 2 and a draw of 0.5 give
  // about 1.58.
  const float r = std::sqrt(inner * inner + draw(seed, 0x85ebca6bu) * (outer * outer - inner * inner));
  out->x = C[0] + r * (std::cos(angle) * A[0] + std::sin(angle) * B[0]);
  out->y = C[1] + r * (std::cos(angle) * A[1] + std::sin(angle) * B[1]);
  out->z = C[2] + r * (std::cos(angle) * A[2] + std::sin(angle) * B[2]);
  return true;
}

SpawnVec3 pathTangentAt(const float (*samples)[3], int32_t count, float t) {
  // The 0.04 wide window is cut at the frame's ends and the division uses its real width. The
  // result is displacement per whole frame, so callers divide by the frame duration to get a
  // velocity.
  const float t1 = std::max(t - 0.02f, 0.0f), t2 = std::min(t + 0.02f, 1.0f);
  if (count < 2 || t2 <= t1) return {0.0f, 0.0f, 0.0f};
  float p1[3], p2[3];
  int32_t k;
  float f;
  sampleSegment(count, t1, &k, &f);
  lerp3(samples[k], samples[k + 1], f, p1);
  sampleSegment(count, t2, &k, &f);
  lerp3(samples[k], samples[k + 1], f, p2);
  const float inv = 1.0f / (t2 - t1);
  return {(p2[0] - p1[0]) * inv, (p2[1] - p1[1]) * inv, (p2[2] - p1[2]) * inv};
}

LayerEmitState sampleSpawnFrameAt(const PointSpawnSettings& s, const LayerEmitImage& image, float t) {
  if (s.motionSampleCount < 2) return lerpEmitterState(image.previous, image.current, t);
  const int32_t n = std::min(s.motionSampleCount, kSpawnMotionSamples);
  int32_t k;
  float f;
  sampleSegment(n, t, &k, &f);
  LayerEmitState e{};
  lerp3(s.motionPosition[k], s.motionPosition[k + 1], f, e.origin);
  // right and up are not normalised, unlike in shapeFrameAt, because layerPoint relies on their
  // lengths.
  lerp3(s.motionAxisX[k], s.motionAxisX[k + 1], f, e.right);
  lerp3(s.motionAxisY[k], s.motionAxisY[k + 1], f, e.up);
  crossInto(e.right, e.up, e.normal);
  normaliseIfLong(e.normal);
  return e;
}

PointSpawnSample spawnShapePoint(const PointSpawnSettings& s, int32_t i, int32_t n) {
  PointSpawnSample a;
  float t;
  startSample(s, i, n, &a, &t);
  const uint32_t c = a.pointSeed;
  // Using the pose at birth spreads points along the path of a moving emitter instead of bunching
  // them at its end.
  const SpawnEmitterFrame e = shapeFrameAt(s, t);
  const bool curve = s.shape == 5 && s.path;
  const bool burst = !curve && s.emitMode == 3;
  SpawnVec3 p{0.0f, 0.0f, 0.0f}, r{0.0f, 0.0f, 0.0f};
  bool placed = true;
  if (curve) {
    SpawnVec3 q;
    placed = samplePathPoint(*s.path, t, c, &q);
    if (placed) {
      const float d[3] = {q.x - e.position[0], q.y - e.position[1], q.z - e.position[2]};
      // Takes the path point into the emitter's axes, because the breakup noise is sampled there;
      // the position line below undoes this.
      p = {d[0] * e.axisX[0] + d[1] * e.axisX[1] + d[2] * e.axisX[2],
           d[0] * e.axisY[0] + d[1] * e.axisY[1] + d[2] * e.axisY[2],
           d[0] * e.axisZ[0] + d[1] * e.axisZ[1] + d[2] * e.axisZ[2]};
    }
  } else if (burst) {
    const SpawnVec3 dir = pointEmitDirection(s, c);
    SpawnVec3 aim{s.velocity[0], s.velocity[1], s.velocity[2]};
    // With almost no velocity there is no aim, so the burst points up or down according to the
    // fallback.
    if (std::sqrt(aim.x * aim.x + aim.y * aim.y + aim.z * aim.z) > 1e-9f)
      normalize3(aim);
    else
      aim = {0.0f, s.aimFallbackY, 0.0f};
    r = rotateFromUp(aim, dir);
    // The turned offset r is stretched by the half sizes for the position only; the velocity below
    // uses r itself.
    p = {r.x * e.half[0], r.y * e.half[1], r.z * e.half[2]};
  } else {
    p = sampleShapePosition(s.shape, e.half, s.surfaceOnly, s.shellThickness, c);
  }
  for (int k = 0; k < 3; ++k) a.position[k] = e.position[k] + p.x * e.axisX[k] + p.y * e.axisY[k] + p.z * e.axisZ[k];
  const float noiseAt[3] = {s.breakupInvScale * (p.x + s.breakupOffset[0]), s.breakupInvScale * (p.y + s.breakupOffset[1]),
                            s.breakupInvScale * (p.z + s.breakupOffset[2])};
  breakupFactors(s, noiseAt, a.birth, a.breakup);
  // An unplaced point is not dropped: the caller still gets a sample for this index, with its
  // breakup factors at zero.
  if (!placed) a.breakup[0] = a.breakup[1] = a.breakup[2] = 0.0f;

  float base[3];
  for (int k = 0; k < 3; ++k)
    base[k] = 0.5f * (s.velocity[0] * e.axisX[k] + s.velocity[1] * e.axisY[k] + s.velocity[2] * e.axisZ[k]);
  float drag = s.pointDrag;
  if (burst) {
    const float T = std::max(s.pointLife, 0.001f);
    const float k = std::max(s.pointDrag, 0.0f);
    const float speed = len3(base);
    // D is the distance that the plain speed would cover in one lifetime under the configured
    // drag.
    const float D = k > 0.00001f ? speed * (1.0f - std::exp(-k * T)) / k : speed * T;
    // The drag is raised to at least 3.27 / T, so about 96% of the launch speed is gone by the end
    // of life. v0 is then solved to cover the same D: T = 1, no drag and speed 2 give D = 2 and v0
    // of about 6.8.
    const float L = std::max(k, 3.2708333f / T);
    const float v0 = D * L / std::max(1.0f - std::exp(-L * T), 0.000001f);
    for (int m = 0; m < 3; ++m) a.velocity[m] = v0 * (r.x * e.axisX[m] + r.y * e.axisY[m] + r.z * e.axisZ[m]);
    drag = L;
  } else {
    const SpawnVec3 v = streamVelocity(s, {base[0], base[1], base[2]}, c);
    a.velocity[0] = v.x, a.velocity[1] = v.y, a.velocity[2] = v.z;
  }
  // Applied before the inherited motion, so the emitter's own movement is added unvaried.
  applySpeedVariation(s, c, a.velocity);
  if (s.inheritMotion != 0.0f && s.frameDuration > 0.0f) {
    if (s.motionSampleCount < 2) {
      for (int k = 0; k < 3; ++k)
        a.velocity[k] += s.inheritMotion * (s.curFrame.position[k] - s.prevFrame.position[k]) / s.frameDuration;
    } else {
      const SpawnVec3 tan = pathTangentAt(s.motionPosition, std::min(s.motionSampleCount, kSpawnMotionSamples), t);
      a.velocity[0] += s.inheritMotion * tan.x / s.frameDuration;
      a.velocity[1] += s.inheritMotion * tan.y / s.frameDuration;
      a.velocity[2] += s.inheritMotion * tan.z / s.frameDuration;
    }
  }
  finishSample(s, drag, &a);
  return a;
}

PointSpawnSample spawnLayerPoint(const PointSpawnSettings& s, const LayerEmitImage& image, int32_t i, int32_t n) {
  PointSpawnSample a;
  float t;
  startSample(s, i, n, &a, &t);
  const uint32_t c = a.pointSeed;
  const LayerEmitState pose = sampleSpawnFrameAt(s, image, t);
  const float ud = draw(c, 0x7a3c5e91u), up = draw(c, 0x51ed27a3u), ux = draw(c, 0x2c1b3c6du), uy = draw(c, 0x297a2d39u);
  const int32_t w = image.width, h = image.height;
  // The last pixel is the fallback when the tables are too small or rounding leaves no sum above
  // the target.
  int32_t row = h - 1, col = w - 1;
  if (w > 0 && h > 0 && image.rowTable.size() >= size_t(h) + 1 && image.runningSums.size() >= size_t(w) * h) {
    // Picks a pixel by weight, first the row and then the column. Row sums {0, 2, 6} with a draw
    // of 0.5 give T = 3, row 1 and a remainder of 1. The strict comparison passes over rows and
    // pixels of zero weight.
    const double T = static_cast<double>(up) * image.totalWeight;
    for (int32_t r = 0; r < h; ++r)
      if (image.rowTable[size_t(r) + 1] > T) {
        row = r;
        break;
      }
    const float inRow = static_cast<float>(T - image.rowTable[size_t(row)]);
    const float* sums = &image.runningSums[size_t(row) * w];
    for (int32_t x = 0; x < w; ++x)
      if (sums[x] > inRow) {
        col = x;
        break;
      }
  }
  // Spreads the point over half a pixel either side of the chosen column and row. The same x and y
  // later read the colour, so it matches the place of birth.
  const float x = static_cast<float>(col) - 0.5f + ux, y = static_cast<float>(row) - 0.5f + uy;
  const float la = 2.0f * x / static_cast<float>(std::max(w, 1)) - 1.0f;
  const float lc = 2.0f * y / static_cast<float>(std::max(h, 1)) - 1.0f;
  const float le = (2.0f * ud - 1.0f) * image.halfThickness;
  layerPoint(pose, la, lc, le, a.position);
  // Measured from the layer's origin, so the pattern travels with a moving layer.
  const float noiseAt[3] = {s.breakupInvScale * (a.position[0] - pose.origin[0] + s.breakupOffset[0]),
                            s.breakupInvScale * (a.position[1] - pose.origin[1] + s.breakupOffset[1]),
                            s.breakupInvScale * (a.position[2] - pose.origin[2] + s.breakupOffset[2])};
  breakupFactors(s, noiseAt, a.birth, a.breakup);
  const SpawnVec3 v =
      streamVelocity(s, {0.5f * s.velocity[0], 0.5f * s.velocity[1], 0.5f * s.velocity[2]}, c);
  a.velocity[0] = v.x, a.velocity[1] = v.y, a.velocity[2] = v.z;
  applySpeedVariation(s, c, a.velocity);
  if (s.inheritMotion != 0.0f && s.frameDuration > 0.0f) {
    float p1[3], p2[3], span = 1.0f;
    if (s.motionSampleCount < 2) {
      // The same layer coordinates are placed at two moments, so the difference includes turning
      // and scaling of the layer as well as its shift.
      layerPoint(image.previous, la, lc, le, p1);
      layerPoint(image.current, la, lc, le, p2);
    } else {
      const float t1 = std::max(t - 0.02f, 0.0f), t2 = std::min(t + 0.02f, 1.0f);
      // Scales the short interval back to a velocity; without motion samples the span stays 1, the
      // whole frame.
      span = t2 - t1;
      layerPoint(sampleSpawnFrameAt(s, image, t1), la, lc, le, p1);
      layerPoint(sampleSpawnFrameAt(s, image, t2), la, lc, le, p2);
    }
    if (span > 0.0f)
      for (int k = 0; k < 3; ++k) a.velocity[k] += s.inheritMotion * (p2[k] - p1[k]) / (span * s.frameDuration);
  }
  if (image.colour[0] && image.colour[1] && image.colour[2] && image.weights) {
    const float W = sampleImageBilinear(image.weights, w, h, x, y);
    float rgb[3];
    for (int k = 0; k < 3; ++k) rgb[k] = sampleImageBilinear(image.colour[k], w, h, x, y);
    // Dividing by the largest of weight and channels keeps the colour within 1: weight 0.5 with
    // (0.25, 0.5, 0.1) gives (0.5, 1, 0.2). Where all are near zero the colour is black, not the
    // negative marker.
    const float m = std::max(std::max(W, rgb[0]), std::max(rgb[1], rgb[2]));
    for (int k = 0; k < 3; ++k) a.colour[k] = m > 0.000001f ? std::min(rgb[k] / m, 1.0f) : 0.0f;
  }
  finishSample(s, s.pointDrag, &a);
  return a;
}
