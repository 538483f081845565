// stepSimFrame: advances one simulation by one frame. It turns the frame's
// FrameRecord and the simulation's SimEntry into a SimParams record (timing,
// the controls with their scales, colliders, camera cull planes, the main
// emitter, the layer image, the stacked emitters and their curves), completes
// it with the point emission, runs stepSimulation on a copy and judges the
// result: a failed step latches its fault kind, a domain cut-off is reported
// once, and a frame whose fields hold NaN or infinity is refused. Only a
// sound frame advances the turbulence clock and the solver's last frame and
// becomes the motion reference (emitter poses) of the next one.
#pragma once

#include <array>
#include <cstdint>

#include "core/sim_params.h"
#include "sim_effect/record/sim_entry.h"

struct FrameRecord;

// The scales of one frame, derived from the resolution and the record.
struct FrameScales {
  int32_t resolution = 0;   // voxels per axis
  float spf = 0.0f;         // seconds per frame
  float timeScale = 0.0f;   // T = max(Time Scale, 0.01)
  float sceneSize = 0.0f;   // Z = max(Scene Size, 0.05)
  float vsScale = 0.0f;     // resolution / 512
  float sizeScale = 0.0f;   // vsScale / Z
  float forceScale = 0.0f;  // vsScale / sqrt(Z) when Z > 1, else vsScale / Z
  float pixelScale = 1.0f;  // resolution / 1920 with a captured camera, else 1

  // Noise sizes in voxels: 4 below 4, else at most a third of the grid.
  float noiseSize(float x) const;
};
FrameScales frameScalesFor(int32_t resolution, float secondsPerFrame, const FrameRecord& record);

// Substeps, dt and Jacobi iterations of a frame.
struct FrameTiming {
  int32_t substeps;
  float dt;
  int32_t jacobiIters;
};
FrameTiming frameTimingFor(const FrameScales& s);

// Steps 1-3 of a frame: clears `p`, stores its defaults and fills every field
// from the record (timing, the fill table, colliders, cull planes, the main
// emitter, the layer image block, maxInputSpeed). Reads the entry's previous
// poses; writes nothing but `p`.
void fillFrameSimParams(const SimEntry& entry, const FrameRecord& record, int32_t frame, const FrameScales& scales,
                        float turbulenceClock, const float* layerPixels, int32_t layerWidth, int32_t layerHeight,
                        const float* layerPlaneA, const float* layerPlaneB, const float* layerPlaneC, SimParams& p);

// The stacked emitters and their curve records into `p`; the pose memory the
// frame leaves behind goes into `memory` (committed by the caller only when
// the frame succeeds).
void fillStackedEmitters(const SimEntry& entry, int32_t frame, const FrameScales& scales, SimParams& p,
                         std::array<StackedMotionState, kMaxStackedEmitters>& memory);

// True when the frame was simulated and is sound. False when the step was
// aborted (no fault latched), failed (faultKind 2 GPU error or 3 out of GPU
// memory), left NaN or infinity in the fields (faultKind 1), or its health
// could not be checked (faultKind 2, or 3 without memory for the check). A
// false result leaves the solver's last frame, its turbulence clock and the
// entry's poses as they were. `layerPixels` and the planes are host images of
// the emitting layer (null when absent).
bool stepSimFrame(SimEntry& entry, const FrameRecord& record, int32_t frame, float secondsPerFrame,
                  const float* layerPixels, int32_t layerWidth, int32_t layerHeight, const float* layerPlaneA,
                  const float* layerPlaneB, const float* layerPlaneC);
