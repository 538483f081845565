// Packing of emitter records for the step: the shell split of a surface-only
// emitter, the curve emitter record, the span of an emitter's axes and the
// tile box a stacked box or layer emitter sweeps within the frame.
#pragma once

#include <cstdint>
#include <vector>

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

// ---- layer emission images ------------------------------------------------------------------
// A layer plane at one time: origin, half-extent vectors right and up, unit normal.
struct LayerEmitState {
  float origin[3];
  float right[3];
  float up[3];
  float normal[3];
};

// The sampling tables of one layer emitter for the point spawners: the
// captured coverage weights (and optional colour planes) with, per row, the
// running sums of its weights and the cumulative row totals. The capture owns
// the pixel arrays; the tables are the image's own.
struct LayerEmitImage {
  const float* weights = nullptr;        // width x height, rows of width values
  const float* colour[3] = {};           // red, green, blue planes, all three or none
  int32_t width = 0;
  int32_t height = 0;
  float halfThickness = 0.0f;            // voxels
  LayerEmitState previous{};
  LayerEmitState current{};
  int32_t localVelocity = 0;
  std::vector<double> rowTable;          // height + 1 cumulative row totals
  std::vector<float> runningSums;        // width x height running sums per row
  double totalWeight = 0.0;
};

// Builds the row table, running sums and total weight. A weight counts only
// when it is a number in (0, 1e6); an image without weights or size gets
// empty tables and total 0.
void buildLayerEmitCdf(LayerEmitImage* image);
// Releases the tables (the capture's pixel arrays are not the image's).
void destroyLayerEmitImage(LayerEmitImage* image);
// Bilinear sample at (x, y) with the coordinates clamped to the image.
float sampleImageBilinear(const float* values, int32_t width, int32_t height, float x, float y);
// The plane at fraction t between two states; the normal is renormalised.
LayerEmitState lerpEmitterState(const LayerEmitState& a, const LayerEmitState& b, float t);

// An emitter frame at a fraction of the frame: position, half size and unit axes (Z = X x Y).
struct SpawnEmitterFrame {
  float position[3];
  float half[3];
  float axisX[3];
  float axisY[3];
  float axisZ[3];
};
SpawnEmitterFrame lerpEmitterFrame(const SpawnEmitterFrame& a, const SpawnEmitterFrame& b, float t);

// ---- point slot tables -----------------------------------------------------------------------
// Stores the five 32-sample over-life curves of a slot (clamped to 0..1)
// and its flag (1 unless every sample is 1). Returns the settings' over-life
// slot: slot + 1 with the flag, else 0.
int32_t packOverLifeCurves(SimParams& params, int32_t slot, const float samples[kOverLifeCurves][kCurveSamples]);

// Trail controls of one emitter, as the controls give them (percentages for
// the jitter along and taper mix).
struct TrailControls {
  bool enabled;
  float copies;
  float length;
  int32_t taperMode;      // menu value 1..3
  float jitterAlong;      // percent
  float jitterAcross;
  float jitterTaperMix;   // percent
  float jitterEvolution;
  float trailSeed;
  bool velocityBlur;
  float taper[kCurveSamples];
};
// Stores the slot's 41-word trail record and its trail flag (on with a
// length above 0 and copies or velocity blur). Returns the settings' emitter
// slot, slot + 1.
int32_t packTrailSettings(SimParams& params, int32_t slot, const TrailControls& controls);
