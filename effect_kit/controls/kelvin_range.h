// KelvinRange: the 16-byte value of a kelvin-range control (the temperature
// span a blackbody colour ramp covers). Shared by both plug-ins.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr float kKelvinLowest = 300.0f;
inline constexpr float kKelvinHighest = 10000.0f;

struct KelvinRange {
  float minKelvin;  // 300..10000
  float maxKelvin;  // 300..10000, not below minKelvin
  int32_t activeHandle;   // control state: 0 minimum, 1 maximum, -1 none
  int32_t hoveredHandle;  // control state: 0, 1, -1 none
};
static_assert(sizeof(KelvinRange) == 16);

// Arbitrary-data ids of the kelvin-range controls: 2005 and 2011.
bool isKelvinArbId(int32_t id);

void fillKelvinDefault1000(KelvinRange& k);  // 1000..3300 K
void fillKelvinDefault1600(KelvinRange& k);  // 1600..3300 K
// The default by id: 1600..3300 K for 2011, 1000..3300 K otherwise.
void newDefaultKelvinRange(KelvinRange& k, int32_t id);

// Both ends in 300..10000 and the minimum not above the maximum.
bool isValidKelvinRange(const KelvinRange& k);
// Equal when both ends are equal as floats (a NaN never is); the control
// state does not take part.
bool kelvinRangesEqual(const KelvinRange& a, const KelvinRange& b);

// Reads a stored value: a short or invalid value gives the id's default;
// control-state fields outside -1..1 become -1. True when the stored ends
// were kept.
bool unflattenKelvinRange(const void* bytes, size_t size, int32_t id, KelvinRange& out);
