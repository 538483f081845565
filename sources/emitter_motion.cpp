/*
 * Works out at which moments of a frame a moving emitter is sampled, how much each sample emits,
 * and where the emitter stands and how it moves then. A plan fixes the count, weight and time
 * window of one substep; emitterSampleTime turns it and a sample index into a frame fraction t,
 * which the pose and motion functions take. Poses come from a path of two or more samples, or else
 * from blending the previous and current pose. Nothing is kept between calls.
 */
#include "sources/emitter_motion.h"

#include "core/sim_params.h"
#include "core/tuning.h"
#include "core/stacked_emitter.h"
#include "sources/trail_record.h"

#include <algorithm>
#include <cmath>
#include <cstring>

EmitterSamplePlan planEmitterSubstepSamples(const SimParams& params, int32_t substep, float displacement,
                                            float maxHalf, bool interp, float density, float temperature,
                                            float fuel) {
  EmitterSamplePlan plan{};
  const int32_t substeps = params.substeps;
  const float s = static_cast<float>(std::max(substeps, 1));
  // Voxels of travel per substep; a displacement that is not a positive number is none.
  const float travel = displacement > 0.0f ? displacement / s : 0.0f;
  const int32_t cap = std::max(params.maxSubsteps, 1);
  const float wanted = std::ceil(travel);
  // Compared as floats before the cast, because converting an infinite or huge value to int32_t is
  // undefined. No travel still gives one sample.
  plan.count = wanted >= static_cast<float>(cap) ? cap : std::max(1, static_cast<int32_t>(wanted));
  const float spacing = travel / static_cast<float>(plan.count);
  // Number of samples covering one point: the emitter's full width over the sample spacing. A
  // displacement of 12 over 4 substeps gives travel 3, count 3 (if the cap allows) and spacing 1;
  // maxHalf 1 then gives overlap 2 and weight 0.5. An emitter at rest takes count, which avoids a
  // division by zero.
  const float overlap = spacing > 1e-4f ? 2.0f * maxHalf / spacing : static_cast<float>(plan.count);
  plan.w = std::max(1.0f, std::min(static_cast<float>(plan.count), overlap));
  plan.weight = 1.0f / plan.w;
  if (interp && substeps > 0) {
    plan.start = static_cast<float>(substep) / static_cast<float>(substeps);
    plan.end = static_cast<float>(substep + 1) / static_cast<float>(substeps);
  } else {
    // An empty window makes emitterSampleTime return 1 whatever the jitter.
    plan.start = 1.0f;
    plan.end = 1.0f;
  }
  plan.planDensity = density;
  plan.planTemperature = temperature;
  plan.fuelShare = fuel;
  return plan;
}

float curveMeanOverSubsteps(const uint32_t* trail, float* meanA, float* meanB) {
  float sum = 0.0f, widths = 0.0f;
  if (trail) {
    const int32_t copies = trailWordInt(trail, kTrailCopiesWord);
    const bool blur = trail[kTrailBlurWord] != 0;
    const int32_t m = std::min(copies, kMaxTrailCopies);
    if (m < 1) {
      sum = trailTaper(trail, 0.0f);
      widths = 1.0f;
    } else {
      const float fm = static_cast<float>(m);
      for (int32_t i = 0; i <= m; ++i) {
        const float b = static_cast<float>(i) / fm;
        // Each copy's box is cut off at 0 and 1, so the two end copies count half. For m = 4 the
        // weights are 0.5, 1, 1, 1, 0.5 and add up to 4; without blur they add up to 5.
        const float c = blur ? (std::min(b + 0.5f / fm, 1.0f) - std::max(b - 0.5f / fm, 0.0f)) * fm : 1.0f;
        sum += c * trailTaper(trail, b);
        widths += c;
      }
    }
  }
  // The negated test also turns a sum that is not a number into -1. A null trail ends here too,
  // with meanB 0.
  if (!(sum > 1e-6f)) sum = -1.0f;
  if (meanA) *meanA = sum;
  if (meanB) *meanB = widths;
  return sum;
}

// ---- sample times and poses -------------------------------------------------------------

namespace {

float len3(const float v[3]) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// A vector of length 1e-6 or less is left as it is, so a zero axis does not become NaN.
void normaliseIfLong(float v[3]) {
  const float l = len3(v);
  if (l > 1e-6f)
    for (int a = 0; a < 3; ++a) v[a] /= l;
}

void cross3(const float a[3], const float b[3], float out[3]) {
  out[0] = a[1] * b[2] - a[2] * b[1];
  out[1] = a[2] * b[0] - a[0] * b[2];
  out[2] = a[0] * b[1] - a[1] * b[0];
}

void lerp3(const float a[3], const float b[3], float t, float out[3]) {
  for (int i = 0; i < 3; ++i) out[i] = a[i] + (b[i] - a[i]) * t;
}

// Sample j, j + 1 of a path of `count` samples at fraction t.
void pathAt(const float (*samples)[3], int32_t count, float t, float out[3]) { lerpPolyline(samples, count, t, out); }

// trunc(clock x 1000) as an int32, saturated (a clock that is not a number gives 0).
int32_t clockMillis(float turbTime) {
  const float ms = turbTime * 1000.0f;
  // std::clamp would pass NaN through to an undefined cast, so it is caught first.
  if (!(ms == ms)) return 0;
  return static_cast<int32_t>(std::clamp(ms, -2.0e9f, 2.0e9f));
}

}  // namespace

float emitterSampleTime(const EmitterSamplePlan& plan, float turbTime, int32_t substep, int32_t sample,
                        int32_t stacked) {
  // Unsigned arithmetic makes the overflowing products wrap. The same clock, substep and indices
  // give the same jitter again.
  uint32_t x = static_cast<uint32_t>(clockMillis(turbTime)) * 374761393u;
  if (stacked < 0)
    x += static_cast<uint32_t>(substep) * 668265263u;
  else
    x += static_cast<uint32_t>(stacked) * 668265263u + static_cast<uint32_t>(substep) * 1643403533u;
  x -= static_cast<uint32_t>(sample) * 2048144777u;
  x ^= x >> 13;
  x *= 1274126177u;
  x ^= x >> 16;
  const float jitter = static_cast<float>(x & 0xFFFFFFu) * (1.0f / 16777216.0f);
  const int32_t count = std::max(plan.count, 1);
  // Sample 2 of 4 with jitter 0.5 in the window 0.25 to 0.5 lands at 2.5 / 4 x 0.25 + 0.25 =
  // 0.40625.
  return (jitter + static_cast<float>(sample)) / static_cast<float>(count) * (plan.end - plan.start) + plan.start;
}

EmitterFrame sampleEmitterFrameAt(const SimParams& p, float t) {
  EmitterFrame f{};
  if (p.pathCount >= 2) {
    const int32_t n = std::min(p.pathCount, kEmitterPathSamples);
    pathAt(p.pathPos, n, t, f.centre);
    pathAt(p.pathAxisX, n, t, f.axisX);
    pathAt(p.pathAxisY, n, t, f.axisY);
    pathAt(p.pathHalf, n, t, f.half);
  } else {
    float prevHalf[3];
    for (int a = 0; a < 3; ++a) prevHalf[a] = p.emitScaleRatio[a] * p.emitHalf[a];
    lerp3(p.emitPrev, p.emitPos, t, f.centre);
    lerp3(p.emitPrevAxisX, p.emitAxisX, t, f.axisX);
    lerp3(p.emitPrevAxisY, p.emitAxisY, t, f.axisY);
    lerp3(prevHalf, p.emitHalf, t, f.half);
  }
  // Blending unit vectors shortens them, to about 0.71 halfway through a quarter turn. Z is
  // normalised again because blended X and Y need not be perpendicular.
  normaliseIfLong(f.axisX);
  normaliseIfLong(f.axisY);
  cross3(f.axisX, f.axisY, f.axisZ);
  normaliseIfLong(f.axisZ);
  return f;
}

EmitterPlaneFrame sampleEmitterAxesAt(const SimParams& p, float t) {
  EmitterPlaneFrame f{};
  if (p.pathCount >= 2) {
    const int32_t n = std::min(p.pathCount, kEmitterPathSamples);
    pathAt(p.pathPos, n, t, f.origin);
    pathAt(p.pathAxisX, n, t, f.right);
    pathAt(p.pathAxisY, n, t, f.up);
  } else {
    lerp3(p.layerPrevPlane[0], p.layerPos, t, f.origin);
    lerp3(p.layerPrevPlane[1], p.layerRight, t, f.right);
    lerp3(p.layerPrevPlane[2], p.layerUp, t, f.up);
  }
  // The lengths of right and up are the layer's half extents, so only the normal is normalised.
  cross3(f.right, f.up, f.normal);
  normaliseIfLong(f.normal);
  return f;
}

EmitterFrame sampleStackedEmitterFrameAt(const StackedEmitter& e, float t) {
  EmitterFrame f{};
  if (e.pathCount >= 2) {
    const int32_t n = std::min(e.pathCount, kEmitterPathSamples);
    pathAt(e.samplePosition, n, t, f.centre);
    pathAt(e.sampleAxisA, n, t, f.axisX);
    pathAt(e.sampleAxisB, n, t, f.axisY);
    pathAt(e.sampleScale, n, t, f.half);
  } else {
    lerp3(e.prevPos, e.pos, t, f.centre);
    lerp3(e.prevAxisX, e.axisX, t, f.axisX);
    lerp3(e.prevAxisY, e.axisY, t, f.axisY);
    lerp3(e.prevHalf, e.half, t, f.half);
  }
  // Unlike the main emitter's axes, X and Y keep their blended lengths here.
  cross3(f.axisX, f.axisY, f.axisZ);
  normaliseIfLong(f.axisZ);
  return f;
}

// Corners also catch turning and scaling: a box of half sizes 10 making a half turn about its Z
// axis has no centre travel, yet its corners move about 28.3 voxels. Only the two end poses count,
// not a path between them.
float emitterCornerTravel(const SimParams& p) {
  if (!p.emitInterp) return 0.0f;
  float longest = 0.0f;
  for (int corner = 0; corner < 8; ++corner) {
    const float s[3] = {(corner & 1) ? 1.0f : -1.0f, (corner & 2) ? 1.0f : -1.0f, (corner & 4) ? 1.0f : -1.0f};
    float d[3];
    for (int a = 0; a < 3; ++a) {
      const float now = p.emitPos[a] + s[0] * p.emitHalf[0] * p.emitAxisX[a] + s[1] * p.emitHalf[1] * p.emitAxisY[a] +
                        s[2] * p.emitHalf[2] * p.emitAxisZ[a];
      const float before = p.emitPrev[a] + s[0] * p.emitScaleRatio[0] * p.emitHalf[0] * p.emitPrevAxisX[a] +
                           s[1] * p.emitScaleRatio[1] * p.emitHalf[1] * p.emitPrevAxisY[a] +
                           s[2] * p.emitScaleRatio[2] * p.emitHalf[2] * p.emitPrevAxisZ[a];
      d[a] = now - before;
    }
    const float l = len3(d);
    if (l > longest) longest = l;  // a travel that is not a number counts as none
  }
  return longest;
}

EmitterInheritedMotion inheritedEmitterMotion(const SimParams& p, float t, float weight, float speedCap) {
  EmitterInheritedMotion m{};
  const float frameSpan = static_cast<float>(std::max(p.substeps, 1)) * p.dt;
  if (p.emitInterp && p.emitMotionScale != 0.0f && frameSpan > 1e-8f) {
    // The window shrinks at the frame's ends, and span uses its real width. With 4 substeps of
    // 0.01 s, t = 0.5 gives a span of 0.0016 s, so 0.08 voxels of travel make 50 voxels per second
    // at scale 1.
    const float tm = std::max(t - 0.02f, 0.0f), tp = std::min(t + 0.02f, 1.0f);
    const EmitterFrame a = sampleEmitterFrameAt(p, tm), b = sampleEmitterFrameAt(p, tp);
    const float span = (tp - tm) * frameSpan;
    for (int i = 0; i < 3; ++i) m.motion[i] = span > 0.0f ? (b.centre[i] - a.centre[i]) * p.emitMotionScale / span : 0.0f;
    clampVectorLength(speedCap, m.motion);
    float tPrev = t - 0.02f;
    // Near the frame's start the pose 0.02 later is used instead. t - tPrev and so rotationFactor
    // then change sign, which offsets the reversed pose difference.
    if (tPrev < 0.0f) tPrev = t + 0.02f;
    const EmitterFrame now = sampleEmitterFrameAt(p, t), before = sampleEmitterFrameAt(p, tPrev);
    for (int i = 0; i < 3; ++i) {
      m.prevAxisX[i] = before.axisX[i];
      m.prevAxisY[i] = before.axisY[i];
      m.prevAxisZ[i] = before.axisZ[i];
      m.halfRatio[i] = now.half[i] > 1e-6f ? before.half[i] / now.half[i] : 1.0f;
    }
    // Scales the pose difference to one substep: with 4 substeps, 0.02 of the frame is 0.08
    // substeps, a factor of 12.5 x weight x scale.
    m.rotationFactor = weight * p.emitMotionScale / (static_cast<float>(std::max(p.substeps, 1)) * (t - tPrev));
    return m;
  }
  for (int i = 0; i < 3; ++i) {
    m.motion[i] = p.emitMotion[i];
    m.prevAxisX[i] = p.emitPrevAxisX[i];
    m.prevAxisY[i] = p.emitPrevAxisY[i];
    m.prevAxisZ[i] = p.emitPrevAxisZ[i];
    m.halfRatio[i] = p.emitScaleRatio[i];
  }
  m.rotationFactor = p.emitInterp ? weight * p.emitMotionScale : 0.0f;
  return m;
}

void stackedEmitterMotionAt(const StackedEmitter& e, float t, float speedCap, float out[3]) {
  // Set first, so each early return leaves the frame motion as the result.
  for (int i = 0; i < 3; ++i) out[i] = e.motion[i];
  const float m = len3(e.motion);
  if (!e.interp || !(m > 1e-6f)) return;
  const float tm = std::max(t - 0.02f, 0.0f), tp = std::min(t + 0.02f, 1.0f);
  const EmitterFrame f0 = sampleStackedEmitterFrameAt(e, 0.0f), f1 = sampleStackedEmitterFrameAt(e, 1.0f);
  float d[3];
  for (int i = 0; i < 3; ++i) d[i] = f1.centre[i] - f0.centre[i];
  const float travel = len3(d);
  if (!(travel > 1e-4f) || !(tp > tm)) return;
  const EmitterFrame a = sampleStackedEmitterFrameAt(e, tm), b = sampleStackedEmitterFrameAt(e, tp);
  // Local travel relative to the frame's mean, times m: steady straight motion gives length m, a
  // stretch covered twice as fast gives 2m. travel is the straight distance from start to end, so
  // a strongly bent path gives larger values, which the cap limits.
  for (int i = 0; i < 3; ++i) out[i] = (b.centre[i] - a.centre[i]) * m / (travel * (tp - tm));
  clampVectorLength(speedCap, out);
}
