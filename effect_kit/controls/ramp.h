// Ramp: the 652-byte value of a colour-ramp control, its default and preset
// fills and its evaluation. Shared by both plug-ins: the stored bytes are the
// record itself (flat size = record size, little-endian, no pointers).
#pragma once

#include <cstddef>
#include <cstdint>

#include "renderer/ramp_gpu.h"  // RampBlend

inline constexpr int32_t kRampMaxStops = 32;

// Blend from a stop to the next (RampBlend); any other stored value blends linearly.

struct RampStop {
  float position;  // 0..1 along the ramp
  float red, green, blue;
  int32_t blend;  // RampBlend towards the next stop
};
static_assert(sizeof(RampStop) == 20);

struct Ramp {
  int32_t count;  // stops in use, 2..32 in a valid value
  RampStop stops[kRampMaxStops];  // sorted by position; unused stops are zero
  int32_t selectedStop;  // control state: stop of the last click or drag, -1 none
  int32_t hoveredStop;   // control state: stop under the pointer, -1 none
};
static_assert(sizeof(Ramp) == 652);
static_assert(offsetof(Ramp, selectedStop) == 644);

// Arbitrary-data ids of the ramp controls: 2001..2018 without the two kelvin
// ranges (2005, 2011).
bool isRampArbId(int32_t id);

// Default and preset fills: each writes the whole record (unused stops zero,
// every blend linear, control state -1).
void fillClassicFireRamp(Ramp& r);
void fillBlackbodyRamp(Ramp& r);
void fillToxicRamp(Ramp& r);
void fillMagicRamp(Ramp& r);
void fillOceanRamp(Ramp& r);
void fillGreySmokeRamp(Ramp& r);
void fillIntensityRampDefault(Ramp& r);
void fillBlackToWhiteRamp(Ramp& r);
void fillWhiteRamp(Ramp& r);
// The default value of a ramp control by its arbitrary-data id (Black to
// White for an id without a default of its own).
void newDefaultRamp(Ramp& r, int32_t id);

// Look presets. Fire and scatter: 2 Classic Fire, 3 Blackbody, 4 Toxic,
// 5 Magic, 6 Ocean; smoke: 2 Gray, 3 Toxic, 4 Magic, 5 Ocean. Other popup
// values return false and leave the ramp unchanged.
bool applyFirePreset(Ramp& r, int32_t popupValue);
bool applyScatterPreset(Ramp& r, int32_t popupValue);
bool applySmokePreset(Ramp& r, int32_t popupValue);
// Fire / Scatter Physicality a preset sets: 1 Blackbody, 0 the other named
// presets, -1 (leave the control alone) otherwise.
float firePresetPhysicality(int32_t popupValue);
// Smoke Color Source a smoke preset sets: 2 (Density) for 2..5, else 0.
int32_t smokePresetColourSource(int32_t popupValue);

// Stop count to use when reading a value: its count clamped to 0..32, so a
// damaged value never indexes past the stop array.
int32_t rampStopsInUse(const Ramp& r);

// Colour of a ramp at t: black without a ramp or stops; the first stop's
// colour up to its position, the last stop's from its position on (and when
// a NaN defeats the segment search); between, the segment's blend (hold,
// cosine ease, else linear).
void evalRamp(const Ramp* r, float t, float& red, float& green, float& blue);

// Stable sort of the used stops by position; returns the new index of the
// stop that was at k, or -1 when there are no stops.
int32_t sortStopsByPosition(Ramp& r, int32_t k);
// Mirrors the ramp (positions 1 - p), each segment keeping its blend.
void reverseRampStops(Ramp& r);

// The value between two keyframes at t. Equal counts: the left value with
// positions and colours blended (blend of the left stop below 0.5, else of the
// right). Different counts: 32 stops at k/31 sampled from both. One side null:
// a copy of the other; both null: all zero.
void interpolateRamps(const Ramp* left, const Ramp* right, float t, Ramp& out);

// Holds the used stops of a ramp to what its control can make: positions and
// colours clamped to 0..1, a blend other than hold, linear or cosine made
// linear (it blended linearly all the same), the stops sorted by position
// (stably, the control state following the stops it names). A valid ramp is
// left byte for byte. False, with the ramp untouched, when a used stop holds
// a NaN or an infinity: there is no stop to mend it to.
bool mendRampStops(Ramp& r);

// Reads a stored (flattened) ramp. A value shorter than the record gives the
// id's default; a stop count outside 2..32 gives Classic Fire; a NaN or an
// infinity in a used stop gives the id's default; any other value is mended
// (mendRampStops); control-state indices outside the used stops become -1.
// Returns true when the stored stops were kept, mended or not.
bool unflattenRamp(const void* bytes, size_t size, int32_t id, Ramp& out);
