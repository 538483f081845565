// Records of the emitted points: the spawn record of a point (NmbSimPoint),
// its GPU state in the ring (NmbPointState), the path it travelled in one
// substep (NmbPointSeg), the over-life rows of the emitter slots
// (NmbPointLifeMap), and the closed-form ballistic motion shared by the ring
// driver and the advection kernel. Host and device.
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "nmb_cuda.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

#if defined(NMB_BACKEND_CUDA)
#define NMB_POINT_HD __host__ __device__ __forceinline__
#else
#define NMB_POINT_HD inline
#endif

inline constexpr int32_t kMaxRingPoints = 1000000;    // the ring never holds more
inline constexpr int32_t kMinRingCapacity = 65536;    // growth floor
inline constexpr int32_t kOverLifeRows = 32;          // rows of the device over-life table
inline constexpr int32_t kOverLifeSamples = 32;       // samples per over-life column
inline constexpr float kNoBurnStart = -1e30f;         // burn start of a point that never touched
inline constexpr float kNoBurnLimit = -1e29f;         // at or below: no burn start

// A point as the spawner wrote it (168 bytes); copied unchanged into the ring.
struct NmbSimPoint {
  float position[3];
  float velocity[3];
  float birth;
  float life;
  float drag;
  float gravity;
  float size;
  float density;
  float temperature;
  float flame;
  float strength;
  float push;
  float follow;
  float colour[3];       // red < 0: no colour
  float radiusFactor;    // at least 1
  float expansion;
  float fadeWithAge;
  float wind[3];
  float turbulence;
  float turbulenceFrequency;
  float turbulenceSpeed;
  float turbulencePhase;
  float reserved[3];
  int32_t collideWith;   // bit 0 floor, bit 1 colliders
  float onContact;       // < 0.5 bounce, < 1.5 stick, else die
  float bounce;
  float friction;
  int32_t lifeRow;       // slot id 1..8 on the host, table row 1..32 on the device, 0 none
  uint32_t seed;
  int32_t emitterSlot;   // 1..8
  float burnTime;
  int32_t followsPath;
};
static_assert(sizeof(NmbSimPoint) == 168);
static_assert(offsetof(NmbSimPoint, radiusFactor) == 80);
static_assert(offsetof(NmbSimPoint, collideWith) == 132);
static_assert(offsetof(NmbSimPoint, followsPath) == 164);

// The GPU state of a ring entry (52 bytes).
struct NmbPointState {
  float position[3];
  float velocity[3];
  float dead;         // above 0.5: died on contact
  float contactTime;  // end of the last substep with a contact or attachment
  float burnStart;    // first contact; kNoBurnStart when none
  int32_t attached;   // 1..3: stuck to that collider
  float attach[3];    // contact point in the collider's frame over its half sizes
};
static_assert(sizeof(NmbPointState) == 52);

// The path of one point in one substep (76 bytes), in grid coordinates.
struct NmbPointSeg {
  float start[3];
  float end[3];
  float velocity[3];
  float weight;  // 0: nothing to deposit
  float radius;
  float density;
  float temperature;
  float flame;
  float push;
  float colour[3];
  float expansion;
};
static_assert(sizeof(NmbPointSeg) == 76);

// Over-life table row of emitter slot k + 1 in entry k (0 none).
struct NmbPointLifeMap {
  int32_t row[8];
};
static_assert(sizeof(NmbPointLifeMap) == 32);

// Closed-form motion over time t under drag toward a target velocity:
// acceleration (wind x, wind y - gravity, wind z); with drag above 1e-5 the
// velocity relaxes toward a / drag + target, else it grows linearly (and the
// target is ignored).
NMB_POINT_HD void advancePointBallistic(const float* ps, const float* vs, float drag, float gravity, const float* wind,
                                        const float* target, float t, float* pOut, float* vOut) {
  const float a[3] = {wind[0], wind[1] - gravity, wind[2]};
  if (drag > 1e-5f) {
    const float e = expf(-drag * t);
    for (int k = 0; k < 3; ++k) {
      const float u = a[k] / drag + target[k];
      vOut[k] = u + (vs[k] - u) * e;
      pOut[k] = ps[k] + u * t + (vs[k] - u) * (1.0f - e) / drag;
    }
  } else {
    for (int k = 0; k < 3; ++k) {
      vOut[k] = vs[k] + a[k] * t;
      pOut[k] = ps[k] + vs[k] * t + 0.5f * a[k] * t * t;
    }
  }
}
