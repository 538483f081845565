#include <algorithm>

#include "core/frame_constants.h"
#include "core/sim_solver.h"
#include "nmb_cuda.h"
#include "core/emitter_noise.h"
#include "sources/point_advection.h"
#include "sources/point_trails.h"
#include "sources/trail_record.h"

namespace {

using nmb_noise::hashMix32;
using nmb_noise::hashUnit;

constexpr uint32_t kPhaseSalt = 0x68bc21ebu;  // the point's jitter phase
constexpr uint32_t kSliceSalt = 0x632be5abu;  // a jitter slice's key
constexpr uint32_t kCopySalt = 0x9e3779b1u;
constexpr uint32_t kAlongSalt = 0x1b873593u;
constexpr uint32_t kHeightSalt = 0xcc9e2d51u;
constexpr uint32_t kAngleSalt = 0xe6546b64u;
constexpr uint32_t kRadiusSalt = 0x85ebca6bu;

__device__ __forceinline__ float length3(const float* v) { return sqrtf(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// The jitter draws of copy c under slice key `key`: a value in [-1, 1) along
// the path and a point uniform in the unit ball.
__device__ void copyJitter(uint32_t key, int32_t c, uint32_t seed, float* along, float* offset) {
  const uint32_t q = hashMix32(hashMix32((static_cast<uint32_t>(c) * kCopySalt) ^ key) ^ seed);
  *along = 2.0f * hashUnit(hashMix32(q ^ kAlongSalt)) - 1.0f;
  const float z = 2.0f * hashUnit(hashMix32(q ^ kHeightSalt)) - 1.0f;
  const float phi = 6.28318530718f * hashUnit(hashMix32(q ^ kAngleSalt));
  const float r = cbrtf(hashUnit(hashMix32(q ^ kRadiusSalt)));
  const float ring = r * sqrtf(fmaxf(1.0f - z * z, 0.0f));
  offset[0] = ring * cosf(phi);
  offset[1] = ring * sinf(phi);
  offset[2] = r * z;
}

// How much of the trail time T the point has behind it at time t: since its
// birth and since its last contact, as a fraction 0..1.
__device__ __forceinline__ float historyFraction(float t, float birth, float contact, float T) {
  if (!(T > 0.0f)) return 0.0f;
  const float h = fminf((t - birth) / T, (t - contact) / T);
  return fminf(fmaxf(h, 0.0f), 1.0f);
}

}  // namespace

__global__ void __launch_bounds__(256)
    pointTrailKernel(const NmbSimPoint* points, int32_t capacity, int32_t head, int32_t live,
                     const NmbPointState* states, float ta, float tb, NmbPointSeg* segments, float* trailFactors,
                     const NMB_GRID_CONSTANT NmbPointTrailFrame frame) {
  const int32_t i = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= live) return;
  const int32_t r = static_cast<int32_t>((static_cast<int64_t>(head) + i) % capacity);
  const NmbSimPoint& p = points[r];
  const int32_t m = frame.subIntervals < 1 ? 1 : (frame.subIntervals > 17 ? 17 : frame.subIntervals);
  const NmbPointSeg seg = segments[i];
  const float w = seg.weight;
  const int32_t k = p.emitterSlot - 1;
  const bool takesPart = k >= 0 && k < kPointSlots && frame.slotOn[k] != 0 && w > 0.0f;

  int32_t n = 0;  // copies behind the head; below 0: no trail in this substep
  float t0 = ta, t1 = tb, T = 0.0f;
  float vS[3] = {0.0f, 0.0f, 0.0f}, vE[3] = {0.0f, 0.0f, 0.0f}, acc[3] = {0.0f, 0.0f, 0.0f};
  float h0 = 0.0f, h1 = 0.0f, speed = 0.0f;
  bool ballistic = false;
  const uint32_t* words = frame.trail[takesPart ? k : 0];
  if (!takesPart) {
    n = -1;
  } else {
    const int32_t copies = trailWordInt(words, kTrailCopiesWord);
    n = copies < m - 1 ? (copies < 0 ? 0 : copies) : m - 1;
    T = trailWordFloat(words, kTrailLengthWord) * frame.frameDuration;
    ballistic = pointOnBallisticPath(p);
    float contact = kNoBurnStart;
    if (ballistic) {
      const PointInterval iv = pointActiveInterval(p, false, 0.0f, ta, tb);
      t0 = iv.t0;
      t1 = iv.t1;
      float x[3];
      ballisticPointAt(p, t0, x, vS);
      ballisticPointAt(p, t1, x, vE);
    } else {
      const NmbPointState& s = states[r];
      const PointInterval iv = pointActiveInterval(p, pointBurning(p, s), s.burnStart, ta, tb);
      t0 = iv.t0;
      t1 = iv.t1;
      contact = s.contactTime;
      for (int a = 0; a < 3; ++a) {
        vE[a] = s.velocity[a];
        vS[a] = 2.0f * seg.velocity[a] - vE[a];
      }
      if (t1 - t0 > 1e-9f)
        for (int a = 0; a < 3; ++a) acc[a] = (vE[a] - vS[a]) / (t1 - t0);
    }
    h0 = historyFraction(t0, p.birth, contact, T);
    h1 = historyFraction(t1, p.birth, contact, T);
    const float mean[3] = {0.5f * (vS[0] + vE[0]), 0.5f * (vS[1] + vE[1]), 0.5f * (vS[2] + vE[2])};
    speed = length3(mean);
    const bool jitter = trailWordFloat(words, kTrailAlongWord) > 0.0f || trailWordFloat(words, kTrailAcrossWord) > 0.0f;
    if (!jitter && length3(seg.velocity) * h1 * T < 0.5f) n = -1;  // shorter than half a voxel
    // The path may not bend back on itself within the trail.
    const float reach = h1 * T;
    const float a = length3(acc);
    if (reach > 0.0f && a > 0.5f * speed / reach) {
      const float f = 0.5f * speed / reach / a;
      for (float& c : acc) c *= f;
    }
  }

  if (n < 0) {
    trailFactors[i] = w;
    for (int32_t c = 1; c < m; ++c) {
      const int64_t j = static_cast<int64_t>(c) * live + i;
      segments[j].weight = 0.0f;
      trailFactors[j] = 0.0f;
    }
    return;
  }

  // Jitter phase: the draws of two neighbouring slices blended smoothly.
  const float e =
      trailWordFloat(words, kTrailEvolutionWord) * 0.5f * (t0 + t1) + hashUnit(hashMix32(p.seed ^ kPhaseSalt));
  const float slice = floorf(e);
  const float f = e - slice;
  const float blend = f * f * (3.0f - 2.0f * f);
  const uint32_t trailSeed = static_cast<uint32_t>(trailWordInt(words, kTrailSeedWord));
  const uint32_t key0 =
      hashMix32(hashMix32(static_cast<uint32_t>(static_cast<int32_t>(slice)) + kSliceSalt) ^ trailSeed);
  const uint32_t key1 =
      hashMix32(hashMix32(static_cast<uint32_t>(static_cast<int32_t>(slice) + 1) + kSliceSalt) ^ trailSeed);

  const int32_t mode = trailWordInt(words, kTrailTaperModeWord);
  const bool blur = trailWordInt(words, kTrailBlurWord) != 0;
  const float jitterAlong = trailWordFloat(words, kTrailAlongWord);
  const float jitterAcross = trailWordFloat(words, kTrailAcrossWord);
  const float mix = trailWordFloat(words, kTrailMixWord);
  const float widthSum = frame.curveMeanB[k];
  const float taperedSum = frame.curveMeanA[k] < 0.0f ? widthSum : frame.curveMeanA[k];
  const float R = seg.radius;
  const float span[3] = {seg.end[0] - seg.start[0], seg.end[1] - seg.start[1], seg.end[2] - seg.start[2]};
  const float len0 = fmaxf(length3(span), 2.0f * R);
  const float spread = fmaxf(len0 * static_cast<float>(n + 1) / (len0 + speed * h1 * T), 1.0f);
  const float fn = static_cast<float>(n);

  for (int32_t c = 0; c <= n; ++c) {
    const float s = n > 0 ? static_cast<float>(c) / fn : 0.0f;
    float lo = s, hi = s, width = 1.0f;
    if (n == 0) {
      lo = 0.0f;
      hi = blur ? 1.0f : 0.0f;
    } else if (blur) {
      lo = fmaxf(s - 0.5f / fn, 0.0f);
      hi = fminf(s + 0.5f / fn, 1.0f);
      width = (hi - lo) * fn;
    }
    const float tau = trailTaper(words, s);
    const float jitterScale = 1.0f - mix * tau;

    float along0, along1, off0[3], off1[3];
    copyJitter(key0, c, p.seed, &along0, off0);
    copyJitter(key1, c, p.seed, &along1, off1);
    const float along = along0 + blend * (along1 - along0);
    if (jitterAlong > 0.0f && n > 0) {
      const float d = jitterAlong * along * jitterScale * 0.5f / fn;
      lo = fminf(fmaxf(lo + d, 0.0f), 1.0f);
      hi = fminf(fmaxf(hi + d, 0.0f), 1.0f);
    }
    const float backA = h0 * hi * T, backB = h1 * lo * T;

    NmbPointSeg out = seg;
    float va[3], vb[3];
    if (ballistic) {
      ballisticPointAt(p, t0 - backA, out.start, va);
      ballisticPointAt(p, t1 - backB, out.end, vb);
      for (int a = 0; a < 3; ++a) {
        out.start[a] -= g_pointFieldOffset[a];
        out.end[a] -= g_pointFieldOffset[a];
      }
    } else {
      for (int a = 0; a < 3; ++a) {
        out.start[a] = seg.start[a] - backA * vS[a] + 0.5f * backA * backA * acc[a];
        out.end[a] = seg.end[a] - backB * vE[a] + 0.5f * backB * backB * acc[a];
        va[a] = vS[a] - backA * acc[a];
        vb[a] = vE[a] - backB * acc[a];
      }
    }
    if (backA != 0.0f || backB != 0.0f)
      for (int a = 0; a < 3; ++a) out.velocity[a] = 0.5f * (va[a] + vb[a]);

    if (jitterAcross > 0.0f) {
      float dir[3] = {0.0f, 1.0f, 0.0f};
      const float v = length3(out.velocity);
      if (v > 1e-4f)
        for (int a = 0; a < 3; ++a) dir[a] = out.velocity[a] / v;
      float o[3];
      for (int a = 0; a < 3; ++a) o[a] = off0[a] + blend * (off1[a] - off0[a]);
      const float d = o[0] * dir[0] + o[1] * dir[1] + o[2] * dir[2];
      for (int a = 0; a < 3; ++a) {
        const float shift = (o[a] - d * dir[a]) * jitterAcross * jitterScale;
        out.start[a] += shift;
        out.end[a] += shift;
      }
    }

    if (mode == kTaperAll) {
      out.weight = width * w * tau / taperedSum;
    } else {
      out.weight = width * w / widthSum;
      out.density = seg.density * tau * widthSum / taperedSum;
    }
    float Rc = R;
    if ((mode == kTaperAll || mode == kTaperDensityAndScale) && tau < 1.0f)
      Rc = fminf(fmaxf(tau * R, fmaxf(p.radiusFactor, 1.0f)), R);
    const float grow = R / Rc;
    out.weight *= grow * grow * grow;
    out.radius = Rc;

    const float copySpan[3] = {out.end[0] - out.start[0], out.end[1] - out.start[1], out.end[2] - out.start[2]};
    const float lenc = fmaxf(length3(copySpan), 2.0f * R);
    const int64_t j = static_cast<int64_t>(c) * live + i;
    segments[j] = out;
    trailFactors[j] = (lenc / len0) * (mode == kTaperAll ? tau : 1.0f) * w / spread;
  }
  for (int32_t c = n + 1; c < m; ++c) {
    const int64_t j = static_cast<int64_t>(c) * live + i;
    segments[j].weight = 0.0f;
    trailFactors[j] = 0.0f;
  }
}

void launchPointTrails(SimSolver* sim, float ta, float tb) {
  if (!sim || !sim->trailsOn || sim->pointCount <= 0) return;
  const int32_t live = sim->pointCount;
  const int64_t needed = static_cast<int64_t>(live) * std::max(sim->trailFrame.subIntervals, 1);
  if (sim->pointSegmentCapacity < needed || sim->pointSegmentTrail.count < static_cast<uint64_t>(needed)) return;
  NMB_LAUNCH(pointTrailKernel, (live + 255) / 256, 256, 0, sim->stream.stream)
  (sim->pointRecords.as<NmbSimPoint>(), sim->pointCapacity, sim->pointHead, live, sim->pointStates.as<NmbPointState>(),
   ta, tb, sim->pointSegments.as<NmbPointSeg>(), sim->pointSegmentTrail.as<float>(), sim->trailFrame);
}
