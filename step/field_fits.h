// Host read-backs of a simulation's fields for the user interface and the
// exporter: one z-slice of a channel as a float image, the reference ranges
// of density, temperature and flame, and the range of a control source.
// Each selects the simulation's device, works on its stream and waits for
// it; outputs are zeroed first, so a false result leaves zeros.
#pragma once

#include <cstdint>

struct SimSolver;

// Density min / max, temperature min / max, flame min / max.
struct ReferenceRanges {
  float densityMin = 0.0f;
  float densityMax = 0.0f;
  float temperatureMin = 0.0f;
  float temperatureMax = 0.0f;
  float flameMin = 0.0f;
  float flameMax = 1.0f;
};

// Slice channel numbers; any number not listed reads density.
enum SliceChannel : int32_t {
  kSliceDensity = 0,
  kSliceTemperature = 1,
  kSliceVelocityX = 2,
  kSliceVelocityY = 3,
  kSliceVelocityZ = 4,
  kSliceColourR = 5,  // colour channels need a simulation with colour
  kSliceColourG = 6,
  kSliceColourB = 7,
  kSliceFuel = 8,
  kSliceFlame = 9,    // needs the fire channels (live or seen)
  kSliceCrackle = 10, // needs live flame and crackle
};

// Voxels (x0 + i, y0 + j, z) of the channel into out, row by row; voxels of
// tiles that are not active read 0. False for a null solver or output, a
// negative size, a channel whose condition fails or a failed allocation.
bool readSliceXY(SimSolver* sim, int32_t channel, int32_t z, int32_t x0, int32_t y0, int32_t width, int32_t height,
                 float* out);

// Robust density and temperature ranges (99.5th value-weighted percentile of
// the maximum); the flame pair stays 0 and 1. Callers pass 0.0001 as floor.
bool fitReferenceRanges(SimSolver* sim, float densityFloor, ReferenceRanges* out);
bool fitFlameReferenceRange(SimSolver* sim, float* flameMin, float* flameMax);

// Range of control source `kind` (0 density, 1 temperature, 2 flame, 3 speed)
// under a gate mode, at a low and a high percentile of the value-weighted
// distribution (the Fit buttons pass 95 and 5). Starts a new generation of
// the solver: scratch loans taken before it are stale.
bool fitControlRange(SimSolver* sim, int32_t kind, int32_t gateMode, float highPercentile, float* low, float* high,
                     float lowPercentile);

// Robust maximum of kinds 0, 1 and 3, at least the auto-fit's reference of
// that kind; 0 for any other kind.
float fitControlRangeMinMax(SimSolver* sim, int32_t kind);
