#include "nmb_cuda.h"

#include "sources/collision.h"

#include "core/sim_params.h"
#include "core/sim_solver.h"
#include "core/sim_utils.h"
#include "core/step_frame.h"
#include "core/tile_grid.h"
#include "sources/collider_contact.h"
#include "sources/collider_motion.h"
#include "sources/services.h"

#include <algorithm>

namespace {

constexpr int32_t kPlane = kTileStride * kTileStride;
// Tangential damping rate next to a moving collider (ln 2 / 0.02: the gas
// takes the body's speed within a few hundredths of a second).
constexpr float kMovingDragRate = 34.657001f;
// Squared speed above which a collider counts as moving.
constexpr float kMovingSpeed2 = 1e-6f;

__device__ inline float loadHalf(const __half* p, uint64_t i) { return __half2float(p[i]); }
__device__ inline void storeHalf(__half* p, uint64_t i, float v) { p[i] = __float2half_rn(v); }
__device__ inline void scaleHalf(__half* p, uint64_t i, float s) {
  if (p) p[i] = __float2half_rn(s * __half2float(p[i]));
}

__device__ inline float clamp01(float v) { return fminf(fmaxf(v, 0.0f), 1.0f); }

// What one collider does to the velocity v of one voxel; returns the fade
// factor of the voxel's scalars (1 outside the body). Sets `inside` when the
// voxel lies in the body, so later colliders leave it alone, and `changed`
// when v was modified.
__device__ inline float collideOne(const NMB_Collider& c, float px, float py, float pz, float v[3], float dt,
                                   float invDt, float band, int32_t cleanup, float friction, bool& inside,
                                   bool& changed) {
  float N[3], U[3];
  const float d = colliderContact(c, px, py, pz, invDt, N, U);
  if (!(d < kContactReach)) return 1.0f;
  const float f = clamp01(1.0f + d / band);
  float w[3] = {v[0] - U[0], v[1] - U[1], v[2] - U[2]};
  float wn = N[0] * w[0] + N[1] * w[1] + N[2] * w[2];
  const bool moving = U[0] * U[0] + U[1] * U[1] + U[2] * U[2] > kMovingSpeed2;
  if (d < 0.0f) {
    // Inside: the normal part goes, the tangential part fades with depth.
    for (int32_t k = 0; k < 3; ++k) v[k] = U[k] + f * (w[k] - N[k] * wn);
    inside = true;
    changed = true;
    return cleanup ? 1.0f : f;
  }
  bool touched = false;
  if (wn < 0.0f) {
    // Into the body: removed, or reflected with the bounce in the first pass.
    const float e = cleanup ? 1.0f : 1.0f + clamp01(c.bounce);
    for (int32_t k = 0; k < 3; ++k) w[k] -= N[k] * wn * e;
    wn -= wn * e;
    touched = true;
  } else if (cleanup && invDt > 0.0f && wn > d * invDt) {
    // Out of the body no faster than the gap closes in one substep.
    const float excess = wn - d * invDt;
    for (int32_t k = 0; k < 3; ++k) w[k] -= N[k] * excess;
    wn -= excess;
    touched = true;
  }
  if (!cleanup) {
    const float s = 1.0f - d / kContactReach;
    const float keep = moving ? expf(-kMovingDragRate * s * dt) : expf(-4.0f * friction * s * dt);
    for (int32_t k = 0; k < 3; ++k) w[k] = N[k] * wn + (w[k] - N[k] * wn) * keep;
    touched = true;
  }
  if (touched || moving) {
    for (int32_t k = 0; k < 3; ++k) v[k] = U[k] + w[k];
    changed = true;
  }
  return 1.0f;
}

}  // namespace

float collisionFadeBand(int32_t resolution) {
  return std::clamp(0.005f * static_cast<float>(resolution), 1.5f, 2.5f);
}

__global__ void __launch_bounds__(1024)
floorCollisionTileKernel(const int32_t* activeList, const uint64_t* slotKeys, __half* density, __half* temperature,
                         __half* fuel, __half* velX, __half* velY, __half* velZ, __half* colourR, __half* colourG,
                         __half* colourB, float floorY, float restitution, float dt, float band, int32_t cleanup,
                         int32_t reserved, float friction) {
  (void)reserved;
  const int32_t slot = activeList[blockIdx.x];
  const int32_t row = tileKeyY(slotKeys[slot]) * kTileSize + static_cast<int32_t>(threadIdx.y);
  if (static_cast<float>(row) > floorf(floorY) + kContactReach) return;
  const uint64_t base = tileValueIndex(slot, static_cast<int32_t>(threadIdx.x), static_cast<int32_t>(threadIdx.y), 0);
  const float d = static_cast<float>(row) + 0.5f - floorY;
  const float f = clamp01(1.0f + d / band);
  const float e = clamp01(restitution);
  const bool rubs = !cleanup && friction > 0.0f && d >= 0.0f && d < kContactReach;
  const float rubKeep = rubs ? expf(-4.0f * friction * (1.0f - d / kContactReach) * dt) : 1.0f;
  for (int32_t z = 0; z < kTileSize; ++z) {
    const uint64_t i = base + static_cast<uint64_t>(z) * kPlane;
    if (f < 1.0f) {
      scaleHalf(density, i, f);
      scaleHalf(temperature, i, f);
      scaleHalf(fuel, i, f);
      scaleHalf(colourR, i, f);
      scaleHalf(colourG, i, f);
      scaleHalf(colourB, i, f);
    }
    if (d < 0.0f) {
      scaleHalf(velX, i, f);
      scaleHalf(velZ, i, f);
      storeHalf(velY, i, 0.0f);
    } else if (d < kContactReach) {
      const float vy = loadHalf(velY, i);
      if (vy < 0.0f) {
        storeHalf(velY, i, -e * vy);
      } else if (cleanup && dt > 0.0f && vy > d / dt) {
        storeHalf(velY, i, d / dt);
      }
      if (rubs) {
        scaleHalf(velX, i, rubKeep);
        scaleHalf(velZ, i, rubKeep);
      }
    }
  }
}

__global__ void __launch_bounds__(1024)
colliderCollisionTileKernel(const int32_t* activeList, const uint64_t* slotKeys, __half* density,
                            __half* temperature, __half* fuel, __half* velX, __half* velY, __half* velZ,
                            __half* colourR, __half* colourG, __half* colourB, NMB_Collider collider1,
                            NMB_Collider collider2, NMB_Collider collider3, int32_t count, float dt, float invDt,
                            float band, int32_t cleanup, int32_t reserved, float friction) {
  (void)reserved;
  if (count < 1) return;
  const int32_t slot = activeList[blockIdx.x];
  const uint64_t key = slotKeys[slot];
  const float px = static_cast<float>(tileKeyX(key) * kTileSize + static_cast<int32_t>(threadIdx.x)) + 0.5f;
  const float py = static_cast<float>(tileKeyY(key) * kTileSize + static_cast<int32_t>(threadIdx.y)) + 0.5f;
  const float z0 = static_cast<float>(tileKeyZ(key) * kTileSize) + 0.5f;
  const uint64_t base = tileValueIndex(slot, static_cast<int32_t>(threadIdx.x), static_cast<int32_t>(threadIdx.y), 0);
  for (int32_t z = 0; z < kTileSize; ++z) {
    const uint64_t i = base + static_cast<uint64_t>(z) * kPlane;
    const float pz = z0 + static_cast<float>(z);
    float v[3] = {loadHalf(velX, i), loadHalf(velY, i), loadHalf(velZ, i)};
    bool inside = false, changed = false;
    float fade = collideOne(collider1, px, py, pz, v, dt, invDt, band, cleanup, friction, inside, changed);
    if (count > 1 && !inside)
      fade *= collideOne(collider2, px, py, pz, v, dt, invDt, band, cleanup, friction, inside, changed);
    if (count > 2 && !inside)
      fade *= collideOne(collider3, px, py, pz, v, dt, invDt, band, cleanup, friction, inside, changed);
    if (changed) {
      storeHalf(velX, i, v[0]);
      storeHalf(velY, i, v[1]);
      storeHalf(velZ, i, v[2]);
    }
    if (fade < 1.0f) {
      scaleHalf(density, i, fade);
      scaleHalf(temperature, i, fade);
      scaleHalf(fuel, i, fade);
      scaleHalf(colourR, i, fade);
      scaleHalf(colourG, i, fade);
      scaleHalf(colourB, i, fade);
    }
  }
}

namespace {

__half* halfOf(ChannelPool& p) { return static_cast<__half*>(p.data); }

struct CollisionChannels {
  __half* colour[3] = {};
};

CollisionChannels colourChannels(SimSolver* sim) {
  CollisionChannels c;
  if (sim->hasColour) {
    c.colour[0] = halfOf(sim->colourR);
    c.colour[1] = halfOf(sim->colourG);
    c.colour[2] = halfOf(sim->colourB);
  }
  return c;
}

}  // namespace

void launchColliderCollision(SimSolver* sim, const SimParams& params, int32_t activeCount, int32_t passFlag) {
  if (!sim || activeCount <= 0 || params.colliders <= 0) return;
  const int32_t count = std::min(params.colliders, kMaxColliders);
  // The substep's placements: the current one at its end, the previous one at its start.
  const StepFrameValues* frame = sim->stepFrame;
  const float tEnd = frame ? frame->endFraction : 1.0f;
  const float tStart = frame ? frame->startFraction : 0.0f;
  NMB_Collider c[kMaxColliders];
  for (int32_t k = 0; k < kMaxColliders; ++k)
    c[k] = colliderAtSubstep(params.colliderRecords[k < count ? k : 0], tEnd, tStart);
  const float dt = params.dt;
  const float invDt = dt > 1e-6f ? 1.0f / dt : 0.0f;
  const CollisionChannels colour = colourChannels(sim);
  NMB_LAUNCH(colliderCollisionTileKernel, activeCount, dim3(32, 32), 0, sim->stream.stream)
  (sim->activeList.as<int32_t>(), sim->slotKeys.as<uint64_t>(), halfOf(sim->density), halfOf(sim->temperature),
   liveFuel(sim), halfOf(sim->velocityX), halfOf(sim->velocityY), halfOf(sim->velocityZ), colour.colour[0],
   colour.colour[1], colour.colour[2], c[0], c[1], c[2], count, dt, invDt, collisionFadeBand(sim->resolution),
   passFlag != 0 ? 1 : 0, 0, params.floorFriction);
}

void launchFloorCollision(SimSolver* sim, const SimParams& params, int32_t activeCount, int32_t passFlag) {
  if (!sim || activeCount <= 0 || params.floorOn == 0) return;
  const bool cleanup = passFlag != 0;
  const CollisionChannels colour = colourChannels(sim);
  NMB_LAUNCH(floorCollisionTileKernel, activeCount, dim3(32, 32), 0, sim->stream.stream)
  (sim->activeList.as<int32_t>(), sim->slotKeys.as<uint64_t>(), halfOf(sim->density), halfOf(sim->temperature),
   liveFuel(sim), halfOf(sim->velocityX), halfOf(sim->velocityY), halfOf(sim->velocityZ), colour.colour[0],
   colour.colour[1], colour.colour[2], params.floorY, cleanup ? 0.0f : params.restitution, params.dt,
   collisionFadeBand(sim->resolution), cleanup ? 1 : 0, 0, params.floorFriction);
}
