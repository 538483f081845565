// The hashes of the render-cache key and of smart render's change test: a
// control's value at a time, the 101 simulation controls (the Pass Through
// key and word 80 of the key block), a ramp slot, a tagged vector pair, the
// three collider layers, and the stacked emitters kept in a SimEntry.
#pragma once

#include <nmb_host/effect_api.h>

#include <cstdint>

struct RampSlot;
struct SimEntry;

// The controls hashSimSettings mixes in, in order.
inline constexpr int32_t kSimSettingsControlCount = 101;
extern const int16_t kSimSettingsControls[kSimSettingsControlCount];

// Mixes control `index` at t into h (FNV over words). A control the host
// will not check out only multiplies h by the FNV prime. A popup, checkbox
// or angle enters as its integer value converted to float, a float slider
// as its value; an arbitrary-data value of at least 72 bytes is read as a
// Curve (count as float, then x[i], y[i] for i = 0..7); any other kind, and
// an arbitrary value that is missing or shorter, only multiplies h.
uint32_t hashParamAt(const PF_InData* in, int32_t index, A_long t, uint32_t h);

// The 101 simulation controls at t, then the "Layer / Pin" layer's
// transform and outline: (combine(transform, outline) xor h) x prime.
uint32_t hashSimSettings(const PF_InData* in, A_long t);

// FNV-1a over the slot's flag, then, when it is set, over the stop count and
// every stop below it (at most 32): position, red, green, blue, blend.
uint32_t hashRampData(const RampSlot& slot);

// When v is not (0, 0, 0) (NaN counts as non-zero): the tag 0xb0c5, then v's
// words; when pair[0] is not 0: the tag 0x3e54, then both words of pair.
uint32_t hashTaggedVec3(const float v[3], const float pair[2], uint32_t h);

// The three collider layers ("Collider 1/2/3 Null") at t: each layer's
// transform, extrusion depth, masked bounds and mesh shape, combined.
uint32_t hashColliderLayers(const PF_InData* in, A_long t);

// FNV over words of the stacked emitters an entry holds: from the basis
// mixed with stackedCount, for each of the first min(count, 7): its
// StackedEmitter, its emitter slot and its point settings (with the sampled
// curves). 0 without an entry.
uint32_t hashSimSubRecords(const SimEntry* entry);
