// Velocity back-trace of the render detail: a point traced back along the
// velocity frames with the midpoint rule (second-order Runge-Kutta), so that
// noise evaluated at the traced point moves with the smoke. The breakup bake
// and the detail variants of the ray march share it.
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "renderer/scene_records.h"
#include "renderer/volume_sampling.h"

#if defined(NMB_DEVICE_CODE)

// Velocity of one frame at p through the frame's own tile hash (smooth
// trilinear lookup, the current frame's stored tile layout). A missing
// channel, a negative mask or a missing tile give 0.
NMB_RENDER_DI void velocityFrameAt(const NMB_VelFrameGpu& frame, int32_t core, int32_t stored, int32_t values,
                                   float px, float py, float pz, float v[3]) {
  v[0] = v[1] = v[2] = 0.0f;
  if (frame.velocityX == nullptr || frame.velocityY == nullptr || frame.velocityZ == nullptr) return;
  if (frame.hashKeys == nullptr || frame.hashSlots == nullptr || frame.hashMask < 0) return;
  const TileVolumeView view{frame.hashKeys, frame.hashSlots, frame.hashMask, core, stored, values};
  const TileHit h = findRenderTile(view, px, py, pz);
  if (h.slot < 0) return;
  v[0] = trilinearInTile(static_cast<const __half*>(frame.velocityX), view, h, px, py, pz, true);
  v[1] = trilinearInTile(static_cast<const __half*>(frame.velocityY), view, h, px, py, pz, true);
  v[2] = trilinearInTile(static_cast<const __half*>(frame.velocityZ), view, h, px, py, pz, true);
}

// Traces q back `steps` times by `dt`: step k uses frame min(k, count - 1);
// u = V(q), w = V(q - dt u / 2), q -= dt w. Nothing moves without frames,
// with a count or step count below 1.
NMB_RENDER_DI void traceVelocityBack(const NMB_VelFrameGpu* frames, int32_t count, int32_t steps, float dt,
                                     int32_t core, int32_t stored, int32_t values, float q[3]) {
  if (frames == nullptr || count < 1 || steps < 1) return;
#pragma unroll 1
  for (int32_t k = 0; k < steps; ++k) {
    const NMB_VelFrameGpu& frame = frames[min(k, count - 1)];
    float u[3];
    velocityFrameAt(frame, core, stored, values, q[0], q[1], q[2], u);
    float w[3];
    velocityFrameAt(frame, core, stored, values, q[0] - 0.5f * dt * u[0], q[1] - 0.5f * dt * u[1],
                    q[2] - 0.5f * dt * u[2], w);
    q[0] -= dt * w[0];
    q[1] -= dt * w[1];
    q[2] -= dt * w[2];
  }
}

#endif  // NMB_DEVICE_CODE
