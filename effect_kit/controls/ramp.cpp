/*
 * Holds the preset colour ramps and the operations on a Ramp: filling, sorting, evaluating,
 * reversing, blending two ramps and reading a stored one. Loops over a ramp's own stops take their
 * limit from rampStopsInUse, so a bad count cannot lead them outside the array. evalRamp expects
 * the stops in order of position; unflattenRamp establishes that for stored data by way of
 * mendRampStops, and sortStopsByPosition restores it after a stop has moved. The blend mode of a
 * stop governs the segment to its right, which evaluation and reversal both rely on.
 */
#include "effect_kit/controls/ramp.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>

namespace {

struct StopDef {
  float position, red, green, blue;
};

// Every preset and default, as (position: red, green, blue) stops.
constexpr StopDef kClassicFire[] = {{0.0f, 0.0f, 0.0f, 0.0f},         {0.12f, 0.038f, 0.002f, 0.0f},
                                    {0.25f, 0.106f, 0.013f, 0.0f},     {0.4f, 0.249f, 0.053f, 0.0f},
                                    {0.55f, 0.432f, 0.131f, 0.012f},   {0.7f, 0.687f, 0.286f, 0.068f},
                                    {0.85f, 1.0f, 0.535f, 0.215f},     {1.0f, 1.0f, 0.79f, 0.629f}};
constexpr StopDef kBlackbody[] = {{0.0f, 0.0f, 0.0f, 0.0f},   {0.1f, 0.3f, 0.0f, 0.0f},     {0.25f, 1.0f, 0.214f, 0.0f},
                                  {0.4f, 1.0f, 0.353f, 0.0f}, {0.6f, 1.0f, 0.485f, 0.0f},   {0.8f, 1.0f, 0.583f, 0.176f},
                                  {1.0f, 1.0f, 0.695f, 0.431f}};
constexpr StopDef kToxic[] = {{0.0f, 0.0f, 0.0f, 0.0f}, {0.2f, 0.05f, 0.25f, 0.0f}, {0.5f, 0.2f, 0.9f, 0.1f},
                              {0.75f, 0.7f, 1.0f, 0.1f}, {1.0f, 1.0f, 1.0f, 0.4f}};
constexpr StopDef kMagic[] = {{0.0f, 0.0f, 0.0f, 0.0f},  {0.15f, 0.2f, 0.05f, 0.35f}, {0.35f, 0.5f, 0.1f, 0.7f},
                              {0.55f, 0.3f, 0.6f, 0.9f}, {0.8f, 0.6f, 0.9f, 1.0f},    {1.0f, 1.0f, 1.0f, 1.0f}};
constexpr StopDef kOcean[] = {{0.0f, 0.0f, 0.0f, 0.0f},  {0.15f, 0.0f, 0.05f, 0.2f}, {0.35f, 0.0f, 0.2f, 0.5f},
                              {0.55f, 0.0f, 0.5f, 0.6f}, {0.8f, 0.4f, 0.8f, 0.9f},   {1.0f, 0.9f, 1.0f, 1.0f}};
constexpr StopDef kGreySmoke[] = {{0.0f, 0.7f, 0.7f, 0.72f}, {1.0f, 0.85f, 0.85f, 0.88f}};
constexpr StopDef kIntensity[] = {{0.0f, 0.0f, 0.0f, 0.0f}, {0.5f, 1.0f, 1.0f, 1.0f}, {1.0f, 0.4f, 0.4f, 0.4f}};
constexpr StopDef kBlackToWhite[] = {{0.0f, 0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f, 1.0f}};
constexpr StopDef kWhite[] = {{0.0f, 1.0f, 1.0f, 1.0f}, {1.0f, 1.0f, 1.0f, 1.0f}};

template <size_t N>
void fillStops(Ramp& r, const StopDef (&stops)[N]) {
  // Refuses at compile time a table that would not fit into r.stops or has fewer than two stops.
  static_assert(N >= 2 && N <= kRampMaxStops);
  // Clears the whole record first, so no stop of the previous ramp remains beyond the new count.
  std::memset(&r, 0, sizeof r);
  r.count = int32_t(N);
  for (size_t i = 0; i < N; ++i)
    r.stops[i] = RampStop{stops[i].position, stops[i].red, stops[i].green, stops[i].blue, kRampBlendLinear};
  // -1 means none; the zero left by the memset would name the first stop.
  r.selectedStop = -1;
  r.hoveredStop = -1;
}

// Fire and scatter presets share one popup layout.
bool applyFireStylePreset(Ramp& r, int32_t value) {
  switch (value) {
    case 2: fillClassicFireRamp(r); return true;
    case 3: fillBlackbodyRamp(r); return true;
    case 4: fillToxicRamp(r); return true;
    case 5: fillMagicRamp(r); return true;
    case 6: fillOceanRamp(r); return true;
    default: return false;
  }
}

// Stable sort of the used stops by position: insertion sort on an index
// array (the count is at most 32), stops with equal positions keep their
// order. Each index in `follow` is moved to where its stop now stands (-1
// when it named no used stop). False when there are no stops.
bool sortUsedStops(Ramp& r, std::initializer_list<int32_t*> follow) {
  const int32_t n = rampStopsInUse(r);
  if (n <= 0) return false;
  int32_t order[kRampMaxStops];
  for (int32_t i = 0; i < n; ++i) order[i] = i;
  for (int32_t i = 1; i < n; ++i) {
    const int32_t v = order[i];
    int32_t j = i - 1;
    // The strict comparison keeps stops with equal positions in their order, which matters because
    // two stops at one position form a hard colour edge.
    while (j >= 0 && r.stops[order[j]].position > r.stops[v].position) {
      order[j + 1] = order[j];
      --j;
    }
    order[j + 1] = v;
  }
  RampStop sorted[kRampMaxStops];
  int32_t to[kRampMaxStops];
  for (int32_t i = 0; i < n; ++i) {
    sorted[i] = r.stops[order[i]];
    // to is the inverse of order, from old index to new. Positions 0.5, 0.2, 0.2 give order 1, 2,
    // 0 and to 2, 0, 1, so a followed index 0 becomes 2.
    to[order[i]] = i;
  }
  std::copy(sorted, sorted + n, r.stops);
  for (int32_t* index : follow) *index = *index >= 0 && *index < n ? to[*index] : -1;
  return true;
}

bool isFiniteStop(const RampStop& s) {
  return std::isfinite(s.position) && std::isfinite(s.red) && std::isfinite(s.green) && std::isfinite(s.blue);
}

bool isKnownBlend(int32_t blend) { return blend == kRampBlendHold || blend == kRampBlendLinear || blend == kRampBlendCosine; }

}  // namespace

// The two ids left out of the span belong to the kelvin-range controls.
bool isRampArbId(int32_t id) { return id >= 2001 && id <= 2018 && id != 2005 && id != 2011; }

void fillClassicFireRamp(Ramp& r) { fillStops(r, kClassicFire); }
void fillBlackbodyRamp(Ramp& r) { fillStops(r, kBlackbody); }
void fillToxicRamp(Ramp& r) { fillStops(r, kToxic); }
void fillMagicRamp(Ramp& r) { fillStops(r, kMagic); }
void fillOceanRamp(Ramp& r) { fillStops(r, kOcean); }
void fillGreySmokeRamp(Ramp& r) { fillStops(r, kGreySmoke); }
void fillIntensityRampDefault(Ramp& r) { fillStops(r, kIntensity); }
void fillBlackToWhiteRamp(Ramp& r) { fillStops(r, kBlackToWhite); }
void fillWhiteRamp(Ramp& r) { fillStops(r, kWhite); }

void newDefaultRamp(Ramp& r, int32_t id) {
  switch (id) {
    case 2001:
    case 2010: fillClassicFireRamp(r); break;
    case 2002: fillGreySmokeRamp(r); break;
    case 2003: fillWhiteRamp(r); break;
    case 2007: fillIntensityRampDefault(r); break;
    default: fillBlackToWhiteRamp(r); break;
  }
}

bool applyFirePreset(Ramp& r, int32_t value) { return applyFireStylePreset(r, value); }
bool applyScatterPreset(Ramp& r, int32_t value) { return applyFireStylePreset(r, value); }

// The smoke popup has its own numbering: 3 is Toxic here but Blackbody in the fire popup. An
// unlisted value returns false and leaves r as it was.
bool applySmokePreset(Ramp& r, int32_t value) {
  switch (value) {
    case 2: fillGreySmokeRamp(r); return true;
    case 3: fillToxicRamp(r); return true;
    case 4: fillMagicRamp(r); return true;
    case 5: fillOceanRamp(r); return true;
    default: return false;
  }
}

// Only Blackbody, value 3, gives 1. The -1 for other values tells the caller to write nothing, as
// 0 is a real setting.
float firePresetPhysicality(int32_t value) {
  if (value == 3) return 1.0f;
  if (value == 2 || (value >= 4 && value <= 6)) return 0.0f;
  return -1.0f;
}

int32_t smokePresetColourSource(int32_t value) { return value >= 2 && value <= 5 ? 2 : 0; }

// A count of 40 is read as 32 and a negative one as 0; the stored count itself is not changed.
int32_t rampStopsInUse(const Ramp& r) { return std::clamp(r.count, 0, kRampMaxStops); }

// Gives black for a null or empty ramp, the end stops' colours outside their positions, and
// otherwise a blend of the two stops around t.
void evalRamp(const Ramp* r, float t, float& red, float& green, float& blue) {
  red = green = blue = 0.0f;
  if (!r) return;
  const int32_t n = rampStopsInUse(*r);
  if (n <= 0) return;
  auto take = [&](const RampStop& s) {
    red = s.red;
    green = s.green;
    blue = s.blue;
  };
  if (n == 1 || t <= r->stops[0].position) {
    take(r->stops[0]);
    return;
  }
  if (t >= r->stops[n - 1].position) {
    take(r->stops[n - 1]);
    return;
  }
  for (int32_t i = 0; i + 1 < n; ++i) {
    const RampStop& a = r->stops[i];
    const RampStop& b = r->stops[i + 1];
    // The segment includes its left end but not its right. With stops at 0, 0.5, 0.5 and 1, t =
    // 0.5 skips the first two segments and takes the colour of the third stop.
    if (!(a.position <= t && t < b.position)) continue;
    const float span = b.position - a.position;
    // Avoids dividing by a span that is nearly zero.
    float f = span > 1e-6f ? (t - a.position) / span : 0.0f;
    if (a.blend == kRampBlendHold) {
      take(a);
      return;
    }
    // Eases in and out: f = 0.25 becomes about 0.146, while 0, 0.5 and 1 keep their values.
    if (a.blend == kRampBlendCosine) f = 0.5f - 0.5f * std::cos(f * 3.1415927f);
    red = a.red + (b.red - a.red) * f;
    green = a.green + (b.green - a.green) * f;
    blue = a.blue + (b.blue - a.blue) * f;
    return;
  }
  // Reached when no segment holds t, as with a NaN, which fails every comparison above.
  take(r->stops[n - 1]);
}

// Returns the new index of stop k after sorting, so a caller can keep hold of a stop that changed
// place; -1 when k named no used stop.
int32_t sortStopsByPosition(Ramp& r, int32_t k) {
  int32_t moved = k;
  return sortUsedStops(r, {&moved}) ? moved : -1;
}

void reverseRampStops(Ramp& r) {
  const int32_t n = rampStopsInUse(r);
  if (n < 2) return;
  RampStop old[kRampMaxStops];
  // The loop reads from the far end while it writes from the near one, so it needs an untouched
  // copy.
  std::copy(r.stops, r.stops + n, old);
  for (int32_t i = 0; i < n; ++i) {
    RampStop s = old[n - 1 - i];
    s.position = 1.0f - s.position;
    // Blends belong to segments, so they shift by one stop. With A hold, B linear, C cosine, the
    // reversed ramp is C linear, B hold, A cosine: the segment between A and B still holds, and
    // the last stop's unused blend stays last.
    s.blend = i < n - 1 ? old[n - 2 - i].blend : old[n - 1].blend;
    r.stops[i] = s;
  }
}

void interpolateRamps(const Ramp* left, const Ramp* right, float t, Ramp& out) {
  if (!left && !right) {
    std::memset(&out, 0, sizeof out);
    return;
  }
  if (!left || !right) {
    out = left ? *left : *right;
    return;
  }
  if (left->count == right->count) {
    // Starts from the left ramp, so its control state and the stops beyond the count carry over;
    // the loop then mixes the used stops pair by pair.
    out = *left;
    const int32_t n = rampStopsInUse(*left);
    for (int32_t i = 0; i < n; ++i) {
      const RampStop& a = left->stops[i];
      const RampStop& b = right->stops[i];
      RampStop& s = out.stops[i];
      s.position = a.position + (b.position - a.position) * t;
      s.red = a.red + (b.red - a.red) * t;
      s.green = a.green + (b.green - a.green) * t;
      s.blue = a.blue + (b.blue - a.blue) * t;
      // A blend mode has no halfway value, so it switches from left to right at t = 0.5.
      s.blend = t < 0.5f ? a.blend : b.blend;
    }
    return;
  }
  // With different counts the stops cannot be paired, so both ramps are sampled at the same
  // positions and the colours mixed. The result approximates hard edges and curves by linear
  // pieces.
  std::memset(&out, 0, sizeof out);
  out.count = kRampMaxStops;
  for (int32_t k = 0; k < kRampMaxStops; ++k) {
    // 32 samples have 31 gaps between them, so p runs from 0 to exactly 1.
    const float p = float(k) / 31.0f;
    float lr, lg, lb, rr, rg, rb;
    evalRamp(left, p, lr, lg, lb);
    evalRamp(right, p, rr, rg, rb);
    out.stops[k] = RampStop{p, lr + (rr - lr) * t, lg + (rg - lg) * t, lb + (rb - lb) * t, kRampBlendLinear};
  }
  out.selectedStop = -1;
  out.hoveredStop = -1;
}

bool mendRampStops(Ramp& r) {
  const int32_t n = rampStopsInUse(r);
  // Must come before the clamping, because std::clamp lets a NaN through. On false the ramp has
  // not been altered.
  if (!std::all_of(r.stops, r.stops + n, isFiniteStop)) return false;
  for (int32_t i = 0; i < n; ++i) {
    RampStop& s = r.stops[i];
    s.position = std::clamp(s.position, 0.0f, 1.0f);
    s.red = std::clamp(s.red, 0.0f, 1.0f);
    s.green = std::clamp(s.green, 0.0f, 1.0f);
    s.blue = std::clamp(s.blue, 0.0f, 1.0f);
    if (!isKnownBlend(s.blend)) s.blend = kRampBlendLinear;  // it blended linearly all the same
  }
  // The control sorts every stop it places; the stops it names move with them.
  if (!std::is_sorted(r.stops, r.stops + n, [](const RampStop& a, const RampStop& b) { return a.position < b.position; }))
    sortUsedStops(r, {&r.selectedStop, &r.hoveredStop});
  return true;
}

bool unflattenRamp(const void* bytes, size_t size, int32_t id, Ramp& out) {
  if (!bytes || size < sizeof(Ramp)) {
    newDefaultRamp(out, id);
    return false;
  }
  std::memcpy(&out, bytes, sizeof out);
  // Tested on the raw count, since rampStopsInUse would turn 40 into 32 and hide the damage from
  // the steps below.
  if (out.count < 2 || out.count > kRampMaxStops) {
    fillClassicFireRamp(out);
    return false;
  }
  if (!mendRampStops(out)) {
    newDefaultRamp(out, id);
    return false;
  }
  // The control indexes its stops with these; a stored index past the used
  // stops would read beyond them.
  if (out.selectedStop < -1 || out.selectedStop >= out.count) out.selectedStop = -1;
  // Checked after mending, because a sort there moves the indices along with their stops. A ramp
  // stored in order is not sorted and keeps its raw indices until here.
  if (out.hoveredStop < -1 || out.hoveredStop >= out.count) out.hoveredStop = -1;
  return true;
}
