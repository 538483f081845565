// Packing of emitter records for the step: the shell split of a surface-only
// emitter, the curve emitter record, the span of an emitter's axes and the
// tile box a stacked box or layer emitter sweeps within the frame.
#pragma once

#include <cstdint>

#include "core/sim_params.h"
#include "core/step_frame.h"

// Scales of the frame that the packing reads.
struct EmitterScaleContext {
  float pixelScale;  // voxels per layer pixel of the emitter controls
  float vsScale;     // grid resolution / 512
  float forceScale;  // speed scale of the frame
};

// Half width h = max(width x 0.5 x pixelScale, 0.5). Surface only: a shell of
// half thickness min(max(thickness x vsScale, 0.5), h) x 0.5 centred at
// h - that (the outer band); otherwise the whole shape (centre 0, half h).
float emitterHalfSizeAndShell(float width, float thickness, bool surfaceOnly, float pixelScale, float vsScale,
                              float* shellCentre, float* shellHalf);

// Fills one curve emitter record from the curve controls and returns its
// reach: the largest of reach x pixelScale, the half width, the swirl radius
// and half the flow width. Window values and hold are percentages.
float packStackedEmitter(const EmitterScaleContext& scale, StackedEmitterPack* pack, const float* nodes,
                         const float* prevNodes, int32_t nodeCount, int32_t closed, float width, float thickness,
                         bool surfaceOnly, float windowStart, float windowEnd, float windowOffset,
                         float windowFeather, float swirlSpeed, float swirlRadius, float flowSpeed,
                         float flowWidth, float hold, float reach);

// 2 x max(|a|, |b|).
float emitterSpanFromAxes(const float a[3], const float b[3]);

// A box placed in the grid: centre and three half-axis vectors (the third
// already scaled by the box's depth).
struct EmitterBoxPlacement {
  float centre[3];
  float axisX[3];
  float axisY[3];
  float axisZ[3];
};

// Tiles covered by the 16 corners of the box at its current and previous
// placement. False (and an empty box) when a count is not positive, the box
// holds more than 1,048,576 tiles or a corner is not a finite number.
bool colliderSweptBounds(const EmitterBoxPlacement& placement, const EmitterBoxPlacement& previous, TileBox* box);

// Placements of a stacked layer emitter's slab: centre `pos`, half axes
// `imageHalfAxisX`, `imageHalfAxisY` and the normal times the half thickness;
// the previous placement from `prevPos` and the previous half axes and normal
// (placement words 0..8) when its pose is interpolated, else the current one.
void stackedEmitterPlacements(const StackedEmitter& e, EmitterBoxPlacement* current, EmitterBoxPlacement* previous);
