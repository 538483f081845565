#include "nmb_cuda.h"

#include "core/frame_constants.h"
#include "core/gpu_memory.h"
#include "core/sim_solver.h"
#include "core/sim_utils.h"
#include "core/tile_grid.h"
#include "core/curl_noise.h"
#include "sources/collider_contact.h"
#include "sources/point_advection.h"
#include "sources/point_motion.h"
#include "sources/point_trails.h"
#include "sources/services.h"

namespace {

// Sample coordinates beyond this many voxels read no fluid.
constexpr float kFarSample = 3e7f;

// Trilinear sample of one staggered velocity component at grid position s
// (already shifted to the component's face), looking each corner's tile up in
// the hash; a missing tile contributes 0.
__device__ float sampleFaceVelocity(const __half* channel, const float* s, const uint64_t* hashKeys,
                                    const int32_t* hashSlots, int32_t hashMask) {
  if (!(fabsf(s[0]) <= kFarSample && fabsf(s[1]) <= kFarSample && fabsf(s[2]) <= kFarSample)) return 0.0f;
  const float fx = floorf(s[0]), fy = floorf(s[1]), fz = floorf(s[2]);
  const int32_t ix = static_cast<int32_t>(fx), iy = static_cast<int32_t>(fy), iz = static_cast<int32_t>(fz);
  const float wx = s[0] - fx, wy = s[1] - fy, wz = s[2] - fz;
  uint64_t lastKey = kEmptyTileKey;
  int32_t lastSlot = -1;
  float sum = 0.0f;
  for (int32_t corner = 0; corner < 8; ++corner) {
    const int32_t dx = corner & 1, dy = (corner >> 1) & 1, dz = corner >> 2;
    const float w = (dx ? wx : 1.0f - wx) * (dy ? wy : 1.0f - wy) * (dz ? wz : 1.0f - wz);
    if (w == 0.0f) continue;
    const int32_t vx = ix + dx, vy = iy + dy, vz = iz + dz;
    const uint64_t key = makeTileKey(tileOfVoxel(vx), tileOfVoxel(vy), tileOfVoxel(vz));
    if (key != lastKey) {
      lastKey = key;
      lastSlot = lookupTileSlot(key, hashKeys, hashSlots, hashMask);
    }
    if (lastSlot < 0) continue;
    sum += w * __half2float(channel[tileValueIndex(lastSlot, localOfVoxel(vx), localOfVoxel(vy), localOfVoxel(vz))]);
  }
  return sum;
}

// Curl-noise turbulence of a point at position x and time t0 (3 octaves,
// amplitudes falling as the frequency^(-1/3)).
__device__ void pointTurbulence(const NmbSimPoint& p, const float* x, float t0, float scale, float* out) {
  const float f = p.turbulenceFrequency;
  const force_noise::Vec3 q{f * x[0], f * x[1], f * x[2]};
  const force_noise::Vec3 c =
      force_noise::curlNoise(q, p.turbulenceSpeed * t0 + p.turbulencePhase, 3, 1.0f / 3.0f);
  const float k = p.turbulence * scale;
  out[0] = c.x * k;
  out[1] = c.y * k;
  out[2] = c.z * k;
}

// Displacement of the curve carry over the substep: RK4 along the straight
// path from x0 to x1, in up to 16 steps.
__device__ void curveCarry(const NmbCurveEntry& c, const float* x0, const float* x1, float h, float* D) {
  int32_t n = 1;
  if (c.swirlCore > 0.0f) {
    const float steps = ceilf(2.0f * h * fabsf(c.swirlStrength) / c.swirlCore);
    n = steps >= 16.0f ? 16 : (steps <= 1.0f ? 1 : static_cast<int32_t>(steps));
  }
  const float hs = h / static_cast<float>(n);
  D[0] = D[1] = D[2] = 0.0f;
  auto at = [&](float t, const float* off, float scale, const float* k, float* out) {
    float q[3];
    for (int a = 0; a < 3; ++a) q[a] = x0[a] + (x1[a] - x0[a]) * (t / h) + off[a] + scale * k[a];
    curveCarryVelocity(c, q, out);
  };
  const float zero[3] = {0.0f, 0.0f, 0.0f};
  for (int32_t j = 0; j < n; ++j) {
    const float t = static_cast<float>(j) * hs;
    float k1[3], k2[3], k3[3], k4[3];
    at(t, D, 0.0f, zero, k1);
    at(t + 0.5f * hs, D, 0.5f * hs, k1, k2);
    at(t + 0.5f * hs, D, 0.5f * hs, k2, k3);
    at(t + hs, D, hs, k3, k4);
    for (int a = 0; a < 3; ++a) D[a] += hs / 6.0f * (k1[a] + 2.0f * k2[a] + 2.0f * k3[a] + k4[a]);
  }
}

// The nearest surface a point at x has sunk into: floor, then colliders 1..3
// (the earlier one on equal distances). Returns the index (0 floor, 1..3
// collider) and its distance and normal, or -1 when nothing is hit.
__device__ int32_t pointContact(const NmbPointSolids& solids, int32_t collideWith, const float* x, float* dOut,
                                float* nOut) {
  const float px = x[0] + 0.5f, py = x[1] + 0.5f, pz = x[2] + 0.5f;
  int32_t hit = -1;
  float best = 0.0f;
  if ((collideWith & 1) && solids.floorOn) {
    best = py - solids.floorY;
    hit = 0;
    nOut[0] = 0.0f;
    nOut[1] = 1.0f;
    nOut[2] = 0.0f;
  }
  if (collideWith & 2) {
    const int32_t count = solids.colliderCount < 3 ? solids.colliderCount : 3;
    for (int32_t k = 0; k < count; ++k) {
      float n[3], u[3];
      const float d = colliderContact(solids.collider[k], px, py, pz, 0.0f, n, u);
      if (hit < 0 || d < best) {
        best = d;
        hit = k + 1;
        nOut[0] = n[0];
        nOut[1] = n[1];
        nOut[2] = n[2];
      }
    }
  }
  *dOut = best;
  return hit >= 0 && best < 0.0f ? hit : -1;
}

__device__ void writeSegment(NmbPointSeg* out, const NmbSimPoint& p, const float* a, const float* b, const float* v,
                             float weight, float radius, float amountScale, float push) {
  NmbPointSeg s;
  for (int k = 0; k < 3; ++k) {
    s.start[k] = a[k] - g_pointFieldOffset[k];
    s.end[k] = b[k] - g_pointFieldOffset[k];
    s.velocity[k] = v[k];
    s.colour[k] = p.colour[k];
  }
  s.weight = weight;
  s.radius = radius;
  s.density = p.density * amountScale;
  s.temperature = p.temperature * amountScale;
  s.flame = p.flame * amountScale;
  s.push = push;
  s.expansion = p.expansion;
  *out = s;
}

}  // namespace

__global__ void __launch_bounds__(256)
pointSegKernel(const NmbSimPoint* points, int32_t capacity, int32_t head, int32_t live, NmbPointState* states,
               float ta, float tb, const __half* velX, const __half* velY, const __half* velZ,
               const uint64_t* hashKeys, const int32_t* hashSlots, int32_t hashMask, NmbPointSeg* segments,
               NmbPointSolids solids, const float* overLife, int32_t overLifeRows, NmbCurveCarrySet carry) {
  const int32_t i = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= live) return;
  const int32_t r = static_cast<int32_t>((static_cast<int64_t>(head) + i) % capacity);
  const NmbSimPoint p = points[r];
  const float zero[3] = {0.0f, 0.0f, 0.0f};
  const float radius = pointRadius(p);
  const bool hasRow = overLife && p.lifeRow >= 1 && p.lifeRow <= overLifeRows;

  float x0[3], x1[3], v0[3], vE[3];
  float w = 0.0f, push = p.push;
  PointInterval iv{ta, ta};
  bool burning = false;
  float burnStart = kNoBurnStart;

  if (pointOnBallisticPath(p)) {
    iv = pointActiveInterval(p, false, 0.0f, ta, tb);
    if (iv.t1 <= iv.t0) {
      writeSegment(&segments[i], p, p.position, p.position, zero, 0.0f, radius, 1.0f, push);
      return;
    }
    ballisticPointAt(p, iv.t0, x0, v0);
    ballisticPointAt(p, iv.t1, x1, vE);
    w = pointWeight(p, iv, ta, tb, false, 0.0f);
  } else {
    NmbPointState s = states[r];
    if (s.dead > 0.5f && p.birth < ta) {
      writeSegment(&segments[i], p, p.position, p.position, zero, 0.0f, 1.0f, 1.0f, push);
      return;
    }
    burning = pointBurning(p, s);
    burnStart = s.burnStart;
    iv = pointActiveInterval(p, burning, burnStart, ta, tb);
    const bool fresh = p.birth >= ta;
    for (int k = 0; k < 3; ++k) {
      x0[k] = fresh ? p.position[k] : s.position[k];
      v0[k] = fresh ? p.velocity[k] : s.velocity[k];
    }
    if (iv.t1 <= iv.t0 || tb <= ta) {
      writeSegment(&segments[i], p, x0, x0, zero, 0.0f, radius, 1.0f, push);
      return;
    }
    const float h = iv.t1 - iv.t0;
    w = pointWeight(p, iv, ta, tb, burning, burnStart);
    const float u = pointLifeFraction(p, iv, burning, burnStart);

    // Acceleration: fluid coupling, drag toward the wind, turbulence, gravity.
    const float k = pointFollowRate(p.follow);
    float acc[3] = {p.drag * p.wind[0], p.drag * p.wind[1] - p.gravity, p.drag * p.wind[2]};
    if (p.follow > 0.0f) {
      const __half* channel[3] = {velX, velY, velZ};
      for (int c = 0; c < 3; ++c) {
        float q[3] = {x0[0] - g_pointFieldOffset[0], x0[1] - g_pointFieldOffset[1], x0[2] - g_pointFieldOffset[2]};
        q[c] += 0.5f;
        acc[c] += k * sampleFaceVelocity(channel[c], q, hashKeys, hashSlots, hashMask);
      }
    }
    if (p.turbulence > 0.0f) {
      float turb[3];
      pointTurbulence(p, x0, iv.t0, hasRow ? overLifeFactor(overLife, p.lifeRow, 4, u) : 1.0f, turb);
      for (int c = 0; c < 3; ++c) acc[c] += turb[c];
    }
    const float d = p.drag + k;
    if (d > 1e-5f) {
      const float e = expf(-d * h);
      for (int c = 0; c < 3; ++c) {
        const float term = acc[c] / d;
        vE[c] = term + (v0[c] - term) * e;
        x1[c] = x0[c] + term * h + (v0[c] - term) * (1.0f - e) / d;
      }
    } else {
      for (int c = 0; c < 3; ++c) {
        vE[c] = v0[c] + acc[c] * h;
        x1[c] = x0[c] + v0[c] * h + 0.5f * acc[c] * h * h;
      }
    }

    // Carried along the emitter's curve.
    const int32_t slot = p.emitterSlot - 1;
    if (p.followsPath && w > 0.0f && !burning && slot >= 0 && slot < kCurveSetEntries &&
        ((carry.mask >> slot) & 1) && carry.entry[slot].count >= 2 && h > 0.0f) {
      float D[3];
      curveCarry(carry.entry[slot], x0, x1, h, D);
      for (int c = 0; c < 3; ++c) x1[c] += D[c];
    }

    bool contactPass = w > 0.0f && p.collideWith != 0;
    if (p.birth < ta && p.collideWith != 0 && w > 0.0f && s.attached >= 1 && s.attached <= 3) {
      if (s.attached <= solids.colliderCount) {
        const NMB_Collider& c = solids.collider[s.attached - 1];
        const float inv = 1.0f / fmaxf(tb - ta, 1e-6f);
        for (int a = 0; a < 3; ++a) {
          x1[a] = c.centre[a] - 0.5f;
          x1[a] += s.attach[0] * fmaxf(c.half[0], 0.001f) * c.axisX[a];
          x1[a] += s.attach[1] * fmaxf(c.half[1], 0.001f) * c.axisY[a];
          x1[a] += s.attach[2] * fmaxf(c.half[2], 0.001f) * c.axisZ[a];
        }
        for (int a = 0; a < 3; ++a) {
          vE[a] = (x1[a] - x0[a]) * inv;
          v0[a] = vE[a];  // the segment velocity is the collider's motion
        }
        s.contactTime = tb;
        contactPass = false;
      } else {
        s.attached = 0;
      }
    }
    if (contactPass) {
      float dist, n[3];
      const int32_t hit = pointContact(solids, p.collideWith, x1, &dist, n);
      if (hit >= 0) {
        for (int a = 0; a < 3; ++a) x1[a] -= dist * n[a];
        if (p.onContact >= 1.5f) {
          s.dead = 1.0f;
        } else if (p.onContact >= 0.5f) {
          vE[0] = vE[1] = vE[2] = 0.0f;
          if (hit >= 1) {
            const NMB_Collider& c = solids.collider[hit - 1];
            const float q[3] = {x1[0] + 0.5f - c.centre[0], x1[1] + 0.5f - c.centre[1], x1[2] + 0.5f - c.centre[2]};
            s.attached = hit;
            s.attach[0] = (q[0] * c.axisX[0] + q[1] * c.axisX[1] + q[2] * c.axisX[2]) / fmaxf(c.half[0], 0.001f);
            s.attach[1] = (q[0] * c.axisY[0] + q[1] * c.axisY[1] + q[2] * c.axisY[2]) / fmaxf(c.half[1], 0.001f);
            s.attach[2] = (q[0] * c.axisZ[0] + q[1] * c.axisZ[1] + q[2] * c.axisZ[2]) / fmaxf(c.half[2], 0.001f);
          }
        } else {
          const float vn = vE[0] * n[0] + vE[1] * n[1] + vE[2] * n[2];
          if (vn < 0.0f) {
            const float keep = 1.0f - fminf(fmaxf(p.friction, 0.0f), 1.0f);
            const float bounce = fminf(fmaxf(p.bounce, 0.0f), 1.0f);
            for (int a = 0; a < 3; ++a) vE[a] = keep * (vE[a] - vn * n[a]) - bounce * vn * n[a];
          }
        }
        s.contactTime = tb;
        if (!(s.burnStart > kNoBurnLimit)) s.burnStart = tb;
      }
    }
    // A point that has started burning deposits by its burn age and pushes nothing.
    if (pointBurning(p, s)) {
      burning = true;
      burnStart = s.burnStart;
      w = pointWeight(p, iv, ta, tb, true, burnStart);
      push = 0.0f;
    }
    for (int a = 0; a < 3; ++a) {
      s.position[a] = x1[a];
      s.velocity[a] = vE[a];
    }
    states[r] = s;
  }

  // Fades and over-life factors of the deposit.
  float amount = 1.0f;
  float segRadius = radius;
  if (w > 0.0f) {
    const float u = pointLifeFraction(p, iv, burning, burnStart);
    if (p.fadeWithAge > 0.0f) {
      const float fade = fmaxf(1.0f - fminf(p.fadeWithAge, 1.0f) * u, 0.0f);
      amount *= fade;
      push *= fade;
    }
    if (hasRow) {
      const float sizeFactor = overLifeFactor(overLife, p.lifeRow, 3, u);
      if (sizeFactor != 1.0f) {
        const float rOld = fmaxf(p.size, 0.001f);
        const float rNew = rOld * sizeFactor;
        if (rNew <= 1e-4f) {
          w = 0.0f;
        } else {
          const float RNew = fmaxf(p.radiusFactor, 1.0f) * fmaxf(rNew, 1.0f);
          const float ratio = (rNew / RNew) / (rOld / radius);
          w *= ratio * ratio * ratio;
          segRadius = RNew;
        }
      }
    }
  }
  float mean[3];
  for (int a = 0; a < 3; ++a) mean[a] = 0.5f * (v0[a] + vE[a]);
  NmbPointSeg* out = &segments[i];
  writeSegment(out, p, x0, x1, mean, w, segRadius, amount, push);
  if (w > 0.0f && hasRow) {
    const float u = pointLifeFraction(p, iv, burning, burnStart);
    out->density *= overLifeFactor(overLife, p.lifeRow, 0, u);
    out->temperature *= overLifeFactor(overLife, p.lifeRow, 1, u);
    out->flame *= overLifeFactor(overLife, p.lifeRow, 2, u);
  }
}

void launchPointMotion(SimSolver* sim, const NmbPointSolids& solids, float tStart, float tEnd) {
  if (!sim || sim->pointCount <= 0 || !sim->pointRecords.data) return;
  if (!growPointSegments(sim, sim->pointCount, false)) return;  // no segments this substep
  NmbCurveCarrySet carry{};
  if (const NmbCurveCarrySet* prepared = preparedCurveCarry(sim)) carry = *prepared;
  const int32_t rows = static_cast<int32_t>(sim->overLifeRows.size() / kOverLifeRowFloats);
  const int32_t live = sim->pointCount;
  NMB_LAUNCH(pointSegKernel, (live + 255) / 256, 256, 0, sim->stream.stream)
  (sim->pointRecords.as<NmbSimPoint>(), sim->pointCapacity, sim->pointHead, live,
   sim->pointStates.as<NmbPointState>(), tStart, tEnd, static_cast<const __half*>(sim->velocityX.data),
   static_cast<const __half*>(sim->velocityY.data), static_cast<const __half*>(sim->velocityZ.data),
   sim->hashKeys.as<uint64_t>(), sim->hashSlots.as<int32_t>(), sim->hashMask,
   sim->pointSegments.as<NmbPointSeg>(), solids, rows > 0 ? sim->overLifeTable.as<float>() : nullptr, rows, carry);
  launchPointTrails(sim, tStart, tEnd);
}
