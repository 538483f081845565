// Frame parameter assembly: completes a frame's SimParams with the point
// emission of the main and stacked emitters (slot settings, over-life and
// trail tables, bursts and inflate values, the points spawned this frame).
// The per-frame driver calls it once per frame, after the main emitter, the
// stacked emitters and the curve records are in place and before the step.
#pragma once

#include <cstdint>

#include "core/voxel_scale.h"

struct FrameRecord;
struct SimEntry;
struct SimParams;

// Seed salt of the main point emitter for a Global Seed:
// 0x5eed - globalSeed x 0x61c8864f (32-bit arithmetic that wraps).
uint32_t framePointSalt(int32_t globalSeed);
// Seed salt of the stacked emitter with effect index `stackIndex`: the
// main salt exclusive-or a mix of the index, so no two stacked emitters share
// their draws.
uint32_t stackedPointSalt(int32_t stackIndex, uint32_t salt);

// Changes `params` in place and refills the entry's point list, which
// `params.newPoints` then points into until the next call for the same entry.
// `forceScale` and `pointForceScale` are the driver's force scale.
void assembleFrameSimParams(SimEntry& entry, const FrameRecord& record, int32_t frame, float forceScale,
                            float pointForceScale, const float* layerPixels, int32_t layerWidth, int32_t layerHeight,
                            const float* layerPlaneA, const float* layerPlaneB, const float* layerPlaneC,
                            SimParams& params);
