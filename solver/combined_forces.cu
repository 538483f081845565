#include "nmb_cuda.h"

#include "solver/combined_forces.h"

#include "core/block_ops.h"
#include "core/frame_constants.h"
#include "core/sim_params.h"
#include "core/sim_solver.h"
#include "core/step_frame.h"
#include "core/tile_lifecycle.h"
#include "solver/control_field.h"
#include "core/curl_noise.h"
#include "solver/halo_fill.h"
#include "solver/nearby_smoke.h"
#include "solver/transport_sampling.h"

#include <algorithm>

using namespace transport;
using force_noise::Vec3;
using force_ramp::sat;
using force_ramp::smoothstep;

namespace {

// Indices of the control specs in g_opCtrlSpec.
constexpr int32_t kTurbControl = 0;
constexpr int32_t kHeatTurbControl = 1;
constexpr int32_t kDisturbControl = 2;
constexpr int32_t kShredControl = 3;
// Block-operation entries.
constexpr int32_t kDisturbEntry = 0;
constexpr int32_t kShredEntry = 1;
// Amplitude factors of the noise terms.
constexpr float kTurbGain = 6.0f;
constexpr float kDisturbGain = 3.0f;
constexpr float kShredGain = 4.0f;
// Reach of the smooth shredding gate: |grad T| / reference x 2.5, at most 1.
constexpr float kShredGradientGain = 2.5f;
// Heat turbulence samples its own region of the noise (scaled with the grid).
constexpr float kHeatShiftX = 1217.0f, kHeatShiftY = 2741.0f, kHeatShiftZ = 3989.0f;
// Largest octave count of the turbulence noises.
constexpr int32_t kMaxOctaves = 6;

// The voxel's inputs of the per-voxel terms.
struct VoxelFields {
  float rho, temperature, flame, speed;
};

// Value of a field code: 0 density, 1 temperature, 2 flame, any other speed.
NMB_TR_DI float fieldValue(int32_t code, const VoxelFields& f) {
  return code == 0 ? f.rho : (code == 1 ? f.temperature : (code == 2 ? f.flame : f.speed));
}

// ctrl(spec) of a voxel: 1 without a source.
NMB_TR_DI float controlOf(const NmbCtrlSpec& spec, const VoxelFields& f) {
  if (spec.source == -1) return 1.0f;
  return force_ramp::controlFactor(spec, fieldValue(spec.source, f));
}

NMB_TR_DI float length3(float x, float y, float z) { return sqrtf(x * x + y * y + z * z); }

// The smooth disturbance and shredding force d applied to F: pushed, or with
// g_rotateForces turned (the part of d across v, speed kept) when the voxel moves.
NMB_TR_DI void pushOrTurn(const Vec3& d, float vx, float vy, float vz, float dt, Vec3& F) {
  if (g_rotateForces == 0) {
    F.x += d.x;
    F.y += d.y;
    F.z += d.z;
    return;
  }
  const float v2 = vx * vx + vy * vy + vz * vz;
  if (!(v2 > 1e-8f) || !(dt > 1e-8f)) return;
  const float along = (d.x * vx + d.y * vy + d.z * vz) / v2;
  const float ax = vx + dt * (d.x - vx * along);
  const float ay = vy + dt * (d.y - vy * along);
  const float az = vz + dt * (d.z - vz * along);
  const float keep = sqrtf(v2 / fmaxf(ax * ax + ay * ay + az * az, 1e-12f));
  const float invDt = 1.0f / dt;
  F.x += (ax * keep - vx) * invDt;
  F.y += (ay * keep - vy) * invDt;
  F.z += (az * keep - vz) * invDt;
}

// Block operation of entry e with strength S: the gate, the block noise B,
// then a push along B or a turn of v toward B at unchanged speed.
NMB_TR_DI void blockOperation(const BlockOpEntry& e, float strength, float control, const VoxelFields& f,
                              float raise, const Vec3& p, float vx, float vy, float vz, float dt, Vec3& F) {
  float g = force_ramp::ramp(fieldValue(e.threshField, f), e.threshLo, e.threshHi);
  g = fmaxf(g, raise);
  if (e.ctrlField != -1 && g > 0.0f) g *= force_ramp::ramp(fieldValue(e.ctrlField, f), e.ctrlLo, e.ctrlHi);
  g *= control;
  if (!(g > 0.0f)) return;
  const Vec3 B = force_noise::blockNoise(p, e.blockVox, e.lac, e.rough, e.octaves, e.pulse, e.salt);
  if (e.rotate == 0) {
    const float k = strength * e.gain * g;
    F.x += B.x * k;
    F.y += B.y * k;
    F.z += B.z * k;
    return;
  }
  const float speed = length3(vx, vy, vz);
  const float bLen = length3(B.x, B.y, B.z);
  if (!(dt > 1e-8f) || !(speed > 1e-5f) || !(bLen > 1e-6f)) return;
  const float w = expf(-e.gain * strength * dt * g);
  const float ux = vx / speed, uy = vy / speed, uz = vz / speed;
  const float bx = B.x / bLen, by = B.y / bLen, bz = B.z / bLen;
  const float c = fminf(fmaxf(ux * bx + uy * by + uz * bz, -1.0f), 1.0f);
  float nx, ny, nz;
  if (c > -0.99999f) {
    nx = bx + (ux - bx) * w;
    ny = by + (uy - by) * w;
    nz = bz + (uz - bz) * w;
  } else {
    // Nearly opposite: turn through the perpendicular of B.
    const float ax = fabsf(bx) < 0.9f ? 1.0f : 0.0f, ay = 1.0f - ax;
    const float dot = bx * ax + by * ay;
    const float px = ax - bx * dot, py = ay - by * dot, pz = -bz * dot;
    const float pInv = 1.0f / fmaxf(length3(px, py, pz), 1e-8f);
    // pi w lies in 0..pi, where the fast sine and cosine are accurate to 1e-6.
    const float cw = __cosf(3.14159265f * w), sw = __sinf(3.14159265f * w);
    nx = bx * cw + px * pInv * sw;
    ny = by * cw + py * pInv * sw;
    nz = bz * cw + pz * pInv * sw;
  }
  const float nLen = length3(nx, ny, nz);
  const float k = nLen > 1e-8f ? speed / nLen : 0.0f;
  const float invDt = 1.0f / dt;
  F.x += (nx * k - vx) * invDt;
  F.y += (ny * k - vy) * invDt;
  F.z += (nz * k - vz) * invDt;
}

// Mean of a voxel and its six face neighbours (one apron layer).
NMB_TR_DI float faceMean7(const __half* c, int32_t i) {
  return (load(c, i) + load(c, i - 1) + load(c, i + 1) + load(c, i - kRow) + load(c, i + kRow) +
          load(c, i - kPlane) + load(c, i + kPlane)) /
         7.0f;
}

// Turbulence and heat turbulence of one voxel.
NMB_TR_DI void turbulenceTerms(const ApplyForcesArgs& a, const __half* rhoC, const __half* tC, int32_t i,
                               const VoxelFields& f, const Vec3& p, Vec3& F) {
  const float refT = fmaxf(a.refTemperature, 0.001f);
  if (a.turbStr > 0.0f) {
    float rhoS = f.rho, tS = f.temperature;
    if (g_detailSmooth != 0 && (g_tLoScale != 1.0f || g_tHiScale != 1.0f || g_tHeatScale != 1.0f)) {
      rhoS = faceMean7(rhoC, i);
      tS = faceMean7(tC, i);
    }
    const float s = smoothstep(sat((rhoS - g_tDetailLo) / fmaxf(g_tDetailHi - g_tDetailLo, 1e-6f)));
    const float kF = fmaxf(g_tLoScale + (g_tHiScale - g_tLoScale) * s,
                           1.0f + (g_tHeatScale - 1.0f) * smoothstep(sat(tS / refT)));
    const float kS = g_tLoStr + (g_tHiStr - g_tLoStr) * s;
    const float scale = a.turbFreq * kF;
    const Vec3 q{(p.x - a.driftX) * scale, (p.y - a.driftY) * scale * a.anisoY, (p.z - a.driftZ) * scale};
    const Vec3 n = force_noise::curlNoise(q, a.turbPhase, a.octaves, a.turbRoughExp);
    const float amp = a.turbStr * kTurbGain * kS * controlOf(g_opCtrlSpec[kTurbControl], f);
    F.x += amp * n.x;
    F.y += amp * n.y;
    F.z += amp * n.z;
  }
  if (a.heatStr > 0.0f) {
    float h = sat(f.temperature / refT);
    if (a.heatReachExp != 1.0f) h = powf(h, a.heatReachExp);
    const float shift = g_noiseOffsetScale;
    const Vec3 q{(p.x - a.driftX + shift * kHeatShiftX) * a.heatFreq,
                 (p.y - a.driftY + shift * kHeatShiftY) * a.heatFreq * a.anisoY,
                 (p.z - a.driftZ + shift * kHeatShiftZ) * a.heatFreq};
    const Vec3 n = force_noise::curlNoise(q, a.heatPhase, a.octaves, a.heatRoughExp);
    const float amp = a.heatStr * kTurbGain * h * controlOf(g_opCtrlSpec[kHeatTurbControl], f);
    F.x += amp * n.x;
    F.y += amp * n.y;
    F.z += amp * n.z;
  }
}

// The disturbance control of the nearby-smoke variant: the nearby value n
// stands in for the speed (kind 3), the temperature (1) or the flame (2).
NMB_TR_DI float nearbyDisturbControl(VoxelFields f, int32_t slot, int32_t i) {
  const float* field = g_nearbySmokeSpeed;
  if (field) {
    const float n = tileCore(field, slot)[i];
    const uint32_t kind = g_nearbySmokeKind;
    if (kind == 3) f.speed = n;
    else if (kind == 1) f.temperature = fmaxf(n, 0.0f);
    else if (kind == 2) f.flame = fmaxf(n, 0.0f);
  }
  return controlOf(g_opCtrlSpec[kDisturbControl], f);
}

}  // namespace

__global__ void __launch_bounds__(1024)
    buoyancyTileKernel(const int32_t* activeList, const __half* density, const __half* temperature, __half* velY,
                       float dt, float lift, float densBuoy) {
  const int32_t slot = activeList[blockIdx.x];
  const __half* d = tileCore(density, slot);
  const __half* t = tileCore(temperature, slot);
  __half* v = tileCore(velY, slot);
  for (int32_t z = 0; z < kTileSize; ++z) {
    const int32_t i = at(threadIdx.x, threadIdx.y, z);
    store(v, i, load(v, i) + dt * (lift * load(t, i) + densBuoy * load(d, i)));
  }
}

template <bool Nearby, int Rows>
__global__ void __launch_bounds__(kBlockEdge * Rows) applyForcesKernel(ApplyForcesArgs a) {
  const int32_t slot = a.activeList[blockIdx.x >> 1];
  // A tile without smoke or heat gets no force at all. A tile claimed this
  // substep has unknown maxima (above both thresholds) until its first scan.
  if (a.tileMaxDensity[slot] < a.densitySkip && a.tileMaxTemperature[slot] < a.temperatureSkip) return;
  const int32_t x = threadIdx.x;
  const int32_t y = threadIdx.y + Rows * static_cast<int32_t>(blockIdx.x & 1);
  float ox, oy, oz;
  tileOrigin(a.slotKeys[slot], ox, oy, oz);
  const __half* rhoC = tileCore(a.density, slot);
  const __half* tC = tileCore(a.temperature, slot);
  const __half* flameC = a.flame ? tileCore(a.flame, slot) : nullptr;
  __half* uC = tileCore(a.velX, slot);
  __half* vC = tileCore(a.velY, slot);
  __half* wC = tileCore(a.velZ, slot);
  const float px = ox + static_cast<float>(x) + a.seedX;
  const float py = oy + static_cast<float>(y) + a.seedY;
  for (int32_t z = 0; z < kTileSize; ++z) {
    const int32_t i = at(x, y, z);
    const Vec3 p{px, py, oz + static_cast<float>(z) + a.seedZ};
    const float vx = load(uC, i), vy = load(vC, i), vz = load(wC, i);
    VoxelFields f;
    f.rho = load(rhoC, i);
    f.temperature = load(tC, i);
    f.flame = flameC ? load(flameC, i) : 0.0f;
    f.speed = length3(vx, vy, vz);

    Vec3 F{0.0f, a.lift * f.temperature + a.densBuoy * f.rho, 0.0f};
    if (fmaxf(a.turbStr, a.heatStr) > 0.0f) turbulenceTerms(a, rhoC, tC, i, f, p, F);
    if (a.windStr > 0.0f) {
      const Vec3 q{p.x * a.windFreq, p.y * a.windFreq * a.anisoY, p.z * a.windFreq};
      const Vec3 n = force_noise::curlNoise(q, a.windPhase, a.octaves, a.windRoughExp);
      const float amp = a.windStr * kTurbGain;
      F.x += amp * n.x;
      F.y += amp * n.y;
      F.z += amp * n.z;
    }
    if (a.disturbStr > 0.0f) {
      const BlockOpEntry& e = g_blockOps[kDisturbEntry];
      if (e.enabled) {
        const float control =
            Nearby ? nearbyDisturbControl(f, slot, i) : controlOf(g_opCtrlSpec[kDisturbControl], f);
        blockOperation(e, a.disturbStr, control, f, 0.0f, p, vx, vy, vz, a.dt, F);
      } else if (f.rho > 0.001f) {
        const float ph = a.turbPhase;
        const Vec3 b{(p.x - a.driftX) * a.disturbFreq + 31.7f + ph, (p.y - a.driftY) * a.disturbFreq + 11.3f + 1.3f * ph,
                     (p.z - a.driftZ) * a.disturbFreq + 47.9f + 0.7f * ph};
        const Vec3 D = force_noise::smoothCurl(b, 2);
        const float amp = a.disturbStr * kDisturbGain * fminf(f.rho, 1.0f);
        pushOrTurn(Vec3{amp * D.x, amp * D.y, amp * D.z}, vx, vy, vz, a.dt, F);
      }
    }
    if (a.shredStr > 0.0f) {
      const float gate = a.gates.gateField ? fminf(tileCore(a.gates.gateField, slot)[i], 1.0f) : 0.0f;
      const BlockOpEntry& e = g_blockOps[kShredEntry];
      if (e.enabled) {
        blockOperation(e, a.shredStr, controlOf(g_opCtrlSpec[kShredControl], f), f,
                       a.gates.amount != 0.0f ? gate : 0.0f, p, vx, vy, vz, a.dt, F);
      } else {
        const float gx = (load(tC, i + 1) - load(tC, i - 1)) * 0.5f;
        const float gy = (load(tC, i + kRow) - load(tC, i - kRow)) * 0.5f;
        const float gz = (load(tC, i + kPlane) - load(tC, i - kPlane)) * 0.5f;
        float g = fminf(length3(gx, gy, gz) / fmaxf(a.refTemperature, 0.001f) * kShredGradientGain, 1.0f);
        if (a.gates.amount > 0.0f) g = fmaxf(g, gate);
        if (a.shredVelScale > 0.0f) g *= fminf(f.speed / a.shredVelScale, 1.0f);
        if (g > 0.001f) {
          const float ph = a.turbPhase;
          const Vec3 b{(p.x - a.driftX) * a.shredFreq + 67.1f + 1.7f * ph,
                       (p.y - a.driftY) * a.shredFreq + 23.9f + 0.9f * ph,
                       (p.z - a.driftZ) * a.shredFreq + 88.3f + 1.1f * ph};
          const Vec3 D = force_noise::smoothCurl(b, 3);
          const float amp = a.shredStr * kShredGain * g;
          pushOrTurn(Vec3{amp * D.x, amp * D.y, amp * D.z}, vx, vy, vz, a.dt, F);
        }
      }
    }
    store(uC, i, vx + a.dt * F.x);
    store(vC, i, vy + a.dt * F.y);
    store(wC, i, vz + a.dt * F.z);
  }
}

template __global__ void applyForcesKernel<false, kForceRows>(ApplyForcesArgs);
template __global__ void applyForcesKernel<true, kForceRows>(ApplyForcesArgs);

namespace {

template <class T>
T* poolOf(ChannelPool& pool) {
  return static_cast<T*>(pool.data);
}

// 1 / scale when the scale is above 0.001, else `fallback`.
float inverseScale(float scale, float fallback) { return scale > 0.001f ? 1.0f / scale : fallback; }

// (1 - clamp(roughness, 0, 1)) x 2/3: the octave weight exponent.
float roughExponent(float roughness) { return (1.0f - std::clamp(roughness, 0.0f, 1.0f)) * 0.6666667f; }

template <bool Nearby>
void launchApplyForces(SimSolver* sim, const SimParams& params, const StepFrameValues& frame,
                       const float* gateField) {
  if (frame.activeCount <= 0) return;
  const ApplyForcesArgs args = makeApplyForcesArgs(sim, params, frame, gateField);
  auto kernel = applyForcesKernel<Nearby, kForceRows>;
  NMB_LAUNCH(kernel, 2 * frame.activeCount, dim3(kBlockEdge, kForceRows), 0, sim->stream.stream)(args);
}

}  // namespace

bool buoyancyOnly(const SimParams& p) {
  const float strengths[] = {p.turbStr, p.heatTurbStr, p.disturbStr, p.shredStr, p.windTurbStr, p.swirlStr,
                             p.swirlLift};
  for (float s : strengths)
    if (s > 0.0f) return false;
  return true;
}

ApplyForcesArgs makeApplyForcesArgs(SimSolver* sim, const SimParams& p, const StepFrameValues& frame,
                                    const float* gateField) {
  const float clock = frame.substepClock;
  ApplyForcesArgs a{};
  a.activeList = sim->activeList.as<int32_t>();
  a.slotKeys = sim->slotKeys.as<uint64_t>();
  a.density = poolOf<__half>(sim->density);
  a.temperature = poolOf<__half>(sim->temperature);
  a.velX = poolOf<__half>(sim->velocityX);
  a.velY = poolOf<__half>(sim->velocityY);
  a.velZ = poolOf<__half>(sim->velocityZ);
  a.dt = p.dt;
  a.lift = p.lift;
  a.densBuoy = p.densBuoy;
  a.turbStr = p.turbStr;
  a.turbFreq = inverseScale(p.turbScale, 1.0f);
  a.turbPhase = clock * p.turbSpeed;
  a.octaves = std::clamp(p.turbOctaves, 1, kMaxOctaves);
  a.turbRoughExp = roughExponent(p.turbRoughness);
  a.driftX = sim->noiseDrift[0];
  a.driftY = sim->noiseDrift[1];
  a.driftZ = sim->noiseDrift[2];
  a.windStr = p.windTurbStr;
  a.windFreq = inverseScale(p.windTurbScale, 1.0f);
  a.windPhase = clock * p.windTurbSpeed;
  a.windRoughExp = roughExponent(p.windTurbRoughness);
  a.heatStr = p.heatTurbStr;
  a.refTemperature = p.heatTurbGateRef > 0.0f ? p.heatTurbGateRef : p.emitTemperature;
  a.heatFreq = inverseScale(p.heatTurbScale, 0.0f);
  a.heatPhase = clock * p.heatTurbSpeed;
  a.heatReachExp = 1.0f / std::max(p.heatTurbReach, 0.05f);
  a.heatRoughExp = roughExponent(p.heatTurbRoughness);
  a.disturbStr = p.disturbStr;
  a.disturbFreq = p.disturbInvScale;
  a.shredStr = p.shredStr;
  a.shredFreq = p.shredInvScale;
  a.shredVelScale = p.shredVelScale;
  a.gates = NmbFrontGates{kFrontGateAmount, 0.0f, gateField};
  a.flame = getSimFlame(sim);
  a.tileMaxDensity = sim->tileMaxDensity.as<float>();
  a.tileMaxTemperature = sim->tileMaxTemperature.as<float>();
  a.densitySkip = kTileDensityThreshold;
  a.temperatureSkip = kTileTemperatureThreshold;
  a.anisoY = p.anisoInvY;
  a.seedX = frame.noiseOffset[0];
  a.seedY = frame.noiseOffset[1];
  a.seedZ = frame.noiseOffset[2];
  return a;
}

void stepApplyForcesFull(SimSolver* sim, const SimParams& params, const StepFrameValues& frame,
                         const float* gateField) {
  launchApplyForces<true>(sim, params, frame, gateField);
}

void stepApplyForcesBasic(SimSolver* sim, const SimParams& params, const StepFrameValues& frame,
                          const float* gateField) {
  launchApplyForces<false>(sim, params, frame, gateField);
}

void applyCombinedForces(SimSolver* sim, const SimParams& params, const StepFrameValues& frame) {
  const int32_t n = frame.activeCount;
  if (!sim || n <= 0) return;
  const cudaStream_t stream = sim->stream.stream;
  const int32_t* list = sim->activeList.as<int32_t>();
  if (buoyancyOnly(params)) {
    NMB_LAUNCH(buoyancyTileKernel, n, dim3(32, 32), 0, stream)
    (list, poolOf<__half>(sim->density), poolOf<__half>(sim->temperature), poolOf<__half>(sim->velocityY), params.dt,
     params.lift, params.densBuoy);
    return;
  }
  // The detail weights smooth density and temperature over their face
  // neighbours, and the smooth shredding takes the temperature gradient.
  const bool detail = frame.detailActive && (params.turbStr > 0.0f || params.heatTurbStr > 0.0f);
  const HaloTables tables = solverHaloTables(sim, n);
  if (params.shredStr > 0.0f || detail) haloFillHalf1(tables, 0, 1, poolOf<__half>(sim->temperature));
  if (detail) haloFillHalf1(tables, 0, 1, poolOf<__half>(sim->density));
  const NearbySmoke nearby = buildNearbySmoke(sim, params, n);
  const float* gate = buildFrontGate(sim, params, n, nearby.field);
  if (nearby.field)
    stepApplyForcesFull(sim, params, frame, gate);
  else
    stepApplyForcesBasic(sim, params, frame, gate);
}
