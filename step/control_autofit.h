// Control range auto-fit: once per frame the ranges of the control specs that
// follow density, temperature or speed become absolute values, the user's
// fractions times a robust maximum of the field (the 99th value-weighted
// percentile), the largest seen since the grid was last reset.
#pragma once

#include <cstdint>

struct SimParams;
struct SimSolver;

// Reference entry of the bulk speed that drives disturbControl on speed.
constexpr int32_t kBulkSpeedRef = 4;

// Fits the fields the five specs (dissipation, turbulence, heat turbulence,
// disturbance, shredding) use, raises sim->ctrlFitRefs and scales rangeMin
// and rangeMax of those specs in place. Specs on flame or no source are left
// alone. Waits for the simulation's stream after each read-back.
void autoFitControlSpecs(SimSolver* sim, SimParams& params);

// The robust maximum of control kind 0, 1 or 3 under gate 0: 0 with no voxel
// taken or nothing positive, the maximum when the histogram cannot narrow it,
// else the upper edge of the bin holding the 99th value-weighted percentile,
// capped by the maximum. speedOverride replaces the speed (the bulk speed).
float fitControlMaximum(SimSolver* sim, int32_t activeCount, int32_t kind, const float* speedOverride);
