// Field-range fitting of a loaded volume: the smallest and largest value of
// a field above a floor, then the value below which 99.5 percent of the
// field's mass lies, for the Fit Density, Fit Temperature and Fit Flame
// buttons of the render effect.
#pragma once

#include <cstdint>

struct NvdbState;

// Output of the density and temperature fit; a field not measured keeps 0.
struct FieldRangeFit {
  float densityMin;
  float densityMax;
  float temperatureMin;
  float temperatureMax;
};
static_assert(sizeof(FieldRangeFit) == 16);

// The floor the Fit buttons pass, and the mass share the fitted maximum keeps.
inline constexpr float kFitFloor = 1e-4f;
inline constexpr double kFitPercent = 99.5;

// Runs the range kernel over a loaded volume's active tiles on `stream` and
// returns (min A, max A, min B, max B) as float bit patterns in `result`;
// a minimum still 0x7F7FFFFF and a maximum of 0 mean nothing was above the
// floor. Field B may be null. 0 on success, 1 for a tile count below 1 or a
// null active list, field A or result, else the CUDA error.
int32_t launchNvdbFieldRange(void* stream, int32_t tileCount, const int32_t* activeList, const void* fieldA,
                             const void* fieldB, float floorA, uint32_t result[4], float floorB);

// The value below which `percent` of the field's mass above `floor` lies,
// from a 512-bin log histogram between max(min, 1e-6) and max: the upper
// edge of the bin where the running mass reaches the share, when that is
// above min x 1.05 + 1e-6. `max` unchanged when no fit is possible (bad
// input, percent of 100 or more, no mass, a failed allocation).
float fitFieldRange(void* stream, int32_t tileCount, const int32_t* activeList, const void* field, float floor,
                    float min, float max, double percent);

// Density (above densityFloor) and temperature (above 1.0 for a file of the
// simulation effect, else 1e-4) ranges with fitted maxima; true when either
// had a value above its floor.
bool fitDensityTemperatureRanges(NvdbState* state, float densityFloor, FieldRangeFit* fit);
// Flame range above 1e-4 with a fitted maximum; false without flame.
bool fitFlameRange(NvdbState* state, float* flameMin, float* flameMax);
