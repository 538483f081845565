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
