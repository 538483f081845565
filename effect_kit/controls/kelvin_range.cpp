/*
 * Supplies, checks, compares and reads KelvinRange values, and replaces an unusable stored value
 * by the default of its id.
 */
#include "effect_kit/controls/kelvin_range.h"

#include <cstring>

bool isKelvinArbId(int32_t id) { return id == 2005 || id == 2011; }

namespace {
void fillKelvin(KelvinRange& k, float lo, float hi) {
  k.minKelvin = lo;
  k.maxKelvin = hi;
  k.activeHandle = -1;
  k.hoveredHandle = -1;
}
}  // namespace

void fillKelvinDefault1000(KelvinRange& k) { fillKelvin(k, 1000.0f, 3300.0f); }
void fillKelvinDefault1600(KelvinRange& k) { fillKelvin(k, 1600.0f, 3300.0f); }

void newDefaultKelvinRange(KelvinRange& k, int32_t id) {
  if (id == 2011)
    fillKelvinDefault1600(k);
  else
    fillKelvinDefault1000(k);
}

bool isValidKelvinRange(const KelvinRange& k) {
  // A NaN end fails these comparisons, so it is rejected just like an end out of range or a
  // crossed pair.
  return k.minKelvin >= kKelvinLowest && k.minKelvin <= kKelvinHighest && k.maxKelvin >= kKelvinLowest &&
         k.maxKelvin <= kKelvinHighest && k.minKelvin <= k.maxKelvin;
}

bool kelvinRangesEqual(const KelvinRange& a, const KelvinRange& b) {
  return a.minKelvin == b.minKelvin && a.maxKelvin == b.maxKelvin;
}

bool unflattenKelvinRange(const void* bytes, size_t size, int32_t id, KelvinRange& out) {
  if (bytes && size >= sizeof(KelvinRange)) {
    std::memcpy(&out, bytes, sizeof out);
    if (isValidKelvinRange(out)) {
      if (out.activeHandle < -1 || out.activeHandle > 1) out.activeHandle = -1;
      if (out.hoveredHandle < -1 || out.hoveredHandle > 1) out.hoveredHandle = -1;
      return true;
    }
  }
  // Reached by a null or short block and by invalid ends alike. The default overwrites whatever
  // was copied into out, so the caller gets a valid range either way.
  newDefaultKelvinRange(out, id);
  return false;
}
