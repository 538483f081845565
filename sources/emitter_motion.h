// Emission spread over the substeps of a frame: how many time samples an
// emitter gets in one substep, their weight and their time window, and the
// mean of a trail's taper curve over the trail copies of a frame.
#pragma once

#include <cstdint>

struct SimParams;

// The samples of one emitter in one substep.
struct EmitterSamplePlan {
  int32_t count;         // samples this substep (at least 1)
  float weight;          // 1 / w: what each sample emits of the substep's amount
  float w;               // effective overlap of the samples, at least 1
  float start;           // time window of the samples, fractions of the frame
  float end;
  float planDensity;     // amounts passed through for the substep
  float planTemperature;
  float fuelShare;
};

// Samples of substep `substep` for an emitter that moved `displacement`
// voxels over the frame with half size `maxHalf`: one per voxel of travel per
// substep, at most max(maxSubsteps, 1); overlapping samples of a slow or large
// emitter share one sample's amount. Without interpolation (or substeps) every
// sample lies at the end of the frame. A substep count below 1 counts as 1.
EmitterSamplePlan planEmitterSubstepSamples(const SimParams& params, int32_t substep, float displacement,
                                            float maxHalf, bool interp, float density, float temperature,
                                            float fuel);

// Sum of a trail's taper curve over its copies within the frame: the copy
// count (word 0, cut to 16), the velocity blur switch (word 3) and the 32
// taper samples (words 9 .. 40) of a 41-word trail record. Each of the
// count + 1 copies at i / count takes the curve's value there, weighted by its
// share of a box of width 1 / count with velocity blur (else 1). meanA gets
// the tapered sum (-1 when not above 1e-6), meanB the sum of the weights;
// returns meanA. A count below 1 gives the first sample with weight 1.
float curveMeanOverSubsteps(const uint32_t* trailWords, float* meanA, float* meanB);

// ---- sample times and poses within the frame ------------------------------------------------
struct StackedEmitter;

// Time of sample i of a plan: stratum i of the window with a hashed offset.
// The hash of the main emitter (stacked < 0) or of stacked emitter k mixes the
// frame's clock, the substep and the sample index.
float emitterSampleTime(const EmitterSamplePlan& plan, float turbTime, int32_t substep, int32_t sample,
                        int32_t stacked);

// Pose of a shape emitter at a frame fraction: centre, unit axes (Z = X x Y)
// and half sizes.
struct EmitterFrame {
  float centre[3];
  float axisX[3];
  float axisY[3];
  float axisZ[3];
  float half[3];
};

// The main shape emitter at frame fraction t: from its path when it has two
// or more samples, else between its previous and current pose.
EmitterFrame sampleEmitterFrameAt(const SimParams& params, float t);

// The main layer emitter at t: origin, the half-extent vectors right and up
// (kept as they are) and the unit normal right x up.
struct EmitterPlaneFrame {
  float origin[3];
  float right[3];
  float up[3];
  float normal[3];
};
EmitterPlaneFrame sampleEmitterAxesAt(const SimParams& params, float t);

// A stacked emitter at t: position and its first two vectors as they are
// (from its path, or between its previous and current pose), the third their
// normalised cross product. Half sizes follow the same rule.
EmitterFrame sampleStackedEmitterFrameAt(const StackedEmitter& e, float t);

// Largest distance any of the eight box corners centre +- hx X +- hy Y +- hz Z
// moved between the previous and the current pose of the main shape emitter.
float emitterCornerTravel(const SimParams& params);

// Inherited motion of a main shape emitter's sample at t: the linear motion
// (voxels per second), the axes and half-size ratios a little earlier, and
// the factor of the rotational part.
struct EmitterInheritedMotion {
  float motion[3];
  float prevAxisX[3];
  float prevAxisY[3];
  float prevAxisZ[3];
  float halfRatio[3];
  float rotationFactor;
};
// With interpolation, a motion scale and max(S, 1) x dt above 1e-8 the motion
// is measured from the poses at t -+ 0.02 (capped to speedCap); otherwise the
// frame's own motion, previous axes and ratios are used.
EmitterInheritedMotion inheritedEmitterMotion(const SimParams& params, float t, float sampleWeight,
                                              float speedCap);

// Linear motion of a stacked shape emitter's sample at t: its frame motion M,
// or with interpolation the local direction of travel at the frame's mean
// speed |M| (capped to speedCap).
void stackedEmitterMotionAt(const StackedEmitter& e, float t, float speedCap, float out[3]);
